// The menu's actions through the UI driver, the feature fakes and the fake provider server:
// policy rows, windows, links, options, theme, About and quit, and the status item's click.
#include "tray/TrayTestEnv.h"

#include "main/Kind.h"
#include "main/Theme.h"
#include "support/FileSettings.h"

#include <cerrno>

using qvtest::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class MenuActionsTest : public TrayTest {
public:
    void SetUp() override {
        TrayTest::SetUp();
        statusReply({{"ok", true}, {"user", {{"name", "Robin"}}}});
    }
    void launchSignedIn() {
        launch("KEY-1");
        log.clear();
    }
    void webfilterShown(bool forwarderRoute = false) {
        rmm->mirror.webfilterEnabled = true;
        rmm->mirror.webfilterState = "off";
        rmm->mirror.webfilterMayPause = true;
        rmm->forwarderRoute = forwarderRoute;
        webfilter->built = profile->built = dnsProxy->built = true;
    }
    std::vector<std::string> calls() {
        settle();
        return featureCalls();
    }
};

TEST_F(MenuActionsTest, PolicyRowsCallTheirComponents) {
    struct Case {
        const char* name;
        std::function<void(MenuActionsTest&)> arrange;
        std::vector<std::string> path;
        std::vector<std::string> calls;
    };
    std::vector<Case> cases = {
        {"pause preset 0", [](MenuActionsTest& t) { t.webfilterShown(); },
         {"    Pause web filter…", "Until the next check-in…"}, {"webfilter.pause 0"}},
        {"pause 1 hour", [](MenuActionsTest& t) { t.webfilterShown(); }, {"    Pause web filter…", "For 1 hour…"},
         {"webfilter.pause 3600"}},
        {"resume", [](MenuActionsTest& t) {
             t.webfilterShown();
             t.webfilter->paused = true;
         }, {"    Resume web filter now…"}, {"webfilter.resume"}},
        {"profile install", [](MenuActionsTest& t) { t.webfilterShown(); }, {"    Turn on web filtering on this Mac…"},
         {"profile.downloadAndInstall"}},
        {"forwarder install", [](MenuActionsTest& t) { t.webfilterShown(true); }, {"    Turn on web filtering on this Mac…"},
         {"rmm.installDnsForwarder"}},
        {"certificate", [](MenuActionsTest& t) {
             t.webfilterShown();
             t.rmm->mirror.webfilterState = "on";
             t.profile->trusted = false;
         }, {"    Fix block-page certificate…"}, {"profile.trustCaOnly"}},
        {"captive re-enable", [](MenuActionsTest& t) {
             t.webfilterShown();
             t.webfilter->released = true;
         }, {"🌐 Web filtering back on now ( left)"}, {"webfilter.cancelRelease", "rmm.checkinNow"}},
        {"vpn connect", [](MenuActionsTest& t) { t.vpn->current = {true, "Office", "off", 0, "", false}; }, {"     Connect"},
         {"vpn.connect"}},
        {"vpn off", [](MenuActionsTest& t) { t.vpn->current = {true, "Office", "on", 0, "", false}; },
         {"     Turn the VPN off"}, {"vpn.disconnect"}},
        {"vpn until reboot", [](MenuActionsTest& t) { t.vpn->current = {true, "Office", "on", 0, "", false}; },
         {"Disconnect the VPN for…", "Until next reboot"}, {"vpn.snooze -1"}},
        {"vpn 15 minutes", [](MenuActionsTest& t) { t.vpn->current = {true, "Office", "on", 0, "", false}; },
         {"Disconnect the VPN for…", "15 minutes"}, {"vpn.snooze 15"}},
        {"notice", [](MenuActionsTest& t) { t.consent->due = true; }, {"    Review the notice…"}, {"consent.reviewNow"}},
        {"screenshots", [](MenuActionsTest& t) {
             t.shots->on = true;
             t.shots->permitted = false;
         }, {"Turn on screen recording for monitoring…"}, {"shots.requestPermission"}},
        {"remote permissions", [](MenuActionsTest& t) { t.permissions->granted = false; },
         {"Set up remote support permissions…"}, {"permissions.present"}},
        {"check in now", {}, {"More", "Check in with DO DUV now"}, {"rmm.checkinNow"}},
        {"low disk", [](MenuActionsTest& t) {
             t.app->lowDiskGB = 3;
             t.fixes->built = true;
         }, {"    Clear temporary files…"}, {"fix fixClearTemp"}},
        {"a fix row", [](MenuActionsTest& t) { t.fixes->built = true; },
         {"🔧 Fix a problem", "Internet & network", "Website won't load? Flush the DNS"}, {"fix fixFlushDns"}},
        {"a tool row", [](MenuActionsTest& t) { t.selfHelp->built = true; },
         {"🔧 Fix a problem", "Performance & startup", "💓 PC health snapshot…"}, {"selfHelp.show HealthSnapshot"}},
        {"the software catalogue", [](MenuActionsTest& t) { t.selfHelp->built = true; }, {"🧰 Install software…"},
         {"selfHelp.show AppCatalog"}},
        {"quit", {}, {"Quit Quorvell"}, {"trayLock.requestQuit"}},
    };
    launchSignedIn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        launchSignedIn();
        if (c.arrange) c.arrange(*this);
        ASSERT_TRUE(ui->click(c.path)) << ::testing::PrintToString(ui->menuTitles());
        EXPECT_EQ(calls(), c.calls);
    }
}

