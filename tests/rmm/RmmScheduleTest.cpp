// When the agent checks in: first check-in, the reply's interval, failures, no key, on-demand
// check-ins, busy ticks, the watchdog and stop().
#include "RmmHarness.h"

#include "platform/Paths.h"
#include "support/FileSettings.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace rmmtest;

namespace {

class RmmSchedule : public AgentTest {};

TEST_F(RmmSchedule, FirstCheckinComesTwentySecondsAfterStartWithTheTrayKey) {
    start();
    vt.advance(19.9);
    EXPECT_TRUE(times().empty());
    vt.advance(0.1);
    ASSERT_EQ(times(), std::vector<double>{20});
    auto rq = server.requestsTo("/qvrmm/agent/checkin");
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].header("authorization"), "Bearer tray-key-1");
    EXPECT_EQ(rq[0].header("content-type"), "application/json");
    EXPECT_EQ(rq[0].body, R"({"agent":"1.37.66","platform":"mac"})");
}

// The drift check only repairs the web filter: while no check-in has filtering on, its timer
// is not armed. Switched on, the checks fall on the 300 s marks counted from the start.
TEST_F(RmmSchedule, TheDriftTimerIsArmedOnlyWhileFilteringIsOn) {
    const std::string q = agent->queueLabel();
    auto drifts = [&] {
        const auto all = log.all();
        return std::count_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("drift ", 0) == 0; });
    };
    reply({{"ok", true}});
    firstCheckin();
    const size_t idle = vt.dispatch().pending(q);  // the next check-in
    reply({{"ok", true}, {"webfilter", {{"enabled", true}}}});
    vt.advance(300);  // the check-in at 320 s switches filtering on
    EXPECT_EQ(vt.dispatch().pending(q), idle + 1);
    EXPECT_EQ(drifts(), 0);
    vt.advance(279);
    EXPECT_EQ(drifts(), 0);
    vt.advance(1);  // 600 s after the start
    EXPECT_EQ(drifts(), 1);
    reply({{"ok", true}});
    vt.advance(20);  // the check-in at 620 s switches it off
    EXPECT_EQ(vt.dispatch().pending(q), idle);
}

struct EveryCase {
    nlohmann::json every;  // null: absent
    double expected;
};

TEST_F(RmmSchedule, ReplyIntervalIsClampedAndTimesTheNextCheckin) {
    const std::vector<EveryCase> cases = {
        {nullptr, 300}, {0, 300}, {-5, 300}, {30, 60}, {5000, 3600}, {"120", 120}, {600, 600}, {59.9, 60},
    };
    start();
    double last = 20;
    vt.advance(20);
    for (const auto& c : cases) {
        nlohmann::json r = {{"ok", true}};
        if (!c.every.is_null()) r["every"] = c.every;
        reply(r);
        // The check-in that reads this reply comes after the previous interval.
        const double interval = agent->every();
        vt.advance(interval);
        last += interval;
        ASSERT_EQ(times().back(), last) << "every " << c.every.dump();
        EXPECT_EQ(agent->every(), c.expected) << "every " << c.every.dump();
        EXPECT_EQ(agent->lastArmedForTests(), c.expected);
    }
}

struct FailureCase {
    const char* name;
    int status;          // -1: nobody listens
    std::string body;    // raw reply text
    double everyBefore;  // set by a first reply
    double everyAfter;
    std::string error;
};

