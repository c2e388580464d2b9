// The simulator's replies that fill the tray menus: two tickets and a call-back reminder in the
// status reply, the web filter in the check-in and a screen-time allowance running low (the VPN
// profile comes from sim_vpn.cpp). Which rows show depends on which components the agent carries.
#include "support/sim/Sim.h"

#include <chrono>

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

using qvsim::unixNow;

qvsim::Feature menus("menus", [](qvsim::Sim& sim) {
    const std::string base = sim.base();
    sim.addStatusPart([base](nlohmann::json& reply, int n) {
        // The first ticket is the core's; a second one with the fields the two editions show.
        reply["tickets"].push_back({{"id", 102},
                                    {"number", "T-102"},
                                    {"subject", "New starter needs a laptop by Monday"},
                                    {"status", "Waiting on you"},
                                    {"priorityLabel", "P2"},
                                    {"client", "Simulated Ltd"},
                                    {"lastReply", 1},
                                    {"url", base + "/tickets/102"}});
        reply["reminders"] = nlohmann::json::array(
            {{{"id", 31}, {"name", "Dana Client"}, {"phone", "+44 20 7946 0018"}, {"ref", "T-101"},
              {"at", unixNow() + 900}, {"url", base + "/tickets/101"}}});
    });
    sim.addCheckinPart([](nlohmann::json& reply, int) {
        reply["webfilter"] = {{"enabled", true}, {"tray_dns", false}, {"may_pause", true}, {"pause_until", 0},
                              {"doh_url", "https://dns.example.test/dns-query"}, {"resolver_ip", "192.0.2.53"}};
    });
    sim.handle("POST", "/qvrmm/agent/screentime", "screen time: 10 minutes left", [](const RecordedRequest&) {
        return FakeReply::json({{"ok", true}, {"enabled", true}, {"state", "warn"}, {"minutes_left", 10},
                                {"today_limit", 120}, {"allowed_until", "20:00"}, {"message", ""},
                                {"request_pending", false}});
    });
    sim.handle("POST", "/qvrmm/agent/screentime-request", "more time asked for", [](const RecordedRequest&) {
        return FakeReply::json({{"ok", true}});
    });
});

} // namespace
