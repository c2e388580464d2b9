#pragma once
// The elevation loop against the fake provider server, with osascript answered by the scripted
// runner and a fixed window list.
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "platform/Crypto.h"
#include "platform/WindowList.h"
#include "remote/MacElevate.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <fstream>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace elevatetest {

inline std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The AppleScript that hands root the file as it is now.
inline std::string appleScriptFor(const std::string& file) {
    const std::string bytes = readFile(file);
    return MacElevate::appleScript(
        {file, platform::crypto::sha256Hex(bytes), bytes.size(), static_cast<unsigned>(::geteuid())});
}

using J = nlohmann::json;

struct ElevateEnv {
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::FakeProviderServer server;
    qvtest::ScopedRunner runner;
    std::shared_ptr<platform::FixedWindowList> windows = std::make_shared<platform::FixedWindowList>();
    std::shared_ptr<platform::WindowList> previousWindows = platform::setWindowList(windows);
    std::shared_ptr<MacElevate> elevate = MacElevate::make();
    std::mutex m;
    // The n-th elevation turn (1-based); default {"ok": true}.
    std::function<J(int n, const J& body)> onTurn;
    std::vector<J> turns, results;

    ElevateEnv() {
        RemoteLog::resetForTests();
        Config::setServer(server.baseUrl());
        windows->windows = std::vector<platform::WindowInfo>{};
        server.handle("POST", "/qvrmm/agent/remote", [this](const qvtest::RecordedRequest& rq) {
            J body = rq.json();
            std::unique_lock g(m);
            if (body.contains("elevate_result")) {
                results.push_back(body);
                return qvtest::FakeReply::json({{"ok", true}});
            }
            turns.push_back(body);
            int n = static_cast<int>(turns.size());
            auto f = onTurn;
            g.unlock();
            return qvtest::FakeReply::json(f ? f(n, body) : J{{"ok", true}});
        });
    }
    ~ElevateEnv() {
        elevate->stopPoll();
        server.stop();
        platform::setWindowList(previousWindows);
        RemoteLog::resetForTests();
    }

    // The credential encrypted to the public key of the given turn's body.
    static std::string encryptTo(const J& turnBody, const J& credential) {
        auto spki = platform::crypto::base64Decode(turnBody["elevate_key"]["pubkey"].get<std::string>());
        auto cipher = platform::crypto::rsaEncryptOaepSha256(spki.value_or(""), credential.dump());
        return platform::crypto::base64Encode(cipher.value_or(""));
    }

    std::vector<J> turnBodies() {
        std::lock_guard g(m);
        return turns;
    }
    std::vector<J> resultBodies() {
        std::lock_guard g(m);
        return results;
    }
    std::string logText() {
        std::ifstream in(RemoteLog::path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

} // namespace elevatetest
