// Screen time: activity counting, heartbeats, the replies' notices, times up, requests for more
// time, and the application policy handed to blocking.
#include "policies/MacScreenTime.h"

#include "policies/PolicyTestEnv.h"
#include "support/FakeSessionProbe.h"

#include <cmath>
#include <deque>
#include <mutex>

using qvtest::FakeReply;

namespace policytest {
namespace {

class ScreenTimeTest : public PolicyTest {
protected:
    FakeSessionProbe probe;
    std::shared_ptr<MacAppBlock> blocker = MacAppBlock::make();
    std::shared_ptr<MacScreenTime> st = MacScreenTime::make(blocker);
    std::vector<std::string> calls;  // main-queue callbacks, in order
    std::mutex repliesLock;
    std::deque<FakeReply> replies;

    void SetUp() override {
        PolicyTest::SetUp();
        st->setOnNotify([this](const std::string& id, const std::string& title, const std::string& body) {
            calls.push_back("notify " + id + " | " + title + " | " + body);
        });
        st->setOnTimesUp([this](const MacScreenTime::View& v) { calls.push_back("timesup " + v.state); });
        st->setOnChanged([this] { calls.push_back("changed"); });
        server.handle("POST", "/qvrmm/agent/screentime", [this](const qvtest::RecordedRequest&) {
            std::lock_guard<std::mutex> g(repliesLock);
            if (replies.empty()) return FakeReply::json({{"ok", false}}, 500);
            FakeReply r = replies.front();
            if (replies.size() > 1) replies.pop_front();
            return r;
        });
    }
    void TearDown() override {
        st->stop();
        PolicyTest::TearDown();
    }
    void next(const nlohmann::json& body, int status = 200) {
        std::lock_guard<std::mutex> g(repliesLock);
        replies.clear();
        replies.push_back(FakeReply::json(body, status));
    }
    // One heartbeat with this reply; returns the callbacks it caused.
    std::vector<std::string> beat(const nlohmann::json& reply) {
        next(reply);
        calls.clear();
        st->beatNow();
        settle();
        return calls;
    }
    static nlohmann::json on(const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json r = {{"ok", true}, {"enabled", true}, {"state", "ok"}};
        r.update(extra);
        return r;
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("notify screentime-warn", 0) == 0) out.push_back(c);
        return out;
    }
};

TEST_F(ScreenTimeTest, TimesUpOnceUntilBackToNormal) {
    st->start(keyOf("K"));
    EXPECT_EQ(beat(on({{"state", "over"}})), (std::vector<std::string>{"timesup over", "changed"}));
    EXPECT_TRUE(st->view().blocks());
    EXPECT_TRUE(beat(on({{"state", "over"}})).empty());
    EXPECT_EQ(beat(on({{"message", "Enjoy."}})),
              (std::vector<std::string>{"notify screentime-back | Screen time | Web pages are available again. Enjoy.",
                                        "changed"}));
    EXPECT_EQ(beat(on({{"state", "outside_hours"}})), (std::vector<std::string>{"timesup outside_hours", "changed"}));
    // Disabled while blocking: no back-to-normal notice, and the next block is times up again.
    EXPECT_EQ(beat({{"ok", true}}), (std::vector<std::string>{"changed"}));
    EXPECT_EQ(blocker->policy(), MacAppBlock::Policy{});
    EXPECT_EQ(beat(on({{"state", "over"}})), (std::vector<std::string>{"timesup over", "changed"}));
}

TEST_F(ScreenTimeTest, WarningsAtFifteenAndFiveMinutesOncePerRunDown) {
    st->start(keyOf("K"));
    struct Step {
        nlohmann::json minutes;
        std::vector<std::string> warned;
    };
    const std::string save = "Save what you are doing — web pages are blocked when the time is up.";
    const std::vector<Step> steps = {
        {12, {"notify screentime-warn | Screen time: 12m left | " + save}},
        {8, {}},
        {4, {"notify screentime-warn | Screen time: 4m left | " + save}},
        {20, {}},  // clears the used thresholds
        {14, {"notify screentime-warn | Screen time: 14m left | " + save}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.minutes.dump());
        beat(on({{"minutes_left", s.minutes}}));
        EXPECT_EQ(warnings(), s.warned);
    }

    auto fresh = MacScreenTime::make(MacAppBlock::make());
    std::vector<std::string> got;
    fresh->setOnNotify([&](const std::string& id, const std::string& title, const std::string& body) {
        got.push_back(title + " | " + body);
    });
    fresh->start(keyOf("K"));
    next(on({{"minutes_left", 5}, {"allowed_until", "18:30"}}));
    fresh->beatNow();
    settle();
    next(on({{"minutes_left", 0}}));
    fresh->beatNow();
    settle();
    EXPECT_EQ(got, (std::vector<std::string>{"Screen time: 5m left | Allowed until 18:30. " + save}));
    fresh->stop();
    settle();
}

TEST_F(ScreenTimeTest, RepliesFillTheViewAndOnlySomeChangesCount) {
    st->start(keyOf("K"));
    beat(on({{"minutes_left", 90}, {"today_limit", 120.7}, {"allowed_until", "19:00"}, {"next_change_at", 5},
             {"message", "a"}}));
    auto v = st->view();
    EXPECT_EQ(v.minutesLeft, std::optional<int64_t>(90));
    EXPECT_EQ(v.todayLimit, std::optional<int64_t>(120));
    EXPECT_EQ(MacScreenTime::menuLine(v), "⏳ Screen time: 1h 30m left (until 19:00)");
    EXPECT_TRUE(beat(on({{"minutes_left", 90}, {"allowed_until", "19:00"}, {"message", "b"}, {"today_limit", 9}}))
                    .empty());
    EXPECT_EQ(st->view().message, "b");
    EXPECT_EQ(beat(on({{"minutes_left", "12"}, {"allowed_until", "19:00"}})), (std::vector<std::string>{"changed"}));
    EXPECT_EQ(st->view().minutesLeft, std::nullopt);
    beat(on({{"minutes_left", nullptr}}));
    EXPECT_EQ(MacScreenTime::menuLine(st->view()), "⏳ Screen time: no limit today");

    struct Line {
        MacScreenTime::View v;
        std::string line;
    };
    auto view = [](std::string state, std::optional<int64_t> m, std::string until) {
        MacScreenTime::View v;
        v.enabled = true;
        v.state = std::move(state);
        v.minutesLeft = m;
        v.allowedUntil = std::move(until);
        return v;
    };
    for (const auto& c : {Line{view("over", 5, "x"), "⛔ Time’s up — web pages are blocked"},
                          Line{view("outside_hours", {}, ""), "🌙 Outside allowed hours — web pages are blocked"},
                          Line{view("ok", {}, "21:00"), "⏳ Screen time: allowed until 21:00"},
                          Line{view("warn", 120, ""), "⏳ Screen time: 2h left"},
                          Line{view("ok", -5, ""), "⏳ Screen time: 0m left"},
                          Line{view("ok", 125, ""), "⏳ Screen time: 2h 5m left"}})
        EXPECT_EQ(MacScreenTime::menuLine(c.v), c.line);
}

TEST_F(ScreenTimeTest, CountsActiveTimeAndCapsItAfterFailures) {
    next({{"ok", false}}, 503);
    st->start(keyOf("K"));
    advance(15);  // samples at 10 s, the first heartbeat at 15 s
    auto sent = bodies("/qvrmm/agent/screentime");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["active_seconds_since_last"], 10);
    EXPECT_EQ(sent[0]["user"], "alice");
    EXPECT_EQ(sent[0]["idle"], false);
    EXPECT_EQ(sent[0]["locked"], false);
    EXPECT_EQ(sent[0]["filtering_active"], true);
    EXPECT_EQ(sent[0]["at"], static_cast<int64_t>(ManualClock::kStartNow) + 15);

