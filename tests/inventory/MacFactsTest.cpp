// The check-in body built from recorded macOS tool output, and the parsers behind it.
#include "inventory/MacFacts.h"
#include "inventory/MacHealth.h"
#include "support/PlatformSandbox.h"
#include "support/MacFactsScript.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using qvtest::fixture;
using qvtest::ok;

namespace {

struct FakeSystem : MacFacts::System {
    std::vector<CpuTicks> ticks = {{1000, 500, 8000, 0}, {1300, 600, 8600, 0}};
    size_t nextTick = 0;
    std::optional<VmStats> vm = VmStats{1000000, 300000, 200000, 16384};
    uint64_t memory = 34359738368ull;  // 32 GiB
    std::optional<Volume> volume = Volume{494384795648.0, 214748364800.0};
    std::optional<std::vector<Sensor>> sensors =
        std::vector<Sensor>{{"PMU tdie1", 48.5}, {"NAND CH0 temp", 60}, {"gas gauge battery", 31}};
    double paused = 0;

    std::optional<CpuTicks> cpuTicks() override {
        if (nextTick >= ticks.size()) return std::nullopt;
        return ticks[nextTick++];
    }
    std::optional<VmStats> vmStats() override { return vm; }
    uint64_t physicalMemory() override { return memory; }
    int activeCores() override { return 8; }
    std::optional<Volume> startupVolume() override { return volume; }
    std::optional<std::vector<Sensor>> temperatureSensors() override { return sensors; }
    void pause(double seconds) override { paused += seconds; }
};

class MacFactsTest : public ::testing::Test {
protected:
    PlatformSandbox sandbox;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
    std::shared_ptr<MacFacts::System> previous;

    void SetUp() override {
        MacFacts::resetForTests();
        previous = MacFacts::setSystem(sys);
    }
    void TearDown() override {
        MacFacts::setSystem(previous);
        MacFacts::resetForTests();
    }

    void makeApp(const std::string& macPath) {
        std::filesystem::create_directories(sandbox.root() + macPath);
    }

