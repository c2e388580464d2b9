// The control file, the installation tests and the log.
#include "DnsProxyTestUtil.h"
#include "support/PlatformSandbox.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

using namespace MacDnsProxy;
using namespace dnstest;

namespace {

class StateFile : public ::testing::Test {
protected:
    void SetUp() override { makeBase(); }
    PlatformSandbox sb;
    VirtualTime vt;
};

TEST_F(StateFile, MissingFileReadsDefaultsAndIsNeverCreated) {
    put(plistPath(), std::string("<!-- ") + installMarker + " -->");
    Config c = readState();
    EXPECT_FALSE(c.on);
    EXPECT_EQ(c.dohUrl, "");
    EXPECT_EQ(c.resolverIp, "");
    EXPECT_EQ(c.ca, "");
    EXPECT_FALSE(writeState(true, "https://doh.example/q", ""));
    EXPECT_FALSE(setCa("AAAA"));
    EXPECT_FALSE(present(statePath()));
    EXPECT_TRUE(installed());
    EXPECT_FALSE(isActive());
}

TEST_F(StateFile, EachKeyIsReadByItself) {
    put(statePath(), R"({"on":"true","doh_url":42,"resolver_ip":"10.0.0.53","extra":1})");
    Config c = readState();
    EXPECT_FALSE(c.on);
    EXPECT_EQ(c.dohUrl, "");
    EXPECT_EQ(c.resolverIp, "10.0.0.53");
    EXPECT_EQ(c.ca, "");
}

TEST_F(StateFile, WriteKeepsCertificateAndDropsOtherKeys) {
    put(statePath(), R"({"on":false,"ca":"QUJD","junk":"x"})");
    ASSERT_TRUE(writeState(true, "https://doh.example/q", "10.1.1.1"));
    auto j = nlohmann::json::parse(get(statePath()));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"on":true,"doh_url":"https://doh.example/q","resolver_ip":"10.1.1.1","ca":"QUJD"})"));
    EXPECT_EQ(get(statePath()).find(' '), std::string::npos) << "written compact";

    put(statePath(), R"({"on":true,"ca":""})");
    ASSERT_TRUE(writeState(false, "", ""));
    EXPECT_FALSE(nlohmann::json::parse(get(statePath())).contains("ca"));
}

TEST_F(StateFile, SetCaOnInvalidFileChangesNothing) {
    put(statePath(), "{not json");
    EXPECT_FALSE(setCa("QUJD"));
    EXPECT_EQ(get(statePath()), "{not json");
}

TEST_F(StateFile, InstallTestsLookForTheCurrentMarker) {
    struct Case {
        const char* plist;
        bool installed, stale;
    } cases[] = {
        {"<?xml?>\n<!-- qvdns-v7 -->\n<plist/>", true, false},
        {"<?xml?>\n<!-- qvdns-v6 -->\n<plist/>", false, true},
        {"<plist/>", false, true},
    };
    put(statePath(), R"({"on":true})");
    for (const auto& c : cases) {
        put(plistPath(), c.plist);
        EXPECT_EQ(installed(), c.installed) << c.plist;
        EXPECT_EQ(installedButStale(), c.stale) << c.plist;
        EXPECT_EQ(isActive(), c.installed) << c.plist;
    }
}

TEST_F(StateFile, HalfWrittenFileKeepsTheLastGoodConfigurationForAMoment) {
    put(statePath(), R"({"on":true,"doh_url":"https://doh.example/q","resolver_ip":""})");
    ASSERT_TRUE(readState().on);
    put(statePath(), "");  // truncated, the rest not yet written
    EXPECT_TRUE(readState().on);
    put(statePath(), R"({"on":true,"doh_u)");
    EXPECT_EQ(readState().dohUrl, "https://doh.example/q");
    // A file that stays broken is taken at its word.
    vt.advance(6);
    EXPECT_FALSE(readState().on);
    // And a good file is read again at once.
    put(statePath(), R"({"on":true,"doh_url":"https://b.example/q"})");
    EXPECT_EQ(readState().dohUrl, "https://b.example/q");
}

TEST_F(StateFile, LogLinesCarryTheDateInUtc) {
    dlog("first");
    dlog("second");
    EXPECT_EQ(logText(), "[2023-11-14 22:13:20 +0000] first\n[2023-11-14 22:13:20 +0000] second\n");
}

TEST(DnsProxySettings, DefaultsAndOverrides) {
    auto none = settingsFrom([](const char*) -> const char* { return nullptr; });
    EXPECT_EQ(none.listenPort, 53);
    EXPECT_EQ(none.fallbackHost, "9.9.9.9");
    EXPECT_EQ(none.fallbackPort, 53);
    EXPECT_EQ(none.selfTestName, "apple.com");
    EXPECT_EQ(none.extraCaFile, "");

    auto set = settingsFrom([](const char* k) -> const char* {
        std::string key(k);
        if (key == "QV_DNS_PORT") return "5353";
        if (key == "QV_DNS_FALLBACK") return "[::1]:5300";
        if (key == "QV_DNS_SELFTEST_NAME") return "probe.test";
        if (key == "QV_DNS_EXTRA_CA") return "/tmp/ca.pem";
        return nullptr;
    });
    EXPECT_EQ(set.listenPort, 5353);
    EXPECT_EQ(set.fallbackHost, "::1");
    EXPECT_EQ(set.fallbackPort, 5300);
    EXPECT_EQ(set.selfTestName, "probe.test");
    EXPECT_EQ(set.extraCaFile, "/tmp/ca.pem");

    auto v4 = settingsFrom([](const char* k) -> const char* {
        return std::string(k) == "QV_DNS_FALLBACK" ? "127.0.0.1:9953" : nullptr;
    });
    EXPECT_EQ(v4.fallbackHost, "127.0.0.1");
    EXPECT_EQ(v4.fallbackPort, 9953);
}

} // namespace
