// Headless Chromium as the technician's viewer: a page served by the fake provider server makes
// the offer and signals through it; the agent answers over GStreamer's webrtcbin and sends an Xvfb
// screen wider than 2560. The page reports what it decoded and the replies of the "files"
// channel back to the server.
//
// Both peers run in a network namespace of their own with only loopback up and no STUN or TURN
// server: the test re-runs itself inside one (unshare). Where no namespace can be made, or
// Chromium is missing, the test is skipped with the reason.
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "platform/Screen.h"
#include "platform/Ui.h"
#include "platform/WebRtc.h"
#include "remote/MacElevate.h"
#include "remote/MacPerf.h"
#include "remote/MacRemote.h"
#include "remote/MacScreen.h"
#include "support/FakeProviderServer.h"
#include "support/Orphans.h"
#include "support/PlatformSandbox.h"
#include "support/TempDir.h"
#include "support/VirtualTime.h"
#include "support/Xvfb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>
#include <sys/wait.h>

using J = nlohmann::json;
using qvtest::FakeReply;

namespace {

const char* kPage = R"HTML(<!doctype html><html><body><video id=v autoplay muted playsinline></video><script>
const post = (p, o) => fetch(p, {method: 'POST', body: JSON.stringify(o)});
const rep = {files: [], log: []};
(async () => {
 try {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.addTransceiver('video', {direction: 'recvonly'});
  const input = pc.createDataChannel('input');
  const files = pc.createDataChannel('files');
  files.onmessage = e => rep.files.push(JSON.parse(e.data));
  files.onopen = () => {
    files.send(JSON.stringify({op: 'clip_set', text: 'from the viewer'}));
    files.send(JSON.stringify({op: 'clip_get', id: 7}));
    files.send(JSON.stringify({op: 'quality', quality: 30}));
  };
  input.onopen = () => input.send(JSON.stringify({kind: 'move', x: 0.25, y: 0.5}));
  pc.ontrack = e => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
  pc.onicecandidate = e => { if (e.candidate) post('/viewer/ice', e.candidate.toJSON()); };
  pc.onconnectionstatechange = () => rep.log.push(pc.connectionState);
  await pc.setLocalDescription(await pc.createOffer());
  await post('/viewer/offer', {sdp: pc.localDescription.sdp});
  let used = 0, answered = false;
  for (let i = 0; i < 600; i++) {
    const r = await (await fetch('/viewer/poll')).json();
    if (!answered && r.answer) { await pc.setRemoteDescription({type: 'answer', sdp: r.answer}); answered = true; }
    if (answered) for (; used < r.ice.length; used++) await pc.addIceCandidate(r.ice[used]);
    const st = await pc.getStats();
    st.forEach(s => { if (s.type === 'inbound-rtp' && s.kind === 'video') {
      rep.framesDecoded = s.framesDecoded || 0; rep.frameWidth = s.frameWidth; rep.frameHeight = s.frameHeight; } });
    if (rep.framesDecoded >= 5 && rep.files.length >= 3) break;
    await new Promise(r => setTimeout(r, 100));
  }
 } catch (e) { rep.error = String(e); }
 await post('/viewer/report', rep);
})();
</script></body></html>)HTML";

// The signalling between the page and the agent, relayed by the fake provider server.
struct Relay {
    std::mutex m;
    std::condition_variable cv;
    std::string offer;
    J viewerIce = J::array(), agentIce = J::array();
    std::string answer;
    std::optional<J> report;
    int frames = 0;

    explicit Relay(qvtest::FakeProviderServer& server) {
        server.handle("GET", "/viewer", [](const qvtest::RecordedRequest&) { return FakeReply::raw(kPage, "text/html"); });
        server.handle("POST", "/viewer/offer", [this](const qvtest::RecordedRequest& rq) {
            std::lock_guard g(m);
            offer = rq.json()["sdp"].get<std::string>();
            return FakeReply::json({{"ok", true}});
        });
        server.handle("POST", "/viewer/ice", [this](const qvtest::RecordedRequest& rq) {
            std::lock_guard g(m);
            viewerIce.push_back(rq.json());
            return FakeReply::json({{"ok", true}});
        });
        server.handle("GET", "/viewer/poll", [this](const qvtest::RecordedRequest&) {
            std::lock_guard g(m);
            return FakeReply::json({{"answer", answer}, {"ice", agentIce}});
        });
        server.handle("POST", "/viewer/report", [this](const qvtest::RecordedRequest& rq) {
            std::lock_guard g(m);
            report = rq.json();
            cv.notify_all();
            return FakeReply::json({{"ok", true}});
        });
        server.handle("POST", "/qvrmm/agent/remote", [this](const qvtest::RecordedRequest& rq) {
            J body = rq.json();
            std::lock_guard g(m);
            if (body.contains("rtc") && body["rtc"].is_object()) {
                if (body["rtc"].contains("answer")) answer = body["rtc"]["answer"];
                for (const auto& c : body["rtc"].value("ice", J::array())) agentIce.push_back(c);
                return FakeReply::json({{"ok", true}, {"live", {{"id", "c1"}, {"b_ice", viewerIce}}}});
            }
            if (offer.empty()) return FakeReply::json({{"ok", true}});
            return FakeReply::json(
                {{"ok", true}, {"live", {{"id", "c1"}, {"mode", "webrtc"}, {"offer", offer}, {"b_ice", viewerIce}}}});
        });
        server.handle("POST", "/qvrmm/agent/frame", [this](const qvtest::RecordedRequest&) {
            std::lock_guard g(m);
            ++frames;
            return FakeReply::json({{"ok", true}, {"stop", true}});
        });
    }
};