// The menus offer a fix only when the engine runs it; a group left with no row goes too.
TEST_F(MenuActionsTest, FixRowsOnlyForActionsTheEngineHas) {
    fixes->built = true;
    battery->laptop = true;
    launchSignedIn();
    app->lowDiskGB = 3;
    using Path = std::vector<std::string>;
    const Path flush{"🔧 Fix a problem", "Internet & network", "Website won't load? Flush the DNS"};
    const Path check{"🔧 Fix a problem", "Internet & network", "Websites won't load? Check & fix DNS / proxy"};
    const Path clearTemp{"🔧 Fix a problem", "Performance & startup", "Clear temporary files"};
    const Path devices{"🔧 Fix a problem", "Devices & input"};
    const Path lowDiskRow{"    Clear temporary files…"};
    const Path batteryRow{"🔋 Battery saver"};
    auto all = ui->openMenu();
    ASSERT_TRUE(all);
    for (const auto& p : {flush, check, clearTemp, devices, lowDiskRow, batteryRow})
        EXPECT_TRUE(qvtest::UiDriver::find(*all, p)) << p.back();

    fixes->lacks = {"fixFlushDns", "fixClearTemp", "toggleBatterySaver", "fixPrinters", "fixAudioCalls"};
    auto fewer = ui->openMenu();
    ASSERT_TRUE(fewer);
    for (const auto& p : {flush, clearTemp, devices, lowDiskRow, batteryRow})
        EXPECT_FALSE(qvtest::UiDriver::find(*fewer, p)) << p.back();
    EXPECT_TRUE(qvtest::UiDriver::find(*fewer, check));
    EXPECT_TRUE(qvtest::UiDriver::find(*fewer, {"⚠️ Low disk space — 3 GB free"}));
}

TEST_F(MenuActionsTest, ComponentMessagesBecomeAlerts) {
    launchSignedIn();
    vpn->current = {true, "Office", "on", 0, "", true};
    vpn->reply = "This VPN is set to always-on by your administrator and can't be turned off on this Mac.";
    ui->answerNextAlert(platform::alertFirstButton);
    app->vpnDisconnect();
    settle();
    ASSERT_EQ(ui->alerts().size(), 1u);
    EXPECT_EQ(ui->alerts()[0].message, "VPN");
    EXPECT_EQ(ui->alerts()[0].informative, vpn->reply);

    webfilterShown(true);
    rmm->installMessage = "The administrator prompt was cancelled.";
    ui->answerNextAlert(platform::alertFirstButton);
    app->webfilterInstallAction();
    settle();
    ASSERT_EQ(ui->alerts().size(), 2u);
    EXPECT_EQ(ui->alerts()[1].message, "Web filtering");
    EXPECT_EQ(ui->alerts()[1].informative, "The administrator prompt was cancelled.");
}

