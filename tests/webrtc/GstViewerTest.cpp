// A second webrtcbin as the technician's viewer (support/RtcViewer), signalling through the fake
// provider server's remote-support poll, against the agent's MacRemote with GStreamer's WebRTC,
// the X11 screen and XTEST input of an Xvfb screen wider than 2560.
//
// Both peers run in a network namespace of their own with only loopback up and no STUN or TURN
// server: each case re-runs itself inside one (unshare). Where no namespace can be made, or the
// WebRTC elements do not load, the case is skipped with the reason.
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "platform/Crypto.h"
#include "platform/Screen.h"
#include "platform/Ui.h"
#include "platform/WebRtc.h"
#include "remote/MacElevate.h"
#include "remote/MacPerf.h"
#include "remote/MacRemote.h"
#include "remote/MacScreen.h"
#include "support/FakeProviderServer.h"
#include "support/GLibWatch.h"
#include "support/PlatformSandbox.h"
#include "support/RtcViewer.h"
#include "support/TempDir.h"
#include "support/VirtualTime.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace gst_viewer_test {

using J = nlohmann::json;
using qvtest::FakeReply;
using qvtest::RecordedRequest;

// The platform's WebRTC, keeping each peer connection it makes so the test can read its statistics.
struct KeepingWebRtc : platform::WebRtc {
    std::shared_ptr<platform::WebRtc> real = platform::makeGstWebRtc();
    std::mutex m;
    std::vector<std::shared_ptr<platform::PeerConnection>> made;

    bool available() override { return real->available(); }
    std::shared_ptr<platform::PeerConnection> makePeerConnection(const platform::RtcConfiguration& c,
                                                                 platform::PeerObserver o) override {
        auto pc = real->makePeerConnection(c, std::move(o));
        std::lock_guard g(m);
        if (pc) made.push_back(pc);
        return pc;
    }
    std::shared_ptr<platform::VideoSource> makeVideoSource() override { return real->makeVideoSource(); }

