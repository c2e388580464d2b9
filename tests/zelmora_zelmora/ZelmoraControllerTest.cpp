// The admin-rights menu-bar application, driven through the fake user interface.
#include "main/Brand.h"
#include "main/Kind.h"
#include "platform/Paths.h"
#include "support/FolderHolder.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"
#include "zelmora/Zelmora.h"
#include "zelmora/ZelmoraController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

using platform::ActivationPolicy;
using platform::Color;
using platform::SystemColor;
using platform::UiColor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kVersionLine = "Zelmora " + std::string(Kind::version);
const UiColor kSecondary = UiColor::named(SystemColor::SecondaryLabel);

class ZelmoraControllerTest : public ::testing::Test {
protected:
    PlatformSandbox sb;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    std::shared_ptr<ZelmoraController> controller;

    void SetUp() override {
        Brand::resetForTests();
        Zelmora::shared().resetForTests();
        platform::makeDirs(platform::path(Zelmora::baseDir), 0755);
        platform::makeDirs(platform::path("/Library/LaunchDaemons"), 0755);
        // The app on disk: the tray tells root its digest.
        const std::string exe = sb.tempDir() + "/Zelmora";
        ASSERT_TRUE(platform::writeFileAtomic(exe, "#!binary", 0755));
        platform::setRunningExecutableForTests(exe);
        ui->setActivationPolicy(ActivationPolicy::Accessory);
    }
    void TearDown() override {
        controller.reset();
        platform::setRunningExecutableForTests(std::nullopt);
        Zelmora::shared().resetForTests();
        Brand::resetForTests();
    }

    void launch() {
        controller = std::make_shared<ZelmoraController>();
        controller->applicationDidFinishLaunching();
    }
    void enrol() { Zelmora::setToken(std::string("CODE-1")); }
    void install() {
        ASSERT_TRUE(platform::writeFileAtomic(platform::path(Zelmora::plistPath),
                                              Zelmora::launchdPlist(Zelmora::agentExecutable), 0644));
    }
    void state(const nlohmann::json& s) {
        ASSERT_TRUE(platform::writeFileAtomic(platform::path(Zelmora::stateFile), s.dump(), 0644));
    }
    std::string statusLine() {
        auto titles = ui->menuTitles();
        return titles.size() > 1 ? titles[1] : std::string();
    }
    std::string symbol() {
        auto image = ui->statusImage();
        return image ? image->symbol : std::string();
    }
};

TEST_F(ZelmoraControllerTest, FirstLaunchWithoutCodeAsksAfterAMomentAndCancelChangesNothing) {
    launch();
    EXPECT_THAT(ui->menuTitles(), ElementsAre("Quorvell", "Not set up — click Set up Zelmora", "----",
                                              "Set up Zelmora…", "----", kVersionLine));
    EXPECT_EQ(symbol(), "exclamationmark.shield");
    EXPECT_EQ(ui->statusToolTip(), "Zelmora");
    EXPECT_EQ(ui->permissionRequests(), 1);
    EXPECT_EQ(ui->loginItemRegistrations(), 1);

    ui->answerNextAlert(platform::alertSecondButton);  // Cancel
    vt.advance(0.7);
    EXPECT_TRUE(ui->alerts().empty());
    vt.advance(0.1);
    ASSERT_EQ(ui->alerts().size(), 1u);
    auto a = ui->alerts()[0];
    EXPECT_EQ(a.message, "Set up Zelmora");
    EXPECT_EQ(a.informative, "Enter the setup code from your Zelmora dashboard (app.zelmora.example).");
    EXPECT_THAT(a.buttons, ElementsAre("OK", "Cancel"));
    ASSERT_EQ(a.fields.size(), 1u);
    EXPECT_EQ(a.fields[0].kind, platform::AlertField::Kind::Text);
    EXPECT_TRUE(a.fields[0].focused);
    EXPECT_EQ(a.fields[0].width, 280);
    // Regular while the alert shows, the menu-bar policy again after it.
    EXPECT_THAT(ui->policyChanges(), ElementsAre(ActivationPolicy::Accessory, ActivationPolicy::Regular,
                                                 ActivationPolicy::Accessory));
    EXPECT_GE(ui->activations(), 1);

    EXPECT_FALSE(Zelmora::enrolled());
    EXPECT_EQ(statusLine(), "Not set up — click Set up Zelmora");
    EXPECT_TRUE(runner->calls().empty());
}

