// A whole remote-support session against the fake provider server, on a private Xvfb with two
// monitors: consent through the UI driver, a tile session rebuilt by a viewer, a change, the
// viewer's width, a monitor switch, input, a file round trip, a performance sample, lost
// uploads, an elevated action with a credential encrypted by the openssl tool, and the stop.
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "platform/Crypto.h"
#include "platform/Screen.h"
#include "remote/MacElevate.h"
#include "remote/MacPerf.h"
#include "remote/MacRemote.h"
#include "remote/MacScreen.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"
#include "support/TempDir.h"
#include "support/TileViewer.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"
#include "support/Xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>
#include <unistd.h>

using qvtest::FakeReply;
using J = nlohmann::json;

namespace {

constexpr int kW = 640, kH = 400;

// The test's own connection: windows with a pattern on both monitors, grabs and the pointer.
struct Desktop {
    Display* dpy = nullptr;
    Window main = 0, left = 0;
    explicit Desktop(const std::string& display) {
        dpy = XOpenDisplay(display.c_str());
        main = window(kW, 0, 0x336699);
        left = window(0, 0, 0x993333);
    }
    ~Desktop() {
        if (dpy) XCloseDisplay(dpy);
    }
    Window window(int x, int y, unsigned long base) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, kW, kH, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect, &a);
        XMapRaised(dpy, w);
        XSync(dpy, False);
        GC gc = XCreateGC(dpy, w, 0, nullptr);
        for (int i = 0; i < 40; ++i) {
            XSetForeground(dpy, gc, base + static_cast<unsigned long>(i) * 0x030507);
            XFillRectangle(dpy, w, gc, (i % 8) * 80, (i / 8) * 80, 80, 80);
        }
        XFreeGC(dpy, gc);
        XSync(dpy, False);
        return w;
    }
    void fill(Window w, int x, int y, int width, int height, unsigned long colour) {
        GC gc = XCreateGC(dpy, w, 0, nullptr);
        XSetForeground(dpy, gc, colour);
        XFillRectangle(dpy, w, gc, x, y, width, height);
        XFreeGC(dpy, gc);
        XSync(dpy, False);
    }
    // A root rectangle as blue, green, red, pad bytes.
    std::vector<uint8_t> grab(int x, int y) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, kW, kH, AllPlanes, ZPixmap);
        std::vector<uint8_t> out;
        for (int row = 0; img && row < kH; ++row)
            out.insert(out.end(), img->data + row * img->bytes_per_line, img->data + row * img->bytes_per_line + kW * 4);
        if (img) XDestroyImage(img);
        return out;
    }
    std::pair<int, int> pointer() {
        Window r, c;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned m = 0;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &r, &c, &rx, &ry, &wx, &wy, &m);
        return {rx, ry};
    }
};

// The provider's side: the poll, the frames (into a viewer), the input channel and elevation.
struct Provider {
    std::mutex m;
    qvtest::TileViewer viewer;
    std::vector<J> headers;
    std::vector<std::string> queries;
    std::deque<FakeReply> frameReplies;  // the next frame replies; then {"ok": true}
    int polls = 0;
    bool decided = false;
    bool stopped = false;
    J elevationResult;
    std::string credential;  // base64, set by the test once the key is known
    std::string pubkey;
};

