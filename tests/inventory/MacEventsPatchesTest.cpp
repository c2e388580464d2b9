// Failed sign-ins and macOS updates from recorded tool output.
#include "InventoryTestEnv.h"
#include "inventory/MacEvents.h"
#include "inventory/MacFacts.h"
#include "inventory/MacPatches.h"
#include "main/Shell.h"

using namespace invtest;

namespace {

class EventsTest : public CollectorTest {};

TEST_F(EventsTest, HashVectorsHaveNoLeadingZeros) {
    EXPECT_EQ(MacEvents::lineHash("abc"), 0xe16801510db89efdull);
    const auto e = MacEvents::eventsFrom("abc\ndaa\n", 5);
    EXPECT_EQ(e[0]["id"], "macauth:e16801510db89efd");
    EXPECT_EQ(e[1]["id"], "macauth:cbacc5126437817");  // below 2^60: 15 digits
}

TEST_F(EventsTest, RecordsFromTheLogKeepOrderAndExactShape) {
    runner->onSh(MacEvents::kLogCommand, ok(fixture("log/auth-failures.txt")));
    const auto r = MacEvents::collect();
    ASSERT_EQ(r["events"].size(), 3u);
    const auto& first = r["events"][0];
    EXPECT_EQ(first.dump(),
              "{\"id\":\"macauth:" + [] {
                  char b[17];
                  std::snprintf(b, sizeof b, "%llx",
                                (unsigned long long)MacEvents::lineHash(
                                    "2024-05-20 09:14:03.412 E  loginwindow[412:2c1f] [com.apple.loginwindow.logging:Standard] "
                                    "-[LWDefaultScreenLockUI _showFailedLoginMessage] authentication failure for user alice"));
                  return std::string(b);
              }() + "\",\"at\":1700000000,\"category\":\"auth\",\"severity\":1,\"action\":\"\",\"actor\":\"\","
                    "\"message\":\"failed sign-in (mac)\",\"detail\":\"2024-05-20 09:14:03.412 E  loginwindow[412:2c1f] "
                    "[com.apple.loginwindow.logging:Standard] -[LWDefaultScreenLockUI _showFailedLoginMessage] "
                    "authentication failure for user alice\"}");
    // The third line's trailing tab is trimmed before hashing.
    EXPECT_TRUE(r["events"][2]["detail"].get<std::string>().ends_with("COMMAND=/usr/bin/true"));
    EXPECT_EQ(runner->calls()[0].timeout, 60);
}

TEST_F(EventsTest, CapsLongLinesRepeatsAndTimeOut) {
    // 130 lines: the first 100 become records.
    std::string many;
    for (int i = 0; i < 130; ++i) many += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(MacEvents::eventsFrom(many, 1).size(), 100u);

    // A 450-character line: detail holds 300, the id covers the whole line.
    const std::string longLine(450, 'x');
    auto e = MacEvents::eventsFrom(longLine + "\n" + longLine + "\n", 1);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]["detail"].get<std::string>().size(), 300u);
    EXPECT_EQ(e[0]["id"], e[1]["id"]);  // identical lines, same id
    EXPECT_NE(e[0]["id"], MacEvents::eventsFrom(std::string(300, 'x'), 1)[0]["id"]);

    // The same line later: same id, later stamp.
    vt.advance(300);
    runner->onSh(MacEvents::kLogCommand, qvtest::timedOut(fixture("log/auth-failures.txt"))).once();
    runner->onSh(MacEvents::kLogCommand, ok(""));
    EXPECT_EQ(MacEvents::collect().dump(), "{\"events\":[]}");
    EXPECT_EQ(MacEvents::collect().dump(), "{\"events\":[]}");
}

class PatchesTest : public CollectorTest {
protected:
    void SetUp() override { MacFacts::resetForTests(); }
    void TearDown() override { MacFacts::resetForTests(); }
    void history(const std::string& out) { runner->onSh("/usr/sbin/softwareupdate --history 2>/dev/null", ok(out)); }
};

TEST_F(PatchesTest, ListingGivesRecordsAndSetsTheRestartFlag) {
    runner->on({"/usr/sbin/softwareupdate", "-l"}, ok(fixture("softwareupdate/list-two.txt")));
    history("");
    const auto r = MacPatches::scan();
    ASSERT_EQ(r["available"].size(), 3u);
    EXPECT_EQ(r["available"][0].dump(),
              "{\"id\":\"af918738-d0e3-9cdf-f176-47d59e3e3637\",\"kb\":\"\",\"title\":\"macOS Ventura 13.6.1 13.6.1\","
              "\"classification\":\"Security Updates\",\"severity\":\"Important\",\"size_mb\":847.9,\"reboot\":true,"
              "\"cves\":[]}");
    EXPECT_EQ(r["available"][1]["classification"], "Updates");
    EXPECT_EQ(r["available"][1]["severity"], "Moderate");
    EXPECT_EQ(r["available"][1]["reboot"], false);
    EXPECT_EQ(r["available"][2]["severity"], "Low");   // not recommended
    EXPECT_EQ(r["available"][2]["reboot"], false);     // "shut" is no restart
    EXPECT_EQ(r["error"], "");
    EXPECT_TRUE(MacFacts::pendingRestart());
    EXPECT_EQ(MacFacts::restartReason(), "macOS update (softwareupdate)");
    EXPECT_EQ(runner->calls()[0].timeout, 600);
}

