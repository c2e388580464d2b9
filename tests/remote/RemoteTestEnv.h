#pragma once
// Remote support wired to a sandboxed platform, virtual time, the fake screen and input, and
// the fake provider server on loopback. The guide and process ends are recorded, not done.
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "platform/Screen.h"
#include "remote/MacElevate.h"
#include "remote/MacPerf.h"
#include "remote/MacRemote.h"
#include "remote/MacScreen.h"
#include "support/FakeProviderServer.h"
#include "support/FakeScreen.h"
#include "support/FakeWebRtc.h"
#include "support/PlatformSandbox.h"
#include "support/VirtualTime.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace remotetest {

inline std::vector<std::string> logLines() {
    std::ifstream in(RemoteLog::path());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        auto blank = line.find(' ');
        out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
}

inline size_t countLog(const std::string& text) {
    size_t n = 0;
    for (const auto& l : logLines()) n += l == text;
    return n;
}

inline bool logHas(const std::string& prefix) {
    for (const auto& l : logLines())
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Installs the fake screen and input for its lifetime.
struct FakeDevices {
    std::shared_ptr<qvtest::FakeScreen> screen = std::make_shared<qvtest::FakeScreen>();
    std::shared_ptr<qvtest::FakeInput> input = std::make_shared<qvtest::FakeInput>();
    std::shared_ptr<platform::Screen> previousScreen = platform::setScreen(screen);
    std::shared_ptr<platform::Input> previousInput = platform::setInput(input);
    ~FakeDevices() {
        platform::setScreen(previousScreen);
        platform::setInput(previousInput);
    }
};

struct RemoteEnv {
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::FakeProviderServer server;
    FakeDevices devices;
    qvtest::WebRtcScope webrtc;  // offers no WebRTC unless a test says so: sessions take the tile transport
    std::shared_ptr<MacScreen> macScreen;
    std::shared_ptr<MacElevate> elevate;
    MacPerf perf;
    std::mutex m;
    std::vector<std::optional<std::string>> guides;
    std::vector<int> killed;
    std::shared_ptr<MacRemote> remote;
    std::optional<std::string> key = std::string("tray-key-1");

    RemoteEnv() {
        webrtc.rtc->offered = false;
        RemoteLog::resetForTests();
        Config::setServer(server.baseUrl());
        macScreen = MacScreen::make();
        elevate = MacElevate::make();
        MacRemote::Parts parts;
        parts.screen = macScreen;
        parts.perf = &perf;
        parts.elevate = elevate.get();
        parts.presentGuide = [this](const std::optional<std::string>& reason) {
            std::lock_guard g(m);
            guides.push_back(reason);
        };
        parts.killProcess = [this](int pid) {
            std::lock_guard g(m);
            killed.push_back(pid);
        };
        remote = MacRemote::make(parts);
    }

    ~RemoteEnv() {
        remote->stop();
        elevate->stopPoll();
        server.stop();
        EXPECT_TRUE(remote->waitForInputThreads(10));
        remote.reset();
        macScreen->stop();
        RemoteLog::resetForTests();
    }

    void start() {
        remote->start([this]() -> std::optional<std::string> {
            std::lock_guard g(m);
            return key;
        });
    }

    std::vector<std::optional<std::string>> guideReasons() {
        std::lock_guard g(m);
        return guides;
    }
    std::vector<int> killedPids() {
        std::lock_guard g(m);
        return killed;
    }
};

} // namespace remotetest

namespace remotetest {

// The provider side of remote support: the poll (and the elevation turns on the same path),
// frame uploads rebuilt by a viewer, the input long-poll, and the rest recorded.
struct ProviderScript {
    using J = nlohmann::json;
    std::mutex m;
    // The n-th poll (1-based) without elevation members; default {"ok": true}.
    std::function<qvtest::FakeReply(int n, const J& body)> onPoll;
    std::function<qvtest::FakeReply(const J& body)> onElevate;
    // The n-th frame upload; default {"ok": true}.
    std::function<qvtest::FakeReply(int n, const qvtest::RecordedRequest& rq)> onFrame;
    // The input long-poll; default: a short wait, then nothing to say (no JSON), as a quiet
    // long-poll would.
    std::function<qvtest::FakeReply(int n)> onInput;
    std::vector<J> polls, elevations;
    std::vector<qvtest::RecordedRequest> frames;
    int inputs = 0;

    explicit ProviderScript(qvtest::FakeProviderServer& server) {
        server.handle("POST", "/qvrmm/agent/remote", [this](const qvtest::RecordedRequest& rq) {
            J body = rq.json();
            std::unique_lock g(m);
            if (body.contains("elevate_key") || body.contains("elevate_result")) {
                elevations.push_back(body);
                auto f = onElevate;
                g.unlock();
                return f ? f(body) : qvtest::FakeReply::json({{"ok", true}});
            }
            polls.push_back(body);
            int n = static_cast<int>(polls.size());
            auto f = onPoll;
            g.unlock();
            return f ? f(n, body) : qvtest::FakeReply::json({{"ok", true}});
        });
        server.handle("POST", "/qvrmm/agent/frame", [this](const qvtest::RecordedRequest& rq) {
            std::unique_lock g(m);
            frames.push_back(rq);
            int n = static_cast<int>(frames.size());
            auto f = onFrame;
            g.unlock();
            return f ? f(n, rq) : qvtest::FakeReply::json({{"ok", true}});
        });
        server.handle("POST", "/qvrmm/agent/input", [this](const qvtest::RecordedRequest&) {
            std::unique_lock g(m);
            int n = ++inputs;
            auto f = onInput;
            g.unlock();
            if (f) return f(n);
            auto quiet = qvtest::FakeReply::raw("", "text/plain", 204);
            quiet.delay = 0.2;
            return quiet;
        });
    }

    size_t pollCount() {
        std::lock_guard g(m);
        return polls.size();
    }
    std::vector<J> pollBodies() {
        std::lock_guard g(m);
        return polls;
    }
    std::vector<qvtest::RecordedRequest> frameRequests() {
        std::lock_guard g(m);
        return frames;
    }
    size_t frameCount() {
        std::lock_guard g(m);
        return frames.size();
    }
    int inputCount() {
        std::lock_guard g(m);
        return inputs;
    }
};

// A live session object for the tile transport.
inline nlohmann::json liveReply(const nlohmann::json& live) { return {{"ok", true}, {"live", live}}; }

} // namespace remotetest
