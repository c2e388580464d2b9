// The status poll's cadence and the staff edition's reading of the status reply.
#include "tray/TrayTestEnv.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class StatusPollTest : public TrayTest {
protected:
    nlohmann::json ticket(int id, int lastReply, bool waiting = true) {
        return {{"id", id},
                {"number", "T-" + std::to_string(id)},
                {"subject", "Printer offline"},
                {"lastReply", lastReply},
                {"waiting", waiting},
                {"url", server.baseUrl() + "/t/" + std::to_string(id)}};
    }
    // Status request times (virtual) for the next `seconds`.
    std::vector<double> pollTimes(double seconds) {
        std::vector<double> times;
        size_t seenCount = count("/qvpsa/tray/status");
        double end = vt.now() + seconds;
        while (vt.now() < end) {
            advance(1);
            if (count("/qvpsa/tray/status") != seenCount) {
                seenCount = count("/qvpsa/tray/status");
                times.push_back(vt.now());
            }
        }
        return times;
    }
};

TEST_F(StatusPollTest, AReplyInFlightWhenTheKeyIsForgottenIsDropped) {
    const nlohmann::json busy = {{"ok", true},
                                 {"user", {{"name", "Robin"}}},
                                 {"elevate", {{"may_request", true}, {"notices", {{{"id", 9}, {"message", "Granted"}}}}}},
                                 {"chats", {{{"id", 4}, {"name", "Sam"}}}}};
    statusReply(busy);
    Keychain::setKey("KEY-1");
    app = std::make_shared<AppController>(features());
    app->applicationDidFinishLaunching();  // the first status request is on its way
    app->forgetKey();                      // signed out before its reply is applied
    settle();
    EXPECT_EQ(count("/qvpsa/tray/status"), 1u);
    EXPECT_THAT(postedPids(), IsEmpty());
    EXPECT_EQ(app->userName, "");
    EXPECT_FALSE(app->mayRequestAdmin);

    // The same reply to a controller that stays signed in is applied.
    app.reset();
    settle();
    launch("KEY-2");
    EXPECT_EQ(app->userName, "Robin");
    EXPECT_THAT(postedPids(), ElementsAre("elevate-9", "chat-4"));
}

TEST_F(StatusPollTest, EveryIsClampedToThreeToSixtySecondsAndZeroKeepsTheInterval) {
    struct Case {
        nlohmann::json every;
        double interval;
    };
    for (const auto& c : {Case{1, 3}, Case{120, 60}, Case{0, 5}, Case{nullptr, 5}, Case{12, 12}}) {
        SCOPED_TRACE(c.every.dump());
        statusReply({{"ok", true}, {"every", c.every}});
        launch("KEY-1");
        EXPECT_EQ(app->pollEvery, c.interval);
        double t0 = vt.now();
        auto times = pollTimes(c.interval * 2);
        ASSERT_EQ(times.size(), 2u);
        EXPECT_EQ(times[0] - t0, c.interval);
        EXPECT_EQ(times[1] - times[0], c.interval);
        app.reset();
        server.clearRequests();
    }
}

TEST_F(StatusPollTest, AChangedIntervalRestartsThePollAndSkipsTheRestOfThatReply) {
    statusReply({{"ok", true}});
    launch("KEY-1");
    ASSERT_EQ(count("/qvpsa/tray/status"), 1u);

    // The reply that changes the interval carries an acknowledgement and a new customer reply.
    app->seen.reply["101"] = 1;
    // After it the server goes quiet, so only the changing reply is applied.
    auto n = std::make_shared<std::atomic<int>>(0);
    server.handle("POST", "/qvpsa/tray/status", [this, n](const qvtest::RecordedRequest&) {
        return ++*n == 1 ? qvtest::FakeReply::json({{"ok", true}, {"every", 20}, {"user", {{"name", "Robin"}}},
                                                   {"acked", {"reply-5"}}, {"tickets", {ticket(101, 2)}}})
                        : qvtest::FakeReply::json({{"ok", false}});
    });
    pollOnce();
    EXPECT_EQ(app->pollEvery, 20);
    EXPECT_EQ(count("/qvpsa/tray/status"), 3u);  // the tick and the restart's request at once
    EXPECT_EQ(app->userName, "Robin");           // applied before the interval
    EXPECT_FALSE(app->seen.acked.count("reply-5"));
    EXPECT_THAT(app->tickets, IsEmpty());
    EXPECT_EQ(app->seen.reply["101"], 1);
    EXPECT_THAT(postedPids(), IsEmpty());
    auto times = pollTimes(40);
    EXPECT_EQ(times.size(), 2u);
}

