// The shipped program carries the real web-filter components: the check-in's link and the
// tray's pause, release, forwarder, profile and check-and-fix.
#include "app/Composition.h"
#include "rmm/Rmm.h"
#include "rmm/RmmWebfilter.h"
#include "support/FakeDnsSettingsManager.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"
#include "seams/TrayFeatures.h"
#include "webfilter/MacDns.h"

#include <gtest/gtest.h>

namespace {

TEST(WebfilterShipped, CheckinAndTrayHoldTheRealComponents) {
    PlatformSandbox sandbox;
    VirtualTime vt;
    FakeDnsSettingsManager manager;
    auto previousDns = MacDns::setSharedForTests(MacDns::make());
    qvtest::ScopedRunner runner;

    EXPECT_NE(std::dynamic_pointer_cast<rmm::WebfilterRoute>(app::shippedHandoffs().webfilter), nullptr);

    TrayFeatures f = app::shippedFeatures(Rmm::make());
    EXPECT_TRUE(f.webfilter->present());
    EXPECT_TRUE(f.dnsProxy->present());
    EXPECT_TRUE(f.webfilterProfile->present());
    EXPECT_FALSE(f.dnsProxy->installed());
    ASSERT_EQ(f.webfilter->presets().size(), 4u);
    EXPECT_EQ(f.webfilter->presets()[3].label, "Until the next check-in…");

    f.webfilter->release(5);
    vt.runUntilIdle();
    EXPECT_TRUE(f.webfilter->isReleased());
    EXPECT_EQ(f.webfilter->releaseRemainingLabel(), "5 min");
    EXPECT_EQ(manager.calls(), std::vector<std::string>{"load"}) << "the system setting is switched off";
    f.webfilter->cancelRelease();
    EXPECT_FALSE(f.webfilter->isReleased());

    runner->on({"/usr/sbin/networksetup", "-listallnetworkservices"}, qvtest::ok("An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n"));
    runner->on({"/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}, qvtest::ok("169.254.1.1\n"));
    runner->onTool("/usr/sbin/networksetup", qvtest::ok("Enabled: No\n"));
    auto findings = f.netFix->check();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "dns");
    EXPECT_EQ(findings[0].detail, "DNS set by hand to 169.254.1.1, which we don't recognise");

    MacDns::setSharedForTests(previousDns);
}

} // namespace