std::string logText() {
    std::ifstream in(RemoteLog::path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The body of the test, inside the namespace.
void viewerSession() {
    auto x = qvtest::XvfbServer::start(3000, 600);
    ASSERT_TRUE(x) << "Xvfb did not start";
    PlatformSandbox sandbox;
    RemoteLog::resetForTests();
    VirtualTime vt;
    auto previousScreen = platform::setScreen(platform::makeX11Screen(x->display()));
    auto previousInput = platform::setInput(platform::makeX11Input(x->display()));
    qvtest::FakeProviderServer server;
    Config::setServer(server.baseUrl());
    Relay relay(server);
    ASSERT_TRUE(platform::webRtc().available()) << "GStreamer's WebRTC elements do not load";

    auto screen = MacScreen::make();
    auto elevate = MacElevate::make();
    MacPerf perf;
    MacRemote::Parts parts;
    parts.screen = screen;
    parts.perf = &perf;
    parts.elevate = elevate.get();
    parts.presentGuide = [](const std::optional<std::string>&) {};
    parts.killProcess = [](int) {};
    auto remote = MacRemote::make(parts);
    remote->start([] { return std::optional<std::string>("tray-key-1"); });

    TempDir profile;
    std::string url = server.baseUrl() + "/viewer";
    // Chromium's crash handlers leave its process group and outlive it: they are handed to this
    // process and ended with it. Its home is the profile, so nothing is written to ours.
    qvtest::OrphanScope orphans;
    std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     "--autoplay-policy=no-user-gesture-required", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--user-data-dir=" + profile.path(), url};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (kv.rfind("HOME=", 0) != 0 && kv.rfind("XDG_CONFIG_HOME=", 0) != 0 && kv.rfind("XDG_CACHE_HOME=", 0) != 0)
            envs.push_back(kv);
    }
    for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="}) envs.push_back(name + profile.path());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto started = std::chrono::steady_clock::now();
    pid_t chromium = fork();
    if (chromium == 0) {
        setpgid(0, 0);
        execvpe("chromium", argv.data(), envp.data());
        _exit(127);
    }
    // Virtual time runs the agent's loop; real time lets Chromium and webrtcbin work.
    std::optional<J> report;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(90)) {
        bool offered;
        {
            std::lock_guard g(relay.m);
            offered = !relay.offer.empty();
        }
        // Fast until the viewer's offer is there, then at the pace of the real peers.
        vt.advance(offered ? 0.05 : 0.25);
        std::unique_lock g(relay.m);
        if (relay.cv.wait_for(g, std::chrono::milliseconds(50), [&] { return relay.report.has_value(); })) {
            report = relay.report;
            break;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    kill(-chromium, SIGKILL);
    waitpid(chromium, nullptr, 0);
    remote->stop();
    vt.advance(2);
    std::cout << "chromium viewer: " << orphans.end() << " of its processes outlived it\n";
    std::string log = logText();
    ASSERT_TRUE(report) << "no report from the page\n" << log;
    std::cout << "chromium viewer: report after " << seconds << " s: " << report->dump() << "\n";
    EXPECT_FALSE(report->contains("error")) << report->dump();
    EXPECT_GE(report->value("framesDecoded", 0), 5) << log;
    EXPECT_EQ(report->value("frameWidth", 0), 2560);  // 3000 × 600 capped on the long side
    EXPECT_EQ(report->value("frameHeight", 0), 512);
    J files = (*report)["files"];
    ASSERT_EQ(files.size(), 3u) << report->dump();
    EXPECT_EQ(files[0], (J{{"ok", true}, {"op", "clip_set"}}));
    EXPECT_EQ(files[1], (J{{"ok", true}, {"id", 7}, {"op", "clip_get"}, {"text", "from the viewer"}}));
    EXPECT_NE(log.find("rtc: CONNECTED — streaming should start"), std::string::npos) << log;
    EXPECT_NE(log.find("rtc: sending 2560×512 (capped from 3000×600)"), std::string::npos) << log;
    EXPECT_NE(log.find("rtc: sender tuned — maintainResolution, maxBitrate 5Mbps"), std::string::npos) << log;
    EXPECT_EQ(relay.frames, 0);  // no tile fallback
    remote.reset();
    screen->stop();
    platform::setScreen(previousScreen);
    platform::setInput(previousInput);
}

} // namespace

TEST(ChromiumViewer, WatchesAWideScreenAndTalksOnTheFilesChannel) {
    if (getenv("QV_IN_NETNS")) return viewerSession();
    if (system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    const char* unshare = geteuid() == 0 ? "unshare -n" : "unshare -rn";
    if (system((std::string(unshare) + " sh -c 'ip link set lo up' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "cannot make a network namespace here (" << unshare << " failed)";
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    TempDir out;
    std::string cmd = std::string(unshare) + " sh -c 'ip link set lo up && QV_IN_NETNS=1 exec \"$0\" " +
                      "--gtest_filter=ChromiumViewer.*' '" + self + "' >" + out.path() + "/out.txt 2>&1";
    int rc = system(cmd.c_str());
    std::ifstream in(out.path() + "/out.txt");
    std::stringstream text;
    text << in.rdbuf();
    std::cout << text.str();
    EXPECT_EQ(rc, 0) << "the run inside the namespace failed";
}