TEST_F(PatchesTest, ListingEdgeTable) {
    struct Case {
        const char* text;
        const char* expect;  // title|classification|severity|size_mb|reboot; "" for no record
    } cases[] = {
        {"\tTitle: Orphan, Version: 1, Size: 1KiB,", ""},
        {"* Label: first\n* Label: Safari17.1\n\tTitle: Safari, Version: 17.1, Size: 2048KiB, Action: Restart,",
         "Safari 17.1|Security Updates|Important|2.0|1"},
        {"* Label: Tool-1\n\tTitle: Tool, Version: , Size: KiB, Recommended: NO,", "Tool|Updates|Low|0.0|0"},
        {"* Label: NoFields\n\tTitle: whatever", "NoFields|Updates|Moderate|0.0|0"},
    };
    for (const auto& c : cases) {
        bool reboot = false;
        const auto a = MacPatches::availableFrom(c.text, reboot);
        std::string got;
        for (const auto& r : a)
            got += r["title"].get<std::string>() + "|" + r["classification"].get<std::string>() + "|" +
                   r["severity"].get<std::string>() + "|" + r["size_mb"].dump() + "|" + (r["reboot"].get<bool>() ? "1" : "0");
        EXPECT_EQ(got, c.expect) << c.text;
        EXPECT_EQ(reboot, got.ends_with("|1")) << c.text;
    }
    bool reboot = false;
    const auto two = MacPatches::availableFrom("* Label: first\n* Label: second\n\tTitle: T, Version: 1, Size: 1024KiB,", reboot);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0]["id"], MacPatches::pseudoId("second"));
    EXPECT_EQ(MacPatches::pseudoId("abc"), "ba7816bf-8f01-cfea-4141-40de5dae2223");
}

TEST_F(PatchesTest, NoUpdatesResetTheFlagAndATimeOutKeepsThePartialListing) {
    MacFacts::setPendingRestart(true);
    runner->on({"/usr/sbin/softwareupdate", "-l"},
               qvtest::failed(0, fixture("softwareupdate/list-none-stderr.txt"), fixture("softwareupdate/list-none.txt")))
        .once();
    runner->on({"/usr/sbin/softwareupdate", "-l"},
               qvtest::timedOut("* Label: macOS Ventura 13.6.1-22G313\n\tTitle: macOS Ventura 13.6.1, Version: 13.6.1, "
                                "Size: 868213KiB, Recommended: YES, Action: restart,\n* Label: Half"));
    history("");
    auto r = MacPatches::scan();
    EXPECT_EQ(r["available"].dump(), "[]");
    EXPECT_FALSE(MacFacts::pendingRestart());
    EXPECT_EQ(MacFacts::restartReason(), "");

    r = MacPatches::scan();
    EXPECT_EQ(r["error"], "softwareupdate did not answer within 10 minutes");
    EXPECT_EQ(r["available"].size(), 1u);
    EXPECT_TRUE(MacFacts::pendingRestart());
}

TEST_F(PatchesTest, ACheckInDeadlineShortensTheListingAndItsMessage) {
    runner->on({"/usr/sbin/softwareupdate", "-l"}, [&](const platform::Command& c) {
        vt.clock().advance(c.timeout);
        return qvtest::timedOut("");
    });
    history("");
    Shell::Deadline bound(vt.now() + 240, "test");
    const auto r = MacPatches::scan();
    EXPECT_EQ(runner->calls()[0].timeout, 240);
    EXPECT_EQ(r["error"], "softwareupdate did not answer within 4 minutes");
    EXPECT_EQ(MacPatches::timeoutMessage(90.5), "softwareupdate did not answer within 91 seconds");
    EXPECT_EQ(MacPatches::timeoutMessage(60), "softwareupdate did not answer within 1 minute");
    // The history never started: out of time.
    EXPECT_EQ(runner->calls().size(), 1u);
    EXPECT_EQ(r["history"].dump(), "[]");
}

TEST_F(PatchesTest, HistoryDatesNamesAndCap) {
    const auto h = MacPatches::historyFrom(fixture("softwareupdate/history.txt"));
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].dump(),
              "{\"id\":\"" + MacPatches::pseudoId("macOS Ventura 13.6|13.6") +
                  "\",\"kb\":\"\",\"title\":\"macOS Ventura 13.6 13.6\",\"result\":2,\"at\":1702288800,"
                  "\"classification\":\"Security Updates\",\"severity\":\"Important\"}");
    EXPECT_EQ(h[1]["at"], 1703498400);  // 12/25: not day-first, read month-first
    EXPECT_EQ(h[2]["at"], 1696317342);  // ISO order, summer time
    EXPECT_EQ(h[2]["severity"], "Important");  // "xprotect"
    EXPECT_EQ(h[3]["at"], 0);                  // no pattern accepts it
    EXPECT_EQ(h[3]["classification"], "Security Updates");  // "gatekeeper"
    EXPECT_EQ(h[4]["title"], "MRTConfigData");
    EXPECT_EQ(h[4]["id"], "238db8f2-1667-fed5-dcef-1fb3b742834e");  // name + "|"
    EXPECT_EQ(h[4]["at"], 1696149000);

    std::string many = "Display Name   Version   Date\n";
    for (int i = 0; i < 160; ++i) many += "Update " + std::to_string(i) + "   1.0   01/02/2023, 10:00:00\n";
    EXPECT_EQ(MacPatches::historyFrom(many).size(), 150u);
    EXPECT_EQ(MacPatches::historyFrom("Display Name  Version  Date").size(), 0u);
}

} // namespace
