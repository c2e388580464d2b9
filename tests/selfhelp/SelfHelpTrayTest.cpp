// The tray opens the self-help windows and the Security Centre with the shipped components:
// the tray controller, the real Api against the fake provider server, the UI driver, and brew
// answered by the scripted runner.
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "rmm/Rmm.h"
#include "selfhelp/MacBatterySaver.h"
#include "selfhelp/SelfHelpFeatures.h"
#include "selfhelp/SelfHelpTestEnv.h"
#include "selfhelp/StartupItems.h"
#include "support/ScriptedRunner.h"
#include "tray/TrayTestEnv.h"
#include "webfilter/MacWebfilterProfile.h"
#include "webfilter/WebfilterFeatures.h"

#include <fstream>
#include <sys/stat.h>

using qvtest::FakeReply;
using qvtest::UiDriver;
using Tool = SelfHelpWindowsFeature::Tool;

namespace traytest {
namespace {

class SelfHelpTrayTest : public TrayTest {
protected:
    qvtest::ScopedRunner runner;
    shtest::ScopedVolumes volumes;

    void SetUp() override {
        TrayTest::SetUp();
        runner->onShMatching(".*", qvtest::ok(""));
        statusReply({{"ok", true}});
        server.reply("POST", "/qvpsa/tray/selffix", FakeReply::json({{"ok", true}}));
        server.reply("POST", "/qvpsa/tray/app-install", FakeReply::json({{"ok", true}}));
        server.reply("GET", "/qvpsa/tray/apps",
                     FakeReply::json({{"ok", true},
                                      {"apps",
                                       {{{"key", "ff"}, {"name", "Firefox"}, {"publisher", "Mozilla"},
                                         {"category", "Browsers"}, {"id", "firefox"}}}}}));
    }
    TrayFeatures features() {
        TrayFeatures f = TrayTest::features();
        selfhelp::ship(f);
        return f;
    }
    void launchShipped(std::optional<std::string> key) {
        if (key) Keychain::setKey(*key);
        app = std::make_shared<AppController>(features());
        app->applicationDidFinishLaunching();
        settle();
    }
    std::vector<nlohmann::json> selfFixes() {
        std::vector<nlohmann::json> out;
        for (const auto& rq : server.requestsTo("/qvpsa/tray/selffix")) out.push_back(rq.json());
        return out;
    }
};

TEST_F(SelfHelpTrayTest, HealthCatalogueAndSecurityCentreWithAnInstallThroughBrew) {
    const std::string brew = platform::path("/opt/homebrew/bin/brew");
    platform::makeDirs(brew.substr(0, brew.rfind('/')));
    std::ofstream(brew) << "#!/bin/sh\n";
    ::chmod(brew.c_str(), 0755);
    runner->on({"/opt/homebrew/bin/brew", "list", "--cask", "firefox"}, qvtest::failed(1));
    runner->on({"/opt/homebrew/bin/brew", "install", "--cask", "firefox"}, qvtest::ok("==> Installing Cask firefox\n"));
    platform::defaults().set(Rmm::snapshotKey,
                             {{"cards", {{{"icon", "network"}, {"title", "Firewall"}, {"status", "On"}, {"dot", "green"}}}},
                              {"shortcuts", nlohmann::json::array()}});
    launchShipped("TRAY-KEY");

    app->openTool(Tool::HealthSnapshot);
    settle();
    auto health = ui->window("Quorvell · PC health");
    ASSERT_TRUE(health);
    EXPECT_TRUE(health->isKey());
    EXPECT_EQ(UiDriver::text(*health, "status"), "Everything looks healthy.");

    app->openTool(Tool::AppCatalog);
    settle();
    auto catalogue = ui->window("Quorvell · Install software");
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(UiDriver::text(*catalogue, "status"), "1 app you can install.");
    ASSERT_TRUE(UiDriver::clickIn(*catalogue, "ff"));
    settle();
    EXPECT_EQ(UiDriver::text(*catalogue, "ff"), "Installed ✓");
    EXPECT_EQ(UiDriver::text(*catalogue, "status"), "Firefox installed.");

    app->features().securityCentre->open("Sam", "Sam's Mac", [] { return platform::Menu{}; });
    settle();
    auto centre = ui->window("Quorvell · Security Centre");
    ASSERT_TRUE(centre);
    EXPECT_TRUE(centre->contentView()->find("card Firewall"));
    EXPECT_EQ(UiDriver::text(*centre, "host"), "Sam's Mac");

    // What the server received.
    const auto apps = server.requestsTo("/qvpsa/tray/apps");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].header("authorization"), "Bearer TRAY-KEY");
    const auto installs = server.requestsTo("/qvpsa/tray/app-install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].json(), (nlohmann::json{{"key", "ff"}, {"outcome", "fixed"}, {"result", "Firefox installed."}}));
    EXPECT_EQ(installs[0].header("authorization"), "Bearer TRAY-KEY");
    EXPECT_EQ(selfFixes(),
              (std::vector<nlohmann::json>{
                  {{"fix", "pc_health"}, {"label", "PC health snapshot"}, {"result", "Opened the PC health summary."}},
                  {{"fix", "app_catalog"}, {"label", "Install software"}, {"result", "Opened the software catalogue."}}}));
    EXPECT_EQ(server.requestsTo("/qvpsa/tray/selffix")[0].header("authorization"), "Bearer TRAY-KEY");

    // A second opening shows the same window and reports again; nothing loads again.
    app->openTool(Tool::HealthSnapshot);
    settle();
    EXPECT_EQ(ui->window("Quorvell · PC health"), health);
    EXPECT_EQ(selfFixes().size(), 3u);
}

TEST_F(SelfHelpTrayTest, WindowsReportOnlyWithAKey) {
    launchShipped(std::nullopt);
    app->openTool(Tool::Reachability);
    app->openTool(Tool::CrashReports);
    app->logSpaceClear("Freed about 2 MB.");
    settle();
    EXPECT_TRUE(ui->window("Quorvell · Why can't I reach this?"));
    EXPECT_TRUE(ui->window("Quorvell · What crashed?"));
    EXPECT_TRUE(server.requestsTo("/qvpsa/tray/selffix").empty());

    Keychain::setKey("LATER");
    app.reset();
    settle();
    launchShipped("LATER");
    runner->on({"/usr/bin/osascript", "-e", StartupItems::loginItemsScript()}, qvtest::ok("\n"));
    app->openTool(Tool::StartupItems);  // reports its changes, not its opening
    app->openTool(Tool::CrashReports);
    app->logStartupChange("Turned off Zoom at login.");
    app->logAppUpdate("cancelled");
    settle();
    EXPECT_EQ(UiDriver::text(*ui->window("Quorvell · Startup items"), "status"), "No login items.");
    EXPECT_EQ(selfFixes(),
              (std::vector<nlohmann::json>{
                  {{"fix", "what_crashed"}, {"label", "What crashed?"}, {"result", "Opened the recent-crashes summary."}},
                  {{"fix", "startup_items"}, {"label", "Startup items"}, {"result", "Turned off Zoom at login."}},
                  {{"fix", "update_apps"}, {"label", "Update my apps"}, {"result", "cancelled"}}}));
}

// The menu reads snapshots only: the battery saver's state read at launch (and when the system
// says the power state changed) and the certificate's last trust check. However often it is
// rebuilt, and also once the trust check's minute is over, it starts no process.
TEST_F(SelfHelpTrayTest, AMenuRebuildStartsNoProcess) {
    qvtest::ScopedRunner tools;
    tools->onSh("/usr/bin/pmset -g batt 2>/dev/null",
                qvtest::ok("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t80%; discharging\n"));
    tools->onSh("/usr/bin/pmset -g 2>/dev/null", qvtest::ok(" lowpowermode         1\n")).once();
    tools->onSh("/usr/bin/pmset -g 2>/dev/null", qvtest::ok(" lowpowermode         0\n"));
    tools->onShMatching("/usr/bin/security dump-trust-settings .*", qvtest::failed(1));
    MacWebfilterProfile::forgetTrust();
    EXPECT_FALSE(MacWebfilterProfile::caTrusted());  // the RMM agent's check at a check-in

    fixes->built = true;
    rmm->mirror.webfilterEnabled = true;
    rmm->mirror.webfilterState = "on";
    TrayFeatures f = features();
    webfilter::ship(f);
    Keychain::setKey("TRAY-KEY");
    app = std::make_shared<AppController>(f);
    app->applicationDidFinishLaunching();
    settle();
    const auto read = tools->calls().size();
    EXPECT_EQ(read, 3u) << "the trust check, then at launch whether there is a battery and Low Power Mode";

    const std::vector<std::string> battery{"🔋 Battery saver"};
    const std::vector<std::string> certificate{"    Fix block-page certificate…"};
    for (int i = 0; i < 3; ++i) {
        app->rebuildMenu();
        app->statusButtonClicked();
        app->overflowMenu();
    }
    advance(120);  // status replies rebuild it too; the trust check's cache has run out meanwhile
    ASSERT_TRUE(qvtest::UiDriver::find(app->currentMenu, battery));
    EXPECT_EQ(qvtest::UiDriver::find(app->currentMenu, battery)->state, platform::ItemState::On);
    EXPECT_TRUE(qvtest::UiDriver::find(app->currentMenu, certificate));
    EXPECT_EQ(tools->calls().size(), read) << tools->calls().back().str();

    // Low Power Mode switched elsewhere: the system's notice makes one read, the menu shows it.
    platform::notificationCenter().post(MacBatterySaver::powerStateChanged);
    settle();
    EXPECT_EQ(tools->calls().size(), read + 1);
    EXPECT_EQ(tools->calls().back().line(), "/usr/bin/pmset -g 2>/dev/null");
    app->rebuildMenu();
    EXPECT_EQ(qvtest::UiDriver::find(app->currentMenu, battery)->state, platform::ItemState::Off);
    EXPECT_EQ(tools->calls().size(), read + 1);
}

// Whether the Mac has a battery is kept only once pmset has said: a read that failed at launch
// leaves the row out until the next read asks again and finds the battery; then it is kept. Each
// of exit status, time-out and empty output has a case that only it turns away.
TEST_F(SelfHelpTrayTest, AFailedBatteryReadIsAskedAgainNotKept) {
    const std::string batt = "/usr/bin/pmset -g batt 2>/dev/null";
    const std::string found = " -InternalBattery-0 (id=4653155)\t80%; discharging\n";
    const std::vector<std::pair<const char*, platform::CommandResult>> failures = {
        {"failed", qvtest::failed(1)},
        {"failed with output", qvtest::failed(1, "", found)},
        {"timed out", qvtest::timedOut(found)},
        {"exited 0 but timed out, with output", qvtest::timedOut(found, 0)},
        {"said nothing", qvtest::ok("")},
    };
    for (const auto& [what, failure] : failures) {
        SCOPED_TRACE(what);
        qvtest::ScopedRunner tools;
        tools->onSh(batt, failure).once();
        tools->onSh(batt, qvtest::ok("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t80%; discharging\n"));
        tools->onSh("/usr/bin/pmset -g 2>/dev/null", qvtest::ok(" lowpowermode         1\n"));
        auto asked = [&] {
            size_t n = 0;
            for (const auto& c : tools->calls()) n += c.line() == batt;
            return n;
        };
        fixes->built = true;
        Keychain::setKey("TRAY-KEY");
        app = std::make_shared<AppController>(features());
        app->applicationDidFinishLaunching();
        settle();
        const std::vector<std::string> battery{"🔋 Battery saver"};
        EXPECT_FALSE(qvtest::UiDriver::find(app->currentMenu, battery));
        EXPECT_EQ(asked(), 1u);

        platform::notificationCenter().post(MacBatterySaver::powerStateChanged);
        settle();
        app->rebuildMenu();
        ASSERT_TRUE(qvtest::UiDriver::find(app->currentMenu, battery));
        EXPECT_EQ(qvtest::UiDriver::find(app->currentMenu, battery)->state, platform::ItemState::On);
        EXPECT_EQ(asked(), 2u);

        platform::notificationCenter().post(MacBatterySaver::powerStateChanged);
        settle();
        EXPECT_EQ(asked(), 2u);
        app.reset();
        settle();
    }
}

// Low Power Mode switched elsewhere, with no notice from the system: opening the menu reads it
// again, on another queue than the main one, at most once a minute.
TEST_F(SelfHelpTrayTest, OpeningTheMenuReadsLowPowerModeAgainAtMostOnceAMinute) {
    qvtest::ScopedRunner tools;
    std::string mode = "0";
    tools->onSh("/usr/bin/pmset -g batt 2>/dev/null",
                qvtest::ok("Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t80%; discharging\n"));
    tools->onSh("/usr/bin/pmset -g 2>/dev/null",
                [&](const platform::Command&) { return qvtest::ok(" lowpowermode         " + mode + "\n"); });
    fixes->built = true;
    Keychain::setKey("TRAY-KEY");
    app = std::make_shared<AppController>(features());
    app->applicationDidFinishLaunching();
    settle();
    const std::vector<std::string> battery{"🔋 Battery saver"};
    auto state = [&] {
        auto row = qvtest::UiDriver::find(app->currentMenu, battery);
        return row ? std::optional<platform::ItemState>(row->state) : std::nullopt;
    };
    const auto read = tools->calls().size();
    EXPECT_EQ(state(), platform::ItemState::Off);

    mode = "1";
    app->statusButtonClicked();  // within the minute of the read at launch
    settle();
    EXPECT_EQ(tools->calls().size(), read);
    EXPECT_EQ(state(), platform::ItemState::Off);

    advance(60);
    app->statusButtonClicked();
    EXPECT_EQ(tools->calls().size(), read) << "not on the main thread, within the click";
    settle();
    ASSERT_EQ(tools->calls().size(), read + 1);
    EXPECT_EQ(tools->calls().back().line(), "/usr/bin/pmset -g 2>/dev/null");
    EXPECT_EQ(state(), platform::ItemState::On);

    mode = "0";
    for (int i = 0; i < 3; ++i) {
        advance(19);
        app->statusButtonClicked();
        app->rebuildMenu();
        settle();
    }
    EXPECT_EQ(tools->calls().size(), read + 1) << tools->calls().back().str();
    EXPECT_EQ(state(), platform::ItemState::On);
    advance(3);
    app->statusButtonClicked();
    settle();
    EXPECT_EQ(tools->calls().size(), read + 2);
    EXPECT_EQ(state(), platform::ItemState::Off);
}

} // namespace
} // namespace traytest
