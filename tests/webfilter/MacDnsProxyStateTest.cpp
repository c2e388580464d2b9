// The control file, the installation tests and the log.
#include "DnsProxyTestUtil.h"
#include "support/PlatformSandbox.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// A valid object of exactly `size` bytes, its URL padded.
std::string objectOfSize(size_t size, const std::string& url) {
    std::string o = R"({"on":true,"doh_url":")" + url + R"(","pad":"")" + "}";
    std::string pad(size - o.size(), 'x');
    return R"({"on":true,"doh_url":")" + url + R"(","pad":")" + pad + R"("})";
}

TEST_F(StateFile, UnreadableFileKeepsTheLastGoodConfigurationUntilAGoodOneComes) {
    const std::string good = R"({"on":true,"doh_url":"https://doh.example/q","resolver_ip":""})";
    put(statePath(), good);
    ASSERT_TRUE(readState().on);
    const struct {
        const char* name;
        std::string text;
    } broken[] = {
        {"cut to nothing", ""},
        {"half written", R"({"on":true,"doh_u)"},
        // The new bytes written over a longer file, the file not yet cut to their length.
        {"new bytes over old", R"({"on":false})" + good.substr(12)},
        {"not an object", "[true]"},
        {"one byte over the cap", objectOfSize(stateFileCap + 1, "https://big.example/q")},
    };
    for (const auto& b : broken) {
        put(statePath(), b.text);
        EXPECT_EQ(readState().dohUrl, "https://doh.example/q") << b.name;
        vt.advance(3600);
        EXPECT_TRUE(readState().on) << b.name << ": as long as it stays unreadable";
    }
    // A good file is read again at once, up to the cap itself.
    put(statePath(), objectOfSize(stateFileCap, "https://cap.example/q"));
    EXPECT_EQ(readState().dohUrl, "https://cap.example/q");
    // No file at all: not installed, defaults.
    ::unlink(local(statePath()).c_str());
    EXPECT_FALSE(readState().on);
    put(statePath(), "{broken");
    EXPECT_FALSE(readState().on) << "no last good configuration after a removal";
}

TEST_F(StateFile, ParsedAgainOnlyWhenTheFileChanges) {
    put(statePath(), R"({"on":true,"doh_url":"https://a.example/q"})");
    // Within a clock tick of a change a second change may not show in the file's times: a fresh
    // file is parsed on every read until it has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(readState().dohUrl, "https://a.example/q");
    const uint64_t parses = stateParses();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(readState().on);
    EXPECT_EQ(stateParses(), parses);

    ASSERT_TRUE(writeState(true, "https://b.example/q", ""));  // same size, new bytes
    EXPECT_EQ(readState().dohUrl, "https://b.example/q");
    EXPECT_GT(stateParses(), parses);
}

TEST_F(StateFile, WritesAreNeverEmptyOrMixedEvenWhenTheyOverlap) {
    put(statePath(), R"({"on":true,"doh_url":"https://start.example/q"})");
    ASSERT_TRUE(readState().on);
    // Long and short contents, so that an unserialised pair of writes would leave the tail of
    // the longer one behind the shorter.
    const std::string longUrl = "https://" + std::string(300, 'l') + ".example/q";
    std::atomic<bool> stop{false};
    std::atomic<int> sawOff{0}, sawOther{0};
    std::thread reader([&] {
        while (!stop) {
            const Config c = readState();
            if (!c.on) ++sawOff;
            if (c.dohUrl != longUrl && c.dohUrl != "https://s.example/q" && c.dohUrl != "https://start.example/q")
                ++sawOther;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
                EXPECT_TRUE(writeState(true, (i + t) % 2 ? longUrl : "https://s.example/q", ""));
        });
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_EQ(sawOff, 0);
    EXPECT_EQ(sawOther, 0);
    auto last = parseState(get(statePath()));
    ASSERT_TRUE(last.has_value()) << get(statePath());
    EXPECT_TRUE(last->on);
}

// A tray killed at any moment of a write never leaves the forwarder reading filtering off.
TEST_F(StateFile, KillsDuringWritesNeverTurnFilteringOff) {
    put(statePath(), R"({"on":true,"doh_url":"https://start.example/q"})");
    ASSERT_TRUE(readState().on);
    const std::string longUrl = "https://" + std::string(2000, 'l') + ".example/q";
    std::mt19937 random(7);
    int kills = 0, caughtMidWrite = 0;
    for (int k = 0; k < 300; ++k) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) writeState(true, i % 2 ? longUrl : "https://s.example/q", "");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 1800));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ++kills;
        if (!parseState(get(statePath()))) ++caughtMidWrite;
        const Config c = readState();
        ASSERT_TRUE(c.on) << "after kill " << kills << ": " << get(statePath()).substr(0, 80);
        ASSERT_FALSE(c.dohUrl.empty());
        ASSERT_FALSE(get(statePath()).empty());
    }
    EXPECT_EQ(kills, 300);
    std::printf("[ info ] 300 kills, %d left the file between its two steps (read as the last good)\n",
                caughtMidWrite);
}

TEST_F(StateFile, LogLinesCarryTheDateInUtc) {
    dlog("first");
    dlog("second");
    EXPECT_EQ(logText(), "[2023-11-14 22:13:20 +0000] first\n[2023-11-14 22:13:20 +0000] second\n");
}

// The user can make the daemons log at will (junk state files, failing resolvers): the log
// starts again once it passes its cap instead of filling the disk.
TEST_F(StateFile, LogStartsAgainPastItsCap) {
    const std::string line(1000, 'x');
    const size_t lineBytes = line.size() + 29;  // "[date] " and the newline
    for (size_t i = 0; i <= logCap / lineBytes; ++i) dlog(line);
    const size_t before = logText().size();
    EXPECT_GT(before, logCap);
    EXPECT_LE(before, logCap + lineBytes);
    dlog("after");
    dlog("and again");
    EXPECT_EQ(logText().size(), 2 * 29u + 5 + 9);
    EXPECT_NE(logText().find("] after\n"), std::string::npos);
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