    advance(2 * 3600 + 30);  // two hours without an answer
    EXPECT_EQ(st->activeSecondsForTests(), 3600 + 30);  // capped at the last failure, plus since
    next(on());
    st->setFilteringActive([] { return false; });
    probe.set(platform::SessionFacts{true, true});  // locked: counts nothing
    advance(60);
    sent = bodies("/qvrmm/agent/screentime");
    EXPECT_EQ(sent.back()["active_seconds_since_last"], 3600 + 30);
    EXPECT_EQ(sent.back()["locked"], true);
    EXPECT_EQ(sent.back()["filtering_active"], false);
    EXPECT_EQ(st->activeSecondsForTests(), 0);
    EXPECT_FALSE(st->view().filteringActive);

    // Idle readings: the HID reading, the session's when that is unusable, else none.
    struct Idle {
        double hid, combined;
        bool counts;
    };
    probe.set(std::nullopt);  // no session dictionary: on the console, not locked
    st->start(keyOf(""));     // and no heartbeats in between
    for (const auto& c : {Idle{119, 500, true}, Idle{120, 0, false}, Idle{NAN, 130, false}, Idle{-1, 5, true},
                          Idle{2592000, 200, false}, Idle{NAN, NAN, true}}) {
        SCOPED_TRACE(std::to_string(c.hid) + " " + std::to_string(c.combined));
        probe.setIdle(c.hid, c.combined);
        int64_t before = st->activeSecondsForTests();
        advance(10);
        EXPECT_EQ(st->activeSecondsForTests() - before, c.counts ? 10 : 0);
    }
}

TEST_F(ScreenTimeTest, NoKeySendsNothingAndKeepsCounting) {
    st->start(keyOf(""));
    advance(75);
    EXPECT_EQ(count("/qvrmm/agent/screentime"), 0u);
    EXPECT_EQ(st->activeSecondsForTests(), 70);
    bool done = false;
    st->askForMore(15, "", [&](bool ok, const std::string& message) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(message, "This Mac is not signed in.");
        done = true;
    });
    calls.clear();
    settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(calls.empty());
}