std::string openssl(const std::string& pubkeyB64, const std::string& plain, const std::string& dir) {
    auto der = platform::crypto::base64Decode(pubkeyB64);
    std::ofstream(dir + "/key.der", std::ios::binary) << der.value_or("");
    std::ofstream(dir + "/cred.json", std::ios::binary) << plain;
    std::string cmd = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + dir + "/key.der -in " + dir +
                      "/cred.json -out " + dir + "/cred.bin -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                      "-pkeyopt rsa_mgf1_md:sha256 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream in(dir + "/cred.bin", std::ios::binary);
    return platform::crypto::base64Encode(std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST(RemoteSupportE2E, ASessionFromConsentToStop) {
    auto xvfb = qvtest::XvfbServer::start(2 * kW, kH);
    ASSERT_TRUE(xvfb) << "Xvfb could not be started";
    ASSERT_TRUE(xvfb->setMonitors({{"E2E-LEFT", 0, 0, kW, kH, false}, {"E2E-MAIN", kW, 0, kW, kH, true}}));
    Desktop desk(xvfb->display());
    auto previousScreen = platform::setScreen(platform::makeX11Screen(xvfb->display()));
    auto previousInput = platform::setInput(platform::makeX11Input(xvfb->display()));

    PlatformSandbox sandbox;
    VirtualTime vt;
    TempDir scratch;
    qvtest::ScopedRunner runner;
    runner->on({"/bin/ps", "-e", "--sort=-pcpu", "-o", "pid=,pcpu=,rss=,comm="}, qvtest::ok("  7  1.5 2048 /usr/bin/Finder\n"));
    // Root gets the file's path and digest, and the AppleScript says which.
    runner->onTool("/usr/bin/osascript", [](const platform::Command& c) {
        const std::string file = c.environment->at("QVEL_SCRIPT");
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(c.args, (std::vector<std::string>{
                              "-e", MacElevate::appleScript({file, platform::crypto::sha256Hex(bytes), bytes.size(),
                                                             static_cast<unsigned>(::geteuid())})}));
        return qvtest::ok(qvtest::rootRan("root\n"));
    });
    auto ui = qvtest::UiDriver::install();
    ui->answerNextAlert(platform::alertFirstButton);
    RemoteLog::resetForTests();
    qvtest::FakeProviderServer server;
    Config::setServer(server.baseUrl());
    Provider p;

    const J live = {{"id", "e2e-1"}, {"tile", 64}, {"interval_ms", 200}, {"quality", 85}};
    server.handle("POST", "/qvrmm/agent/remote", [&](const qvtest::RecordedRequest& rq) {
        J body = rq.json();
        std::lock_guard g(p.m);
        if (body.contains("elevate_result")) {
            p.elevationResult = body["elevate_result"];
            return FakeReply::json({{"ok", true}});
        }
        if (body.contains("elevate_key")) {
            p.pubkey = body["elevate_key"]["pubkey"];
            J r{{"ok", true}};
            if (!p.credential.empty()) {
                r["elevate_creds"] = p.credential;
                r["elevate_action"] = {{"kind", "shell"}, {"body", "whoami"}, {"label", "who am I"}, {"run_id", 9}};
            }
            return FakeReply::json(r);
        }
        ++p.polls;
        if (!p.decided) return FakeReply::json({{"ok", true}, {"consent", {{"id", "c-7"}, {"tech", "Robin"}}}});
        if (p.stopped) return FakeReply::json({{"ok", true}});
        return FakeReply::json({{"ok", true}, {"live", live}});
    });
    server.handle("POST", "/qvrmm/agent/remote-decide", [&](const qvtest::RecordedRequest& rq) {
        std::lock_guard g(p.m);
        p.decided = rq.json()["decision"] == "allow";
        return FakeReply::json({{"ok", true}});
    });
    server.handle("POST", "/qvrmm/agent/frame", [&](const qvtest::RecordedRequest& rq) {
        std::lock_guard g(p.m);
        FakeReply reply = FakeReply::json({{"ok", true}});
        if (!p.frameReplies.empty()) {
            reply = p.frameReplies.front();
            p.frameReplies.pop_front();
        }
        if (reply.status == 200) {
            EXPECT_TRUE(p.viewer.apply(rq.body));
            p.headers.push_back(qvtest::parseBundle(rq.body)->header);
            p.queries.push_back(rq.query);
        }
        if (reply.body.find("\"stop\":true") != std::string::npos) p.stopped = true;
        return reply;
    });
    std::atomic<int> inputs{0};
    server.handle("POST", "/qvrmm/agent/input", [&](const qvtest::RecordedRequest&) {
        if (++inputs == 1)
            return FakeReply::json({{"ok", true}, {"control", true},
                                    {"input", J::array({{{"kind", "move"}, {"x", 0.25}, {"y", 0.5}}})}});
        FakeReply quiet = FakeReply::raw("", "text/plain", 204);
        quiet.delay = 0.2;
        return quiet;
    });

    auto screen = MacScreen::make();
    MacPerf perf;
    auto elevate = MacElevate::make();
    MacRemote::Parts parts;
    parts.screen = screen;
    parts.perf = &perf;
    parts.elevate = elevate.get();
    parts.presentGuide = [](const std::optional<std::string>&) { ADD_FAILURE() << "no guide expected"; };
    auto remote = MacRemote::make(parts);
    remote->start([] { return std::optional<std::string>("e2e-key"); });

    auto frames = [&] {
        std::lock_guard g(p.m);
        return p.headers.size();
    };
    auto matches = [&](int x) {
        auto grab = desk.grab(x, 0);
        std::lock_guard g(p.m);
        return p.viewer.worstBlockMean(grab.data(), kW, kH, size_t(kW) * 4);
    };
    // The capture thread has taken in what the display shows: the picture the session gets next
    // has `rgb` at (x, y) of the display captured. It waits for that, however long a busy machine
    // takes; only a change that never shows reaches the bound.
    auto captured = [&](int x, int y, unsigned long rgb) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto image = screen->image();
            if (image && x < image->width && y < image->height) {
                const uint8_t* px = image->row(y) + size_t(x) * 4;  // blue, green, red, pad
                if (px[0] == (rgb & 0xff) && px[1] == ((rgb >> 8) & 0xff) && px[2] == ((rgb >> 16) & 0xff)) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    // Consent, then the session's first picture: the main display, whole.
    vt.advance(8);
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].informative, "Robin would like to view and control this Mac. Allow?");
    ASSERT_TRUE(captured(40, 40, 0x336699));  // the main display's first square
    vt.advance(1.5);
    ASSERT_EQ(frames(), 1u);
    EXPECT_TRUE(remote->inSession());
    EXPECT_EQ(p.queries[0], "s=e2e-1&noinput=1&screens=2&shown=1");
    EXPECT_LE(matches(kW), 12);

    // Input from the input channel moves the pointer on the main display. The session's loop runs
    // in virtual time, its uploads and input in real time: time goes on in small steps until
    // `done` holds, for as long as a busy machine takes.
    auto until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < end) {
            vt.advance(0.05);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    EXPECT_TRUE(until([&] { return desk.pointer() == std::make_pair(kW + kW / 4, kH / 2); }));

    // A change inside one tile sends that tile only.
    desk.fill(desk.main, 70, 70, 20, 20, 0xffffff);
    ASSERT_TRUE(captured(75, 75, 0xffffff));
    ASSERT_TRUE(until([&] { return frames() >= 2; }));
    {
        std::lock_guard g(p.m);
        EXPECT_EQ(p.headers[1]["tiles"].size(), 1u);
        EXPECT_EQ(p.headers[1]["tiles"][0][0], 1 * 10 + 1);
        EXPECT_EQ(p.headers[1]["full"], false);
    }
    EXPECT_LE(matches(kW), 12);

    // Two lost uploads while the picture changes, then the viewer is right again.
    {
        std::lock_guard g(p.m);
        p.frameReplies.push_back(FakeReply::json({{"ok", false}}, 502));
        p.frameReplies.push_back(FakeReply::json({{"ok", false}}, 502));
    }
    desk.fill(desk.main, 300, 200, 100, 60, 0x00ff00);
    ASSERT_TRUE(captured(310, 210, 0x00ff00));
    ASSERT_TRUE(until([&] { return frames() >= 3; }));
    EXPECT_LE(matches(kW), 12);

    // A file round trip, a performance sample, the viewer's width, then the other display.
    const std::string file = scratch.path() + "/note.txt";
    {
        std::lock_guard g(p.m);
        p.frameReplies.push_back(FakeReply::json(
            {{"ok", true},
             {"want_perf", true},
             {"file_ops", J::array({{{"req", 1}, {"op", "write"},
                                     {"params", {{"path", file}, {"data", platform::crypto::base64Encode("hello")}}}},
                                    {{"req", 2}, {"op", "read"}, {"params", {{"path", file}, {"len", 100}}}}})}}));
        p.frameReplies.push_back(FakeReply::json({{"ok", true}, {"want_width", 320}}));
        p.frameReplies.push_back(FakeReply::json({{"ok", true}, {"monitor", 1}}));
    }
    desk.fill(desk.main, 10, 300, 30, 30, 0x000000);
    ASSERT_TRUE(captured(15, 305, 0x000000));
    ASSERT_TRUE(until([&] { return frames() >= 4; }));
    desk.fill(desk.main, 10, 300, 30, 30, 0xffff00);  // one more change for the next reply
    ASSERT_TRUE(captured(15, 305, 0xffff00));
    ASSERT_TRUE(until([&] { return frames() >= 7; }));
    vt.runUntilIdle();
    auto results = server.requestsTo("/qvrmm/agent/files-result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].json()["result"], (J{{"ok", true}}));
    EXPECT_EQ(results[1].json()["result"]["data"], platform::crypto::base64Encode("hello"));
    auto perfPosts = server.requestsTo("/qvrmm/agent/perf");
    ASSERT_EQ(perfPosts.size(), 1u);
    EXPECT_EQ(perfPosts[0].json()["procs"][0]["name"], "Finder");
    {
        std::lock_guard g(p.m);
        EXPECT_EQ(p.headers[5]["w"], 320);
        EXPECT_EQ(p.headers[5]["h"], 200);
        EXPECT_EQ(p.headers[5]["full"], true);
        EXPECT_EQ(p.headers[6]["w"], kW);  // the other display at its own width
        EXPECT_EQ(p.queries[6], "s=e2e-1&noinput=1&screens=2&shown=2");
    }
    EXPECT_LE(matches(0), 12);

    // An administrator credential encrypted with the openssl tool, and an action run with it.
    std::string pubkey;
    {
        std::lock_guard g(p.m);
        pubkey = p.pubkey;
    }
    ASSERT_FALSE(pubkey.empty());
    std::string cred = openssl(pubkey, R"({"user": "admin", "domain": ".", "pass": "hunter2"})", scratch.path());
    ASSERT_FALSE(cred.empty()) << "openssl could not encrypt";
    {
        std::lock_guard g(p.m);
        p.credential = cred;
    }
    vt.advance(4);
    {
        std::lock_guard g(p.m);
        EXPECT_EQ(p.elevationResult, (J{{"ok", true}, {"exit", 0}, {"label", "who am I"}, {"out", "root\n"}, {"run_id", 9}}));
    }
    auto calls = runner->callsTo("/usr/bin/osascript");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].environment->at("QVEL_USER"), "admin");

    // The stop: capture ended, no session.
    {
        std::lock_guard g(p.m);
        p.frameReplies.push_back(FakeReply::json({{"ok", true}, {"stop", true}}));
    }
    desk.fill(desk.left, 0, 0, 50, 50, 0x0000ff);
    ASSERT_TRUE(captured(25, 25, 0x0000ff));  // the other display's, shown since the switch
    EXPECT_TRUE(until([&] { return !remote->inSession(); }));
    EXPECT_FALSE(screen->streaming());
    EXPECT_FALSE(elevate->heldCredential("e2e-1"));
    std::ifstream log(RemoteLog::path());
    std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("live: session e2e-1 ended"), std::string::npos);

    remote->stop();
    elevate->stopPoll();
    server.stop();
    EXPECT_TRUE(remote->waitForInputThreads(10));
    remote.reset();
    screen->stop();
    platform::setScreen(previousScreen);
    platform::setInput(previousInput);
    RemoteLog::resetForTests();
}

} // namespace
