// The user-interface stand-in: the headless implementation and the test driver.
#include "platform/Ui.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace platform;
using ::testing::ElementsAre;

namespace {

Alert askAlert(std::vector<std::string> buttons, AlertActivation activation = AlertActivation::RegularPolicy) {
    Alert a;
    a.message = "Ask for more time";
    a.buttons = std::move(buttons);
    a.activation = activation;
    AlertField pop;
    pop.kind = AlertField::Kind::PopUp;
    pop.choices = {"15 minutes", "30 minutes", "60 minutes"};
    pop.selected = 1;
    AlertField secret;
    secret.kind = AlertField::Kind::Secure;
    secret.text = "typed";
    a.fields = {pop, secret};
    return a;
}

struct HeadlessUi : ::testing::Test {
    VirtualTime vt;
    std::shared_ptr<Ui> previous = setUi(makeHeadlessUi());
    ~HeadlessUi() override { setUi(previous); }
};

TEST_F(HeadlessUi, AlertsAnswerCancelAndPutThePolicyBack) {
    ui().setActivationPolicy(ActivationPolicy::Accessory);
    struct Case {
        std::vector<std::string> buttons;
        int answer;
    };
    for (const Case& c : {Case{{"Ask", "Cancel"}, 1001}, Case{{"OK"}, 1000}, Case{{}, 1000},
                          Case{{"Cancel", "Delete", "Keep"}, 1000}, Case{{"Install", "Later", "Skip"}, 1002}}) {
        AlertAnswer a = runAlert(askAlert(c.buttons));
        EXPECT_EQ(a.button, c.answer);
        EXPECT_EQ(ui().activationPolicy(), ActivationPolicy::Accessory);
        EXPECT_THAT(a.values, ElementsAre("30 minutes", ""));  // a secure field never echoes
        EXPECT_THAT(a.selected, ElementsAre(1, -1));
    }
}

TEST_F(HeadlessUi, TerminateAsksTheDelegateFirst) {
    bool willRan = false;
    TerminateReply reply = TerminateReply::Cancel;
    ui().setTerminateHandlers([&] { return reply; }, [&] { willRan = true; });
    ui().terminate();
    EXPECT_FALSE(vt.dispatch().stopRequested());
    EXPECT_FALSE(willRan);
    reply = TerminateReply::Now;
    ui().terminate();
    EXPECT_TRUE(willRan);
    EXPECT_TRUE(vt.dispatch().stopRequested());
}

struct Driver : ::testing::Test {
    VirtualTime vt;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
};

TEST_F(Driver, ClicksReachSubmenusAndSkipDisabledItems) {
    auto item = platform::ui().makeStatusItem();
    std::vector<nlohmann::json> picked;
    auto pick = [&](const nlohmann::json& v) { picked.push_back(v); };
    int builds = 0;
    item->setOnClick([&] {
        ++builds;
        Menu theme;
        theme.add(MenuItem::make("Dark", pick, "dark"));
        Menu m;
        m.add(MenuItem::label("Signed in", UiColor::named(SystemColor::Green)));
        m.add(MenuItem::sub("Theme", theme));
        m.separator();
        MenuItem off = MenuItem::make("Pause", pick, 15);
        off.enabled = false;
        m.add(off);
        m.add(MenuItem::make("Quit", pick));
        item->popUp(m);
    });
    EXPECT_THAT(ui->menuTitles(), ElementsAre("Signed in", "Theme", "----", "Pause", "Quit"));
    EXPECT_TRUE(ui->click({"Theme", "Dark"}));
    EXPECT_FALSE(ui->click({"Pause"}));
    EXPECT_FALSE(ui->click({"Signed in"}));
    EXPECT_FALSE(ui->click({"Theme", "Light"}));
    EXPECT_EQ(picked, std::vector<nlohmann::json>{"dark"});
    EXPECT_EQ(builds, 5);  // a fresh menu for every look and click
}

TEST_F(Driver, NotificationsNeedPermissionAndReportClicks) {
    UserNotification n;
    n.identifier = "reply-7-1700000000";
    n.title = "New reply";
    n.userInfo = {{"pid", "reply-7"}, {"url", "https://x.example/t/7"}};
    platform::ui().addNotification(n);
    EXPECT_EQ(ui->refused().size(), 1u);  // asked before permission

    std::optional<bool> granted;
    platform::ui().requestNotificationPermission(true, true, [&](bool g) { granted = g; });
    vt.runUntilIdle();
    EXPECT_EQ(granted, true);
    platform::ui().addNotification(n);
    UserNotification other = n;
    other.identifier = "call-3-1700000001";
    platform::ui().addNotification(other);

    std::vector<std::pair<NotificationResponse::Action, std::string>> responses;
    platform::ui().setNotificationResponseHandler([&](const NotificationResponse& r) {
        responses.emplace_back(r.action, r.notification.userInfo.value("pid", ""));
    });
    EXPECT_TRUE(ui->clickNotification("reply-7-1700000000"));
    EXPECT_FALSE(ui->clickNotification("reply-7-1700000000"));  // gone once clicked
    platform::ui().removeDeliveredNotifications({"call-3-1700000001"});
    EXPECT_FALSE(ui->dismissNotification("call-3-1700000001"));
    EXPECT_TRUE(ui->delivered().empty());
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].first, NotificationResponse::Action::Open);
    EXPECT_EQ(responses[0].second, "reply-7");
}

TEST_F(Driver, ScriptedAlertAnswersFillUnsetFieldsFromTheAlert) {
    ui->answerNextAlert(alertFirstButton, {"60 minutes"});
    AlertAnswer a = runAlert(askAlert({"Ask", "Cancel"}));
    EXPECT_EQ(a.button, 1000);
    EXPECT_THAT(a.values, ElementsAre("60 minutes", "typed"));
    EXPECT_THAT(a.selected, ElementsAre(2, -1));
    EXPECT_THAT(ui->policyChanges(), ElementsAre(ActivationPolicy::Regular, ActivationPolicy::Regular));

    ui->allowUnscriptedAlerts();
    EXPECT_EQ(runAlert(askAlert({"Ask", "Cancel"}, AlertActivation::ActivateOnly)).button, 1001);
    EXPECT_EQ(ui->policyChanges().size(), 2u);  // only activated
    EXPECT_EQ(ui->activations(), 2);
}

} // namespace
