// The one-click repairs, restarts and clean-ups: one table over every member and the outcomes
// of the command that decides its text.
#include "tray/FixTestEnv.h"
#include "tray/MenuGolden.h"

#include "platform/Paths.h"
#include "selfhelp/MacSpace.h"
#include "tray/MacDrive.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace traytest {
namespace {

using qvtest::failed;
using qvtest::ok;

enum class Outcome { Success, Declined, Failed, TimedOut, Missing };
const char* name(Outcome o) {
    switch (o) {
    case Outcome::Success: return "success";
    case Outcome::Declined: return "-128";
    case Outcome::Failed: return "failure";
    case Outcome::TimedOut: return "time-out";
    case Outcome::Missing: return "missing tool";
    }
    return "";
}

qvtest::Result answer(Outcome o, const std::string& tool) {
    switch (o) {
    case Outcome::Success: return tool == "/usr/bin/osascript" ? ok(qvtest::rootRan()) : ok();
    case Outcome::Declined: return failed(1, "0:97: execution error: User canceled. (-128)");
    case Outcome::Failed: return failed(1, "something went wrong");
    case Outcome::TimedOut: return qvtest::timedOut();
    case Outcome::Missing: return qvtest::missing(tool);
    }
    return ok();
}

const std::string kDeclined = "Left as it was — the administrator prompt was declined.";
const std::string kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
const std::string kDate = "/bin/date '+%H:%M:%S'";
const std::string kClockScript =
    "/usr/sbin/systemsetup -setusingnetworktime on >/dev/null 2>&1 || true\n"
    "/usr/bin/sntp -sS 'time.apple.com' >/dev/null 2>&1 || /usr/bin/sntp -sS 'time.euro.apple.com' >/dev/null 2>&1 || "
    "true\n";

struct Member {
    std::string action, id, label, confirm;
    // The command whose outcome decides the text: "admin", or a tool's path, or "sh:" + a line.
    std::string decisive;
    std::vector<std::string> calls;  // every call of a successful run, in order (describe())
    std::string success, failure;    // failure: also a time-out and a missing tool
    bool admin() const { return decisive == "admin"; }
};

std::string sh(const std::string& line, int timeout = 30) { return "/bin/sh -c " + line + " @" + std::to_string(timeout); }

std::vector<Member> members(const std::string& home) {
    const std::string restartQ = "? It will close and reopen — save your work first.";
    return {
        {"fixSearch", "fix_search", "Rebuild the search index",
         "Rebuild the Spotlight search index? Use this if search has stopped finding files or apps. It re-indexes in "
         "the background and can take a little while. You'll be asked for an administrator password.",
         "admin",
         {"admin: /usr/bin/mdutil -E / >/dev/null 2>&1; /usr/bin/mdutil -i on / >/dev/null 2>&1; true\n @60"},
         "Rebuilding the search index now. It re-indexes in the background — search will be fully back to normal in "
         "a few minutes.",
         "Couldn't rebuild the search index."},
        {"fixAudioCalls", "fix_audio_calls", "Fix audio / mic / camera for calls",
         "Restart the Mac's audio and camera services? This fixes a mic, speaker or webcam that's stopped working in "
         "calls. Close your call app first. You'll be asked for an administrator password.",
         "admin",
         {"admin: /usr/bin/killall coreaudiod 2>/dev/null; /usr/bin/killall VDCAssistant 2>/dev/null; "
          "/usr/bin/killall AppleCameraAssistant 2>/dev/null; /usr/bin/killall 'UVCAssistant' 2>/dev/null; true\n "
          "@40"},
         "Restarted the audio and camera services. Reopen your call app and check your mic, speaker and camera.",
         "Couldn't restart the audio/camera services."},
        {"fixClock", "fix_clock", "Fix the clock (sync the time)", "", "admin",
         {sh(kDate), "admin: " + kClockScript + " @60", sh(kDate)},
         "Clock synced to Apple's time servers (was 09:00:00, now 09:00:05). Automatic time is on.",
         "Couldn't sync the clock."},
        {"resetDockFinder", "reset_dock_finder", "Restart the Dock & Finder",
         "Restart the Dock and Finder? The Dock and menu bar will blink for a second as they reload. Your open apps "
         "and files are not affected.",
         "/usr/bin/killall",
         {"/usr/bin/killall Dock @10", "/usr/bin/killall Finder @10"},
         "The Dock and Finder have been restarted.", "Couldn't restart the Dock and Finder."},
        {"resetLaunchServices", "reset_launch_services", "Fix 'Open With' (rebuild Launch Services)",
         "Fix which apps open your files? This rebuilds the Mac's list of apps so the right one opens each file and "
         "the “Open With” menu is tidy again. It's safe and takes a few seconds.",
         kLsregister,
         {kLsregister + " -kill -r -domain local -domain system -domain user @90", "/usr/bin/killall Finder @10"},
         "Rebuilt the list of apps. The right app should now open each file, and the “Open With” menu is tidied up.",
         "Couldn't rebuild the list of apps."},
        {"resetOneDrive", "reset_onedrive", "Reset OneDrive",
         "Reset OneDrive? This stops it, clears its cache and starts it again — the usual fix for sync that's stuck. "
         "Your files in OneDrive are safe; it just re-checks them.",
         "/usr/bin/open",
         {sh("/usr/bin/osascript -e 'tell application \"OneDrive\" to quit' 2>/dev/null"),
          "/usr/bin/killall OneDrive @10", "/usr/bin/open -a OneDrive @15"},
         "OneDrive has been reset and reopened. Sign in if it asks, and give it a few minutes to re-check your files.",
         "Couldn't reopen OneDrive after clearing its cache."},
        {"fixPrinters", "fix_printers", "Clear stuck print jobs",
         "Clear any stuck print jobs? This cancels documents waiting in the print queue so new ones can print. It "
         "won't remove your printers.",
         "/usr/bin/cancel",
         {sh("/usr/bin/lpstat -o 2>/dev/null"), "/usr/bin/cancel -a @30"},
         "Cleared 2 stuck print jobs. Try printing again.", "Couldn't clear the print queue."},
        {"fixTeams", "restart_teams", "Restart Microsoft Teams", "Restart Microsoft Teams" + restartQ,
         "sh:/usr/bin/open -a \"Microsoft Teams\" 2>/dev/null",
         {sh("/usr/bin/killall \"MSTeams\" 2>/dev/null"), sh("/usr/bin/killall \"Microsoft Teams\" 2>/dev/null"),
          sh("/usr/bin/open -a \"Microsoft Teams\" 2>/dev/null")},
         "Microsoft Teams is restarting.", "Couldn't reopen Microsoft Teams."},
        {"fixOutlook", "restart_outlook", "Restart Outlook", "Restart Outlook" + restartQ,
         "sh:/usr/bin/open -a \"Microsoft Outlook\" 2>/dev/null",
         {sh("/usr/bin/killall \"Microsoft Outlook\" 2>/dev/null"),
          sh("/usr/bin/open -a \"Microsoft Outlook\" 2>/dev/null")},
         "Outlook is restarting.", "Couldn't reopen Outlook."},
        {"fixOneDrive", "restart_onedrive", "Restart OneDrive", "Restart OneDrive" + restartQ,
         "sh:/usr/bin/open -a \"OneDrive\" 2>/dev/null",
         {sh("/usr/bin/killall \"OneDrive\" 2>/dev/null"), sh("/usr/bin/open -a \"OneDrive\" 2>/dev/null")},
         "OneDrive is restarting.", "Couldn't reopen OneDrive."},
        {"fixFinder", "restart_finder", "Restart Finder", "", "sh:/usr/bin/killall Finder 2>/dev/null",
         {sh("/usr/bin/killall Finder 2>/dev/null")}, "Finder has been restarted.", "Couldn't restart Finder."},
        {"fixTrash", "empty_trash", "Empty the Trash", "Empty the Trash? Items in it cannot be recovered afterwards.",
         "sh:/usr/bin/osascript -e 'tell application \"Finder\" to empty trash' 2>/dev/null",
         {sh("/usr/bin/osascript -e 'tell application \"Finder\" to empty trash' 2>/dev/null")},
         "The Trash has been emptied.", "Couldn't empty the Trash."},
        {"fixTeamsCache", "clear_teams_cache", "Fix Teams (clear cache)",
         "Close Microsoft Teams, clear its cache and reopen it? This often fixes Teams not loading or signing in. "
         "Your chats and files are safe.",
         "sh:/usr/bin/open -a \"Microsoft Teams\" 2>/dev/null",
         {sh("/usr/bin/killall \"MSTeams\" 2>/dev/null"), sh("/usr/bin/killall \"Microsoft Teams\" 2>/dev/null"),
          sh("/bin/rm -rf '" + home + "/Library/Application Support/Microsoft/Teams' 2>/dev/null"),
          sh("/bin/rm -rf '" + home + "/Library/Group Containers/UBF8T346G9.com.microsoft.teams' 2>/dev/null"),
          sh("/bin/rm -rf '" + home + "/Library/Containers/com.microsoft.teams2/Data/Library/Caches' 2>/dev/null"),
          sh("/usr/bin/open -a \"Microsoft Teams\" 2>/dev/null")},
         "Cleared the Teams cache and reopened Teams.", "Cleared the Teams cache, but couldn't reopen Teams."},
    };
}

// Answers every tool a member runs: the decisive one with the outcome, the rest as on a Mac.
void script(qvtest::ScriptedRunner& r, const Member& m, Outcome o) {
    if (m.admin()) r.onTool("/usr/bin/osascript", answer(o, "/usr/bin/osascript"));
    else if (m.decisive.rfind("sh:", 0) == 0)
        r.onSh(m.decisive.substr(3), o == Outcome::Missing ? failed(127, "sh: 1: not found") : answer(o, "/bin/sh"));
    else r.onTool(m.decisive, answer(o, m.decisive)).once();
    if (m.action == "resetDockFinder") r.onTool("/usr/bin/killall", ok());  // Finder after the decisive Dock
    r.onSh(kDate, ok("09:00:00\n")).once();
    r.onSh(kDate, ok("09:00:05\n"));
    r.onSh("/usr/bin/lpstat -o 2>/dev/null", ok("HP_LaserJet-12 alice 2048 Mon 3 Mar\n   \nHP_LaserJet-13 alice 1024\n"));
    for (const std::string& tool : std::vector<std::string>{"/bin/sh", "/usr/bin/osascript", "/usr/bin/killall",
                                                            "/usr/bin/open", "/usr/bin/cancel", kLsregister})
        r.onTool(tool, tool == "/usr/bin/osascript" ? ok(qvtest::rootRan()) : ok());
}

class FixMaintenanceTest : public FixTest {};

TEST_F(FixMaintenanceTest, EveryMemberGivesItsTextNotificationAndOneReportForEachOutcome) {
    start();
    for (const Member& m : members(sb.home())) {
        for (Outcome o : {Outcome::Success, Outcome::Declined, Outcome::Failed, Outcome::TimedOut, Outcome::Missing}) {
            SCOPED_TRACE(m.action + " / " + name(o));
            qvtest::ScopedRunner r;
            script(r.runner(), m, o);
            server.clearRequests();
            const size_t before = fixBodies().size();
            if (!m.confirm.empty()) ui->answerNextAlert(platform::alertFirstButton);
            const size_t alertsBefore = ui->alerts().size();
            runFix(m.action);

            ASSERT_EQ(ui->alerts().size(), alertsBefore + (m.confirm.empty() ? 0 : 1));
            if (!m.confirm.empty()) {
                const auto a = ui->alerts().back();
                EXPECT_EQ(a.message, "Quorvell");
                EXPECT_EQ(a.informative, m.confirm);
                EXPECT_THAT(a.buttons, ElementsAre("OK", "Cancel"));
            }
            std::string want = o == Outcome::Success ? m.success
                               : (o == Outcome::Declined && m.admin()) ? kDeclined
                                                                       : m.failure;
            std::vector<std::string> got = fixBodies();
            ASSERT_EQ(got.size(), before + 1);
            EXPECT_EQ(got.back(), want);
            auto rs = reports();
            ASSERT_EQ(rs.size(), 1u);
            EXPECT_EQ(rs[0], (nlohmann::json{{"fix", m.id}, {"label", m.label}, {"result", want}}));
            if (o == Outcome::Success) {
                std::vector<std::string> seenCalls;
                for (const auto& c : r->calls()) seenCalls.push_back(describe(c));
                EXPECT_THAT(seenCalls, ElementsAreArray(m.calls));
            }
        }
    }
}

TEST_F(FixMaintenanceTest, CancelChangesNothingAndReportsNothing) {
    start();
    for (const Member& m : members(sb.home())) {
        if (m.confirm.empty()) continue;
        SCOPED_TRACE(m.action);
        ui->answerNextAlert(platform::alertSecondButton);
        runFix(m.action);
        EXPECT_THAT(runner->calls(), IsEmpty());
    }
    EXPECT_THAT(fixBodies(), IsEmpty());
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(FixMaintenanceTest, FinderRunsAtOnceOnTheCallingThread) {
    start();
    script(runner.runner(), members(sb.home())[10], Outcome::Success);
    const size_t alerts = ui->alerts().size();
    engine->run("fixFinder");
    EXPECT_EQ(runner->calls().size(), 1u);  // on the calling thread, before anything is queued
    settle();
    EXPECT_EQ(ui->alerts().size(), alerts);
    EXPECT_THAT(fixBodies(), ElementsAre("Finder has been restarted."));
}

TEST_F(FixMaintenanceTest, WithoutAKeyTheNotificationShowsAndNothingIsReported) {
    start(false);
    script(runner.runner(), members(sb.home())[3], Outcome::Success);
    ui->answerNextAlert(platform::alertFirstButton);
    runFix("resetDockFinder");
    EXPECT_THAT(fixBodies(), ElementsAre("The Dock and Finder have been restarted."));
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(FixMaintenanceTest, PrintersCountTheWaitingJobsAndCancelEvenWhenNoneWait) {
    start();
    for (auto [listing, text] : std::vector<std::pair<std::string, std::string>>{
             {"", "No stuck jobs were waiting. If a printer still won't print, check it's on and connected, or ask us "
                  "for help."},
             {"job-1 alice 1024\n", "Cleared 1 stuck print job. Try printing again."},
             {"a\nb\n\nc\n", "Cleared 3 stuck print jobs. Try printing again."}}) {
        qvtest::ScopedRunner r;
        r->onSh("/usr/bin/lpstat -o 2>/dev/null", ok(listing));
        r->on({"/usr/bin/cancel", "-a"}, ok());
        ui->answerNextAlert(platform::alertFirstButton);
        runFix("fixPrinters");
        EXPECT_EQ(fixBodies().back(), text);
        EXPECT_EQ(r->callsTo("/usr/bin/cancel").size(), 1u);
    }
}

TEST_F(FixMaintenanceTest, TeamsRestartQuitsBothNamesBeforeOpeningAfterAPause) {
    start();
    script(runner.runner(), members(sb.home())[7], Outcome::Success);
    ui->answerNextAlert(platform::alertFirstButton);
    engine->run("fixTeams");
    settle();
    EXPECT_EQ(runner->calls().size(), 2u);  // the two quits; the open waits 1.5 s
    advance(1);
    EXPECT_EQ(runner->calls().size(), 2u);
    advance(1);
    ASSERT_EQ(runner->calls().size(), 3u);
    EXPECT_EQ(runner->calls()[2].line(), "/usr/bin/open -a \"Microsoft Teams\" 2>/dev/null");
    EXPECT_THAT(fixBodies(), ElementsAre("Microsoft Teams is restarting."));
}

TEST_F(FixMaintenanceTest, TwoFixesStartedOneAfterTheOtherEachNotifyAndReport) {
    start();
    runner->onTool("/bin/sh", ok());
    ui->answerNextAlert(platform::alertFirstButton);
    ui->answerNextAlert(platform::alertFirstButton);
    engine->run("fixTeams");
    engine->run("fixOutlook");
    settle();
    EXPECT_THAT(fixBodies(), IsEmpty());  // both wait their 1.5 s
    advance(2);
    EXPECT_THAT(fixBodies(), ElementsAre("Microsoft Teams is restarting.", "Outlook is restarting."));
    std::vector<std::string> labels;
    for (const auto& r : reports()) labels.push_back(r["label"]);
    EXPECT_THAT(labels, testing::UnorderedElementsAre("Restart Microsoft Teams", "Restart Outlook"));
}

// ---- in real folders --------------------------------------------------------------------------

void writeFile(const std::string& path, size_t size, double mtime) {
    std::ofstream(path) << std::string(size, 'x');
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time_t(mtime);
    ts[0].tv_nsec = ts[1].tv_nsec = long((mtime - double(time_t(mtime))) * 1e9);
    ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

TEST_F(FixMaintenanceTest, ClearTemporaryFilesDeletesOnlyOldTopLevelFiles) {
    TempDir tmp;
    ScopedTmpDir scoped(tmp.path());
    const double now = vt.now();
    const std::string t = tmp.path();
    writeFile(t + "/old-big", 3000000, now - 90000);
    writeFile(t + "/exactly-a-day", 10, now - 86400);
    writeFile(t + "/fresh", 10, now - 10);
    ::mkdir((t + "/old-folder").c_str(), 0755);
    writeFile(t + "/old-folder/inner", 10, now - 900000);
    TempDir outside;
    writeFile(outside.path() + "/target", 5, now - 900000);
    ::symlink((outside.path() + "/target").c_str(), (t + "/old-link").c_str());
    struct timespec ts[2] = {{time_t(now - 90000), 0}, {time_t(now - 90000), 0}};
    ::utimensat(AT_FDCWD, (t + "/old-link").c_str(), ts, AT_SYMLINK_NOFOLLOW);

    start();
    ui->answerNextAlert(platform::alertFirstButton);
    runFix("fixClearTemp");
    EXPECT_EQ(ui->alerts().back().informative, "Clear temporary files? This is safe and can free up disk space.");
    EXPECT_FALSE(exists(t + "/old-big"));
    EXPECT_FALSE(exists(t + "/old-link"));
    EXPECT_TRUE(exists(outside.path() + "/target"));  // a link loses only the link
    EXPECT_TRUE(exists(t + "/exactly-a-day"));
    EXPECT_TRUE(exists(t + "/fresh"));
    EXPECT_TRUE(exists(t + "/old-folder/inner"));  // sub-folders are never entered
    // 3,000,000 bytes and the link's few: "about 2 MB".
    EXPECT_THAT(fixBodies(), ElementsAre("Cleared 2 temporary items (about 2 MB)."));
    EXPECT_EQ(reports().at(0)["fix"], "clear_temp");
    EXPECT_THAT(runner->calls(), IsEmpty());
}

TEST_F(FixMaintenanceTest, ClearTemporaryFilesTexts) {
    EXPECT_EQ(fixes::clearTempText({0, 0}), "There were no old temporary files to clear.");
    EXPECT_EQ(fixes::clearTempText({1, 3000000}), "Cleared 1 temporary item (about 2 MB).");
    EXPECT_EQ(fixes::clearTempText({2, 800}), "Cleared 2 temporary items (about 0 MB).");
    TempDir tmp;
    ::mkdir((tmp.path() + "/only-a-folder").c_str(), 0755);
    writeFile(tmp.path() + "/new", 1, vt.now());
    EXPECT_EQ(fixes::clearOldFiles(tmp.path(), vt.now() - 86400).count, 0);
}

TEST_F(FixMaintenanceTest, OneDriveResetRemovesMatchingCacheEntriesAtTheTopLevelOnly) {
    const std::string caches = sb.home() + "/Library/Caches";
    platform::makeDirs(caches + "/com.microsoft.OneDrive/deep");
    writeFile(caches + "/com.microsoft.OneDrive/deep/f", 1, vt.now());
    writeFile(caches + "/ONEDRIVE-log.txt", 1, vt.now());
    platform::makeDirs(caches + "/com.apple.Safari/OneDrive");  // matches only below the top level
    writeFile(caches + "/keep.txt", 1, vt.now());
    TempDir outside;
    platform::makeDirs(outside.path() + "/precious");
    writeFile(outside.path() + "/precious/file", 1, vt.now());
    ::symlink((outside.path() + "/precious").c_str(), (caches + "/OneDriveLink").c_str());

    start();
    script(runner.runner(), members(sb.home())[5], Outcome::Success);
    ui->answerNextAlert(platform::alertFirstButton);
    runFix("resetOneDrive");
    EXPECT_FALSE(exists(caches + "/com.microsoft.OneDrive"));
    EXPECT_FALSE(exists(caches + "/ONEDRIVE-log.txt"));
    EXPECT_FALSE(exists(caches + "/OneDriveLink"));
    EXPECT_TRUE(exists(outside.path() + "/precious/file"));
    EXPECT_TRUE(exists(caches + "/com.apple.Safari/OneDrive"));
    EXPECT_TRUE(exists(caches + "/keep.txt"));
    EXPECT_EQ(fixBodies().back(),
              "OneDrive has been reset and reopened. Sign in if it asks, and give it a few minutes to re-check your "
              "files.");
}

TEST_F(FixMaintenanceTest, AnUnusableHomeDeletesNothingAndReportsFailure) {
    start();
    TempDir scratch;
    const std::string victim = scratch.path() + "/Library/Caches/OneDrive";
    platform::makeDirs(victim);
    // A file where the home folder should be: "exists", but is no folder.
    writeFile(sb.tempDir() + "/not-a-folder", 1, vt.now());
    // These homes lie outside the sandbox: whatever else the controller keeps under the home
    // while they are set (the drive's shared settings at each status reply) stays in memory, and a
    // relative one resolves inside the sandbox.
    MacDrive::setSuiteOpener([](const std::string&) { return std::make_shared<platform::MemoryDefaults>(); });
    struct Restore {
        std::string cwd;
        ~Restore() {
            MacDrive::setSuiteOpener([](const std::string& n) { return platform::makeFileDefaults(n); });
            if (::chdir(cwd.c_str()) != 0) ADD_FAILURE() << "could not return to " << cwd;
        }
    } restore{std::filesystem::current_path().string()};
    ASSERT_EQ(::chdir(sb.tempDir().c_str()), 0);
    for (std::string home : {std::string(""), std::string("relative/home"), std::string("/"),
                             sb.tempDir() + "/not-a-folder"}) {
        SCOPED_TRACE("home '" + home + "'");
        const std::string saved = platform::home();
        platform::setHome(home);
        qvtest::ScopedRunner r;
        for (const std::string tool : {"/bin/sh", "/usr/bin/killall", "/usr/bin/open"}) r->onTool(tool, ok());
        ui->answerNextAlert(platform::alertFirstButton);
        runFix("resetOneDrive");
        EXPECT_EQ(fixBodies().back(), "Couldn't reset OneDrive — its cache couldn't be cleared.");
        ui->answerNextAlert(platform::alertFirstButton);
        runFix("fixTeamsCache");
        EXPECT_EQ(fixBodies().back(), "Couldn't clear the Teams cache.");
        for (const auto& c : r->calls()) EXPECT_EQ(c.line().find("/bin/rm"), std::string::npos) << c.str();
        EXPECT_EQ(reports().back()["result"], "Couldn't clear the Teams cache.");
        platform::setHome(saved);
    }
    EXPECT_TRUE(exists(victim));
}

TEST_F(FixMaintenanceTest, TeamsCacheClearFailingIsReportedAndTeamsStillReopens) {
    start();
    runner->onShMatching("^/bin/rm -rf .*Group Containers.*", failed(1));
    runner->onTool("/bin/sh", ok());
    ui->answerNextAlert(platform::alertFirstButton);
    runFix("fixTeamsCache");
    EXPECT_EQ(fixBodies().back(), "Couldn't clear the Teams cache.");
    EXPECT_EQ(runner->calls().back().line(), "/usr/bin/open -a \"Microsoft Teams\" 2>/dev/null");
}

TEST_F(FixMaintenanceTest, AHomeWithAQuoteIsQuotedAsOneWord) {
    const std::string home = sb.tempDir() + "/it's home";
    platform::makeDirs(home);
    platform::setHome(home);
    start();
    runner->onTool("/bin/sh", ok());
    ui->answerNextAlert(platform::alertFirstButton);
    runFix("fixTeamsCache");
    EXPECT_EQ(runner->calls()[2].line(),
              "/bin/rm -rf '" + sb.tempDir() + "/it'\\''s home/Library/Application Support/Microsoft/Teams' 2>/dev/null");
}

} // namespace
} // namespace traytest

namespace traytest {
namespace {

// ---- tool-window openers and the battery saver --------------------------------------------------

struct FakeWindows : SelfHelpWindowsFeature {
    std::vector<std::string> shown;
    bool has(Tool) const override { return true; }
    void show(Tool tool, const std::string& key) override { shown.push_back(std::to_string(int(tool)) + ":" + key); }
};
struct FakeBattery : BatterySaverFeature {
    bool on = false;
    std::pair<bool, bool> answer{true, false};
    std::vector<bool> sets;
    bool isLaptop() const override { return true; }
    bool isOn() const override { return on; }
    std::pair<bool, bool> set(bool target) override {
        sets.push_back(target);
        return answer;
    }
};

class FixOpenersTest : public FixTest {
protected:
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
    void SetUp() override {
        FixTest::SetUp();
        extras = [this](TrayFeatures& f) {
            f.selfHelp = windows;
            f.batterySaver = battery;
        };
    }
};

TEST_F(FixOpenersTest, EveryOpeningOfACountedToolIsReportedAndTheOthersAreNot) {
    start();
    for (const char* action : {"openHealthSnapshot", "openHealthSnapshot", "openReachability", "openCrashReports",
                               "openAppCatalog", "openNetworkOptimise", "openAppUpdates", "openStartupItems",
                               "openFreeSpace"}) {
        EXPECT_TRUE(engine->has(action)) << action;
        runFix(action, 0);
    }
    EXPECT_EQ(windows->shown.size(), 9u);
    EXPECT_EQ(windows->shown[0], "2:tk-fix");
    std::vector<std::string> ids;
    for (const auto& r : reports()) ids.push_back(r["fix"]);
    EXPECT_THAT(ids, ElementsAre("pc_health", "pc_health", "reachability", "what_crashed", "app_catalog"));
    EXPECT_EQ(reports()[0]["result"], "Opened the PC health summary.");
    EXPECT_THAT(fixBodies(), IsEmpty());
    EXPECT_FALSE(engine->has("noSuchFix"));
}

// The menus offer only what the engine runs: with the shipped engine that is every row of the
// golden fix menu (order aside: it follows the locale's collation).
TEST_F(FixOpenersTest, TheShippedEngineRunsEveryRowOfTheFixMenu) {
    start();
    Config::setServer("https://psa.example.test");
    platform::Menu m;
    app->addFixItems(m);
    auto built = platform::describeMenu(m);
    auto golden = readGolden("fix-items.txt").at("laptop-saver-off");
    ASSERT_FALSE(golden.empty());
    std::sort(built.begin(), built.end());
    std::sort(golden.begin(), golden.end());
    EXPECT_EQ(built, golden);
}

TEST_F(FixOpenersTest, WithoutAKeyTheOpenersReportNothing) {
    start(false);
    runFix("openHealthSnapshot", 0);
    EXPECT_EQ(windows->shown.at(0), "2:");
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(FixOpenersTest, BatterySaverTogglesToTheOppositeWithoutAsking) {
    struct Case {
        bool on;
        std::pair<bool, bool> answer;
        std::string text;
    };
    start();
    const size_t alerts = ui->alerts().size();
    for (const auto& c : std::vector<Case>{
             {false, {true, false},
              "Battery saver is on. Low Power Mode will save battery whenever you're unplugged. Turn it off here any "
              "time."},
             {true, {true, false}, "Battery saver is off. Your Mac runs at full performance on battery again."},
             {false, {false, true}, "Left as it was — the administrator prompt was declined."},
             {true, {false, false}, "Couldn't change Battery saver."}}) {
        battery->on = c.on;
        battery->answer = c.answer;
        server.clearRequests();
        runFix("toggleBatterySaver", 0);
        EXPECT_EQ(battery->sets.back(), !c.on);
        EXPECT_EQ(fixBodies().back(), c.text);
        EXPECT_THAT(reports(), ElementsAre(nlohmann::json{{"fix", "battery_saver"}, {"label", "Battery saver"},
                                                          {"result", c.text}}));
    }
    EXPECT_EQ(ui->alerts().size(), alerts);
}

} // namespace
} // namespace traytest
