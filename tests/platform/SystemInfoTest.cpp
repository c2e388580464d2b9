#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "support/FakeSystemInfo.h"
#include "support/PlatformSandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <unistd.h>

namespace {

// Sets QV_MACOS_VERSION for one scope.
struct VersionEnv {
    explicit VersionEnv(const char* v) {
        if (const char* old = std::getenv("QV_MACOS_VERSION")) saved = old;
        if (v)
            ::setenv("QV_MACOS_VERSION", v, 1);
        else
            ::unsetenv("QV_MACOS_VERSION");
    }
    ~VersionEnv() {
        if (saved)
            ::setenv("QV_MACOS_VERSION", saved->c_str(), 1);
        else
            ::unsetenv("QV_MACOS_VERSION");
    }
    std::optional<std::string> saved;
};

TEST(SystemInfo, RealFactsOfThisProcess) {
    auto s = platform::makeRealSystemInfo();
    EXPECT_EQ(s->euid(), static_cast<unsigned>(::geteuid()));
    EXPECT_FALSE(s->hostName().empty());
    EXPECT_FALSE(s->userName().empty());
    auto uuid = s->platformUUID();
    if (!uuid.empty()) {
        EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
            << uuid;
    }
    double boot = s->bootTime();
    EXPECT_GT(boot, 946684800);  // after 2000
    EXPECT_LE(boot, platform::makeRealClock()->now());
}

TEST(SystemInfo, ComputerNameIsThePrettyHostNameOfTheHostSettings) {
    struct Case {
        const char* file;
        const char* name;
    };
    const Case cases[] = {
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"PRETTY_HOSTNAME=\"Robin's Laptop\"\nCHASSIS=laptop\n", "Robin's Laptop"},
        {"# set by hostnamectl\nPRETTY_HOSTNAME='Lab \"7\"'\n", "Lab \"7\""},
        {"PRETTY_HOSTNAME=\"a \\\"q\\\" \\$HOME \\\\x\"", "a \"q\" $HOME \\x"},
        {"PRETTY_HOSTNAME=Caf\xC3\xA9\\ Mac  \r\n", "Caf\xC3\xA9 Mac"},
        {"PRETTY_HOSTNAME=one\nPRETTY_HOSTNAME=two\n", "two"},  // the last one counts
        {"  PRETTY_HOSTNAME = \"  spaced  \"\n", "spaced"},
        {"PRETTY_HOSTNAME=\nDEPLOYMENT=production\n", ""},
        {"PRETTY_HOSTNAME=\"\xC2\xA0\"\n", ""},
        {"PRETTY_HOSTNAME=bad\xFF\n", ""},                         // not UTF-8
        {"ICON_NAME=computer-laptop\nXPRETTY_HOSTNAME=x\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::prettyHostName(c.file), c.name) << ::testing::PrintToString(c.file);

    // The real implementation reads the file through the path layer, so a test root holds it.
    PlatformSandbox sb;
    auto real = platform::makeRealSystemInfo();
    EXPECT_EQ(real->computerName(), "");  // no file
    platform::makeDirs(platform::path("/etc"), 0755);
    ASSERT_TRUE(platform::writeFileAtomic(platform::path("/etc/machine-info"), "PRETTY_HOSTNAME=\"Front Desk\"\n"));
    EXPECT_EQ(real->computerName(), "Front Desk");
}

TEST(SystemInfo, OsVersionComesFromTheEnvironment) {
    struct Case {
        const char* env;
        int major, minor, patch;
    } cases[] = {
        {nullptr, 14, 5, 0}, {"13.6.1", 13, 6, 1}, {"15.0", 15, 0, 0}, {"", 14, 5, 0},
        {"x.y", 14, 5, 0},   {"13", 14, 5, 0},     {"13.6.1.2", 14, 5, 0}, {"13.-1", 14, 5, 0},
    };
    for (const auto& c : cases) {
        VersionEnv env(c.env);
        auto v = platform::makeRealSystemInfo()->osVersion();
        EXPECT_EQ(std::tie(v.major, v.minor, v.patch), std::tie(c.major, c.minor, c.patch)) << (c.env ? c.env : "unset");
    }
}

TEST(SystemInfo, SandboxInstallsFixedFacts) {
    PlatformSandbox sb;
    EXPECT_EQ(platform::systemInfo().userName(), "alice");
    EXPECT_EQ(platform::systemInfo().euid(), 501u);
    sb.system().euidValue = 0;
    EXPECT_EQ(platform::systemInfo().euid(), 0u);
}

} // namespace
