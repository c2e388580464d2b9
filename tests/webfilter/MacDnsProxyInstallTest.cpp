// Installing, removing and handing the certificate over through the administrator prompt.
#include "DnsProxyTestUtil.h"
#include "main/Kind.h"
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/CommandRunner.h"
#include "platform/Crypto.h"
#include "support/ModeWatch.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sys/stat.h>

using namespace MacDnsProxy;
using namespace dnstest;

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        makeBase();
        // A small stand-in for the running executable, whose digest every install takes.
        ASSERT_TRUE(platform::writeFileAtomic(app, "BUILD", 0755));
        platform::setRunningExecutableForTests(app);
    }
    void TearDown() override { platform::setRunningExecutableForTests(std::nullopt); }
    PlatformSandbox sb;  // runs as user 501 "alice": the prompt goes through osascript
    qvtest::ScopedRunner runner;
    const std::string app = sb.tempDir() + "/Agent";
    const platform::crypto::DescriptorDigest build{platform::crypto::sha256Hex("BUILD"), 5};

    // An installation as the script leaves it: root's copy of a build of `version`, both
    // property lists naming it, a state file.
    void installCopy(const std::string& version = std::string(Kind::version)) {
        const std::string copy = local(agentExecutable());
        platform::makeDirs(copy.substr(0, copy.rfind('/')), 0755);
        ASSERT_TRUE(platform::writeFileAtomic(copy, "BUILD", 0755));
        put(agentBundle() + "/Contents/Info.plist", agentInfoPlist(version));
        put(plistPath(), launchdPlist(label(), copy, "--dns-proxy"));
        put(guardPlistPath(), launchdPlist(guardLabel(), copy, "--dns-guard"));
        put(statePath(), "{}");
    }

    // The script of the one administrator prompt that ran.
    std::string promptScript() {
        auto calls = runner->callsTo("/usr/bin/osascript");
        if (calls.size() != 1 || !calls[0].environment) return "";
        return calls[0].environment->at("QVADM_SCRIPT");
    }
};

