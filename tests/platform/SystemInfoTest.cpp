#include "platform/Clock.h"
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
