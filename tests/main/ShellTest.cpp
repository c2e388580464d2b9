// Shell against real children: time-outs, big output, input, environment, decoding.
#include "main/Shell.h"
#include "platform/Utf8.h"
#include "support/ForkedChild.h"
#include "support/ScriptedRunner.h"
#include "support/SignalState.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

class RealRunner : public ::testing::Test {
protected:
    void SetUp() override { previous_ = platform::setCommandRunner(platform::makeRealCommandRunner()); }
    void TearDown() override { platform::setCommandRunner(previous_); }

    static double since(steady_clock::time_point start) {
        return duration<double>(steady_clock::now() - start).count();
    }

private:
    std::shared_ptr<platform::CommandRunner> previous_;
};

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qv-shell-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Whether the process is gone or only a zombie waiting for its (new) parent.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The children these tests stop would otherwise live 30 s. A call that ends, or a process that is
// gone, well within that was stopped; how much within depends on how busy the machine is, so no
// bound here is tighter than this.
constexpr double kWellWithin = 20;

bool goneWithin(pid_t pid, double seconds = kWellWithin) {
    const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (steady_clock::now() < until) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return gone(pid);
}

// --- starting and stopping -------------------------------------------------------------------

TEST_F(RealRunner, ToolThatCannotStartReportsWhyAtOnce) {
    TempDir dir;
    const auto notExecutable = (dir.path() / "plain.txt").string();
    std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
    ::chmod(notExecutable.c_str(), 0644);

    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {(dir.path() / "missing-tool").string(), "No such file or directory"},
        {notExecutable, "Permission denied"},
        {dir.path().string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = steady_clock::now();
        const auto r = Shell::run(c.path, {"x"}, 30, std::string("input"));
        EXPECT_LT(since(start), kWellWithin);
        EXPECT_EQ(r.exit, -1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Could not start " + c.path + ": " + c.reason);
        EXPECT_FALSE(r.timedOut);
    }
}

TEST_F(RealRunner, PathIsNotSearched) {
    const auto r = Shell::run("sh", {"-c", "echo hi"});
    EXPECT_EQ(r.exit, -1);
    EXPECT_THAT(r.err, ::testing::StartsWith("Could not start sh: "));
}

TEST_F(RealRunner, ExitStatusOrSignalNumber) {
    EXPECT_EQ(Shell::run("/bin/sh", {"-c", "exit 3"}).exit, 3);
    EXPECT_EQ(Shell::run("/bin/sh", {"-c", "kill -KILL $$"}).exit, SIGKILL);
    const auto r = Shell::run("/bin/sh", {"-c", "echo out; echo err >&2"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timedOut);
}

TEST_F(RealRunner, TimeOutStopsTheWholeGroupAndKeepsEarlierOutput) {
    const auto start = steady_clock::now();
    // The background sleep holds stdout and stderr open: only stopping the group ends the call.
    const auto r = Shell::run("/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"}, 1);
    const double took = since(start);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exit, SIGTERM);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, kWellWithin);
    const pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(goneWithin(grandchild));
}

TEST_F(RealRunner, ChildIgnoringTerminateIsKilledAfterGrace) {
    const auto start = steady_clock::now();
    const auto r = Shell::run("/bin/sh", {"-c", "trap '' TERM; echo started; sleep 30"}, 1);
    const double took = since(start);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exit, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, kWellWithin);
}

TEST_F(RealRunner, DescendantHoldingPipesAfterChildExitCannotOutlastDeadline) {
    const auto start = steady_clock::now();
    // The child exits at once; its background descendant keeps the pipes open. The call was cut
    // short at the deadline, so it says so, with the child's own status.
    const auto r = Shell::run("/bin/sh", {"-c", "sleep 30 & echo $!; exit 4"}, 1);
    EXPECT_LT(since(start), kWellWithin);
    EXPECT_EQ(r.exit, 4);
    EXPECT_TRUE(r.timedOut);
    const pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << r.out;
    EXPECT_TRUE(goneWithin(grandchild));
}

TEST_F(RealRunner, ZeroOrInvalidTimeOutStillEnds) {
    for (double t : {0.0, -5.0, std::nan("")}) {
        const auto start = steady_clock::now();
        const auto r = Shell::run("/bin/sleep", {"30"}, t);
        EXPECT_TRUE(r.timedOut);
        EXPECT_LT(since(start), kWellWithin);
    }
}

// --- output, input, environment ---------------------------------------------------------------

