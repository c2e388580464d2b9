// The staff menu-bar application end to end: the built executable, headless, against the fake
// provider server, in a temporary home. A scripted run clicks "Sign In…"; the server approves
// at the second look, and the first status reply rings a call.
#include "e2e/ChildEnvironment.h"
#include "e2e/ReadAll.h"
#include "platform/Paths.h"
#include "support/FakeProviderServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using qvtest::FakeReply;
using qvtest::readAll;

class TrayE2E : public ::testing::Test {
protected:
    TempDir dir{"qv-tray-e2e"};
    qvtest::FakeProviderServer server;
    std::string home, root, errFile;
    pid_t pid = -1;

    void SetUp() override {
        home = dir.file("home");
        root = dir.file("root");
        errFile = dir.file("agent.err");
        ASSERT_TRUE(platform::makeDirs(home + "/Library/Preferences", 0700));
        ASSERT_TRUE(platform::makeDirs(root, 0755));
        ASSERT_TRUE(platform::writeFileAtomic(home + "/Library/Preferences/com.quorvell.agent.json",
                                              nlohmann::json{{"qv_server", server.baseUrl()}}.dump(), 0600));

        server.reply("POST", "/qvpsa/tray/start",
                     FakeReply::json({{"ok", true},
                                      {"approve", server.baseUrl() + "/approve/E2E1"},
                                      {"code", "E2E1"},
                                      {"poll", "P-E2E"},
                                      {"every", 1}}));
        auto collects = std::make_shared<std::atomic<int>>(0);
        server.handle("POST", "/qvpsa/tray/collect", [collects](const qvtest::RecordedRequest&) {
            if (++*collects < 2) return FakeReply::json({{"ok", true}, {"status", "pending"}});
            return FakeReply::json({{"ok", true}, {"status", "ok"}, {"key", "E2E-KEY"}, {"name", "Robin"}});
        });
        server.reply("POST", "/qvpsa/tray/status",
                     FakeReply::json({{"ok", true},
                                      {"user", {{"name", "Robin"}}},
                                      {"calls",
                                       {{{"id", 7},
                                         {"state", "ringing"},
                                         {"name", "Dana Client"},
                                         {"line", "Support"},
                                         {"client", "Acme"},
                                         {"url", server.baseUrl() + "/calls/7"}}}}}));
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void spawnAgent(const std::map<std::string, std::string>& extra = {}) {
        qvtest::ChildEnvironment env;
        env["HOME"] = home;
        env["QV_ROOT"] = root;
        env["TMPDIR"] = dir.path();
        env["QV_HEADLESS_CLICK"] = "Sign In…";
        for (const auto& [k, v] : extra) env[k] = v;
        std::string exe = QV_BINARY_DIR "/qvagent-staff";
        std::vector<char*> argv{exe.data(), nullptr};

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        int rc = ::posix_spawn(&pid, exe.c_str(), &fa, qvtest::SpawnAttributes().get(), argv.data(), env.envp());
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0);
    }