    // A MacBook Air on Wi-Fi, charging, firewall on, nothing else installed.
    void scriptLaptop() {
        qvtest::scriptLaptopFacts(runner.runner(), "pmset/batt-charging.txt");
    }
};

TEST_F(MacFactsTest, LaptopBodyHasEveryKeyInOrder) {
    scriptLaptop();
    const auto body = MacFacts::collect();
    EXPECT_EQ(body.dump(),
              "{\"agent\":\"1.37.66\",\"platform\":\"mac\",\"clock\":1700000000,\"name\":\"Alice’s MacBook Air\","
              "\"user\":\"alice\",\"hostname\":\"test-mac\",\"cores\":8,\"os\":\"macOS Sonoma 14.5\","
              "\"os_build\":\"23F79\",\"make\":\"Apple\",\"model\":\"MacBook Air\",\"serial\":\"C02ZK1ABMD6T\","
              "\"cpu\":\"Apple M2\",\"ram_mb\":32768,\"class\":\"laptop\",\"boot_at\":1699990000,\"cpu_pct\":40,"
              "\"mem_pct\":72,\"disk_total_gb\":460.4,\"disk_free_gb\":200.0,\"disk_pct\":57,"
              "\"ip\":\"192.168.1.23\",\"pending_reboot\":false,\"reboot_reasons\":\"\","
              "\"av\":\"ok:XProtect (built in)\",\"firewall\":1,\"mac\":\"3C:22:FB:A1:7E:04\","
              "\"battery_pct\":87,\"power\":\"ac\",\"temp_c\":49}");
    EXPECT_EQ(sys->paused, 1);  // one second between the processor samples
    // No tool is handed a shell line.
    EXPECT_TRUE(runner->callsTo("/bin/sh").empty());
}

TEST_F(MacFactsTest, DesktopWithoutRouteBatteryOrSensorsLeavesThoseKeysOut) {
    runner->on({"/usr/sbin/scutil", "--get", "ComputerName"}, ok(""));
    runner->on({"/usr/bin/sw_vers", "-productVersion"}, ok(fixture("sw_vers/productVersion-26.0.txt")));
    runner->on({"/usr/bin/sw_vers", "-buildVersion"}, ok(fixture("sw_vers/buildVersion-25A354.txt")));
    runner->on({"/usr/sbin/system_profiler", "SPHardwareDataType", "-json"},
               ok(fixture("system_profiler/hardware-intel-mini.json")));
    runner->on({"/sbin/route", "-n", "get", "default"}, qvtest::failed(1, fixture("route/no-default-stderr.txt")));
    runner->on({"/usr/bin/pgrep", "-if", "sgn.?agent|sgn_agent|SGNAgent"}, qvtest::failed(1));
    runner->on({"/usr/bin/pgrep", "-if", "Sophos"}, ok("812\n"));
    runner->on({"/usr/libexec/ApplicationFirewall/socketfilterfw", "--getglobalstate"},
               ok(fixture("socketfilterfw/disabled.txt")));
    runner->on({"/sbin/ifconfig", "en0"}, ok(fixture("ifconfig/en0-mini.txt")));
    runner->on({"/usr/bin/pmset", "-g", "batt"}, ok(fixture("pmset/batt-desktop.txt")));
    runner->on({"/usr/bin/defaults", "read", sandbox.root() + "/Library/Preferences/com.splashtop.Splashtop-Streamer"},
               qvtest::failed(1, "Domain /Library/Preferences/com.splashtop.Splashtop-Streamer does not exist"));
    runner->on({"/usr/bin/defaults", "read", sandbox.home() + "/Library/Preferences/com.splashtop.Splashtop-Streamer"},
               ok(fixture("defaults/splashtop-streamer-user.txt")));
    makeApp("/Applications/Sophos");
    makeApp("/Applications/Splashtop Streamer.app");
    sys->volume.reset();
    sys->sensors.reset();
    sys->ticks.clear();
    sys->vm.reset();
    sandbox.system().boot = 0;
    MacFacts::setPendingRestart(true);

    const auto body = MacFacts::collect();
    EXPECT_EQ(body.dump(),
              "{\"agent\":\"1.37.66\",\"platform\":\"mac\",\"clock\":1700000000,\"name\":\"test-mac\","
              "\"user\":\"alice\",\"hostname\":\"test-mac\",\"cores\":8,\"os\":\"macOS Tahoe 26.0\","
              "\"os_build\":\"25A354\",\"make\":\"Apple\",\"model\":\"Mac mini\",\"serial\":\"C07XK2ABJYVX\","
              "\"cpu\":\"6-Core Intel Core i7 @ 3.2 GHz\",\"ram_mb\":32768,\"class\":\"workstation\","
              "\"cpu_pct\":0,\"mem_pct\":0,\"pending_reboot\":true,"
              "\"reboot_reasons\":\"macOS update (softwareupdate)\",\"av\":\"ok:Sophos\",\"firewall\":0,"
              "\"mac\":\"8C:85:90:1D:2E:3F\",\"power\":\"ac\","
              "\"splashtop_uuid\":\"9f4e2c1a-7b3d-4e5f-a6b7-c8d9e0f1a2b3\"}");
}

TEST_F(MacFactsTest, EmptyProfilerFallsBackToSysctlAndIsCachedAnyway) {
    runner->on({"/usr/sbin/system_profiler", "SPHardwareDataType", "-json"}, ok(""));
    runner->on({"/usr/sbin/sysctl", "-n", "hw.model"}, ok("VMware7,1\n"));
    runner->on({"/usr/sbin/sysctl", "-n", "machdep.cpu.brand_string"}, ok("Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz\n"));
    const auto hw = MacFacts::hardware();
    EXPECT_EQ(hw.at("model"), "VMware7,1");
    EXPECT_EQ(hw.at("identifier"), "VMware7,1");
    EXPECT_EQ(hw.at("cpu"), "Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz");
    EXPECT_EQ(hw.count("serial"), 0u);
    EXPECT_EQ(MacFacts::deviceClass(hw.at("model"), hw.at("identifier")), "virtual");
    MacFacts::hardware();
    EXPECT_EQ(runner->callsTo("/usr/sbin/system_profiler").size(), 1u);
    EXPECT_EQ(runner->callsTo("/usr/sbin/sysctl").size(), 2u);
}

// What cannot change while the agent runs is asked once: the model (system_profiler) and the
// system's version and build (a new system comes with a restart). The rest is read each time.
TEST_F(MacFactsTest, FactsFixedForTheSessionAreAskedOnce) {
    scriptLaptop();
    const auto first = MacFacts::collect();
    const auto second = MacFacts::collect();
    EXPECT_EQ(second["os"], first["os"]);
    EXPECT_EQ(second["os_build"], "23F79");
    EXPECT_EQ(second["model"], "MacBook Air");
    EXPECT_EQ(runner->callsTo("/usr/bin/sw_vers").size(), 2u) << "-productVersion and -buildVersion, once each";
    EXPECT_EQ(runner->callsTo("/usr/sbin/system_profiler").size(), 1u);
    EXPECT_EQ(runner->callsTo("/usr/bin/pmset").size(), 2u) << "the battery's charge is read every time";
    EXPECT_EQ(runner->callsTo("/usr/sbin/scutil").size(), 2u) << "the computer name can change";
}

// Only a good answer is kept: a sw_vers that failed, timed out or said nothing at one check-in
// is asked again at the next, and once it has answered it is not asked again. Each of the three
// has a case that only it turns away (the ones with output).
TEST_F(MacFactsTest, AFailedSwVersIsAskedAgainAtTheNextCheckin) {
    const std::pair<const char*, platform::CommandResult> cases[] = {
        {"failed", qvtest::failed(1, "sw_vers: error")},
        {"failed with output", qvtest::failed(1, "sw_vers: error", "14.5\n")},
        {"timed out", qvtest::timedOut()},
        {"timed out with output", qvtest::timedOut("14.5\n")},
        {"exited 0 but timed out, with output", qvtest::timedOut("14.5\n", 0)},
        {"said nothing", ok(" \n")},
        {"not started", qvtest::failed(-1, "Could not start /usr/bin/sw_vers")},
    };
    for (const auto& [what, failure] : cases) {
        SCOPED_TRACE(what);
        MacFacts::resetForTests();
        qvtest::ScopedRunner tools;
        tools->on({"/usr/bin/sw_vers", "-productVersion"}, failure).once();
        tools->on({"/usr/bin/sw_vers", "-buildVersion"}, failure).once();
        qvtest::scriptLaptopFacts(tools.runner(), "pmset/batt-charging.txt");
        const auto failed = MacFacts::collect();
        EXPECT_EQ(failed["os"], "macOS");
        EXPECT_EQ(failed["os_build"], "");
        const auto next = MacFacts::collect();
        EXPECT_EQ(next["os"], "macOS Sonoma 14.5");
        EXPECT_EQ(next["os_build"], "23F79");
        MacFacts::collect();
        EXPECT_EQ(tools->callsTo("/usr/bin/sw_vers").size(), 4u) << "twice each, then kept";
    }
}

TEST_F(MacFactsTest, NothingFromSwVersGivesPlainMacOs) {
    runner->on({"/usr/bin/sw_vers", "-productVersion"}, ok(""));
    EXPECT_EQ(MacFacts::osName(), "macOS");
}

TEST_F(MacFactsTest, ComputerNameIsTrimmedOfUnicodeSpacesAndFallsBackToTheHostName) {
    const std::pair<std::string, std::string> cases[] = {
        {"Front Desk Mac\n", "Front Desk Mac"},
        {"\xC2\xA0" "Front Desk Mac\xE2\x80\xA8\n", "Front Desk Mac"},  // no-break space, line separator
        {"Front\xC2\xA0" "Desk\x0B\x0C\n", "Front\xC2\xA0" "Desk"}, // inner spaces stay
        {"\xE3\x80\x80\xC2\x85\n", "test-mac"},                    // nothing but white space
    };
    for (const auto& [out, name] : cases) {
        SCOPED_TRACE(::testing::PrintToString(out));
        runner->on({"/usr/sbin/scutil", "--get", "ComputerName"}, ok(out)).once();
        EXPECT_EQ(MacFacts::computerName(), name);
    }
}

TEST_F(MacFactsTest, InstalledButStoppedAntivirusIsReportedDisabledAndLaterRowsAreNotLookedAt) {
    makeApp("/Applications/Falcon.app");
    makeApp("/Applications/Avast.app");
    runner->on({"/usr/bin/pgrep", "-if", "sgn.?agent|sgn_agent|SGNAgent"}, qvtest::failed(1));
    runner->on({"/usr/bin/pgrep", "-if", "falcon"}, qvtest::failed(1));
    EXPECT_EQ(MacFacts::antivirus(), "disabled:CrowdStrike Falcon");
}

TEST_F(MacFactsTest, SecureConnectEndpointWinsTheAntivirusLabel) {
    makeApp("/Applications/Falcon.app");
    runner->on({"/usr/bin/pgrep", "-if", "sgn.?agent|sgn_agent|SGNAgent"}, ok("77\n"));
    EXPECT_EQ(MacFacts::antivirus(), "ok:Todyl Endpoint Security");
}

TEST_F(MacFactsTest, InterfaceNamesTravelAsArguments) {
    // A default interface with shell characters reaches the tools as one argument, never a line.
    const std::string odd = "en0;touch /tmp/x";
    runner->on({"/sbin/route", "-n", "get", "default"}, ok("  interface: " + odd + "\n"));
    runner->on({"/usr/sbin/ipconfig", "getifaddr", odd}, ok(""));
    EXPECT_FALSE(MacFacts::ipAddress().has_value());
    EXPECT_TRUE(runner->callsTo("/bin/sh").empty());
}

TEST_F(MacFactsTest, MacAddressFollowsTheDefaultInterface) {
    runner->on({"/sbin/route", "-n", "get", "default"}, ok(fixture("route/default-en7-usb.txt")));
    runner->on({"/sbin/ifconfig", "en7"}, ok(fixture("ifconfig/en0.txt")));
    EXPECT_EQ(MacFacts::macAddress(), "3C:22:FB:A1:7E:04");
    EXPECT_EQ(MacFacts::gateway(), "10.20.0.1");
    EXPECT_EQ(MacFacts::defaultInterface(), "en7");
}

TEST(MacFactsParse, OsNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"14.5", "macOS Sonoma 14.5"},   {"26.0", "macOS Tahoe 26.0"}, {"16.1", "macOS 16.1"},
        {"11.7.10", "macOS Big Sur 11.7.10"}, {"", "macOS"},           {".15.2", "macOS Sequoia .15.2"},
        {"beta", "macOS beta"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MacFacts::osNameFrom(in), out) << in;
}