// A killed menu-bar app left the setup code's private folder behind: the next start removes it,
// and leaves a folder of another name alone, and the tray's job folder while the tray runs.
TEST_F(ZelmoraControllerTest, LaunchSweepsTheSetupCodeAKilledAppLeft) {
    const std::string tmp = std::getenv("TMPDIR");  // the sandbox's
    ASSERT_TRUE(platform::makeDirs(tmp + "/qvzm-Ab12Cd", 0700));
    ASSERT_TRUE(platform::writeFileAtomic(tmp + "/qvzm-Ab12Cd/code", "CODE-1\n", 0600));
    ASSERT_TRUE(platform::makeDirs(tmp + "/zm-other", 0700));
    FolderHolder tray("qvrmm-7-");
    ASSERT_FALSE(tray.path().empty());
    launch();
    EXPECT_FALSE(std::filesystem::exists(tmp + "/qvzm-Ab12Cd"));
    EXPECT_TRUE(std::filesystem::exists(tmp + "/zm-other"));
    EXPECT_TRUE(std::filesystem::exists(tray.path() + "/secret"));
}

TEST_F(ZelmoraControllerTest, MenuAndIconForEachServiceState) {
    enrol();
    install();
    struct Case {
        std::optional<nlohmann::json> file;
        std::string line;
        std::string symbol;
        UiColor tint;
    };
    const UiColor blue = UiColor::fixed(Color::rgb255(37, 99, 235));
    std::vector<Case> cases = {
        {std::nullopt, "Checking…", "exclamationmark.shield", kSecondary},
        {nlohmann::json{{"ok", false}, {"error", "No answer from Zelmora"}}, "No answer from Zelmora",
         "exclamationmark.shield", kSecondary},
        {nlohmann::json{{"ok", false}, {"error", "Not set up yet"}}, "Not set up yet", "exclamationmark.shield",
         kSecondary},
        {nlohmann::json{{"ok", true}, {"mode", "learn"}}, "Learning — watching, nothing enforced yet", "lock.shield",
         kSecondary},
        {nlohmann::json{{"ok", true}, {"mode", "Live"}}, "Learning — watching, nothing enforced yet", "lock.shield",
         kSecondary},
        {nlohmann::json{{"ok", true}, {"mode", "live"}}, "Live — admin rights managed", "lock.shield.fill", blue},
        {nlohmann::json{{"ok", true}, {"mode", "live"}, {"strip", true}}, "Live — admin rights managed & removed",
         "lock.shield.fill", blue},
    };
    launch();
    for (const auto& c : cases) {
        if (c.file)
            state(*c.file);
        vt.advance(5);  // the refresh timer re-reads the file
        EXPECT_EQ(statusLine(), c.line);
        EXPECT_EQ(symbol(), c.symbol) << c.line;
        EXPECT_EQ(ui->statusTint(), c.tint) << c.line;
        auto image = ui->statusImage();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pointSize, 15);
        EXPECT_EQ(image->weight, platform::SymbolWeight::Semibold);
        EXPECT_TRUE(image->isTemplate);
        EXPECT_EQ(image->accessibilityDescription, "Zelmora");
    }
    EXPECT_THAT(ui->menuTitles(), ElementsAre("Quorvell", "Live — admin rights managed & removed", "----",
                                              "Check now", "Open my portal…", "----", kVersionLine));
    EXPECT_TRUE(ui->alerts().empty());  // enrolled: no set-up prompt
}