    // Waits until the agent's terminal output holds `text`.
    bool waitForOutput(const std::string& text, double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (readAll(errFile).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(TrayE2E, SignsInPollsAndNotifies) {
    spawnAgent();
    ASSERT_TRUE(waitForOutput("ui: notification: Incoming — Support — Dana Client   ·   rang Support", 30))
        << readAll(errFile);
    std::string out = readAll(errFile);
    // The HTTP library that carried all this is opened on its first call (the editions link it lazily).
    EXPECT_NE(readAll("/proc/" + std::to_string(pid) + "/maps").find("/libcurl.so"), std::string::npos);

    // The order the user sees: the signed-out menu, the click, the browser, the approval.
    std::vector<std::string> steps = {"Not signed in",
                                      "ui: headless click: Sign In…",
                                      "ui: open " + server.baseUrl() + "/approve/E2E1",
                                      "ui: notification: Approve this Mac in your browser — Code: E2E1",
                                      "ui: notification: Quorvell — Signed in",
                                      "ui: notification: Incoming — Support"};
    size_t at = 0;
    for (const auto& s : steps) {
        size_t found = out.find(s, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << s << "\n" << out;
        at = found + s.size();
    }

    auto collects = server.requestsTo("/qvpsa/tray/collect");
    ASSERT_EQ(collects.size(), 2u);
    EXPECT_EQ(collects[0].json(), (nlohmann::json{{"poll", "P-E2E"}}));
    auto status = server.requestsTo("/qvpsa/tray/status");
    ASSERT_GE(status.size(), 1u);
    EXPECT_EQ(status[0].header("authorization"), "Bearer E2E-KEY");
    EXPECT_EQ(server.requestsTo("/qvpsa/tray/start").at(0).json()["kind"], "staff");

    // The menu, looked at by the scripted run, shows who signed in.
    ASSERT_TRUE(waitForOutput("Signed in as Robin", 10)) << readAll(errFile);
}

// A settings file cut short is moved aside at the start, and the user is told once where their
// settings went: one notification naming the file, besides the line in the diagnostic log. The
// managed settings keep the agent on the test's server.
TEST_F(TrayE2E, ADamagedSettingsFileIsNamedOnceWhereTheUserLooks) {
    const std::string prefs = home + "/Library/Preferences";
    const std::string bytes = "{\"qv_server\": \"" + server.baseUrl();
    ASSERT_TRUE(platform::writeFileAtomic(prefs + "/com.quorvell.agent.json", bytes, 0600));
    ASSERT_TRUE(platform::makeDirs(root + "/Library/Managed Preferences", 0755));
    ASSERT_TRUE(platform::writeFileAtomic(root + "/Library/Managed Preferences/com.quorvell.agent.json",
                                          nlohmann::json{{"qv_server", server.baseUrl()}}.dump(), 0644));
    spawnAgent();
    // Signed in, the agent has read and written its settings many times over.
    ASSERT_TRUE(waitForOutput("ui: notification: Quorvell — Signed in", 30)) << readAll(errFile);

    auto named = [](const std::string& dir, const std::regex& name) {
        std::vector<std::string> found;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (auto* e = ::readdir(d))
                if (std::regex_match(e->d_name, name)) found.push_back(dir + "/" + e->d_name);
            ::closedir(d);
        }
        return found;
    };
    const auto aside = named(prefs, std::regex(R"(com\.quorvell\.agent\.damaged-\d{8}T\d{6}Z\.json)"));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readAll(aside[0]), bytes);
    const std::string out = readAll(errFile);
    const std::string notice = "ui: notification: Settings reset — The settings file could not be read. "
                               "It was moved to " + aside[0] + " and the defaults apply.\n";
    const size_t at = out.find(notice);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("ui: notification: Settings reset", at + 1), std::string::npos) << out;
    const auto logs = named(home + "/Library/Logs", std::regex(".*-remote\\.log"));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(readAll(logs[0]).find("settings: settings file " + prefs +
                                    "/com.quorvell.agent.json cannot be read or is not a JSON object; moved to " +
                                    aside[0]),
              std::string::npos)
        << readAll(logs[0]);
}

// The HTTP library is opened on its first call: one that cannot be loaded ends the app as a
// missing library at start would, with its name on the terminal and status 127.
TEST_F(TrayE2E, AnHttpLibraryThatCannotBeLoadedEndsTheAppNamingIt) {
    const std::string libs = dir.file("libs");
    ASSERT_TRUE(platform::makeDirs(libs, 0755));
    ASSERT_TRUE(platform::writeFileAtomic(libs + "/libcurl.so.4", "not a library", 0644));
    spawnAgent({{"LD_LIBRARY_PATH", libs}});
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ended, pid) << "still running\n" << readAll(errFile);
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
    EXPECT_NE(readAll(errFile).find("libcurl.so.4"), std::string::npos) << readAll(errFile);
    EXPECT_TRUE(server.requestsTo("/qvpsa/tray/start").empty());
}

// With the key in hand the shipped program starts the RMM agent, whose first check-in comes
// 20 s after the start and carries the device facts.
TEST_F(TrayE2E, SignedInAgentChecksInWithItsFacts) {
    server.reply("POST", "/qvrmm/agent/checkin", FakeReply::json({{"ok", true}, {"every", 300}}));
    spawnAgent();
    ASSERT_TRUE(server.waitFor("/qvrmm/agent/checkin", 1, 40)) << readAll(errFile);
    auto checkin = server.requestsTo("/qvrmm/agent/checkin").at(0);
    EXPECT_EQ(checkin.header("authorization"), "Bearer E2E-KEY");
    nlohmann::json body = checkin.json();
    EXPECT_EQ(body["agent"], "1.37.66");
    EXPECT_EQ(body["platform"], "mac");
    EXPECT_TRUE(body.contains("hostname"));
    EXPECT_TRUE(body.contains("cores"));
}

} // namespace
