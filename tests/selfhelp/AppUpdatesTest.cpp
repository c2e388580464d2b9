// Pending Apple, App Store and Homebrew updates: listing, finding the tools, installing, and the
// window's cards and status.
#include "platform/Paths.h"
#include "selfhelp/MacTools.h"
#include "selfhelp/SelfHelpTestEnv.h"

#include <fstream>
#include <sys/stat.h>

using ::testing::ElementsAre;

namespace shtest {
namespace {

class AppUpdatesTest : public SelfHelpTest {
protected:
    // An executable file at a macOS path under the sandbox root.
    void tool(const std::string& macPath) {
        const std::string p = platform::path(macPath);
        platform::makeDirs(p.substr(0, p.rfind('/')));
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
};

TEST(AppleEntries, EachUpdateCountsOnceWhateverTheListingShape) {
    EXPECT_THAT(AppUpdates::appleEntries(fixture("softwareupdate/list-sonoma-safari.txt")),
                ElementsAre("macOS Sonoma 14.5-23F79", "Safari17.5MontereyAuto-17.5"));
    EXPECT_TRUE(AppUpdates::appleEntries(fixture("softwareupdate/list-none-stdout.txt")).empty());
    // A title line without a label line before it is an update of its own.
    EXPECT_THAT(AppUpdates::appleEntries("Title: Safari, Version: 17.5\n  * Label: A\n\nTitle: a\nnoise\nTitle: B\n"),
                ElementsAre("Safari, Version: 17.5", "A", "B"));
    EXPECT_THAT(AppUpdates::appleEntries("* Label: * Label: X \t"), ElementsAre("X"));
}

TEST_F(AppUpdatesTest, WhichPrefersHomebrewsFolderThenUsrLocalThenWhich) {
    runner->on({"/usr/bin/which", "mas"}, ok("/Users/alice/bin/mas\n"));
    EXPECT_EQ(AppUpdates::which("mas"), std::optional<std::string>("/Users/alice/bin/mas"));
    tool("/usr/local/bin/mas");
    EXPECT_EQ(AppUpdates::which("mas"), std::optional<std::string>("/usr/local/bin/mas"));
    tool("/opt/homebrew/bin/mas");
    EXPECT_EQ(AppUpdates::which("mas"), std::optional<std::string>("/opt/homebrew/bin/mas"));
    runner->on({"/usr/bin/which", "brew"}, failed(1));
    EXPECT_EQ(AppUpdates::which("brew"), std::nullopt);
    EXPECT_EQ(runner->callsTo("/usr/bin/which")[0].timeout, 10);
}

TEST_F(AppUpdatesTest, CheckListsEachSourceAndTheWindowCountsAllButShowsEight) {
    tool("/opt/homebrew/bin/mas");
    tool("/opt/homebrew/bin/brew");
    runner->on({"/usr/sbin/softwareupdate", "-l"}, failed(1, "", ""));
    runner->on({"/opt/homebrew/bin/mas", "outdated"}, ok(fixture("mas/outdated.txt")));
    std::string many;
    for (int i = 1; i <= 10; ++i) many += "  pkg" + std::to_string(i) + "  \n\n";
    runner->on({"/opt/homebrew/bin/brew", "outdated", "--quiet"}, ok(many));
    auto sources = AppUpdates::check();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].note, "Up to date.");
    EXPECT_FALSE(sources[0].installable);
    EXPECT_EQ(sources[1].note, "2 available.");
    EXPECT_EQ(sources[2].available.front(), "pkg1");
    EXPECT_EQ(runner->calls()[0].timeout, 90);
    EXPECT_EQ(runner->callsTo("/opt/homebrew/bin/brew")[0].timeout, 60);

