// The WebRTC transport loop in virtual time against a scripted WebRTC platform and the fake
// provider server: signalling turns, stats, the 10 s connect rule, endings, the tile fallback
// and the "files" channel.
#include "platform/Memory.h"
#include "RemoteTestEnv.h"
#include "support/FakeWebRtc.h"
#include "support/UiDriver.h"

#include <gtest/gtest.h>

using qvtest::FakeReply;
using remotetest::countLog;
using remotetest::logHas;
using remotetest::ProviderScript;
using J = nlohmann::json;

namespace {

struct RtcLoop : ::testing::Test {
    remotetest::RemoteEnv env;
    ProviderScript provider{env.server};
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    qvtest::WebRtcScope scope;
    // What the signalling replies carry from the second poll on (the first one starts the session).
    std::mutex m;
    J nextLive = {{"id", "w1"}};

    static J offerLive() { return {{"id", "w1"}, {"mode", "webrtc"}, {"offer", "v=0\r\noffer\r\n"}, {"width", 800}}; }

    void serve(J first = offerLive()) {
        provider.onPoll = [this, first](int n, const J&) {
            if (n == 1) return FakeReply::json(remotetest::liveReply(first));
            std::lock_guard g(m);
            return FakeReply::json(remotetest::liveReply(nextLive));
        };
    }
    void setNext(J live) {
        std::lock_guard g(m);
        nextLive = std::move(live);
    }
    std::shared_ptr<qvtest::FakePeer> pc() { return scope.rtc->last(); }
    size_t statsLines() {
        size_t n = 0;
        for (const auto& l : remotetest::logLines()) n += l.rfind("rtc stats: ", 0) == 0;
        return n;
    }
};

TEST_F(RtcLoop, ConnectedAfterEightSecondsRunsOnWithStatsEveryFifthTurn) {
    serve();
    env.start();
    env.vt.advance(8);  // first poll: the session starts, turn 1 signals at once
    ASSERT_TRUE(pc());
    auto polls = provider.pollBodies();
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1]["rtc"]["session"], "w1");
    EXPECT_TRUE(polls[1]["rtc"].contains("answer"));
    EXPECT_EQ(polls[1]["note"], "");
    pc()->setStats({{{"type", "outbound-rtp"}, {"kind", "video"}, {"framesSent", 3}, {"bytesSent", 900}}});
    env.vt.advance(7.5);  // turns 2..8; turn 5 is not connected yet: no stats
    EXPECT_EQ(statsLines(), 0u);
    pc()->setState(platform::PeerState::Connected);  // 8 s after the answer
    env.vt.advance(7);  // turns 9..15
    EXPECT_EQ(statsLines(), 2u);  // turns 10 and 15
    EXPECT_EQ(countLog("rtc stats: video framesSent=3 bytesSent=900"), 2u);
    EXPECT_FALSE(logHas("rtc: not connected within 10s"));
    EXPECT_EQ(provider.frameCount(), 0u);
    EXPECT_EQ(provider.pollBodies().back()["rtc"].contains("answer"), false);
}

TEST_F(RtcLoop, NoConnectionTenSecondsAfterTheAnswerFallsBackToTilesInThatTurn) {
    serve();
    env.start();
    env.vt.advance(8 + 9.5);
    EXPECT_FALSE(logHas("rtc: not connected within 10s"));
    EXPECT_EQ(pc()->closes(), 0);
    env.vt.advance(0.5);
    EXPECT_EQ(countLog("rtc: not connected within 10s of answering (viewer sent no usable candidates / TURN "
                       "unreachable?) — tearing down and falling back to the tile path"),
              1u);
    EXPECT_EQ(pc()->closes(), 1);
    EXPECT_GE(provider.frameCount(), 1u);
    EXPECT_EQ(provider.frameRequests()[0].query.rfind("s=w1", 0), 0u);
}

TEST_F(RtcLoop, SetupFailureRunsTheTileTransport) {
    serve({{"id", "w1"}, {"mode", "webrtc"}});  // no offer
    env.start();
    env.vt.advance(8.5);
    EXPECT_EQ(countLog("rtc: setup failed — falling back to the tile path"), 1u);
    EXPECT_GE(provider.frameCount(), 1u);
}

TEST_F(RtcLoop, WithoutWebRtcOnThePlatformTheTileTransportRuns) {
    scope.rtc->offered = false;
    serve();
    env.start();
    env.vt.advance(8.5);
    EXPECT_EQ(countLog("rtc: WebRTC needs macOS 12.3 — using the tile path"), 1u);
    EXPECT_EQ(scope.rtc->count(), 0u);
    EXPECT_GE(provider.frameCount(), 1u);
}

