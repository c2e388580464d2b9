// MacAdmin through the scripted runner: the script travels only in the environment.
#include "main/MacAdmin.h"
#include "platform/SystemInfo.h"
#include "support/ScriptedRunner.h"

#include <gtest/gtest.h>

namespace {

struct EuidOnly : platform::SystemInfo {
    explicit EuidOnly(unsigned e) : e_(e) {}
    unsigned euid() const override { return e_; }
    std::string hostName() const override { return "host"; }
    std::string userName() const override { return "user"; }
    std::string consoleUser() const override { return "user"; }
    platform::OsVersion osVersion() const override { return {14, 0, 0}; }
    std::string platformUUID() const override { return ""; }
    double bootTime() const override { return 0; }
    unsigned e_;
};

class MacAdminTest : public ::testing::Test {
protected:
    void runAs(unsigned euid) { previous_ = platform::setSystemInfo(std::make_shared<EuidOnly>(euid)); }
    void TearDown() override { platform::setSystemInfo(previous_); }

    qvtest::ScopedRunner runner_;
    std::shared_ptr<platform::SystemInfo> previous_;
    // Quotes, dollars, back-ticks and several lines must arrive exactly as written.
    const std::string script_ = "echo 'it'\"'\"'s' \"$HOME\" `id -u`\nprintf '%s\\n' \"a;b\" > /tmp/x\nexit 0";
};

const char* const kAppleScript =
    "set s to (system attribute \"QVADM_SCRIPT\")\n"
    "do shell script \"/bin/sh -c \" & (quoted form of s) with administrator privileges";

TEST_F(MacAdminTest, UserSessionGoesThroughOsascriptWithTheScriptInTheEnvironment) {
    runAs(501);
    const auto cancelled = qvtest::failed(1, "0:151: execution error: User canceled. (-128)\n");
    runner_->on({"/usr/bin/osascript", "-e", kAppleScript}, cancelled);

    const auto r = MacAdmin::run(script_);

    EXPECT_EQ(r.exit, cancelled.exit);
    EXPECT_EQ(r.err, cancelled.err);
    const auto calls = runner_->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.timeout, 120);
    EXPECT_FALSE(call.stdinText.has_value());
    ASSERT_TRUE(call.environment.has_value());
    EXPECT_EQ(*call.environment,
              (std::map<std::string, std::string>{{"QVADM_SCRIPT", script_}, {"TERM", "dumb"}}));
    for (const auto& arg : call.argv()) EXPECT_EQ(arg.find("printf"), std::string::npos) << arg;
}

TEST_F(MacAdminTest, RootRunsTheScriptDirectly) {
    runAs(0);
    runner_->on({"/bin/sh", "-c", script_}, qvtest::ok("ok\n"));

    const auto r = MacAdmin::run(script_, 7);

    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "ok\n");
    const auto calls = runner_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, 7);
    EXPECT_FALSE(calls[0].environment.has_value());  // no QVADM_SCRIPT, nothing added
    EXPECT_FALSE(calls[0].stdinText.has_value());
}

TEST_F(MacAdminTest, TimeOutComesBackUnchanged) {
    runAs(501);
    runner_->on({"/usr/bin/osascript", "-e", kAppleScript}, qvtest::timedOut());
    const auto r = MacAdmin::run("true", 5);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(runner_->calls().at(0).timeout, 5);
}

} // namespace
