#pragma once
// The check-in's web-filter link: which route carries the filter (the local forwarder or the
// system DNS-over-HTTPS setting) and whether it should be on now, the probe of whether lookups
// really go through the filter, the state report, the 300 s drift repair with its one-hour
// back-off, the tray's forwarder install, and the two plain-text files for support staff.
//
// Threads: everything but installForwarder runs on the agent's serial queue; the canary lookup,
// `scutil --dns` and the reference lookups block it (bounded). installForwarder runs on the
// tray's background queue; the forwarder serialises writes of its control file.
#include "main/Json.h"
#include "seams/RmmHandoffs.h"

#include <functional>
#include <optional>
#include <string>

namespace rmm {

class WebfilterRoute : public WebfilterLink {
public:
    // Build settings: a name only the filter's DNS resolves (to the sentinel address), and a
    // public name any working DNS resolves (tells an offline Mac from a bypassed filter).
    static constexpr const char* webfilterCanary = "canary.filter.quorvell.example";
    static constexpr const char* webfilterSentinel = "192.0.2.53";
    static constexpr const char* referenceHost = "apple.com";

    // The web-filter components the link calls; real() holds the shipped ones.
    using Set = std::function<void(bool on, const std::string& dohUrl, const std::string& resolverIp)>;
    struct Calls {
        std::function<bool()> forwarderInstalled, forwarderStale, forwarderActive;
        std::function<std::string(bool on, const std::string& dohUrl, const std::string& resolverIp)> forwarderApply;
        std::function<bool(bool on, const std::string& dohUrl, const std::string& resolverIp)> forwarderWriteState;
        Set dnsSync, dnsSyncNow;
        std::function<bool()> captiveReleased, userPaused;
        std::function<std::string()> pauseLabel;
        std::function<bool()> caTrusted;
        std::function<void()> handCaToDaemon;
        std::function<void(double seconds)> sleep;
    };
    static Calls real();

    explicit WebfilterRoute(Calls calls);

    void exchanged(int status, const std::optional<JsonDict>& reply, const std::optional<JsonDict>& block) override;
    std::optional<std::string> route(const WebfilterSettings& settings, const std::string& key) override;
    void systemDnsOff() override;
    std::optional<Drift> drift(const WebfilterSettings& settings, const std::string& state,
                               const std::string& key) override;
    bool userPaused() override;
    std::string pauseRemainingLabel() override;
    std::string installForwarder(const WebfilterSettings& settings) override;

    // "on", "off" or "unknown".
    std::string probe(const WebfilterSettings& settings);
    bool pinnedToResolver(const WebfilterSettings& settings);
    JsonDict stateBody(const std::string& state);
    // Whether the host resolves (any family); retries tries − 1 times, 2 s apart.
    bool resolves(const std::string& host, int tries);
    // The debug file's text for one exchange.
    static std::string debugText(double now, int status, const std::optional<JsonDict>& reply,
                                 const std::optional<JsonDict>& block);
    // True when `needle` occurs in `text` as a whole token (not inside a longer address or name).
    static bool containsToken(const std::string& text, const std::string& needle);

private:
    void report(const std::string& state, const std::string& key);
    static void note(const std::string& text);
    Calls c_;
};

} // namespace rmm
