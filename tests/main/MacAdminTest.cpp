// MacAdmin through the scripted runner: the script travels only in the environment. The hand-over
// to root through root's real shell part, run by dash: whatever the user's process does to the
// handed-over file, root takes the bytes the tray wrote or nothing.
#include "main/MacAdmin.h"
#include "platform/Crypto.h"
#include "platform/SystemInfo.h"
#include "support/Orphans.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct EuidOnly : platform::SystemInfo {
    explicit EuidOnly(unsigned e) : e_(e) {}
    unsigned euid() const override { return e_; }
    std::string hostName() const override { return "host"; }
    std::string userName() const override { return "user"; }
    std::string consoleUser() const override { return "user"; }
    platform::OsVersion osVersion() const override { return {14, 0, 0}; }
    std::string platformUUID() const override { return ""; }
    double bootTime() const override { return 0; }
    unsigned e_;
};

// Sets a variable of this process's environment for the life of the object.
class AgentVariable {
public:
    AgentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~AgentVariable() {
        if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    AgentVariable(const AgentVariable&) = delete;
    AgentVariable& operator=(const AgentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

class MacAdminTest : public ::testing::Test {
protected:
    void runAs(unsigned euid) { previous_ = platform::setSystemInfo(std::make_shared<EuidOnly>(euid)); }
    void TearDown() override { platform::setSystemInfo(previous_); }

    qvtest::ScopedRunner runner_;
    std::shared_ptr<platform::SystemInfo> previous_;
    // Quotes, dollars, back-ticks and several lines must arrive exactly as written.
    const std::string script_ = "echo 'it'\"'\"'s' \"$HOME\" `id -u`\nprintf '%s\\n' \"a;b\" > /tmp/x\nexit 0";
};

TEST_F(MacAdminTest, UserSessionGoesThroughOsascriptWithOnlyTheScriptInItsEnvironment) {
    runAs(501);
    const auto cancelled = qvtest::failed(1, "0:151: execution error: User canceled. (-128)\n");
    runner_->on({"/usr/bin/osascript", "-e", qvtest::kAdminAppleScript}, cancelled);

    const auto r = MacAdmin::run(script_);

    EXPECT_EQ(r.exit, cancelled.exit);
    EXPECT_EQ(r.err, cancelled.err);
    const auto calls = runner_->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.timeout, 120);
    EXPECT_FALSE(call.stdinText.has_value());
    ASSERT_TRUE(call.environment.has_value());
    EXPECT_TRUE(call.environmentOnly);
    EXPECT_EQ(*call.environment, (std::map<std::string, std::string>{{"QVADM_SCRIPT", script_}}));
    for (const auto& arg : call.argv()) EXPECT_EQ(arg.find("printf '%s"), std::string::npos) << arg;
}

// osascript itself gets the user's text encoding, as the system sets it, to decode the script and
// the values it reads: nothing else of this process's, and nothing in another shape.
TEST_F(MacAdminTest, OsascriptKeepsOnlyTheUsersTextEncoding) {
    runAs(501);
    runner_->onTool("/usr/bin/osascript", qvtest::ok(qvtest::rootRan()));
    AgentVariable other("QV_AGENT_OWN", "x");
    for (const auto& [encoding, kept] : std::vector<std::pair<std::string, bool>>{
             {"0x1F5:0x0:0x2", true}, {"0x0:0x0:0x0", true}, {"0x1F5:0x0:0x2;x", false}, {"0x1F5:0x0", false},
             {"() { echo planted; }", false}}) {
        SCOPED_TRACE(encoding);
        AgentVariable cf("__CF_USER_TEXT_ENCODING", encoding);
        EXPECT_EQ(MacAdmin::run("true").exit, 0);
        auto expected = std::map<std::string, std::string>{{"QVADM_SCRIPT", "true"}};
        if (kept) expected.emplace("__CF_USER_TEXT_ENCODING", encoding);
        EXPECT_EQ(runner_->calls().back().environment, expected);
    }
}

TEST_F(MacAdminTest, RootRunsTheScriptDirectlyInRootsOwnEnvironment) {
    runAs(0);
    runner_->onTool("/bin/sh", qvtest::ok(qvtest::rootRan("ok\n")));

    const auto r = MacAdmin::run(script_, 7, {{"QV_VALUE", "a b"}});

    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    const auto calls = runner_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, 7);
    EXPECT_EQ(calls[0].argv(), qvtest::rootArgv(script_));
    EXPECT_TRUE(calls[0].environmentOnly);
    EXPECT_EQ(calls[0].environment, (std::map<std::string, std::string>{{"HOME", "/var/root"},
                                                                        {"PATH", MacAdmin::kRootPath},
                                                                        {"QV_VALUE", "a b"},
                                                                        {"TERM", "dumb"}}));
    EXPECT_FALSE(calls[0].stdinText.has_value());
}

TEST_F(MacAdminTest, TimeOutComesBackUnchanged) {
    runAs(501);
    runner_->on({"/usr/bin/osascript", "-e", qvtest::kAdminAppleScript}, qvtest::timedOut());
    const auto r = MacAdmin::run("true", 5);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(runner_->calls().at(0).timeout, 5);
}

// A root part succeeds only when root's shell said, before anything of root's, that it runs: a
// shell that ran nothing (as bash does with SHELLOPTS=noexec in its environment) ended with
// status 0 and said nothing. Either way root's shell starts.
TEST_F(MacAdminTest, ARootPartSucceedsOnlyWhenItsShellRan) {
    struct Case {
        const char* what;
        qvtest::Result answer;
        int exit;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"ran", qvtest::ok(qvtest::rootRan("done\n")), 0, "done\n"},
        {"ran, as osascript hands the output on", qvtest::ok(std::string(MacAdmin::kRunsLine) + "\rdone\n"), 0,
         "done\n"},
        {"ran and printed nothing", qvtest::ok(qvtest::rootRan()), 0, ""},
        {"said nothing", qvtest::ok(""), 1, ""},
        {"said something else", qvtest::ok("done\n"), 1, "done\n"},
        {"failed after it ran", qvtest::failed(3, "no\n", qvtest::rootRan("half\n")), 3, "half\n"},
    };
    for (unsigned euid : {501u, 0u}) {
        runAs(euid);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (euid ? " (osascript)" : " (as root)"));
            qvtest::ScopedRunner runner;
            runner->onTool(euid ? "/usr/bin/osascript" : "/bin/sh", c.answer);
            const auto r = MacAdmin::run("true");
            EXPECT_EQ(r.exit, c.exit);
            EXPECT_EQ(r.out, c.out);
            if (c.exit == 1) {
                EXPECT_THAT(r.err, HasSubstr("root's shell ran none of its text"));
            }
        }
        TearDown();
    }
}

