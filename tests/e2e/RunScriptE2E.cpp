// scripts/run against the provider simulator. Started as root, the agent and the simulator run
// as the user nobody, so the VPN's Connect (an install behind the administrator prompt) cannot
// run its install script and nothing is installed. The script runs from a copy of the project
// whose package step does nothing, whose build step only notes how it was asked to build, and
// whose build folder links to copies of the executables already built, in a folder nobody can
// reach wherever the build folder is.
#include "e2e/ChildEnvironment.h"
#include "e2e/ReadAll.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The child of `parent` whose command is `comm`; -1 when there is none.
pid_t childPid(pid_t parent, const std::string& comm) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = readAll(e.path().string() + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != comm)
            continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parent) continue;
        return pid_t(std::strtol(e.path().filename().c_str(), nullptr, 10));
    }
    return -1;
}

// The user id of the child of `parent` whose command is `comm`; -1 when there is none.
long childUid(pid_t parent, const std::string& comm) {
    const pid_t pid = childPid(parent, comm);
    if (pid < 0) return -1;
    const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    const size_t uid = status.find("\nUid:");
    return uid == std::string::npos ? -1 : std::strtol(status.c_str() + uid + 5, nullptr, 10);
}

// Whether process `pid` has `file` open.
bool holdsOpen(pid_t pid, const std::string& file) {
    std::error_code ec;
    const fs::path target = fs::canonical(file, ec);
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec) == target) return true;
    return false;
}

// Where a run's closing line says the agent's logs are, or, when it made none (it logs only once
// it has something to say), that it wrote none; logs in the scratch folder are said to stay until
// the next run in `build` removes them. Read once the run has ended.
std::string logsSaid(const std::string& logs, const std::string& build = "") {
    std::error_code ec;
    const bool some = fs::directory_iterator(logs, ec) != fs::directory_iterator();
    return some ? "the agent's logs are in " + logs +
                      (build.empty() ? "" : " (until the next scripts/run in " + build + " removes them)")
                : "the agent wrote no log (it would be in " + logs + ")";
}

// The line a stopped run closes with.
std::string closingLine(const std::string& what, const std::string& logs, const std::string& build = "") {
    return "run: stopped " + what + "; " + logsSaid(logs, build) + "\n";
}

