// The simulator's replies that fill the tray menus: two tickets and a call-back reminder in the
// status reply (the web filter, screen time, the VPN and the other rows come from the files of
// their features). Which rows show depends on which components the agent carries.
#include "support/sim/Sim.h"

#include <chrono>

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
});

} // namespace
