#include "app/Entry.h"
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "support/FileSettings.h"
#include "support/ForkedChild.h"
#include "support/PlatformSandbox.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// The menu-bar role's start gives a session's pictures back when they are freed: after the first
// large block is freed, glibc would otherwise serve later ones from its heap and keep them. In a
// child of its own: the settings last for the process.
TEST(EntryMenuBar, PicturesFreedAfterTheStartGoBackToTheSystem) {
#if !defined(__GLIBC__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "about glibc's allocator";
#else
    constexpr size_t kPicture = size_t(8) << 20;
    qvtest::inChild([] {
        Entry::prepareMenuBar();
        auto picture = [&] {
            std::unique_ptr<char[]> p(new char[kPicture]);
            std::memset(p.get(), 1, kPicture);
            return p;
        };
        picture().reset();  // the first one
        const size_t heldBefore = mallinfo2().fordblks;
        std::vector<std::unique_ptr<char[]>> pictures, pins;
        for (int i = 0; i < 4; ++i) {
            pictures.push_back(picture());
            pins.emplace_back(new char[1024]);  // keeps the freed pictures apart
        }
        pictures.clear();
        EXPECT_LT(mallinfo2().fordblks, heldBefore + kPicture)
            << "the start left the allocator's threshold to glibc: freed pictures stay in the heap";
    });
#endif
}

// A settings file that cannot be read for a while is told once where the user looks, by its name:
// what the user changes meanwhile is not kept. In a child of its own: the start's hooks last for
// the process.
TEST(EntryMenuBar, SettingsThatCannotBeReadForAWhileAreToldOnce) {
    qvtest::inChild([] {
        PlatformSandbox sb;
        VirtualTime vt;
        auto ui = qvtest::UiDriver::install();
        ui->requestNotificationPermission(true, true, nullptr);
        RemoteLog::resetForTests();
        qvtest::FileSettings settings("com.quorvell.agent");
        ASSERT_TRUE(Config::setOption(Config::popupCallsKey, false));
        Entry::prepareMenuBar();
        settings.failReads(EIO);
        for (int i = 0; i < 60; ++i, vt.advance(1)) Config::option(Config::popupCallsKey);
        std::vector<platform::UserNotification> told;
        for (const auto& n : ui->posted())
            if (n.title == "Settings not saved") told.push_back(n);
        ASSERT_EQ(told.size(), 1u) << ui->posted().size() << " notifications";
        EXPECT_NE(told[0].body.find(settings.file()), std::string::npos) << told[0].body;
    });
}

} // namespace