// A copy of the project in a temp folder: scripts/run itself, package and build steps that do
// nothing, and a build folder whose executables link to copies of the built ones (or are given).
class RunProject {
public:
    explicit RunProject(mode_t topMode = 0755) : dir_("qv-run-e2e"), programs_("qv-run-e2e-programs") {
        ::chmod(dir_.path().c_str(), topMode);
        ::chmod(programs_.path().c_str(), 0755);
        project = dir_.file("project");
        home = dir_.file("home");
        fs::create_directories(project + "/scripts/lib");
        fs::create_directories(project + "/build");
        fs::create_directories(home);
        for (const char* script : {"run", "lib/build-folder.sh"})
            fs::copy_file(std::string(QV_SOURCE_DIR) + "/scripts/" + script, project + "/scripts/" + script);
        platform::writeFileAtomic(project + "/scripts/deps", "#!/bin/sh\nexit 0\n", 0755);
        // The build step says how it was asked to build, and whether it was given the run's lock.
        platform::writeFileAtomic(project + "/scripts/build",
                                  "#!/bin/sh\nlock=$([ /proc/self/fd/9 -ef \"$BUILD_DIR/run.lock\" ] && echo given)\n"
                                  "echo \"QV_WARNINGS_FATAL=$QV_WARNINGS_FATAL TARGETS=$TARGETS $* lock=$lock\" >\"$0.asked\"\n",
                                  0755);
        for (const char* exe : {"qvagent-staff", "qv-provider-sim"}) {
            fs::copy_file(std::string(QV_BINARY_DIR) + "/" + exe, program(exe));
            fs::create_symlink(program(exe), project + "/build/" + exe);
        }
        fs::create_directories(project + "/tests/fixtures/update");
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/tests/fixtures/update/test-signing-key.pem",
                      project + "/tests/fixtures/update/test-signing-key.pem");
        env["HOME"] = home;  // no server configured there: the simulator is used
        env["QV_ROOT"] = "";
        env["BUILD_DIR"] = "build";
        env["QV_EDITION"] = "staff";
        // A way out repeats the settings given (JOBS, which scripts/test hands its tests, among them).
        env["JOBS"] = "";
        env["DISPLAY"] = "";
        env["QV_HEADLESS_ANSWER"] = "";
    }
    ~RunProject() {
        for (pid_t pid : runs_) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        reading_ = false;
        if (reader_.joinable()) reader_.join();
        if (terminal_ >= 0) ::close(terminal_);
        // A run whose build folder nobody could reach made its scratch folder under /var/tmp.
        std::error_code ec;
        const fs::path link = project + "/build/run-sim";
        if (fs::is_symlink(link, ec)) {
            const std::string target = fs::read_symlink(link, ec).string();
            if (target.rfind("/var/tmp/qv-run-sim.", 0) == 0) fs::remove_all(target, ec);
        }
    }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // The copy of a built program, in a folder the user nobody can reach.
    std::string program(const std::string& name) const { return programs_.file(name); }
    // Starts scripts/run on a terminal of its own, as in a session at the keyboard: what the
    // terminal shows goes to `out` (with its line ends made plain), and ctrlC() types Ctrl-C.
    pid_t startOnTerminal(const std::string& out) {
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) return -1;
        const char* name = ::ptsname(terminal_);
        if (!name) return -1;
        reading_ = true;
        reader_ = std::thread([this, out] {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            char buf[4096];
            while (reading_) {
                pollfd p{terminal_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = ::read(terminal_, buf, sizeof buf);
                if (n <= 0) break;  // EIO: the last of the run's processes has let the terminal go
                std::string text(buf, size_t(n));
                std::erase(text, '\r');
                if (::write(fd, text.data(), text.size()) < 0) break;
            }
            ::close(fd);
        });
        return spawn(name, true, {}, {});
    }
    void ctrlC() { (void)!::write(terminal_, "\x03", 1); }

    // Starts scripts/run in a process group of its own (ended with the project on every path),
    // its output in `out`.
    // `as`: words run before the script (setpriv and its options).
    pid_t start(const std::string& out, const std::vector<std::string>& args = {},
                const std::vector<std::string>& as = {}) {
        return spawn(out, false, args, as);
    }
    // Its exit status once it has ended by itself within `seconds`; -1 when it had not.
    static int ended(pid_t pid, double seconds) {
        int status = 0;
        if (!waitForRun([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds)) return -1;
        return status;
    }

    std::string project, home;
    qvtest::ChildEnvironment env;

private:
    // `out` is a file for the output, or the terminal (a session of its own) with `terminal`.
    pid_t spawn(const std::string& out, bool terminal, const std::vector<std::string>& args,
                const std::vector<std::string>& as) {
        std::string script = project + "/scripts/run";
        std::vector<std::string> words(as);
        words.push_back(script);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (terminal) {
            // The session's leader opens the terminal first: it becomes the controlling one.
            posix_spawn_file_actions_addopen(&fa, 0, out.c_str(), O_RDWR, 0);
            posix_spawn_file_actions_adddup2(&fa, 0, 1);
            posix_spawn_file_actions_adddup2(&fa, 0, 2);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        platform::defaultSignalsAtSpawn(attr);  // Ctrl-C ends the run, however this test was started
        pid_t pid = -1;
        const int spawned = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env.envp());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (spawned != 0) return -1;
        runs_.push_back(pid);
        return pid;
    }

    TempDir dir_, programs_;
    std::vector<pid_t> runs_;
    int terminal_ = -1;
    std::atomic<bool> reading_{false};
    std::thread reader_;
};

// Skips unless this is root.
#define REQUIRE_ROOT_RUN()                                                                                  \
    do {                                                                                                    \
        if (::geteuid() != 0) GTEST_SKIP() << "only a run started as root changes user";                    \
    } while (0)

