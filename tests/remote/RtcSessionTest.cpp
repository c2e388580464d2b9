// The WebRTC session against a scripted WebRTC platform: offers, candidates, the "rtc" object,
// data channels, closing, capture and the sender's bounds.
#include "RemoteTestEnv.h"
#include "remote/RtcSession.h"
#include "support/FakeWebRtc.h"

#include <gtest/gtest.h>

using remotetest::countLog;
using remotetest::logHas;
using J = nlohmann::json;

namespace {

struct Session : ::testing::Test {
    remotetest::RemoteEnv env;
    qvtest::WebRtcScope scope;
    std::mutex m;
    std::vector<std::vector<J>> inputs;
    std::vector<J> files;
    std::shared_ptr<RtcSession> s = RtcSession::make(
        "s1",
        [this](const std::vector<J>& events) {
            std::lock_guard g(m);
            inputs.push_back(events);
        },
        [this](RtcSession&, const J& msg) {
            std::lock_guard g(m);
            files.push_back(msg);
        });
    static J live(const std::string& offer = "v=0\r\noffer\r\n") { return {{"id", "s1"}, {"offer", offer}}; }
    std::shared_ptr<qvtest::FakePeer> pc() { return scope.rtc->last(); }
};

TEST(RtcSessionPure, OfferSdp) {
    struct Case {
        std::string offer, sdp;
    } cases[] = {
        {"v=0\r\nplain\r\n", "v=0\r\nplain\r\n"},
        {"  \t{\"type\":\"offer\",\"sdp\":\"v=0\\r\\nin json\\r\\n\"}", "v=0\r\nin json\r\n"},
        {"{\"type\":\"offer\"}", "{\"type\":\"offer\"}"},      // no "sdp": passed on whole
        {"{\"sdp\":5}", "{\"sdp\":5}"},                          // not a string
        {"{not json", "{not json"},
    };
    for (const auto& c : cases) EXPECT_EQ(RtcSession::offerSdp(c.offer), c.sdp) << c.offer;
}

TEST(RtcSessionPure, IceServers) {
    using S = platform::IceServer;
    J list = J::parse(R"([
        {"urls": "turn:t.example:3478", "username": "u", "credential": "c"},
        {"username": "only"},
        {"urls": ["stun:a", "stun:b"]},
        {"url": "stun:c"},
        {"urls": ["stun:d", 7], "url": "stun:e"}
    ])");
    auto got = RtcSession::parseIceServers(&list);
    std::vector<S> want = {{{"turn:t.example:3478"}, "u", "c"}, {{"stun:a", "stun:b"}, {}, {}}, {{"stun:c"}, {}, {}},
                           {{"stun:e"}, {}, {}}};
    EXPECT_EQ(got, want);
    J notObjects = J::parse(R"([{"urls": "stun:a"}, "stun:b"])");
    EXPECT_TRUE(RtcSession::parseIceServers(&notObjects).empty());
    EXPECT_TRUE(RtcSession::parseIceServers(nullptr).empty());
}

TEST(RtcSessionPure, SendSizeAndBitrate) {
    struct Size {
        int w, h;
        std::optional<std::pair<int, int>> sent;
    } sizes[] = {
        {5120, 2880, std::make_pair(2560, 1440)}, {3440, 1440, std::make_pair(2560, 1072)},
        {1366, 768, std::make_pair(1366, 768)},   {1365, 768, std::make_pair(1364, 768)},
        {2880, 5120, std::make_pair(1440, 2560)}, {1, 1, std::nullopt},
        {0, 900, std::nullopt},
    };
    for (const auto& c : sizes) EXPECT_EQ(RtcSession::sendSize(c.w, c.h), c.sent) << c.w << "x" << c.h;
    struct Rate {
        int64_t q, bps;
    } rates[] = {{0, 10'500'000}, {-3, 10'500'000}, {5, 3'000'000},   {10, 3'000'000},
                 {41, 6'099'999}, {85, 10'500'000}, {100, 12'000'000}, {150, 12'000'000}};
    for (const auto& c : rates) EXPECT_EQ(RtcSession::maxBitrate(c.q), c.bps) << c.q;
}

TEST_F(Session, AnswersAJsonOfferAndRefusesJsonWithoutSdp) {
    J l = live("   {\"type\":\"offer\",\"sdp\":\"v=0\\r\\nfrom json\\r\\n\"}");
    l["ice_servers"] = J::parse(R"([{"urls": "turn:t:3478", "username": "user-x", "credential": "secret-y"}])");
    ASSERT_TRUE(s->start(l));
    EXPECT_EQ(pc()->remoteSdp(), "v=0\r\nfrom json\r\n");
    EXPECT_EQ(pc()->track(), "qvvideo/qvstream");
    EXPECT_EQ(pc()->config().iceServers.size(), 1u);
    EXPECT_TRUE(logHas("rtc: answer ready ("));
    for (const auto& line : remotetest::logLines()) {
        EXPECT_EQ(line.find("user-x"), std::string::npos) << line;
        EXPECT_EQ(line.find("secret-y"), std::string::npos) << line;
    }

    auto other = RtcSession::make("s2", nullptr, nullptr);
    EXPECT_FALSE(other->start(live("{\"type\":\"offer\"}")));
    EXPECT_EQ(pc()->remoteSdp(), "{\"type\":\"offer\"}");
    EXPECT_EQ(countLog("rtc: setRemoteDescription FAILED — Failed to parse SessionDescription."), 1u);
    EXPECT_EQ(countLog("rtc: start() timed out or failed before an answer was ready"), 1u);
    EXPECT_FALSE(RtcSession::make("s3", nullptr, nullptr)->start(J{{"offer", 5}}));
}

