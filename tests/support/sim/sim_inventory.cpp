// Inventory, health and workforce monitoring: the check-in reply switches on the LAN probe, a
// UniFi console, activity monitoring with its nudge and notice, and screenshots (one asked for
// at once on the second check-in); every collector's post is answered and summarised.
#include "support/sim/Sim.h"

#include <string>

namespace {

using qvtest::FakeReply;
using qvtest::RecordedRequest;

std::string summary(const std::string& path, const nlohmann::json& body) {
    if (!body.is_object()) return "not JSON";
    auto size = [&](const char* key) { return body.contains(key) && body[key].is_array() ? std::to_string(body[key].size()) : "0"; };
    if (path.ends_with("/patches"))
        return size("available") + " available, " + size("history") + " installed" +
               (body.value("error", "").empty() ? "" : ", error: " + body.value("error", ""));
    if (path.ends_with("/health")) return std::to_string(body.size()) + " signals";
    if (path.ends_with("/events")) return size("events") + " failed sign-ins";
    if (path.ends_with("/software")) return size("items") + " items, " + size("upgrades") + " upgrades";
    if (path.ends_with("/probe")) {
        // The agent sends an empty subnet when it found no network to probe.
        const std::string subnet =
            body.contains("subnet") && body["subnet"].is_string() ? body["subnet"].get<std::string>() : "";
        return size("hosts") + " hosts on " + (subnet.empty() ? "no network" : subnet);
    }
    if (path.ends_with("/unifi")) return std::string(body.value("ok", false) ? "read" : "not read: " + body.value("error", ""));
    if (path.ends_with("/activity")) return "idle " + std::to_string(body.value("idle", 0)) + " s, " + size("apps") + " apps";
    if (path.ends_with("/monitor-shot"))
        return "permission " + body.value("perm", "?") +
               (body.contains("image") ? ", " + body.value("kind", "") + " picture of “" + body.value("title", "") + "”" : "");
    if (path.ends_with("/privacy-events")) return size("events") + " privacy events";
    return std::to_string(body.size()) + " keys";
}

qvsim::Feature inventory("inventory", [](qvsim::Sim& sim) {
    for (const char* path : {"/qvrmm/agent/patches", "/qvrmm/agent/health", "/qvrmm/agent/events", "/qvrmm/agent/software",
                             "/qvrmm/agent/probe", "/qvrmm/agent/unifi", "/qvrmm/agent/activity", "/qvrmm/agent/monitor-shot",
                             "/qvrmm/agent/privacy-events"}) {
        const std::string p = path;
        sim.server().handle("POST", p, [p](const RecordedRequest& rq) {
            qvsim::say("POST " + p + " → " + summary(p, rq.json()));
            return FakeReply::json({{"ok", true}});
        });
    }
    sim.handle("GET", "/qvrmm/agent/privacy-policy", "privacy policy: startup items, hosts file, extensions",
               [](const RecordedRequest&) {
                   return FakeReply::json({{"ok", true}, {"enabled", true}, {"watch", {"startup", "hosts", "extension"}}});
               });
    sim.addCheckinPart([](nlohmann::json& reply, int n) {
        reply["probe"] = {{"enabled", true}};
        // A console on a closed loopback port: nothing answers, and the reader reports that.
        reply["unifi"] = {{"url", "https://127.0.0.1:9"}, {"user", "sim-admin"}, {"pass", "sim-password"}, {"os", true},
                          {"every", 600}, {"site", 12}};
        reply["monitor"] = {{"enabled", true},
                            {"sample", 60},
                            {"notice", "Activity on this Mac is monitored, as agreed with your organisation."},
                            {"nudge", {{"minutes", 20}, {"cooldown", 90}, {"message", "Time to get back to it — {app} can wait."},
                                       {"bad", {"youtube", "reddit"}}}}};
        reply["shot"] = {{"enabled", true}, {"interval", 900}, {"now", n == 2 ? 1 : 0}};
    });
});

} // namespace
