// Performance samples: the parsers over recorded /proc and ps output, and the deltas.
#include "remote/MacPerf.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

using J = nlohmann::json;
using qvtest::fixture;

namespace {

TEST(MacPerf, ProcessorShareSinceThePreviousSample) {
    MacPerf perf;
    EXPECT_EQ(perf.cpuShare(MacPerf::CpuTicks{1000, 800}), 0);  // the first sample
    struct Case {
        uint64_t total, idle;
        double share;
    } cases[] = {
        {2000, 1550, 25.0},   // 1000 ticks, 750 idle
        {2000, 1600, 0},      // no growth
        {2003, 1601, 66.7},   // 2 of 3 busy, one decimal
        {2103, 1500, 100.0},  // idle went backwards: all busy
        {2203, 1500, 100.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(perf.cpuShare(MacPerf::CpuTicks{c.total, c.idle}), c.share) << c.total;
    EXPECT_EQ(perf.cpuShare(std::nullopt), 0);                                       // unreadable: baselines stay
    EXPECT_DOUBLE_EQ(perf.cpuShare(MacPerf::CpuTicks{2303, 1550}), 50.0);

    auto ticks = MacPerf::parseCpu("cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(ticks);
    EXPECT_EQ(ticks->total, 621u);  // user … steal; guest time is inside user already
    EXPECT_EQ(ticks->idle, 450u);
    EXPECT_FALSE(MacPerf::parseCpu("intr 1 2 3"));
    EXPECT_EQ(MacPerf::parseMemUsedMb("MemTotal: 8000000 kB\nMemFree: 1 kB\nMemAvailable: 2000000 kB\n"), 5859);
    EXPECT_FALSE(MacPerf::parseMemUsedMb("MemTotal: 8000000 kB\n"));
}

TEST(MacPerf, NetworkRatesAreKilobitsPerSecondSinceThePreviousSample) {
    MacPerf perf;
    EXPECT_EQ(perf.netRates(1000, 1000, 100), (J{{"rx_kbps", 0.0}, {"tx_kbps", 0.0}}));
    EXPECT_EQ(perf.netRates(126000, 1000 + 1250, 102), (J{{"rx_kbps", 500.0}, {"tx_kbps", 5.0}}));
    // A received total that went down (a wrapped counter): 0 for it, the other still counted.
    EXPECT_EQ(perf.netRates(5, 1250 + 2500, 104), (J{{"rx_kbps", 0.0}, {"tx_kbps", 6.0}}));
    EXPECT_EQ(perf.netRates(5, 3750, 104), (J{{"rx_kbps", 0.0}, {"tx_kbps", 0.0}}));  // no time passed
    EXPECT_EQ(perf.netRates(1005, 3750, 107), (J{{"rx_kbps", 2.7}, {"tx_kbps", 0.0}}));
}

TEST(MacPerf, DisksAreLocalVolumesWithSpace) {
    auto mounts = MacPerf::parseMounts(fixture("proc/mounts.txt"));
    ASSERT_EQ(mounts.size(), 10u);
    EXPECT_EQ(mounts[4].point, "/media/alice/CAMERA CARD");
    auto disks = MacPerf::selectDisks(mounts, [](const std::string& point) -> std::optional<MacPerf::Space> {
        if (point == "/etc/hosts") return std::nullopt;  // not a folder
        if (point == "/mnt/empty") return MacPerf::Space{0, 0};
        return MacPerf::Space{uint64_t(500) << 30, uint64_t(123) << 29};
    });
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0], (J{{"name", "/"}, {"total_gb", 500.0}, {"used_gb", 438.5}, {"active_pct", 0}}));
    EXPECT_EQ(disks[1]["name"], "/mnt/backup disk");
}

TEST(MacPerf, BusiestProcessesAsPsListsThem) {
    auto procs = MacPerf::parseProcs(fixture("proc/ps.txt"), 8);
    ASSERT_EQ(procs.size(), 8u);
    EXPECT_EQ(procs[0], (J{{"pid", 4242}, {"name", "Some App"}, {"cpu", 97.3}, {"mem_mb", 200}}));
    EXPECT_EQ(procs[1]["name"], "launchd");
    EXPECT_EQ(procs[2]["pid"], 80);
    EXPECT_EQ(procs[2]["cpu"], 2.3);  // halves away from zero
    EXPECT_EQ(procs[2]["mem_mb"], 2);
    EXPECT_EQ(procs[7]["name"], "e");
}

TEST(MacPerf, ASampleHasEveryKeyAndPsGetsATimeOut) {
    PlatformSandbox sb;
    VirtualTime vt;
    qvtest::ScopedRunner runner;
    runner->on({"/bin/ps", "-e", "--sort=-pcpu", "-o", "pid=,pcpu=,rss=,comm="}, qvtest::ok(fixture("proc/ps.txt"))).once();
    runner->on({"/bin/ps", "-e", "--sort=-pcpu", "-o", "pid=,pcpu=,rss=,comm="}, qvtest::timedOut("1 1.0 1 x\n"));
    MacPerf perf;
    auto s = perf.sample();
    for (const char* key : {"cores", "cpu", "mem_total_mb", "mem_used_mb", "disks", "net", "uptime_s", "procs"})
        EXPECT_TRUE(s.contains(key)) << key;
    EXPECT_EQ(s.size(), 8u);
    EXPECT_EQ(s["cpu"], 0.0);
    EXPECT_EQ(s["net"], (J{{"rx_kbps", 0.0}, {"tx_kbps", 0.0}}));
    EXPECT_EQ(s["procs"].size(), 8u);
    EXPECT_GE(s["cores"].get<int>(), 1);
    ASSERT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(runner->calls()[0].timeout, 10);
    EXPECT_TRUE(perf.sample()["procs"].empty());
}

} // namespace
