// Application blocking: which applications a policy closes, the forced end, reports and the
// signer look-ups.
#include "policies/MacAppBlock.h"

#include "support/FakeRunningApps.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using platform::RunningApp;
using Policy = MacAppBlock::Policy;

namespace {

RunningApp app(std::string name, std::string bundleId, std::string bundlePath, bool regular = true) {
    RunningApp a;
    a.regular = regular;
    a.bundleId = std::move(bundleId);
    if (!name.empty()) a.name = std::move(name);
    if (!bundlePath.empty()) {
        a.bundlePath = bundlePath;
        a.executablePath = bundlePath + "/Contents/MacOS/" + a.name.value_or("main");
    }
    return a;
}

Policy blocking(std::vector<std::string> block) { return Policy{true, true, false, std::move(block), {"Chess"}}; }
Policy allowing(std::vector<std::string> allow) { return Policy{true, true, true, {"Chess"}, std::move(allow)}; }

class AppBlockTest : public ::testing::Test {
protected:
    VirtualTime vt;
    std::shared_ptr<qvtest::FakeRunningApps> apps = qvtest::FakeRunningApps::install();
    std::shared_ptr<MacAppBlock> blocker = MacAppBlock::make();
    std::vector<std::string> reports;

    void SetUp() override {
        blocker->setOnBlocked([this](const std::string& name) { reports.push_back(name); });
    }
    void TearDown() override {
        blocker->apply(Policy{});
        vt.runUntilIdle();
    }
};

TEST_F(AppBlockTest, WhichApplicationsAPolicyCloses) {
    const RunningApp chess = app("Chess", "com.apple.Chess", "/Applications/Chess.app");
    const RunningApp game = app("Space Game", "com.example.SpaceGame", "/Applications/Space Game.app");
    const RunningApp editor = app("Editor", "com.example.editor", "/Applications/Editor.app");
    const RunningApp signedApp = app("Studio", "com.maker.studio", "/Applications/Studio.app");
    const RunningApp tool = app("", "", "");  // no name, no identifier, no location
    RunningApp bare = tool;
    bare.executablePath = "/opt/tools/crunch";
    const RunningApp finder = app("Finder", "com.apple.finder", "/Applications/Finder.app");
    const RunningApp spotlight = app("Spotlight", "COM.APPLE.SPOTLIGHT", "/Applications/Spotlight.app");
    const RunningApp system = app("Calculator", "com.example.calc", "/System/Applications/Calculator.app");
    const RunningApp ours = app("Helper", "com.quorvell.helper", "/Applications/Helper.app");
    const RunningApp agent = app("Agent", "com.example.agent", "/Applications/Agent.app", false);
    RunningApp self = game;
    self.pid = static_cast<int>(::getpid());
    apps->setSigning("/Applications/Studio.app", platform::CodeSigning{"TEAM42", {"Developer ID Application: Maker Ltd",
                                                                                  std::nullopt, "Apple Root CA"}});

    struct Case {
        const char* what;
        Policy policy;
        RunningApp app;
        bool closed;
    };
    const Case cases[] = {
        {"a word of the name, any case", blocking({"GAME"}), game, true},
        {"allow is ignored unless blockAll", blocking({"editor"}), chess, false},
        {"the whole bundle identifier", blocking({"com.example.spacegame"}), game, true},
        {"a fragment of the bundle name", blocking({"ace ga"}), game, true},
        {"the executable's name", blocking({"crunch"}), bare, true},
        {"no match", blocking({"paint"}), game, false},
        {"an empty entry", blocking({""}), game, false},
        {"blockAll with an empty allow", allowing({}), editor, true},
        {"blockAll allows by name", allowing({"editor"}), editor, false},
        {"blockAll closes the nameless", allowing({"x"}), tool, true},
        {"publisher by a certificate name", allowing({"PUB:  maker LTD\t"}), signedApp, false},
        {"publisher by the team", blocking({"pub:team42"}), signedApp, true},
        {"publisher that signs something else", blocking({"pub:other"}), signedApp, false},
        {"a blank publisher matches nothing", allowing({"pub: \t "}), signedApp, true},
        {"a publisher needs a location", allowing({"pub:maker"}), tool, true},
        {"Finder is spared", allowing({}), finder, false},
        {"spared without regard to case", allowing({}), spotlight, false},
        {"system locations are spared", blocking({"calculator"}), system, false},
        {"our own prefix is spared", allowing({}), ours, false},
        {"agents are not regular applications", allowing({}), agent, false},
        {"this process", allowing({}), self, false},
        {"an inactive policy", Policy{true, false, true, {}, {}}, editor, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = MacAppBlock::make();
        auto fake = qvtest::FakeRunningApps::install();
        fake->setSigning("/Applications/Studio.app", apps->signing("/Applications/Studio.app"));
        int pid = fake->add(c.app);
        a->apply(c.policy);
        EXPECT_EQ(fake->terminateRequests().size(), c.closed ? 1u : 0u);
        if (c.closed) {
            EXPECT_EQ(fake->terminateRequests()[0], pid);
        }
        a->apply(Policy{});
        vt.runUntilIdle();
    }
    EXPECT_TRUE(MacAppBlock::isSystem("/usr/bin/top"));
    EXPECT_TRUE(MacAppBlock::isSystem("/sbin/launchd"));
    EXPECT_FALSE(MacAppBlock::isSystem("/Users/alice/bin/x"));
}

TEST_F(AppBlockTest, ForcesOnlyWhatStillRunsAndIsStillBlocked) {
    int stubborn = apps->add(app("Game", "com.example.game", "/Applications/Game.app"));
    int polite = apps->add(app("Chat", "com.example.chat", "/Applications/Chat.app"));
    apps->setQuitsWhenAsked(stubborn, false);
    blocker->apply(blocking({"game", "chat"}));
    EXPECT_EQ(apps->terminateRequests(), (std::vector<int>{stubborn, polite}));
    vt.advance(2.9);
    EXPECT_TRUE(apps->forcedTerminations().empty());
    vt.advance(0.2);
    EXPECT_EQ(apps->forcedTerminations(), std::vector<int>{stubborn});
    EXPECT_FALSE(apps->running(stubborn));

    // The policy changed within the 3 s: nothing is forced.
    int again = apps->add(app("Game", "com.example.game", "/Applications/Game.app"));
    apps->setQuitsWhenAsked(again, false);
    blocker->apply(blocking({"game"}));
    blocker->apply(blocking({"paint"}));
    vt.advance(1);
    blocker->apply(Policy{});
    vt.advance(5);
    EXPECT_EQ(apps->forcedTerminations(), std::vector<int>{stubborn});
    EXPECT_TRUE(apps->running(again));
}

TEST_F(AppBlockTest, LaunchesAndSweepsCloseAndEachAppIsReportedOnce) {
    blocker->apply(blocking({"game"}));
    vt.runUntilIdle();
    EXPECT_TRUE(blocker->sweeping());
    EXPECT_EQ(apps->launchObservers(), 1u);
    for (int i = 0; i < 5; ++i) apps->launch(app("Game", "com.example.game", "/Applications/Game.app"));
    apps->launch(app("Game", "", "/Applications/Game.app"));  // no identifier: reported by name
    vt.runUntilIdle();
    EXPECT_EQ(apps->terminateRequests().size(), 6u);
    blocker->apply(blocking({"game"}));  // the next heartbeat: already reported
    vt.runUntilIdle();
    EXPECT_EQ(reports, (std::vector<std::string>{"Game", "Game"}));

    // An application that keeps running is closed again at each sweep.
    int stubborn = apps->add(app("Game", "com.example.game", "/Applications/Game.app"));
    apps->setQuitsWhenAsked(stubborn, false);
    size_t before = apps->terminateRequests().size();
    vt.advance(15);
    EXPECT_EQ(apps->terminateRequests().size(), before + 1);

    blocker->apply(Policy{});
    vt.runUntilIdle();
    EXPECT_FALSE(blocker->sweeping());
    EXPECT_EQ(apps->launchObservers(), 0u);
    apps->launch(app("Game", "com.example.game", "/Applications/Game.app"));
    vt.advance(30);
    blocker->apply(Policy{});  // inactive twice: nothing more
    vt.runUntilIdle();

    blocker->apply(blocking({"game"}));
    vt.runUntilIdle();
    EXPECT_EQ(reports, (std::vector<std::string>{"Game", "Game", "Game"}));
}

TEST_F(AppBlockTest, OneSignerLookUpPerPath) {
    apps->setSigning("/Applications/A.app", platform::CodeSigning{std::nullopt, {"Maker"}});
    apps->add(app("A", "com.example.a", "/Applications/A.app"));
    apps->add(app("B", "com.example.b", "/Applications/B.app"));  // unsigned
    for (int i = 0; i < 3; ++i) {
        blocker->apply(blocking({"pub:nobody", "pub:maker"}));
        vt.runUntilIdle();
    }
    EXPECT_EQ(apps->signingLookups(), (std::vector<std::string>{"/Applications/A.app", "/Applications/B.app"}));
}

} // namespace
