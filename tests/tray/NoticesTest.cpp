// Notices of the status reply: critical and ordinary cards, must-answer messages.
#include "tray/TrayTestEnv.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

class NoticesTest : public TrayTest {
protected:
    void notices(const nlohmann::json& list) { statusReply({{"ok", true}, {"notices", list}}); }
    std::vector<std::string> ackKeys() {
        std::vector<std::string> out;
        for (const auto& r : server.requestsTo("/qvpsa/tray/ack")) out.push_back(r.json().value("key", ""));
        return out;
    }
};

TEST_F(NoticesTest, ACriticalNoticeCanOnlyBeAcknowledgedAndIsShownOncePerRun) {
    notices({{{"id", 5}, {"title", "Outage"}, {"body", "Email is down."}, {"critical", true}, {"key", "n-5"}}});
    ui->pressInNextWindow("\x1b");  // Escape does nothing on a critical card
    ui->pressInNextWindow("\r");
    launch("KEY-1");
    auto windows = ui->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].content.find("close"), nullptr);
    EXPECT_EQ(windows[0].content.find("caption")->text, "CRITICAL ALERT");
    EXPECT_EQ(windows[0].content.find("main")->text, "Acknowledge");
    EXPECT_EQ(ui->beeps(), 1);
    EXPECT_EQ(ui->pendingWindowPresses(), 0u);
    EXPECT_THAT(ackKeys(), ElementsAre("n-5"));
    EXPECT_EQ(server.requestsTo("/qvpsa/tray/ack")[0].header("authorization"), "Bearer KEY-1");
    pollOnce();
    pollOnce();
    EXPECT_EQ(ui->windows().size(), 1u);
}

TEST_F(NoticesTest, OrdinaryNoticesAreAcknowledgedOnlyWhenTheUserSaysSo) {
    struct Case {
        std::string press;
        std::vector<std::string> acks;
    };
    for (const auto& c : {Case{"\x1b", {}}, Case{"✕", {}}, Case{"OK", {"n-6"}}, Case{"\r", {"n-6"}}}) {
        SCOPED_TRACE(c.press);
        notices({{{"id", 6}, {"title", ""}, {"body", "Maintenance tonight."}, {"key", "n-6"}}});
        ui->pressInNextWindow(c.press);
        launch("KEY-1");
        EXPECT_EQ(ackKeys(), c.acks);
        auto w = ui->windows().back();
        EXPECT_EQ(w.content.find("title")->text, "Message from Quorvell");
        EXPECT_EQ(w.content.find("caption")->text, "QUORVELL");
        EXPECT_EQ(ui->beeps(), 0);
        app.reset();
        server.clearRequests();
    }
}

TEST_F(NoticesTest, TheCardLinkOpensOnlyOnTheServersHostAndAcknowledges) {
    struct Case {
        std::string url;
        bool opens;
    };
    std::string host = server.baseUrl().substr(7);  // "127.0.0.1:PORT"
    for (const auto& c : {Case{server.baseUrl() + "/kb/42", true}, Case{"https://127.0.0.1/other-port", true},
                          Case{"https://evil.example/kb/42", false}, Case{"file://127.0.0.1/etc/passwd", false}}) {
        SCOPED_TRACE(c.url);
        notices({{{"id", 7}, {"title", "Read this"}, {"body", "b"}, {"key", "n-7"}, {"url", c.url},
                  {"url_label", "Open article"}}});
        ui->pressInNextWindow("Open article");
        launch("KEY-1");
        EXPECT_EQ(ui->openedUrls().size(), c.opens ? 1u : 0u);
        EXPECT_THAT(ackKeys(), ElementsAre("n-7"));
        app.reset();
        server.clearRequests();
        ui.reset();
        ui = qvtest::UiDriver::install();
    }
}

TEST_F(NoticesTest, AServerHostInOtherLetterCaseStillMatches) {
    Config::setServer("https://PSA.Example.com");
    launch();
    app->openIfSameHost("https://psa.example.COM/kb/1");
    app->openIfSameHost("https://psa.example.org/kb/1");
    EXPECT_THAT(ui->openedUrls(), ElementsAre("https://psa.example.COM/kb/1"));
}

TEST_F(NoticesTest, MustAnswerNoticesUseTheirSeverityAndComeBackOnlyAfterARelaunch) {
    struct Case {
        std::string severity;
        platform::AlertStyle style;
    };
    for (const auto& c : {Case{"critical", platform::AlertStyle::Critical}, Case{"warning", platform::AlertStyle::Warning},
                          Case{"Critical", platform::AlertStyle::Informational}}) {
        SCOPED_TRACE(c.severity);
        notices({{{"id", 8}, {"title", "Policy"}, {"body", "Read it."}, {"ack", true}, {"critical", true},
                  {"key", "n-8"}, {"severity", c.severity}}});
        ui->answerNextAlert(platform::alertSecondButton);  // Remind me later
        launch("KEY-1");
        pollOnce();
        auto alerts = ui->alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].style, c.style);
        EXPECT_THAT(alerts[0].buttons, ElementsAre("Got it", "Remind me later"));
        EXPECT_THAT(ui->windows(), IsEmpty());
        EXPECT_EQ(count("/qvrmm/agent/message-ack"), 0u);
        EXPECT_THAT(ackKeys(), IsEmpty());
        app.reset();
        ui.reset();
        ui = qvtest::UiDriver::install();
        ui->setActivationPolicy(platform::ActivationPolicy::Accessory);
    }
    // Answered in the next run.
    ui->answerNextAlert(platform::alertFirstButton);
    launch("KEY-1");
    pollOnce();
    EXPECT_EQ(ui->alerts().size(), 1u);
    auto acks = server.requestsTo("/qvrmm/agent/message-ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].json(), (nlohmann::json{{"id", 8}}));
}

TEST_F(NoticesTest, NoticesWithoutAPositiveIdOrKeySendNothing) {
    notices({{{"id", 0}, {"title", "zero"}}, {{"id", 9}, {"critical", true}, {"key", ""}}});
    ui->pressInNextWindow("Acknowledge");
    launch("KEY-1");
    EXPECT_EQ(ui->windows().size(), 1u);
    EXPECT_EQ(count("/qvpsa/tray/ack"), 0u);
}

} // namespace
} // namespace traytest
