// The Screen Sharing switch: when it acts, what it runs as root, and what it reports.
#include "rmm/MacScreenShare.h"

#include "main/Keychain.h"
#include "main/MacAdmin.h"
#include "platform/Crypto.h"
#include "rmm/JobsTestEnv.h"
#include "platform/Paths.h"
#include "support/RootAppleScript.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

using jobstest::trayKey;
using nlohmann::json;

namespace {

const std::string kick =
    "/System/Library/CoreServices/RemoteManagement/ARDAgent.app/Contents/Resources/kickstart";
// MacAdmin::run's: the script comes from the environment.
const std::string& rootStatement = qvtest::kAdminAppleScript;

// Root's part as osascript reports it: one that ran said so first.
platform::CommandResult result(int32_t exit, std::string err = "", bool timedOut = false) {
    platform::CommandResult r;
    r.exit = exit;
    r.out = qvtest::rootRan();
    r.err = std::move(err);
    r.timedOut = timedOut;
    return r;
}

TEST(MacScreenSharePassword, EightCharactersFromTheUnambiguousAlphabet) {
    const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
    ASSERT_EQ(alphabet.size(), 56u);
    std::set<char> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string pw = MacScreenShare::generatePassword();
        ASSERT_EQ(pw.size(), 8u);
        for (char c : pw) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << pw;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 56u);  // every symbol turns up in 16,000 draws
}

// The switch-on script once took the password itself: text must no longer fit where the path goes.
TEST(MacScreenShareScripts, SwitchOnTakesThePasswordFileNeverText) {
    using SwitchOn = decltype(&MacScreenShare::switchOnScript);
    EXPECT_FALSE((std::is_invocable_v<SwitchOn, std::string>));
    EXPECT_FALSE((std::is_invocable_v<SwitchOn, const char*>));
}

TEST(MacScreenShareScripts, SwitchOnAndOffScriptsAreExact) {
    const MacAdmin::Handover handover{"/tmp/qvss-a'b/vnc", std::string(64, 'c'), 99, 501};
    EXPECT_EQ(MacScreenShare::switchOnScript(MacScreenShare::PasswordFile(handover)),
              MacAdmin::withRootFolder(
                  "umask 077\n"
                  "QVVNC=$(qv_copy_own_salted '/tmp/qvss-a'\\''b/vnc' " + std::string(64, 'c') +
                  " 4096 501) || exit 1\n"
                  "/bin/cat \"$QVVNC\" > /Library/Preferences/com.apple.VNCSettings.txt || exit 1\n"
                  "/usr/sbin/chown root:wheel /Library/Preferences/com.apple.VNCSettings.txt || exit 1\n"
                  "/bin/chmod 600 /Library/Preferences/com.apple.VNCSettings.txt || exit 1\n"
                  "'" + kick +
                  "' -activate -configure -access -on -clientopts -setvnclegacy -vnclegacy yes -restart -agent -privs "
                  "-all >/dev/null 2>&1\n"
                  "/bin/launchctl enable system/com.apple.screensharing >/dev/null 2>&1 || true\n"
                  "/bin/launchctl bootstrap system /System/Library/LaunchDaemons/com.apple.screensharing.plist "
                  ">/dev/null 2>&1 || true\n"
                  "exit 0"));
    EXPECT_EQ(MacScreenShare::switchOffScript(),
              "/bin/launchctl bootout system /System/Library/LaunchDaemons/com.apple.screensharing.plist >/dev/null "
              "2>&1 || true\n"
              "/bin/launchctl disable system/com.apple.screensharing >/dev/null 2>&1 || true\n"
              "'" + kick + "' -deactivate -configure -access -off >/dev/null 2>&1 || true\n"
              "exit 0");
}

TEST(MacScreenShareScripts, PasswordInTheFormTheSystemKeepsIt) {
    // No password: the key itself. Only the first eight bytes count.
    EXPECT_EQ(MacScreenShare::vncSettings(""), "1734516E8BA8C5E2FF1C39567390ADCA\n");
    EXPECT_EQ(MacScreenShare::vncSettings("\x17\x34\x51\x6E\x8B\xA8\xC5\xE2"), "0000000000000000FF1C39567390ADCA\n");
    EXPECT_EQ(MacScreenShare::vncSettings("AbCd2345"), MacScreenShare::vncSettings("AbCd2345tail"));
    EXPECT_EQ(MacScreenShare::vncSettings("A"), "5634516E8BA8C5E2FF1C39567390ADCA\n");
}

