#pragma once
// What the check-in hands to other components. The program's composition plugs in each
// component's link; an agent without one holds the do-nothing base class, so an unconnected
// hand-off is simply skipped.
#include "main/Json.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rmm {

// The reply's web-filter block as the agent mirrors it, plus the drift back-off.
struct WebfilterSettings {
    bool enabled = false;
    bool trayDns = false;
    bool mayPause = false;
    int64_t pauseUntil = 0;
    std::string dohUrl;
    std::string resolverIp;
    int64_t backoffUntil = 0;
};

// The web filter: debug file, route, probe and state report, drift repair, the user's pause.
class WebfilterLink {
public:
    virtual ~WebfilterLink() = default;
    // After every exchange, answered or not; `block` is the reply's "webfilter" object.
    virtual void exchanged(int status, const std::optional<JsonDict>& reply, const std::optional<JsonDict>& block) {}
    // Filtering is enabled: apply the route, probe and report. Gives the probe's verdict
    // ("on", "off", "unknown"), nothing when nothing was probed.
    virtual std::optional<std::string> route(const WebfilterSettings& settings, const std::string& key) {
        return std::nullopt;
    }
    // Filtering is disabled: switch the system DNS-over-HTTPS setting off.
    virtual void systemDnsOff() {}

    struct Drift {
        std::string state;         // the verdict after the check
        int64_t backoffUntil = 0;  // the back-off the check leaves in force
    };
    // The 300 s drift check; nothing when it did not probe.
    virtual std::optional<Drift> drift(const WebfilterSettings& settings, const std::string& state,
                                       const std::string& key) {
        return std::nullopt;
    }
    // The user's own pause (password-protected) and the time it has left.
    virtual bool userPaused() { return false; }
    virtual std::string pauseRemainingLabel() { return ""; }
    // The tray's one-click install of the local forwarder with these settings (filtering is
    // on and has a URL); blocks for the administrator prompt. Empty on success, else a message.
    virtual std::string installForwarder(const WebfilterSettings& settings) { return ""; }
};

// What the Security Centre's VPN card reads.
struct VpnView {
    bool assigned = false;
    std::string name;
    std::string state = "off";  // "on", "off", "snoozed"
    int64_t until = 0;
    std::string uptime;
    bool armed = false;

    // The card's status line, the same in the Security Centre window and in the check-in's snapshot.
    std::string statusLine() const {
        if (state == "on") return "Connected · " + name + (armed ? " · Always-on" : "");
        if (state == "snoozed") return "Snoozed";
        return armed ? "Always-on · reconnecting" : "Off";
    }
};

// Device policies: LAN zero trust, the VPN and its cloud firewall.
class PolicyLink {
public:
    virtual ~PolicyLink() = default;
    virtual std::vector<std::pair<int64_t, std::string>> parseDurations(const nlohmann::json& value) { return {}; }
    // (colour code, text) of the LAN zero-trust card; nothing leaves the card out.
    virtual std::optional<std::pair<std::string, std::string>> lanztCardStatus() { return std::nullopt; }
    virtual void applyCloudFirewall(bool connect, const std::string& tunnel) {}
    virtual VpnView vpnView() { return {}; }
    // The VPN's own policy poll, on every answered check-in (it keeps its own intervals).
    virtual void pollVpn(const std::string& key) {}
};

// Jobs and script signing.
class JobLink {
public:
    virtual ~JobLink() = default;
    virtual void setSigningEnforce(bool on) {}
    // Runs one job to its end and posts its result.
    virtual void run(const JsonDict& job, const std::string& key) {}
};

// The collectors, policy polls, Screen Sharing and monitoring that follow the jobs.
class CollectorLink {
public:
    virtual ~CollectorLink() = default;
    // On the agent's queue, inside a Shell::Deadline that ends well before the watchdog.
    virtual void run(const JsonDict& reply, const std::string& key) {}
    // The agent stopped (sign-out): forget the console settings and the probe switch.
    virtual void stopped() {}
};

// The device facts and the secure-connect test. The base class is the real one (defined with
// the agent, which reads the collectors).
class InventoryLink {
public:
    virtual ~InventoryLink() = default;
    virtual nlohmann::ordered_json facts();
    virtual bool sgnInstalled();
};

struct Handoffs {
    std::shared_ptr<WebfilterLink> webfilter = std::make_shared<WebfilterLink>();
    std::shared_ptr<PolicyLink> policies = std::make_shared<PolicyLink>();
    std::shared_ptr<JobLink> jobs = std::make_shared<JobLink>();
    std::shared_ptr<CollectorLink> collectors = std::make_shared<CollectorLink>();
    std::shared_ptr<InventoryLink> inventory = std::make_shared<InventoryLink>();
};

} // namespace rmm