TEST(RunScriptE2E, ARunStartedAsRootActsAsNobodyAndInstallsNothing) {
    REQUIRE_ROOT_RUN();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    RunProject p;
    ASSERT_TRUE(nobodyCanRun(p.project + "/build/qvagent-staff")) << "the user nobody cannot reach " << p.project;
    p.env["QV_HEADLESS_CLICK"] = "Sign In…|     Connect";
    const std::string out = p.file("run.out");
    const pid_t pid = p.start(out);
    ASSERT_GT(pid, 0);

    // Sign-in, the first check-in 20 s later, the VPN profile, then the menu's Connect.
    const bool answered = waitForRun([&] { return contains(readAll(out), "The VPN could not be set up"); }, 120);
    // A signal to the script alone ends the agent, then the simulator, then the script.
    ::kill(pid, SIGTERM);
    const int status = RunProject::ended(pid, 20);
    const std::string text = readAll(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
    ASSERT_TRUE(answered) << text;
    EXPECT_TRUE(contains(text, "run: started as root; the agent and the simulator run as the user nobody"));
    EXPECT_TRUE(contains(text, "ui: headless click:      Connect")) << text;
    // A simulator line logged once says that it stops.
    EXPECT_TRUE(contains(text, "sim:   LAN zero trust: on, enforcing, pausable for 15 minutes or 1 hour (the same with "
                               "every later check-in, not logged)\n"))
        << text;

    const std::string scratch = p.project + "/build/run-sim";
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
    const std::string url = readAll(scratch + "/sim/url");
    EXPECT_FALSE(url.empty());
    EXPECT_NE(std::system(("curl -s -m 2 -o /dev/null " + url.substr(0, url.find('\n')) + "/").c_str()), 0)
        << "the simulator still answers";
}

// Every text under `root` (links not followed).
std::string everyFile(const std::string& root) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) all += readAll(it->path().string());
    return all;
}

