// The query path: request bytes, reply framing, the failure streak, the slot limit, and real
// exchanges with a test DNS-over-HTTPS server on loopback.
#include "DnsProxyTestUtil.h"
#include "support/PlatformSandbox.h"
#include "support/TempDir.h"
#include "support/TestDohServer.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace MacDnsProxy;
using namespace dnstest;

namespace {

const std::string kQuery = dnsQuery("example.test", 0x1234);

// ---- request bytes ----

struct UrlCase {
    const char* url;
    const char* host;
    int port;
    const char* target;
};

TEST(DohRequest, TargetHostAndPortForEachUrlShape) {
    const UrlCase cases[] = {
        {"https://doh.example/dns-query", "doh.example", 443, "/dns-query"},
        {"https://doh.example:8443/a/b/?x=1&y=%20", "doh.example", 8443, "/a/b?x=1&y=%20"},
        {"https://doh.example", "doh.example", 443, "/"},
        {"https://doh.example/", "doh.example", 443, "/"},
        {"https://doh.example?", "doh.example", 443, "/?"},
        {"https://doh.example/p%41th/x%2Fy", "doh.example", 443, "/pAth/x/y"},
        {"https://doh.example/q#frag", "doh.example", 443, "/q"},
        {"http://user:pw@doh.example:444/q", "doh.example", 444, "/q"},
        {"https://[::1]:8053/dns-query", "::1", 8053, "/dns-query"},
        {"https://doh.example:/q", "doh.example", 443, "/q"},
    };
    for (const auto& c : cases) {
        auto t = parseDohUrl(c.url);
        ASSERT_TRUE(t) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->target, c.target) << c.url;
    }
}

TEST(DohRequest, UrlsThatCannotBeUsed) {
    for (const char* url : {"", "doh.example/q", "https://", "https:///q", "https://:443/q", "https://doh.example:70000/q",
                            "https://doh.example:0/q", "https://doh.example:http/q", "https://doh example/q",
                            "https://doh.example/a%0D%0AX-Evil:%201", "https://doh.example/a%20b"}) {
        EXPECT_FALSE(parseDohUrl(url)) << url;
    }
}

TEST(DohRequest, ExactBytes) {
    auto t = parseDohUrl("https://doh.example:8443/dns-query/?ct=1");
    ASSERT_TRUE(t);
    EXPECT_EQ(dohRequest(*t, kQuery),
              "POST /dns-query?ct=1 HTTP/1.1\r\n"
              "Host: doh.example\r\n"
              "Content-Type: application/dns-message\r\n"
              "Accept: application/dns-message\r\n"
              "Content-Length: " + std::to_string(kQuery.size()) + "\r\n"
              "Connection: close\r\n"
              "\r\n" + kQuery);
}

// ---- reply framing ----