TEST_F(MenuActionsTest, PublicWifiReleasesAndChecksInAfter305Seconds) {
    launchSignedIn();
    rmm->mirror.webfilterEnabled = true;
    vpn->snoozesForWifi = true;
    app->joinPublicWifi();
    settle();
    advance(2);
    auto n = lastPosted("captive-release");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, "Public Wi-Fi sign-in");
    EXPECT_EQ(n->body, "Opening the Wi-Fi sign-in page. The VPN is paused while you sign in and comes back on its own. "
                       "Web filtering turns itself back on automatically once you're online.");
    EXPECT_THAT(ui->openedUrls(), ElementsAre(AppController::captivePortalPage()));
    EXPECT_EQ(AppController::captivePortalPage().rfind("http://", 0), 0u);
    EXPECT_THAT(featureCalls(), ElementsAre("vpn.snoozeForPublicWifi", "webfilter.release 5"));
    // The late check-in comes 305 s after the sign-in page opened, which waited 1.5 s for the release.
    advance(304);
    EXPECT_THAT(featureCalls(), ElementsAre("vpn.snoozeForPublicWifi", "webfilter.release 5"));
    advance(1);
    EXPECT_THAT(featureCalls(), ElementsAre("vpn.snoozeForPublicWifi", "webfilter.release 5", "rmm.checkinNow"));
}

TEST_F(MenuActionsTest, PublicWifiWithoutTheFilterNeitherReleasesNorChecksIn) {
    launchSignedIn();
    vpn->snoozesForWifi = true;
    app->joinPublicWifi();
    advance(400);
    EXPECT_EQ(lastPosted("captive-release")->body,
              "Opening the Wi-Fi sign-in page. The VPN is paused while you sign in and comes back on its own.");
    EXPECT_THAT(featureCalls(), ElementsAre("vpn.snoozeForPublicWifi"));
}

TEST_F(MenuActionsTest, ZeroTrustPause) {
    struct Case {
        FakeReply reply;
        const char* pid;
        const char* body;
        bool checkin;
    };
    for (const auto& c : {Case{FakeReply::json({{"ok", true}}), "zt-pause",
                               "Application control is paused for an hour on this Mac. It comes back on automatically.", true},
                          Case{FakeReply::json({{"ok", false}}, 403), "zt-pause-err", "Please try again in a moment.", false},
                          Case{FakeReply::json({{"error", "Not allowed for this device."}}, 403), "zt-pause-err",
                               "Not allowed for this device.", false}}) {
        nextCase();
        server.reply("POST", "/qvrmm/agent/zt-pause", c.reply);
        launchSignedIn();
        app->ztPauseAction();
        settle();
        auto zt = server.requestsTo("/qvrmm/agent/zt-pause");
        ASSERT_EQ(zt.size(), 1u);
        EXPECT_EQ(zt[0].json(), nlohmann::json::object());
        EXPECT_EQ(zt[0].header("authorization"), "Bearer KEY-1");
        auto n = lastPosted(c.pid);
        ASSERT_TRUE(n) << c.pid;
        EXPECT_EQ(n->body, c.body);
        EXPECT_EQ(featureCalls() == std::vector<std::string>{"rmm.checkinNow"}, c.checkin);
    }
    // Without a key in the keychain nothing is sent and nothing is said.
    Keychain::setKey(std::string());
    app->ztPauseAction();
    settle();
    EXPECT_EQ(count("/qvrmm/agent/zt-pause"), 1u);
}

TEST_F(MenuActionsTest, AdminRightsRequest) {
    struct Case {
        const char* name;
        std::string typed;
        FakeReply reply;
        std::string sentReason;
        const char* pid;
        const char* title;
    };
    std::vector<Case> cases = {
        {"granted", "  install the printer driver \n", FakeReply::json({{"ok", true}, {"state", "granted"}}),
         "install the printer driver", "elevate-req", "Admin rights being set up"},
        {"no body", "", FakeReply::raw("", "text/plain", 200), "(no reason given)", "elevate-req", "Admin rights requested"},
        {"refused", "x", FakeReply::json({{"error", "Requests are switched off."}}, 409), "x", "elevate-req-err",
         "Couldn't request admin rights"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        server.reply("POST", "/qvrmm/agent/elevate-request", c.reply);
        launchSignedIn();
        app->mayRequestAdmin = true;
        ui->answerNextAlert(platform::alertFirstButton, {c.typed});
        ASSERT_TRUE(ui->click({"🔑 Request admin rights…"}));
        settle();
        auto alert = ui->alerts().at(0);
        EXPECT_EQ(alert.message, "Request admin rights");
        ASSERT_EQ(alert.fields.size(), 1u);
        EXPECT_TRUE(alert.fields[0].focused);
        EXPECT_THAT(alert.buttons, ElementsAre("Request", "Cancel"));
        auto rq = server.requestsTo("/qvrmm/agent/elevate-request");
        ASSERT_EQ(rq.size(), 1u);
        EXPECT_EQ(rq[0].json(), (nlohmann::json{{"source", "user"}, {"target_name", "Admin rights"}, {"reason", c.sentReason}}));
        auto n = lastPosted(c.pid);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->title, c.title);
        if (std::string(c.pid) == "elevate-req-err") {
            EXPECT_EQ(n->body, "Requests are switched off.");
        }
    }
    // Cancelled: nothing is sent. Without a key: "Sign in first".
    ui->answerNextAlert(platform::alertSecondButton);
    app->requestAdminAction();
    settle();
    EXPECT_EQ(count("/qvrmm/agent/elevate-request"), 1u);
    Keychain::setKey(std::nullopt);
    ui->answerNextAlert(platform::alertFirstButton, {"why"});
    app->requestAdminAction();
    settle();
    EXPECT_EQ(count("/qvrmm/agent/elevate-request"), 1u);
    EXPECT_EQ(lastPosted("elevate-signin")->body, "Sign in to DA VEV before requesting admin rights.");
}

