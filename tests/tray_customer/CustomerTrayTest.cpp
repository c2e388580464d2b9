// The customer edition's differences: silent enrolment with a managed deployment key, its
// signed-out menu and the customer's own reply and chat notifications.
#include "tray/TrayTestEnv.h"

using qvtest::FakeReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class CustomerTrayTest : public TrayTest {};

TEST_F(CustomerTrayTest, WithoutKeyOrDeploymentKeyItWaitsSignedOut) {
    launch();
    EXPECT_THAT(ui->menuTitles(), ElementsAre("Quorvell  ·  Not signed in", "Sign in…", "Connect with a code…",
                                              "Server…", "----", "Quit Quorvell"));
    advance(60);
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(CustomerTrayTest, AManagedDeploymentKeyEnrolsSilentlyAndStartsEverything) {
    sb.defaults().setManaged("DeployKey", "  DK-1 \n");
    server.reply("POST", "/qvpsa/tray/deploy", FakeReply::json({{"ok", true}, {"key", "CUST-KEY"}, {"name", "Acme Ltd"}}));
    statusReply({{"ok", true}});
    launch();
    auto deploy = server.requestsTo("/qvpsa/tray/deploy");
    ASSERT_EQ(deploy.size(), 1u);
    EXPECT_EQ(deploy[0].json(), (nlohmann::json{{"key", "DK-1"}, {"device", "test-mac"}, {"kind", "customer"}}));
    EXPECT_EQ(Keychain::key(), std::optional<std::string>("CUST-KEY"));
    EXPECT_EQ(lastPosted("signedin")->body, "Connected to Acme Ltd");
    EXPECT_EQ(count("/qvpsa/tray/status"), 1u);
    EXPECT_THAT(featureCalls(), ElementsAre("trayLock.start", "rmm.start", "trayLock.start", "remote.start",
                                            "screenTime.start", "consent.start"));
}

TEST_F(CustomerTrayTest, ARejectedSilentEnrolmentShowsNothing) {
    struct Case {
        FakeReply reply;
    };
    for (const auto& c : {Case{FakeReply::json({{"ok", false}, {"error", "Unknown key"}})},
                          Case{FakeReply::json({{"ok", true}, {"key", ""}})}, Case{FakeReply::raw("", "text/plain", 500)}}) {
        sb.defaults().setManaged("DeployKey", "DK-1");
        server.reply("POST", "/qvpsa/tray/deploy", c.reply);
        launch();
        EXPECT_THAT(ui->alerts(), IsEmpty());  // the driver is strict: any alert also fails
        EXPECT_EQ(app->key(), std::nullopt);
        EXPECT_FALSE(app->signingIn);
        EXPECT_EQ(ui->menuTitles().front(), "Quorvell  ·  Not signed in");
        app.reset();
    }
    EXPECT_EQ(count("/qvpsa/tray/status"), 0u);
}

TEST_F(CustomerTrayTest, RepliesFromUsAndAgentChatMessagesAreNotified) {
    auto ticket = [&](int lastReply, bool fromUs) {
        return nlohmann::json{{"id", 55},  {"number", "C-55"}, {"subject", "VPN drops"},
                              {"lastReply", lastReply}, {"fromUs", fromUs}, {"url", "https://psa.example/t/55"}};
    };
    statusReply({{"ok", true}, {"tickets", {ticket(7, true)}}});
    launch("KEY-1");
    EXPECT_THAT(postedPids(), IsEmpty());

    statusReply({{"ok", true},
                 {"tickets", {ticket(8, true)}},
                 {"chat", {{"lastId", 3}, {"lastFrom", "agent"}, {"agent", ""}, {"lastWords", "On it."}}}});
    pollOnce();
    pollOnce();
    EXPECT_THAT(postedPids(), ElementsAre("reply-55", "mychat"));
    EXPECT_EQ(lastPosted("reply-55")->title, "We have replied to your ticket");
    EXPECT_EQ(lastPosted("reply-55")->body, "C-55\nVPN drops");
    auto chat = lastPosted("mychat");
    EXPECT_EQ(chat->title, "Message from Quorvell");
    EXPECT_EQ(chat->body, "Quorvell\nOn it.");
    EXPECT_EQ(chat->userInfo["url"], server.baseUrl() + "/support/chat");

    // With ticket alerts off a newer reply is remembered silently; a chat message from the
    // customer changes nothing.
    Config::setOption(Config::ticketAlertsKey, false);
    statusReply({{"ok", true},
                 {"tickets", {ticket(9, true)}},
                 {"chat", {{"lastId", 4}, {"lastFrom", "customer"}}}});
    pollOnce();
    EXPECT_EQ(postedPids().size(), 2u);
    EXPECT_EQ(app->seen.reply["55"], 9);
    EXPECT_EQ(app->seen.chatMessage, 3);
}

} // namespace
} // namespace traytest
