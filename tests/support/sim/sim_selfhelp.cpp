// The simulator's self-help replies: the software catalogue and its install reports, the
// self-fix reports, the security exceptions, the FileVault recovery-key escrow, and a Security
// Centre worth looking at in the check-in.
#include "support/sim/Sim.h"

using qvtest::FakeReply;
using qvtest::RecordedRequest;

namespace {

using qvsim::field;

qvsim::Feature selfhelp("selfhelp", [](qvsim::Sim& sim) {
    sim.handle("GET", "/qvpsa/tray/apps", "software catalogue (4 apps)", [](const RecordedRequest&) {
        return FakeReply::json(
            {{"ok", true},
             {"apps",
              {{{"key", "firefox"}, {"name", "Firefox"}, {"publisher", "Mozilla"}, {"category", "Browsers"},
                {"id", "firefox"}},
               {{"key", "chrome"}, {"name", "Google Chrome"}, {"publisher", "Google"}, {"category", "Browsers"},
                {"id", "google-chrome"}},
               {{"key", "slack"}, {"name", "Slack"}, {"publisher", "Slack Technologies"}, {"category", "Chat"},
                {"id", "slack"}},
               {{"key", "keynote"}, {"name", "Keynote"}, {"publisher", "Apple"}, {"category", "Office"},
                {"id", "mas:409183694"}}}}});
    });
    sim.handle("POST", "/qvpsa/tray/app-install", "", [](const RecordedRequest& rq) {
        qvsim::say("install report: " + field(rq, "key") + " " + field(rq, "outcome") + " — " + field(rq, "result"));
        return FakeReply::json({{"ok", true}});
    });
    sim.handle("POST", "/qvpsa/tray/selffix", "", [](const RecordedRequest& rq) {
        qvsim::say("self-fix report: " + field(rq, "fix") + " (" + field(rq, "label") + ") — " + field(rq, "result"));
        return FakeReply::json({{"ok", true}});
    });
    sim.handle("POST", "/qvrmm/agent/security-exceptions", "security exceptions (stealth mode allowed)",
               [](const RecordedRequest&) {
                   return FakeReply::json(
                       {{"ok", true},
                        {"exceptions", {{{"control", "firewall_inbound"}, {"reason", "Lab Mac answers pings"}}}}});
               });
    // The key itself is never logged.
    sim.handle("POST", "/qvrmm/agent/recovery-key", "FileVault recovery key escrowed",
               [](const RecordedRequest&) { return FakeReply::json({{"ok", true}}); });
    sim.addCheckinPart([](nlohmann::json& reply, int) {
        reply["compliance"] = {{"state", "warn"}, {"items", {{{"label", "Screen lock"}, {"detail", "after 15 min"}}}}};
        reply["device_health"] = {{"score", 82}, {"grade", "B"}, {"tone", "good"}};
        reply["firewall"] = {{"label", "On"}, {"tone", "good"}};
        reply["backup"] = {{"state", "stale"}, {"label", "Last backup 3 days ago"}, {"last", 1700000000}};
        reply["tray_shortcuts"] = {{{"label", "Portal"}, {"icon", "portal"}, {"url", "https://portal.example.com"}},
                                   {{"label", "Status"}, {"icon", "globe"}, {"url", "https://status.example.com"}}};
    });
});

} // namespace