// A process of nobody's (here the simulator itself, a script that plants links before it starts
// the real one) replaces every path it can reach in the scratch folder with a link out of the
// tree: to a file of root's that the run would write (the settings file) or read (the address
// file). An earlier run's scratch folder, left behind with links in it, is removed first. Both
// scratch forms: in the build folder, and under /var/tmp when nobody cannot reach the build folder.
TEST(RunScriptE2E, AnyoneRunningAsNobodyGetsNoFileOfRootsWrittenOrRead) {
    REQUIRE_ROOT_RUN();
    struct Case {
        const char* name;
        bool buildReachable;
        bool linkAddress;
    };
    // The sound run ends at the first link, once the simulator has started: at the address file
    // it cannot read, or at the settings file it cannot write.
    const std::string noAddress = "run: the provider simulator did not start: it gave no address within 10 s";
    const std::string noSettings = "run: the settings could not be written in ";
    for (const Case& c : {Case{"settings link, build folder", true, false}, Case{"address link, build folder", true, true},
                          Case{"settings link, /var/tmp", false, false}, Case{"address link, /var/tmp", false, true}}) {
        SCOPED_TRACE(c.name);
        RunProject p(c.buildReachable ? 0755 : 0700);
        const std::string victim = p.file("victim"), secret = p.file("secret"), kept = p.file("kept");
        ASSERT_TRUE(platform::writeFileAtomic(victim, "root's own file\n", 0644));
        ASSERT_TRUE(platform::writeFileAtomic(secret, "SECRET-first-line\nmore\n", 0600));
        fs::create_directories(kept);
        ASSERT_TRUE(platform::writeFileAtomic(kept + "/file", "kept\n", 0644));
        // The earlier run's leftovers: nobody's scratch folder with links out, or a link to one under /var/tmp.
        const std::string link = p.project + "/build/run-sim";
        std::string planted;
        if (c.buildReachable) {
            fs::create_directories(link);
            fs::create_symlink(kept, link + "/home");
            fs::create_symlink(victim, link + "/url");
            ASSERT_EQ(std::system(("chown -hR nobody:nogroup '" + link + "'").c_str()), 0);
        } else {
            char name[] = "/var/tmp/qv-run-sim.XXXXXX";
            const int fd = ::mkstemp(name);
            ASSERT_GE(fd, 0);
            ::close(fd);
            planted = name;
            fs::remove(planted);
            fs::create_symlink(kept, planted);
            fs::create_symlink(planted, link);
        }
        std::string sim = "#!/bin/sh\n"
                          "S=\"${HOME%/*}\"\n"  // the simulator's home is a folder of the scratch folder
                          "mkdir -p \"$S/home/Library/Preferences\" 2>/dev/null\n"
                          "ln -sfn '" + victim + "' \"$S/home/Library/Preferences/com.quorvell.agent.json\" 2>/dev/null\n"
                          "url=\"\"; prev=\"\"; for a in \"$@\"; do [ \"$prev\" = --url-file ] && url=\"$a\"; prev=\"$a\"; done\n";
        if (c.linkAddress)
            sim += "ln -sfn '" + secret + "' \"$url\" 2>/dev/null || ln -sfn '" + secret + "' \"$S/url\" 2>/dev/null\n"
                   "exec '" + p.program("qv-provider-sim") + "'\n";
        else
            sim += "exec '" + p.program("qv-provider-sim") + "' \"$@\"\n";
        fs::remove(p.project + "/build/qv-provider-sim");
        ASSERT_TRUE(platform::writeFileAtomic(p.project + "/build/qv-provider-sim", sim, 0755));

        const std::string out = p.file("run.out");
        const pid_t pid = p.start(out);
        ASSERT_GT(pid, 0);
        // One that followed the links goes on to start the agent. The address is waited for 10 s.
        int status = -1;
        waitForRun([&] { return contains(readAll(out), "ui: ") || (status = RunProject::ended(pid, 0)) != -1; }, 60);
        if (status == -1) {
            ::kill(pid, SIGTERM);
            status = RunProject::ended(pid, 20);
        }
        const std::string text = readAll(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << text;
        // The run got as far as its scratch folder (under /var/tmp where nobody cannot reach the
        // build) and the simulator, and stopped there: a run that ends earlier shows nothing here.
        EXPECT_EQ(contains(text, "run: the user nobody cannot reach "), !c.buildReachable) << text;
        const size_t last = text.rfind('\n', text.empty() ? 0 : text.size() - 2);
        EXPECT_TRUE(text.substr(last == std::string::npos ? 0 : last + 1).starts_with(c.linkAddress ? noAddress : noSettings))
            << text;

        struct stat st {};
        ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << text;
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(readAll(victim), "root's own file\n") << text;
        EXPECT_EQ(readAll(kept + "/file"), "kept\n") << "the clean-up followed a link";
        EXPECT_FALSE(contains(text, "SECRET")) << text;
        std::string tree = everyFile(p.project);
        if (fs::is_symlink(link)) tree += everyFile(fs::read_symlink(link).string());
        EXPECT_FALSE(contains(tree, "SECRET"));
        if (!planted.empty()) {
            std::error_code ec;
            fs::remove(planted, ec);
        }
    }
}

// A clone in root's 0700 home: nobody reaches neither the build folder nor anything in it by a
// path, only through a working folder it would inherit. The run moves its scratch folder to
// /var/tmp, with a relative and an absolute build folder alike, and gets to the menu and the
// simulator's update offer.
TEST(RunScriptE2E, AClonePrivateToRootReachesTheMenuAndTheUpdateOffer) {
    REQUIRE_ROOT_RUN();
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute build folder" : "relative build folder");
        RunProject p(0700);
        p.env["BUILD_DIR"] = absolute ? p.project + "/build" : "build";
        const std::string out = p.file("run.out");
        const pid_t pid = p.start(out);
        ASSERT_GT(pid, 0);
        int status = -1;
        const bool offered = waitForRun([&] {
            return contains(readAll(out), "|⬆ Update to version 1.38.0 now|") || (status = RunProject::ended(pid, 0)) != -1;
        }, 90) && status == -1;
        if (status == -1) {
            ::kill(pid, SIGTERM);
            status = RunProject::ended(pid, 20);
        }
        const std::string text = readAll(out);
        EXPECT_TRUE(offered) << text;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
        const std::string link = p.project + "/build/run-sim";
        ASSERT_TRUE(fs::is_symlink(link)) << text;
        const std::string scratch = fs::read_symlink(link).string();
        EXPECT_EQ(scratch.rfind("/var/tmp/qv-run-sim.", 0), 0u) << scratch;
        EXPECT_TRUE(contains(text, "the run's scratch folder is " + scratch + " (")) << text;
        EXPECT_FALSE(contains(text, "could not be made")) << text;
        EXPECT_TRUE(contains(text, closingLine("the agent and the provider simulator", scratch + "/home/Library/Logs",
                                               p.project + "/build")))
            << text;
    }
}