TEST_F(StatusPollTest, ACustomerReplyIsNotifiedOnceAfterTheFirstSighting) {
    statusReply({{"ok", true}, {"tickets", {ticket(101, 7)}}});
    launch("KEY-1");
    EXPECT_THAT(postedPids(), IsEmpty());  // first sight only remembers
    EXPECT_EQ(app->seen.reply["101"], 7);

    statusReply({{"ok", true}, {"tickets", {ticket(101, 8)}}});
    pollOnce();
    pollOnce();
    EXPECT_THAT(postedPids(), ElementsAre("reply-101"));
    auto n = lastPosted("reply-101");
    EXPECT_EQ(n->title, "A customer has replied");
    EXPECT_EQ(n->body, "T-101\nPrinter offline");
    EXPECT_EQ(n->userInfo["url"], server.baseUrl() + "/t/101");
    EXPECT_TRUE(n->sound);

    // A newer reply the customer is not waiting on is remembered without a notification.
    statusReply({{"ok", true}, {"tickets", {ticket(101, 9, false)}}});
    pollOnce();
    EXPECT_EQ(postedPids().size(), 1u);
    EXPECT_EQ(app->seen.reply["101"], 9);
}

TEST_F(StatusPollTest, ClickingANotificationAcknowledgesItEverywhereAndOpensItsPage) {
    statusReply({{"ok", true}, {"tickets", {ticket(101, 1)}}});
    launch("KEY-1");
    statusReply({{"ok", true}, {"tickets", {ticket(101, 2)}}});
    pollOnce();
    // A second notification of the same popup id, a second later.
    statusReply({{"ok", true}, {"tickets", {ticket(101, 3)}}});
    pollOnce();
    auto posted = ui->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_NE(posted[0].identifier, posted[1].identifier);
    EXPECT_EQ(posted[0].identifier.rfind("reply-101-", 0), 0u);

    ASSERT_TRUE(ui->clickNotification(posted[1].identifier));
    settle();
    auto acks = server.requestsTo("/qvpsa/tray/ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].json(), (nlohmann::json{{"key", "reply-101"}}));
    EXPECT_EQ(acks[0].header("authorization"), "Bearer KEY-1");
    EXPECT_THAT(ui->withdrawnDelivered(), ElementsAre(posted[0].identifier));
    EXPECT_THAT(ui->delivered(), IsEmpty());
    EXPECT_THAT(ui->openedUrls(), ElementsAre(server.baseUrl() + "/t/101"));
    EXPECT_TRUE(app->seen.acked.count("reply-101"));
    auto stored = sb.defaults().get("qv_seen");
    ASSERT_TRUE(stored);
    EXPECT_THAT((*stored)["acked"], ElementsAre("reply-101"));

    statusReply({{"ok", true}, {"tickets", {ticket(101, 4)}}});
    pollOnce();
    EXPECT_EQ(ui->posted().size(), 2u);  // acknowledged ids stay quiet
}

TEST_F(StatusPollTest, OnlyWebAddressesFromTheServerAreOpened) {
    struct Case {
        std::string url;
        bool opens;
    };
    launch("KEY-1");
    for (const auto& c : {Case{"https://psa.example/t/1", true}, Case{"HTTP://psa.example/t/1", true},
                          Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                          Case{"/Applications/Calculator.app", false}, Case{"smb://share/x", false}}) {
        SCOPED_TRACE(c.url);
        size_t before = ui->openedUrls().size();
        std::string pid = "p-" + std::to_string(before) + c.url;
        app->notify(pid, "T", "B", "", c.url);
        ASSERT_TRUE(ui->clickNotification(ui->posted().back().identifier));
        EXPECT_EQ(ui->openedUrls().size(), before + (c.opens ? 1 : 0));
        EXPECT_TRUE(app->seen.acked.count(pid));  // acknowledged either way
    }
}

TEST_F(StatusPollTest, DismissingAcknowledgesWithoutOpeningAndNoKeySendsNothing) {
    launch();
    app->notify("fix", "Quorvell", "Done.", "", "https://psa.example/x");
    ASSERT_TRUE(ui->dismissNotification(ui->posted().back().identifier));
    settle();
    EXPECT_THAT(ui->openedUrls(), IsEmpty());
    EXPECT_TRUE(app->seen.acked.count("fix"));
    EXPECT_EQ(count("/qvpsa/tray/ack"), 0u);
    app->notify("fix", "Quorvell", "Again.", "", "");
    EXPECT_EQ(ui->posted().size(), 1u);
}

TEST_F(StatusPollTest, AnAckedListFromAnotherDeviceWithdrawsTheNotificationHere) {
    statusReply({{"ok", true}, {"tickets", {ticket(101, 1)}}});
    launch("KEY-1");
    statusReply({{"ok", true}, {"tickets", {ticket(101, 2)}}});
    pollOnce();
    auto id = ui->posted().at(0).identifier;
    ASSERT_THAT(ui->delivered().size(), 1u);

    statusReply({{"ok", true}, {"acked", {"reply-101", "team"}}, {"tickets", {ticket(101, 3)}}});
    pollOnce();
    EXPECT_THAT(ui->withdrawnDelivered(), ElementsAre(id));
    EXPECT_THAT(ui->delivered(), IsEmpty());
    EXPECT_EQ(ui->posted().size(), 1u);
    EXPECT_EQ(count("/qvpsa/tray/ack"), 0u);  // not reported back
    auto stored = sb.defaults().get("qv_seen");
    EXPECT_THAT((*stored)["acked"], ElementsAre("reply-101", "team"));
}

TEST_F(StatusPollTest, StaffCallsAssignmentsChatsAndTeamMessages) {
    nlohmann::json call = {{"id", 7}, {"state", "ringing"}, {"name", ""}, {"number", "+44 20 7946 0018"},
                           {"line", "Support"}, {"client", "Acme"}, {"url", "https://pbx.example/c/7"}};
    nlohmann::json assigned = ticket(202, 1, false);
    assigned["priorityLabel"] = "P1";
    assigned["needsResponse"] = true;
    assigned["responseMins"] = 0;
    statusReply({{"ok", true}, {"tickets", {ticket(101, 1, false)}}});
    launch("KEY-1");
    ASSERT_TRUE(app->seen.knownTickets);

    statusReply({{"ok", true},
                 {"calls", {call}},
                 {"tickets", {ticket(101, 1, false), assigned}},
                 {"chats", {{{"id", 3}, {"name", "Kim"}, {"client", "Acme"}, {"url", "https://psa.example/c/3"}}}},
                 {"team", {{"unread", 2}, {"lastId", 9}, {"from", "Lee"}, {"words", "Lunch?"}}}});
    pollOnce();
    pollOnce();
    EXPECT_THAT(postedPids(), ElementsAre("call-7", "ticket-202", "team", "chat-3"));
    auto c = lastPosted("call-7");
    EXPECT_EQ(c->title, "Incoming — Support");
    EXPECT_EQ(c->body, "+44 20 7946 0018   ·   rang Support\nAcme");
    EXPECT_THAT(ui->openedUrls(), ElementsAre("https://pbx.example/c/7"));
    auto t = lastPosted("ticket-202");
    EXPECT_EQ(t->body, "T-202  P1\nPrinter offline · ⏱ Respond to the client within 15 min");
    EXPECT_EQ(lastPosted("team")->userInfo["url"], server.baseUrl() + "/admin/qvpsa/team-chat");
    EXPECT_EQ(app->teamUnread, 2);
    EXPECT_EQ(app->waitingChats, 1);

    // The call stops ringing and rings again: a second notification.
    statusReply({{"ok", true}, {"tickets", {ticket(101, 1, false), assigned}}});
    pollOnce();
    statusReply({{"ok", true}, {"calls", {call}}, {"tickets", {ticket(101, 1, false), assigned}}});
    pollOnce();
    auto pids = postedPids();
    EXPECT_EQ(std::count(pids.begin(), pids.end(), "call-7"), 2);
    EXPECT_EQ(app->teamUnread, 0);
}

TEST_F(StatusPollTest, QuietHoldsTicketAlertsUntilItEnds) {
    statusReply({{"ok", true}, {"tickets", nlohmann::json::array()}});
    launch("KEY-1");
    nlohmann::json t = ticket(303, 1, false);
    statusReply({{"ok", true}, {"quiet", true}, {"tickets", {t}}});
    pollOnce();
    EXPECT_THAT(postedPids(), IsEmpty());
    EXPECT_THAT(*app->seen.knownTickets, IsEmpty());
    statusReply({{"ok", true}, {"tickets", {t}}});
    pollOnce();
    EXPECT_THAT(postedPids(), ElementsAre("ticket-303"));
}

TEST_F(StatusPollTest, AssistantElevationAndZeroTrustFields) {
    statusReply({{"ok", true},
                 {"assistant", {{"enabled", true}, {"name", ""}}},
                 {"elevate", {{"may_request", true}, {"active_secs", 30},
                              {"notices", {{{"id", 4}, {"message", "Granted for 30 minutes."}}, {{"id", 0}, {"message", "x"}}}}}},
                 {"zt", {{"active", true}, {"may_pause", true}, {"paused", false}, {"until", 1700000999}}},
                 {"app", {{"mac", {{"version", "99.0.0"}, {"url", server.baseUrl() + "/agent.zip"}, {"sha256", "ab"}}}}}});
    launch("KEY-1");
    EXPECT_TRUE(app->assistantOn);
    EXPECT_EQ(app->assistantName, "QV AI");
    EXPECT_TRUE(app->mayRequestAdmin);
    EXPECT_EQ(app->elevateActiveSecs, 30);
    EXPECT_TRUE(app->ztActive);
    EXPECT_EQ(app->ztUntil, 1700000999);
    ASSERT_TRUE(app->macUpdate);
    EXPECT_EQ(app->macUpdate->version, "99.0.0");
    pollOnce();
    EXPECT_THAT(postedPids(), ElementsAre("elevate-4"));

    statusReply({{"ok", true}, {"app", {{"mac", {{"version", "1.0"}, {"url", server.baseUrl() + "/old.zip"}}}}}});
    pollOnce();
    EXPECT_TRUE(app->assistantOn);  // absent: kept
    EXPECT_FALSE(app->mayRequestAdmin);
    EXPECT_EQ(app->elevateActiveSecs, 0);
    EXPECT_FALSE(app->ztActive);
    EXPECT_FALSE(app->macUpdate);
}

} // namespace
} // namespace traytest