TEST_F(RealRunner, OutputLargerThanAPipeOnBothStreams) {
    // Standard error is filled first: reading standard output to its end first would hang.
    const auto r = Shell::run(
        "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"}, 30,
        std::nullopt, std::nullopt, platform::OutputKeep::document());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, std::string(1048576, 'o'));
    EXPECT_EQ(r.err, std::string(1048576, 'e'));
}

// A child that prints without end (200 MB here) costs a caller of log-like output the first and
// last few hundred KiB: whole lines at both ends, and the count of what lay between.
TEST_F(RealRunner, EndlessOutputKeepsItsStartAndEndAndCountsTheRest) {
    const uint64_t lines = 12'336'188;  // of 17 bytes: 200 MiB
    const uint64_t errBytes = 20u << 20;
    const auto r = Shell::run("/bin/sh",
                              {"-c", "printf 'FIRST\\n'; yes 0123456789abcdef | head -n " + std::to_string(lines) +
                                         "; printf 'LAST\\n'; head -c " + std::to_string(errBytes) + " /dev/zero | tr '\\0' e >&2"},
                              600, std::nullopt, std::nullopt, platform::OutputKeep::ends());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exit, 0);
    const platform::OutputKeep keep;
    EXPECT_LE(r.out.size(), keep.head + keep.tail);
    EXPECT_GT(r.out.size(), keep.head + keep.tail - 2 * 17) << "whole lines of both ends are kept";
    EXPECT_EQ(r.out.size() + r.outDropped, 6 + lines * 17 + 5);
    EXPECT_EQ(r.out.rfind("FIRST\n0123456789abcdef\n", 0), 0u);
    EXPECT_EQ(r.out.substr(r.out.size() - 22), "0123456789abcdef\nLAST\n");
    size_t odd = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) odd += line != "0123456789abcdef" && line != "FIRST" && line != "LAST";
    EXPECT_EQ(odd, 0u) << "no line is made of two halves";
    EXPECT_EQ(r.err.size(), keep.head + keep.tail);
    EXPECT_EQ(r.err.size() + r.errDropped, errBytes);
    EXPECT_EQ(r.err, std::string(r.err.size(), 'e'));

    // Output that fits is whole and counts nothing.
    const auto small = Shell::run("/bin/sh", {"-c", "yes 0123456789abcdef | head -n 40000"}, 30, std::nullopt,
                                  std::nullopt, platform::OutputKeep::ends());
    EXPECT_EQ(small.out.size(), 40000u * 17);
    EXPECT_EQ(small.outDropped, 0u);
    EXPECT_EQ(small.errDropped, 0u);
}

// With no line end near, the cut falls between characters: no replacement character appears.
TEST_F(RealRunner, ACutWithoutLineEndsKeepsWholeCharacters) {
    // "x", a million "é" (two bytes each), "x": both cuts would split an "é".
    const auto r = Shell::run("/bin/sh", {"-c", "printf x; yes é | head -n 1000000 | tr -d '\\n'; printf x"}, 60,
                              std::nullopt, std::nullopt, platform::OutputKeep::ends());
    ASSERT_EQ(r.exit, 0);
    EXPECT_GT(r.outDropped, 0u);
    EXPECT_EQ(r.out.size() + r.outDropped, 2'000'002u);
    EXPECT_EQ(r.out.find("\uFFFD"), std::string::npos);
    EXPECT_EQ(r.out.rfind("x\u00E9\u00E9", 0), 0u);
    EXPECT_EQ(r.out.substr(r.out.size() - 5), "\u00E9\u00E9x");
}

// Output is whole unless the caller asks for the ends: one that parses what it reads gets the
// document as written, far past the ends' bound.
TEST_F(RealRunner, LongOutputIsWholeByDefault) {
    const auto r = Shell::run(
        "/bin/sh", {"-c", "printf '{\"apps\": \"'; head -c 3000000 /dev/zero | tr '\\0' a; printf '\"}'"}, 60);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.outDropped, 0u);
    const auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << r.out.size() << " bytes";
    EXPECT_EQ(parsed["apps"].get<std::string>().size(), 3'000'000u);
    EXPECT_EQ(Shell::lines("yes 0123456789abcdef | head -n 100000").size(), 100000u);
}