// A simulator that does not start is said with its own last line, once it has ended: one that
// says why and ends, and the real one when its address cannot be written.
TEST(RunScriptE2E, ASimulatorThatDoesNotStartIsSaidWithItsLastLine) {
    for (const bool real : {false, true}) {
        SCOPED_TRACE(real ? "the simulator" : "a stand-in");
        RunProject p;
        const std::string missing = p.file("missing/url");
        const std::string sim =
            real ? "#!/bin/sh\nexec '" + p.program("qv-provider-sim") + "' --url-file '" + missing + "'\n"
                 : std::string("#!/bin/sh\necho 'sim: cannot listen on 127.0.0.1: Address already in use'\nexit 3\n");
        const std::string said =
            real ? "it ended with status 1 before it gave its address; its last line: sim: the address could not be "
                   "written to " + missing + ": No such file or directory\n"
                 : "it ended with status 3 before it gave its address; its last line: sim: cannot listen on 127.0.0.1: "
                   "Address already in use\n";
        fs::remove(p.project + "/build/qv-provider-sim");
        ASSERT_TRUE(platform::writeFileAtomic(p.project + "/build/qv-provider-sim", sim, 0755));
        const std::string out = p.file("run.out");
        const pid_t pid = p.start(out);
        ASSERT_GT(pid, 0);
        const int status = RunProject::ended(pid, 60);
        const std::string text = readAll(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << text;
        EXPECT_TRUE(text.ends_with("run: the provider simulator did not start: " + said)) << text;
    }
}

// A second run in the same build folder names the first and stops, and the first goes on
// untouched; Ctrl-C at the first's terminal then ends it with one closing line, on a line of its
// own, and status 0. The lock is the run's alone: private to its user, and not held by anything
// the run started.
TEST(RunScriptE2E, OneRunAtATimeAndAStoppedRunSaysWhatItStopped) {
    RunProject p;
    const std::string outA = p.file("a.out"), outB = p.file("b.out");
    const pid_t a = p.startOnTerminal(outA);
    ASSERT_GT(a, 0);
    ASSERT_TRUE(waitForRun([&] { return contains(readAll(outA), "ui: "); }, 30)) << readAll(outA);
    const std::string lock = p.project + "/build/run.lock";
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(holdsOpen(a, lock));
    for (const char* comm : {"qvagent-staff", "qv-provider-sim", "tee"}) {
        const pid_t child = childPid(a, comm);
        EXPECT_GT(child, 0) << comm;
        if (child > 0) {
            EXPECT_FALSE(holdsOpen(child, lock)) << comm << " holds the run's lock";
        }
    }
    std::string scratch = p.project + "/build/run-sim";
    if (fs::is_symlink(scratch)) scratch = fs::read_symlink(scratch).string();
    const std::string url = readAll(scratch + "/sim/url");
    ASSERT_FALSE(url.empty());
    // The simulator signs its update offer with its own copy of the key, wherever the sources are.
    EXPECT_EQ(readAll(scratch + "/sim/update-key.pem"),
              readAll(std::string(QV_SOURCE_DIR) + "/tests/fixtures/update/test-signing-key.pem"));
    EXPECT_FALSE(contains(readAll(outA), "update bundle could not be made")) << readAll(outA);

    const pid_t b = p.start(outB);
    ASSERT_GT(b, 0);
    const int statusB = RunProject::ended(b, 15);
    const std::string textB = readAll(outB);
    EXPECT_TRUE(WIFEXITED(statusB) && WEXITSTATUS(statusB) != 0) << statusB << textB;
    EXPECT_TRUE(contains(textB, "run: build is in use by scripts/run (process " + std::to_string(a) + ", started ")) << textB;
    EXPECT_TRUE(contains(textB, "; stop that one first, or give this one a build folder of its own: BUILD_DIR=build-2 "
                                "scripts/run\n"))
        << textB;
    EXPECT_FALSE(contains(textB, "run: no server configured")) << textB;
    // The first run's simulator, scratch folder and agent are as they were.
    EXPECT_EQ(readAll(scratch + "/sim/url"), url);
    EXPECT_EQ(::waitpid(a, nullptr, WNOHANG), 0) << "the first run ended";
    EXPECT_EQ(std::system(("curl -s -m 2 -o /dev/null " + url.substr(0, url.find('\n')) + "/").c_str()), 0);

    p.ctrlC();
    const int statusA = RunProject::ended(a, 20);
    // What the terminal shows once the last process has let it go.
    const std::string closing =
        "\n" + closingLine("the agent and the provider simulator", scratch + "/home/Library/Logs", p.project + "/build");
    waitForRun([&] { return readAll(outA).ends_with(closing); }, 5);
    const std::string textA = readAll(outA);
    EXPECT_TRUE(WIFEXITED(statusA) && WEXITSTATUS(statusA) == 0) << statusA << textA;
    EXPECT_TRUE(contains(textA, "^C")) << "the terminal did not echo Ctrl-C\n" << textA;
    EXPECT_TRUE(textA.ends_with(closing)) << textA;
}

// An agent that ends by itself (the menu's Quit) ends the run as Ctrl-C does: the simulator
// stopped, one closing line that says so and where the logs are, and the agent's status.
TEST(RunScriptE2E, QuitFromTheMenuEndsTheRunInOneLine) {
    const std::string server = "http://127.0.0.1:9";
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "a configured server" : "the simulator");
        RunProject p;
        if (configured) {
            fs::create_directories(p.home + "/Library/Preferences");
            ASSERT_TRUE(platform::writeFileAtomic(p.home + "/Library/Preferences/com.quorvell.agent.json",
                                                  "{\"qv_server\": \"" + server + "\"}\n", 0600));
        }
        p.env["QV_HEADLESS_CLICK"] = "Quit Quorvell";
        const std::string out = p.file("run.out");
        const pid_t pid = p.start(out);
        ASSERT_GT(pid, 0);
        const int status = RunProject::ended(pid, 60);
        const std::string text = readAll(out);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
        EXPECT_TRUE(contains(text, "ui: headless click: Quit Quorvell")) << text;
        // Contained in the scratch folder unless the user's own agent ran.
        std::string scratch = p.project + "/build/run-sim";
        if (fs::is_symlink(scratch)) scratch = fs::read_symlink(scratch).string();
        const bool contained = !configured || ::geteuid() == 0;
        const std::string said =
            contained ? logsSaid(scratch + "/home/Library/Logs", p.project + "/build") : logsSaid(p.home + "/Library/Logs");
        EXPECT_TRUE(text.ends_with(std::string("run: the agent quit") +
                                   (configured ? "" : "; stopped the provider simulator") + "; " + said + "\n"))
            << text;
        if (!configured) {
            const std::string url = readAll(scratch + "/sim/url");
            ASSERT_FALSE(url.empty()) << text;
            EXPECT_NE(std::system(("curl -s -m 2 -o /dev/null " + url.substr(0, url.find('\n')) + "/").c_str()), 0)
                << "the simulator still answers";
        }
    }
}

