// scripts/run against the provider simulator, started as root: the agent and the simulator run
// as the user nobody, so the VPN's Connect (an install behind the administrator prompt) cannot
// run its install script and nothing is installed. The script runs from a copy of the project
// whose package and build steps do nothing and whose build folder links to the executables
// already built.
#include "e2e/ChildEnvironment.h"
#include "e2e/ReadAll.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qvtest::readAll;

bool waitForRun(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// Whether the user nobody can run `path` (every folder above it searchable).
bool nobodyCanRun(const std::string& path) {
    const std::string cmd = "setpriv --reuid=nobody --regid=nogroup --clear-groups test -x '" + path + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

TEST(RunScriptE2E, ARunStartedAsRootActsAsNobodyAndInstallsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a run started as root changes user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const char* exe : {"qvagent-staff", "qv-provider-sim"})
        if (!nobodyCanRun(std::string(QV_BINARY_DIR) + "/" + exe))
            GTEST_SKIP() << "the user nobody cannot reach " << QV_BINARY_DIR;

    TempDir dir("qv-run-e2e");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string project = dir.file("project"), home = dir.file("home"), out = dir.file("run.out");
    fs::create_directories(project + "/scripts");
    fs::create_directories(project + "/build");
    fs::create_directories(home);
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/scripts/run", project + "/scripts/run");
    for (const char* step : {"deps", "build"})
        ASSERT_TRUE(platform::writeFileAtomic(project + "/scripts/" + step, "#!/bin/sh\nexit 0\n", 0755));
    for (const char* exe : {"qvagent-staff", "qv-provider-sim"})
        fs::create_symlink(std::string(QV_BINARY_DIR) + "/" + exe, project + "/build/" + exe);
    if (!nobodyCanRun(project + "/build/qvagent-staff")) GTEST_SKIP() << "the user nobody cannot reach " << dir.path();

    qvtest::ChildEnvironment env;
    env["HOME"] = home;  // no server configured there: the simulator is used
    env["QV_ROOT"] = "";
    env["BUILD_DIR"] = "build";
    env["QV_EDITION"] = "staff";
    env["DISPLAY"] = "";
    env["QV_HEADLESS_ANSWER"] = "";
    env["QV_HEADLESS_CLICK"] = "Sign In…|     Connect";
    std::string script = project + "/scripts/run";
    std::vector<char*> argv{script.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // A process group of its own, so that whatever the run leaves is ended with it on every path.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, script.c_str(), &fa, &attr, argv.data(), env.envp());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
    struct GroupEnd {
        pid_t group;
        ~GroupEnd() {
            ::kill(-group, SIGKILL);
            while (::waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    } groupEnd{pid};

    // Sign-in, the first check-in 20 s later, the VPN profile, then the menu's Connect.
    const bool answered = waitForRun([&] { return readAll(out).find("The VPN could not be set up") != std::string::npos; }, 120);
    // A signal to the script alone ends the agent, then the simulator, then the script.
    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = waitForRun([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    const std::string text = readAll(out);
    EXPECT_TRUE(ended) << text;
    ASSERT_TRUE(answered) << text;
    EXPECT_NE(text.find("run: started as root; the agent and the simulator run as the user nobody"), std::string::npos);
    EXPECT_NE(text.find("ui: headless click:      Connect"), std::string::npos) << text;

    const std::string scratch = project + "/build/run-sim";
    // What the agent wrote is nobody's.
    bool sawLog = false;
    for (const auto& e : fs::directory_iterator(scratch + "/home/Library/Logs")) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << e.path();
        sawLog = true;
    }
    EXPECT_TRUE(sawLog);
    // The install script never ran: no profile copied for the root job, no job.
    EXPECT_FALSE(fs::exists(scratch + "/root/Library/Application Support/Quorvell/qvvpn/qvvpn.conf"));
    EXPECT_FALSE(fs::exists(scratch + "/root/Library/LaunchDaemons"));
    // The agent and the simulator went with the script.
    const std::string url = readAll(scratch + "/url");
    EXPECT_FALSE(url.empty());
    EXPECT_NE(std::system(("curl -s -m 2 -o /dev/null " + url.substr(0, url.find('\n')) + "/").c_str()), 0)
        << "the simulator still answers";
}

} // namespace