TEST(MacFactsParse, DeviceClasses) {
    struct C {
        const char *model, *identifier, *cls;
    };
    for (const C& c : std::vector<C>{{"MacBook Pro", "Mac15,3", "laptop"},
                                     {"Mac mini", "Macmini9,1", "workstation"},
                                     {"iMac", "VMware20,1", "virtual"},
                                     {"MacBook Air", "VirtualMac2,1", "virtual"},
                                     {"Parallels ARM Virtual Machine", "", "virtual"},
                                     {"", "", "workstation"}})
        EXPECT_EQ(MacFacts::deviceClass(c.model, c.identifier), c.cls) << c.model << " " << c.identifier;
}

TEST(MacFactsParse, BatteryAndPower) {
    struct C {
        const char* file;
        std::optional<int> pct;
        std::optional<std::string> power;
    };
    for (const C& c : std::vector<C>{{"pmset/batt-charging.txt", 87, "ac"},
                                     {"pmset/batt-discharging.txt", 64, "battery"},
                                     {"pmset/batt-charged.txt", 100, "ac"},
                                     {"pmset/batt-desktop.txt", std::nullopt, "ac"},
                                     {"pmset/batt-ups.txt", std::nullopt, std::nullopt}}) {
        const std::string text = fixture(c.file);
        EXPECT_EQ(MacFacts::batteryPercentFrom(text), c.pct) << c.file;
        EXPECT_EQ(MacFacts::powerSourceFrom(text), c.power) << c.file;
    }
    EXPECT_EQ(MacFacts::batteryPercentFrom(""), std::nullopt);
}

