// What an answered check-in runs after its jobs, in virtual time with the fake provider server:
// collector schedule and back-offs, the policy polls, Screen Sharing, monitoring switches and
// their notices, and one deadline well before the watchdog.
#include "RmmHarness.h"
#include "main/Shell.h"
#include "platform/Paths.h"
#include "rmm/RmmCollectors.h"
#include "support/ScriptedRunner.h"

#include <atomic>

using namespace rmmtest;

namespace {

class Collect : public AgentTest {
protected:
    std::shared_ptr<rmm::Collectors> real;
    std::map<std::string, int> status{{"/qvrmm/agent/patches", 200},  {"/qvrmm/agent/health", 200},
                                      {"/qvrmm/agent/events", 200},   {"/qvrmm/agent/software", 200},
                                      {"/qvrmm/agent/probe", 200},    {"/qvrmm/agent/unifi", 200},
                                      {"/qvrmm/agent/activity", 200}};
    nlohmann::ordered_json events = nlohmann::ordered_json{{"events", nlohmann::ordered_json::array({{{"id", "macauth:1"}}})}};
    std::optional<nlohmann::ordered_json> drained;
    std::optional<std::string> nudge;
    std::vector<std::string> notices;
    std::vector<rmm::Collectors::Schedule> seenBy;  // the schedule as each collector saw it

    rmm::Collectors::Calls calls() {
        rmm::Collectors::Calls c;
        auto collector = [this](const char* name) {
            return [this, name] {
                log.add(name);
                seenBy.push_back(real->schedule());
                return nlohmann::ordered_json{{"from", name}};
            };
        };
        c.patches = collector("patches");
        c.health = collector("health");
        c.software = collector("software");
        c.probe = collector("probe");
        c.events = [this] {
            log.add("events");
            return events;
        };
        c.unifi = [this](const JsonDict& cfg) {
            log.add("unifi " + Json::str(cfg, "url"));
            return nlohmann::ordered_json{{"ok", true}};
        };
        c.vpnPoll = [this](const std::string& key) { log.add("vpn " + key); };
        c.privacyPoll = [this](const std::string& key) { log.add("privacy " + key); };
        c.screenShare = [this](bool on, const std::string& key) { log.add(std::string("vnc ") + (on ? "on " : "off ") + key); };
        c.activity = [this](bool on, int64_t sample) { log.add(std::string("activity ") + (on ? "on " : "off ") + std::to_string(sample)); };
        c.nudge = [this](bool on, int64_t m, int64_t cd, const std::string& msg, const std::vector<std::string>& bad) {
            log.add(std::string("nudge ") + (on ? "on " : "off ") + std::to_string(m) + " " + std::to_string(cd) + " " + msg + " " +
                    std::to_string(bad.size()));
        };
        c.drain = [this] { return std::exchange(drained, std::nullopt); };
        c.takeNudge = [this] { return std::exchange(nudge, std::nullopt); };
        c.shots = [this](bool on, int64_t interval, bool now, const std::string& key) {
            log.add(std::string("shots ") + (on ? "on " : "off ") + std::to_string(interval) + (now ? " now " : " ") + key);
        };
        c.notice = [this](const std::string& text) { notices.push_back(text); };
        return c;
    }

