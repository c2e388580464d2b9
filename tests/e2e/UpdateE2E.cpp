// Self-update end to end: the staff edition built with the test update key runs from a bundle
// under a temporary prefix, signs in, and is offered the next version by the fake server. It
// downloads, verifies and swaps the bundle, starts the new copy and quits; a tampered archive
// leaves the install as it was.
#include "e2e/ChildEnvironment.h"
#include "e2e/ReadAll.h"
#include "platform/ChildSignals.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "support/Descriptors.h"
#include "support/FakeProviderServer.h"
#include "support/SignalState.h"
#include "support/TempDir.h"
#include "support/UpdateBundles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using qvtest::FakeReply;
using qvtest::readAll;

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class UpdateE2E : public ::testing::Test {
protected:
    TempDir dir{"qv-update-e2e"};
    qvtest::FakeProviderServer server;
    std::string home, root, tmp, errFile, apps, app;
    pid_t pid = -1;

    void SetUp() override {
        home = dir.file("home");
        root = dir.file("root");
        tmp = dir.file("tmp");
        errFile = dir.file("agent.err");
        apps = root + "/Applications";
        ASSERT_TRUE(platform::makeDirs(home + "/Library/Preferences", 0700));
        ASSERT_TRUE(platform::makeDirs(tmp, 0700));
        ASSERT_TRUE(platform::makeDirs(apps, 0755));
        ASSERT_TRUE(platform::writeFileAtomic(home + "/Library/Preferences/com.quorvell.agent.json",
                                              nlohmann::json{{"qv_server", server.baseUrl()}}.dump(), 0600));
        // The installed copy: the test-key staff edition in a bundle, copied in whatever its size.
        app = qvtest::makeBundle(apps, "Quorvell", "1.37.66");
        std::error_code ec;
        fs::copy_file(QV_BINARY_DIR "/qvagent-staff-testkey", app + "/Contents/MacOS/qvagent",
                      fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();

        server.reply("POST", "/qvpsa/tray/start",
                     FakeReply::json({{"ok", true}, {"approve", server.baseUrl() + "/approve/U1"}, {"code", "U1"},
                                      {"poll", "P-U"}, {"every", 1}}));
        server.reply("POST", "/qvpsa/tray/collect",
                     FakeReply::json({{"ok", true}, {"status", "ok"}, {"key", "U-KEY"}, {"name", "Robin"}}));
    }

    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The next version: a script that reports its version where the test can see it, or `exeText`.
    std::string nextBuild(bool tamper = false, const std::string& exeText = "") {
        TempDir d;
        const std::string next = qvtest::makeBundle(
            d.path(), "Quorvell", "1.38",
            exeText.empty() ? "#!/bin/sh\necho \"started 1.38\" > \"$HOME/new-copy-started\"\n" : exeText);
        qvtest::signBundle(next);
        if (tamper) platform::writeFileAtomic(next + "/Contents/MacOS/qvagent", "#!/bin/sh\ntouch \"$HOME/evil\"\n", 0755);
        return qvtest::zipFolder(d.path());
    }

    void offer(const std::string& zip, const std::string& sha) {
        server.reply("GET", "/builds/1.38.zip", FakeReply::raw(zip, "application/zip"));
        server.reply("POST", "/qvpsa/tray/status",
                     FakeReply::json({{"ok", true},
                                      {"user", {{"name", "Robin"}}},
                                      {"app", {{"mac", {{"version", "1.38"},
                                                        {"url", server.baseUrl() + "/builds/1.38.zip"},
                                                        {"sha256", sha}}}}}}));
    }

    void spawnAgent() {
        qvtest::ChildEnvironment env;
        env["HOME"] = home;
        env["QV_ROOT"] = root;
        env["TMPDIR"] = tmp;
        env["QV_HEADLESS_CLICK"] = "Sign In…";
        std::string exe = app + "/Contents/MacOS/qvagent";
        std::vector<char*> argv{exe.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &fa, qvtest::SpawnAttributes().get(), argv.data(), env.envp()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }

    // Starts the agent as `nohup`, or `&` in a script, starts a program (INT and HUP ignored), with
    // USR1 blocked too and `handed` at a descriptor without close-on-exec.
    void forkAgentIgnoringInt(int handed) {
        qvtest::ChildEnvironment env;
        env["HOME"] = home;
        env["QV_ROOT"] = root;
        env["TMPDIR"] = tmp;
        env["QV_HEADLESS_CLICK"] = "Sign In…";
        std::string exe = app + "/Contents/MacOS/qvagent";
        std::vector<char*> argv{exe.data(), nullptr};
        char** envp = env.envp();
        const char* err = errFile.c_str();
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid > 0) return;
        // Only async-signal-safe calls until exec.
        platform::defaultSignalsAfterFork();
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, nullptr);
        ::sigaction(SIGHUP, &ignore, nullptr);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
        const int in = ::open("/dev/null", O_RDONLY), out = ::open("/dev/null", O_WRONLY),
                  error = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || error < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(error, 2) < 0)
            ::_exit(127);
        for (int fd : {in, out, error})
            if (fd > 2) ::close(fd);
        if (::dup(handed) < 0) ::_exit(127);
        ::execve(exe.c_str(), argv.data(), envp);
        ::_exit(127);
    }

    bool workFolderGone() {
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().rfind("qvupdate-", 0) == 0) return false;
        return true;
    }

    bool exited(double seconds) {
        return waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, seconds) && (pid = -1, true);
    }
};