TEST_F(MenuActionsTest, AskForMoreScreenTime) {
    launchSignedIn();
    screenTime->current.enabled = true;
    screenTime->current.state = "warn";
    platform::AlertAnswer ask;
    ask.button = platform::alertFirstButton;
    ask.values = {"60 minutes", "  finishing homework \n"};
    ask.selected = {2, -1};
    ui->answerNextAlert(ask);
    ASSERT_TRUE(ui->click({"    Ask for more time…"}));
    settle();
    auto alert = ui->alerts().at(0);
    EXPECT_EQ(alert.message, "Ask for more time");
    ASSERT_EQ(alert.fields.size(), 2u);
    EXPECT_EQ(alert.fields[0].kind, platform::AlertField::Kind::PopUp);
    EXPECT_THAT(alert.fields[0].choices, ElementsAre("15 minutes", "30 minutes", "60 minutes"));
    EXPECT_EQ(alert.fields[0].selected, 1);
    EXPECT_EQ(alert.fields[1].placeholder, "Why? (e.g. finishing homework)");
    EXPECT_TRUE(alert.fields[1].focused);
    EXPECT_EQ(lastPosted("screentime-ask")->title, "More time requested");

    // An index out of range is clamped; an empty reason is sent empty; a refusal is told.
    screenTime->askOk = false;
    screenTime->askMessage = "The request could not be sent. Try again in a minute.";
    ask.values = {"", "   "};
    ask.selected = {7, -1};
    ui->answerNextAlert(ask);
    app->askMoreTimeAction();
    settle();
    EXPECT_THAT(featureCalls(), ElementsAre("screenTime.askForMore 60 finishing homework", "screenTime.askForMore 60 "));
    EXPECT_EQ(lastPosted("screentime-ask")->title, "Couldn’t ask for more time");

    ui->answerNextAlert(platform::alertSecondButton);
    app->askMoreTimeAction();
    settle();
    EXPECT_EQ(featureCalls().size(), 2u);
}

TEST_F(MenuActionsTest, WindowsOpenOnlyWhenAllowed) {
    conversations->assistant = conversations->chat = true;
    securityCentre->built = true;
    launchSignedIn();
    app->assistantOn = true;
    app->assistantName = "Ava";
    auto stale = ui->openMenu();
    ASSERT_TRUE(stale);

    // A stale menu clicked after sign-out opens nothing.
    app->forgetKey();
    log.clear();
    for (const char* title : {"✨ Ask Ava about this Mac", "Chat to Colleagues"}) {
        const platform::MenuItem* item = qvtest::UiDriver::find(*stale, {title});
        ASSERT_TRUE(item) << title;
        item->action(item->represented);
    }
    EXPECT_THAT(featureCalls(), IsEmpty());

    // The Security Centre needs no key: two openings, one window, two check-ins. It names the
    // computer as people see it, else by its host name.
    sb.system().computer = "Robin’s MacBook";
    app->openSecurityDetails();
    sb.system().computer = "";
    app->openSecurityDetails();
    EXPECT_EQ(securityCentre->windows, 1);
    EXPECT_THAT(featureCalls(), ElementsAre("rmm.checkinNow", "securityCentre.open Robin@Robin’s MacBook",
                                            "rmm.checkinNow", "securityCentre.open Robin@test-mac"));
    EXPECT_EQ(ui->policyChanges().back(), platform::ActivationPolicy::Regular);
    // Its hamburger pops up the overflow menu, built afresh.
    ASSERT_TRUE(securityCentre->overflow);
    EXPECT_EQ(securityCentre->overflow().items.back().title, "About Quorvell Tray 1.37.66");

    // Switched off by the brand: nothing.
    log.clear();
    Brand::update(std::nullopt, JsonDict{{"security_centre", false}});
    app->openSecurityDetails();
    EXPECT_THAT(featureCalls(), IsEmpty());
}