TEST_F(RtcLoop, ScreenRecordingDeniedRunsNeitherTransport) {
    env.devices.screen->allowed = false;
    serve();
    env.start();
    env.vt.advance(8.5);
    EXPECT_EQ(countLog("rtc: no Screen Recording permission — showing the permissions guide on the Mac"), 1u);
    EXPECT_EQ(scope.rtc->count(), 0u);
    EXPECT_EQ(provider.frameCount(), 0u);
    EXPECT_EQ(env.guideReasons().size(), 1u);
}

// A session that falls back to tiles is still one session: one look at Screen Recording and one
// input-control line, from its start.
struct RtcFallBack : RtcLoop, ::testing::WithParamInterface<bool> {};  // true: the setup fails

TEST_P(RtcFallBack, LooksAtThePermissionsOncePerSession) {
    const bool setupFails = GetParam();
    J first = offerLive();
    if (setupFails) first.erase("offer");
    serve(first);
    env.start();
    env.vt.advance(setupFails ? 8.5 : 18.5);
    ASSERT_GE(provider.frameCount(), 1u) << "the tile transport runs";
    EXPECT_EQ(env.devices.screen->preflights(), 1);
    size_t axLines = 0;
    for (const auto& l : remotetest::logLines()) axLines += l.rfind("session: AXIsProcessTrusted=", 0) == 0;
    EXPECT_EQ(axLines, 1u);
    EXPECT_EQ(countLog("capture: Screen Recording allowed; starting"), 1u);
}

INSTANTIATE_TEST_SUITE_P(SetupFailsOrNoConnection, RtcFallBack, ::testing::Values(true, false));

struct RtcLoopEnds : RtcLoop, ::testing::WithParamInterface<J> {};

TEST_P(RtcLoopEnds, AnotherIdOrStopEndsTheSessionAndReleasesButtons) {
    serve();
    env.start();
    env.vt.advance(8);
    auto peer = pc();
    auto input = peer->openChannel("input");
    peer->message(input, R"({"kind":"down","x":0.5,"y":0.5})");
    EXPECT_EQ(env.remote->heldButtons(), (std::set<std::string>{"left"}));
    const size_t releases = platform::memoryReleases();
    setNext(GetParam());
    env.vt.advance(1);
    EXPECT_EQ(peer->closes(), 1);
    EXPECT_GT(platform::memoryReleases(), releases) << "the pipeline's buffers go back to the system at the end";
    EXPECT_TRUE(env.remote->heldButtons().empty());
    EXPECT_EQ(countLog("live: session w1 (webrtc) ended"), 1u);
    EXPECT_EQ(provider.frameCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Replies, RtcLoopEnds,
                         ::testing::Values(J{{"id", "other"}}, J{{"id", "w1"}, {"stop", true}}));

TEST_F(RtcLoop, StoppingEndsTheSessionAtItsNextTurn) {
    serve();
    env.start();
    env.vt.advance(8);
    auto peer = pc();
    peer->setState(platform::PeerState::Connected);
    env.remote->stop();
    env.vt.advance(1);
    EXPECT_EQ(peer->closes(), 1);
    EXPECT_EQ(countLog("live: session w1 (webrtc) ended"), 1u);
}

TEST_F(RtcLoop, FilesChannel) {
    serve();
    env.start();
    env.vt.advance(8);
    auto files = pc()->openChannel("files");
    platform::ui().setPasteboardString("on the Mac");
    pc()->message(files, R"({"op":"clip_get","id":7})");
    pc()->message(files, R"({"op":"clip_set","text":"from the viewer"})");
    pc()->message(files, R"({"op":"shutdown","id":"x"})");
    pc()->message(files, R"({"op":"quality","quality":0,"value":70})");
    int tunedBefore = pc()->sender()->sets();
    pc()->message(files, R"({"op":"quality","value":70})");
    pc()->message(files, R"({"op":"roots","id":1})");
    auto sent = files->sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(J::parse(sent[0]), (J{{"ok", true}, {"id", 7}, {"op", "clip_get"}, {"text", "on the Mac"}}));
    EXPECT_EQ(J::parse(sent[1]), (J{{"ok", true}, {"op", "clip_set"}}));
    EXPECT_EQ(platform::ui().pasteboardString(), "from the viewer");
    EXPECT_EQ(J::parse(sent[2]),
              (J{{"ok", false}, {"error", "That action is not available on a Mac yet."}, {"id", "x"}, {"op", "shutdown"}}));
    EXPECT_EQ(J::parse(sent[3]), (J{{"ok", true}, {"op", "quality"}}));
    EXPECT_EQ(tunedBefore, 1);  // quality 0 with value 70 changed nothing
    EXPECT_EQ(pc()->sender()->sets(), 2);
    EXPECT_EQ(pc()->sender()->parameters().encodings.at(0).maxBitrateBps, 9'000'000);
    auto roots = J::parse(sent[5]);
    EXPECT_EQ(roots["id"], 1);
    EXPECT_EQ(roots["op"], "roots");
    EXPECT_TRUE(roots.contains("ok"));
}

} // namespace
