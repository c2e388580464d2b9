// The acceptable-use notice: polls, the notice window, reminders, review and acceptance.
#include "policies/MacConsent.h"

#include "policies/PolicyTestEnv.h"

using platform::alertFirstButton;
using platform::alertSecondButton;

namespace policytest {
namespace {

class ConsentTest : public PolicyTest {
protected:
    std::shared_ptr<MacConsent> consent = MacConsent::make();
    int changes = 0;

    void SetUp() override {
        PolicyTest::SetUp();
        consent->setOnChanged([this] { ++changes; });
        replyJson("/qvrmm/agent/aup-accept", {{"ok", true}});
    }
    void notice(bool required, const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json r = {{"ok", true}, {"required", required}, {"version", 4}, {"title", "Use of IT"},
                            {"body", "Be kind to the printers."}};
        r.update(extra);
        replyJson("/qvrmm/agent/aup", r);
    }
    size_t windows() { return ui->alerts().size(); }
};

TEST_F(ConsentTest, FirstPollShowsTheNoticeAndRemindMeLaterWaitsThreeHours) {
    notice(true);
    consent->start(keyOf("K"));
    advance(19);
    EXPECT_EQ(count("/qvrmm/agent/aup"), 0u);
    ui->answerNextAlert(alertSecondButton);
    advance(1);
    ASSERT_EQ(count("/qvrmm/agent/aup"), 1u);
    EXPECT_EQ(bodies("/qvrmm/agent/aup")[0], (nlohmann::json{{"user", "alice"}}));
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/aup")[0].header("authorization"), "Bearer K");
    ASSERT_EQ(windows(), 1u);
    const auto a = ui->alerts()[0];
    EXPECT_EQ(a.message, "Use of IT");
    EXPECT_EQ(a.informative, "Please read this notice from your employer about the computers at work.");
    EXPECT_EQ(a.accessoryText, "Be kind to the printers.");
    EXPECT_EQ(a.accessoryWidth, 440);
    EXPECT_EQ(a.accessoryHeight, 240);
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"I understand", "Remind me later"}));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(consent->view().required);

    advance(5 * 1800);  // polls at 30, 60, ..., 150 minutes: still within the 3 hours
    EXPECT_EQ(count("/qvrmm/agent/aup"), 6u);
    EXPECT_EQ(windows(), 1u);
    ui->answerNextAlert(alertSecondButton);
    advance(1800);  // 3 h 0 min 20 s after it closed
    EXPECT_EQ(windows(), 2u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(count("/qvrmm/agent/aup-accept"), 0u);
}

TEST_F(ConsentTest, ReviewNowShowsAtOnceAndOnlyOneWindow) {
    notice(true, {{"title", ""}});
    consent->start(keyOf("K"));
    ui->answerNextAlert(alertSecondButton);
    advance(20);
    EXPECT_EQ(ui->alerts()[0].message, "Acceptable Use & Monitoring");
    ui->answerNextAlert(alertSecondButton);
    consent->reviewNow();
    consent->reviewNow();
    settle();
    EXPECT_EQ(windows(), 2u);
    EXPECT_EQ(ui->pendingAlertAnswers(), 0u);
}

TEST_F(ConsentTest, AcceptingClearsTheNoticeUntilTheServerAsksAgain) {
    notice(true);
    consent->start(keyOf("K"));
    ui->answerNextAlert(alertFirstButton);
    advance(20);
    EXPECT_EQ(bodies("/qvrmm/agent/aup-accept"), (std::vector<nlohmann::json>{{{"user", "alice"}, {"version", 4}}}));
    EXPECT_FALSE(consent->view().required);
    EXPECT_EQ(changes, 2);
    advance(1800);  // asked again: pending, not shown before 3 h
    EXPECT_TRUE(consent->view().required);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(windows(), 1u);

    // A failed acceptance leaves it pending.
    replyJson("/qvrmm/agent/aup-accept", {{"ok", false}});
    ui->answerNextAlert(alertFirstButton);
    consent->reviewNow();
    settle();
    EXPECT_TRUE(consent->view().required);
}

TEST_F(ConsentTest, EmptyBodyFailuresNoKeyAndStop) {
    notice(true, {{"body", ""}});
    consent->start(keyOf(""));
    advance(20);
    EXPECT_EQ(count("/qvrmm/agent/aup"), 0u);
    consent->start(keyOf("K"));
    advance(1800);
    EXPECT_TRUE(consent->view().required);  // required, but nothing to show
    consent->reviewNow();
    settle();
    EXPECT_EQ(windows(), 0u);

    replyJson("/qvrmm/agent/aup", {{"ok", false}, {"required", false}}, 500);
    advance(1800);
    EXPECT_TRUE(consent->view().required);

    consent->stop();
    settle();
    EXPECT_FALSE(consent->view().required);
    EXPECT_EQ(changes, 2);
    size_t polls = count("/qvrmm/agent/aup");
    advance(3600);
    EXPECT_EQ(count("/qvrmm/agent/aup"), polls);
    consent->start(keyOf("K"));
    advance(20);
    EXPECT_EQ(count("/qvrmm/agent/aup"), polls + 1);
}

} // namespace
} // namespace policytest