// A value for root's shell has the name of a variable, and none of root's own: anything else
// starts nothing.
TEST_F(MacAdminTest, AValueOutOfItsShapeStartsNothing) {
    for (unsigned euid : {501u, 0u}) {
        runAs(euid);
        for (const std::string name : {"", "1A", "A-B", "A B", "A=B", "PATH", "HOME", "TERM", "QVADM_SCRIPT"}) {
            SCOPED_TRACE(name);
            const auto r = MacAdmin::run("true", 10, {{name, "x"}});
            EXPECT_EQ(r.exit, -1);
        }
        EXPECT_TRUE(runner_->calls().empty());
        TearDown();
    }
}

// One check for the names handed to root's shell, whichever way they travel: MacAdmin::run and an
// AppleScript of takeAndRunAppleScript's refuse a name out of its shape, one of root's own, the
// text encoding osascript reads or one of the AppleScript's own attributes, with the same line, and
// start nothing.
TEST_F(MacAdminTest, ANameForRootIsRefusedTheSameWayEitherWay) {
    runAs(501);
    const MacAdmin::Handover h{"/private/f", std::string(64, 'a'), 10, 501};
    auto line = [](const std::string& name) {
        return "Could not start root's part: no value may be named \"" + name + "\"";
    };
    auto throughTheAppleScript = [&](const std::string& name) {
        const std::string script =
            MacAdmin::takeAndRunAppleScript(h, "true\n", "QVT_FILE", "QVT_USER", "QVT_PASS", false, {"QV_OK", name});
        return MacAdmin::runAppleScript(script, {{"QVT_FILE", h.file}, {"QV_OK", "1"}, {name, "x"}}, 10);
    };
    for (const std::string name : {"", "1A", "A-B", "A B", "A=B", "A\nB", "PATH", "HOME", "TERM",
                                   "__CF_USER_TEXT_ENCODING"}) {
        SCOPED_TRACE(name);
        const auto direct = MacAdmin::run("true", 10, {{"QV_OK", "1"}, {name, "x"}});
        const auto viaScript = throughTheAppleScript(name);
        EXPECT_EQ(direct.exit, -1);
        EXPECT_EQ(direct.err, line(name));
        EXPECT_EQ(viaScript.exit, -1);
        EXPECT_EQ(viaScript.err, direct.err);
        EXPECT_EQ(viaScript.out, "");
    }
    // Each way's own attributes.
    for (const std::string name : {"QVT_FILE", "QVT_USER", "QVT_PASS"}) {
        SCOPED_TRACE(name);
        const auto viaScript = throughTheAppleScript(name);
        EXPECT_EQ(viaScript.exit, -1);
        EXPECT_EQ(viaScript.err, line(name));
    }
    EXPECT_EQ(MacAdmin::run("true", 10, {{"QVADM_SCRIPT", "x"}}).err, line("QVADM_SCRIPT"));
    EXPECT_TRUE(runner_->calls().empty());
}

// ---- the hand-over ----

const std::string kNotOwn = "the file was not handed over as the user's own plain file";
const std::string kNotPlain = "the handed-over file is not a plain file";
const std::string kChanged = "the handed-over file changed after it was written; it was not used";
const std::string kUnreadable = "the handed-over file could not be read";

std::string readAll(const std::string& file) {
    std::string text;
    platform::readFile(file, text);
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A body's lines that set $feeders to the numbers of the first copy's feeders: the processes that
// hold its slot, whose name has gone, as their input.
const std::string kFeedersOfTheFirstCopy =
    "feeders=\n"
    "for f in /proc/[0-9]*/fd/0; do\n"
    "  case \"$(readlink \"$f\" 2>/dev/null)\" in\n"
    "  \"$QVROOTDIR/1 (deleted)\") f=${f#/proc/}; feeders=\"$feeders ${f%%/*}\" ;;\n"
    "  esac\n"
    "done\n"
    "[ -n \"$feeders\" ] || { echo 'no feeder found' >&2; exit 3; }\n";

// The children of this process now (a process whose parent ends while an OrphanScope lives comes
// here).
std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> found;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readAll("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self) found.insert(static_cast<pid_t>(std::stoi(pid)));
    }
    return found;
}

// Whether every child of this process but those in `before` ends by itself, without a signal,
// within `bound`: a bound only a process that stays reaches. They are left for an OrphanScope to
// reap.
bool childrenEndByThemselves(const std::set<pid_t>& before, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (const pid_t pid : childrenOfThisProcess()) {
        if (before.count(pid)) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;  // reaped already
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        ::close(fd);
        if (ready != 1) {
            ADD_FAILURE() << "process " << pid << " of root's part is still running: "
                          << readAll("/proc/" + std::to_string(pid) + "/cmdline");
            return false;
        }
    }
    return true;
}

// The tray hands a file over; root's part runs as osascript would run it, with `then` writing
// root's copy to t/out. The user's process acts on the file before root's part starts, or at a
// barrier right after root's type and owner check: root's copy program runs t/swap, when the case
// wrote one, just before it opens the file.
class RootTakesAHandover : public ::testing::Test {
protected:
    void SetUp() override {
        platform::makeDirs(t, 0755);
        ASSERT_TRUE(platform::writeFileAtomic(rootOnly, "root's own secret\n", 0600));
    }
    // What a caller's environment could name for root's shell: a `cat` that says "planted" first
    // on a PATH (t/bin), and a start-up file that says it (t/rc).
    void plantTools() const {
        platform::makeDirs(t + "/bin", 0755);
        ASSERT_TRUE(platform::writeFileAtomic(t + "/bin/cat", "#!/bin/sh\necho planted\n", 0755));
        ASSERT_TRUE(platform::writeFileAtomic(t + "/rc", "echo planted\n", 0644));
    }
    // The stand-in that puts the barrier into root's copy program.
    std::map<std::string, std::string> barrier() const {
        const std::string open = "sysopen(my $in,", swap = "q{" + t + "/swap}";
        return {{open, "system(" + swap + ") if -x " + swap + "; " + open}};
    }