TEST_F(MenuActionsTest, StatusItemClickOpensTheAssistantOrShowsTheMenu) {
    conversations->assistant = true;
    launchSignedIn();
    app->assistantOn = true;
    auto item = ui->statusItem();
    // A plain left click (or none at all) opens the assistant; the menu is not shown.
    for (auto event : {std::optional<platform::ClickEvent>{}, std::optional<platform::ClickEvent>{platform::ClickEvent{}}}) {
        int before = item->popUps();
        ui->clickStatusItem(event);
        EXPECT_EQ(item->popUps(), before);
    }
    EXPECT_THAT(featureCalls(), ElementsAre("conversations.openAssistant KEY-1 QV AI Robin",
                                            "conversations.openAssistant KEY-1 QV AI Robin"));
    // A right click or a Control-click shows the menu, attached for that click only.
    for (auto event : {platform::ClickEvent{true, false}, platform::ClickEvent{false, true}}) {
        auto menu = ui->clickStatusItem(event);
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->items.front().title, "Quorvell  ·  Signed in as Robin");
    }
    EXPECT_EQ(item->menuSets(), 0);
    EXPECT_FALSE(item->menu());
    EXPECT_EQ(featureCalls().size(), 2u);
    // The overflow menu behind the assistant's hamburger.
    EXPECT_EQ(conversations->overflow().items.front().title, "Launch Service Desk");

    // With the assistant switched off by the brand a plain click shows the menu.
    Brand::update(std::nullopt, JsonDict{{"assistant", false}});
    EXPECT_TRUE(ui->clickStatusItem(std::nullopt));
}

TEST_F(MenuActionsTest, LinksOptionsAndTheme) {
    launchSignedIn();
    app->links = {{"desk", "https://desk.example.test/"}, {"tools", "javascript:alert(1)"}};
    ASSERT_TRUE(ui->click({"More", "Launch Service Desk"}));
    ASSERT_TRUE(ui->click({"More", "Open IT Tools"}));
    EXPECT_THAT(ui->openedUrls(), ElementsAre("https://desk.example.test/"));  // only web addresses open

    ASSERT_TRUE(ui->click({"More", "Options", "Pop up incoming calls"}));
    EXPECT_FALSE(Config::option(Config::popupCallsKey));
    EXPECT_EQ(qvtest::UiDriver::find(app->currentMenu, {"More", "Options", "Pop up incoming calls"})->state, platform::ItemState::Off);
    ASSERT_TRUE(ui->click({"More", "Options", "Open the call screen when my phone rings"}));
    EXPECT_FALSE(Config::openCalls());

    ASSERT_TRUE(ui->click({"More", "Options", "Theme", "Light"}));
    EXPECT_EQ(Theme::mode(), Theme::Mode::light);
    // A name that is no theme changes nothing and rebuilds nothing.
    app->currentMenu.title = "unchanged";
    app->setTheme("neon");
    app->setTheme(7);
    EXPECT_EQ(Theme::mode(), Theme::Mode::light);
    EXPECT_EQ(app->currentMenu.title, "unchanged");
}

