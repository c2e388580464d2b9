// Recent crash, hang and panic reports on a real temp home and system root: classification by
// name, the 30-day boundary, ordering, and the window's per-app summary.
#include "platform/Paths.h"
#include "selfhelp/MacCrash.h"
#include "selfhelp/SelfHelpTestEnv.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

using CrashReports::Entry;
using ::testing::ElementsAre;

namespace shtest {
namespace {

TEST(CrashNames, KindAndApplication) {
    struct Case {
        std::string name, kind, app;
    };
    const Case cases[] = {
        {"Safari-2024-05-01-101112.ips", "crash", "Safari"},
        {"Google_Chrome_2024-05-01-101112_MacBook.crash", "crash", "Google Chrome"},
        {"Mail_1234.hang", "hang", "Mail"},
        {"Finder.hang", "hang", "Finder"},
        {"Kernel-2024-05-01-101112.panic", "panic", "Kernel"},
        {"Foo.IPS", "crash", "Foo.IPS"},          // classified ignoring case, extension cut only as written
        {"Foo.CRASH", "crash", "Foo.CRASH"},
        {"panic-full-2024-05-01-101112.ips", "panic", "panic-full"},
        {"Kernel_2024-05-01.PANIC.ips", "panic", "Kernel"},
        {"Stackshot_hang_2024.txt", "hang", "Stackshot hang"},
        {"kernel.panic", "panic", "kernel"},
        {"Xcode.ips.beta", "crash", "Xcode"},
        {"Thing.crash.diag", "crash", "Thing.crash"},
        {"_2024.crash", "crash", ""},
        {"  Spaced_App .diag", "", ""},
        {"notes.txt", "", ""},
        {"Mail.spin", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CrashReports::kindOf(c.name), c.kind);
        if (!c.kind.empty()) {
            EXPECT_EQ(CrashReports::appName(c.name), c.app);
        }
    }
}

TEST(CrashNames, ShortDateInTheLocalZone) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "UTC", 1);
    EXPECT_EQ(CrashReports::shortDate(1700000000), "14 Nov, 22:13");
    EXPECT_EQ(CrashReports::shortDate(1696154400), "1 Oct, 10:00");
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

class CrashTest : public SelfHelpTest {
protected:
    std::string homeReports() { return sb.home() + "/Library/Logs/DiagnosticReports"; }
    std::string systemReports() { return platform::path("/Library/Logs/DiagnosticReports"); }
    // A report file (or folder) modified `age` seconds before now.
    void report(const std::string& folder, const std::string& name, double age, bool folderEntry = false) {
        platform::makeDirs(folder);
        const std::string p = folder + "/" + name;
        if (folderEntry) platform::makeDirs(p);
        else std::ofstream(p) << "report";
        const double when = vt.now() - age;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time_t(when);
        times[0].tv_nsec = times[1].tv_nsec = long((when - double(time_t(when))) * 1e9);
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
};

TEST_F(CrashTest, BothFoldersNewestFirstWithinThirtyDays) {
    EXPECT_TRUE(CrashReports::recent().empty());  // neither folder exists
    report(homeReports(), "Safari-2023-11-10-101112.ips", 100);
    report(homeReports(), "Foo.CRASH", 2592000);  // exactly 30 days: listed
    report(homeReports(), "Old.crash", 2592001);   // a second older: not
    report(homeReports(), "notes.txt", 10);
    report(homeReports(), "Stackshot_hang_2024.txt", 200);
    report(homeReports(), "Bundle.crash", 300, true);  // a folder is listed like a file
    report(systemReports(), "kernel.panic", 50);
    report(systemReports(), "Safari_2023-11-10-101112_MacBook.crash", 100);  // same date: after the home one

    const double now = vt.now();
    EXPECT_THAT(CrashReports::recent(), ElementsAre(Entry{"kernel", now - 50, "panic"}, Entry{"Safari", now - 100, "crash"},
                                                    Entry{"Safari", now - 100, "crash"},
                                                    Entry{"Stackshot hang", now - 200, "hang"},
                                                    Entry{"Bundle", now - 300, "crash"},
                                                    Entry{"Foo.CRASH", now - 2592000, "crash"}));
    EXPECT_EQ(CrashReports::recent(2).size(), 2u);
    EXPECT_TRUE(CrashReports::recent(0).empty());
    ::chmod(homeReports().c_str(), 0);  // an unreadable folder is skipped
    if (::geteuid() != 0) {
        EXPECT_EQ(CrashReports::recent().size(), 2u);
    }
    ::chmod(homeReports().c_str(), 0755);
}

TEST_F(CrashTest, TheWindowSumsUpPerAppFromTheNewestReport) {
    report(homeReports(), "Mail_2023-11-01-101112.hang", 1000);
    report(homeReports(), "Mail-2023-10-30-101112.ips", 2000);
    report(systemReports(), "Mail_1234.crash", 3000);
    report(homeReports(), "Safari-2023-11-10-101112.ips", 100);
    report(homeReports(), "_2024.crash", 5000);
    auto w = CrashReportsWindow::create();
    EXPECT_EQ(w->window()->title, "Quorvell · What crashed?");
    EXPECT_EQ(w->stack()->spacing, 8);
    EXPECT_FALSE(buttonOf(*w, "Refresh")->enabled);
    EXPECT_TRUE(buttonOf(*w, "Copy for support")->enabled);
    drain();
    const std::string safari = CrashReports::shortDate(vt.now() - 100), mail = CrashReports::shortDate(vt.now() - 1000),
                      blank = CrashReports::shortDate(vt.now() - 5000);
    EXPECT_THAT(rows(*w->stack()),
                ElementsAre(ElementsAre("⚠️ Safari", "1 crash · last " + safari),
                            ElementsAre("⏳ Mail", "3 hangs · last " + mail), ElementsAre("⚠️ ", "1 crash · last " + blank)));
    EXPECT_EQ(w->status(), "3 apps crashed or hung in the last 30 days.");
    w->copyAction();
    EXPECT_EQ(ui->pasteboardString(), "Recent crashes (Quorvell):\nSafari — 1 crash, last " + safari +
                                          "\nMail — 3 hangs, last " + mail + "\n — 1 crash, last " + blank);
}

TEST_F(CrashTest, OnlyTheFortyNewestReportsCount) {
    for (int i = 0; i < 40; ++i) report(homeReports(), "Busy_" + std::to_string(1000 + i) + ".crash", 10 + i);
    report(systemReports(), "Rare.panic", 100);
    auto w = CrashReportsWindow::create();
    drain();
    auto cards = rows(*w->stack());
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0][1], "40 crashes · last " + CrashReports::shortDate(vt.now() - 10));
    EXPECT_EQ(w->status(), "1 app crashed or hung in the last 30 days.");
}

TEST_F(CrashTest, NothingRecentSaysSo) {
    report(homeReports(), "Ancient.crash", 40 * 86400);
    auto w = CrashReportsWindow::create();
    w->refresh();  // busy: ignored
    drain();
    EXPECT_THAT(rows(*w->stack()), ElementsAre(ElementsAre("Nothing has crashed in the last 30 days — all stable. 🎉")));
    EXPECT_EQ(w->status(), "No recent crashes.");
    w->copyAction();
    EXPECT_EQ(ui->pasteboardString(), "Recent crashes (Quorvell):\n");
}

} // namespace
} // namespace shtest