TEST_F(ScreenTimeTest, AskForMoreCompletesThenChangesThenBeats) {
    st->start(keyOf("K"));
    beat(on({{"minutes_left", 30}}));
    replyJson("/qvrmm/agent/screentime-request", {{"ok", true}});
    next(on({{"minutes_left", 30}, {"request_pending", true}, {"request_result", {{"status", "approved"}, {"minutes", 30}}}}));
    calls.clear();
    st->askForMore(30, "homework", [&](bool ok, const std::string& message) {
        calls.push_back(std::string(ok ? "done ok " : "done failed ") + message);
    });
    settle();
    EXPECT_EQ(bodies("/qvrmm/agent/screentime-request"),
              (std::vector<nlohmann::json>{{{"user", "alice"}, {"minutes", 30}, {"reason", "homework"}}}));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "done ok Asked for 30 more minutes — you will be told when they answer.", "changed",
                         "notify screentime-approved | More time approved | You have 30 more minutes today."}));
    EXPECT_EQ(count("/qvrmm/agent/screentime"), 2u);

    // The same result in the next reply tells again; a denial reads as one.
    EXPECT_EQ(beat(on({{"minutes_left", 30}, {"request_pending", true},
                       {"request_result", {{"status", "approved"}, {"minutes", 30}}}})).size(), 1u);
    EXPECT_EQ(beat(on({{"minutes_left", 30}, {"request_result", {{"status", "denied"}, {"minutes", 15}}}})),
              (std::vector<std::string>{
                  "notify screentime-denied | More time not approved | Your request for 15 more minutes was declined.",
                  "changed"}));

    struct Failure {
        FakeReply reply;
        std::string message;
    };
    for (const auto& f : {Failure{FakeReply::json({{"ok", false}, {"error", "Limit reached"}}, 400), "Limit reached"},
                          Failure{FakeReply::json({{"ok", false}}), "The request could not be sent. Try again in a minute."},
                          Failure{FakeReply::raw("oops", "text/plain", 502),
                                  "The request could not be sent. Try again in a minute."}}) {
        server.reply("POST", "/qvrmm/agent/screentime-request", f.reply);
        std::string got;
        st->askForMore(15, "", [&](bool ok, const std::string& message) { got = (ok ? "ok " : "") + message; });
        settle();
        EXPECT_EQ(got, f.message);
    }
    EXPECT_FALSE(st->view().requestPending);
}

TEST_F(ScreenTimeTest, AppsPolicyGoesToBlocking) {
    st->start(keyOf("K"));
    const nlohmann::json apps = {{"configured", true}, {"active", true}, {"block_all", false},
                                 {"block", {"Game"}}, {"allow", {"Docs"}}};
    beat(on({{"apps", apps}}));
    EXPECT_EQ(blocker->policy(), (MacAppBlock::Policy{true, true, false, {"Game"}, {"Docs"}}));
    beat(on());  // enabled without apps: unchanged
    EXPECT_EQ(blocker->policy(), (MacAppBlock::Policy{true, true, false, {"Game"}, {"Docs"}}));
    beat({{"ok", true}, {"enabled", false}, {"apps", apps}});  // never active while disabled
    EXPECT_EQ(blocker->policy(), (MacAppBlock::Policy{true, false, false, {"Game"}, {"Docs"}}));
    beat(on({{"apps", apps}}));
    st->stop();
    settle();
    EXPECT_EQ(blocker->policy(), MacAppBlock::Policy{});
    EXPECT_FALSE(st->view().enabled);
}

TEST_F(ScreenTimeTest, WithoutAPolicyOnlyTheHeartbeatIsArmed) {
    const std::string q = "com.quorvell.screentime";
    next({{"ok", true}, {"enabled", false}});
    st->start(keyOf("K"));
    settle();
    EXPECT_EQ(vt.dispatch().pending(q), 2u);  // the sampler and the heartbeat, until a reply says
    advance(15);
    EXPECT_FALSE(st->view().enabled);
    EXPECT_EQ(vt.dispatch().pending(q), 1u) << "no policy: no sampler";
    advance(600);
    EXPECT_EQ(count("/qvrmm/agent/screentime"), 11u);  // still asking once a minute
    EXPECT_EQ(st->activeSecondsForTests(), 0) << "nothing counted without a policy";

    next(on());
    advance(60);
    EXPECT_TRUE(st->view().enabled);
    EXPECT_EQ(vt.dispatch().pending(q), 2u);
    advance(120);  // counted again: a full minute by the second heartbeat
    EXPECT_EQ(bodies("/qvrmm/agent/screentime").back()["active_seconds_since_last"], 60);

    st->stop();
    settle();
    EXPECT_EQ(vt.dispatch().pending(q), 0u);
}

TEST(ScreenTimeLabel, MinutesAsText) {
    EXPECT_EQ(MacScreenTime::label(5), "5m");
    EXPECT_EQ(MacScreenTime::label(0), "0m");
    EXPECT_EQ(MacScreenTime::label(-5), "0m");
    EXPECT_EQ(MacScreenTime::label(60), "1h");
    EXPECT_EQ(MacScreenTime::label(90), "1h 30m");
}

} // namespace
} // namespace policytest
