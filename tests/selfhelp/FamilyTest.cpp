// What every tool window shares: titles and sizes, one window per tool kept for the process, the
// busy guard, results that land in a closed window, and the declined administrator prompt.
#include "selfhelp/MacTools.h"
#include "selfhelp/SecurityDetails.h"
#include "selfhelp/SelfHelpFeatures.h"
#include "selfhelp/SelfHelpTestEnv.h"

using Tool = SelfHelpWindowsFeature::Tool;
using qvtest::UiDriver;

namespace shtest {
namespace {

class FamilyTest : public SelfHelpTest {
protected:
    selfhelp::Windows windows;
    size_t countLine(const std::string& line) {
        size_t n = 0;
        for (const auto& c : runner->callsTo("/bin/sh")) n += c.line() == line;
        return n;
    }
};

TEST_F(FamilyTest, TitlesSizesAndMinimumsOfEveryMember) {
    struct Case {
        Tool tool;
        std::string title;
        platform::Size content, minimum;
    };
    const Case cases[] = {
        {Tool::HealthSnapshot, "Quorvell · PC health", {560, 540}, {460, 380}},
        {Tool::AppUpdates, "Quorvell · Update my apps", {560, 520}, {460, 360}},
        {Tool::NetworkOptimise, "Quorvell · Optimise network settings", {560, 560}, {460, 400}},
        {Tool::Reachability, "Quorvell · Why can't I reach this?", {560, 500}, {460, 360}},
        {Tool::CrashReports, "Quorvell · What crashed?", {560, 520}, {460, 380}},
        {Tool::FreeSpace, "Quorvell · Free up space", {560, 520}, {460, 380}},
        {Tool::AppCatalog, "Quorvell · Install software", {580, 580}, {480, 400}},
        {Tool::StartupItems, "Quorvell · Startup items", {580, 560}, {480, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        windows.show(c.tool, "");
        auto w = windows.window(c.tool)->window();
        EXPECT_EQ(w->title, c.title);
        EXPECT_EQ(w->contentSize(), c.content);
        EXPECT_EQ(w->minSize, c.minimum);
        EXPECT_EQ(w->style, 15u);
        EXPECT_TRUE(w->isKey());
    }
    EXPECT_EQ(ui->openWindowTitles().size(), 8u);
    EXPECT_EQ(ui->activations(), 8);

    auto sc = SecurityDetails::create("alice", "Alice's MacBook", SecurityDetails::Sources{});
    EXPECT_EQ(sc->window()->title, "Quorvell · Security Centre");
    EXPECT_EQ(sc->window()->style, 7u);
    EXPECT_EQ(sc->window()->minSize, (platform::Size{640, 420}));
}

TEST_F(FamilyTest, TwoOpensShowOneWindowAndRunTheModelOnce) {
    runner->onShMatching(".*", ok(""));
    windows.show(Tool::HealthSnapshot, "");
    auto first = windows.window(Tool::HealthSnapshot);
    drain();
    first->window()->close();
    windows.show(Tool::HealthSnapshot, "");
    drain();
    EXPECT_EQ(windows.window(Tool::HealthSnapshot), first);
    EXPECT_TRUE(first->window()->isVisible());
    EXPECT_EQ(countLine("/usr/sbin/sysctl -n hw.ncpu"), 1u);
    EXPECT_EQ(ui->openWindowTitles(), std::vector<std::string>{"Quorvell · PC health"});
}

TEST_F(FamilyTest, ClosingDuringALoadThenReopeningShowsItsResult) {
    runner->onShMatching(".*", ok(""));
    windows.show(Tool::HealthSnapshot, "");
    auto w = windows.window(Tool::HealthSnapshot);
    ASSERT_TRUE(w->busy());
    ASSERT_TRUE(UiDriver::closeWindow(*w->window()));
    EXPECT_TRUE(ui->openWindows().empty());
    drain();  // the load ends in the hidden window
    EXPECT_FALSE(w->busy());
    windows.show(Tool::HealthSnapshot, "");
    EXPECT_EQ(w->status(), "Everything looks healthy.");
    EXPECT_EQ(countLine("/usr/sbin/sysctl -n hw.ncpu"), 1u);
}

TEST_F(FamilyTest, ReturnWhileBusyDoesNothingAndADeclinedPromptLeavesTheMacAsItWas) {
    runner->on({"/usr/sbin/softwareupdate", "-l"}, ok(fixture("softwareupdate/list-sonoma-safari.txt")));
    runner->on({"/usr/bin/which", "mas"}, ok(""));
    runner->on({"/usr/bin/which", "brew"}, ok(""));
    onAdmin(AppUpdates::appleInstallScript, failed(1, kDeclined));
    windows.show(Tool::AppUpdates, "");
    auto w = windows.window(Tool::AppUpdates);
    auto install = buttonOf(*w, "Install all updates");
    EXPECT_FALSE(install->enabled);
    EXPECT_FALSE(UiDriver::pressKey(*w->window(), "\r"));
    drain();
    EXPECT_EQ(w->status(), "2 updates available.");
    ASSERT_TRUE(install->enabled);

    ASSERT_TRUE(UiDriver::pressKey(*w->window(), "\r"));
    EXPECT_EQ(w->status(), "Installing updates… this can take a while.");
    EXPECT_FALSE(install->enabled);
    EXPECT_FALSE(UiDriver::pressKey(*w->window(), "\r"));
    std::static_pointer_cast<AppUpdatesWindow>(w)->installAction();  // the guard, not only the button
    drain();
    EXPECT_EQ(runner->callsTo("/bin/sh").size(), 1u);  // one administrator run
    EXPECT_EQ(w->status(), "Left as it was — the administrator prompt was declined.");
    EXPECT_TRUE(install->enabled);
    EXPECT_TRUE(buttonOf(*w, "Check again")->enabled);
    EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"update_apps", "Update my apps", "cancelled"}}));
}

} // namespace
} // namespace shtest