    void SetUp() override {
        AgentTest::SetUp();
        real = std::make_shared<rmm::Collectors>(calls());
        rmm::Handoffs h = agent->handoffs();
        h.collectors = real;
        agent->setHandoffs(h);
        for (const auto& [path, st] : status) {
            const std::string p = path;
            server.handle("POST", p, [this, p](const qvtest::RecordedRequest&) { return qvtest::FakeReply::json({{"ok", true}}, status[p]); });
        }
    }
    size_t posts(const std::string& path) { return server.requestsTo(path).size(); }
    void checkin(double after) {
        vt.advance(after);
        vt.runUntilIdle();
    }
    static nlohmann::json fullReply() {
        return {{"ok", true}, {"every", 300}, {"probe", {{"enabled", true}}},
                {"unifi", {{"url", "https://10.0.0.1"}, {"user", "admin"}, {"site", "7"}, {"every", 10}}},
                {"vnc", {{"enabled", true}}}};
    }
};

TEST_F(Collect, FirstCheckinRunsEveryCollectorStampedFirst) {
    reply(fullReply());
    firstCheckin();
    const auto all = log.all();
    std::vector<std::string> order;
    for (const auto& c : all)
        if (c == "patches" || c == "health" || c == "events" || c == "software" || c == "probe" || c.rfind("unifi", 0) == 0 ||
            c.rfind("vpn", 0) == 0 || c.rfind("privacy", 0) == 0 || c.rfind("vnc", 0) == 0)
            order.push_back(c);
    EXPECT_EQ(order, (std::vector<std::string>{"patches", "health", "events", "software", "probe", "unifi https://10.0.0.1",
                                               "vpn tray-key-1", "privacy tray-key-1", "vnc on tray-key-1"}));
    // Each collector found its own last run already set to now.
    ASSERT_EQ(seenBy.size(), 4u);
    EXPECT_EQ(seenBy[0].lastPatch, vt.now());
    EXPECT_EQ(seenBy[1].lastHealth, vt.now());
    EXPECT_EQ(seenBy[2].lastSoftware, vt.now());
    EXPECT_EQ(seenBy[3].lastProbe, vt.now());
    for (const char* p : {"/qvrmm/agent/patches", "/qvrmm/agent/health", "/qvrmm/agent/events", "/qvrmm/agent/software",
                          "/qvrmm/agent/probe", "/qvrmm/agent/unifi"})
        EXPECT_EQ(posts(p), 1u) << p;
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/patches")[0].body, "{\"from\":\"patches\"}");
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/unifi")[0].body, "{\"ok\":true,\"site\":7}");
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/health")[0].header("authorization"), "Bearer tray-key-1");
    EXPECT_TRUE(agent->state().probeEnabled);

    // The next check-in (300 s later) runs only what is due: events and UniFi (60 s).
    log.clear();
    checkin(300);
    EXPECT_FALSE(log.has("patches"));
    EXPECT_FALSE(log.has("health"));
    EXPECT_TRUE(log.has("events"));
    EXPECT_TRUE(log.has("unifi https://10.0.0.1"));
    EXPECT_TRUE(log.has("vpn tray-key-1"));
    EXPECT_TRUE(log.has("privacy tray-key-1"));
    EXPECT_TRUE(log.has("vnc on tray-key-1"));
}

TEST_F(Collect, AnswersChooseTheNextInterval) {
    status["/qvrmm/agent/patches"] = 503;
    status["/qvrmm/agent/health"] = 500;
    status["/qvrmm/agent/software"] = 500;
    status["/qvrmm/agent/probe"] = 500;
    status["/qvrmm/agent/events"] = 404;
    auto r = fullReply();
    r["every"] = 3600;
    reply(r);
    firstCheckin();
    auto s = real->schedule();
    EXPECT_EQ(s.patchEvery, 86400);
    EXPECT_EQ(s.healthEvery, 3600);
    EXPECT_EQ(s.softwareEvery, 3600);
    EXPECT_EQ(s.probeEvery, 3600);
    EXPECT_EQ(s.eventsEvery, 86400);
    EXPECT_EQ(s.unifiEvery, 60);

    // No answer at all counts as any other status.
    status["/qvrmm/agent/patches"] = 500;
    status["/qvrmm/agent/software"] = 200;
    status["/qvrmm/agent/probe"] = 200;
    checkin(86400);
    s = real->schedule();
    EXPECT_EQ(s.patchEvery, 21600);
    EXPECT_EQ(s.softwareEvery, 86400);
    EXPECT_EQ(s.probeEvery, 86400);

    // No events: nothing posted, the interval kept.
    events = {{"events", nlohmann::ordered_json::array()}};
    const size_t before = posts("/qvrmm/agent/events");
    checkin(86400);
    EXPECT_EQ(posts("/qvrmm/agent/events"), before);
    EXPECT_EQ(real->schedule().eventsEvery, 86400);
    EXPECT_EQ(real->schedule().lastEvents, vt.now());
}

TEST_F(Collect, UnifiIntervalsBackOffAndConfiguration) {
    auto r = fullReply();
    r.erase("probe");
    r["unifi"].erase("every");
    reply(r);
    status["/qvrmm/agent/unifi"] = 403;
    firstCheckin();
    EXPECT_EQ(real->schedule().unifiEvery, 300);
    EXPECT_EQ(real->schedule().lastUnifi, vt.now() + 1500);
    EXPECT_FALSE(real->schedule().probeEnabled);
    EXPECT_FALSE(log.has("probe"));

    // The next attempt comes 1500 s plus the interval later.
    checkin(1500);
    EXPECT_EQ(posts("/qvrmm/agent/unifi"), 1u);
    checkin(300);
    EXPECT_EQ(posts("/qvrmm/agent/unifi"), 2u);

    r["unifi"]["every"] = 99999;
    reply(r);
    checkin(300);
    EXPECT_EQ(real->schedule().unifiEvery, 3600);

    // No user: the configuration is cleared.
    r["unifi"].erase("user");
    reply(r);
    checkin(300);
    EXPECT_FALSE(real->schedule().unifiConfigured);
}

TEST_F(Collect, StopForgetsTheConsoleAndTheProbeButKeepsTheSchedule) {
    reply(fullReply());
    firstCheckin();
    agent->stop();
    auto s = real->schedule();
    EXPECT_FALSE(s.unifiConfigured);
    EXPECT_FALSE(s.probeEnabled);
    EXPECT_EQ(s.lastPatch, vt.now());
    EXPECT_FALSE(agent->state().probeEnabled);
}

TEST_F(Collect, MonitoringNoticeCadence) {
    nlohmann::json r = {{"ok", true}, {"every", 3600},
                        {"monitor", {{"enabled", true}, {"sample", 120}, {"notice", "Your \"activity\" is monitored"},
                                     {"nudge", {{"minutes", 30}, {"cooldown", 60}, {"message", "Back to {app}"}, {"bad", {"youtube"}}}}}}};
    reply(r);
    drained = nlohmann::ordered_json{{"idle", 60}, {"apps", nlohmann::ordered_json::array()}, {"last_input", 3}};
    nudge = "Back to YouTube";
    firstCheckin();
    EXPECT_TRUE(log.has("activity on 120"));
    EXPECT_TRUE(log.has("nudge on 30 60 Back to {app} 1"));
    EXPECT_EQ(notices, (std::vector<std::string>{"Your \"activity\" is monitored", "Back to YouTube"}));
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/activity").size(), 1u);
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/activity")[0].body, "{\"idle\":60,\"apps\":[],\"last_input\":3}");

    // Same notice: once a day.
    notices.clear();
    checkin(3600);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/activity").size(), 1u);  // nothing drained: nothing posted
    checkin(86400 - 3600);
    EXPECT_EQ(notices.size(), 1u);

    // A changed notice shows at once.
    r["monitor"]["notice"] = "New wording";
    reply(r);
    checkin(3600);
    EXPECT_EQ(notices.back(), "New wording");

    // Off and on again: at once.
    reply({{"ok", true}, {"every", 3600}});
    log.clear();
    checkin(3600);
    EXPECT_TRUE(log.has("activity off 60"));
    EXPECT_TRUE(log.has("nudge off 0 0  0"));
    reply(r);
    const size_t shown = notices.size();
    checkin(3600);
    EXPECT_EQ(notices.size(), shown + 1);
}

TEST_F(Collect, ScreenshotSwitchAndNotice) {
    reply({{"ok", true}, {"every", 3600}});
    firstCheckin();
    EXPECT_TRUE(log.has("shots off 900 tray-key-1"));

    nlohmann::json r = {{"ok", true}, {"every", 3600}, {"shot", {{"enabled", true}, {"interval", 600}, {"now", "1"}}}};
    reply(r);
    checkin(3600);
    EXPECT_TRUE(log.has("shots on 600 now tray-key-1"));
    EXPECT_EQ(notices, (std::vector<std::string>{rmm::Collectors::shotNotice}));
    checkin(3600);
    EXPECT_EQ(notices.size(), 1u);  // at most once a day
    r["shot"]["enabled"] = false;
    reply(r);
    checkin(3600);
    r["shot"]["enabled"] = true;
    r["shot"].erase("interval");
    reply(r);
    log.clear();
    checkin(3600);
    EXPECT_EQ(notices.size(), 2u);  // re-enabled: at once
    EXPECT_TRUE(log.has("shots on 0 now tray-key-1"));
}

TEST_F(Collect, NoticeTextAndTitleTravelAsArguments) {
    qvtest::ScopedRunner runner;
    runner->onTool("/usr/bin/osascript", qvtest::ok());
    rmm::Collectors::showNotice("Say \"hi\" \\\" & do shell script \"id\"");
    vt.runUntilIdle();
    ASSERT_EQ(runner->calls().size(), 1u);
    const auto c = runner->calls()[0];
    EXPECT_EQ(c.args, (std::vector<std::string>{"-e", "on run argv", "-e",
                                                "display notification (item 2 of argv) with title (item 1 of argv)", "-e",
                                                "end run", "Quorvell", "Say 'hi' \\' & do shell script 'id'"}));
    EXPECT_EQ(c.timeout, 10);
}

TEST_F(Collect, EveryToolAtItsTimeOutStillEndsBeforeTheWatchdog) {
    // The real collectors; every tool takes its whole time-out.
    qvtest::ScopedRunner runner;
    runner->onTool("/bin/sh", [this](const platform::Command& c) { vt.clock().advance(c.timeout); return qvtest::timedOut(); });
    for (const char* tool : {"/usr/sbin/softwareupdate", "/sbin/route", "/usr/sbin/sysadminctl", "/sbin/ping", "/usr/bin/dscacheutil",
                             "/usr/bin/lpstat", "/usr/bin/tmutil", "/usr/bin/curl", "/usr/bin/pgrep", "/usr/bin/openssl",
                             "/usr/sbin/ipconfig", "/usr/bin/dig", "/usr/bin/dscl"})
        runner->onTool(tool, [this](const platform::Command& c) { vt.clock().advance(c.timeout); return qvtest::timedOut(); });
    auto c = calls();
    auto all = rmm::Collectors::real();
    c.patches = all.patches;
    c.health = all.health;
    c.events = all.events;
    c.software = all.software;
    c.probe = all.probe;
    c.unifi = all.unifi;
    double ended = 0;
    c.shots = [&](bool, int64_t, bool, const std::string&) { ended = vt.now(); };
    real = std::make_shared<rmm::Collectors>(c);
    rmm::Handoffs h = agent->handoffs();
    h.collectors = real;
    agent->setHandoffs(h);

    reply(fullReply());
    start();
    vt.advance(20);
    vt.runUntilIdle();
    // Timed from the check-in request: the collectors run inside the advance above.
    ASSERT_EQ(times().size(), 1u);
    const double began = ManualClock::kStartNow + times()[0];
    ASSERT_GT(ended, 0);
    EXPECT_LT(ended - began, 420);  // the watchdog gives up at 480
    EXPECT_GE(posts("/qvrmm/agent/patches"), 1u);
    // Collectors that found no time stay due for the next check-in.
    const auto s = real->schedule();
    EXPECT_LT(s.lastSoftware, began);
    EXPECT_TRUE(log.has("vnc on tray-key-1"));
    std::string text;
    platform::readFile(RemoteLog::path(), text);
    EXPECT_NE(text.find("wait for the next one"), std::string::npos);
}

} // namespace