    struct Taken {
        platform::CommandResult r;
        int leftBehind = 0;  // processes root's part left running
    };
    Taken take(const MacAdmin::Handover& h, std::map<std::string, std::string> standIns = {}) {
        const std::string script = MacAdmin::takeAndRunAppleScript(h, "/bin/cat \"$QVCOPY\" >'" + out + "'\n",
                                                                    "QVT_FILE", "QVT_USER", "QVT_PASS");
        const auto root = qvtest::rootShell(script, {{"QVT_FILE", h.file}, {"QVT_USER", "admin"}, {"QVT_PASS", "pw"}});
        standIns.merge(barrier());
        qvtest::OrphanScope orphans;
        Taken taken;
        taken.r = qvtest::runAsRoot(root, 20, standIns);
        taken.leftBehind = orphans.end();
        return taken;
    }
    // What the user's process swaps in at the barrier, prepared at t/swapin.
    void swapAfterTheCheck(const std::string& file) {
        ASSERT_TRUE(platform::writeFileAtomic(t + "/swap", "#!/bin/sh\n/bin/mv -f '" + t + "/swapin' '" + file + "'\n",
                                              0755));
    }
    std::string rootTmp() const { return platform::path("/private/tmp"); }

    PlatformSandbox sb;
    std::string t = sb.tempDir() + "/t";
    std::string out = t + "/out", rootOnly = t + "/root-only";
};