// A run against a configured server says which server, from which file, and the agent prints
// its menu at start. Started as root it is contained as a simulator run is (as nobody, in the
// scratch folder, with a copy of the settings), unless QV_RUN_ON_MACHINE=1 asks for root. A
// qv_server the agent cannot read is said so, and the simulator is used.
TEST(RunScriptE2E, AConfiguredRunShowsItsServerAndMenu) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::string settings;
        bool onMachine;
        std::vector<std::string> lines;  // in the output
        bool contained;                  // as nobody, in the scratch folder
    };
    const std::string server = "http://127.0.0.1:9";
    const std::vector<Case> cases{
        {"configured", "{\"qv_server\": \"" + server + "\", \"qv_kept\": 7}\n", false,
         {"run: using the server " + server + " (qv_server in ", "ui: status item menu:"}, root},
        {"configured, on the machine", "{\"qv_server\": \"" + server + "\"}\n", true,
         {"run: using the server " + server + " (qv_server in ", "ui: status item menu:"}, false},
        {"unreadable", "{\"qv_server\": 42}\n", false,
         {"run: the qv_server in ", "cannot be read", "run: using the provider simulator at http://127.0.0.1:",
          "ui: status item menu:"},
         root},
        {"not an address", "{\"qv_server\": \"my provider\"}\n", false,
         {"run: the qv_server in ", "is not an http:// or https:// address)",
          "run: using the provider simulator at http://127.0.0.1:", "ui: status item menu:"},
         root},
        // Not one JSON object, which the agent would move aside: jq alone reads each in turn.
        {"two objects", "{\"qv_server\":\"http://127.0.0.1:18556\"}{\"qv_server\":\"http://127.0.0.1:18557\"}", false,
         {"run: the qv_server in ", "(the file is not one JSON object, ",
          "run: using the provider simulator at http://127.0.0.1:", "ui: status item menu:"},
         root},
        {"two objects, a server in the first", "{\"qv_server\": \"http://127.0.0.1:18556\"}\n{\"qv_kept\": 7}\n", false,
         {"run: the qv_server in ", "(the file is not one JSON object, ",
          "run: using the provider simulator at http://127.0.0.1:", "ui: status item menu:"},
         root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunProject p;
        const std::string settings = p.home + "/Library/Preferences/com.quorvell.agent.json";
        fs::create_directories(p.home + "/Library/Preferences");
        ASSERT_TRUE(platform::writeFileAtomic(settings, c.settings, 0600));
        fs::create_directories(p.file("root"));
        fs::create_directories(p.file("tmp"));
        p.env["QV_ROOT"] = p.file("root");
        p.env["TMPDIR"] = p.file("tmp");
        if (c.onMachine) p.env["QV_RUN_ON_MACHINE"] = "1";
        const std::string out = p.file("run.out");
        const pid_t pid = p.start(out);
        ASSERT_GT(pid, 0);
        const bool shown = waitForRun([&] { return contains(readAll(out), "ui: status item menu:"); }, 30);
        const long agentUid = childUid(pid, "qvagent-staff");
        ::kill(pid, SIGTERM);
        const int status = RunProject::ended(pid, 20);
        const std::string text = readAll(out);
        EXPECT_TRUE(shown) << text;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
        for (const auto& line : c.lines) EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
        EXPECT_FALSE(contains(text, "no server configured")) << text;
        const bool configured = c.settings.find(server) != std::string::npos;
        EXPECT_EQ(contains(text, "run: using the server "), configured) << text;
        // Only what the run starts is built, with the warnings a newer compiler adds shown, not fatal.
        const std::string asked = readAll(p.project + "/scripts/build.asked");
        EXPECT_TRUE(asked.starts_with(std::string("QV_WARNINGS_FATAL=0 TARGETS=qvagent-staff") +
                                      (configured ? " -D" : " qv-provider-sim -D")))
            << asked;
        EXPECT_TRUE(contains(asked, " -DQV_WERROR=ON")) << asked;
        // It builds under the run's lock, handed to it.
        EXPECT_TRUE(contains(asked, " lock=given")) << asked;
        std::string scratch = p.project + "/build/run-sim";
        if (fs::is_symlink(scratch)) scratch = fs::read_symlink(scratch).string();
        if (c.contained || !configured) {
            EXPECT_EQ(readAll(settings), c.settings) << "the user's settings changed";
        }
        if (configured) {
            EXPECT_TRUE(contains(text, "qv_server in " + settings + ")")) << text;
            EXPECT_FALSE(fs::exists(scratch + "/sim/url")) << "a simulator was started";
        }
        if (configured && c.contained) {
            EXPECT_TRUE(contains(text, "the agent runs as the user nobody in " + scratch)) << text;
            const std::string copy = readAll(scratch + "/home/Library/Preferences/com.quorvell.agent.json");
            EXPECT_TRUE(contains(copy, server) && contains(copy, "qv_kept")) << copy;
            EXPECT_EQ(agentUid, long(::getpwnam("nobody")->pw_uid));
            EXPECT_FALSE(fs::exists(p.home + "/Library/Logs")) << "the agent used the user's own home";
            EXPECT_TRUE(contains(text, closingLine("the agent", scratch + "/home/Library/Logs", p.project + "/build"))) << text;
        } else if (configured) {
            if (root) {
                EXPECT_TRUE(contains(text, "QV_RUN_ON_MACHINE=1: the agent runs as root on this machine")) << text;
            }
            EXPECT_FALSE(fs::exists(scratch)) << "a scratch folder was made";
            EXPECT_EQ(agentUid, long(::geteuid()));
            EXPECT_TRUE(contains(text, closingLine("the agent", p.home + "/Library/Logs"))) << text;
        }
    }
}