class ScreenShare : public testing::Test {
protected:
    std::vector<platform::Command> rootRuns() { return env.runner->callsTo("/usr/bin/osascript"); }
    std::vector<json> credReports() {
        std::vector<json> out;
        for (const auto& r : env.server.requestsTo("/qvrmm/agent/vnc-cred")) out.push_back(r.json());
        return out;
    }
    std::optional<std::string> state() { return Keychain::get("qv-vnc-state"); }

    VirtualTime vt;
    jobstest::Env env;
};

TEST_F(ScreenShare, RunRootPassesTheScriptOnlyInTheEnvironment) {
    const std::pair<platform::CommandResult, bool> cases[] = {
        {result(0), true},
        {result(1, "execution error: User canceled. (-128)"), false},
        {result(0, "", true), false},
        {result(-1, "Could not start /usr/bin/osascript"), false},
    };
    for (const auto& [answer, ok] : cases) {
        env.runner->on("/usr/bin/osascript", answer);
        EXPECT_EQ(MacScreenShare::runRoot("echo 'secret'"), ok);
    }
    const auto calls = rootRuns();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", rootStatement}));
    EXPECT_EQ(calls[0].timeout, 60);
    EXPECT_TRUE(calls[0].environmentOnly);
    EXPECT_EQ(calls[0].environment, (std::map<std::string, std::string>{{"QVADM_SCRIPT", "echo 'secret'"}}));
}

TEST_F(ScreenShare, SwitchOnRunsOffTheCallersQueueOnceAndReportsThePassword) {
    // What root is handed while the prompt is up: the script, and the file it names.
    std::string fileSeen, fileText;
    mode_t fileMode = 0, folderMode = 0;
    env.runner->on("/usr/bin/osascript", [&](const platform::Command& c) {
        const std::string script = c.environment->at("QVADM_SCRIPT");
        const size_t from = script.find("qv_copy_own_salted '") + 20;
        fileSeen = script.substr(from, script.find('\'', from) - from);
        struct stat st {};
        if (::stat(fileSeen.c_str(), &st) == 0) fileMode = st.st_mode & 07777;
        if (::stat(fileSeen.substr(0, fileSeen.rfind('/')).c_str(), &st) == 0) folderMode = st.st_mode & 07777;
        platform::readFile(fileSeen, fileText);
        return result(0);
    });
    auto share = MacScreenShare::make();
    share->apply(true, trayKey);
    share->apply(true, trayKey);  // still waiting for the prompt: no second switch-on
    EXPECT_TRUE(rootRuns().empty());
    EXPECT_EQ(vt.dispatch().pending("qv.screenshare"), 1u);
    EXPECT_TRUE(share->attemptedThisLaunch());

    vt.runUntilIdle();
    const auto pw = Keychain::get("qv-vnc-pw");
    ASSERT_TRUE(pw.has_value());
    const auto runs = rootRuns();
    ASSERT_EQ(runs.size(), 1u);
    // Root is told the digest, the bound of its size and the owner of what was written.
    EXPECT_EQ(runs[0].environment->at("QVADM_SCRIPT"),
              MacScreenShare::switchOnScript(MacScreenShare::PasswordFile(
                  {fileSeen, platform::crypto::sha256Hex(fileText), fileText.size(), static_cast<unsigned>(::geteuid())})));
    // The password is in no argument and no script that a root shell would show on its command
    // line; it waited in a 0600 file in a private folder, gone once the prompt ended.
    for (const auto& arg : runs[0].args) EXPECT_EQ(arg.find(*pw), std::string::npos);
    for (const auto& [name, value] : *runs[0].environment) EXPECT_EQ(value.find(*pw), std::string::npos) << name;
    ASSERT_GE(fileText.size(), 65u);
    EXPECT_EQ(fileText.substr(65), MacScreenShare::vncSettings(*pw));  // behind the random line
    EXPECT_EQ(fileMode, 0600u);
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_EQ(fileSeen.rfind(env.tmp + "/qvss-", 0), 0u) << fileSeen;
    EXPECT_FALSE(std::filesystem::exists(fileSeen.substr(0, fileSeen.rfind('/'))));
    EXPECT_EQ(state(), "on");
    EXPECT_EQ(credReports(), (std::vector<json>{{{"password", *pw}}}));
    EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/vnc-cred")[0].header("authorization"), "Bearer " + trayKey);

    share->apply(true, trayKey);  // already on
    vt.runUntilIdle();
    EXPECT_EQ(rootRuns().size(), 1u);
}

