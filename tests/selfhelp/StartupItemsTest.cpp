// Startup items: the exact AppleScript of a change, and the window turning an item off and on
// (the lists themselves are tested with the privacy watcher that shares them).
#include "platform/Paths.h"
#include "selfhelp/SelfHelpTestEnv.h"
#include "selfhelp/StartupItems.h"

#include <fstream>

using StartupItems::LoginItem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace shtest {
namespace {

constexpr const char* kOsa = "/usr/bin/osascript";
const std::string US = "\x1f", RS = "\x1e";

std::string listed(const std::vector<LoginItem>& items) {
    std::string out;
    for (const auto& i : items) out += i.name + US + i.path + RS;
    return out + "\n";
}

class StartupTest : public SelfHelpTest {
protected:
    std::vector<std::string> list() const { return {kOsa, "-e", StartupItems::loginItemsScript()}; }
    std::vector<std::string> del(const std::string& literal) const {
        return {kOsa, "-e", "tell application \"System Events\" to delete login item \"" + literal + "\""};
    }
    std::vector<std::string> add(const std::string& literal) const {
        return {kOsa, "-e",
                "tell application \"System Events\" to make login item at end with properties {path:\"" + literal +
                    "\", hidden:false}"};
    }
    void agent(const std::string& name) {
        platform::makeDirs(sb.home() + "/Library/LaunchAgents");
        std::ofstream(sb.home() + "/Library/LaunchAgents/" + name) << "<plist/>";
    }
    static std::shared_ptr<platform::Button> cardButton(platform::View& stack, size_t row) {
        for (const auto& v : stack.subviews()[row]->subviews())
            if (auto b = std::dynamic_pointer_cast<platform::Button>(v)) return b;
        return nullptr;
    }
};

TEST_F(StartupTest, ChangesEscapeTheLiteral) {
    runner->on(del("Say \\\"hi\\\" \\\\ bye"), ok());
    runner->on(add("/Applications/Q\\\"\\\\.app"), failed(1, "execution error"));
    EXPECT_TRUE(StartupItems::disable("Say \"hi\" \\ bye"));
    EXPECT_FALSE(StartupItems::enable("/Applications/Q\"\\.app"));
    EXPECT_EQ(runner->calls().front().timeout, 20);
}

TEST_F(StartupTest, WindowTurnsAnItemOffAndOnAgain) {
    const LoginItem slack{"Slack, Inc.", "/Applications/Slack.app"}, zoom{"Zoom", "/Applications/zoom.us.app"};
    agent("com.example.agent.plist");
    runner->on(list(), ok(listed({slack, zoom}))).once();
    runner->on(list(), ok(listed({zoom}))).once();
    runner->on(list(), ok(listed({slack, zoom})));
    runner->on(del("Slack, Inc."), failed(1, "-1728")).once();
    runner->on(del("Slack, Inc."), ok());
    runner->on(add("/Applications/Slack.app"), ok());

    auto w = StartupItemsWindow::create();
    w->show();
    EXPECT_EQ(w->window()->title, "Quorvell · Startup items");
    EXPECT_EQ(w->window()->minSize, (platform::Size{480, 400}));
    EXPECT_EQ(status(*w), "Reading what starts with your Mac…");
    EXPECT_FALSE(buttonOf(*w, "Refresh")->enabled);
    drain();
    EXPECT_THAT(rows(*w->stack()), ElementsAre(ElementsAre("Login items — turn off what you don't need"),
                                               ElementsAre("Slack, Inc.", "/Applications/Slack.app", "Turn off"),
                                               ElementsAre("Zoom", "/Applications/zoom.us.app", "Turn off"),
                                               ElementsAre("Background items (ask us before changing these)"),
                                               ElementsAre("• com.example.agent")));
    EXPECT_EQ(status(*w), "2 login items. Turning some off can speed up login.");

    // Refused: the button comes back, nothing is remembered or reported.
    auto off = cardButton(*w->stack(), 1);
    ASSERT_TRUE(qvtest::UiDriver::clickView(*off));
    EXPECT_FALSE(off->enabled);
    EXPECT_FALSE(qvtest::UiDriver::clickView(*off));  // one change at a time per card
    drain();
    EXPECT_TRUE(off->enabled);
    EXPECT_EQ(status(*w), "Couldn't change \"Slack, Inc.\" — it may be managed by your organisation.");
    EXPECT_THAT(w->disabledPaths(), IsEmpty());
    EXPECT_THAT(reports, IsEmpty());

    // Turned off: reported, and shown as a card to turn it on again.
    ASSERT_TRUE(qvtest::UiDriver::clickView(*off));
    drain();
    EXPECT_EQ(w->disabledPaths().at("Slack, Inc."), "/Applications/Slack.app");
    EXPECT_THAT(rows(*w->stack()), ElementsAre(ElementsAre("Login items — turn off what you don't need"),
                                               ElementsAre("Zoom", "/Applications/zoom.us.app", "Turn off"),
                                               ElementsAre("Slack, Inc.", "Turned off", "Turn on"),
                                               ElementsAre("Background items (ask us before changing these)"),
                                               ElementsAre("• com.example.agent")));
    EXPECT_EQ(status(*w), "1 login item. Turning some off can speed up login.");

    ASSERT_TRUE(qvtest::UiDriver::clickView(*cardButton(*w->stack(), 2)));
    drain();
    EXPECT_THAT(w->disabledPaths(), IsEmpty());
    EXPECT_EQ(rows(*w->stack())[1], (std::vector<std::string>{"Slack, Inc.", "/Applications/Slack.app", "Turn off"}));
    EXPECT_THAT(reports, ElementsAre(ElementsAre("startup_items", "Startup items", "Turned off Slack, Inc. at login."),
                                     ElementsAre("startup_items", "Startup items",
                                                 "Turned Slack, Inc. back on at login.")));
    EXPECT_EQ(runner->callsTo(kOsa).size(), 6u);  // three lists, two removals, one addition
}

TEST_F(StartupTest, NothingToShow) {
    runner->on(list(), ok("\n"));
    auto w = StartupItemsWindow::create();
    drain();
    EXPECT_THAT(rows(*w->stack()), ElementsAre(ElementsAre("Nothing extra starts with your Mac — nice and lean.")));
    EXPECT_EQ(status(*w), "No login items.");
    // A button without its record does nothing.
    auto stray = platform::Button::make("Turn off");
    w->toggleLogin(*stray);
    drain();
    EXPECT_EQ(runner->callsTo(kOsa).size(), 1u);
}

} // namespace
} // namespace shtest