TEST_F(Install, ScriptByteForByte) {
    // Root's part, inside the hand-over's frame (MacAdmin::withRootFolder).
    const std::string expected = R"S(set -e
# The web filter moves from the configuration profile to the local DNS forwarder: the old
# profile goes, the forwarder and its guard become launchd daemons that run root's own
# copy of the app, and the tray steers them through state.json.
umask 022
QVAPP=$(qv_copy_any_unsalted '/Applications/Q & A'\''s.app/Contents/MacOS/agent' 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 1234) || exit 1
/usr/bin/profiles remove -identifier uk.qvmssp.webfilter 2>/dev/null || true
BASE="@ROOT@/Library/Application Support/Quorvell/qvdns"
APP="@ROOT@/Library/Application Support/Quorvell/qvdns/bin/qvdns.app"
/bin/mkdir -p "$APP/Contents/MacOS"
/usr/sbin/chown root:wheel "@ROOT@/Library/Application Support/Quorvell" "$BASE" "$BASE/bin" "$APP" "$APP/Contents" "$APP/Contents/MacOS"
/bin/chmod 755 "@ROOT@/Library/Application Support/Quorvell" "$BASE" "$BASE/bin" "$APP" "$APP/Contents" "$APP/Contents/MacOS"
/bin/rm -f "$APP/Contents/MacOS/qvdns.new" "$APP/Contents/Info.plist.new" "$BASE/state.json.new" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist.new" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist.new"
/bin/cat "$QVAPP" > "$APP/Contents/MacOS/qvdns.new"
/usr/sbin/chown root:wheel "$APP/Contents/MacOS/qvdns.new"
/bin/chmod 755 "$APP/Contents/MacOS/qvdns.new"
/bin/mv -f "$APP/Contents/MacOS/qvdns.new" "$APP/Contents/MacOS/qvdns"
/bin/cat > "$APP/Contents/Info.plist.new" <<'QVINFO'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>qvdns</string>
  <key>CFBundleIdentifier</key><string>com.quorvell.qvdns</string>
  <key>CFBundleShortVersionString</key><string>@VERSION@</string>
  <key>CFBundleVersion</key><string>@VERSION@</string>
</dict></plist>
QVINFO
/usr/sbin/chown root:wheel "$APP/Contents/Info.plist.new"
/bin/chmod 644 "$APP/Contents/Info.plist.new"
/bin/mv -f "$APP/Contents/Info.plist.new" "$APP/Contents/Info.plist"
/bin/cat > "$BASE/state.json.new" <<'QVST'
{"doh_url":"https://doh.example/q","on":true,"resolver_ip":""}
QVST
/bin/cat > "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist.new" <<'QVPL'
<?xml version="1.0" encoding="UTF-8"?>
<!-- qvdns-v7 -->
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.quorvell.qvdns</string>
  <key>ProgramArguments</key><array><string>@ROOT@/Library/Application Support/Quorvell/qvdns/bin/qvdns.app/Contents/MacOS/qvdns</string><string>--dns-proxy</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>ProcessType</key><string>Background</string>
</dict></plist>
QVPL
/bin/cat > "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist.new" <<'QVGUARD'
<?xml version="1.0" encoding="UTF-8"?>
<!-- qvdns-v7 -->
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.quorvell.qvdns-guard</string>
  <key>ProgramArguments</key><array><string>@ROOT@/Library/Application Support/Quorvell/qvdns/bin/qvdns.app/Contents/MacOS/qvdns</string><string>--dns-guard</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>ProcessType</key><string>Background</string>
</dict></plist>
QVGUARD
/usr/sbin/chown root:wheel "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist.new" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist.new"
/bin/chmod 644 "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist.new" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist.new"
/bin/mv -f "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist.new" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist"
/bin/mv -f "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist.new" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist"
/usr/sbin/chown 'o'\''brien' "$BASE/state.json.new"
/bin/chmod 644 "$BASE/state.json.new"
/bin/mv -f "$BASE/state.json.new" "$BASE/state.json"
/bin/launchctl bootout system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist" 2>/dev/null || true
/bin/launchctl bootstrap system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist"
/bin/launchctl bootout system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist" 2>/dev/null || true
/bin/launchctl bootstrap system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist"
)S";
    const std::string script = installScript("/Applications/Q & A's.app/Contents/MacOS/agent",
                                             {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 1234},
                                             R"({"doh_url":"https://doh.example/q","on":true,"resolver_ip":""})", "o'brien");
    EXPECT_EQ(script, "#!/bin/sh\n" + MacAdmin::withRootFolder(replaceAll(
                                          replaceAll(expected, "@ROOT@", sb.root()), "@VERSION@", std::string(Kind::version))));
}

// The script itself, run by a real shell with the ownership changes and launchctl left out:
// root ends up with its own copy of this build, and the property lists name nothing else.
class InstallScriptRun : public Install {
protected:
    void SetUp() override {
        Install::SetUp();
        platform::makeDirs(userApp.substr(0, userApp.rfind('/')), 0777);
        ASSERT_TRUE(platform::writeFileAtomic(userApp, "BUILD", 0777));  // the user may swap this one
        platform::makeDirs(local("/Library/LaunchDaemons"), 0755);  // always there on a Mac
        platform::makeDirs(rootTmp, 0755);  // root's own temporary folders are made here, sticky as on a Mac
        ::chmod(rootTmp.c_str(), 01777);
    }
    // Runs the script that install() would hand to root for the running build "BUILD";
    // `profiles` runs in the place of the first tool root calls once it holds its checked copy.
    platform::CommandResult run(const std::string& profiles = ":") {
        return qvtest::runRootText(installScript(userApp, build, R"({"on":true})", "alice"), 20,
                                   {{"/usr/sbin/chown", ":"}, {"/bin/launchctl", ":"}, {"/usr/bin/profiles", profiles}});
    }
    const std::string userApp = sb.tempDir() + "/User's Apps/Agent.app/Contents/MacOS/agent";
    const std::string rootTmp = local("/private/tmp");
};

TEST_F(InstallScriptRun, RootRunsItsOwnCopyOfTheApp) {
    auto r = run();
    ASSERT_EQ(r.exit, 0) << r.err;

    const std::string copy = local(agentExecutable());
    std::string bytes;
    ASSERT_TRUE(platform::readFile(copy, bytes));
    EXPECT_EQ(bytes, "BUILD");
    EXPECT_EQ(bundleVersion(copy), Kind::version) << "the daemons compare their version against the copy";
    for (const std::string& folder : {copy.substr(0, copy.rfind('/')), local(agentBundle()), local(base() + "/bin"),
                                      local(base()), local("/Library/Application Support/Quorvell")}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const std::string& plist : {plistPath(), guardPlistPath()}) {
        const std::string text = get(plist);
        EXPECT_NE(text.find("<string>" + copy + "</string>"), std::string::npos) << plist;
        EXPECT_EQ(text.find("Agent.app"), std::string::npos) << "the user's app never reaches a root property list";
    }
    EXPECT_FALSE(copyStale());
    EXPECT_TRUE(std::filesystem::is_empty(rootTmp)) << "root's own folder is gone";
    // The tray's copy changing afterwards changes nothing that root runs.
    ASSERT_TRUE(platform::writeFileAtomic(userApp, "SWAPPED", 0777));
    ASSERT_TRUE(platform::readFile(copy, bytes));
    EXPECT_EQ(bytes, "BUILD");
}

// The owner of the app's folder puts another program at the app's path before root copies it:
// root installs nothing and changes nothing.
TEST_F(InstallScriptRun, AnotherProgramAtTheAppsPathIsNeverInstalled) {
    const std::string other = sb.tempDir() + "/other";
    ASSERT_TRUE(platform::writeFileAtomic(other, "EVILD", 0777));
    ASSERT_EQ(::rename(other.c_str(), userApp.c_str()), 0);
    auto r = run();
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("the handed-over file changed after it was written; it was not used"), std::string::npos)
        << r.err;
    EXPECT_FALSE(present(agentExecutable()));
    EXPECT_FALSE(present(agentExecutable() + ".new"));
    EXPECT_FALSE(present(plistPath()));
    EXPECT_FALSE(present(guardPlistPath()));
    EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
}