// Root's switch-on script run by dash, the settings file in a temp folder, after the user's process
// rewrote the password file (the rest of what it may do to the file is MacAdmin's table, in
// tests/main): root writes only the password the tray wrote, or nothing.
TEST_F(ScreenShare, RootWritesOnlyThePasswordTheTrayWrote) {
    const std::string t = env.sandbox.tempDir() + "/t";
    std::filesystem::create_directories(t);
    const std::string settings = t + "/VNCSettings.txt";
    const std::vector<std::pair<bool, std::function<void(const std::string&)>>> cases = {
        {true, [](const std::string&) {}},
        {false, [](const std::string& f) { std::ofstream(f, std::ios::trunc) << "0000000000000000FF1C39567390ADCA\n"; }},
    };
    for (const auto& c : cases) {
        const bool written = c.first;
        const auto& swap = c.second;
        SCOPED_TRACE(written);
        Keychain::set("qv-vnc-state", std::nullopt);
        std::filesystem::remove(settings);
        env.runner->on("/usr/bin/osascript", [&](const platform::Command& c) {
            const std::string script = c.environment->at("QVADM_SCRIPT");
            const size_t from = script.find("qv_copy_own_salted '") + 20;
            swap(script.substr(from, script.find('\'', from) - from));
            return qvtest::runAsRoot(qvtest::rootShell(c), 30,
                                     {{MacScreenShare::vncSettingsPath, settings}, {"/usr/sbin/chown", ":"}});
        });
        auto share = MacScreenShare::make();
        share->apply(true, trayKey);
        vt.runUntilIdle();
        const auto pw = Keychain::get("qv-vnc-pw");
        ASSERT_TRUE(pw.has_value());
        if (written) {
            EXPECT_EQ(jobstest::readText(settings), MacScreenShare::vncSettings(*pw));
            EXPECT_EQ(state(), "on");
        } else {
            EXPECT_FALSE(std::filesystem::exists(settings));
            EXPECT_NE(state(), "on");
        }
        EXPECT_TRUE(std::filesystem::is_empty(platform::path("/private/tmp")));
    }
}