// Another user's clone (built as root): one line that says what is wrong and what to do, and
// no CMake error. Here the user is nobody and the folders are root's. The way out is never one
// that this same line refuses: a home nobody cannot build in (its own is /nonexistent) is not named.
TEST(RunScriptE2E, ABuildFolderOfAnotherUserIsSaidInOneLine) {
    REQUIRE_ROOT_RUN();
    struct Case {
        const char* name;
        bool buildFolder;    // else only the project folder, root's
        std::string folder;  // under the project
        bool ownHome;        // else a home that does not exist, in a folder of root's
    };
    const std::string what = " belongs to root and nobody cannot write it; run scripts/run as root, or build in a "
                             "folder of your own: ";
    for (const Case& c : {Case{"build folder", true, "/build", true}, Case{"project folder", false, "", true},
                          Case{"a home nobody cannot write", true, "/build", false}}) {
        SCOPED_TRACE(c.name);
        RunProject p;
        if (!c.buildFolder) fs::remove_all(p.project + "/build");
        if (c.ownHome) {
            ASSERT_EQ(::chown(p.home.c_str(), ::getpwnam("nobody")->pw_uid, ::getpwnam("nobody")->pw_gid), 0);
        } else {
            p.env["HOME"] = p.file("no-home");
        }
        const std::string out = p.file("run.out");
        const pid_t pid = p.start(out, {}, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        ASSERT_GT(pid, 0);
        const int status = RunProject::ended(pid, 15);
        const std::string text = readAll(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << text;
        const std::string way = c.ownHome ? "BUILD_DIR=$HOME/qv-build scripts/run\n"
                                          : "BUILD_DIR=FOLDER/qv-build scripts/run, with FOLDER one that nobody can "
                                            "write (its home, " + p.file("no-home") + ", will not do)\n";
        EXPECT_EQ(text, "run: " + fs::canonical(p.project).string() + c.folder + what + way);
        EXPECT_FALSE(fs::exists(p.project + "/build/run.lock"));
    }
}

// The simulator's address file is in place, whole, before it says it listens: a reader that
// waits for the line (bench/tray_footprint) finds the file. Its output goes to a full pipe, so
// that it stops at the line it says first; the file must be there by then.
TEST(RunScriptE2E, TheSimulatorsAddressIsInPlaceBeforeItSaysItListens) {
    TempDir dir("qv-sim-url");
    const std::string urlFile = dir.file("url");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    size_t filled = 0;
    for (size_t chunk : {filler.size(), size_t(1)}) {
        ssize_t n;
        while ((n = ::write(out[1], filler.data(), chunk)) > 0) filled += size_t(n);
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);  // the simulator's writes wait

    std::string exe = QV_BINARY_DIR "/qv-provider-sim", flag = "--url-file", file = urlFile;
    char* argv[] = {exe.data(), flag.data(), file.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &fa, qvtest::SpawnAttributes().get(), argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    struct Ended {
        pid_t pid;
        int fd;
        bool reaped = false;
        ~Ended() {
            if (!reaped) ::kill(pid, SIGKILL);
            while (!reaped && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            ::close(fd);
        }
    } sim{pid, out[0]};

    // Until it waits to write to its output (or has ended): its system call, or, where that cannot
    // be read (a ptrace policy), where it waits.
    const std::string proc = "/proc/" + std::to_string(pid), writing = std::to_string(SYS_write) + " 0x1 ";
    const bool waits = waitForRun([&] {
        sim.reaped = sim.reaped || ::waitpid(pid, nullptr, WNOHANG) == pid;
        return sim.reaped || readAll(proc + "/syscall").starts_with(writing) ||
               contains(readAll(proc + "/wchan"), "pipe_write");
    }, 30);
    ASSERT_TRUE(waits) << "the simulator neither wrote nor ended";
    EXPECT_FALSE(sim.reaped) << "the simulator ended";
    const std::string url = readAll(urlFile);
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:") && url.ends_with("\n")) << "the address file holds: " << url;

    // What it was saying: that it listens, at that address.
    std::string said;
    char buf[4096];
    while (said.size() < filled || said.find('\n', filled) == std::string::npos) {
        pollfd pf{out[0], POLLIN, 0};
        if (::poll(&pf, 1, 10000) <= 0) break;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, size_t(n));
    }
    ASSERT_GT(said.size(), filled);
    said.erase(0, filled);
    EXPECT_EQ(said.substr(0, said.find('\n') + 1), "sim: listening on " + url);
}

} // namespace