    auto w = AppUpdatesWindow::create();
    drain();
    EXPECT_EQ(w->status(), "12 updates available.");
    auto cards = rows(*w->stack());
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_THAT(cards[0], ElementsAre("Apple & macOS updates", "Up to date.", ""));
    EXPECT_EQ(cards[2][2], "pkg1\npkg2\npkg3\npkg4\npkg5\npkg6\npkg7\npkg8");
    EXPECT_TRUE(buttonOf(*w, "Install all updates")->enabled);
}

TEST_F(AppUpdatesTest, OneUpdateAndNoneAtAll) {
    runner->on({"/usr/bin/which", "mas"}, ok(""));
    runner->on({"/usr/bin/which", "brew"}, ok(""));
    runner->on({"/usr/sbin/softwareupdate", "-l"}, qvtest::Result{0, "", "* Label: Only-1\n", false}).once();
    runner->on({"/usr/sbin/softwareupdate", "-l"}, ok(fixture("softwareupdate/list-none-stdout.txt")));
    auto w = AppUpdatesWindow::create();
    drain();
    EXPECT_EQ(w->status(), "1 update available.");
    EXPECT_EQ(rows(*w->stack()).size(), 1u);  // neither mas nor brew: one card
    w->refresh();
    drain();
    EXPECT_EQ(w->status(), "Everything is up to date.");
    EXPECT_FALSE(buttonOf(*w, "Install all updates")->enabled);
    EXPECT_TRUE(buttonOf(*w, "Check again")->enabled);
}

TEST_F(AppUpdatesTest, InstallOutcomes) {
    struct Case {
        std::string name;
        std::string listing;
        bool mas, brew;
        qvtest::Result admin, masRun, brewRun;
        std::string result;
    };
    const Case cases[] = {
        {"nothing at all", fixture("softwareupdate/list-none-stdout.txt"), false, false, ok(), ok(), ok(),
         "Nothing needed updating."},
        {"everything", fixture("softwareupdate/list-sonoma-safari.txt"), true, true, ok(), ok(), ok(),
         "Done: installed Apple updates, updated App Store apps, updated Homebrew packages. Some updates may need a "
         "restart to finish."},
        {"declined", fixture("softwareupdate/list-sonoma-safari.txt"), true, true, failed(1, kDeclined), ok(), ok(), "cancelled"},
        {"Apple install failed", fixture("softwareupdate/list-sonoma-safari.txt"), false, false,
         failed(1, "  Error: not enough free disk space  \n"), ok(), ok(),
         "Couldn't install Apple updates (Error: not enough free disk space)."},
        {"Apple install failed silently", fixture("softwareupdate/list-sonoma-safari.txt"), false, true, failed(1, ""), ok(), ok(),
         "Done: updated Homebrew packages. Couldn't install Apple updates (it ended with status 1). Some updates may "
         "need a restart to finish."},
        {"brew failed, nothing from Apple", fixture("softwareupdate/list-none-stdout.txt"), false, true, ok(), ok(),
         failed(1, "Error: some casks failed"), "Couldn't update Homebrew packages."},
        {"mas timed out", fixture("softwareupdate/list-none-stdout.txt"), true, false, ok(), timedOut(), ok(),
         "Couldn't update App Store apps."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedRunner r;
        if (c.mas) tool("/opt/homebrew/bin/mas");
        else ::unlink(platform::path("/opt/homebrew/bin/mas").c_str());
        if (c.brew) tool("/opt/homebrew/bin/brew");
        else ::unlink(platform::path("/opt/homebrew/bin/brew").c_str());
        r->on({"/usr/bin/which", "mas"}, ok(""));
        r->on({"/usr/bin/which", "brew"}, ok(""));
        r->on({"/usr/sbin/softwareupdate", "-l"}, ok(c.listing));
        qvtest::onRoot(r.runner(),
                       "/usr/sbin/softwareupdate -ia --restart >/dev/null 2>&1 || /usr/sbin/softwareupdate -ia >/dev/null",
                       c.admin);
        r->on({"/opt/homebrew/bin/mas", "upgrade"}, c.masRun);
        r->on({"/opt/homebrew/bin/brew", "upgrade"}, c.brewRun);
        EXPECT_EQ(AppUpdates::installAll(), c.result);
        if (c.result == "cancelled") {
            EXPECT_TRUE(r->callsTo("/opt/homebrew/bin/mas").empty());
            EXPECT_TRUE(r->callsTo("/opt/homebrew/bin/brew").empty());
        }
        for (const auto& call : r->calls())
            if (call.path != "/usr/sbin/softwareupdate" && call.path != "/usr/bin/which") {
                EXPECT_EQ(call.timeout, 1800) << call.str();
            }
    }
}

TEST_F(AppUpdatesTest, AnInstallShowsItsResultReportsItAndWaitsForTheNextCheck) {
    tool("/opt/homebrew/bin/brew");
    runner->on({"/usr/bin/which", "mas"}, ok(""));
    runner->on({"/usr/sbin/softwareupdate", "-l"}, ok(fixture("softwareupdate/list-none-stdout.txt")));
    runner->on({"/opt/homebrew/bin/brew", "outdated", "--quiet"}, ok(fixture("brew/outdated.txt")));
    runner->on({"/opt/homebrew/bin/brew", "upgrade"}, ok());
    auto w = AppUpdatesWindow::create();
    drain();
    EXPECT_EQ(w->status(), "3 updates available.");
    w->installAction();
    EXPECT_EQ(rows(*w->stack()).size(), 2u);  // the cards stay while it installs
    drain();
    const std::string done = "Done: updated Homebrew packages. Some updates may need a restart to finish.";
    EXPECT_EQ(w->status(), done);
    EXPECT_FALSE(buttonOf(*w, "Install all updates")->enabled);
    EXPECT_TRUE(buttonOf(*w, "Check again")->enabled);
    EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"update_apps", "Update my apps", done}}));
}

} // namespace
} // namespace shtest