TEST_F(RootTakesAHandover, RootTakesTheTraysBytesOrNothingWhateverTheUserDoesToTheFile) {
    const std::string data = "the tray's own bytes: $(touch /tmp/x) 'q' \"d\"\n";
    const std::string evil = "echo evil\n";
    auto salted = [](const std::string& f, const std::string& body) { return readAll(f).substr(0, 65) + body; };
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> act;
        std::string refusal;  // "" when root takes the tray's bytes
        bool needsRoot = false;  // another user's file or a device
    };
    const std::vector<Case> cases = {
        {"nothing", [&](const std::string&) {}, ""},
        {"the same bytes in a new file",
         [&](const std::string& f) {
             const std::string bytes = readAll(f);
             ::unlink(f.c_str());
             ASSERT_TRUE(platform::writeFileAtomic(f, bytes, 0600));
         },
         ""},
        {"a link to a root-only file",
         [&](const std::string& f) {
             ::unlink(f.c_str());
             ASSERT_EQ(::symlink(rootOnly.c_str(), f.c_str()), 0);
         },
         kNotOwn},
        {"a hard link to another user's file",
         [&](const std::string& f) {
             ASSERT_TRUE(platform::writeFileAtomic(t + "/others", salted(f, data), 0600));
             ASSERT_EQ(::chown((t + "/others").c_str(), 65534, 65534), 0);
             ::unlink(f.c_str());
             ASSERT_EQ(::link((t + "/others").c_str(), f.c_str()), 0);
         },
         kNotOwn, true},
        {"a folder",
         [&](const std::string& f) {
             ::unlink(f.c_str());
             ::mkdir(f.c_str(), 0700);
         },
         kNotOwn},
        {"removed", [&](const std::string& f) { ::unlink(f.c_str()); }, kNotOwn},
        {"other content", [&](const std::string& f) { std::ofstream(f, std::ios::trunc) << evil; },
         kChanged},
        {"other content, the random line and the length kept",
         [&](const std::string& f) {
             const std::string bytes = salted(f, evil + std::string(data.size() - evil.size(), '#'));
             std::ofstream(f, std::ios::trunc) << bytes;
         },
         kChanged},
        {"the same bytes with more behind them",
         [&](const std::string& f) { std::ofstream(f, std::ios::app) << evil; }, kChanged},
        {"the folder swapped for a link to a folder with a file of that name",
         [&](const std::string& f) {
             const std::string folder = f.substr(0, f.rfind('/'));
             platform::makeDirs(t + "/decoy", 0700);
             ASSERT_TRUE(platform::writeFileAtomic(t + "/decoy/" + f.substr(f.rfind('/') + 1), salted(f, evil), 0600));
             ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0);
             ASSERT_EQ(::symlink((t + "/decoy").c_str(), folder.c_str()), 0);
         },
         kChanged},
        {"a FIFO",
         [&](const std::string& f) {
             ::unlink(f.c_str());
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         kNotOwn},
        {"a device",
         [&](const std::string& f) {
             ::unlink(f.c_str());
             ASSERT_EQ(::mknod(f.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0) << "a device like /dev/zero";
         },
         kNotOwn, true},
        // After root's check, root's copy opens the path once more: what it finds then is refused on
        // that descriptor, and a FIFO that no one will ever write to does not hold root up.
        {"a FIFO swapped in after root's check",
         [&](const std::string& f) {
             ASSERT_EQ(::mkfifo((t + "/swapin").c_str(), 0600), 0);
             swapAfterTheCheck(f);
         },
         kNotOwn},
        {"a device swapped in after root's check",
         [&](const std::string& f) {
             ASSERT_EQ(::mknod((t + "/swapin").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
             swapAfterTheCheck(f);
         },
         kNotOwn, true},
        {"a link swapped in after root's check",
         [&](const std::string& f) {
             ASSERT_EQ(::symlink(rootOnly.c_str(), (t + "/swapin").c_str()), 0);
             swapAfterTheCheck(f);
         },
         kUnreadable},
        {"another user's file swapped in after root's check",
         [&](const std::string& f) {
             ASSERT_TRUE(platform::writeFileAtomic(t + "/swapin", readAll(f), 0600));
             ASSERT_EQ(::chown((t + "/swapin").c_str(), 65534, 65534), 0);
             swapAfterTheCheck(f);
         },
         kNotOwn, true},
        {"other content swapped in after root's check",
         [&](const std::string& f) {
             ASSERT_TRUE(platform::writeFileAtomic(t + "/swapin", salted(f, evil), 0600));
             swapAfterTheCheck(f);
         },
         kChanged},
    };
    std::string skipped;
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what;
            continue;
        }
        SCOPED_TRACE(c.what);
        for (const char* f : {"/out", "/swap", "/swapin", "/others"}) std::filesystem::remove(t + f);
        std::filesystem::remove_all(t + "/decoy");
        platform::PrivateFolder folder("qvt-");
        const auto h = MacAdmin::handOver(folder, "file", data);
        ASSERT_TRUE(h);
        c.act(h->file);

        const Taken taken = take(*h);
        EXPECT_FALSE(taken.r.timedOut) << "root's part ended by itself";
        EXPECT_EQ(taken.leftBehind, 0);
        if (c.refusal.empty()) {
            EXPECT_EQ(taken.r.exit, 0) << taken.r.err;
            EXPECT_EQ(readAll(out), data);
        } else {
            EXPECT_NE(taken.r.exit, 0);
            EXPECT_THAT(taken.r.err, HasSubstr(c.refusal));
            EXPECT_FALSE(std::filesystem::exists(out)) << readAll(out);
        }
        // Root's folder is gone, and root changed nothing a link or a swapped folder led to.
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
        EXPECT_EQ(readAll(rootOnly), "root's own secret\n");
        if (std::filesystem::exists(t + "/decoy")) {
            EXPECT_THAT(readAll(t + "/decoy/file"), HasSubstr(evil));
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << "only root makes devices and other users' files: " << skipped;
}

// Bytes that are no secret (a program): anyone's plain file, taken whole, and nothing else.
TEST_F(RootTakesAHandover, AProgramIsTakenFromAnyonesPlainFileAndFromNothingElse) {
    const std::string program = t + "/program", bytes = "#!/bin/sh\necho program\n";
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string refusal;
        bool needsRoot = false;
    };
    const std::vector<Case> cases = {
        {"another user's plain file", [&] { ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0); }, "", true},
        {"a link to it",
         [&] {
             ASSERT_EQ(::rename(program.c_str(), (t + "/elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink((t + "/elsewhere").c_str(), program.c_str()), 0);
         },
         kNotPlain},
        {"a FIFO swapped in after root's check",
         [&] {
             ASSERT_EQ(::mkfifo((t + "/swapin").c_str(), 0600), 0);
             swapAfterTheCheck(program);
         },
         kNotPlain},
        {"another program", [&] { std::ofstream(program, std::ios::trunc) << "#!/bin/sh\necho evil\n"; }, kChanged},
    };
    std::string skipped;
    for (const auto& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) {
            skipped += c.what;
            continue;
        }
        SCOPED_TRACE(c.what);
        for (const char* f : {"/out", "/swap", "/swapin", "/elsewhere", "/program"}) std::filesystem::remove(t + f);
        ASSERT_TRUE(platform::writeFileAtomic(program, bytes, 0755));
        c.act();
        qvtest::OrphanScope orphans;
        const auto r = qvtest::runRootText(
            MacAdmin::withRootFolder("P=$(qv_copy_any_unsalted '" + program + "' " + platform::crypto::sha256Hex(bytes) +
                                     " " + std::to_string(bytes.size()) + ") || exit 1\n/bin/cat \"$P\" >'" + out +
                                     "'\n"),
            20, barrier());
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(orphans.end(), 0);
        if (c.refusal.empty()) {
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(readAll(out), bytes);
        } else {
            EXPECT_NE(r.exit, 0);
            EXPECT_THAT(r.err, HasSubstr(c.refusal));
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
    }
    if (!skipped.empty()) GTEST_SKIP() << "only root makes another user's file: " << skipped;
}

// Every word root's copy is given has its shape checked before anything opens a file: a word that
// is not an absolute path, a digest, a bound or a user id is refused, and no file is looked at.
TEST_F(RootTakesAHandover, AWordOutOfItsShapeIsRefusedBeforeAnyFileIsLookedAt) {
    platform::PrivateFolder folder("qvt-");
    const auto h = MacAdmin::handOver(folder, "file", "data\n");
    ASSERT_TRUE(h);
    const std::string sum = h->sha256, bound = std::to_string(MacAdmin::readBound(h->size)),
                      uid = std::to_string(::geteuid());
    struct Case {
        std::string file, sum, bound, owner, refusal;
    };
    const std::vector<Case> cases = {
        {"-delete", sum, bound, uid, "no absolute path"},
        {"file", sum, bound, uid, "no absolute path"},
        {"", sum, bound, uid, "no absolute path"},
        {h->file, sum.substr(1), bound, uid, "no valid digest"},
        {h->file, sum + "0", bound, uid, "no valid digest"},
        {h->file, "A" + sum.substr(1), bound, uid, "no valid digest"},
        {h->file, "*" + sum.substr(1), bound, uid, "no valid digest"},
        {h->file, sum, "", uid, "no valid size"},
        {h->file, sum, "-1", uid, "no valid size"},
        {h->file, sum, "1e9", uid, "no valid size"},
        {h->file, sum, "4096 -o", uid, "no valid size"},
        {h->file, sum, bound, "", "no valid owner"},
        {h->file, sum, bound, "any", "no valid owner"},
        {h->file, sum, bound, "0 -o -true", "no valid owner"},
    };
    // Root's copy program looks at the file first: a stand-in for perl notes each start of it (the
    // program begins with its alarm), and none may come.
    const std::string calls = t + "/perl-calls";
    ASSERT_TRUE(platform::writeFileAtomic(
        t + "/perl", "#!/bin/sh\ncase \"$2\" in alarm*) echo started >>'" + calls + "' ;; esac\nexec /usr/bin/perl \"$@\"\n",
        0755));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " | " + c.sum + " | " + c.bound + " | " + c.owner);
        std::filesystem::remove(out);
        std::filesystem::remove(calls);
        const auto r = qvtest::runRootText(
            MacAdmin::withRootFolder("A=$(qv_copy_own_salted " + Shell::quote(c.file) + " " + Shell::quote(c.sum) + " " +
                                     Shell::quote(c.bound) + " " + Shell::quote(c.owner) + ") || exit 1\n"
                                     "/bin/cat \"$A\" >'" + out + "'\n"),
            20, {{"/usr/bin/perl", t + "/perl"}});
        EXPECT_EQ(r.exit, 1);
        EXPECT_THAT(r.err, HasSubstr(c.refusal));
        EXPECT_FALSE(std::filesystem::exists(calls)) << readAll(calls);
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
    }
    // The same words in their shapes are taken.
    std::filesystem::remove(calls);
    const auto r = qvtest::runRootText(
        MacAdmin::withRootFolder("A=$(qv_copy_own_salted " + Shell::quote(h->file) + " " + sum + " " + bound + " " + uid +
                                 ") || exit 1\n/bin/cat \"$A\" >'" + out + "'\n"),
        20, {{"/usr/bin/perl", t + "/perl"}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(readAll(out), "data\n");
    EXPECT_TRUE(std::filesystem::exists(calls));
}

// A copy that waits, with the bound made short on root's side of the stand-in: at the open (a
// FIFO opened as a stalled file system would be) or at the first look at the file (a stalled file
// system there). Root's part ends at the bound, leaves no process and no folder, and uses nothing.
TEST_F(RootTakesAHandover, RootsCopyEndsAtItsOwnBound) {
    const std::pair<std::string, std::string> shortBound = {"alarm " + std::to_string(MacAdmin::kCopySeconds) + ";",
                                                            "alarm 1;"};
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> act;
        std::map<std::string, std::string> standIns;
    };
    const std::vector<Case> cases = {
        {"the open",
         [&](const std::string& f) {
             ASSERT_EQ(::mkfifo((t + "/swapin").c_str(), 0600), 0);
             swapAfterTheCheck(f);
         },
         {shortBound, {"O_RDONLY | O_NONBLOCK", "O_RDONLY"}}},
        {"the look", [](const std::string&) {}, {shortBound, {"my @st = lstat", "sleep 30; my @st = lstat"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : {"/swap", "/swapin"}) std::filesystem::remove(t + f);
        platform::PrivateFolder folder("qvt-");
        const auto h = MacAdmin::handOver(folder, "file", "data\n");
        ASSERT_TRUE(h);
        c.act(h->file);
        const Taken taken = take(*h, c.standIns);
        EXPECT_FALSE(taken.r.timedOut) << "root's part ended by itself";
        EXPECT_NE(taken.r.exit, 0);
        EXPECT_THAT(taken.r.err,
                    HasSubstr("copy did not end within " + std::to_string(MacAdmin::kCopySeconds) + " seconds"));
        EXPECT_EQ(taken.leftBehind, 0);
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
    }
}

// Root's shell may come with the asking user's environment: a library path of the user's reaches
// no root program.
TEST_F(RootTakesAHandover, TheUsersEnvironmentReachesNoRootProgram) {
    platform::makeDirs(t + "/lib/Digest", 0755);
    ASSERT_TRUE(platform::writeFileAtomic(t + "/lib/Digest/SHA.pm",
                                          "package Digest::SHA; open(my $f, '>', '" + t + "/pwned'); 1;\n", 0644));
    platform::PrivateFolder folder("qvt-");
    const auto h = MacAdmin::handOver(folder, "file", "data\n");
    ASSERT_TRUE(h);
    const auto r = qvtest::runRootText(
        MacAdmin::withRootFolder("A=$(qv_copy_own_salted '" + h->file + "' " + MacAdmin::handoverArguments(*h) +
                                 ") || exit 1\n/bin/cat \"$A\" >'" + out + "'\n"),
        20, {}, {{"PERL5LIB", t + "/lib"}, {"PERLLIB", t + "/lib"}, {"PERL5OPT", "-MDigest::SHA"}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(readAll(out), "data\n");
    EXPECT_FALSE(std::filesystem::exists(t + "/pwned"));
}

// Root's shell may come with the asking user's PATH, ENV, BASH_ENV and CDPATH: a tool the body
// names without its path is the system's, no shell the body starts reads a start-up file of the
// user's, and `cd` goes where the body says.
TEST_F(RootTakesAHandover, TheUsersEnvironmentShapesNoToolTheBodyNames) {
    plantTools();
    platform::makeDirs(t + "/d", 0755);
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::string body, out;
    };
    const std::vector<Case> cases = {
        {"PATH", {{"PATH", t + "/bin:/usr/bin:/bin"}}, "echo system | cat\n", "system\n"},
        {"BASH_ENV", {{"BASH_ENV", t + "/rc"}}, "bash -c 'echo bash'\n", "bash\n"},
        // An interactive shell in a session of its own: at a terminal, one in the terminal's
        // session but not in its foreground would stop itself.
        {"ENV", {{"ENV", t + "/rc"}}, "setsid -w sh -ic 'echo sh' </dev/null 2>/dev/null\n", "sh\n"},
        {"CDPATH", {{"CDPATH", t}}, "cd \"$QVROOTDIR\" && mkdir d && cd d && [ \"$PWD\" = \"$QVROOTDIR/d\" ] && echo here\n",
         "here\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = qvtest::runRootText(MacAdmin::withRootFolder(c.body), 20, {}, c.environment);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
    }
}

// Root's shell starts from an environment of the agent's making, either way it starts (through
// osascript, whose `do shell script` hands osascript's environment on; directly when the agent is
// root) and whether root's /bin/sh is dash or bash (a Mac's, which takes exported functions and
// options from its environment before any line runs): nothing of the agent's own environment
// shapes what the body runs, and the body runs.
TEST_F(RootTakesAHandover, RootStartsFromAnEnvironmentOfItsOwn) {
    plantTools();
    platform::makeDirs(t + "/work/d", 0755);
    platform::makeDirs(t + "/cdpath/d", 0755);
    struct Case {
        const char* name;
        std::string value, body, out;
    };
    const std::vector<Case> cases = {
        {"BASH_FUNC_cat%%", "() { echo planted; }", "echo system | cat\n", "system\n"},
        {"SHELLOPTS", "noexec", "echo ran\n", "ran\n"},
        {"BASHOPTS", "nullglob", "echo /nonexistent/*\n", "/nonexistent/*\n"},
        {"ENV", t + "/rc", "setsid -w sh -ic 'echo sh' </dev/null 2>/dev/null\n", "sh\n"},
        {"BASH_ENV", t + "/rc", "bash -c 'echo bash'\n", "bash\n"},
        {"PATH", t + "/bin:/usr/bin:/bin", "echo system | cat\n", "system\n"},
        {"CDPATH", t + "/cdpath", "cd '" + t + "/work' && cd d && pwd\n", t + "/work/d\n"},
    };
    const std::string bash = qvtest::bashAsSh(t);
    for (const std::string& shell : {std::string("/usr/bin/dash"), bash}) {
        for (unsigned euid : {501u, 0u}) {
            sb.system().euidValue = euid;
            qvtest::ScopedRunner runner;
            runner->onTool("/usr/bin/osascript", [&](const platform::Command& c) {
                qvtest::RootRun how;
                how.shell = shell;
                how.timeout = 20;
                return qvtest::runAsRoot(qvtest::rootShell(c), how);
            });
            runner->onTool("/bin/sh", [&](const platform::Command& c) {
                platform::Command real = c;
                real.path = shell;
                return platform::makeRealCommandRunner()->run(real);
            });
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " with " + shell + (euid ? " through osascript" : " as root"));
                AgentVariable planted(c.name, c.value);
                const auto r = MacAdmin::run(c.body, 20);
                EXPECT_EQ(r.exit, 0) << r.err;
                EXPECT_EQ(r.out, c.out);
            }
        }
    }
}

// Root's part stopped by a signal to its whole group: HUP or INT, or TERM as a time-out sends it;
// or KILL, as a time-out sends it half a second later to a program that outlives TERM, when
// nothing of root's can clean up. The body has read its copy of the secret when the signal comes,
// and no byte of a copy is left in a file (a KILL may leave root's folder with its empty slots);
// but for KILL, no process stays and the parent ends with root's folder gone.
TEST_F(RootTakesAHandover, ASignalToRootsGroupLeavesNoCopy) {
    const std::string secret = "the admin's password\n";
    struct Case {
        const char* signal;
        int exit;  // the parent's, or 0 when nothing of root's runs after the signal
    };
    for (const Case& c : {Case{"HUP", 129}, Case{"INT", 130}, Case{"TERM", 143}, Case{"KILL", 0}}) {
        SCOPED_TRACE(c.signal);
        std::filesystem::remove(out);
        std::error_code none;  // before the first run, root's side has no /private/tmp yet
        for (const auto& e : std::filesystem::directory_iterator(rootTmp(), none)) std::filesystem::remove_all(e.path());
        platform::PrivateFolder folder("qvt-");
        const auto h = MacAdmin::handOver(folder, "secret", secret);
        ASSERT_TRUE(h);
        qvtest::OrphanScope orphans;
        const auto r = qvtest::runRootText(
            MacAdmin::withRootFolder(MacAdmin::takeCopyLine("A", Shell::quote(h->file), *h) + "/bin/cat \"$A\" >'" + out +
                                     "'\nkill -s " + c.signal + " 0\n/bin/sleep 20\n"),
            20);
        EXPECT_FALSE(r.timedOut);
        // After a KILL the members of the group come back to this process dead, for it to reap.
        const int ended = orphans.end();
        EXPECT_EQ(readAll(out), secret) << r.err;
        for (const auto& e : std::filesystem::recursive_directory_iterator(rootTmp()))
            EXPECT_FALSE(e.is_regular_file() && e.file_size() > 0) << e.path();
        if (c.exit) {
            EXPECT_EQ(ended, 0);
            EXPECT_EQ(r.exit, c.exit);
            EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
        }
    }
}

// Root's shell starts with root's own umask and in /, whatever the asking process's are (here 000
// and a folder of another user's): either way it starts and whether root's /bin/sh is dash or bash,
// a file root's text makes is no one else's to write, and a relative name is not the asker's.
TEST_F(RootTakesAHandover, RootsShellStartsWithRootsUmaskInTheRootFolder) {
    const std::string bash = qvtest::bashAsSh(t);
    const std::string others = qvtest::othersFolder(t), made = t + "/made";
    qvtest::AskerState asker(0, others);
    for (const std::string& shell : {std::string("/usr/bin/dash"), bash}) {
        for (unsigned euid : {501u, 0u}) {
            SCOPED_TRACE(shell + (euid ? " through osascript" : " as root"));
            sb.system().euidValue = euid;
            qvtest::ScopedRunner runner;
            runner->onTool("/usr/bin/osascript", [&](const platform::Command& c) {
                qvtest::RootRun how;
                how.shell = shell;
                return qvtest::runAsRoot(qvtest::rootShell(c), how);
            });
            runner->onTool("/bin/sh", [&](const platform::Command& c) {
                platform::Command real = c;
                real.path = shell;
                return platform::makeRealCommandRunner()->run(real);
            });
            std::filesystem::remove(made);
            const auto r = MacAdmin::run("umask; pwd; : >'" + made + "'\n", 20);
            EXPECT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(r.out, "0022\n/\n");
            EXPECT_EQ(qvtest::modeOf(made), 0644);
        }
    }
}

// Root's part signals no process by a number it noted: a feeder whose copy was read has ended,
// and an unrelated process given its number (in a PID namespace of the test's own, where numbers
// can be chosen) outlives root's part, with dash and with bash as sh.
TEST_F(RootTakesAHandover, NoProcessGivenAGoneFeedersNumberIsSignalled) {
    std::vector<std::string> unshare = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
    if (::geteuid() != 0) unshare.insert(unshare.begin() + 1, {"--user", "--map-root-user"});
    {
        platform::Command probe;
        probe.path = unshare[0];
        probe.args.assign(unshare.begin() + 1, unshare.end());
        probe.args.insert(probe.args.end(), {"/bin/sh", "-c", "echo $$ >/proc/sys/kernel/ns_last_pid"});
        probe.timeout = 30;
        const auto r = platform::makeRealCommandRunner()->run(probe);
        if (r.exit != 0) GTEST_SKIP() << "no PID namespace of the test's own here (" << r.err << ")";
    }
    const std::string program = t + "/program", bytes = "a program\n", pidFile = t + "/sleeper";
    ASSERT_TRUE(platform::writeFileAtomic(program, bytes, 0644));
    // The body takes a copy, notes its feeders (the processes holding the copy's slot, whose name
    // has gone, as their input), reads the copy and waits until they are gone; then the next
    // process, in a session of its own, gets the first one's number.
    const std::string body =
        "A=$(qv_copy_any_unsalted '" + program + "' " + platform::crypto::sha256Hex(bytes) + " " +
        std::to_string(bytes.size()) + ") || exit 1\n" +
        kFeedersOfTheFirstCopy +
        "/bin/cat \"$A\" >'" + out + "'\n"
        "for p in $feeders; do while [ -e \"/proc/$p\" ]; do /bin/sleep 0.01; done; done\n"
        "set -- $feeders\n"
        "echo \"$(($1 - 1))\" >/proc/sys/kernel/ns_last_pid\n"
        "/usr/bin/setsid /bin/sleep 1000 </dev/null >/dev/null 2>&1 &\n"
        "[ \"$!\" = \"$1\" ] || { echo \"the sleeper got $! and not $1\" >&2; exit 3; }\n"
        "echo \"$1\" >'" + pidFile + "'\n";
    std::string text = replaced(MacAdmin::withRootFolder(body), Shell::quote(MacAdmin::kRootFolderTemplate),
                                Shell::quote(rootTmp() + "/qvroot.XXXXXXXX"));
    std::filesystem::create_directories(rootTmp());
    ::chmod(rootTmp().c_str(), 01777);
    ASSERT_TRUE(platform::writeFileAtomic(t + "/root.sh", text, 0644));
    for (const std::string& shell : {std::string("/usr/bin/dash"), qvtest::bashAsSh(t)}) {
        SCOPED_TRACE(shell);
        for (const char* f : {"/out", "/sleeper"}) std::filesystem::remove(t + f);
        platform::Command c;
        c.path = unshare[0];
        c.args.assign(unshare.begin() + 1, unshare.end());
        // The namespace's first process runs root's part; the sleeper goes with the namespace.
        c.args.insert(c.args.end(), {"/usr/bin/dash", "-c",
                                     "'" + shell + "' '" + t + "/root.sh'; echo \"root's part: $?\"; "
                                     "kill -0 \"$(cat '" + pidFile + "')\" && echo survived"});
        c.timeout = 60;
        const auto r = platform::makeRealCommandRunner()->run(c);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.out, "root's part: 0\nsurvived\n") << r.err;
        EXPECT_EQ(readAll(out), bytes);
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
    }
}

// A refusal is told in its own line and nothing else, with bash as sh too (a Mac's /bin/sh):
// `do shell script` makes that the error the user or the technician reads. A Mac's bash 3.2 as sh
// prints a line for each job it ended by a signal; this machine's bash does so under its own name.
TEST_F(RootTakesAHandover, ARefusalIsItsOwnLineAlone) {
    const std::string bash = qvtest::bashAsSh(t);
    for (const std::string& shell : {std::string("/usr/bin/dash"), bash, std::string("/usr/bin/bash")}) {
        SCOPED_TRACE(shell);
        platform::PrivateFolder folder("qvt-");
        const auto h = MacAdmin::handOver(folder, "file", "data\n");
        ASSERT_TRUE(h);
        std::ofstream(h->file, std::ios::app) << "more\n";
        const std::string script = MacAdmin::takeAndRunAppleScript(*h, "true\n", "QVT_FILE",
                                                                    "QVT_USER", "QVT_PASS");
        qvtest::RootRun how;
        how.shell = shell;
        qvtest::OrphanScope orphans;
        const auto r = qvtest::runAsRoot(
            qvtest::rootShell(script, {{"QVT_FILE", h->file}, {"QVT_USER", "admin"}, {"QVT_PASS", "pw"}}), how);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, kChanged + "\n");
        EXPECT_EQ(orphans.end(), 0);
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
    }
}

// A KILL to root's parent shell alone, or to one feeder alone, with dash and with bash as sh: root's
// part ends by itself (the runner's bound is one only a hang reaches) and nothing of it stays. A
// feeder ended alone leaves the body its copy; after the parent's end the body goes on, reads a copy
// it took (that copy has gone) and ends, and the parent's KILL leaves at most root's folder with
// nothing in it but empty slots, FIFOs and the slots' marks.
TEST_F(RootTakesAHandover, AKillToTheParentOrAFeederAloneHangsNothing) {
    const std::string secret = "the admin's password\n";
    const std::string feeders = kFeedersOfTheFirstCopy;
    struct Case {
        const char* what;
        std::string after;  // the body's lines after it took copies A and B
        bool parentEnds;    // by itself
    };
    const std::vector<Case> cases = {
        {"one feeder", feeders + "set -- $feeders\nkill -s KILL \"$1\"\n/bin/cat \"$A\" >'" + out + "'\n", true},
        {"the parent", "/bin/cat \"$A\" >'" + out + "'\nkill -s KILL $$\n/bin/cat \"$B\" >/dev/null 2>&1\n", false},
    };
    for (const std::string& shell : {std::string("/usr/bin/dash"), qvtest::bashAsSh(t)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " with " + shell);
            std::filesystem::remove(out);
            std::error_code none;
            for (const auto& e : std::filesystem::directory_iterator(rootTmp(), none))
                std::filesystem::remove_all(e.path());
            platform::PrivateFolder folder("qvt-");
            const auto a = MacAdmin::handOver(folder, "a", secret), b = MacAdmin::handOver(folder, "b", secret);
            ASSERT_TRUE(a && b);
            qvtest::OrphanScope orphans;
            const auto before = childrenOfThisProcess();
            qvtest::RootRun how;
            how.shell = shell;
            how.timeout = 60;
            const auto r = qvtest::runRootText(
                MacAdmin::withRootFolder(MacAdmin::takeCopyLine("A", Shell::quote(a->file), *a) +
                                         MacAdmin::takeCopyLine("B", Shell::quote(b->file), *b) + c.after),
                how);
            EXPECT_FALSE(r.timedOut) << "root's part hung";
            EXPECT_EQ(readAll(out), secret) << r.err;
            EXPECT_TRUE(childrenEndByThemselves(before, std::chrono::seconds(60)));
            if (c.parentEnds) {
                EXPECT_EQ(r.exit, 0) << r.err;
                EXPECT_EQ(orphans.end(), 0);
                EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
                continue;
            }
            orphans.end();
            int folders = 0;
            for (const auto& e : std::filesystem::recursive_directory_iterator(rootTmp(), none)) {
                if (e.path().parent_path() == rootTmp()) {
                    ++folders;
                    EXPECT_TRUE(e.is_directory()) << e.path();
                } else {
                    EXPECT_TRUE(e.is_fifo() || e.is_directory() || (e.is_regular_file() && e.file_size() == 0))
                        << e.path();
                }
            }
            EXPECT_LE(folders, 1);
        }
    }
}

// Copies taken and never read, one larger than a pipe holds: root's part ends with its body all the
// same, and its feeders with it.
TEST_F(RootTakesAHandover, ACopyNeverReadHoldsNothingUp) {
    const std::string program = t + "/program", bytes(200 << 10, 'p');
    ASSERT_TRUE(platform::writeFileAtomic(program, bytes, 0644));
    platform::PrivateFolder folder("qvt-");
    const auto h = MacAdmin::handOver(folder, "file", "data\n");
    ASSERT_TRUE(h);
    for (const std::string& shell : {std::string("/usr/bin/dash"), qvtest::bashAsSh(t)}) {
        SCOPED_TRACE(shell);
        qvtest::RootRun how;
        how.shell = shell;
        how.timeout = 60;
        qvtest::OrphanScope orphans;
        const auto r = qvtest::runRootText(
            MacAdmin::withRootFolder("P=$(qv_copy_any_unsalted '" + program + "' " +
                                     platform::crypto::sha256Hex(bytes) + " " + std::to_string(bytes.size()) +
                                     ") || exit 1\n" + MacAdmin::takeCopyLine("A", Shell::quote(h->file), *h) +
                                     "echo taken\n"),
            how);
        EXPECT_FALSE(r.timedOut) << "root's part hung";
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, "taken\n");
        EXPECT_EQ(orphans.end(), 0);
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
    }
}