// Past the cap a stream fails the run, and at once: an endless writer is stopped, not waited for
// until its time-out. Up to the cap the output is whole.
TEST_F(RealRunner, OutputPastTheCapFailsTheRun) {
    // Reading the cap's 64 MiB took 17 s on a busy machine: the time-out is far from it.
    const auto endless = Shell::run("/usr/bin/yes", {}, 120);
    EXPECT_EQ(endless.exit, -1);
    EXPECT_FALSE(endless.timedOut) << "stopped only at its time-out";
    EXPECT_TRUE(endless.out.empty());
    EXPECT_GT(endless.outDropped, platform::OutputKeep{}.cap);
    EXPECT_EQ(endless.err, "/usr/bin/yes wrote more than 64 MiB of output: stopped");

    platform::OutputKeep keep;
    keep.cap = 1 << 20;
    struct Case {
        const char* line;
        int exit;
        size_t out;
    };
    const Case cases[] = {
        {"head -c 1048576 /dev/zero", 0, 1u << 20},
        {"head -c 1048577 /dev/zero", -1, 0},
        {"head -c 1048577 /dev/zero >&2; printf ok", -1, 0},
    };
    for (const auto& c : cases) {
        const auto r = Shell::run("/bin/sh", {"-c", c.line}, 30, std::nullopt, std::nullopt, keep);
        EXPECT_EQ(r.exit, c.exit) << c.line;
        EXPECT_EQ(r.out.size(), c.out) << c.line;
        EXPECT_FALSE(r.timedOut) << c.line;
    }
}

// Output past the cap stops the child's whole group, as a time-out does: a descendant that holds
// the pipes open goes with it.
TEST_F(RealRunner, OutputPastTheCapStopsTheWholeGroup) {
    TempDir dir;
    const auto pidFile = (dir.path() / "descendant").string();
    platform::OutputKeep keep;
    keep.cap = 1 << 20;
    const auto r = Shell::run("/bin/sh", {"-c", "sleep 30 & echo $! >" + Shell::quote(pidFile) + "; exec /usr/bin/yes"},
                              30, std::nullopt, std::nullopt, keep);
    EXPECT_EQ(r.exit, -1);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, "/bin/sh wrote more than 1 MiB of output: stopped");
    pid_t descendant = 0;
    std::ifstream(pidFile) >> descendant;
    ASSERT_GT(descendant, 0);
    EXPECT_TRUE(goneWithin(descendant));
    if (!gone(descendant)) ::kill(descendant, SIGKILL);
}

// The whole group is told to end before it is killed, as at a time-out: a descendant that tidies
// up on TERM gets the chance. It has set its trap before the output starts.
TEST_F(RealRunner, OutputPastTheCapTellsTheWholeGroupToEndFirst) {
    TempDir dir;
    const auto ready = (dir.path() / "ready").string(), mark = (dir.path() / "mark").string(),
               pidFile = (dir.path() / "descendant").string();
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    // It waits in `wait`, which a trapped signal ends at once. A foreground `sleep` would hold the
    // trap until it ended, and a TERM that came while the shell was starting it would leave it
    // running: the trap would wait past the KILL.
    const std::string descendant = "trap \"echo TERM >" + Shell::quote(mark) + "; exit 0\" TERM; echo $$ >" +
                                   Shell::quote(pidFile) + "; echo >" + Shell::quote(ready) +
                                   "; while :; do sleep 30 & wait $!; done";
    platform::OutputKeep keep;
    keep.cap = 1 << 20;
    const auto r = Shell::run(
        "/bin/sh", {"-c", "/bin/sh -c " + Shell::quote(descendant) + " & read _ <" + Shell::quote(ready) + "; exec /usr/bin/yes"},
        30, std::nullopt, std::nullopt, keep);
    EXPECT_EQ(r.exit, -1);
    EXPECT_FALSE(r.timedOut);
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(goneWithin(pid));
    if (!gone(pid)) ::kill(pid, SIGKILL);
    std::string said;
    std::ifstream(mark) >> said;
    EXPECT_EQ(said, "TERM") << "the descendant was killed without being told to end";
}

// Output read as one document is kept whole far past the ends' bound (a large inventory).
TEST_F(RealRunner, DocumentsAreReadWhole) {
    const auto parsed =
        Shell::json("printf '{\"apps\": \"'; head -c 3000000 /dev/zero | tr '\\0' a; printf '\"}'", 60);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["apps"].get<std::string>().size(), 3'000'000u);
}

TEST_F(RealRunner, InputIsWrittenWhileOutputIsRead) {
    const std::string big(4 << 20, 'x');
    auto r = Shell::run("/bin/cat", {}, 30, big, std::nullopt, platform::OutputKeep::document());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_EQ(r.out, big);
}

