// Free space on a real temp home: `du` runs for real, folders are emptied but kept, Downloads
// is never touched, links are removed without following them, and an unusable home is refused.
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "selfhelp/MacSpace.h"
#include "selfhelp/SelfHelpTestEnv.h"

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::ElementsAre;

namespace shtest {
namespace {

TEST(FreeSpaceText, Gb) {
    const std::pair<int64_t, std::string> cases[] = {
        {0, "0 MB"},          {524288, "0 MB"},          {1048576, "1 MB"},
        {1073741823, "1024 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
        {int64_t(250) * 1073741824, "250.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(FreeSpace::gb(bytes), text) << bytes;
}

class FreeSpaceTest : public SelfHelpTest {
protected:
    std::string outside;
    void SetUp() override {
        SelfHelpTest::SetUp();
        // `du` and `awk` run for real on the temp home; Finder is asked through the runner.
        auto real = std::shared_ptr<platform::CommandRunner>(platform::makeRealCommandRunner());
        runner->onShMatching("/usr/bin/du -sk '.*' 2>/dev/null \\| /usr/bin/awk '\\{print \\$1\\}'",
                             [real](const platform::Command& c) { return real->run(c); });
        runner->onSh("/usr/bin/osascript -e 'tell application \"Finder\" to empty trash' 2>/dev/null", ok());
        outside = sb.tempDir() + "/outside";
        platform::makeDirs(outside);
        std::ofstream(outside + "/precious.txt") << std::string(50000, 'p');
    }
    void file(const std::string& rel, size_t size) {
        const std::string p = sb.home() + "/" + rel;
        platform::makeDirs(p.substr(0, p.rfind('/')));
        std::ofstream(p) << std::string(size, 'x');
    }
    bool exists(const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    }
    size_t entries(const std::string& dir) {
        size_t n = 0;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
            ::closedir(d);
        }
        return n;
    }
};

TEST_F(FreeSpaceTest, ScanMeasuresWhatIsThereInTableOrder) {
    EXPECT_TRUE(FreeSpace::scan().empty());
    file("Library/Caches/com.example/cache.db", 300000);
    file("Downloads/big.dmg", 200000);
    file("Library/Developer/Xcode/DerivedData/App-abc/Build/x.o", 100000);
    const auto cats = FreeSpace::scan();
    std::vector<std::string> keys;
    for (const auto& c : cats) keys.push_back(c.key);
    EXPECT_THAT(keys, ElementsAre("caches", "derived", "downloads"));
    EXPECT_GE(cats[0].bytes, 300000);
    EXPECT_EQ(cats[0].bytes % 1024, 0);
    EXPECT_EQ(cats[0].path, sb.home() + "/Library/Caches");
    EXPECT_FALSE(cats[2].clearable);
    for (const auto& call : runner->calls()) EXPECT_EQ(call.timeout, 30);
}

TEST_F(FreeSpaceTest, ClearingEmptiesFoldersKeepsThemAndFollowsNoLink) {
    file("Library/Caches/com.example/deep/cache.db", 300000);
    file("Library/Logs/DiagnosticReports/Safari.ips", 20000);
    file(".Trash/old.doc", 40000);
    file("Downloads/keep.dmg", 100000);
    ASSERT_EQ(::symlink(outside.c_str(), (sb.home() + "/Library/Caches/link-out").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/precious.txt").c_str(), (sb.home() + "/.Trash/file-link").c_str()), 0);

    const int64_t freed = FreeSpace::clear();
    EXPECT_GE(freed, 360000);
    for (const char* kept : {"Library/Caches", "Library/Logs", ".Trash"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(exists(sb.home() + "/" + kept));
        EXPECT_EQ(entries(sb.home() + "/" + kept), 0u);
    }
    EXPECT_TRUE(exists(sb.home() + "/Downloads/keep.dmg"));
    EXPECT_TRUE(exists(outside + "/precious.txt"));
    EXPECT_EQ(entries(outside), 1u);
    EXPECT_EQ(runner->callsTo("/bin/sh").back().line(),
              "/usr/bin/osascript -e 'tell application \"Finder\" to empty trash' 2>/dev/null");
}

TEST_F(FreeSpaceTest, ACategoryFolderThatIsALinkIsNotEmptied) {
    platform::makeDirs(sb.home() + "/Library");
    ASSERT_EQ(::symlink(outside.c_str(), (sb.home() + "/Library/Caches").c_str()), 0);
    file("Library/Logs/app.log", 5000);
    FreeSpace::clear();
    EXPECT_TRUE(exists(outside + "/precious.txt"));
    EXPECT_EQ(entries(sb.home() + "/Library/Logs"), 0u);
}

TEST_F(FreeSpaceTest, AnUnusableHomeIsRefused) {
    file("Library/Caches/c", 5000);
    const std::string home = sb.home();
    for (const std::string& bad : {std::string(""), std::string("/"), std::string("relative/home"), home + "/missing"}) {
        SCOPED_TRACE(bad);
        platform::setHome(bad);
        EXPECT_EQ(FreeSpace::usableHome(), "");
        EXPECT_TRUE(FreeSpace::scan().empty());
        EXPECT_EQ(FreeSpace::clear(), 0);
    }
    platform::setHome(home + "/");
    EXPECT_EQ(FreeSpace::usableHome(), home);
    platform::setHome(home);
    EXPECT_TRUE(exists(home + "/Library/Caches/c"));
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(FreeSpaceTest, TheWindowConfirmsClearsReportsAndRescans) {
    file("Library/Caches/c.db", 2 * 1048576);
    file("Downloads/d.dmg", 3 * 1048576);
    auto w = FreeSpaceWindow::create();
    w->show();
    EXPECT_EQ(w->status(), "Looking for space to free…");
    drain();
    auto cards = rows(*w->stack());
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_THAT(cards[0], ElementsAre("App caches", "Temporary files apps rebuild as needed.", "2 MB"));
    EXPECT_EQ(cards[1][0], "Downloads  (kept)");
    EXPECT_EQ(w->status(), "About 2 MB can be safely reclaimed.");
    auto clear = buttonOf(*w, "Clear safe items & empty Trash");
    EXPECT_TRUE(clear->enabled);

    ui->answerNextAlert(platform::alertSecondButton);
    ASSERT_TRUE(qvtest::UiDriver::pressKey(*w->window(), "\r"));
    EXPECT_EQ(ui->alerts().back().message, "Clear safe items and empty the Trash?");
    EXPECT_EQ(w->status(), "About 2 MB can be safely reclaimed.");  // Cancel changes nothing
    EXPECT_TRUE(exists(sb.home() + "/Library/Caches/c.db"));

    ui->answerNextAlert(platform::alertFirstButton);
    w->clearAction();
    EXPECT_EQ(w->status(), "Clearing…");
    EXPECT_FALSE(qvtest::UiDriver::pressKey(*w->window(), "\r"));
    drain();
    EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"free_space", "Free up space", "Freed about 2 MB."}}));
    // The rescan replaced the result line (an emptied folder still measures a block here).
    EXPECT_THAT(w->status(), ::testing::AnyOf("Nothing obvious to reclaim — you're already tidy.",
                                              "About 0 MB can be safely reclaimed."));
    EXPECT_TRUE(buttonOf(*w, "Rescan")->enabled);
    EXPECT_EQ(rows(*w->stack()).back()[0], "Downloads  (kept)");
    EXPECT_TRUE(exists(sb.home() + "/Downloads/d.dmg"));
}

} // namespace
} // namespace shtest