TEST_F(ZelmoraControllerTest, PendingRequestsLine) {
    enrol();
    install();
    launch();
    struct Case {
        int pending;
        std::vector<std::string> titles;
    };
    for (const Case& c : {Case{0, {"Check now", "Open my portal…"}},
                          Case{1, {"1 request awaiting approval in your portal", "Check now", "Open my portal…"}},
                          Case{3, {"3 requests awaiting approval in your portal", "Check now", "Open my portal…"}}}) {
        state({{"ok", true}, {"mode", "learn"}, {"pending", c.pending}});
        vt.advance(5);
        auto menu = ui->openMenu();
        ASSERT_TRUE(menu);
        std::vector<std::string> actions;
        for (size_t i = 3; i + 2 < menu->items.size(); ++i) actions.push_back(menu->items[i].title);
        EXPECT_EQ(actions, c.titles) << c.pending;
        if (c.pending > 0) {
            EXPECT_FALSE(menu->items[3].clickable());
        }
    }
}

TEST_F(ZelmoraControllerTest, CustomBrandGivesCompanyAndAccent) {
    enrol();
    install();
    state({{"ok", true}, {"mode", "live"}});
    Brand::update(nlohmann::json{{"custom", true}, {"company", "Acme IT"}, {"accent", "#FF8800"}}, std::nullopt);
    launch();
    EXPECT_EQ(ui->menuTitles().at(0), "Acme IT");
    EXPECT_EQ(ui->statusTint(), UiColor::fixed(Color::rgb255(255, 136, 0)));
}

TEST_F(ZelmoraControllerTest, LosingTheDaemonShowsFinishSetupWithinFiveSeconds) {
    enrol();
    install();
    state({{"ok", true}, {"mode", "learn"}});
    launch();
    EXPECT_EQ(symbol(), "lock.shield");
    ASSERT_EQ(::unlink(platform::path(Zelmora::plistPath).c_str()), 0);
    vt.advance(5);
    EXPECT_THAT(ui->menuTitles(), ElementsAre("Quorvell", "Almost there — click Finish setup", "----",
                                              "Finish setup…", "----", kVersionLine));
    EXPECT_EQ(symbol(), "exclamationmark.shield");
}

TEST_F(ZelmoraControllerTest, SetUpFromTheMenuStoresTheTrimmedCodeAndInstalls) {
    launch();
    ui->answerNextAlert(platform::alertSecondButton);  // the prompt at launch: later
    vt.advance(1);

    std::string codeForRoot;
    runner->onTool("/usr/bin/osascript", [&](const platform::Command& c) {
        // The prompt was accepted: the script installed the daemon with the code it was handed.
        platform::readFile(c.environment->at("ZM_CODE_FILE"), codeForRoot);
        platform::writeFileAtomic(platform::path(Zelmora::plistPath),
                                  Zelmora::launchdPlist(Zelmora::agentExecutable), 0644);
        return qvtest::ok(qvtest::rootRan());
    });
    ui->answerNextAlert(platform::alertFirstButton, {"\xC2\xA0 CODE-9 \n\xE2\x80\xA8"});  // trimmed the Unicode way
    ASSERT_TRUE(ui->click({"Set up Zelmora…"}));
    EXPECT_EQ(Zelmora::token(), "CODE-9");
    EXPECT_EQ(statusLine(), "Almost there — click Finish setup");  // stored before installing

    vt.runUntilIdle();
    ASSERT_EQ(runner->calls().size(), 1u);
    ASSERT_GE(codeForRoot.size(), 65u);
    EXPECT_EQ(codeForRoot.substr(65), "CODE-9\n");  // behind the random line
    ASSERT_EQ(ui->posted().size(), 1u);
    EXPECT_EQ(ui->posted()[0].title, "Zelmora is managing admin rights on this Mac");
    EXPECT_EQ(ui->posted()[0].body, "It starts in Learning mode — switch it to Live from your portal.");
    EXPECT_FALSE(ui->posted()[0].sound);
    EXPECT_EQ(ui->posted()[0].identifier.size(), 36u);
    EXPECT_EQ(statusLine(), "Checking…");  // until the service writes its first state

    state({{"ok", true}, {"mode", "learn"}});
    vt.advance(5);
    EXPECT_EQ(statusLine(), "Learning — watching, nothing enforced yet");
    EXPECT_EQ(symbol(), "lock.shield");
}

