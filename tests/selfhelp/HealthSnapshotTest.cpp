// The PC health rows from recorded tool output, and the health window through the UI driver.
#include "selfhelp/MacTools.h"
#include "selfhelp/SelfHelpTestEnv.h"

using HealthSnapshot::Row;
using ::testing::ElementsAre;

namespace shtest {
namespace {

TEST(HealthRows, ProcessorLoad) {
    struct Case {
        std::optional<int64_t> cores;
        std::string loadavg;
        std::optional<Row> row;
    };
    const Case cases[] = {
        {8, fixture("sysctl/loadavg.txt"), Row{"Processor load", "2.35 (over 8 cores)", "Comfortable headroom.", false}},
        {std::nullopt, "{ 1.20 1.00 0.90 }", Row{"Processor load", "1.20 (over 1 cores)", "The Mac is working hard right now.", false}},
        {1, "{ 1.51 }", Row{"Processor load", "1.51 (over 1 cores)", "The Mac is working hard right now.", true}},
        {4, "{ 4.00 3.00 }", Row{"Processor load", "4.00 (over 4 cores)", "Comfortable headroom.", false}},
        {2, "{ 3.00 }", Row{"Processor load", "3.00 (over 2 cores)", "The Mac is working hard right now.", false}},
        {4, "{ x 6.5 }", Row{"Processor load", "6.50 (over 4 cores)", "The Mac is working hard right now.", true}},
        {8, "{ }", std::nullopt},
        {8, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loadavg);
        EXPECT_EQ(HealthSnapshot::loadRow(c.cores, c.loadavg), c.row);
    }
}

TEST(HealthRows, MemoryShareAndFreeShare) {
    auto vm = [](int free, int speculative) {
        return "Pages free: " + std::to_string(free) + ".\nPages speculative: " + std::to_string(speculative) + ".\n";
    };
    const int64_t hundredPages = 100 * 4096;
    struct Case {
        std::optional<int64_t> total, pageSize;
        std::string vmStat;
        std::optional<int64_t> freePct;
        std::string value, detail;
        bool warn;
    };
    const Case cases[] = {
        {17179869184, 16384, fixture("vm_stat/basic.txt"), 25, "15.9 of 16.0 GB used (99%)", "Plenty free.", true},
        {hundredPages, std::nullopt, vm(10, 1), std::nullopt, "0.0 of 0.0 GB used (89%)", "Normal.", false},
        {hundredPages, std::nullopt, vm(9, 1), 9, "0.0 of 0.0 GB used (90%)", "Under pressure — close some apps.", true},
        {hundredPages, 4096, vm(50, 0), 10, "0.0 of 0.0 GB used (50%)", "Getting busy.", false},
        {hundredPages, 4096, vm(50, 0), 19, "0.0 of 0.0 GB used (50%)", "Getting busy.", false},
        {hundredPages, 4096, vm(50, 0), 20, "0.0 of 0.0 GB used (50%)", "Plenty free.", false},
        {hundredPages, 4096, vm(500, 0), 20, "0.0 of 0.0 GB used (0%)", "Plenty free.", false},  // never negative
        {hundredPages, 4096, "no counts here", 20, "0.0 of 0.0 GB used (100%)", "Plenty free.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto row = HealthSnapshot::memoryRow(c.total, c.pageSize, c.vmStat, c.freePct);
        ASSERT_TRUE(row);
        EXPECT_EQ(*row, (Row{"Memory", c.value, c.detail, c.warn}));
    }
    EXPECT_FALSE(HealthSnapshot::memoryRow(std::nullopt, 4096, vm(1, 1), 50));
}

TEST(HealthRows, StartupDisk) {
    const double gb = 1073741824.0;
    EXPECT_EQ(HealthSnapshot::diskRow(494.4 * gb, 41.2 * gb),
              (Row{"Startup disk", "41.2 GB free of 494.4 GB (8%)", "Running low — a clear-up would help.", true}));
    EXPECT_EQ(HealthSnapshot::diskRow(100 * gb, 10 * gb),
              (Row{"Startup disk", "10.0 GB free of 100.0 GB (10%)", "Plenty of room.", false}));
    EXPECT_TRUE(HealthSnapshot::diskRow(100 * gb, 9.99 * gb)->warn);
    EXPECT_EQ(HealthSnapshot::diskRow(100 * gb, std::nullopt)->value, "0.0 GB free of 100.0 GB (0%)");
    EXPECT_FALSE(HealthSnapshot::diskRow(0, 0));
    EXPECT_FALSE(HealthSnapshot::diskRow(std::nullopt, 5 * gb));
}

TEST(HealthRows, UptimeBoundaries) {
    const std::string boot = fixture("sysctl/boottime.txt");
    const int64_t at = 1699395200;
    struct Case {
        int64_t up;
        std::string value, detail;
        bool warn;
    };
    const Case cases[] = {
        {-5, "0 min", "Recently restarted.", false},
        {3599, "59 min", "Recently restarted.", false},
        {3600, "1 hr 0 min", "Recently restarted.", false},
        {5 * 3600 + 12 * 60 + 59, "5 hr 12 min", "Recently restarted.", false},
        {86399, "23 hr 59 min", "Recently restarted.", false},
        {86400, "1 day, 0 hr", "Recently restarted.", false},
        {86400 + 3 * 3600, "1 day, 3 hr", "Recently restarted.", false},
        {172800, "2 days, 0 hr", "Recently restarted.", false},
        {604799, "6 days, 23 hr", "Recently restarted.", false},
        {604800, "7 days, 0 hr", "A restart often clears up slowness.", false},
        {1209599, "13 days, 23 hr", "A restart often clears up slowness.", false},
        {1209600, "14 days, 0 hr", "A restart often clears up slowness.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.up);
        EXPECT_EQ(HealthSnapshot::uptimeRow(boot, at + c.up), (Row{"Up since last restart", c.value, c.detail, c.warn}));
    }
    EXPECT_FALSE(HealthSnapshot::uptimeRow("{ }", at));
    EXPECT_FALSE(HealthSnapshot::uptimeRow("{ sec = , usec = x }", at));
}

TEST(HealthRows, Battery) {
    struct Case {
        std::string batt, condition;
        std::optional<Row> row;
    };
    const Case cases[] = {
        {fixture("pmset/batt-charging.txt"), fixture("system_profiler/condition-normal.txt"),
         Row{"Battery", "87%, charging", "Health: Normal", false}},
        {fixture("pmset/batt-discharging.txt"), "normal", Row{"Battery", "64%, on battery", "Health: normal", false}},
        {fixture("pmset/batt-charged.txt"), "Service Recommended",
         Row{"Battery", "100%, charged", "Health: Service Recommended", true}},
        {fixture("pmset/batt-charged.txt"), "", Row{"Battery", "100%, charged", "", false}},
        {" -InternalBattery-0 (id=1)\tcharging", "", Row{"Battery", "—, charging", "", false}},
        {" -InternalBattery-0 (id=1)\t%; charging", "", Row{"Battery", "%, charging", "", false}},
        {fixture("pmset/batt-desktop.txt"), "Normal", std::nullopt},
        {fixture("pmset/batt-ups.txt"), "Normal", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batt);
        EXPECT_EQ(HealthSnapshot::batteryRow(c.batt, c.condition), c.row);
    }
}

TEST(HealthRows, BusiestProcesses) {
    EXPECT_EQ(HealthSnapshot::topProcesses(fixture("ps/by-cpu.txt"), true),
              "Safari (38%), WindowServer (22%), MSTeams (8%)");
    EXPECT_EQ(HealthSnapshot::topProcesses(fixture("ps/by-memory.txt"), false),
              "WindowServer (1.3 GB), MSTeams (1.0 GB), Safari (0.4 GB)");
    // Blanks inside the command stay; short lines and a bare header give nothing.
    EXPECT_EQ(HealthSnapshot::topProcesses(" %CPU RSS COMM\n 5.0 2048 My Tool Helper\n 1.0 1024\n", true),
              "My Tool Helper (5%)");
    EXPECT_EQ(HealthSnapshot::topProcesses(" %CPU RSS COMM\n x y Finder\n", true), "Finder (0%)");
    EXPECT_EQ(HealthSnapshot::topProcesses(" %CPU RSS COMM", true), "");
    EXPECT_EQ(HealthSnapshot::topProcesses("", false), "");
}

class HealthWindowTest : public SelfHelpTest {
protected:
    void SetUp() override {
        SelfHelpTest::SetUp();
        volumes.fake->volume = MacFacts::System::Volume{500.0 * 1073741824.0, 25.0 * 1073741824.0};
    }
    void scriptMac(const std::string& batt) {
        runner->onSh("/usr/sbin/sysctl -n hw.ncpu", ok("8\n"));
        runner->onSh("/usr/sbin/sysctl -n vm.loadavg", ok(fixture("sysctl/loadavg.txt")));
        runner->onSh("/usr/sbin/sysctl -n hw.memsize", ok("17179869184\n"));
        runner->onSh("/usr/sbin/sysctl -n hw.pagesize", ok("16384\n"));
        runner->onSh("/usr/bin/vm_stat", ok(fixture("vm_stat/basic.txt")));
        runner->onShMatching("/usr/bin/memory_pressure .*", ok("25\n"));
        runner->onSh("/usr/sbin/sysctl -n kern.boottime", ok(fixture("sysctl/boottime.txt")));
        runner->onSh("/usr/bin/pmset -g batt", ok(batt));
        runner->onShMatching("/usr/sbin/system_profiler SPPowerDataType .*", ok("Service Recommended\n"));
        runner->onSh("/bin/ps -axo pcpu,rss,comm -r 2>/dev/null | /usr/bin/head -n 6", ok(fixture("ps/by-cpu.txt")));
        runner->onSh("/bin/ps -axo pcpu,rss,comm -m 2>/dev/null | /usr/bin/head -n 6", ok(fixture("ps/by-memory.txt")));
    }
    size_t countLine(const std::string& line) {
        size_t n = 0;
        for (const auto& c : runner->callsTo("/bin/sh")) n += c.line() == line;
        return n;
    }
};

TEST_F(HealthWindowTest, CollectsEveryRowInOrderWithTheExactToolLines) {
    scriptMac(fixture("pmset/batt-charging.txt"));
    const auto rows = HealthSnapshot::collect();
    std::vector<std::string> labels;
    for (const auto& r : rows) labels.push_back(r.label);
    EXPECT_THAT(labels, ElementsAre("Processor load", "Memory", "Startup disk", "Up since last restart", "Battery",
                                    "Using the most CPU", "Using the most memory"));
    EXPECT_EQ(rows[2].value, "25.0 GB free of 500.0 GB (5%)");
    EXPECT_EQ(rows[4], (Row{"Battery", "87%, charging", "Health: Service Recommended", true}));
    EXPECT_EQ(rows[5].detail, "The busiest apps right now.");
    EXPECT_EQ(rows[6].detail, "The heaviest apps right now.");
    for (const auto& c : runner->calls()) EXPECT_EQ(c.timeout, 30) << c.str();
    EXPECT_EQ(runner->calls()[5].line(),
              "/usr/bin/memory_pressure 2>/dev/null | /usr/bin/awk -F: '/percentage/ {gsub(/[^0-9]/,\"\",$2); print $2}'");
    EXPECT_EQ(countLine("/usr/sbin/system_profiler SPPowerDataType 2>/dev/null | /usr/bin/awk -F: '/Condition/ "
                        "{gsub(/^ +/,\"\",$2); print $2; exit}'"),
              1u);
}

TEST_F(HealthWindowTest, ToolsThatFailLeaveTheirRowsOutAndADesktopAsksNoBatteryHealth) {
    runner->onShMatching(".*", failed(127, "sh: not found"));
    volumes.fake->volume.reset();
    EXPECT_TRUE(HealthSnapshot::collect().empty());
    for (const auto& c : runner->calls()) EXPECT_EQ(c.line().find("system_profiler"), std::string::npos);
}

TEST_F(HealthWindowTest, LoadShowsCardsCountsWarningsAndCopiesTheRows) {
    scriptMac(fixture("pmset/batt-charging.txt"));
    auto w = HealthSnapshotWindow::create();
    EXPECT_EQ(w->window()->title, "Quorvell · PC health");
    EXPECT_EQ(status(*w), "Reading your Mac…");
    EXPECT_TRUE(w->busy());
    EXPECT_FALSE(buttonOf(*w, "Refresh")->enabled);
    EXPECT_TRUE(buttonOf(*w, "Copy for support")->enabled);
    w->copyAction();  // before the first result: the heading line alone
    EXPECT_EQ(ui->pasteboardString(), "Mac health (Quorvell):\n");

    drain();
    EXPECT_FALSE(w->busy());
    EXPECT_TRUE(buttonOf(*w, "Refresh")->enabled);
    EXPECT_EQ(status(*w), "3 things worth a look.");  // memory 99%, disk 5%, battery condition
    auto cards = rows(*w->stack());
    ASSERT_EQ(cards.size(), 7u);
    EXPECT_THAT(cards[1], ElementsAre("⚠️ Memory", "15.9 of 16.0 GB used (99%)", "Plenty free."));
    EXPECT_THAT(cards[0], ElementsAre("Processor load", "2.35 (over 8 cores)", "Comfortable headroom."));

    w->copyAction();
    EXPECT_EQ(status(*w), "Copied — paste it into your ticket or message to us.");
    const std::string copied = ui->pasteboardString();
    EXPECT_EQ(copied.substr(0, copied.find('\n', 24)),
              "Mac health (Quorvell):\nProcessor load: 2.35 (over 8 cores)");
    EXPECT_EQ(copied.find("Comfortable"), std::string::npos);  // details are not copied
}

TEST_F(HealthWindowTest, RefreshAndCommandRWhileBusyDoNothing) {
    scriptMac(fixture("pmset/batt-desktop.txt"));
    auto w = HealthSnapshotWindow::create();
    w->show();
    EXPECT_FALSE(qvtest::UiDriver::pressKey(*w->window(), "r", true));  // the button is disabled
    w->refresh();
    drain();
    EXPECT_EQ(countLine("/usr/sbin/sysctl -n hw.ncpu"), 1u);
    EXPECT_EQ(status(*w), "2 things worth a look.");
    EXPECT_TRUE(qvtest::UiDriver::pressKey(*w->window(), "r", true));
    EXPECT_TRUE(w->busy());
    drain();
    EXPECT_EQ(countLine("/usr/sbin/sysctl -n hw.ncpu"), 2u);
}

TEST_F(HealthWindowTest, NoRowsReadsHealthy) {
    runner->onShMatching(".*", ok(""));
    volumes.fake->volume.reset();
    auto w = HealthSnapshotWindow::create();
    drain();
    EXPECT_TRUE(w->stack()->subviews().empty());
    EXPECT_EQ(status(*w), "Everything looks healthy.");
}

} // namespace
} // namespace shtest
