// The quick security scan and the battery saver: readings from recorded tool output and the
// switch behind the administrator prompt.
#include "selfhelp/MacBatterySaver.h"
#include "selfhelp/MacSecScan.h"
#include "selfhelp/SelfHelpTestEnv.h"

using MacSecScan::Check;

namespace shtest {
namespace {

class QuickChecksTest : public SelfHelpTest {};

TEST_F(QuickChecksTest, ScanVerdicts) {
    struct Case {
        std::string name;
        qvtest::Result spctl, fdesetup, alf, csrutil, updates;
        std::vector<Check> checks;
    };
    const Case cases[] = {
        {"all good", ok(fixture("spctl/enabled.txt")), ok(fixture("fdesetup/status-on.txt")), ok("1\n"),
         ok(fixture("csrutil/enabled.txt")), ok(fixture("softwareupdate/list-none-stdout.txt")),
         {{"Gatekeeper (app protection)", true, "On"},
          {"FileVault (disk encryption)", true, "On"},
          {"Firewall", true, "On"},
          {"System Integrity Protection", true, "On"},
          {"Security updates", true, "Up to date"}}},
        {"all off", ok(fixture("spctl/disabled.txt")), ok(fixture("fdesetup/status-off.txt")), ok("0"),
         ok(fixture("csrutil/disabled.txt")), ok(fixture("softwareupdate/list-sonoma-safari.txt")),
         {{"Gatekeeper (app protection)", false, "Off"},
          {"FileVault (disk encryption)", false, "Off"},
          {"Firewall", false, "Off"},
          {"System Integrity Protection", false, "Off"},
          {"Security updates", false, "Updates waiting — install them"}}},
        {"encrypting, block all", ok(""), ok(fixture("fdesetup/status-encrypting.txt")), ok("2"), ok(""),
         ok("Title: Safari\n"),
         {{"Gatekeeper (app protection)", false, "Off"},
          {"FileVault (disk encryption)", true, "On"},
          {"Firewall", true, "On"},
          {"System Integrity Protection", false, "Off"},
          {"Security updates", false, "Updates waiting — install them"}}},
        {"tools failed", failed(127), failed(127), failed(1, "does not exist"), failed(127), failed(127),
         {{"Gatekeeper (app protection)", false, "Off"},
          {"FileVault (disk encryption)", false, "Off"},
          {"Firewall", false, "Unknown"},
          {"System Integrity Protection", false, "Off"},
          {"Security updates", false, "Unknown"}}},
        {"listing timed out", ok(fixture("spctl/enabled.txt")), ok(fixture("fdesetup/status-deferred.txt")), ok("1"),
         ok(fixture("csrutil/enabled.txt")), timedOut(""),
         {{"Gatekeeper (app protection)", true, "On"},
          {"FileVault (disk encryption)", true, "On"},
          {"Firewall", true, "On"},
          {"System Integrity Protection", true, "On"},
          {"Security updates", false, "Unknown"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedRunner r;
        r->onSh("/usr/sbin/spctl --status 2>/dev/null", c.spctl);
        r->on({"/usr/bin/fdesetup", "status"}, c.fdesetup);
        r->onSh("/usr/bin/defaults read /Library/Preferences/com.apple.alf globalstate 2>/dev/null", c.alf);
        r->onSh("/usr/bin/csrutil status 2>/dev/null", c.csrutil);
        r->onSh("/usr/sbin/softwareupdate -l 2>&1", c.updates);
        EXPECT_EQ(MacSecScan::run(), c.checks);
        for (const auto& call : r->calls()) EXPECT_EQ(call.timeout, 30) << call.str();
    }
}

TEST(BatterySaverReading, OnlyTheBatterySectionCounts) {
    struct Case {
        std::string g, custom;
        bool on;
    };
    const Case cases[] = {
        {fixture("pmset/g-lowpower-on.txt"), "", true},
        {" lowpowermode         0\n", fixture("pmset/custom-battery-on.txt"), false},  // -g decides when it names it
        {fixture("pmset/g-no-lowpower.txt"), fixture("pmset/custom-battery-on.txt"), true},
        {fixture("pmset/g-no-lowpower.txt"), fixture("pmset/custom-ac-only-on.txt"), false},
        {fixture("pmset/g-no-lowpower.txt"), "AC Power:\n lowpowermode 1\n", false},
        {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MacBatterySaver::isOnFrom(c.g, c.custom), c.on) << c.g << c.custom;
}

TEST_F(QuickChecksTest, BatterySaverReadsAndSwitches) {
    runner->onSh("/usr/bin/pmset -g batt 2>/dev/null", ok(fixture("pmset/batt-desktop.txt"))).once();
    EXPECT_FALSE(MacBatterySaver::isLaptop());
    runner->onSh("/usr/bin/pmset -g batt 2>/dev/null", ok(fixture("pmset/batt-charging.txt")));
    EXPECT_TRUE(MacBatterySaver::isLaptop());

    runner->onSh("/usr/bin/pmset -g 2>/dev/null", ok(fixture("pmset/g-no-lowpower.txt")));
    runner->onSh("/usr/bin/pmset -g custom 2>/dev/null", ok(fixture("pmset/custom-battery-on.txt")));
    EXPECT_TRUE(MacBatterySaver::isOn());

    onAdmin("/usr/bin/pmset -b lowpowermode 1 >/dev/null 2>&1\n", ok());
    onAdmin("/usr/bin/pmset -b lowpowermode 0 >/dev/null 2>&1\n", failed(1, kDeclined)).once();
    onAdmin("/usr/bin/pmset -b lowpowermode 0 >/dev/null 2>&1\n", failed(1, "pmset: error"));
    auto on = MacBatterySaver::set(true);
    EXPECT_TRUE(on.ok);
    EXPECT_FALSE(on.cancelled);
    auto declined = MacBatterySaver::set(false);
    EXPECT_FALSE(declined.ok);
    EXPECT_TRUE(declined.cancelled);
    auto broken = MacBatterySaver::set(false);
    EXPECT_FALSE(broken.ok);
    EXPECT_FALSE(broken.cancelled);
    EXPECT_EQ(runner->calls().back().timeout, 40);
}

} // namespace
} // namespace shtest