TEST_F(RmmSchedule, FailedCheckinsChooseTheNextIntervalAndError) {
    const std::vector<FailureCase> cases = {
        {"no answer", -1, "", 300, 1800, "No answer from the server"},
        {"404", 404, R"({"ok":false})", 300, 1800, "DO DUV is not on this server"},
        {"429 raises to 900", 429, R"({"ok":false,"error":"slow down"})", 300, 900, "slow down"},
        {"503 keeps a longer interval", 503, "", 3600, 3600, "The server answered 503"},
        {"503 without JSON", 503, "Service Unavailable", 120, 900, "The server answered 503"},
        {"500 keeps the interval", 500, R"({"error":"boom"})", 120, 120, "boom"},
        {"500 without JSON", 500, "<html>", 120, 120, "The server answered 500"},
        {"200 not ok", 200, R"({"ok":false})", 120, 120, ""},
        {"200 not ok with error", 200, R"({"ok":false,"error":"Unknown device"})", 120, 120, "Unknown device"},
        {"200 not JSON", 200, "not json", 120, 120, "The server answered 200"},
        {"200 ok as text", 200, R"({"ok":"yes"})", 120, 120, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = Rmm::make(agent->handoffs());
        fresh->setOnChanged([this] { changes.push_back("onChanged"); });
        Config::setServer(server.baseUrl());
        reply({{"ok", true}, {"every", c.everyBefore}, {"device", 7}});
        fresh->start([] { return std::optional<std::string>("k"); });
        vt.advance(20);
        ASSERT_EQ(fresh->every(), c.everyBefore);
        const auto good = fresh->state();

        if (c.status < 0) {
            Config::setServer("http://127.0.0.1:1");
        } else {
            server.handle("POST", "/qvrmm/agent/checkin", [c](const qvtest::RecordedRequest&) {
                return qvtest::FakeReply::raw(c.body, "application/json", c.status);
            });
        }
        const size_t changesBefore = changes.size();
        vt.advance(c.everyBefore);
        EXPECT_EQ(fresh->every(), c.everyAfter);
        EXPECT_EQ(fresh->lastArmedForTests(), c.everyAfter);
        EXPECT_EQ(fresh->lastError(), c.error);
        // The mirror keeps the last good reply.
        EXPECT_EQ(fresh->state().deviceId, 7);
        EXPECT_EQ(fresh->state().lastCheckin, good.lastCheckin);
        EXPECT_TRUE(fresh->state().checkedInOnce);
        // A failed check-in is announced like any other.
        EXPECT_EQ(changes.size(), changesBefore + 2);
        fresh->stop();
        server.handle("POST", "/qvrmm/agent/checkin", [this](const qvtest::RecordedRequest&) {
            std::lock_guard<std::mutex> g(replyLock);
            return qvtest::FakeReply::json(nextReply, nextStatus);
        });
    }
}

TEST_F(RmmSchedule, WithoutAKeyItLooksAgainEveryThirtySecondsAndSendsNothing) {
    key.reset();
    std::vector<double> asked;
    agent->start([&]() {
        asked.push_back(vt.now() - ManualClock::kStartNow);
        return key;
    });
    vt.advance(80);
    EXPECT_EQ(asked, (std::vector<double>{20, 50, 80}));
    EXPECT_TRUE(server.requests().empty());
    key = "";  // an empty key counts as none
    vt.advance(30);
    EXPECT_TRUE(server.requests().empty());
    key = "k2";
    vt.advance(30);
    EXPECT_EQ(times(), std::vector<double>{140});
}

// Settings that cannot be read from the first read name no server yet: the agent sends nothing,
// records no failure, and checks in within 30 s of the settings being read, at the server they name.
TEST_F(RmmSchedule, SettingsNeverReadHoldTheCheckinAsAMissingKeyDoes) {
    qvtest::FileSettings settings("com.quorvell.agent");
    settings.write({{Config::serverKey, server.baseUrl()}});
    settings.failReads(EIO);
    start();
    vt.advance(80);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(agent->lastError(), "");
    platform::setDefaultsFaults({});
    vt.advance(30);
    EXPECT_EQ(times(), std::vector<double>{110});
}

TEST_F(RmmSchedule, CheckinNowReplacesThePendingTimerWithOneSecond) {
    firstCheckin();
    vt.advance(100);
    agent->checkinNow();
    vt.advance(0.5);
    agent->checkinNow();
    vt.advance(0.99);
    EXPECT_EQ(times().size(), 1u);
    vt.advance(0.02);
    ASSERT_EQ(times().size(), 2u);
    EXPECT_DOUBLE_EQ(times()[1], 121.5);
    // The regular rhythm resumes from the end of the on-demand check-in.
    vt.advance(299);
    EXPECT_EQ(times().size(), 2u);
    vt.advance(1);
    EXPECT_EQ(times().size(), 3u);
}

TEST_F(RmmSchedule, TicksWhileBusyRearmForThirtySecondsThenTheCheckinSetsTheInterval) {
    bool once = true;
    std::vector<double> armedWhileBusy;
    inventory->duringFacts = [&] {
        if (!once) return;
        once = false;
        agent->checkinNow();
        vt.advance(1.5);  // the on-demand tick fires while this check-in runs
        armedWhileBusy.push_back(agent->lastArmedForTests());
        vt.advance(30);  // and again 30 s later
        armedWhileBusy.push_back(agent->lastArmedForTests());
    };
    reply({{"ok", true}, {"every", 600}});
    start();
    vt.advance(20);
    EXPECT_EQ(armedWhileBusy, (std::vector<double>{30, 30}));
    ASSERT_EQ(times().size(), 1u);  // no overlapping check-in
    EXPECT_EQ(agent->lastArmedForTests(), 600);
    const double end = vt.now() - ManualClock::kStartNow;
    vt.advance(599);
    EXPECT_EQ(times().size(), 1u);
    vt.advance(1);
    ASSERT_EQ(times().size(), 2u);
    EXPECT_DOUBLE_EQ(times()[1], end + 600);
}

std::string readLog() {
    std::ifstream in(RemoteLog::path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(RmmSchedule, WatchdogAbandonsAStuckCheckinOntoANewQueueAndDropsItsResults) {
    bool stuck = true;
    inventory->duringFacts = [&] {
        if (!stuck) return;
        stuck = false;
        vt.advance(600);  // hangs for ten minutes of virtual time
    };
    int served = 0;
    server.handle("POST", "/qvrmm/agent/checkin", [&](const qvtest::RecordedRequest&) {
        std::lock_guard<std::mutex> g(replyLock);
        checkinTimes.push_back(vt.now() - ManualClock::kStartNow);
        // The fresh queue's check-in asks first; the stuck one's answer arrives after it.
        if (served++ == 0)
            return qvtest::FakeReply::json({{"ok", true}, {"every", 900}, {"antivirus", {{"label", "fresh"}, {"tone", "good"}}}});
        return qvtest::FakeReply::json({{"ok", true}, {"every", 60}, {"antivirus", {{"label", "stale"}, {"tone", "bad"}}}});
    });
    start();
    vt.advance(20);

    // Busy since 20 s: the inspection at 540 s is the first past 480 s; it checks in 5 s later.
    ASSERT_EQ(times().size(), 2u);
    EXPECT_DOUBLE_EQ(times()[0], 545);
    EXPECT_EQ(agent->queueLabel(), "com.quorvell.rmm.1700000540");
    EXPECT_TRUE(vt.dispatch().hasQueue("com.quorvell.rmm.1700000540"));
    EXPECT_NE(readLog().find("watchdog: check-in stuck >8m — recovering on a fresh queue"), std::string::npos);

    // The abandoned check-in's reply changed nothing and re-armed nothing.
    EXPECT_EQ(agent->state().avLabel, "fresh");
    EXPECT_EQ(agent->every(), 900);
    EXPECT_EQ(agent->lastArmedForTests(), 900);
    EXPECT_EQ(changes, (std::vector<std::string>{"onChanged", "posted"}));
    vt.advance(545 + 900 - (vt.now() - ManualClock::kStartNow) - 1);
    EXPECT_EQ(times().size(), 2u);
    vt.advance(1);
    EXPECT_EQ(times().size(), 3u);
}

TEST_F(RmmSchedule, WatchdogLeavesACheckinBusyForExactly480Seconds) {
    std::vector<std::string> labels;
    bool stuck = true;
    inventory->duringFacts = [&] {
        if (!stuck) return;
        stuck = false;
        vt.clock().advance(480);
        agent->watchdogInspectForTests();
        labels.push_back(agent->queueLabel());
        vt.clock().advance(0.5);
        agent->watchdogInspectForTests();
        labels.push_back(agent->queueLabel());
    };
    start();
    vt.advance(20);
    EXPECT_EQ(labels, (std::vector<std::string>{"com.quorvell.rmm", "com.quorvell.rmm.1700000500"}));
}

TEST_F(RmmSchedule, StopDuringACheckinDropsItsResultsAndItsRearm) {
    inventory->duringFacts = [&] { agent->stop(); };
    reply({{"ok", true},
           {"every", 60},
           {"antivirus", {{"label", "Defender"}, {"tone", "good"}}},
           {"webfilter", {{"enabled", true}}}});
    start();
    vt.advance(20);
    ASSERT_EQ(times().size(), 1u);
    const auto s = agent->state();
    EXPECT_EQ(s.avLabel, "");
    EXPECT_FALSE(s.webfilterEnabled);
    EXPECT_EQ(s.webfilterState, "unknown");
    EXPECT_FALSE(s.checkedInOnce);
    EXPECT_FALSE(s.lastCheckin.has_value());
    EXPECT_EQ(agent->every(), 300);
    EXPECT_TRUE(changes.empty());
    vt.advance(3600);
    EXPECT_EQ(times().size(), 1u);

    // A new start checks in 20 s later.
    inventory->duringFacts = nullptr;
    start();
    vt.advance(20);
    EXPECT_EQ(times().size(), 2u);
    EXPECT_EQ(agent->state().avLabel, "Defender");
}

// A check-in that turns filtering on and ends while stop() runs: stop() has dropped the timers,
// and the check-in must not arm the drift timer again after it.
TEST_F(RmmSchedule, ACheckinEndingDuringStopArmsNoDriftTimer) {
    const std::string q = agent->queueLabel();
    agent->beforeDriftSyncForTests([&] { agent->stop(); });
    reply({{"ok", true}, {"webfilter", {{"enabled", true}}}});
    start();
    vt.advance(20);
    ASSERT_EQ(times().size(), 1u);
    EXPECT_EQ(vt.dispatch().pending(q), 0u);
    vt.advance(3600);
    EXPECT_EQ(times().size(), 1u);
    for (const auto& call : log.all()) EXPECT_NE(call.rfind("drift ", 0), 0u) << call;
}

TEST_F(RmmSchedule, StopResetsTheMirrorButKeepsListsOutcomeAndSchedule) {
    reply({{"ok", true},
           {"every", 120},
           {"device", 42},
           {"webfilter", {{"enabled", true}, {"may_pause", true}, {"pause_until", 1700009999}}},
           {"antivirus", {{"label", "AV"}, {"tone", "good"}}},
           {"device_health", {{"score", 80}, {"grade", "B"}, {"tone", "good"}, {"factors", {"Disk"}}}},
           {"compliance", {{"state", "warn"}, {"items", {{{"label", "Screen lock"}}}}}},
           {"backup", {{"state", "ok"}, {"label", "Backed up"}, {"last", 5}}},
           {"tray_shortcuts", {{{"label", "Portal"}, {"url", "https://p"}}}},
           {"security_centre", {{"vpn", true}}},
           {"lanzt", {{"on", true}, {"mode", "enforce"}}},
           {"todyl", {{"expect", true}}}});
    inventory->installed = false;
    firstCheckin();
    const size_t changesBefore = changes.size();
    agent->stop();
    vt.runUntilIdle();
    EXPECT_EQ(changes.size(), changesBefore);  // stop() announces nothing

    const auto s = agent->state();
    const Rmm::State fresh;
    EXPECT_EQ(s.webfilterState, "unknown");
    EXPECT_FALSE(s.webfilterEnabled);
    EXPECT_FALSE(s.webfilterMayPause);
    EXPECT_EQ(s.webfilterPauseUntil, 0);
    EXPECT_EQ(agent->webfilterPauseUntil(), 0);
    EXPECT_FALSE(s.sgnMissing);
    EXPECT_FALSE(s.lanztOn);
    EXPECT_EQ(s.lanztMode, "");
    EXPECT_EQ(s.complianceState, "");
    EXPECT_EQ(s.avLabel, "");
    EXPECT_EQ(s.healthScore, -1);
    EXPECT_EQ(s.healthGrade, "");
    EXPECT_TRUE(s.scWebFilter && s.scCompliance && s.scShortcuts && s.scZtna);
    EXPECT_FALSE(s.checkedInOnce);
    // Kept.
    EXPECT_EQ(s.complianceItems.size(), 1u);
    EXPECT_EQ(s.healthFactors, std::vector<std::string>{"Disk"});
    ASSERT_TRUE(s.backupState.has_value());
    EXPECT_EQ(s.trayShortcuts.size(), 1u);
    EXPECT_EQ(s.deviceId, 42);
    EXPECT_TRUE(s.lastCheckin.has_value());
    EXPECT_EQ(agent->every(), 120);

    // Nothing fires while stopped.
    vt.advance(1000);
    EXPECT_EQ(times().size(), 1u);
}

} // namespace