TEST(MacFactsParse, FirewallRouteAndEther) {
    EXPECT_EQ(MacFacts::firewallFrom(fixture("socketfilterfw/enabled.txt")), 1);
    EXPECT_EQ(MacFacts::firewallFrom(fixture("socketfilterfw/disabled.txt")), 0);
    EXPECT_EQ(MacFacts::firewallFrom(fixture("socketfilterfw/block-all.txt")), -1);
    EXPECT_EQ(MacFacts::firewallFrom(""), -1);

    const std::string route = fixture("route/default-en0.txt");
    EXPECT_EQ(MacFacts::routeField(route, "interface"), "en0");
    EXPECT_EQ(MacFacts::routeField(route, "gateway"), "192.168.1.1");
    EXPECT_EQ(MacFacts::routeField("", "gateway"), "");
    EXPECT_EQ(MacFacts::routeField("    gateway: fe80::1%en0\n", "gateway"), "fe80::1%en0");
    EXPECT_EQ(MacFacts::routeField("gateway:\n  gateway : 10.0.0.1\n", "gateway"), "10.0.0.1");

    EXPECT_EQ(MacFacts::etherFrom(fixture("ifconfig/en0.txt")), "3C:22:FB:A1:7E:04");
    EXPECT_EQ(MacFacts::etherFrom(fixture("ifconfig/bridge-short-ether.txt")), std::nullopt);
    EXPECT_EQ(MacFacts::etherFrom(""), std::nullopt);
}