// The tray's prefix for macOS paths (QV_ROOT) comes from an environment the user sets: here it
// names a folder of the user's. Root's folder is named by root's text alone.
TEST_F(RootTakesAHandover, RootNamesItsFolderFromNothingTheTraySets) {
    const std::string users = t + "/users-own";
    platform::setRoot(users);
    platform::PrivateFolder folder("qvt-");
    const auto h = MacAdmin::handOver(folder, "file", "data\n");
    ASSERT_TRUE(h);
    const std::string script = MacAdmin::takeAndRunAppleScript(*h, "true\n", "QVT_FILE", "QVT_USER", "QVT_PASS");
    const auto root = qvtest::rootShell(script, {{"QVT_FILE", h->file}});
    EXPECT_THAT(MacAdmin::withRootFolder("true\n"), HasSubstr("/usr/bin/mktemp -d '/private/tmp/qvroot.XXXXXXXX'"));
    // The AppleScript hands root's text to root's shell as one quoted word.
    for (const std::string& text : {script, root.text}) {
        EXPECT_THAT(text, HasSubstr("/usr/bin/mktemp -d "));
        EXPECT_THAT(text, HasSubstr("/private/tmp/qvroot.XXXXXXXX"));
        EXPECT_THAT(text, Not(HasSubstr(users)));
    }
}

