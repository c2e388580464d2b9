#include "app/Entry.h"

#include <gtest/gtest.h>

namespace {

using Entry::Mode;

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    Mode mode;
    std::string code;
};

class EntryChooseMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EntryChooseMode, PicksTheRole) {
    const auto& c = GetParam();
    Entry::Choice got = Entry::chooseMode(c.args);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.code, c.code);
}

const std::string self = "/Applications/Quorvell.app/Contents/MacOS/qvagent";

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryChooseMode,
    ::testing::Values(
        ModeCase{"NoFlags", {self}, Mode::MenuBar, ""},
        ModeCase{"EmptyArgs", {}, Mode::MenuBar, ""},
        ModeCase{"DnsProxy", {self, "--dns-proxy"}, Mode::DnsProxy, ""},
        ModeCase{"DnsGuard", {self, "--dns-guard"}, Mode::DnsGuard, ""},
        ModeCase{"ProxyBeatsGuard", {self, "--dns-guard", "--dns-proxy"}, Mode::DnsProxy, ""},
        ModeCase{"GuardBeatsService", {self, "--zm-service", "--dns-guard"}, Mode::DnsGuard, ""},
        ModeCase{"Service", {self, "--zm-service"}, Mode::ZmService, ""},
        ModeCase{"ServiceBeatsSetup", {self, "--zm-setup", "ABC", "--zm-service"}, Mode::ZmService, ""},
        ModeCase{"SetupWithCode", {self, "--zm-setup", "ABC-123"}, Mode::ZmSetup, "ABC-123"},
        ModeCase{"SetupCodeMayBeEmpty", {self, "--zm-setup", ""}, Mode::ZmSetup, ""},
        ModeCase{"SetupLastIsIgnored", {self, "--zm-setup"}, Mode::MenuBar, ""},
        ModeCase{"SetupThenProxy", {self, "--zm-setup", "--dns-proxy"}, Mode::DnsProxy, ""},
        ModeCase{"SetupTwice", {self, "--zm-setup", "--zm-setup"}, Mode::ZmSetup, "--zm-setup"},
        ModeCase{"FirstSetupWins", {self, "--zm-setup", "one", "--zm-setup", "two"}, Mode::ZmSetup, "one"},
        ModeCase{"FlagsAreExact", {self, "--dns-proxy=1", "--ZM-SERVICE", "-zm-setup", "x"}, Mode::MenuBar, ""},
        ModeCase{"ProgramPathNeverMatches", {"--zm-setup-tool", "x"}, Mode::MenuBar, ""},
        ModeCase{"ProgramNamedLikeTheForwarder", {"--dns-proxy"}, Mode::MenuBar, ""},
        ModeCase{"ProgramNamedLikeTheGuard", {"--dns-guard", "--zm-service"}, Mode::ZmService, ""},
        ModeCase{"ProgramNamedLikeTheSetUp", {"--zm-setup", "ABC"}, Mode::MenuBar, ""},
        ModeCase{"ProgramNamedLikeTheSetUpThenFlag", {"--zm-setup", "--zm-setup", "ABC"}, Mode::ZmSetup, "ABC"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(EntrySetupReport, OkOrFailLine) {
    EXPECT_EQ(Entry::setupReport(""), "OK\n");
    EXPECT_EQ(Entry::setupReport("code expired"), "FAIL: code expired\n");
    EXPECT_EQ(Entry::setupReport("two\nlines"), "FAIL: two\nlines\n");
}

} // namespace