TEST_F(ZelmoraControllerTest, FailedInstallShowsTheReasonAndOffersFinishSetup) {
    enrol();
    launch();
    runner->onTool("/usr/bin/osascript", qvtest::failed(1, "0:182: execution error: User canceled. (-128)"));
    ui->answerNextAlert(platform::alertFirstButton);
    ASSERT_TRUE(ui->click({"Finish setup…"}));
    vt.runUntilIdle();
    auto alerts = ui->alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Couldn’t finish setting up");
    EXPECT_EQ(alerts[0].informative, "Setup was cancelled.");
    EXPECT_THAT(alerts[0].buttons, ElementsAre("OK"));
    EXPECT_TRUE(ui->posted().empty());
    EXPECT_EQ(statusLine(), "Almost there — click Finish setup");
}

TEST_F(ZelmoraControllerTest, FinishSetupWithoutACodeAsksFirstAndStopsOnEmpty) {
    enrol();
    launch();
    // Answers that show nothing once trimmed: blanks, Unicode spaces and line separators,
    // zero-width spaces, joiners and byte-order marks. None is stored or reaches the prompt.
    const std::string blanks[] = {"   ", "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", "\xE2\x80\x8B",
                                  " \xE2\x80\x8D\xEF\xBB\xBF\t", "\xE2\x81\xA0\xC2\xAD"};
    for (const auto& answer : blanks) {
        SCOPED_TRACE(::testing::PrintToString(answer));
        Zelmora::setToken(std::nullopt);  // the code went away after launch
        // Through the launch-time prompt, then through "Set up Zelmora…".
        for (const auto& ask : {std::function<void()>([&] { controller->finishSetup(); }),
                                std::function<void()>([&] { controller->showEnrol(); })}) {
            const size_t asked = ui->alerts().size();
            ui->answerNextAlert(platform::alertFirstButton, {answer});
            ask();
            vt.runUntilIdle();
            EXPECT_EQ(ui->alerts().size(), asked + 1);
            EXPECT_EQ(Zelmora::token(), "");
            EXPECT_TRUE(runner->calls().empty());
        }
    }
}

TEST_F(ZelmoraControllerTest, CheckNowRereadsTheFileWithoutTraffic) {
    enrol();
    install();
    state({{"ok", true}, {"mode", "learn"}});
    launch();
    state({{"ok", true}, {"mode", "live"}, {"pending", 2}});
    ASSERT_TRUE(ui->click({"Check now"}));
    vt.runUntilIdle();  // the change notification arrives on the main queue
    EXPECT_EQ(statusLine(), "Live — admin rights managed");
    EXPECT_EQ(symbol(), "lock.shield.fill");
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(ZelmoraControllerTest, PortalOpensOnlyWebAddresses) {
    enrol();
    install();
    launch();
    sb.defaults().set("qv_server", "https://zm.example.com/");
    ASSERT_TRUE(ui->click({"Open my portal…"}));
    for (std::string bad : {"file:///etc", "not an address", "javascript:alert(1)//"}) {
        sb.defaults().set("qv_server", bad);
        ASSERT_TRUE(ui->click({"Open my portal…"}));
    }
    EXPECT_THAT(ui->openedUrls(), ElementsAre("https://zm.example.com/zelmora/app"));
}

TEST_F(ZelmoraControllerTest, ReleasedControllerStopsRefreshing) {
    enrol();
    install();
    launch();
    auto item = ui->statusItem();
    int before = item->menuSets();
    vt.advance(10);
    EXPECT_EQ(item->menuSets(), before + 2);
    controller.reset();
    vt.advance(30);
    EXPECT_EQ(item->menuSets(), before + 2);
}

TEST_F(ZelmoraControllerTest, BrandChangeRebuildsTheMenu) {
    enrol();
    install();
    launch();
    Brand::update(nlohmann::json{{"custom", true}, {"company", "Acme IT"}}, std::nullopt);
    vt.runUntilIdle();
    EXPECT_EQ(ui->statusItem()->menu()->items.at(0).title, "Acme IT");
}

} // namespace