// A change the user makes while the settings file cannot be read for now is not kept, and the user
// is told so each time; what the file last held still reads. Through the real settings file.
TEST_F(MenuActionsTest, AChangeThatCannotBeStoredIsToldNotSaved) {
    qvtest::FileSettings settings("com.quorvell.agent");
    ASSERT_TRUE(Config::setServer(server.baseUrl()));
    launchSignedIn();
    const std::string held = settings.contents();
    settings.failReads(EMFILE);
    struct Case {
        const char* what;
        std::function<bool(MenuActionsTest&)> change;
    };
    const Case cases[] = {
        {"an option", [](MenuActionsTest& t) { return t.ui->click({"More", "Options", "Pop up incoming calls"}); }},
        {"the call screen",
         [](MenuActionsTest& t) { return t.ui->click({"More", "Options", "Open the call screen when my phone rings"}); }},
        {"the theme", [](MenuActionsTest& t) { return t.ui->click({"More", "Options", "Theme", "Light"}); }},
        {"the server",
         [](MenuActionsTest& t) {
             t.ui->answerNextAlert(platform::alertFirstButton, {"https://elsewhere.example"});
             t.app->chooseServer();
             return true;
         }},
    };
    size_t told = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.change(*this));
        settle();
        std::vector<platform::UserNotification> notSaved;
        for (const auto& n : ui->posted())
            if (n.title == "Setting not saved") notSaved.push_back(n);
        ASSERT_EQ(notSaved.size(), ++told);
        EXPECT_EQ(notSaved.back().body,
                  "The settings file cannot be read or written just now, so this change is not kept.");
        EXPECT_EQ(settings.contents(), held);
        EXPECT_TRUE(Config::option(Config::popupCallsKey));
        EXPECT_TRUE(Config::openCalls());
        EXPECT_EQ(Theme::mode(), Theme::Mode::cyberpunk);
        EXPECT_EQ(Config::server(), server.baseUrl());
    }
}

// A public Wi-Fi release, or its end, that cannot be stored is told as every unsaved change is:
// filtering stays as it was, and nothing says it comes back on by itself.
TEST_F(MenuActionsTest, AReleaseOrItsEndThatCannotBeStoredIsToldNotSaved) {
    launchSignedIn();
    webfilterShown();
    webfilter->stored = false;
    auto notSaved = [this] {
        std::vector<std::string> bodies;
        for (const auto& n : ui->posted())
            if (n.title == "Setting not saved") bodies.push_back(n.body);
        return bodies;
    };
    app->joinPublicWifi();
    advance(400);
    EXPECT_EQ(lastPosted("captive-release")->body, "Opening the Wi-Fi sign-in page.");
    EXPECT_THAT(ui->openedUrls(), ElementsAre(AppController::captivePortalPage()));
    EXPECT_THAT(featureCalls(), ElementsAre("vpn.snoozeForPublicWifi", "webfilter.release 5")) << "no late check-in";
    EXPECT_THAT(notSaved(), ElementsAre("The settings file cannot be read or written just now, so this change is not kept."));

    webfilter->released = true;
    app->rebuildMenu();
    ASSERT_TRUE(ui->click({"🌐 Web filtering back on now ( left)"}));
    settle();
    EXPECT_EQ(notSaved().size(), 2u);
}

TEST_F(MenuActionsTest, AboutPanel) {
    launchSignedIn();
    for (const auto& [bundle, first] : {std::pair<std::string, std::string>{"1.37.66", "Version 1.37.66"},
                                        {"4711", "Version 1.37.66  (build 4711)"},
                                        {"", "Version 1.37.66"}}) {
        app->bundleVersion = bundle;
        ui->answerNextAlert(platform::alertFirstButton);
        ASSERT_TRUE(ui->click({"About Quorvell Tray 1.37.66"}));
        auto a = ui->alerts().back();
        EXPECT_EQ(a.message, "About Quorvell Tray");
        EXPECT_EQ(a.style, platform::AlertStyle::Informational);
        EXPECT_THAT(a.buttons, ElementsAre("OK"));
        std::vector<std::string> lines;
        std::stringstream in(a.informative);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 11u);
        EXPECT_EQ(lines[0], first);
        EXPECT_EQ(lines[2], "Quorvell Ltd");
        EXPECT_EQ(lines[3].rfind("https://", 0), 0u);
        EXPECT_EQ(lines[5], "Server: " + server.baseUrl());
        EXPECT_EQ(lines[6], "Signed in as: Robin");
        EXPECT_EQ(lines[7].rfind("Installed: /", 0), 0u);
        EXPECT_EQ(lines[10], "Quorvell helps Quorvell look after this Mac: support tickets, calls, chat and remote monitoring.");
    }
    app->forgetKey();
    EXPECT_THAT(app->aboutText(), HasSubstr("\nSigned in as: not signed in\n"));
}

} // namespace
} // namespace traytest
