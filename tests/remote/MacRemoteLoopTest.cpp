// The poll loop in virtual time: cadences, consent, transport choice and the watchdog.
#include "RemoteTestEnv.h"
#include "support/UiDriver.h"

#include <gtest/gtest.h>

using qvtest::FakeReply;
using remotetest::countLog;
using remotetest::liveReply;
using remotetest::logLines;
using remotetest::ProviderScript;
using J = nlohmann::json;

namespace {

struct PollLoop : ::testing::Test {
    remotetest::RemoteEnv env;
    ProviderScript provider{env.server};
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
};

TEST_F(PollLoop, PollsEightSecondsApartAndFastAfterAConsentActiveOrLiveObject) {
    provider.onPoll = [](int n, const J&) {
        return FakeReply::json(n == 2 ? J{{"ok", true}, {"active", J::object()}} : J{{"ok", true}});
    };
    env.start();
    env.vt.advance(7.9);
    EXPECT_EQ(provider.pollCount(), 0u);
    env.vt.advance(0.1);
    ASSERT_EQ(provider.pollCount(), 1u);
    EXPECT_EQ(provider.pollBodies()[0], (J{{"rtc", 0}, {"note", ""}}));
    EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/remote")[0].header("authorization"), "Bearer tray-key-1");
    env.vt.advance(8);
    EXPECT_EQ(provider.pollCount(), 2u);  // "active": 1.5 s from now on, for 60 s
    env.vt.advance(1.5);
    EXPECT_EQ(provider.pollCount(), 3u);
    env.vt.advance(58.5);
    size_t fast = provider.pollCount();
    EXPECT_EQ(fast, 3u + 39u);
    env.vt.advance(8);
    EXPECT_LE(provider.pollCount(), fast + 2);
    EXPECT_GE(provider.pollCount(), fast + 1);
}

TEST_F(PollLoop, WithoutAKeyNothingIsSentAndTheLoopStillBeats) {
    env.key.reset();
    env.start();
    env.vt.advance(600);
    EXPECT_EQ(provider.pollCount(), 0u);
    EXPECT_EQ(countLog("watchdog: remote poll loop stalled >150s — respawning on a fresh queue"), 0u);
    EXPECT_EQ(env.remote->loopGen(), 0);
}

TEST_F(PollLoop, StatusChangesAreLoggedOnce) {
    int codes[] = {500, 500, 200, 200, 502};
    provider.onPoll = [&](int n, const J&) {
        int code = codes[std::min(n, 5) - 1];
        if (code == 502) return FakeReply::raw("<html>bad gateway</html>", "text/html", 502);
        return FakeReply::json({{"ok", code == 200}}, code);
    };
    env.start();
    env.vt.advance(8 + 4 * 8);
    std::vector<std::string> polls;
    for (const auto& l : logLines())
        if (l.rfind("poll: ", 0) == 0) polls.push_back(l);
    EXPECT_EQ(polls, (std::vector<std::string>{"poll: HTTP 500", "poll: OK", "poll: HTTP 502 (no reply)"}));
}

TEST_F(PollLoop, OneAlertPerConsentIdAndTheDecisionGoesOutAtOnce) {
    provider.onPoll = [](int n, const J&) {
        if (n == 4) return FakeReply::json({{"ok", true}});
        return FakeReply::json({{"ok", true}, {"consent", {{"id", 17}, {"tech", n > 4 ? "" : "Sam Reed"}}}});
    };
    ui->answerNextAlert(platform::alertFirstButton);
    ui->answerNextAlert(platform::alertSecondButton);
    env.start();
    env.vt.advance(8);
    auto decisions = env.server.requestsTo("/qvrmm/agent/remote-decide");
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].json(), (J{{"id", "17"}, {"decision", "allow"}}));
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "Remote support request");
    EXPECT_EQ(ui->alerts()[0].informative, "Sam Reed would like to view and control this Mac. Allow?");
    EXPECT_EQ(ui->alerts()[0].buttons, (std::vector<std::string>{"Allow", "Deny"}));
    EXPECT_EQ(ui->beeps(), 1);
    env.vt.advance(1.5 * 2);  // polls 2 and 3 repeat the id: no alert
    EXPECT_EQ(ui->alerts().size(), 1u);
    env.vt.advance(1.5 * 2);  // poll 4 without a request, poll 5 asks again
    ASSERT_EQ(ui->alerts().size(), 2u);
    EXPECT_EQ(ui->alerts()[1].informative, "A Quorvell engineer would like to view and control this Mac. Allow?");
    decisions = env.server.requestsTo("/qvrmm/agent/remote-decide");
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[1].json()["decision"], "deny");
    EXPECT_EQ(countLog("consent asked: session 17 from Sam Reed"), 1u);
    EXPECT_EQ(countLog("consent answered: allow"), 1u);
    EXPECT_EQ(countLog("consent sent: HTTP 404"), 2u);  // the script does not answer it
}