// The owner of the app's folder puts another program at the app's path once root holds its
// checked copy: root installs that copy, the running build's bytes, never the app's path again.
TEST_F(InstallScriptRun, AProgramPutAtTheAppsPathAfterRootsCopyIsNeverInstalled) {
    const std::string other = sb.tempDir() + "/other", swap = sb.tempDir() + "/swap";
    ASSERT_TRUE(platform::writeFileAtomic(other, "EVILD", 0777));
    ASSERT_TRUE(platform::writeFileAtomic(
        swap, "#!/bin/sh\nexec /bin/mv -f " + Shell::quote(other) + " " + Shell::quote(userApp) + "\n", 0755));
    auto r = run(Shell::quote(swap));
    ASSERT_EQ(r.exit, 0) << r.err;
    std::string atPath, installed;
    ASSERT_TRUE(platform::readFile(userApp, atPath));
    ASSERT_EQ(atPath, "EVILD") << "the other program never took the app's path";
    ASSERT_TRUE(platform::readFile(local(agentExecutable()), installed));
    EXPECT_EQ(installed, "BUILD");
    EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
}

// Root's texts run with the worst umask a caller could pass on (000), every tool they call
// watched (qvtest::ModeWatch): at no step may anyone but root change a file or folder under
// /Library, and a racer as nobody opens none of them for writing.
class InstallModes : public InstallScriptRun {
protected:
    void SetUp() override {
        InstallScriptRun::SetUp();
        // Within nobody's reach, as /Library is.
        ::chmod(sb.tempDir().c_str(), 0755);
        ::chmod(sb.root().c_str(), 0755);
    }
    platform::CommandResult runWatched(const std::string& text) {
        qvtest::shapeAsSystemTree(local("/Library"));
        watch = std::make_unique<qvtest::ModeWatch>(sb.tempDir() + "/watch", local("/Library"));
        qvtest::ModeWatch& w = *watch;
        const qvtest::Umask anyone(0);
        std::map<std::string, std::string> standIns;
        for (const char* tool : {"/bin/mkdir", "/bin/chmod", "/bin/mv", "/bin/rm"})
            if (text.find(tool) != std::string::npos) standIns[tool] = w.standIn(tool);
        const std::string cat = w.standIn("/bin/cat");
        for (const std::string call : {"/bin/cat >", "/bin/cat \"$QVAPP\""})
            if (text.find(call) != std::string::npos) standIns[call] = cat + call.substr(8);
        for (const std::string tool : {"/usr/sbin/chown", "/bin/launchctl", "/usr/bin/profiles"})
            if (text.find(tool) != std::string::npos) standIns[tool] = w.standIn("", tool.substr(tool.rfind('/') + 1));
        return qvtest::runRootText(text, 300, standIns);  // a bound: each step is watched twice
    }
    unsigned modeOf(const std::string& macPath) {
        struct stat st {};
        return ::lstat(local(macPath).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::unique_ptr<qvtest::ModeWatch> watch;
};

TEST_F(InstallModes, NoOneButRootCanChangeWhatTheInstallMakesAtAnyStep) {
    const struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"a first install", [] { std::filesystem::remove_all(local("/Library/Application Support/Quorvell")); }},
        {"over an earlier one", [this] { installCopy("1.0.0"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        std::filesystem::remove_all(sb.tempDir() + "/watch");
        const auto r = runWatched(installScript(userApp, build, R"({"on":true})", "alice"));
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(watch->findings(), "");
        const auto points = watch->points();
        for (const char* step : {"after mkdir", "before cat", "after chmod", "after mv", "after launchctl"})
            EXPECT_NE(std::find(points.begin(), points.end(), step), points.end()) << step;
        EXPECT_EQ(bundleVersion(local(agentExecutable())), Kind::version);
        for (const std::string& folder : {std::string("/Library/Application Support/Quorvell"), base(), base() + "/bin",
                                          agentBundle(), agentBundle() + "/Contents",
                                          agentBundle() + "/Contents/MacOS"})
            EXPECT_EQ(modeOf(folder), 0755u) << folder;
        EXPECT_EQ(modeOf(agentExecutable()), 0755u);
        for (const std::string& file : {agentBundle() + "/Contents/Info.plist", plistPath(), guardPlistPath(), statePath()})
            EXPECT_EQ(modeOf(file), 0644u) << file;
        EXPECT_EQ(get(statePath()), "{\"on\":true}\n");
        EXPECT_FALSE(copyStale());
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
    }
}

TEST_F(InstallModes, NoOneButRootCanChangeTheCertificateAtAnyStep) {
    const std::string b64 = platform::crypto::base64Encode(std::string("\x30\x82\x01\x0a", 4));
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier one" : "a first one");
        if (earlier) put(base() + "/ca.b64", "QUJD\n");
        std::filesystem::remove_all(sb.tempDir() + "/watch");
        const auto r = runWatched(caScript(b64));
        ASSERT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(watch->findings(), "");
        const auto points = watch->points();
        EXPECT_NE(std::find(points.begin(), points.end(), "before cat"), points.end());
        EXPECT_EQ(get(base() + "/ca.b64"), b64 + "\n");
        EXPECT_EQ(modeOf(base() + "/ca.b64"), 0644u);
    }
}

// Root is told the digest of the running build, not of what stands at its path by then.
TEST_F(Install, RootIsToldTheRunningBuildsDigest) {
    const std::string other = sb.tempDir() + "/other";
    ASSERT_TRUE(platform::writeFileAtomic(other, "EVILD", 0755));
    ASSERT_EQ(::rename(other.c_str(), app.c_str()), 0);
    runner->on({"/usr/bin/osascript", "-e", qvtest::kAdminAppleScript}, qvtest::ok(qvtest::rootRan()));
    EXPECT_EQ(install(true, "https://doh.example/q", ""), "");
    EXPECT_NE(promptScript().find("\nQVAPP=$(qv_copy_any_unsalted " + Shell::quote(app) + " " + build.sha256 +
                                  " 5) || exit 1\n"),
              std::string::npos);

    platform::setRunningExecutableForTests(sb.tempDir() + "/missing");
    EXPECT_EQ(install(true, "https://doh.example/q", ""), "Could not set up the DNS filter: the app cannot be read.");
    EXPECT_EQ(runner->callsTo("/usr/bin/osascript").size(), 1u);
}

TEST_F(Install, ApplyRewritesTheFileWithoutAPrompt) {
    installCopy();
    put(statePath(), R"({"on":false,"ca":"QUJD"})");
    EXPECT_EQ(apply(true, "https://doh.example/q", "10.0.0.1"), "");
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_TRUE(readState().on);
    EXPECT_EQ(readState().ca, "QUJD");
}

TEST_F(Install, ApplyInstallsWhenMissingStaleOrNotWritable) {
    const std::string copy = local(agentExecutable());
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"not installed", [] {}},
        {"older install", [&] { installCopy(); put(plistPath(), "<!-- qvdns-v6 -->"); }},
        {"file of another user or gone", [&] { installCopy(); ::unlink(local(statePath()).c_str()); }},
        // Daemons that run the user's app (an installation of an earlier build) or an old copy.
        {"runs the user's app",
         [&] {
             installCopy();
             put(plistPath(), launchdPlist(label(), "/Applications/Agent.app/Contents/MacOS/agent", "--dns-proxy"));
         }},
        {"guard runs the user's app",
         [&] {
             installCopy();
             put(guardPlistPath(), launchdPlist(guardLabel(), "/Applications/Agent.app/Contents/MacOS/agent", "--dns-guard"));
         }},
        {"copy of another version", [&] { installCopy("1.0.0"); }},
        {"copy missing", [&] { installCopy(); ::unlink(copy.c_str()); }},
    };
    for (const auto& c : cases) {
        qvtest::ScopedRunner r;
        for (const std::string& f : {plistPath(), guardPlistPath(), statePath(), agentBundle() + "/Contents/Info.plist"})
            ::unlink(local(f).c_str());
        c.arrange();
        r->on({"/usr/bin/osascript", "-e", qvtest::kAdminAppleScript}, qvtest::ok(qvtest::rootRan()));
        EXPECT_EQ(apply(true, "https://doh.example/q", ""), "") << c.name;
        auto calls = r->callsTo("/usr/bin/osascript");
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(calls[0].timeout, 90);
        const std::string script = calls[0].environment->at("QVADM_SCRIPT");
        EXPECT_NE(script.find(R"({"doh_url":"https://doh.example/q","on":true,"resolver_ip":""})"), std::string::npos);
        EXPECT_NE(script.find("/usr/sbin/chown 'alice' \"$BASE/state.json.new\""), std::string::npos);
    }
}

TEST_F(Install, PathsWithControlCharactersAreRefusedBeforeAnyPrompt) {
    for (const std::string& exe : {std::string("/Applications/A\nQVPL.app/Contents/MacOS/a"), std::string("/A\x01.app/x"),
                                  std::string("/A\xff.app/x")}) {
        qvtest::ScopedRunner none;  // any prompt fails the test
        platform::setRunningExecutableForTests(exe);
        EXPECT_EQ(install(true, "https://doh.example/q", ""),
                  "Could not set up the DNS filter: the app’s location has a control character in its name.");
    }
}

TEST_F(Install, PromptOutcomes) {
    const std::string longErr = "execution error: " + std::string(300, 'e');
    struct Case {
        platform::CommandResult result;
        std::string message;
    } cases[] = {
        {qvtest::failed(1, "0:12: execution error: User canceled. (-128)"), "DNS filter setup was cancelled."},
        {qvtest::failed(1, longErr), "Could not set up the DNS filter: " + longErr.substr(0, 160)},
        {qvtest::timedOut(), "Could not set up the DNS filter: "},
    };
    for (const auto& c : cases) {
        qvtest::ScopedRunner r;
        r->onShMatching(".*", qvtest::ok());
        r->on({"/usr/bin/osascript", "-e", qvtest::kAdminAppleScript}, c.result);
        EXPECT_EQ(install(true, "https://doh.example/q", ""), c.message);
    }
}

TEST_F(Install, RemoveQuotesEveryServiceName) {
    runner->on({"/usr/sbin/networksetup", "-listallnetworkservices"},
               qvtest::ok("An asterisk (*) denotes that a network service is disabled.\nBob's Wi-Fi\n*Off\nUSB LAN $(x)\n"));
    runner->on({"/usr/bin/osascript", "-e", qvtest::kAdminAppleScript}, qvtest::failed(1, "User canceled. (-128)"));
    EXPECT_EQ(remove(), "Cancelled.");
    const std::string script = promptScript();
    const std::string root = sb.root();
    EXPECT_EQ(script, "#!/bin/sh\n"
                      "/bin/launchctl bootout system \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns.plist\" 2>/dev/null || true\n"
                      "/bin/rm -f \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns.plist\"\n"
                      "/bin/launchctl bootout system \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist\" 2>/dev/null || true\n"
                      "/bin/rm -f \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist\"\n"
                      "/usr/sbin/networksetup -setdnsservers 'Bob'\\''s Wi-Fi' empty 2>/dev/null || true\n"
                      "/usr/sbin/networksetup -setdnsservers 'USB LAN $(x)' empty 2>/dev/null || true\n"
                      "/bin/rm -rf \"" + root + "/Library/Application Support/Quorvell/qvdns\"\n");
}

TEST_F(Install, CertificateGoesToARootOnlyFileThroughOnePrompt) {
    put(statePath(), R"({"on":true,"doh_url":"https://doh.example/q","keep":1})");
    const std::string b64 = platform::crypto::base64Encode(std::string("\x30\x82\x01\x0a", 4));
    runner->on({"/usr/bin/osascript", "-e", qvtest::kAdminAppleScript}, qvtest::ok(qvtest::rootRan()));
    EXPECT_TRUE(setCa(b64));
    auto j = nlohmann::json::parse(get(statePath()));
    EXPECT_EQ(j["ca"], b64) << "state.json keeps its format";
    EXPECT_EQ(j["keep"], 1);
    EXPECT_EQ(promptScript(), "#!/bin/sh\nset -e\numask 022\nBASE=\"" + local(base()) +
                                  "\"\n/bin/rm -f \"$BASE/ca.b64.new\"\n/bin/cat > \"$BASE/ca.b64.new\" <<'QVCA'\n" + b64 +
                                  "\nQVCA\n/usr/sbin/chown root:wheel \"$BASE/ca.b64.new\"\n/bin/chmod 644 \"$BASE/ca.b64.new\"\n"
                                  "/bin/mv -f \"$BASE/ca.b64.new\" \"$BASE/ca.b64\"\n");

    qvtest::ScopedRunner none;  // any prompt now fails the test
    EXPECT_FALSE(setCa("not base64\nQVCA\nrm -rf /"));
    EXPECT_EQ(nlohmann::json::parse(get(statePath()))["ca"], b64);
}

} // namespace