TEST_F(UpdateE2E, DownloadsSwapsAndStartsTheNewCopy) {
    const std::string zip = nextBuild();
    offer(zip, platform::crypto::sha256Hex(zip));
    spawnAgent();
    ASSERT_TRUE(exited(60)) << readAll(errFile);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(home + "/new-copy-started"); }, 10)) << readAll(errFile);
    EXPECT_EQ(readAll(home + "/new-copy-started"), "started 1.38\n");
    EXPECT_NE(readAll(app + "/Contents/Info.plist").find("<string>1.38</string>"), std::string::npos);
    EXPECT_FALSE(fs::exists(apps + "/Quorvell.old.app"));
    EXPECT_TRUE(workFolderGone());
    const std::string log = readAll(home + "/Library/Logs/ZIZODAred-remote.log");
    EXPECT_NE(log.find("update: installed, relaunching"), std::string::npos) << log;
}

// The new copy starts afresh, not as the old run was started nor with what it holds: every signal
// at its default and none blocked, and no descriptor but 0–2 (the old run's, as a relaunch keeps
// them): neither one the old run was handed nor its transfer loop's.
TEST_F(UpdateE2E, TheNewCopyStartsWithNothingOfTheOldRunsSignalsOrDescriptors) {
    // Perl, not a shell: a shell clears its signal mask when it starts. It writes what it was started
    // with: its signal lines, then each descriptor still open once the listing's own is closed.
    const std::string zip = nextBuild(false, R"(#!/usr/bin/perl
open(my $status, '<', "/proc/$$/status") or die;
my $report = join('', grep { /^Sig(Ign|Blk):/ } <$status>);
close($status);
for my $fd (glob("/proc/$$/fd/*")) {
    my $what = readlink($fd);
    $report .= ($fd =~ s{.*/}{}r) . " -> $what\n" if defined $what;
}
open(my $out, '>', "$ENV{HOME}/started.part") or die;
print $out $report;
close($out) or die;
rename("$ENV{HOME}/started.part", "$ENV{HOME}/started") or die;
)");
    offer(zip, platform::crypto::sha256Hex(zip));
    const std::string handedFile = dir.file("handed");
    ASSERT_TRUE(platform::writeFileAtomic(handedFile, "", 0600));
    const int handed = ::open(handedFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(handed, 0);
    forkAgentIgnoringInt(handed);
    ::close(handed);
    ASSERT_TRUE(exited(60)) << readAll(errFile);
    const std::string started = home + "/started";
    ASSERT_TRUE(waitUntil([&] { return fs::exists(started); }, 60)) << readAll(errFile);

    const std::string report = readAll(started);
    // Perl ignores FPE itself when it starts.
    EXPECT_EQ(qvtest::signalState(report), (qvtest::SignalState{uint64_t{1} << (SIGFPE - 1), 0})) << report;
    const auto held = qvtest::descriptors(report);
    EXPECT_TRUE(held.count(0) && held.count(1) && held.count(2)) << report;
    EXPECT_EQ(qvtest::descriptorsAbove2(report), "") << report;
    EXPECT_NE(readAll(app + "/Contents/Info.plist").find("<string>1.38</string>"), std::string::npos);
}

TEST_F(UpdateE2E, TamperedArchiveLeavesTheInstallAsItWas) {
    // Changed after signing and offered without a checksum: the signature check alone refuses it.
    offer(nextBuild(true), "");
    const std::string before = qvtest::digestOf(app + "/Contents/MacOS/qvagent");
    ASSERT_FALSE(before.empty());
    spawnAgent();
    const std::string logFile = home + "/Library/Logs/ZIZODAred-remote.log";
    ASSERT_TRUE(waitUntil([&] { return readAll(logFile).find("update: failed — ") != std::string::npos; }, 60))
        << readAll(errFile);
    EXPECT_NE(readAll(logFile).find("The update could not be installed: codesign failed (1)"), std::string::npos);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running";
    EXPECT_EQ(qvtest::digestOf(app + "/Contents/MacOS/qvagent"), before);
    EXPECT_NE(readAll(app + "/Contents/Info.plist").find("<string>1.37.66</string>"), std::string::npos);
    EXPECT_FALSE(fs::exists(home + "/new-copy-started"));
    EXPECT_FALSE(fs::exists(home + "/evil"));
    EXPECT_TRUE(workFolderGone());
}

} // namespace