// The random first line: the same bytes handed over twice have two digests, and a digest of the
// bare secret is on no command line. Nor is its length: root's text for secrets of 1, 37 and 300
// bytes differs only in the digest and the file's path.
TEST_F(RootTakesAHandover, NoCommandLineCarriesASecretsDigestOrLength) {
    std::string first;
    for (const std::string& secret : {std::string("s"), std::string(37, 'x'), std::string(300, 'y')}) {
        SCOPED_TRACE(secret.size());
        platform::PrivateFolder one("qvt-"), two("qvt-");
        const auto a = MacAdmin::handOver(one, "pw", secret), b = MacAdmin::handOver(two, "pw", secret);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->sha256, b->sha256);
        EXPECT_EQ(readAll(a->file).substr(65), secret);
        EXPECT_EQ(readAll(b->file).substr(65), secret);
        const std::string script = MacAdmin::takeAndRunAppleScript(*a, "true\n", "QVT_FILE", "QVT_USER", "QVT_PASS", true);
        const auto root = qvtest::rootShell(script, {{"QVT_FILE", a->file}, {"QVT_USER", "admin"}});
        for (const std::string& line : {script, root.text}) {
            EXPECT_THAT(line, Not(HasSubstr(platform::crypto::sha256Hex(secret))));
            EXPECT_THAT(line, Not(HasSubstr(secret + "\n")));
        }
        const std::string text = replaced(replaced(root.text, a->sha256, "<digest>"), a->file, "<file>");
        EXPECT_THAT(text, HasSubstr("<digest> 4096 " + std::to_string(::geteuid()) + ")"));
        if (first.empty()) first = text;
        EXPECT_EQ(text, first);
    }
}

