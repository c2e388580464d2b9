// Sign-in by browser approval, enrolment with a code, sign-out and the server's signed-out reply.
#include "tray/TrayTestEnv.h"

using qvtest::FakeReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class SignInTest : public TrayTest {
protected:
    void startReply(const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json r = {{"ok", true}, {"approve", server.baseUrl() + "/approve/AB12"}, {"code", "AB12"},
                            {"poll", "P-1"}, {"every", 3}};
        r.update(extra);
        server.reply("POST", "/qvpsa/tray/start", FakeReply::json(r));
    }
    void collectReply(const nlohmann::json& r) { server.reply("POST", "/qvpsa/tray/collect", FakeReply::json(r)); }
    bool signedOutMenu() { return ui->menuTitles().front() == "Quorvell  ·  Not signed in"; }
};

TEST_F(SignInTest, BrowserApprovalPendingThenOkSignsInAndStartsEverything) {
    startReply();
    collectReply({{"ok", true}, {"status", "pending"}});
    statusReply({{"ok", true}});
    launch();
    ASSERT_TRUE(ui->click({"Sign In…"}));
    settle();

    auto start = server.requestsTo("/qvpsa/tray/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].json(), (nlohmann::json{{"kind", "staff"}, {"device", sb.system().hostName()}}));
    EXPECT_FALSE(start[0].hasHeader("authorization"));
    EXPECT_THAT(ui->openedUrls(), ElementsAre(server.baseUrl() + "/approve/AB12"));
    auto approve = lastPosted("approve");
    ASSERT_TRUE(approve);
    EXPECT_EQ(approve->title, "Approve this Mac in your browser");
    EXPECT_EQ(approve->body, "Code: AB12");
    ASSERT_EQ(count("/qvpsa/tray/collect"), 1u);
    EXPECT_EQ(server.requestsTo("/qvpsa/tray/collect")[0].json(), (nlohmann::json{{"poll", "P-1"}}));

    advance(3);
    EXPECT_EQ(count("/qvpsa/tray/collect"), 2u);
    EXPECT_EQ(app->key(), std::nullopt);

    collectReply({{"ok", true}, {"status", "ok"}, {"key", "NEW-KEY"}, {"name", "Robin"}});
    advance(3);
    EXPECT_EQ(count("/qvpsa/tray/collect"), 3u);
    EXPECT_EQ(app->key(), std::optional<std::string>("NEW-KEY"));
    EXPECT_EQ(Keychain::key(), std::optional<std::string>("NEW-KEY"));
    EXPECT_FALSE(app->signingIn);
    EXPECT_EQ(count("/qvpsa/tray/status"), 1u);
    EXPECT_EQ(server.requestsTo("/qvpsa/tray/status")[0].header("authorization"), "Bearer NEW-KEY");
    EXPECT_TRUE(log.has("rmm.start"));
    EXPECT_EQ(rmm->provider(), std::optional<std::string>("NEW-KEY"));
    auto signedIn = lastPosted("signedin");
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->title, "Quorvell");
    EXPECT_EQ(signedIn->body, "Signed in");
    advance(30);
    EXPECT_EQ(count("/qvpsa/tray/collect"), 3u);  // the collect loop has ended
}

TEST_F(SignInTest, CollectIntervalFollowsTheStartReplyWithinTwoToTenSeconds) {
    struct Case {
        nlohmann::json every;
        double interval;
    };
    for (const auto& c : {Case{nullptr, 2}, Case{0, 2}, Case{5, 5}, Case{30, 10}}) {
        SCOPED_TRACE(c.every.dump());
        startReply({{"every", c.every}});
        collectReply({{"ok", true}, {"status", "pending"}});
        launch();
        app->signIn();
        settle();
        size_t before = count("/qvpsa/tray/collect");
        ASSERT_EQ(before, 1u);
        advance(c.interval - 1);
        EXPECT_EQ(count("/qvpsa/tray/collect"), 1u);
        advance(1);
        EXPECT_EQ(count("/qvpsa/tray/collect"), 2u);
        // Any other status ends the loop quietly.
        collectReply({{"ok", true}, {"status", "gone"}});
        advance(c.interval);
        EXPECT_FALSE(app->signingIn);
        app.reset();
        server.clearRequests();
    }
}

