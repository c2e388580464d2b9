// The permissions guide through the UI driver.
#include "RemoteTestEnv.h"
#include "remote/PermissionsWindow.h"
#include "support/UiDriver.h"

#include <gtest/gtest.h>

#include <thread>

using platform::ActivationPolicy;
using qvtest::UiDriver;

namespace {

struct GuideFixture : ::testing::Test {
    PlatformSandbox sandbox;
    VirtualTime vt;
    remotetest::FakeDevices devices;
    std::shared_ptr<UiDriver> ui = UiDriver::install();

    void SetUp() override { ui->setActivationPolicy(ActivationPolicy::Accessory); }
    void TearDown() override {
        if (auto w = PermissionsWindow::openWindow()) w->close();
        vt.runUntilIdle();
    }
    std::shared_ptr<platform::UiWindow> guide() { return ui->window("Remote support permissions"); }
    std::string text(const std::string& id) { return UiDriver::text(*guide(), id); }
    bool hidden(const std::string& id) { return UiDriver::find<platform::View>(*guide(), id)->hidden(); }
};

TEST_F(GuideFixture, TicksButtonsAndTheStatusLineFollowThePermissions) {
    devices.input->isTrusted = false;
    PermissionsWindow::present();
    ASSERT_TRUE(guide());
    EXPECT_EQ(guide()->level, 3);
    EXPECT_EQ(text("status1"), "✓ On");
    EXPECT_TRUE(hidden("open1"));
    EXPECT_EQ(text("status2"), "Needs turning on");
    EXPECT_FALSE(hidden("open2"));
    EXPECT_EQ(UiDriver::find<platform::View>(*guide(), "dot2")->layer.fill, platform::UiColor::named(platform::SystemColor::Orange));
    EXPECT_TRUE(UiDriver::find<platform::View>(*guide(), "Waiting for the switches above…"));
    EXPECT_TRUE(UiDriver::find<platform::View>(*guide(), "Accessibility"));
    EXPECT_TRUE(UiDriver::find<platform::View>(*guide(), "Find Quorvell under Accessibility and turn it on."));
    EXPECT_FALSE(PermissionsWindow::allGranted());

    // The button asks, opens the pane, and the tick follows 0.4 s later.
    ASSERT_TRUE(UiDriver::clickIn(*guide(), "open2"));
    EXPECT_EQ(devices.input->prompts(), 1);
    EXPECT_EQ(ui->openedUrls().back(), "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    devices.input->isTrusted = true;
    vt.advance(0.4);
    EXPECT_EQ(text("status2"), "✓ On");
    EXPECT_TRUE(hidden("open2"));
    EXPECT_TRUE(UiDriver::find<platform::View>(*guide(), "✓ All set — remote support is ready."));
    // Without a press, the 1.5 s refresh notices a change.
    devices.screen->allowed = false;
    vt.advance(1.5);
    EXPECT_EQ(text("status1"), "Needs turning on");
    ASSERT_TRUE(UiDriver::clickIn(*guide(), "open1"));
    EXPECT_EQ(devices.screen->requests(), 1);
    EXPECT_EQ(ui->openedUrls().back(), "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

TEST_F(GuideFixture, NewerSystemsNameTheNewPaneAndOpenPrivacyWithoutAnAnchor) {
    sandbox.system().os = {27, 0, 0};
    devices.input->isTrusted = false;
    PermissionsWindow::present();
    EXPECT_TRUE(UiDriver::find<platform::View>(*guide(), "Device Control and Data Access"));
    EXPECT_EQ(PermissionsWindow::accessibilityPaneName(), "Device Control and Data Access");
    ASSERT_TRUE(UiDriver::clickIn(*guide(), "open2"));
    EXPECT_EQ(ui->openedUrls().back(), "x-apple.systempreferences:com.apple.preference.security");
}

TEST_F(GuideFixture, ReasonLinePolicyAndOneGuideAtATime) {
    PermissionsWindow::present(std::string());
    auto reasonHidden = [&] {
        bool all = true;
        guide()->contentView()->walk([&](platform::View& v) {
            if (auto* l = dynamic_cast<platform::Label*>(&v); l && l->text.rfind("A technician", 0) == 0) all = l->hidden();
        });
        return all;
    };
    EXPECT_TRUE(reasonHidden());
    PermissionsWindow::present(std::string("A technician is connecting and needs permission to see this screen."));
    EXPECT_FALSE(reasonHidden());
    EXPECT_EQ(ui->openWindowTitles().size(), 1u);
    EXPECT_EQ(ui->activationPolicy(), ActivationPolicy::Regular);
    ASSERT_TRUE(UiDriver::clickIn(*guide(), "Done"));
    vt.runUntilIdle();
    EXPECT_FALSE(guide());
    EXPECT_EQ(ui->activationPolicy(), ActivationPolicy::Accessory);  // as before the first showing
    // A fresh guide starts without the reason line.
    PermissionsWindow::present();
    EXPECT_TRUE(reasonHidden());
    ASSERT_TRUE(UiDriver::closeWindow(*guide()));
    vt.runUntilIdle();
    EXPECT_EQ(ui->activationPolicy(), ActivationPolicy::Accessory);
}

TEST_F(GuideFixture, PresentFromAnotherThreadShowsItOnTheMainThread) {
    std::thread([] { PermissionsWindow::present(std::string("from a worker")); }).join();
    EXPECT_FALSE(guide());
    vt.runUntilIdle();
    ASSERT_TRUE(guide());
    EXPECT_TRUE(UiDriver::find<platform::View>(*guide(), "from a worker"));
}

} // namespace
