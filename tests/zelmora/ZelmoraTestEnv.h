#pragma once
// A sandboxed Mac for the admin-rights service: temp root and home, virtual time, scripted
// tools, the fake admin-rights server and a fixed window list.
#include "platform/Paths.h"
#include "platform/WindowList.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"
#include "zelmora/Zelmora.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

struct ZelmoraTestEnv {
    PlatformSandbox sb;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    qvtest::FakeProviderServer server;
    std::shared_ptr<platform::FixedWindowList> windows = std::make_shared<platform::FixedWindowList>();
    std::shared_ptr<platform::WindowList> previousWindows;

    ZelmoraTestEnv() {
        sb.defaults().set("qv_server", server.baseUrl());
        previousWindows = platform::setWindowList(windows);
        windows->windows = std::vector<platform::WindowInfo>{};
        platform::makeDirs(platform::path(Zelmora::baseDir), 0755);
        Zelmora::shared().resetForTests();
    }
    ~ZelmoraTestEnv() {
        platform::setWindowList(previousWindows);
        Zelmora::shared().resetForTests();
        platform::setRunningExecutableForTests(std::nullopt);
    }

    static std::string read(const std::string& macPath) {
        std::string s;
        platform::readFile(platform::path(macPath), s);
        return s;
    }
    static void write(const std::string& macPath, const std::string& text, unsigned mode = 0644) {
        ASSERT_TRUE(platform::writeFileAtomic(platform::path(macPath), text, mode)) << macPath;
    }
    static unsigned modeOf(const std::string& macPath) {
        struct stat st {};
        if (::stat(platform::path(macPath).c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }
    static bool exists(const std::string& macPath) {
        struct stat st {};
        return ::stat(platform::path(macPath).c_str(), &st) == 0;
    }

    void checkinReplies(const nlohmann::json& reply, int status = 200) {
        server.reply("POST", "/zelmora/agent/checkin", qvtest::FakeReply::json(reply, status));
    }
    void adminGroup(const std::string& fixtureName) {
        runner->on({"/usr/bin/dscl", ".", "-read", "/Groups/admin", "GroupMembership"},
                   qvtest::ok(qvtest::fixture("dscl/" + fixtureName)));
    }
    void showPrompt(bool on) {
        std::vector<platform::WindowInfo> list;
        if (on) {
            platform::WindowInfo w;
            w.ownerName = "SecurityAgent";
            w.bounds = platform::WindowBounds{0, 0, 440, 280};
            list.push_back(w);
        }
        windows->windows = list;
    }
};