TEST_F(RealRunner, ChildLeavingEarlyDoesNotStopUsOverUnreadInput) {
    const std::string big(8 << 20, 'x');
    auto r = Shell::run("/usr/bin/head", {"-c", "5"}, 30, big);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "xxxxx");
    EXPECT_FALSE(r.timedOut);
    r = Shell::run("/bin/true", {}, 30, big);
    EXPECT_EQ(r.exit, 0);
    EXPECT_FALSE(r.timedOut);
}

TEST_F(RealRunner, ChildrenGetTheDefaultBrokenPipeAction) {
    // "yes" ends by SIGPIPE (status 141) when head stops reading, as it would from a terminal.
    const auto r = Shell::run("/bin/sh", {"-c", "(yes; echo \"status $?\" >&2) | head -n 1 >/dev/null"}, 10);
    EXPECT_EQ(r.err, "status 141\n");
}

// An agent started by a parent that ignores signals (`nohup`, `&` in a script) or blocks them hands
// none of that on: a shell could not trap a signal ignored when it started, nor would a program
// end on it. Every child starts with each signal at its default and none blocked.
TEST_F(RealRunner, ChildrenStartWithEverySignalAtItsDefaultAndNoneBlocked) {
    qvtest::inChild([] {
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ASSERT_NE(::signal(sig, SIG_IGN), SIG_ERR);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ASSERT_EQ(::sigprocmask(SIG_BLOCK, &usr1, nullptr), 0);
        const auto r = Shell::run("/bin/cat", {"/proc/self/status"});
        EXPECT_EQ(qvtest::signalState(r.out), (qvtest::SignalState{0, 0})) << r.err;
    });
}

TEST_F(RealRunner, EmptyInputGivesEndOfFileAtOnce) {
    const auto start = steady_clock::now();
    const auto r = Shell::run("/bin/cat", {}, 30, std::string());
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(since(start), kWellWithin);
}

TEST_F(RealRunner, AbsentInputInheritsOurs) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "from-parent\n", 12), 12);
    ::close(fds[1]);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    const auto r = Shell::run("/bin/cat", {}, 10);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(r.out, "from-parent\n");
    EXPECT_FALSE(r.timedOut);
}

TEST_F(RealRunner, EnvironmentIsMergedOverOurs) {
    ::setenv("QV_SHELL_TEST_INHERITED", "inherited", 1);
    ::setenv("QV_SHELL_TEST_REPLACED", "old", 1);
    const auto r = Shell::run("/bin/sh", {"-c", "echo \"$PATH|$QV_SHELL_TEST_INHERITED|$QV_SHELL_TEST_REPLACED|$QV_NEW\""},
                              10, std::nullopt,
                              std::map<std::string, std::string>{
                                  {"PATH", "/qv/bin:/bin"}, {"QV_SHELL_TEST_REPLACED", "new"}, {"QV_NEW", "a b=c"}});
    EXPECT_EQ(r.out, "/qv/bin:/bin|inherited|new|a b=c\n");
    const auto plain = Shell::run("/bin/sh", {"-c", "echo \"$PATH|$QV_SHELL_TEST_REPLACED\""});
    EXPECT_EQ(plain.out, std::string(std::getenv("PATH")) + "|old\n");
    ::unsetenv("QV_SHELL_TEST_INHERITED");
    ::unsetenv("QV_SHELL_TEST_REPLACED");
}

// A child given an environment of its own gets that and nothing of ours, not even an empty PATH.
TEST_F(RealRunner, AnEnvironmentOfItsOwnHasNothingOfOurs) {
    ::setenv("QV_SHELL_TEST_INHERITED", "inherited", 1);
    const auto r = Shell::runInEnvironment("/usr/bin/env", {}, 10, {{"QV_NEW", "a b=c"}});
    EXPECT_EQ(r.out, "QV_NEW=a b=c\n");
    const auto none = Shell::runInEnvironment("/usr/bin/env", {}, 10, {});
    EXPECT_EQ(none.exit, 0);
    EXPECT_EQ(none.out, "");
    ::unsetenv("QV_SHELL_TEST_INHERITED");
}

TEST_F(RealRunner, InvalidUtf8IsReplacedNotRejected) {
    const auto r = Shell::run("/bin/sh", {"-c", "printf 'a\\377b\\300\\200c\\342\\202'; printf '\\303\\251' >&2"});
    EXPECT_EQ(r.out, "a\uFFFDb\uFFFD\uFFFDc\uFFFD");
    EXPECT_EQ(r.err, "\u00E9");
}

