// Network optimisation: the readings, the marked blocks in user.js and /etc/sysctl.conf (the
// administrator script run for real, but only on fixture copies under a temp folder), and the
// window's confirm, decline and apply.
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "selfhelp/MacNetOpt.h"
#include "selfhelp/SelfHelpTestEnv.h"
#include "support/ModeWatch.h"

#include <fstream>
#include <sys/stat.h>

using qvtest::UiDriver;
using ::testing::ElementsAre;

namespace shtest {
namespace {

const std::string kBlock = MacNetOpt::firefoxBlock;

TEST(NetOptText, Sizes) {
    EXPECT_EQ(MacNetOpt::sizeText(512), "512");
    EXPECT_EQ(MacNetOpt::sizeText(1023), "1023");
    EXPECT_EQ(MacNetOpt::sizeText(65536), "64 KB");
    EXPECT_EQ(MacNetOpt::sizeText(4194304), "4 MB");
    EXPECT_EQ(MacNetOpt::sizeText(8388608), "8 MB");
    EXPECT_EQ(MacNetOpt::sizeText(9000000), "9 MB");
}

TEST(NetOptText, OnlyWholeMarkedBlocksAreRemoved) {
    const std::string s = "# QV network tweaks", e = "# end QV network tweaks";
    const std::pair<std::string, std::string> cases[] = {
        {"a\n" + s + "\nk=1\n" + e + "\nb\n", "a\nb\n"},
        {"a\n" + s + "\nk=1\n", "a\n" + s + "\nk=1\n"},                   // no end marker: all kept
        {"x " + s + "\ny\n" + e + "\n", "x " + s + "\ny\n" + e + "\n"},  // markers inside lines are text
        {s + "\n1\n" + e + "\nmid\n" + s + "\n2\n" + e + "\n", "mid\n"},
        {s + "\nA\n" + s + "\nB\n" + e + "\n", s + "\nA\n"},  // an unfinished block before a whole one stays
        {"a\n" + s + "\n" + e, "a\n"},
        {"a\r\n" + s + "\r\nk=1\r\n" + e + "\r\nb\r\n", "a\r\nb\r\n"},
        {e + "\n" + s + "\n", e + "\n" + s + "\n"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MacNetOpt::withoutBlocks(in, s, e), out) << in;
}

TEST(NetOptText, FirefoxUserJs) {
    EXPECT_EQ(MacNetOpt::firefoxText("", false), kBlock);
    EXPECT_EQ(MacNetOpt::firefoxText("user_pref(\"a\", 1);\n", false), "user_pref(\"a\", 1);\n\n" + kBlock);
    const std::string once = MacNetOpt::firefoxText("user_pref(\"a\", 1);\n", false);
    EXPECT_EQ(MacNetOpt::firefoxText(once, false), once);  // optimising twice leaves one block
    EXPECT_EQ(MacNetOpt::firefoxText(once, true), "user_pref(\"a\", 1);");
    EXPECT_EQ(MacNetOpt::firefoxText("", true), "");
    // A file with a start marker and no end keeps all its text.
    const std::string broken = "// QV network tweaks\nuser_pref(\"mine\", 2);\n";
    EXPECT_EQ(MacNetOpt::firefoxText(broken, true), "// QV network tweaks\nuser_pref(\"mine\", 2);");
}

// Restoring takes out the block's lines; the end marker's line feed stays with the text after it.
TEST(NetOptText, FirefoxRestoreKeepsTheLineFeedAfterTheBlock) {
    const std::pair<std::string, std::string> cases[] = {
        {"A\n\n" + kBlock + "B\n", "A\n\n\nB"},
        {"A\n" + kBlock + "B\n", "A\n\nB"},
        {"A\r\n" + kBlock + "B\r\n", "A\r\n\nB"},
        {"A\n\n" + kBlock, "A"},
        {kBlock + "B\n", "B"},
        {"x // QV network tweaks\n// end QV network tweaks\n", "x // QV network tweaks\n// end QV network tweaks"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MacNetOpt::firefoxText(in, true), out) << in;
}

const std::string kPrelude =
    "umask 022\n"
    "f=/etc/sysctl.conf\n"
    "t=\"$f.qv-new\"\n"
    "[ -f \"$f\" ] || : > \"$f\"\n"
    "/bin/rm -f \"$t\"\n"
    "/usr/bin/awk '$0 == \"# QV network tweaks\" { for (i = 1; i <= n; i++) print b[i]; n = 1; b[1] = $0; next } n && "
    "$0 == \"# end QV network tweaks\" { n = 0; next } n { b[++n] = $0; next } { print } END { for (i = 1; i <= n; i++) "
    "print b[i] }' \"$f\" > \"$t\" || { /bin/rm -f \"$t\"; exit 1; }\n"
    "/bin/cat \"$t\" > \"$f\" && /bin/rm -f \"$t\"";
const std::string kOptimise =
    kPrelude +
    "\n"
    "printf '%s\\n' '# QV network tweaks' >> \"$f\"\n"
    "printf '%s\\n' 'kern.ipc.maxsockbuf=8388608' >> \"$f\"\n"
    "/usr/sbin/sysctl -w kern.ipc.maxsockbuf=8388608 >/dev/null 2>&1 || true\n"
    "printf '%s\\n' 'net.inet.tcp.autorcvbufmax=8388608' >> \"$f\"\n"
    "/usr/sbin/sysctl -w net.inet.tcp.autorcvbufmax=8388608 >/dev/null 2>&1 || true\n"
    "printf '%s\\n' 'net.inet.tcp.autosndbufmax=8388608' >> \"$f\"\n"
    "/usr/sbin/sysctl -w net.inet.tcp.autosndbufmax=8388608 >/dev/null 2>&1 || true\n"
    "printf '%s\\n' '# end QV network tweaks' >> \"$f\"";

TEST(NetOptScript, ExactText) {
    EXPECT_EQ(MacNetOpt::adminScript(false), kOptimise);
    EXPECT_EQ(MacNetOpt::adminScript(true), kPrelude);
}

// Runs the administrator script with a real shell on a copy under `dir`: the file it names
// (`f=`) is swapped for the copy, the live kernel changes for a no-op, and each tool of
// `standIns` for what runs in its place.
std::string runOnCopy(const std::string& dir, const std::string& script, const std::optional<std::string>& initial,
                      const std::map<std::string, std::string>& standIns = {}) {
    const std::string file = dir + "/sysctl.conf";
    if (initial) std::ofstream(file) << *initial;
    std::string s = script;
    s.replace(s.find("f=/etc/sysctl.conf"), std::string("f=/etc/sysctl.conf").size(), "f=" + file);
    for (size_t at; (at = s.find("/usr/sbin/sysctl -w")) != std::string::npos;) s.replace(at, 19, ": sysctl -w");
    EXPECT_EQ(s.find("/etc/"), std::string::npos);
    for (const auto& [tool, standIn] : standIns) {
        EXPECT_NE(s.find(tool), std::string::npos) << tool;
        for (size_t at = s.find(tool); at != std::string::npos; at = s.find(tool, at + standIn.size()))
            s.replace(at, tool.size(), standIn);
    }
    platform::Command command;
    command.path = "/bin/sh";
    command.args = {"-c", s};
    command.timeout = 120;  // a bound: a watched run looks at each step twice
    const auto r = platform::makeRealCommandRunner()->run(command);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::string out;
    platform::readFile(file, out);
    std::string leftover;
    EXPECT_FALSE(platform::readFile(file + ".qv-new", leftover));
    return out;
}

class NetOptTest : public SelfHelpTest {
protected:
    std::string profiles() { return sb.home() + "/Library/Application Support/Firefox/Profiles"; }
    void profile(const std::string& name, const std::optional<std::string>& userJs) {
        platform::makeDirs(profiles() + "/" + name);
        if (userJs) std::ofstream(profiles() + "/" + name + "/user.js") << *userJs;
    }
    std::string userJs(const std::string& name) {
        std::string s;
        platform::readFile(profiles() + "/" + name + "/user.js", s);
        return s;
    }
    void kernel(const char* key, qvtest::Result r) { runner->on({"/usr/sbin/sysctl", "-n", key}, r); }
};

TEST_F(NetOptTest, TheSystemEditKeepsEverythingButWholeBlocks) {
    const std::string dir = sb.tempDir();
    const std::string block =
        "# QV network tweaks\nkern.ipc.maxsockbuf=8388608\nnet.inet.tcp.autorcvbufmax=8388608\n"
        "net.inet.tcp.autosndbufmax=8388608\n# end QV network tweaks\n";
    const std::string kept = "# Local settings\nkern.maxfiles=65536\nkern.maxfilesperproc=32768\n";
    EXPECT_EQ(runOnCopy(dir, kOptimise, fixture("sysctl/conf-with-block.txt")), kept + block);
    EXPECT_EQ(runOnCopy(dir, kOptimise, std::nullopt), kept + block);  // twice: still one block
    EXPECT_EQ(runOnCopy(dir, kPrelude, std::nullopt), kept);
    ::unlink((dir + "/sysctl.conf").c_str());
    EXPECT_EQ(runOnCopy(dir, kOptimise, std::nullopt), block);  // a missing file is made
    // A block without its end marker is never taken for the rest of the file.
    const std::string unfinished = fixture("sysctl/conf-no-end-marker.txt");
    EXPECT_EQ(runOnCopy(dir, kPrelude, unfinished), unfinished);
    EXPECT_EQ(runOnCopy(dir, kOptimise, unfinished), unfinished + block);
}

// Root's edit with the worst umask a caller could pass on (000), every tool it calls watched
// (qvtest::ModeWatch): a sysctl.conf it makes is 0644, one that was there keeps its mode, and at
// no step may anyone else change the file or the scratch copy, nor a racer as nobody open either.
TEST_F(NetOptTest, NoOneElseCanChangeTheSystemFileOrItsScratchCopyAtAnyStep) {
    const std::string etc = sb.tempDir() + "/system", conf = etc + "/sysctl.conf";
    ::chmod(sb.tempDir().c_str(), 0755);  // within nobody's reach, as /etc is
    platform::makeDirs(etc, 0755);
    for (const auto& [initial, mode] : std::vector<std::pair<std::optional<std::string>, unsigned>>{
             {std::nullopt, 0644u}, {"kern.maxfiles=65536\n", 0644u}, {"kern.maxfiles=65536\n", 0600u}}) {
        SCOPED_TRACE(initial ? (mode == 0644 ? "there, 0644" : "there, 0600") : "missing");
        ::unlink(conf.c_str());
        if (initial) std::ofstream(conf) << *initial;
        qvtest::shapeAsSystemTree(etc);
        if (initial) ::chmod(conf.c_str(), mode);
        std::filesystem::remove_all(sb.tempDir() + "/watch");
        qvtest::ModeWatch watch(sb.tempDir() + "/watch", etc);
        std::map<std::string, std::string> standIns;
        for (const char* tool : {"/usr/bin/awk", "/bin/cat", "/bin/rm"}) standIns[tool] = watch.standIn(tool);
        {
            const qvtest::Umask anyone(0);
            runOnCopy(etc, MacNetOpt::adminScript(false), std::nullopt, standIns);
        }
        EXPECT_EQ(watch.findings(), "");
        const auto points = watch.points();
        EXPECT_NE(std::find(points.begin(), points.end(), "before awk"), points.end()) << "the scratch copy was seen";
        struct stat st {};
        ASSERT_EQ(::stat(conf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST_F(NetOptTest, ChecksTheKernelLimitsAndFirefox) {
    kernel("kern.ipc.maxsockbuf", ok("4194304\n"));
    kernel("net.inet.tcp.autorcvbufmax", ok("9000000"));
    kernel("net.inet.tcp.autosndbufmax", failed(1, "sysctl: unknown oid"));
    auto items = MacNetOpt::check();
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].current, "4 MB");
    EXPECT_EQ(items[0].recommended, "8 MB");
    EXPECT_FALSE(items[0].optimal);
    EXPECT_TRUE(items[1].optimal);
    EXPECT_EQ(items[2].current, "unknown");
    EXPECT_FALSE(items[2].optimal);
    EXPECT_EQ(items[3].current, "Firefox not found");
    EXPECT_TRUE(items[3].optimal);
    EXPECT_TRUE(items[4].optimal && items[5].optimal);
    EXPECT_FALSE(MacNetOpt::allOptimal(items));
    EXPECT_TRUE(MacNetOpt::allOptimal({}));
    EXPECT_EQ(runner->calls()[0].timeout, 10);

    profile("a.default", "user_pref(\"x\", 1);\n");
    profile("b.dev", "user_pref(\"x\", 1);\n\n" + kBlock);
    std::ofstream(profiles() + "/stray.txt") << "not a profile";
    items = MacNetOpt::check();
    EXPECT_EQ(items[3].current, "tuned");
    EXPECT_TRUE(items[3].optimal);
    profile("b.dev", "");
    EXPECT_EQ(MacNetOpt::check()[3].current, "default");
}

TEST_F(NetOptTest, ADeclinedPromptLeavesUserJsAndTheSystemAsTheyWere) {
    kernel("kern.ipc.maxsockbuf", ok("4194304"));
    kernel("net.inet.tcp.autorcvbufmax", ok("4194304"));
    kernel("net.inet.tcp.autosndbufmax", ok("8388608"));
    profile("a.default", "user_pref(\"mine\", 1);\n");
    onAdmin(kOptimise, failed(1, kDeclined)).once();
    auto w = NetworkOptimiseWindow::create();
    w->show();
    drain();
    EXPECT_EQ(w->status(), "3 settings could be improved.");
    auto cards = rows(*w->stack());
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_THAT(cards[0], ElementsAre("Max socket buffer", "4 MB  →  8 MB",
                                      "The ceiling for a connection's buffers. Raising it lets fast, high-latency links "
                                      "use a bigger TCP window."));
    EXPECT_EQ(cards[2][1], "✓ 8 MB");

    ui->answerNextAlert(platform::alertSecondButton);  // Cancel
    ASSERT_TRUE(UiDriver::pressKey(*w->window(), "\r"));
    EXPECT_EQ(ui->alerts().back().message, "Apply the recommended network optimisations?");
    EXPECT_EQ(ui->alerts().back().buttons, (std::vector<std::string>{"Optimise", "Cancel"}));
    EXPECT_EQ(w->status(), "3 settings could be improved.");
    EXPECT_TRUE(runner->callsTo("/bin/sh").empty());

    ui->answerNextAlert(platform::alertFirstButton);
    w->optimiseAction();
    EXPECT_EQ(w->status(), "Applying optimisations…");
    EXPECT_FALSE(buttonOf(*w, "Restore defaults")->enabled);
    drain();
    EXPECT_EQ(w->status(), "Left as it was — permission wasn't given.");
    EXPECT_TRUE(buttonOf(*w, "Optimise")->enabled);
    EXPECT_TRUE(buttonOf(*w, "Restore defaults")->enabled);
    EXPECT_EQ(userJs("a.default"), "user_pref(\"mine\", 1);\n");
    EXPECT_EQ(runner->callsTo("/bin/sh").back().timeout, 120);
}

TEST_F(NetOptTest, ApplyingWritesFirefoxAfterTheSystemStepAndRestoringTakesItBack) {
    kernel("kern.ipc.maxsockbuf", ok("8388608"));
    kernel("net.inet.tcp.autorcvbufmax", ok("8388608"));
    kernel("net.inet.tcp.autosndbufmax", ok("4194304"));
    profile("a.default", "user_pref(\"mine\", 1);\n");
    profile("b.empty", std::nullopt);
    onAdmin(kOptimise, ok());
    onAdmin(kPrelude, failed(1, "sed: /etc/sysctl.conf: Read-only file system")).once();
    onAdmin(kPrelude, ok());
    auto w = NetworkOptimiseWindow::create();
    drain();
    EXPECT_EQ(w->status(), "2 settings could be improved.");

    ui->answerNextAlert(platform::alertFirstButton);
    w->optimiseAction();
    drain();
    EXPECT_EQ(userJs("a.default"), "user_pref(\"mine\", 1);\n\n" + kBlock);
    EXPECT_EQ(userJs("b.empty"), kBlock);
    EXPECT_EQ(w->status(), "1 setting could be improved.");  // the check ran again

    ui->answerNextAlert(platform::alertFirstButton);
    w->restoreAction();
    EXPECT_EQ(ui->alerts().back().message, "Restore the Mac's default network settings?");
    EXPECT_EQ(w->status(), "Restoring defaults…");
    drain();
    EXPECT_EQ(w->status(), "The settings could not be changed: sed: /etc/sysctl.conf: Read-only file system");
    EXPECT_EQ(userJs("b.empty"), kBlock);  // untouched after the failure

    ui->answerNextAlert(platform::alertFirstButton);
    w->restoreAction();
    drain();
    EXPECT_EQ(userJs("a.default"), "user_pref(\"mine\", 1);");
    EXPECT_EQ(userJs("b.empty"), "");
}

} // namespace
} // namespace shtest