TEST_F(Session, FailuresBeforeTheAnswer) {
    scope.rtc->answer = qvtest::FakePeer::Answer::Fail;
    EXPECT_FALSE(s->start(live()));
    EXPECT_EQ(countLog("rtc: createAnswer FAILED — nil"), 1u);
    scope.rtc->answer = qvtest::FakePeer::Answer::Never;
    auto slow = RtcSession::make("s2", nullptr, nullptr);
    slow->answerWait = 0.05;
    EXPECT_FALSE(slow->start(live()));
    EXPECT_EQ(countLog("rtc: start() timed out or failed before an answer was ready"), 2u);
}

TEST_F(Session, RemoteCandidatesAreAppliedOnceEach) {
    J l = live();
    l["b_ice"] = J::array({{{"candidate", "c1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}, {{"candidate", "c2"}}});
    ASSERT_TRUE(s->start(l));
    J grown = l["b_ice"];
    grown.push_back({{"candidate", "c3"}, {"sdpMLineIndex", 1}});
    grown.push_back({{"candidate", ""}});                                       // empty: skipped, counted
    grown.push_back({{"candidate", "c5"}, {"sdpMLineIndex", 4294967296LL}});    // out of range: skipped
    s->applyRemoteIce(&grown);
    J shrunk = J::array({{{"candidate", "late"}}});
    s->applyRemoteIce(&shrunk);
    J six = grown;
    six.push_back({{"candidate", "c6"}, {"sdpMid", "video"}, {"sdpMLineIndex", 2}});
    s->applyRemoteIce(&six);
    std::vector<platform::IceCandidate> want = {
        {"c1", "0", 0}, {"c2", std::nullopt, 0}, {"c3", std::nullopt, 1}, {"c6", "video", 2}};
    EXPECT_EQ(pc()->remoteIce(), want);
}

TEST_F(Session, PollCarriesTheAnswerAndEachCandidateBatchOnce) {
    ASSERT_TRUE(s->start(live()));
    pc()->gather("candidate:1 1 UDP 1 127.0.0.1 5000 typ host");
    pc()->gather("candidate:2 1 UDP 1 203.0.113.9 5001 typ srflx raddr 0.0.0.0 rport 0", std::nullopt, 0);
    J first = s->pollRtc();
    EXPECT_EQ(first["session"], "s1");
    EXPECT_EQ(first["answer"], "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n");
    EXPECT_EQ(first["ice"], J::parse(R"([
        {"candidate": "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "sdpMid": "0", "sdpMLineIndex": 0},
        {"candidate": "candidate:2 1 UDP 1 203.0.113.9 5001 typ srflx raddr 0.0.0.0 rport 0", "sdpMid": "0", "sdpMLineIndex": 0}
    ])"));
    EXPECT_EQ(first["screens"], 1);
    EXPECT_EQ(first["shown"], 1);
    J second = s->pollRtc();
    EXPECT_FALSE(second.contains("answer"));
    EXPECT_FALSE(second.contains("ice"));
    s->setMonitor(-1);
    EXPECT_EQ(s->pollRtc()["shown"], -1);
    pc()->gather("candidate:3 1 UDP 1 198.51.100.1 5002 typ relay raddr 0.0.0.0 rport 0");
    pc()->gathering(2);
    EXPECT_EQ(countLog("rtc: iceGatheringState -> complete (local host=1 srflx=1 relay=1)"), 1u);
}

TEST_F(Session, ChannelMessagesReachTheCallbacks) {
    ASSERT_TRUE(s->start(live()));
    auto input = pc()->openChannel("input");
    auto filesCh = pc()->openChannel("files");
    auto chat = pc()->openChannel("chat");
    EXPECT_EQ(countLog("rtc: data channel 'chat' opened"), 1u);
    pc()->message(input, R"({"kind":"move","x":1,"y":2})");
    pc()->message(input, R"([{"kind":"down"},{"kind":"up"}])");
    pc()->message(input, R"(["a","b"])");
    pc()->message(input, "not json");
    pc()->message(filesCh, R"({"op":"roots"})");
    pc()->message(filesCh, R"([{"op":"roots"}])");
    pc()->message(chat, R"({"op":"roots"})");
    {
        std::lock_guard g(m);
        ASSERT_EQ(inputs.size(), 2u);
        EXPECT_EQ(inputs[0], (std::vector<J>{{{"kind", "move"}, {"x", 1}, {"y", 2}}}));
        EXPECT_EQ(inputs[1].size(), 2u);
        EXPECT_EQ(files, (std::vector<J>{{{"op", "roots"}}}));
    }
    s->replyFiles({{"ok", true}});
    EXPECT_EQ(filesCh->sent(), (std::vector<std::string>{R"({"ok":true})"}));
    filesCh->close();
    s->replyFiles({{"ok", true}});
    EXPECT_EQ(filesCh->sent().size(), 1u);
}

TEST_F(Session, AFailedConnectionClosesOnce) {
    ASSERT_TRUE(s->start(live()));
    auto input = pc()->openChannel("input");
    pc()->setState(platform::PeerState::Connecting);
    EXPECT_FALSE(s->connected());
    pc()->setState(platform::PeerState::Connected);
    EXPECT_TRUE(s->connected());
    pc()->setState(platform::PeerState::Failed);
    EXPECT_TRUE(s->closed());
    s->close();
    EXPECT_EQ(pc()->closes(), 1);
    EXPECT_EQ(input->closes(), 1);
    EXPECT_TRUE(s->connected());  // never goes back
    EXPECT_EQ(countLog("rtc: peerConnectionState -> failed"), 1u);
    EXPECT_EQ(countLog("rtc: CONNECTED — streaming should start"), 1u);
}

TEST_F(Session, CaptureSendsTheCappedSizeAndStopsWithClose) {
    env.devices.screen->setPicture(1, qvtest::FakeScreen::solid(3440, 1440, 0x102030));
    ASSERT_TRUE(s->start(live()));
    auto source = pc()->source();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->sizes(), (std::vector<qvtest::FakeVideoSource::Size>{{2560, 1072, 30}}));
    EXPECT_EQ(countLog("rtc: sending 2560×1072 (capped from 3440×1440)"), 1u);
    EXPECT_EQ(countLog("rtc capture: display points 1440×900, capturing 3440×1440 px (webrtc, adaptOutputFormat caps the send)"), 1u);
    int before = source->frames();
    EXPECT_GE(before, 1);
    env.devices.screen->push(1, platform::FrameStatus::Complete, qvtest::FakeScreen::solid(3440, 1440, 0x405060));
    EXPECT_EQ(source->frames(), before + 1);
    s->close();
    EXPECT_EQ(env.devices.screen->runningStreams(), 0);
    env.devices.screen->push(1, platform::FrameStatus::Complete, qvtest::FakeScreen::solid(3440, 1440, 0x708090));
    EXPECT_EQ(source->frames(), before + 1);
}

TEST_F(Session, ASupersededCaptureRequestStartsNothing) {
    env.devices.screen->setContent(qvtest::FakeScreen::Content::Hold);
    ASSERT_TRUE(s->start(live()));
    s->switchMonitor(1);  // a second request while the first is pending
    env.devices.screen->releaseContent();
    EXPECT_EQ(env.devices.screen->captures().size(), 1u);  // only the newer one; position 1 → the only display
    EXPECT_EQ(countLog("rtc: switching to monitor 1"), 1u);
    env.devices.screen->setContent(qvtest::FakeScreen::Content::Hold);
    s->switchMonitor(0);
    s->close();
    env.devices.screen->releaseContent();
    EXPECT_EQ(env.devices.screen->captures().size(), 1u);
    EXPECT_EQ(env.devices.screen->runningStreams(), 0);
}

TEST_F(Session, SenderTuningFollowsTheQuality) {
    ASSERT_TRUE(s->start(live()));
    auto sender = pc()->sender();
    auto p = sender->parameters();
    EXPECT_EQ(p.degradationPreference, platform::kMaintainResolution);
    EXPECT_EQ(p.encodings.at(0).maxBitrateBps, 10'500'000);
    EXPECT_EQ(p.encodings.at(0).minBitrateBps, 800'000);
    EXPECT_EQ(p.encodings.at(0).maxFramerate, 30);
    EXPECT_EQ(countLog("rtc: sender tuned — maintainResolution, maxBitrate 10Mbps"), 1u);
    s->setQuality(85);  // the same effective value, tuned again
    EXPECT_EQ(sender->sets(), 2);
    s->setQuality(85);
    EXPECT_EQ(sender->sets(), 2);
    s->setQuality(150);
    EXPECT_EQ(sender->parameters().encodings.at(0).maxBitrateBps, 12'000'000);
    s->setQuality(5);
    EXPECT_EQ(sender->parameters().encodings.at(0).maxBitrateBps, 3'000'000);
}

TEST_F(Session, StatsLogTheOutboundVideo) {
    ASSERT_TRUE(s->start(live()));
    pc()->setStats({{{"type", "inbound-rtp"}, {"kind", "video"}, {"framesSent", 9}},
                    {{"type", "outbound-rtp"}, {"mediaType", "video"}, {"framesEncoded", 120}, {"bytesSent", 5000}}});
    s->logStats();
    EXPECT_EQ(countLog("rtc stats: video framesSent=120 bytesSent=5000"), 1u);
    pc()->setStats({{{"type", "outbound-rtp"}, {"kind", "audio"}}});
    s->logStats();
    EXPECT_EQ(countLog("rtc stats: NO outbound-rtp video track — the Mac is sending no video"), 1u);
}

} // namespace