TEST(HttpBody, Table) {
    const std::string body45(45, 'x');
    struct Case {
        std::string name, reply;
        std::optional<std::string> body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: 45\r\n\r\n" + body45, body45},
        {"close-framed", "HTTP/1.0 200 OK\r\n\r\nabc", std::string("abc")},
        {"length shorter than data", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", std::string("ab")},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n", std::string("abcde")},
        {"chunked with trailer", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\nX-T: 1\r\n\r\n", std::string("z")},
        {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", std::nullopt},
        {"chunked bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", std::nullopt},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", std::nullopt},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", std::nullopt},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabcd", std::nullopt},
        {"status 204", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
        {"status 2000", "HTTP/1.1 2000 OK\r\n\r\nabc", std::nullopt},
        {"status 404 with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", std::nullopt},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nabc", std::nullopt},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::nullopt},
        // The status is tested on the bytes even when the head is not UTF-8.
        {"not UTF-8, status 500", "HTTP/1.1 500 \xff\xfe\r\n\r\nabc", std::nullopt},
        {"not UTF-8, no status line", "\xff\xfe\r\n\r\nabc", std::nullopt},
        {"not UTF-8, status 200", "HTTP/1.1 200 \xff\r\nX: \xc3\r\n\r\nabc", std::string("abc")},
        {"empty input", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(httpBody(c.reply), c.body) << c.name;
}

TEST(HttpBody, CompletenessLetsReadingStopBeforeTheClose) {
    EXPECT_FALSE(httpComplete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"));
    EXPECT_FALSE(httpComplete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"));
    EXPECT_TRUE(httpComplete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_FALSE(httpComplete("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n"));
    EXPECT_TRUE(httpComplete("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"));
    EXPECT_FALSE(httpComplete("HTTP/1.1 200 OK\r\n\r\nabc"));  // framed by the close
    EXPECT_TRUE(httpComplete("HTTP/1.1 503 Busy\r\n\r\n"));
}

TEST(DnsMessages, SelfTestQueryLayout) {
    const std::string q = dnsQuery("www.apple.com.", 0xBEEF);
    EXPECT_EQ(q, std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                             "\x03www\x05" "apple\x03" "com\x00\x00\x01\x00\x01",
                             12 + 15 + 4));
    auto addr = firstAddress(qvtest::dnsAnswer(q, "10.9.8.7", 120), 0xBEEF);
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->first, "10.9.8.7");
    EXPECT_EQ(addr->second, 120u);
    EXPECT_FALSE(firstAddress(qvtest::dnsAnswer(q, "10.9.8.7"), 0xBEEE)) << "another query's answer";
}

// ---- failure streak and pause ----

class Streak : public ::testing::Test {
protected:
    void SetUp() override { makeBase(); }
    PlatformSandbox sb;
    VirtualTime vt;
    int dohCalls = 0, plainCalls = 0;
    std::deque<bool> dohWorks;
    Resolver resolver{[this](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
                          ++dohCalls;
                          bool ok = !dohWorks.empty() && dohWorks.front();
                          if (!dohWorks.empty()) dohWorks.pop_front();
                          return ok ? std::optional<std::string>("doh") : std::nullopt;
                      },
                      [this](const std::string&) -> std::optional<std::string> {
                          ++plainCalls;
                          return std::string("plain");
                      }};
    Config on{true, "https://doh.example/q", "", ""};
};

TEST_F(Streak, FiveFailuresPauseDohForThirtySeconds) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(resolver.resolve(kQuery, on), "plain") << "a failed attempt falls back at once";
    EXPECT_EQ(dohCalls, 5);
    EXPECT_EQ(count(logText(), "DoH failing — pausing it for 30s"), 1u);
    vt.advance(29);
    EXPECT_EQ(resolver.resolve(kQuery, on), "plain");
    EXPECT_EQ(dohCalls, 5) << "paused: straight to the fallback";
    EXPECT_EQ(resolver.failStreak(), 0);
    vt.advance(1.5);
    dohWorks = {true};
    EXPECT_EQ(resolver.resolve(kQuery, on), "doh");
    EXPECT_EQ(dohCalls, 6);
}

// The attempts already under way when the pause begins fail as well (64 at once under load);
// each may set the pause again, but the line is written once, when the pause begins.
TEST_F(Streak, AttemptsFailingTogetherWriteThePauseLineOnce) {
    constexpr int kInFlight = 64;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    Resolver together{[&](const std::string&, const std::string&, const std::string&) -> std::optional<std::string> {
                          std::unique_lock<std::mutex> l(m);
                          ++inside;
                          cv.notify_all();
                          // Every attempt is under way before any fails (the time limit only
                          // keeps a broken test from hanging).
                          cv.wait_for(l, std::chrono::seconds(10), [&] { return inside >= kInFlight; });
                          return std::nullopt;
                      },
                      [](const std::string&) -> std::optional<std::string> { return std::string("plain"); }};
    std::atomic<int> fellBack{0};
    std::vector<std::thread> queries;
    for (int i = 0; i < kInFlight; ++i)
        queries.emplace_back([&] {
            if (together.resolve(kQuery, on) == std::optional<std::string>("plain")) ++fellBack;
        });
    for (auto& t : queries) t.join();
    ASSERT_EQ(inside, kInFlight);
    EXPECT_EQ(fellBack, kInFlight) << "each failed attempt falls back";
    EXPECT_EQ(count(logText(), "DoH failing — pausing it for 30s"), 1u) << logText();

    vt.advance(31);  // the pause is over: the next one is written again
    for (int i = 0; i < Resolver::failureThreshold; ++i) EXPECT_EQ(together.resolve(kQuery, on), "plain");
    EXPECT_EQ(count(logText(), "DoH failing — pausing it for 30s"), 2u);
}

TEST_F(Streak, ASuccessResetsTheCount) {
    dohWorks = {false, false, false, false, true, false, false, false, false};
    for (int i = 0; i < 9; ++i) resolver.resolve(kQuery, on);
    EXPECT_EQ(resolver.failStreak(), 4);
    EXPECT_EQ(logText().find("DoH failing"), std::string::npos);
}

TEST_F(Streak, OffOrNoUrlGoesToTheFallbackWithoutCounting) {
    EXPECT_EQ(resolver.resolve(kQuery, Config{false, "https://doh.example/q", "", ""}), "plain");
    EXPECT_EQ(resolver.resolve(kQuery, Config{true, "", "", ""}), "plain");
    EXPECT_EQ(dohCalls, 0);
    EXPECT_EQ(plainCalls, 2);
}

// ---- the 64 slots ----

// A work queue that only collects tasks; the test runs them when it wants.
class HeldQueue : public platform::Queue {
public:
    const std::string& label() const override { return label_; }
    void async(platform::Task t) override { tasks.push_back(std::move(t)); }
    void after(double, platform::Task t) override { tasks.push_back(std::move(t)); }
    void sync(platform::Task t) override { t(); }
    void runOne() {
        auto t = std::move(tasks.front());
        tasks.pop_front();
        t();
    }
    std::deque<platform::Task> tasks;

private:
    std::string label_ = "qvdns.resolve";
};

TEST(DnsMessages, OnlyWellFormedQueriesAreTaken) {
    const std::string a = dnsQuery("www.example.com", 0x1234);
    auto with = [](std::string m, size_t at, char byte) {
        m[at] = byte;
        return m;
    };
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string longName;  // 255 bytes on the wire: four labels of 62, one of 1 and the root
    for (int i = 0; i < 4; ++i) longName += std::string(62, 'b') + ".";
    longName += "c";
    struct Case {
        const char* name;
        std::string datagram;
        bool taken;
    } cases[] = {
        {"A query", a, true},
        {"with an EDNS record", with(a, 11, 1) + std::string("\0\0\x29\x04\xd0\0\0\0\0\0\0", 11), true},
        {"root name", dnsQuery("", 1), true},
        {"63-byte label", dnsQuery(label63 + ".com", 1), true},
        {"255-byte name", dnsQuery(longName, 1), true},
        {"256-byte name", dnsQuery(longName + "c", 1), false},
        {"answer (QR set)", with(a, 2, '\x81'), false},
        {"no question", with(a, 5, 0), false},
        {"two questions", with(a, 5, 2), false},
        {"65536 questions", with(a, 4, 1), false},
        {"cut inside the name", a.substr(0, 20), false},
        {"cut before the class", a.substr(0, a.size() - 1), false},
        {"pointer in the question", std::string(a.substr(0, 12)) + "\xc0\x0c" + std::string("\0\1\0\1", 4), false},
        {"reserved label kind", std::string(a.substr(0, 12)) + "\x40" + "x" + std::string("\0\0\1\0\1", 5), false},
        {"label running past the end", std::string(a.substr(0, 12)) + "\x3f" + "abc", false},
        {"header only", a.substr(0, 12), false},
        {"empty", "", false},
        {"bigger than a query", a + std::string(maxQuerySize, '\0'), false},
        {"junk", std::string(64, '\xff'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isQuery(c.datagram), c.taken) << c.name;
    EXPECT_EQ(label64.size(), 64u);
    EXPECT_FALSE(isQuery(std::string(a.substr(0, 12)) + "\x40" + label64 + std::string("\0\0\1\0\1", 5)));
}

TEST(SlotGate, AFullLineDropsAtOnce) {
    VirtualTime vt;
    auto work = std::make_shared<HeldQueue>();
    auto gate = SlotGate::make(2, 3, work, vt.dispatch().serialQueue("qvdns.slots"), 3);
    for (int i = 0; i < 10; ++i) gate->submit([] {});
    EXPECT_EQ(gate->running(), 2);
    EXPECT_EQ(gate->waiting(), 3u);
    EXPECT_EQ(gate->dropped(), 5u);
    EXPECT_EQ(vt.dispatch().pending("qvdns.slots"), 3u) << "no timer for a query never held";
    while (!work->tasks.empty()) work->runOne();
    EXPECT_EQ(gate->running(), 0);
}

TEST(SlotGate, SixtyFifthQueryWaitsAtMostThreeSeconds) {
    VirtualTime vt;
    auto work = std::make_shared<HeldQueue>();
    auto gate = SlotGate::make(64, 3, work, vt.dispatch().serialQueue("qvdns.slots"));
    int done = 0;
    for (int i = 0; i < 66; ++i) gate->submit([&done] { ++done; });
    EXPECT_EQ(gate->running(), 64);
    EXPECT_EQ(gate->waiting(), 2u);
    EXPECT_EQ(work->tasks.size(), 64u);

    vt.advance(2.9);
    work->runOne();  // a slot frees within the wait: the oldest waiting query starts
    EXPECT_EQ(gate->waiting(), 1u);
    EXPECT_EQ(work->tasks.size(), 64u);

    vt.advance(0.2);  // the other one has waited 3 s: dropped
    EXPECT_EQ(gate->waiting(), 0u);
    EXPECT_EQ(gate->dropped(), 1u);
    while (!work->tasks.empty()) work->runOne();
    EXPECT_EQ(done, 65);
    EXPECT_EQ(gate->running(), 0);
}

TEST(SlotGate, RunsHereOnlyWithAFreeSlotAndNoQueryWaiting) {
    VirtualTime vt;
    auto work = std::make_shared<HeldQueue>();
    auto gate = SlotGate::make(2, 3, work, vt.dispatch().serialQueue("qvdns.slots"));
    int here = 0;
    EXPECT_TRUE(gate->runHere([&] {
        ++here;
        EXPECT_EQ(gate->running(), 1);  // holds a slot while it runs
    }));
    EXPECT_EQ(here, 1);
    EXPECT_EQ(gate->running(), 0);

    gate->submit([] {});
    gate->submit([] {});
    EXPECT_FALSE(gate->runHere([&] { ++here; }));  // both slots taken
    gate->submit([] {});                            // waits for a slot
    work->runOne();                                 // its slot goes to the waiting query
    EXPECT_FALSE(gate->runHere([&] { ++here; }));
    EXPECT_EQ(here, 1);
    while (!work->tasks.empty()) work->runOne();
    EXPECT_EQ(gate->running(), 0);
    EXPECT_TRUE(gate->runHere([&] { ++here; }));
    EXPECT_EQ(here, 2);

    // A query that began to wait while this thread held the last slot runs here next.
    gate->submit([] {});
    EXPECT_TRUE(gate->runHere([&] {
        gate->submit([&] { ++here; });
        EXPECT_EQ(gate->waiting(), 1u);
    }));
    EXPECT_EQ(here, 3);
    EXPECT_EQ(work->tasks.size(), 1u);  // only the one started before
    work->runOne();
    EXPECT_EQ(gate->running(), 0);
    vt.advance(5);
    EXPECT_EQ(gate->dropped(), 0u);
}

// ---- real exchanges on loopback ----

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        ca.writePem(dir.file("ca.pem"));
        setenv("QV_DNS_EXTRA_CA", dir.file("ca.pem").c_str(), 1);
        setenv("QV_DNS_FALLBACK", ("127.0.0.1:" + std::to_string(fallback.port())).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_DNS_EXTRA_CA");
        unsetenv("QV_DNS_FALLBACK");
    }
    std::string url(int port, const std::string& host = "doh.test") {
        return "https://" + host + ":" + std::to_string(port) + "/dns-query";
    }
    TempDir dir;
    qvtest::TestCa ca;
    qvtest::FakeDnsServer fallback{"127.0.0.1"};
    qvtest::TestDohServer server{ca.issue({"doh.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.1.1.1"); }};
};

TEST_F(Exchange, AnswersThroughResolverIpWithTheUrlsNameAndTheExactRequest) {
    for (auto framing : {qvtest::TestDohServer::Framing::ContentLength, qvtest::TestDohServer::Framing::Chunked,
                         qvtest::TestDohServer::Framing::Close}) {
        server.setFraming(framing);
        auto answer = dohPost(kQuery, url(server.port()), "127.0.0.1");
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, qvtest::dnsAnswer(kQuery, "10.1.1.1")) << "relayed exactly, no chunk lines";
    }
    ASSERT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(server.requests()[0].raw, dohRequest(*parseDohUrl(url(server.port())), kQuery));
    EXPECT_EQ(fallback.queryCount(), 0u);
}

TEST_F(Exchange, HostIsLookedUpThroughTheFallbackResolver) {
    auto answer = dohPost(kQuery, url(server.port()), "");
    ASSERT_TRUE(answer);
    ASSERT_GE(fallback.queryCount(), 1u);
    EXPECT_NE(fallback.queries()[0].find("\x03" "doh\x04" "test"), std::string::npos);
}

TEST_F(Exchange, RefusedCertificatesAndStatusesFail) {
    qvtest::TestDohServer wrongName{ca.issue({"other.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.1.1.1"); }};
    EXPECT_FALSE(dohPost(kQuery, url(wrongName.port()), "127.0.0.1"));
    EXPECT_EQ(wrongName.requestCount(), 0u);

    qvtest::TestCa otherCa;
    qvtest::TestDohServer untrusted{otherCa.issue({"doh.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.1.1.1"); }};
    EXPECT_FALSE(dohPost(kQuery, url(untrusted.port()), "127.0.0.1"));

    server.setStatus(403);
    EXPECT_FALSE(dohPost(kQuery, url(server.port()), "127.0.0.1"));
}

// A session is offered only to the address, port and name it was verified for: a changed
// doh_url naming another host at the same address gets a full handshake, whose certificate check
// refuses it, and the old target's session goes with the change.
TEST_F(Exchange, SessionsResumeOnlyForTheTargetTheyWereVerifiedFor) {
    ASSERT_TRUE(dohPost(kQuery, url(server.port()), "127.0.0.1"));
    ASSERT_TRUE(dohPost(kQuery, url(server.port()), "127.0.0.1"));
    EXPECT_EQ(server.resumedCount(), 1u) << "the second exchange resumes the first one's session";

    EXPECT_FALSE(dohPost(kQuery, url(server.port(), "alias.test"), "127.0.0.1")) << "certificate names doh.test only";
    EXPECT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.resumedCount(), 1u);

    ASSERT_TRUE(dohPost(kQuery, url(server.port()), "127.0.0.1"));
    EXPECT_EQ(server.resumedCount(), 1u) << "the session was dropped when the target changed";
    ASSERT_TRUE(dohPost(kQuery, url(server.port()), "127.0.0.1"));
    EXPECT_EQ(server.resumedCount(), 2u);

    // Another server on another port (other ticket keys, another certificate) never sees it.
    qvtest::TestDohServer wrongName{ca.issue({"other.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.1.1.1"); }};
    EXPECT_FALSE(dohPost(kQuery, url(wrongName.port()), "127.0.0.1"));
    EXPECT_EQ(wrongName.resumedCount(), 0u);
    EXPECT_EQ(wrongName.requestCount(), 0u);
}

TEST_F(Exchange, PlainDnsReturnsTheFirstDatagram) {
    auto answer = plainDns(kQuery, "127.0.0.1", fallback.port(), 2);
    ASSERT_TRUE(answer);
    EXPECT_EQ(qvtest::dnsAddress(*answer), "127.0.0.1");
    fallback.setSilent(true);
    EXPECT_FALSE(plainDns(kQuery, "127.0.0.1", fallback.port(), 0.3));
}

} // namespace