TEST_F(SignInTest, ARefusedApprovalTellsTheUserAndEndsTheSignIn) {
    struct Case {
        nlohmann::json reply;
        std::string message;
    };
    for (const auto& c :
         {Case{{{"ok", false}, {"status", "refused"}, {"error", "Customers use the support app."}},
               "Customers use the support app."},
          Case{{{"ok", true}, {"status", "refused"}},
               "This account cannot use this app. Please use the Quorvell Support app."}}) {
        startReply();
        collectReply(c.reply);
        launch();
        ui->answerNextAlert(platform::alertFirstButton);
        app->signIn();
        settle();
        ASSERT_FALSE(ui->alerts().empty());
        EXPECT_EQ(ui->alerts().back().message, "Please use the Quorvell Support app");
        EXPECT_EQ(ui->alerts().back().informative, c.message);
        EXPECT_FALSE(app->signingIn);
        EXPECT_EQ(app->key(), std::nullopt);
        app.reset();
    }
}

TEST_F(SignInTest, AnApprovalNeverGivenEndsQuietlyAfterTenMinutes) {
    startReply({{"every", 10}});
    collectReply({{"ok", true}, {"status", "pending"}});
    launch();
    app->signIn();
    settle();
    app->signIn();  // a second sign-in while one runs does nothing
    settle();
    EXPECT_EQ(count("/qvpsa/tray/start"), 1u);
    advance(590);
    EXPECT_TRUE(app->signingIn);
    advance(30);
    EXPECT_FALSE(app->signingIn);
    size_t collects = count("/qvpsa/tray/collect");
    EXPECT_EQ(collects, 61u);  // at 0, 10, ..., 600 s
    advance(60);
    EXPECT_EQ(count("/qvpsa/tray/collect"), collects);
    EXPECT_THAT(ui->alerts(), IsEmpty());
}

TEST_F(SignInTest, NoCollectReplyCountsAsPendingAndAnApprovalWithoutAKeyIsAFailure) {
    startReply();
    server.reply("POST", "/qvpsa/tray/collect", FakeReply::raw("oops", "text/plain", 502));
    launch();
    app->signIn();
    settle();
    advance(3);
    EXPECT_EQ(count("/qvpsa/tray/collect"), 2u);
    EXPECT_TRUE(app->signingIn);

    collectReply({{"ok", true}, {"status", "ok"}, {"key", ""}, {"name", "Robin"}});
    advance(3);
    EXPECT_FALSE(app->signingIn);
    EXPECT_EQ(app->key(), std::nullopt);
    EXPECT_EQ(Keychain::key(), std::nullopt);
    EXPECT_TRUE(signedOutMenu());
    EXPECT_FALSE(log.has("rmm.start"));
    EXPECT_EQ(count("/qvpsa/tray/status"), 0u);
}

TEST_F(SignInTest, AFailedStartShowsTheServersErrorOrTheDefault) {
    struct Case {
        FakeReply reply;
        std::string message;
    };
    for (const auto& c : {Case{FakeReply::json({{"ok", false}, {"error", "Sign-in is closed."}}), "Sign-in is closed."},
                          Case{FakeReply::json({{"ok", false}}), "Check the server address, then try again."},
                          Case{FakeReply::raw("", "text/plain", 500), "Check the server address, then try again."}}) {
        server.reply("POST", "/qvpsa/tray/start", c.reply);
        launch();
        ui->answerNextAlert(platform::alertFirstButton);
        app->signIn();
        settle();
        EXPECT_EQ(ui->alerts().back().message, "Could not start sign-in");
        EXPECT_EQ(ui->alerts().back().informative, c.message);
        EXPECT_FALSE(app->signingIn);
        app.reset();
    }
    EXPECT_EQ(count("/qvpsa/tray/collect"), 0u);
}

TEST_F(SignInTest, SignInWithACodeEnrolsThisMac) {
    server.reply("POST", "/qvpsa/tray/deploy", FakeReply::json({{"ok", true}, {"key", "DEP-KEY"}, {"name", "Acme Ltd"}}));
    statusReply({{"ok", true}});
    sb.system().computer = "Front Desk Mac";
    launch();
    // Codes that show nothing once trimmed (blanks, zero-width characters) are not sent.
    for (const char* blank : {" \t", "\xE2\x80\x8B\xEF\xBB\xBF", "\xC2\xA0\xE2\x80\xA8"}) {
        ui->answerNextAlert(platform::alertFirstButton, {blank});
        app->connectWithCode();
        settle();
    }
    EXPECT_EQ(count("/qvpsa/tray/deploy"), 0u);
    ui->answerNextAlert(platform::alertFirstButton, {"\xC2\xA0 CODE-77 \n"});
    app->connectWithCode();
    settle();
    auto alert = ui->alerts().at(0);
    EXPECT_EQ(alert.message, "Connect with a code");
    ASSERT_EQ(alert.fields.size(), 1u);
    EXPECT_EQ(alert.fields[0].placeholder, "Deployment code");
    EXPECT_THAT(alert.buttons, ElementsAre("Connect", "Cancel"));

    auto deploy = server.requestsTo("/qvpsa/tray/deploy");
    ASSERT_EQ(deploy.size(), 1u);
    EXPECT_EQ(deploy[0].json(),
              (nlohmann::json{{"key", "CODE-77"}, {"device", "Front Desk Mac"}, {"kind", "staff"}}));
    EXPECT_EQ(Keychain::key(), std::optional<std::string>("DEP-KEY"));
    EXPECT_EQ(lastPosted("signedin")->body, "Connected to Acme Ltd");
    EXPECT_EQ(count("/qvpsa/tray/status"), 1u);
    EXPECT_TRUE(log.has("rmm.start"));
}

