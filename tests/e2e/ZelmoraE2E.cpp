// The admin-rights executable end to end: headless set-up and the root service against the
// fake admin-rights server, under a temporary root, with stand-ins for the macOS tools.
#include "e2e/ChildEnvironment.h"
#include "e2e/ReadAll.h"
#include "platform/Paths.h"
#include "support/FakeProviderServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char* kLaunchctl = "#!/bin/sh\necho \"$*\" >> \"$QV_TOOL_ROOT/launchctl.log\"\nexit 0\n";
const char* kDscl = "#!/bin/sh\nprintf 'GroupMembership: root alice zm_rotor bob\\n'\n";
const char* kDseditgroup = "#!/bin/sh\necho \"$*\" >> \"$QV_TOOL_ROOT/dseditgroup.log\"\nexit 0\n";

using qvtest::readAll;

unsigned modeOf(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ZelmoraE2E : public ::testing::Test {
protected:
    TempDir dir{"qv-zm-e2e"};
    qvtest::FakeProviderServer server;
    std::string root, home, tools, base;
    pid_t servicePid = -1;

    void SetUp() override {
        root = dir.file("root");
        home = dir.file("home");
        tools = dir.file("tools");
        base = root + "/Library/Application Support/Zelmora";
        for (auto d : {root + "/Library/LaunchDaemons", home + "/Library/Preferences", tools + "/bin",
                       tools + "/usr/bin", tools + "/usr/sbin"})
            ASSERT_TRUE(platform::makeDirs(d, 0755)) << d;
        ASSERT_TRUE(platform::writeFileAtomic(home + "/Library/Preferences/com.quorvell.agent.json",
                                              nlohmann::json{{"qv_server", server.baseUrl()}}.dump(), 0600));
        ASSERT_TRUE(platform::writeFileAtomic(tools + "/bin/launchctl", kLaunchctl, 0755));
        ASSERT_TRUE(platform::writeFileAtomic(tools + "/usr/bin/dscl", kDscl, 0755));
        ASSERT_TRUE(platform::writeFileAtomic(tools + "/usr/sbin/dseditgroup", kDseditgroup, 0755));
        server.reply("POST", "/zelmora/agent/checkin",
                     qvtest::FakeReply::json({{"ok", true},
                                              {"mode", "live"},
                                              {"enforce", true},
                                              {"poll_seconds", 20},
                                              {"strip_admins", {{"enabled", true}, {"keep", {"bob"}}}}}));
    }

    void TearDown() override {
        if (servicePid > 0) {
            ::kill(servicePid, SIGKILL);
            ::waitpid(servicePid, nullptr, 0);
        }
    }

    // Starts the executable (`program`: the build's own unless named) with `args`.
    pid_t spawn(const std::vector<std::string>& args, const std::string& errFile,
                const std::string& program = QV_BINARY_DIR "/qvagent-zelmora") {
        qvtest::ChildEnvironment env;
        env["QV_ROOT"] = root;
        env["HOME"] = home;
        env["TMPDIR"] = dir.path();
        env["QV_TOOL_ROOT"] = tools;

        std::vector<std::string> argvText = {program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argvText) argv.push_back(s.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, argvText[0].c_str(), &fa, qvtest::SpawnAttributes().get(), argv.data(), env.envp());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        return rc == 0 ? pid : -1;
    }

    // Runs the set-up to its end (at most 60 s); the exit status and standard error.
    std::pair<int, std::string> setup(const std::string& code, const std::string& program = QV_BINARY_DIR "/qvagent-zelmora") {
        std::string errFile = dir.file("setup.err");
        pid_t pid = spawn({"--zm-setup", code}, errFile, program);
        if (pid < 0) return {-1, ""};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the set-up did not end";
                return {-1, readAll(errFile)};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(errFile)};
    }
};