// Root's switch-on script run by dash where the password file cannot be written: Screen Sharing
// is not reported on, and no password goes to the service.
TEST_F(ScreenShare, APasswordFileThatCannotBeWrittenLeavesScreenSharingOff) {
    const std::string t = env.sandbox.tempDir() + "/t";
    const struct Case {
        const char* name;
        std::string settings;
        bool folderInItsPlace;
    } cases[] = {
        {"a folder in its place", t + "/VNCSettings.txt", true},
        {"no folder for it", t + "/missing/VNCSettings.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(t);
        std::filesystem::create_directories(c.folderInItsPlace ? c.settings : t);
        const std::string settings = c.settings;
        Keychain::set("qv-vnc-state", std::nullopt);
        std::string err;
        env.runner->on("/usr/bin/osascript", [&](const platform::Command& command) {
            auto r = qvtest::runAsRoot(qvtest::rootShell(command), 30,
                                       {{MacScreenShare::vncSettingsPath, settings}, {"/usr/sbin/chown", ":"}});
            err = r.err;
            return r;
        });
        auto share = MacScreenShare::make();
        share->apply(true, trayKey);
        vt.runUntilIdle();
        EXPECT_NE(err, "") << "the shell said why";
        EXPECT_NE(state(), "on");
        EXPECT_TRUE(credReports().empty());
        EXPECT_TRUE(std::filesystem::is_empty(platform::path("/private/tmp")));
    }
}

TEST_F(ScreenShare, CancelledSwitchOnIsNotRetriedUntilTheNextStartAndOnlyLoggedHere) {
    env.runner->on("/usr/bin/osascript", result(1, "execution error: User canceled. (-128)"));
    auto share = MacScreenShare::make();
    share->apply(true, trayKey);
    vt.runUntilIdle();
    EXPECT_EQ(rootRuns().size(), 1u);
    EXPECT_NE(state(), "on");
    EXPECT_TRUE(credReports().empty());
    EXPECT_TRUE(env.tmpLeft().empty()) << "the password file goes on a declined prompt too";
    const auto pw = Keychain::get("qv-vnc-pw");
    ASSERT_TRUE(pw.has_value());
    const std::string log = env.logText();
    EXPECT_NE(log.find("Screen Sharing was not switched on"), std::string::npos);
    EXPECT_EQ(log.find(*pw), std::string::npos);

    for (int i = 0; i < 3; ++i) share->apply(true, trayKey);
    vt.runUntilIdle();
    EXPECT_EQ(rootRuns().size(), 1u);

    // The next start tries again, with the password already stored.
    env.runner->on("/usr/bin/osascript", result(0));
    auto relaunched = MacScreenShare::make();
    relaunched->apply(true, trayKey);
    vt.runUntilIdle();
    EXPECT_EQ(state(), "on");
    EXPECT_EQ(credReports(), (std::vector<json>{{{"password", *pw}}}));
}

TEST_F(ScreenShare, SwitchOffRunsWhileTheStateIsOnAndRetriesAfterAFailure) {
    Keychain::set("qv-vnc-state", std::string("on"));
    env.runner->on("/usr/bin/osascript", result(1, "execution error: User canceled. (-128)"));
    auto share = MacScreenShare::make();
    share->apply(false, trayKey);
    vt.runUntilIdle();
    ASSERT_EQ(rootRuns().size(), 1u);
    EXPECT_EQ(rootRuns()[0].environment->at("QVADM_SCRIPT"), MacScreenShare::switchOffScript());
    EXPECT_EQ(state(), "on");

    env.runner->on("/usr/bin/osascript", result(0));
    share->apply(false, trayKey);
    vt.runUntilIdle();
    EXPECT_EQ(rootRuns().size(), 2u);
    EXPECT_EQ(state(), "off");

    share->apply(false, trayKey);
    vt.runUntilIdle();
    EXPECT_EQ(rootRuns().size(), 2u);
    EXPECT_TRUE(credReports().empty());
    EXPECT_FALSE(share->attemptedThisLaunch());
}

TEST_F(ScreenShare, OffWithNoStateDoesNothing) {
    auto share = MacScreenShare::make();
    share->apply(false, trayKey);
    EXPECT_EQ(vt.dispatch().pending("qv.screenshare"), 0u);
    vt.runUntilIdle();
    EXPECT_TRUE(env.runner->calls().empty());
    EXPECT_FALSE(state().has_value());
}

TEST_F(ScreenShare, OnOffOnAcrossARestartReusesTheFirstPassword) {
    env.runner->on("/usr/bin/osascript", result(0));
    auto first = MacScreenShare::make();
    first->apply(true, trayKey);
    vt.runUntilIdle();
    first->apply(false, trayKey);
    vt.runUntilIdle();
    EXPECT_EQ(state(), "off");
    first->apply(true, trayKey);  // same launch: already attempted
    vt.runUntilIdle();
    EXPECT_EQ(state(), "off");

    auto second = MacScreenShare::make();
    second->apply(true, trayKey);
    vt.runUntilIdle();
    EXPECT_EQ(state(), "on");
    const auto reports = credReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(reports[0]["password"], Keychain::get("qv-vnc-pw").value_or("?"));
}

TEST_F(ScreenShare, WorkQueuedForAGoneInstanceDoesNothing) {
    auto share = MacScreenShare::make();
    share->apply(true, trayKey);
    share.reset();
    vt.runUntilIdle();
    EXPECT_TRUE(env.runner->calls().empty());
}

} // namespace