TEST(MacFactsParse, ProcessorLoadWrapsAround) {
    using T = MacFacts::System::CpuTicks;
    EXPECT_EQ(MacFacts::cpuPercentFrom(T{1, 1, 1, 1}, T{1, 1, 1, 1}), 0);
    EXPECT_EQ(MacFacts::cpuPercentFrom(T{0xFFFFFFF0u, 0, 0, 0}, T{0x10u, 0, 32, 0}), 50);
    EXPECT_EQ(MacFacts::cpuPercentFrom(T{0, 0, 0, 0}, T{1, 0, 2, 0}), 33);
    EXPECT_EQ(MacFacts::cpuPercentFrom(T{0, 0, 0, 0}, T{1, 0, 1, 0}), 50);
}

TEST(MacFactsParse, Temperature) {
    using S = MacFacts::System::Sensor;
    EXPECT_EQ(MacTemperature::celsiusFrom({{"PMU tdie3", 4.9}, {"PMU tdie4", 130.0}}), std::nullopt);
    EXPECT_EQ(MacTemperature::celsiusFrom({S{"PMU tdie1", 48.5}, S{"NAND CH0 temp", 60}}), 49);
    EXPECT_EQ(MacTemperature::celsiusFrom({S{"gas gauge battery", 40}, S{"PMU tcal", 51.2}, S{"Ambient", 70.4}}), 51);
    EXPECT_EQ(MacTemperature::celsiusFrom({S{"Ambient", 30.2}, S{"Palm rest", 41.5}}), 42);
    EXPECT_EQ(MacTemperature::celsiusFrom({}), std::nullopt);
}

TEST_F(MacFactsTest, RestartFlagFollowsTheLastScan) {
    scriptLaptop();
    EXPECT_FALSE(MacFacts::collect()["pending_reboot"].get<bool>());
    MacFacts::setPendingRestart(true);
    auto body = MacFacts::collect();
    EXPECT_TRUE(body["pending_reboot"].get<bool>());
    EXPECT_EQ(body["reboot_reasons"], "macOS update (softwareupdate)");
    MacFacts::setPendingRestart(false);
    body = MacFacts::collect();
    EXPECT_FALSE(body["pending_reboot"].get<bool>());
    EXPECT_EQ(body["reboot_reasons"], "");
}

class MacHealthTest : public MacFactsTest {};

TEST_F(MacHealthTest, SplashtopIdentifierNeedsTheApplication) {
    // A left-over preference domain without the application runs no command at all.
    EXPECT_EQ(MacHealth::splashtopUuid(), "");
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(MacHealthTest, SplashtopIdentifierFromTheSystemDomainFirst) {
    makeApp("/Applications/Splashtop Streamer.app");
    runner->on({"/usr/bin/defaults", "read", sandbox.root() + "/Library/Preferences/com.splashtop.Splashtop-Streamer"},
               ok("{\n    DeviceID = \"0A1B2C3D-4E5F-6789-ABCD-EF0123456789\";\n}\n"));
    EXPECT_EQ(MacHealth::splashtopUuid(), "0A1B2C3D-4E5F-6789-ABCD-EF0123456789");
    EXPECT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(runner->calls()[0].timeout, 10);
}

TEST_F(MacHealthTest, SecureConnectInstalledIsTheApplicationBundle) {
    EXPECT_FALSE(MacHealth::sgnInstalled());
    makeApp("/Applications/SGN Connect.app");
    EXPECT_TRUE(MacHealth::sgnInstalled());
}

TEST(MacHealthPattern, EndpointProcessPatternMatchesBothSpellingsInAnyCase) {
    // pgrep -if reads the pattern as a case-insensitive extended expression.
    const std::regex re("sgn.?agent|sgn_agent|SGNAgent", std::regex::extended | std::regex::icase);
    for (const char* cmd : {"/Library/SGN/sgn_agent --daemon", "/opt/SGNAgent", "/usr/local/bin/SgnAgent",
                            "/Applications/SGN Connect.app/Contents/MacOS/sgn-agent"})
        EXPECT_TRUE(std::regex_search(cmd, re)) << cmd;
    EXPECT_FALSE(std::regex_search("/usr/sbin/signagent", re));
}

} // namespace
