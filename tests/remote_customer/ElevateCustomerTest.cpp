// In the customer edition an install-flagged action runs like any other.
#include "remote/ElevateTestEnv.h"
#include "support/RootAppleScript.h"

#include <gtest/gtest.h>

using elevatetest::ElevateEnv;
using J = nlohmann::json;

TEST(ElevateCustomer, InstallActionsRun) {
    ElevateEnv env;
    env.onTurn = [&](int n, const J& body) {
        J r{{"ok", true}, {"elevate_action", {{"kind", "shell"}, {"body", "installer -pkg x"}, {"install", true}}}};
        if (n == 1) r["elevate_creds"] = ElevateEnv::encryptTo(body, {{"user", "a"}, {"pass", "b"}});
        return r;
    };
    env.runner->onTool("/usr/bin/osascript", [](const platform::Command& c) {
        EXPECT_EQ(c.args, (std::vector<std::string>{"-e", elevatetest::appleScriptFor(c.environment->at("QVEL_SCRIPT"))}));
        return qvtest::ok(qvtest::rootRan("installed"));
    });
    env.elevate->startPoll("s", "k");
    env.vt.runUntilIdle();
    env.vt.advance(2);
    EXPECT_EQ(env.runner->calls().size(), 1u);  // once: the same body is not run again
    ASSERT_EQ(env.resultBodies().size(), 1u);
    EXPECT_EQ(env.resultBodies()[0]["elevate_result"]["out"], "installed");
}
