// The web filter's replies: every check-in switches filtering on through the Mac's own DNS
// setting (no forwarder), the state report is logged, the pause password is "sim-pause", and the
// configuration profile carries DNS settings only (no block-page certificate).
#include "support/sim/Sim.h"

#include <atomic>
#include <chrono>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

using qvsim::unixNow;

std::atomic<int64_t> pauseUntil{0};

const char* kWebfilterProfile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>PayloadContent</key><array><dict>"
    "<key>PayloadType</key><string>com.apple.dnsSettings.managed</string>"
    "<key>DNSSettings</key><dict><key>DNSProtocol</key><string>HTTPS</string>"
    "<key>ServerURL</key><string>https://dns.filter.quorvell.example/dns-query</string></dict>"
    "</dict></array><key>PayloadDisplayName</key><string>Web filtering (simulator)</string>"
    "<key>PayloadType</key><string>Configuration</string></dict></plist>\n";

qvsim::Feature webfilter("webfilter", [](qvsim::Sim& sim) {
    sim.addCheckinPart([](nlohmann::json& reply, int) {
        reply["webfilter"] = {{"enabled", true},
                              {"tray_dns", true},
                              {"may_pause", true},
                              {"pause_until", pauseUntil.load()},
                              {"doh_url", "https://dns.filter.quorvell.example/dns-query"},
                              {"resolver_ip", ""}};
    });
    sim.handle("POST", "/qvrmm/agent/webfilter-state", "", [](const RecordedRequest& rq) {
        const auto body = rq.json();
        if (body.is_object()) {
            std::string line = "web filter state: " + body.value("state", std::string("?"));
            if (body.contains("ca_trusted")) line += " (block-page certificate trusted: " + body.value("ca_trusted", std::string("?")) + ")";
            qvsim::say(line);
        }
        return FakeReply::json({{"ok", true}});
    });
    // The password itself is never logged.
    sim.handle("POST", "/qvrmm/agent/webfilter-unlock", "pause password checked", [](const RecordedRequest& rq) {
        const auto body = rq.json();
        if (!body.is_object() || body.value("password", std::string()) != "sim-pause")
            return FakeReply::json({{"ok", false}, {"error", "wrong password"}}, 401);
        return FakeReply::json({{"ok", true}, {"token", "sim-unlock-token"}});
    });
    sim.handle("POST", "/qvrmm/agent/webfilter-pause", "", [](const RecordedRequest& rq) {
        const auto body = rq.json();
        if (!body.is_object() || body.value("token", std::string()) != "sim-unlock-token")
            return FakeReply::json({{"ok", false}, {"error", "The pause could not be confirmed."}}, 403);
        const int64_t seconds = body.value("duration_sec", int64_t{0});
        pauseUntil = seconds > 0 ? unixNow() + seconds : 0;
        qvsim::say(seconds > 0 ? "web filter paused for " + std::to_string(seconds) + " s" : "web filter pause ended");
        return FakeReply::json({{"ok", true}, {"pause_until", pauseUntil.load()}});
    });
    sim.handle("POST", "/qvrmm/agent/webfilter-mac-profile", "web-filter profile (no block-page certificate)",
               [](const RecordedRequest&) { return FakeReply::raw(kWebfilterProfile, "application/x-apple-aspen-config"); });
});

} // namespace