// The caller's text takes two copies, sets a clean-up of its own and exits: each copy keeps its
// own bytes, a copy's path goes once it has been read, and root's folder goes all the same.
TEST_F(RootTakesAHandover, TheCallersTextReplacesNeitherACopyNorTheCleanUp) {
    platform::PrivateFolder folder("qvt-");
    const auto h = MacAdmin::handOver(folder, "file", "first\n");
    ASSERT_TRUE(h);
    const std::string program = t + "/program";
    ASSERT_TRUE(platform::writeFileAtomic(program, "second\n", 0644));
    const auto r = qvtest::runRootText(MacAdmin::withRootFolder(
        "A=$(qv_copy_own_salted '" + h->file + "' " + MacAdmin::handoverArguments(*h) + ") || exit 1\n"
        "B=$(qv_copy_any_unsalted '" + program + "' " + platform::crypto::sha256Hex("second\n") + " 7) || exit 1\n"
        "trap 'echo the caller cleans up' EXIT\n"
        "/bin/cat \"$A\" \"$B\" >'" + out + "'\n"
        "[ ! -e \"$A\" ] && echo read once\n"
        "exit 3\n"));
    EXPECT_EQ(r.exit, 3) << r.err;
    EXPECT_EQ(r.out, "read once\nthe caller cleans up\n");
    EXPECT_EQ(readAll(out), "first\nsecond\n");
    EXPECT_TRUE(std::filesystem::is_empty(rootTmp()));
}

} // namespace