TEST_F(SignInTest, ARejectedCodeOrAnEmptyKeyIsToldAndLeavesTheMacSignedOut) {
    struct Case {
        FakeReply reply;
        std::string message;
    };
    const std::string tail = " If the problem continues, call Quorvell.";
    for (const auto& c :
         {Case{FakeReply::json({{"ok", false}, {"error", "Unknown code."}}), "Unknown code." + tail},
          Case{FakeReply::json({{"ok", true}, {"key", ""}}),
               "Could not reach Quorvell. Check this Mac’s internet connection." + tail},
          Case{FakeReply::raw("", "text/plain", 503), "Could not reach Quorvell. Check this Mac’s internet connection." + tail}}) {
        server.reply("POST", "/qvpsa/tray/deploy", c.reply);
        launch();
        ui->answerNextAlert(platform::alertFirstButton);
        app->connect("CODE", false);
        app->connect("CODE", false);  // sent before the first reply: ignored
        settle();
        EXPECT_EQ(ui->alerts().back().message, "That code was not accepted");
        EXPECT_EQ(ui->alerts().back().informative, c.message);
        EXPECT_EQ(app->key(), std::nullopt);
        EXPECT_TRUE(signedOutMenu());
        app.reset();
    }
    EXPECT_EQ(count("/qvpsa/tray/deploy"), 3u);
    EXPECT_FALSE(log.has("rmm.start"));
}

TEST_F(SignInTest, SignOutAllowedByTheTrayLockTellsTheServerAndStopsTheFeatures) {
    statusReply({{"ok", true}, {"user", {{"name", "Robin"}}}});
    launch("KEY-1");
    log.clear();
    ASSERT_TRUE(ui->click({"More", "Sign Out"}));
    settle();
    auto signout = server.requestsTo("/qvpsa/tray/signout");
    ASSERT_EQ(signout.size(), 1u);
    EXPECT_EQ(signout[0].header("authorization"), "Bearer KEY-1");
    EXPECT_EQ(signout[0].json(), nlohmann::json::object());
    EXPECT_THAT(featureCalls(), ElementsAre("trayLock.requestSignOut", "trayLock.reset", "rmm.stop", "screenTime.stop",
                                            "consent.stop", "conversations.closeAll"));
    EXPECT_EQ(Keychain::key(), std::nullopt);
    EXPECT_EQ(rmm->provider(), std::nullopt);
    EXPECT_TRUE(signedOutMenu());
    size_t polls = count("/qvpsa/tray/status");
    advance(60);
    EXPECT_EQ(count("/qvpsa/tray/status"), polls);
}

TEST_F(SignInTest, SignOutRefusedByTheTrayLockKeepsEverything) {
    statusReply({{"ok", true}});
    launch("KEY-1");
    trayLock->allowSignOut = false;
    log.clear();
    app->signOut();
    settle();
    EXPECT_THAT(featureCalls(), ElementsAre("trayLock.requestSignOut"));
    EXPECT_EQ(count("/qvpsa/tray/signout"), 0u);
    EXPECT_EQ(Keychain::key(), std::optional<std::string>("KEY-1"));
    advance(5);
    EXPECT_EQ(count("/qvpsa/tray/status"), 2u);
}

TEST_F(SignInTest, StatusReplySignedOutForgetsTheKeyLocallyOnly) {
    statusReply({{"ok", false}, {"error", "expired"}}, 401);
    launch("KEY-1");
    EXPECT_EQ(app->key(), std::optional<std::string>("KEY-1"));  // 401 without signedOut

    statusReply({{"ok", false}, {"signedOut", true}}, 401);
    log.clear();
    pollOnce();
    EXPECT_EQ(app->key(), std::nullopt);
    EXPECT_EQ(Keychain::key(), std::nullopt);
    EXPECT_FALSE(log.has("trayLock.requestSignOut"));
    EXPECT_TRUE(log.has("rmm.stop"));
    EXPECT_EQ(count("/qvpsa/tray/signout"), 0u);
    EXPECT_TRUE(signedOutMenu());
}

} // namespace
} // namespace traytest