    // The outbound video entry of the last connection's statistics (null when there is none).
    J outboundVideo() {
        std::shared_ptr<platform::PeerConnection> pc;
        {
            std::lock_guard g(m);
            if (made.empty()) return nullptr;
            pc = made.back();
        }
        auto box = std::make_shared<std::pair<std::mutex, std::optional<J>>>();
        pc->statistics([box](std::vector<J> report) {
            J found;
            for (auto& e : report)
                if (e.value("type", "") == "outbound-rtp" && e.value("kind", "") == "video") found = e;
            std::lock_guard g(box->first);
            box->second = found;
        });
        for (int i = 0; i < 250; ++i) {
            {
                std::lock_guard g(box->first);
                if (box->second) return *box->second;
            }
            usleep(20'000);
        }
        return nullptr;
    }
};

// The provider's side of the session: hands the viewer's offer to the agent in the live object,
// the agent's answer and candidates to the viewer, and (unless withheld) the viewer's candidates
// back in "b_ice".
struct SignalRelay {
    SignalRelay(qvtest::FakeProviderServer& server, qvtest::RtcViewer& viewer, std::string offer, bool withholdIce,
                VirtualTime& vt) {
        server.handle("POST", "/qvrmm/agent/remote", [this, &viewer, offer, withholdIce, &vt](const RecordedRequest& rq) {
            J body = rq.json();
            J bIce = withholdIce ? J::array() : viewer.candidates();
            if (body.contains("rtc") && body["rtc"].is_object()) {
                J rtc = body["rtc"];
                {
                    std::lock_guard g(m);
                    if (rtc.contains("answer") && !answeredAt) answeredAt = vt.now();
                    lastSignalAt = vt.now();
                }
                if (withholdIce) rtc.erase("ice");
                viewer.takeAgentRtc(rtc);
                return FakeReply::json({{"ok", true}, {"live", {{"id", "e2e-1"}, {"b_ice", bIce}}}});
            }
            return FakeReply::json(
                {{"ok", true}, {"live", {{"id", "e2e-1"}, {"mode", "webrtc"}, {"offer", offer}, {"b_ice", bIce}}}});
        });
        server.handle("POST", "/qvrmm/agent/frame", [this, &vt](const RecordedRequest&) {
            std::lock_guard g(m);
            if (!firstTileAt) firstTileAt = vt.now();
            ++tiles;
            return FakeReply::json({{"ok", true}, {"stop", true}});
        });
    }
    std::mutex m;
    std::optional<double> answeredAt, lastSignalAt, firstTileAt;
    int tiles = 0;
};

std::string remoteLogText() {
    std::ifstream in(RemoteLog::path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The agent's side, as in the shipped program: MacRemote on an Xvfb screen, virtual time for its
// loop, the fake provider server as its server.
struct AgentUnderTest {
    std::unique_ptr<qvtest::XvfbServer> x = qvtest::XvfbServer::start(3000, 600);
    PlatformSandbox sandbox;
    VirtualTime vt;
    std::shared_ptr<KeepingWebRtc> rtc = std::make_shared<KeepingWebRtc>();
    std::shared_ptr<platform::WebRtc> previousRtc;
    std::shared_ptr<platform::Screen> previousScreen;
    std::shared_ptr<platform::Input> previousInput;
    qvtest::FakeProviderServer server;
    std::shared_ptr<MacScreen> screen;
    std::shared_ptr<MacElevate> elevate;
    MacPerf perf;
    std::shared_ptr<MacRemote> remote;

    AgentUnderTest() {
        RemoteLog::resetForTests();
        previousRtc = platform::setWebRtc(rtc);
        if (!x) return;
        previousScreen = platform::setScreen(platform::makeX11Screen(x->display()));
        previousInput = platform::setInput(platform::makeX11Input(x->display()));
        Config::setServer(server.baseUrl());
    }
    void start() {
        screen = MacScreen::make();
        elevate = MacElevate::make();
        MacRemote::Parts parts;
        parts.screen = screen;
        parts.perf = &perf;
        parts.elevate = elevate.get();
        parts.presentGuide = [](const std::optional<std::string>&) {};
        parts.killProcess = [](int) {};
        remote = MacRemote::make(parts);
        remote->start([] { return std::optional<std::string>("tray-key-1"); });
    }
    // Runs the agent's loop until `done` holds: `speed` virtual seconds per real one (the real
    // peers need real time), up to `realSeconds`.
    bool pump(const std::function<bool()>& done, double realSeconds, double speed = 1) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            vt.advance(0.02 * speed);
            usleep(20'000);
        }
        return true;
    }
    // Until the agent has posted its answer, nothing waits on a real peer: time runs fast.
    bool pumpUntilAnswered(std::mutex& m, const std::optional<double>& answeredAt) {
        return pump(
            [&] {
                std::lock_guard g(m);
                return answeredAt.has_value();
            },
            15, 25);
    }
    // Ends the session and the server before the viewer and the relay go: the server's handlers
    // refer to both.
    void finish() {
        if (remote) {
            remote->stop();
            vt.advance(2);
            remote.reset();
        }
        server.stop();
    }
    struct FinishFirst {
        AgentUnderTest& agent;
        ~FinishFirst() { agent.finish(); }
    };
    ~AgentUnderTest() {
        finish();
        if (screen) screen->stop();
        if (previousScreen) platform::setScreen(previousScreen);
        if (previousInput) platform::setInput(previousInput);
        platform::setWebRtc(previousRtc);
    }
};

// The viewer and the agent both start; the agent answers the viewer's offer. Fails the test
// (returns nothing) when a part cannot start.
std::unique_ptr<qvtest::RtcViewer> startViewer(AgentUnderTest& agent) {
    if (!agent.x) {
        ADD_FAILURE() << "Xvfb did not start";
        return nullptr;
    }
    if (!agent.rtc->available()) {
        ADD_FAILURE() << "the platform offers no WebRTC";
        return nullptr;
    }
    std::string why;
    auto viewer = qvtest::RtcViewer::start(&why);
    if (!viewer) ADD_FAILURE() << "the viewer did not start: " << why;
    return viewer;
}

void watchAndControl() {
    AgentUnderTest agent;
    auto viewer = startViewer(agent);
    if (!viewer) return;
    qvtest::IceAgentWatch ice;  // both peers' ICE agents, from the viewer's offer on
    ASSERT_TRUE(ice.watching());
    auto offer = viewer->offer(10);
    ASSERT_TRUE(offer) << "the viewer made no offer";
    SignalRelay relay(agent.server, *viewer, *offer, false, agent.vt);
    AgentUnderTest::FinishFirst finishFirst{agent};
    TempDir files;
    std::string path = files.path() + "/notes.txt";
    std::ofstream(path) << "read over the files channel\n";
    auto began = std::chrono::steady_clock::now();
    agent.start();
    ASSERT_TRUE(agent.pumpUntilAnswered(relay.m, relay.answeredAt)) << remoteLogText();
    // Half of real speed: a loaded machine (sanitizers, two cores) gets 20 s for the handshakes
    // before the agent's 10 s rule gives up on the connection.
    ASSERT_TRUE(agent.pump(
        [&] { return viewer->framesDecoded() >= 5 && viewer->channelOpen("input") && viewer->channelOpen("files"); }, 30,
        0.5))
        << "frames " << viewer->framesDecoded() << ", connected " << viewer->connected() << "\n" << remoteLogText();
    double connectedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(viewer->frameWidth(), 2560);  // 3000 × 600 capped on the long side
    EXPECT_EQ(viewer->frameHeight(), 512);
    J before = agent.rtc->outboundVideo();

    // Input: a move to the middle of the left quarter puts the X pointer at (750, 300).
    ASSERT_TRUE(viewer->send("input", R"({"kind":"move","x":0.25,"y":0.5})"));
    auto at = [&] { return platform::input().pointerLocation().value_or(platform::Point{}); };
    EXPECT_TRUE(agent.pump([&] { return at().x == 750 && at().y == 300; }, 5)) << at().x << "," << at().y;

    // The files channel: the pasteboard both ways, a file read, and a quality change.
    for (const J& m : {J{{"op", "clip_set"}, {"text", "from the viewer"}}, J{{"op", "clip_get"}, {"id", 7}},
                       J{{"op", "read"}, {"id", 9}, {"path", path}, {"len", 4096}},
                       J{{"op", "quality"}, {"id", 11}, {"quality", 30}}})
        ASSERT_TRUE(viewer->send("files", m.dump()));
    ASSERT_TRUE(agent.pump([&] { return viewer->filesReplies().size() >= 4; }, 10)) << remoteLogText();
    auto replies = viewer->filesReplies();
    EXPECT_EQ(replies[0], (J{{"ok", true}, {"op", "clip_set"}}));
    EXPECT_EQ(replies[1], (J{{"ok", true}, {"id", 7}, {"op", "clip_get"}, {"text", "from the viewer"}}));
    EXPECT_EQ(replies[2].value("op", ""), "read");
    EXPECT_EQ(replies[2].value("id", 0), 9);
    EXPECT_EQ(replies[2].value("eof", false), true);
    EXPECT_EQ(platform::crypto::base64Decode(replies[2].value("data", "")).value_or(""), "read over the files channel\n");
    EXPECT_EQ(replies[3], (J{{"ok", true}, {"id", 11}, {"op", "quality"}}));
    J after = agent.rtc->outboundVideo();
    // The default quality's 10.5 Mbps, then quality 30's 5 Mbps, as the encoder holds them.
    EXPECT_EQ(before.value("targetBitrate", 0), 10'500'000) << before.dump();
    EXPECT_EQ(after.value("targetBitrate", 0), 5'000'000) << after.dump();
    EXPECT_GT(after.value("framesEncoded", 0), 0);
    EXPECT_GT(after.value("bytesSent", 0), 0);

    // Host candidates (and the configured servers, none here) only: no agent maps ports on the
    // router through UPnP.
    EXPECT_GT(ice.candidates(), 0);
    EXPECT_EQ(ice.withUpnp(), 0);

    std::string log = remoteLogText();
    EXPECT_NE(log.find("rtc: CONNECTED — streaming should start"), std::string::npos) << log;
    EXPECT_NE(log.find("rtc: sending 2560×512 (capped from 3000×600)"), std::string::npos) << log;
    {
        std::lock_guard g(relay.m);
        EXPECT_EQ(relay.tiles, 0);  // no tile fallback
    }
    std::cout << "webrtc viewer: connected and 5 frames after " << connectedAfter << " s; "
              << viewer->framesDecoded() << " frames decoded at " << viewer->frameWidth() << "×" << viewer->frameHeight()
              << "; target bitrate " << before.value("targetBitrate", 0) << " → " << after.value("targetBitrate", 0)
              << " bps; sent " << after.value("framesEncoded", 0) << " frames, " << after.value("bytesSent", 0)
              << " bytes\n";
}

void noCandidatesFallsBack() {
    AgentUnderTest agent;
    auto viewer = startViewer(agent);
    if (!viewer) return;
    auto offer = viewer->offer(10);
    ASSERT_TRUE(offer) << "the viewer made no offer";
    SignalRelay relay(agent.server, *viewer, *offer, true, agent.vt);
    AgentUnderTest::FinishFirst finishFirst{agent};
    auto began = std::chrono::steady_clock::now();
    agent.start();
    ASSERT_TRUE(agent.pumpUntilAnswered(relay.m, relay.answeredAt)) << remoteLogText();
    // Four times real time: the capture thread still delivers pictures in time for the tiles.
    ASSERT_TRUE(agent.pump(
        [&] {
            std::lock_guard g(relay.m);
            return relay.firstTileAt.has_value();
        },
        20, 4))
        << remoteLogText();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::lock_guard g(relay.m);
    // The last signalling turn is the one 10 s after the answer (turns are 1 s apart); it falls
    // back, and the tile loop uploads at once or, when its capture has no picture yet (a loaded
    // machine at four times real speed), an interval or two later.
    double fellBack = *relay.lastSignalAt - *relay.answeredAt;
    double firstTile = *relay.firstTileAt - *relay.answeredAt;
    EXPECT_GE(fellBack, 9.95);
    EXPECT_LE(fellBack, 10.05);
    EXPECT_GE(firstTile, fellBack - 0.05);
    EXPECT_LE(firstTile, fellBack + 2.05);
    EXPECT_FALSE(viewer->connected());
    std::string log = remoteLogText();
    EXPECT_NE(log.find("rtc: not connected within 10s of answering"), std::string::npos) << log;
    std::cout << "webrtc viewer without candidates: fell back " << fellBack << " s and first tile upload " << firstTile
              << " s (virtual) after the answer; " << took << " s real\n";
}

// Why no network namespace can be made here, or nothing when one can.
std::optional<std::string> noNamespace() {
    const char* unshare = geteuid() == 0 ? "unshare -n" : "unshare -rn";
    if (system((std::string(unshare) + " sh -c 'ip link set lo up' >/dev/null 2>&1").c_str()) != 0)
        return std::string("cannot make a network namespace here (") + unshare + " failed)";
    return std::nullopt;
}

// Runs `testName` again inside a network namespace with only loopback up.
void rerunInNamespace(const std::string& testName) {
    const char* unshare = geteuid() == 0 ? "unshare -n" : "unshare -rn";
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    TempDir out;
    std::string cmd = std::string(unshare) + " sh -c 'ip link set lo up && QV_IN_NETNS=1 exec \"$0\" " +
                      "--gtest_filter=" + testName + "' '" + self + "' >" + out.path() + "/out.txt 2>&1";
    int rc = system(cmd.c_str());
    std::ifstream in(out.path() + "/out.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::cout << text.str();
    EXPECT_EQ(rc, 0) << "the run inside the namespace failed";
}

} // namespace gst_viewer_test

// Each case runs its body inside a namespace of its own.
#define QV_IN_OWN_NAMESPACE(name)                                                                      \
    if (!getenv("QV_IN_NETNS")) {                                                                      \
        if (auto why = gst_viewer_test::noNamespace()) GTEST_SKIP() << *why;                           \
        return gst_viewer_test::rerunInNamespace(name);                                                \
    }

TEST(GstViewer, WatchesAWideScreenControlsItAndUsesTheFilesChannel) {
    QV_IN_OWN_NAMESPACE("GstViewer.WatchesAWideScreenControlsItAndUsesTheFilesChannel");
    gst_viewer_test::watchAndControl();
}

TEST(GstViewer, AViewerWithoutCandidatesGetsTilesAfterTenSeconds) {
    QV_IN_OWN_NAMESPACE("GstViewer.AViewerWithoutCandidatesGetsTilesAfterTenSeconds");
    gst_viewer_test::noCandidatesFallsBack();
}