TEST_F(RealRunner, CallsOnManyThreadsShareNothing) {
    std::vector<std::thread> threads;
    std::vector<std::string> outs(6);
    for (size_t i = 0; i < outs.size(); ++i)
        threads.emplace_back([&, i] { outs[i] = Shell::sh("echo " + std::to_string(i) + "; sleep 0.2", 10); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], std::to_string(i));
}

// --- wrappers --------------------------------------------------------------------------------

TEST_F(RealRunner, ShTrimsAndLinesKeepInnerSpace) {
    EXPECT_EQ(Shell::sh("printf '\\n\\na\\n\\n'"), "a");
    EXPECT_EQ(Shell::sh("printf ' \\t\\302\\240x y\\342\\200\\250\\r\\n'"), "x y");
    EXPECT_EQ(Shell::sh("echo out; echo err >&2; exit 2"), "out");
    EXPECT_EQ(Shell::lines("printf 'x\\n   \\n  y\\n'"), (std::vector<std::string>{"x", "  y"}));
    EXPECT_EQ(Shell::lines("printf '\\n\\t\\n'"), std::vector<std::string>{});
    EXPECT_EQ(Shell::lines("printf 'a\\n\\n\\tb c\\n'"), (std::vector<std::string>{"a", "\tb c"}));
    EXPECT_EQ(Shell::asInt("echo 'pid -42 of 7'"), 42);
    EXPECT_EQ(Shell::asInt("echo none"), std::nullopt);
}

TEST_F(RealRunner, OkIsExitZeroWithinTheTimeOut) {
    EXPECT_TRUE(Shell::ok("true"));
    EXPECT_FALSE(Shell::ok("false"));
    EXPECT_FALSE(Shell::ok("exit 255"));
    // Ends with status 0 on SIGTERM, yet it was stopped: not a success.
    EXPECT_FALSE(Shell::ok("trap 'exit 0' TERM; sleep 30 & wait", 0.5));
}

TEST_F(RealRunner, JsonWantsAnObject) {
    struct Case {
        const char* command;
        std::optional<nlohmann::json> expected;
    } cases[] = {
        {"echo '{\"a\": [1, 2]}'", nlohmann::json{{"a", {1, 2}}}},
        {"echo '{\"a\": 1}'; exit 3", nlohmann::json{{"a", 1}}},
        {"echo '[1, 2]'", std::nullopt},
        {"echo '\"text\"'", std::nullopt},
        {"true", std::nullopt},
        {"echo '{\"a\": '", std::nullopt},
        {"echo 'not json'", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Shell::json(c.command), c.expected);
    }
}

TEST_F(RealRunner, QuotedTextSurvivesTheShell) {
    const std::string text = "it's \"$HOME\" `id` \\n; rm -rf / $(true)\nline two";
    EXPECT_EQ(Shell::sh("printf %s " + Shell::quote(text)), text);
}

TEST(ShellQuote, SingleQuoteForm) {
    EXPECT_EQ(Shell::quote(""), "''");
    EXPECT_EQ(Shell::quote("abc"), "'abc'");
    EXPECT_EQ(Shell::quote("it's"), "'it'\\''s'");
}

TEST(ShellNumbers, FirstInt) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    } cases[] = {
        {"-12", 12},
        {"no digits", std::nullopt},
        {"", std::nullopt},
        {"v10.15.7", 10},
        {"007 x", 7},
        {"9223372036854775807", INT64_MAX},
        {"99999999999999999999 1", std::nullopt},  // past 64 bits: nothing, not a wrapped number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Shell::firstInt(c.text), c.expected);
    }
}

TEST(ShellNumbers, FirstDouble) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    } cases[] = {
        {"load: 1.25 2", 1.25}, {"-3.5x", -3.5},     {"x .5", 0.5},          {"abc", std::nullopt},
        {"- 4", std::nullopt},  {"a-b 4", std::nullopt}, {"1e3 ms", 1000.0}, {"2e", 2.0},
        {"v1.2.3", 1.2},        {"0x10", 0.0},        {"5.", 5.0},            {". 3", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Shell::firstDouble(c.text), c.expected);
    }
}

TEST(ShellTime, EpochTruncatesTowardZero) {
    EXPECT_EQ(Shell::epoch(1700000000.9), 1700000000);
    EXPECT_EQ(Shell::epoch(-1.9), -1);
    EXPECT_EQ(Shell::epoch(std::nan("")), 0);
}