TEST_F(PollLoop, AConsentRequestHoldsBackALiveObjectInTheSameReply) {
    ui->allowUnscriptedAlerts();
    provider.onPoll = [](int n, const J&) {
        J live{{"id", "s1"}};
        if (n == 1) return FakeReply::json({{"ok", true}, {"consent", {{"id", "c1"}}}, {"live", live}});
        return FakeReply::json(n == 2 ? liveReply(live) : J{{"ok", true}});
    };
    provider.onFrame = [](int, const qvtest::RecordedRequest&) { return FakeReply::json({{"ok", true}, {"stop", true}}); };
    env.start();
    env.vt.advance(8);
    EXPECT_EQ(provider.frameCount(), 0u);
    EXPECT_FALSE(env.remote->inSession());
    env.vt.advance(1.5);
    EXPECT_EQ(provider.frameCount(), 1u);
    EXPECT_EQ(countLog("live: session s1 ended"), 1u);
}

TEST_F(PollLoop, TheLiveObjectChoosesTheTransport) {
    struct Case {
        J live;
        std::string line;
    } cases[] = {
        {{{"id", 42}, {"transport", "webrtc"}}, "live: session 42 transport=webrtc"},
        {{{"id", "a"}, {"mode", "WebRTC"}, {"width", 1280}, {"interval_ms", 250}}, "live: session a width=1280 interval=250ms"},
        {{{"id", "b"}, {"offer", ""}}, "live: session b width=0 interval=0ms"},
        {{{"id", "c"}, {"offer", "v=0"}}, "live: session c transport=webrtc"},
        {{{"id", "d"}, {"transport", 1}}, "live: session d width=0 interval=0ms"},
    };
    provider.onPoll = [&](int n, const J&) { return FakeReply::json(liveReply(cases[std::min(n, 5) - 1].live)); };
    provider.onFrame = [](int, const qvtest::RecordedRequest&) { return FakeReply::json({{"ok", true}, {"stop", true}}); };
    env.start();
    env.vt.advance(8);
    for (const auto& c : cases) {
        EXPECT_EQ(countLog(c.line), 1u) << c.line;
        env.vt.advance(1.5);
    }
    EXPECT_EQ(countLog("live: session 42 (webrtc) ended"), 1u);
    EXPECT_TRUE(provider.frameRequests()[0].query.rfind("s=42&", 0) == 0);
}

TEST_F(PollLoop, ALiveObjectWithoutAnIdStartsNothingButKeepsTheFastCadence) {
    provider.onPoll = [](int n, const J&) { return FakeReply::json(liveReply({{"mode", "tiles"}})); };
    env.start();
    env.vt.advance(8 + 1.5 * 4);
    EXPECT_EQ(provider.pollCount(), 5u);
    EXPECT_EQ(provider.frameCount(), 0u);
    EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/remote").size(), 5u);  // no elevation turns
}

TEST_F(PollLoop, AStalledTransportIsReplacedByANewLoop) {
    // The first upload takes 200 s: the loop's queue is stuck that long.
    provider.onPoll = [](int n, const J&) {
        return FakeReply::json(n == 1 ? liveReply({{"id", "slow"}}) : J{{"ok", true}});
    };
    provider.onFrame = [this](int n, const qvtest::RecordedRequest&) {
        if (n == 1) env.vt.clock().advance(200);
        return FakeReply::json({{"ok", true}});
    };
    env.start();
    env.vt.advance(8);  // the upload returns 200 s later; the watchdog has its turn after it
    EXPECT_EQ(countLog("watchdog: remote poll loop stalled >150s — respawning on a fresh queue"), 0u);
    env.vt.advance(1);
    EXPECT_EQ(countLog("watchdog: remote poll loop stalled >150s — respawning on a fresh queue"), 1u);
    EXPECT_EQ(env.remote->loopGen(), 1);
    EXPECT_EQ(env.remote->queueLabel(), "qv.remote.1");
    EXPECT_TRUE(env.vt.dispatch().hasQueue("qv.remote.1"));
    EXPECT_FALSE(env.remote->inSession());
    EXPECT_EQ(countLog("live: session slow ended"), 1u);  // left at its next step
    EXPECT_EQ(provider.frameCount(), 1u);
    size_t polls = provider.pollCount();
    env.vt.advance(8);
    EXPECT_EQ(provider.pollCount(), polls + 1);  // the new loop polls
}

TEST_F(PollLoop, StartTwiceKeepsOneLoopAndTheNewKeyProvider) {
    env.start();
    env.remote->start([] { return std::optional<std::string>("tray-key-2"); });
    env.vt.advance(8 + 8);
    EXPECT_EQ(provider.pollCount(), 2u);
    EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/remote")[0].header("authorization"), "Bearer tray-key-2");
    auto labels = env.vt.dispatch().queueLabels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "qv.remote.watchdog"), 1);
}

TEST_F(PollLoop, StopEndsTheLoopAfterItsTurnAndARestartRunsOneLoop) {
    env.start();
    env.vt.advance(8);
    env.remote->stop();
    env.vt.advance(30);
    EXPECT_EQ(provider.pollCount(), 1u);
    env.start();
    env.remote->stop();
    env.start();
    env.vt.advance(8 + 8);
    EXPECT_EQ(provider.pollCount(), 3u);  // one loop, not two
}

} // namespace