TEST_F(ZelmoraE2E, SetupPrintsOkInstallsTheDaemonAndChecksIn) {
    auto [status, err] = setup("  CODE-E2E \n");
    EXPECT_EQ(err, "OK\n");
    EXPECT_EQ(status, 0);

    EXPECT_EQ(readAll(base + "/token"), "CODE-E2E");
    EXPECT_EQ(modeOf(base + "/token"), 0600u);
    EXPECT_EQ(modeOf(base), 0755u);
    std::string plist = readAll(root + "/Library/LaunchDaemons/com.zelmora.agent.plist");
    EXPECT_NE(plist.find("<!-- zm-agent-1 -->"), std::string::npos);
    EXPECT_NE(plist.find("<string>/Library/Application Support/Zelmora/bin/zelmora-agent</string>"), std::string::npos);
    EXPECT_EQ(modeOf(base + "/bin/zelmora-agent"), 0755u);
    EXPECT_EQ(readAll(tools + "/launchctl.log"),
              "bootout system /Library/LaunchDaemons/com.zelmora.agent.plist\n"
              "bootstrap system /Library/LaunchDaemons/com.zelmora.agent.plist\n");

    auto checkins = server.requestsTo("/zelmora/agent/checkin");
    ASSERT_EQ(checkins.size(), 1u);
    EXPECT_EQ(checkins[0].json()["token"], "CODE-E2E");
    EXPECT_EQ(checkins[0].json()["standing_admins"], 2);  // alice and bob
    auto state = nlohmann::json::parse(readAll(base + "/state.json"));
    EXPECT_EQ(state["ok"], true);
    EXPECT_EQ(state["mode"], "live");
}

// Whoever owns the app's folder renames another program over the app's path while the set-up
// runs: root's daemon is still this build. The set-up starts from a copy of the build through a
// descriptor, after the other program took the copy's name: the state a swap after the start
// leaves (the running file unlinked, its path holding another program), with no race to win.
TEST_F(ZelmoraE2E, SetupInstallsTheRunningBuildNotWhatIsAtItsPathNow) {
    const std::string build = qvtest::digestOf(QV_BINARY_DIR "/qvagent-zelmora");
    ASSERT_FALSE(build.empty());
    const std::string app = dir.file("agent"), other = dir.file("other");
    std::error_code ec;
    std::filesystem::copy_file(QV_BINARY_DIR "/qvagent-zelmora", app, ec);
    ASSERT_FALSE(ec) << ec.message();
    const int running = ::open(app.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_TRUE(platform::writeFileAtomic(other, "#!/bin/sh\necho other program\n", 0755));
    ASSERT_EQ(::rename(other.c_str(), app.c_str()), 0);

    auto [status, err] = setup("CODE-E2E", "/proc/self/fd/" + std::to_string(running));
    ::close(running);
    EXPECT_EQ(err, "OK\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qvtest::digestOf(base + "/bin/zelmora-agent"), build) << "root's daemon is not the running build";
}

TEST_F(ZelmoraE2E, SetupReportsTheServersRefusal) {
    server.reply("POST", "/zelmora/agent/checkin",
                 qvtest::FakeReply::json({{"ok", false}, {"error", "Unknown setup code"}}));
    auto [status, err] = setup("WRONG");
    EXPECT_EQ(err, "FAIL: Unknown setup code\n");
    EXPECT_EQ(status, 1);
}

TEST_F(ZelmoraE2E, ServiceChecksInWritesStateAndReportsARemovedAdministrator) {
    ASSERT_TRUE(platform::makeDirs(base, 0755));
    ASSERT_TRUE(platform::writeFileAtomic(base + "/token", "CODE-E2E\n", 0600));
    servicePid = spawn({"--zm-service"}, dir.file("service.err"));
    ASSERT_GT(servicePid, 0);

    ASSERT_TRUE(server.waitFor("/zelmora/agent/checkin", 1, 20)) << readAll(dir.file("service.err"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    nlohmann::json state;
    while (std::chrono::steady_clock::now() < deadline) {
        // The service rewrites the file in place: a half-written one is read again.
        state = nlohmann::json::parse(readAll(base + "/state.json"), nullptr, false);
        if (state.is_object()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["ok"], true);
    EXPECT_EQ(state["strip"], true);
    EXPECT_EQ(modeOf(base + "/state.json"), 0644u);

    if (::geteuid() != 0) GTEST_SKIP() << "removal needs root";
    ASSERT_TRUE(server.waitFor("/zelmora/agent/result", 1, 20)) << readAll(dir.file("service.err"));
    auto result = server.requestsTo("/zelmora/agent/result").at(0).json();
    EXPECT_EQ(result["token"], "CODE-E2E");
    EXPECT_EQ(result["admins_removed"], 1);
    EXPECT_EQ(result["machine_uid"], readAll(base + "/device"));
    EXPECT_EQ(readAll(tools + "/dseditgroup.log"), "-o edit -d alice -t user admin\n");
}

} // namespace