TEST(ShellFiles, ExistsFollowsLinks) {
    TempDir dir;
    const auto file = dir.path() / "file";
    std::ofstream(file) << "x";
    fs::create_symlink(file, dir.path() / "good-link");
    fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling-link");
    EXPECT_TRUE(Shell::exists(file.string()));
    EXPECT_TRUE(Shell::exists(dir.path().string()));
    EXPECT_TRUE(Shell::exists((dir.path() / "good-link").string()));
    EXPECT_FALSE(Shell::exists((dir.path() / "dangling-link").string()));
    EXPECT_FALSE(Shell::exists((dir.path() / "nothing").string()));
    EXPECT_FALSE(Shell::exists(""));
}

TEST(ShellProcess, PgrepArgumentsAndAnswer) {
    qvtest::ScopedRunner runner;
    runner->on({"/usr/bin/pgrep", "-ix", "Dock"}, qvtest::ok("123\n"));
    runner->on({"/usr/bin/pgrep", "-if", "zoom.us"}, qvtest::ok(" \n"));
    runner->on({"/usr/bin/pgrep", "-ix", "absent"}, qvtest::failed(1));
    runner->on({"/usr/bin/pgrep", "-if", "--", "-psn"}, qvtest::ok("9\n"));
    runner->on({"/usr/bin/pgrep", "-ix", "slow"}, qvtest::timedOut("5\n"));
    EXPECT_TRUE(Shell::processRunning("Dock", false));
    EXPECT_FALSE(Shell::processRunning("zoom.us", true));  // blank output
    EXPECT_FALSE(Shell::processRunning("absent", false));
    EXPECT_TRUE(Shell::processRunning("-psn", true));  // not read as an option
    EXPECT_FALSE(Shell::processRunning("slow", false));
    EXPECT_FALSE(Shell::processRunning("", true));  // would match every process
    for (const auto& call : runner->calls()) EXPECT_EQ(call.timeout, 10) << call.str();
    EXPECT_EQ(runner->calls().size(), 5u);
}

TEST_F(RealRunner, ProcessRunningWithRealPgrep) {
    if (!Shell::exists("/usr/bin/pgrep")) GTEST_SKIP() << "no pgrep here";
    EXPECT_FALSE(Shell::processRunning("qv-no-such-process-4711", false));
    // (A full-command search is not tried: a parallel test's own pgrep would match it.)
}

TEST(Utf8Repair, MaximalSubpartsBecomeOneReplacementEach) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"\u00E9\u20AC\U0001F600", "\u00E9\u20AC\U0001F600"},
        {"a\x80z", "a\uFFFDz"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},               // overlong
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},     // overlong three-byte
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},     // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", "\uFFFD"},                     // truncated at the end
        {"\xE2\x82x", "\uFFFDx"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xFF\xFE", "\uFFFD\uFFFD"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::utf8Repair(c.in), c.out);
    }
}

// The fake the other tests lean on: strict, ordered once-rules, regex lines.
TEST(ScriptedRunner, AnswersInOrderAndFailsOnTheUnexpected) {
    qvtest::ScopedRunner runner;
    runner->onSh("date +%s", qvtest::ok("1\n")).once();
    runner->onSh("date +%s", qvtest::ok("2\n")).once();
    runner->onSh("date +%s", qvtest::ok("3\n"));
    runner->onShMatching("defaults read .*", [](const platform::Command& c) { return qvtest::ok(c.args[1] + "\n"); });
    EXPECT_EQ(Shell::asInt("date +%s"), 1);
    EXPECT_EQ(Shell::asInt("date +%s"), 2);
    EXPECT_EQ(Shell::asInt("date +%s"), 3);
    EXPECT_EQ(Shell::asInt("date +%s"), 3);
    EXPECT_EQ(Shell::sh("defaults read x"), "defaults read x");
    EXPECT_EQ(runner->unusedOnceRules(), 0u);

    Shell::Result r;
    EXPECT_NONFATAL_FAILURE(r = Shell::run("/usr/sbin/scutil", {"--dns"}), "unexpected command: /usr/sbin/scutil --dns");
    EXPECT_EQ(r.exit, -1);
    EXPECT_EQ(r.err.rfind("Could not start /usr/sbin/scutil", 0), 0u);
    EXPECT_NONFATAL_FAILURE(Shell::sh("xdefaults read x"), "unexpected command");
    EXPECT_EQ(runner->calls().size(), 7u);
}

} // namespace
