// The system DNS-over-HTTPS setting against a scripted settings manager in virtual time: the
// state table, the edge list and the exact log lines; then the reachability probe against a
// DNS-over-HTTPS server on loopback.
#include "platform/DnsSettingsManager.h"
#include "platform/Paths.h"
#include "support/FakeDnsSettingsManager.h"
#include "support/PlatformSandbox.h"
#include "support/TempDir.h"
#include "support/TestDohServer.h"
#include "support/VirtualTime.h"
#include "webfilter/MacDns.h"
#include "webfilter/MacDnsProxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const std::string kStamp = "[2023-11-14 22:13:20 +0000] ";
const std::string kLeftOff =
    "macOS left it disabled — removing to keep System Settings clean. Install the .mobileconfig from the tray menu "
    "to filter this Mac.";

class MacDnsTest : public ::testing::Test {
protected:
    PlatformSandbox sandbox;
    VirtualTime vt;
    FakeDnsSettingsManager manager;
    TempDir dir;
    qvtest::TestCa ca;
    qvtest::TestDohServer doh{ca.issue({"doh.test"}), [](const std::string& q) { return qvtest::dnsAnswer(q, "10.1.1.1"); }};
    std::shared_ptr<MacDns> dns = MacDns::make();

    void SetUp() override {
        ca.writePem(dir.file("ca.pem"));
        setenv("QV_DNS_EXTRA_CA", dir.file("ca.pem").c_str(), 1);
        dns->setLimits({2, 0.05});
    }
    void TearDown() override { unsetenv("QV_DNS_EXTRA_CA"); }

    std::string url(const std::string& host = "doh.test") const {
        return "https://" + host + ":" + std::to_string(doh.port()) + "/dns-query";
    }
    std::string log() {
        std::string text;
        platform::readFile(platform::path("~/qv-webfilter-dns.txt"), text);
        return text;
    }
    static std::string lines(const std::vector<std::string>& messages) {
        std::string out;
        for (const auto& m : messages) out += kStamp + m + "\n";
        return out;
    }
};

using Calls = std::vector<std::string>;

TEST_F(MacDnsTest, SavingWhereNothingIsInPlace) {
    manager->enabledAfterSave = true;
    dns->setActivationBlocked(true);
    dns->syncNow(true, url(), "");  // returns after the work
    EXPECT_EQ(manager.calls(), (Calls{"load", "save"}));
    EXPECT_EQ(manager.stored(), (platform::DnsSettings{true, {}, url()}));
    EXPECT_TRUE(manager->onDemandRules().empty());
    EXPECT_EQ(dns->applied(), url());
    EXPECT_FALSE(dns->activationBlocked());
    EXPECT_EQ(log(), lines({"apply: DoH " + url() + " resolver=none", "after load: isEnabled=false hasSettings=false",
                            "SAVED OK — isEnabled=true."}));
    EXPECT_EQ(doh.requestCount(), 0u) << "no resolver address, no probe";
}

TEST_F(MacDnsTest, ASaveThatMacOsLeavesOffIsRemovedAgain) {
    dns->syncNow(true, url(), "127.0.0.1");
    EXPECT_EQ(manager.calls(), (Calls{"load", "save", "remove"}));
    EXPECT_FALSE(manager.stored());
    EXPECT_EQ(dns->applied(), "");
    EXPECT_TRUE(dns->activationBlocked());
    EXPECT_EQ(log(), lines({"apply: DoH " + url() + " resolver=127.0.0.1", "after load: isEnabled=false hasSettings=false",
                            "SAVED OK — isEnabled=false.", kLeftOff}));
    EXPECT_EQ(doh.requestCount(), 1u);
}

TEST_F(MacDnsTest, SwitchedOnWithTheSameUrlIsLeftInPlaceWhateverItsServers) {
    manager.preset({true, {"9.9.9.9"}, url()}, true);
    dns->setActivationBlocked(true);
    dns->syncNow(true, url(), "127.0.0.1");
    EXPECT_EQ(manager.calls(), (Calls{"load"}));
    EXPECT_EQ(manager.stored(), (platform::DnsSettings{true, {"9.9.9.9"}, url()}));
    EXPECT_EQ(dns->applied(), url());
    EXPECT_FALSE(dns->activationBlocked());
    EXPECT_EQ(log(), lines({"apply: DoH " + url() + " resolver=127.0.0.1", "after load: isEnabled=true hasSettings=true",
                            "already applied and enabled — leaving as-is"}));
}

struct Resave {
    const char* name;
    platform::DnsSettings present;
    bool enabled;
};

TEST_F(MacDnsTest, AnyOtherSettingIsRemovedAndSavedAnew) {
    const std::vector<Resave> cases = {
        {"saved but off, same URL", {true, {}, "URL"}, false},
        {"on with another URL", {true, {}, "https://other.example/q"}, true},
        {"another kind of setting", {false, {"1.1.1.1"}, ""}, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        FakeDnsSettingsManager fresh;
        platform::writeFileAtomic(platform::path("~/qv-webfilter-dns.txt"), "");
        if (c.present.serverUrl == "URL") c.present.serverUrl = url();
        fresh.preset(c.present, c.enabled);
        fresh->enabledAfterSave = true;
        dns->syncNow(true, url(), "127.0.0.1");
        EXPECT_EQ(fresh.calls(), (Calls{"load", "remove", "load", "save"}));
        EXPECT_EQ(fresh.stored(), (platform::DnsSettings{true, {"127.0.0.1"}, url()}));
        EXPECT_EQ(log(), lines({"apply: DoH " + url() + " resolver=127.0.0.1",
                                std::string("after load: isEnabled=") + (c.enabled ? "true" : "false") +
                                    " hasSettings=true",
                                std::string("existing config present (isEnabled=") + (c.enabled ? "true" : "false") +
                                    ") — removing before re-save",
                                "after remove+reload: hasSettings=false", "SAVED OK — isEnabled=true."}));
    }
}

TEST_F(MacDnsTest, ClearRemovesWhatIsThereAndAnEmptyUrlClears) {
    manager.preset({true, {}, url()}, true);
    dns->setApplied(url());
    dns->syncNow(true, "", "10.0.0.1");  // on with an empty URL: removed, whatever the resolver
    EXPECT_EQ(manager.calls(), (Calls{"load", "remove"}));
    EXPECT_FALSE(manager.stored());
    EXPECT_EQ(dns->applied(), "");
    dns->syncNow(false, url(), "10.0.0.1");  // absent stays absent
    EXPECT_EQ(manager.calls(), (Calls{"load", "remove", "load"}));
    EXPECT_EQ(log(), "");
    EXPECT_EQ(doh.requestCount(), 0u);
}

struct DnsFailure {
    const char* name;
    std::string op;
    bool hold;  // time out instead of an error
    bool on;
    std::vector<std::string> calls;
    std::vector<std::string> tail;  // the log's last lines
    bool storedAfter;
    std::string appliedAfter;
};

TEST_F(MacDnsTest, FailedAndTimedOutCallsEndTheWorkWithTheirLine) {
    const std::vector<DnsFailure> cases = {
        {"load fails", "load", false, true, {"load"}, {"LOAD FAILED: denied"}, true, "kept"},
        {"load times out", "load", true, true, {"load"}, {"LOAD TIMED OUT"}, true, "kept"},
        {"clear's load fails", "load", false, false, {"load"}, {"LOAD FAILED: denied"}, true, "kept"},
        {"save fails after the removal", "save", false, true, {"load", "remove", "load", "save"},
         {"after remove+reload: hasSettings=false", "SAVE FAILED (entitlement/consent?): denied"}, false, "kept"},
        {"save times out", "save", true, true, {"load", "remove", "load", "save"}, {"SAVE TIMED OUT"}, false, "kept"},
        {"removal fails, the work goes on", "remove", false, true, {"load", "remove", "load", "save"},
         {"remove failed: denied", "after remove+reload: hasSettings=true", "SAVED OK — isEnabled=true."}, true, "URL"},
        {"removal times out silently", "remove", true, false, {"load", "remove"}, {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDnsSettingsManager fresh;
        platform::writeFileAtomic(platform::path("~/qv-webfilter-dns.txt"), "");
        fresh.preset({true, {}, "https://old.example/q"}, false);
        fresh->enabledAfterSave = true;
        if (c.hold)
            fresh.hold(c.op);
        else
            fresh.failNext(c.op, "denied");
        dns->setApplied("kept");
        dns->syncNow(c.on, url(), "");
        EXPECT_EQ(fresh.calls(), c.calls);
        const std::string text = log();
        std::string tail;
        for (const auto& l : c.tail) tail += kStamp + l + "\n";
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
        EXPECT_EQ(fresh.stored().has_value(), c.storedAfter);
        EXPECT_EQ(dns->applied(), c.appliedAfter == "URL" ? url() : c.appliedAfter);
        fresh.releaseHeld();  // a late completion changes nothing
        EXPECT_EQ(dns->applied(), c.appliedAfter == "URL" ? url() : c.appliedAfter);
    }
}

TEST_F(MacDnsTest, BadUrlsAndResolversThatFailTheProbeLeaveEverythingAsItWas) {
    dns->syncNow(true, "not a url", "");
    doh.setStatus(404);
    dns->syncNow(true, url(), "127.0.0.1");
    EXPECT_TRUE(manager.calls().empty());
    EXPECT_EQ(log(), lines({"apply skipped — bad DoH url 'not a url'",
                            "apply skipped — resolver 127.0.0.1 did not validate for " + url() +
                                " (mismatch/unreachable); leaving system DNS so the Mac keeps working"}));
}

TEST_F(MacDnsTest, LoggedUrlsCarryNoUserInformationOrQuery) {
    manager->enabledAfterSave = true;
    dns->syncNow(true, "https://alice:pw@doh.test/dns-query?key=s3cret", "");
    EXPECT_EQ(manager.stored()->serverUrl, "https://alice:pw@doh.test/dns-query?key=s3cret");
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
    EXPECT_EQ(log().find("alice"), std::string::npos);
    EXPECT_NE(log().find("apply: DoH https://doh.test/dns-query resolver=none"), std::string::npos);
}

TEST_F(MacDnsTest, SyncQueuesInOrderOnItsOwnQueue) {
    manager->enabledAfterSave = true;
    dns->sync(true, url(), "");
    dns->sync(false, "", "");
    EXPECT_TRUE(manager.calls().empty()) << "sync returns at once";
    EXPECT_EQ(vt.dispatch().pending("com.quorvell.macdns"), 2u);
    vt.runUntilIdle();
    EXPECT_EQ(manager.calls(), (Calls{"load", "save", "load", "remove"})) << "the second saw the first's setting";
    EXPECT_FALSE(manager.stored());
}

TEST_F(MacDnsTest, OnThisPlatformEveryLoadFailsAndNothingChanges) {
    auto previous = platform::setDnsSettingsManager(platform::makeRealDnsSettingsManager());
    dns->setApplied("kept");
    dns->syncNow(true, url(), "");
    dns->syncNow(false, "", "");
    platform::setDnsSettingsManager(previous);
    EXPECT_EQ(dns->applied(), "kept");
    EXPECT_EQ(log(), lines({"apply: DoH " + url() + " resolver=none", "LOAD FAILED: not available on this platform",
                            "LOAD FAILED: not available on this platform"}));
}

// ---- the reachability probe ------------------------------------------------------------------------

TEST_F(MacDnsTest, ProbeRequestIsTheForwardersRequestWithTheFixedQuery) {
    const std::string query = MacDns::probeQuery();
    EXPECT_EQ(query, std::string("\x00\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                                 "\x06"
                                 "filter\x08"
                                 "quorvell\x07"
                                 "example\x00\x00\x01\x00\x01",
                                 41));
    ASSERT_TRUE(dns->endpointReachable("127.0.0.1", url()));
    ASSERT_EQ(doh.requestCount(), 1u);
    EXPECT_EQ(doh.requests()[0].raw, MacDnsProxy::dohRequest(*MacDnsProxy::parseDohUrl(url()), query));
    EXPECT_EQ(doh.requests()[0].raw.substr(0, 42), "POST /dns-query HTTP/1.1\r\nHost: doh.test\r\n");

    struct Target {
        std::string url, target;
        int port;
    };
    for (const auto& t : std::vector<Target>{{"https://doh.test", "/", 443},
                                             {"https://doh.test?dns=x", "/?dns=x", 443},
                                             {"https://doh.test:8443/q/?a=1&b=2", "/q?a=1&b=2", 8443}}) {
        auto parsed = MacDnsProxy::parseDohUrl(t.url);
        ASSERT_TRUE(parsed) << t.url;
        EXPECT_EQ(parsed->target, t.target);
        EXPECT_EQ(parsed->port, t.port);
    }
}

TEST_F(MacDnsTest, ProbeAcceptsOnlyAnHttp1StatusLineOf200) {
    struct Line {
        std::string text;
        bool ok;
    };
    for (const auto& l : std::vector<Line>{{"HTTP/1.1 200 OK\r\n", true},
                                           {"HTTP/1.0 200\r\n", true},
                                           {"HTTP/1.1 200", true},
                                           {"HTTP/1.1 404 Not Found\r\nContent-Length: 200\r\n", false},
                                           {"HTTP/1.1 2000 Odd\r\n", false},
                                           {"HTTP/2 200\r\n", false},
                                           {"xHTTP/1.1 200 OK\r\n", false},
                                           {"", false}})
        EXPECT_EQ(MacDns::statusIs200(l.text), l.ok) << l.text;

    doh.setStatus(404);
    EXPECT_FALSE(dns->endpointReachable("127.0.0.1", url()));
    doh.setErrorBody(std::string(200, 'x'));  // "Content-Length: 200" in a 404
    EXPECT_FALSE(dns->endpointReachable("127.0.0.1", url()));
    doh.setStatus(200);
    EXPECT_TRUE(dns->endpointReachable("127.0.0.1", url()));
}

// A reply head may arrive over several TLS records: the probe reads on until the status line has
// ended, but never past 512 bytes or its time.
TEST_F(MacDnsTest, ProbeReadsAStatusLineSentInPiecesWithinItsBounds) {
    using Clock = std::chrono::steady_clock;
    using Delivery = qvtest::TestDohServer::Delivery;
    const std::string longLine = "HTTP/1.1 200 " + std::string(2000, 'x');  // no line end within 512 bytes
    struct Case {
        std::string what;
        Delivery delivery;
        int status;
        bool reachable;
        bool waitsForTheLimit;  // only a line that never ends does
    };
    const std::vector<Case> cases{
        {"whole", {}, 200, true, false},
        {"five bytes a record", {5}, 200, true, false},
        {"one byte a record", {1, 5}, 200, true, false},
        {"a 404 in pieces", {5}, 404, false, false},
        {"a line longer than the bound, held open", {100, 20, longLine, true}, 200, true, false},
        {"a line cut short, held open", {4, 20, std::string("HTTP/1.1 2"), true}, 200, false, true},
    };
    dns->setLimits({1.5, 0.05});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        doh.setDelivery(c.delivery);
        doh.setStatus(c.status);
        const auto t0 = Clock::now();
        EXPECT_EQ(dns->endpointReachable("127.0.0.1", url()), c.reachable);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        if (c.waitsForTheLimit) EXPECT_GE(took, 1.4);
        else EXPECT_LT(took, 1.4);
    }
}

TEST_F(MacDnsTest, ProbeFailsOnRefusalAtOnceOnSilenceAtTheBoundAndOnAWrongName) {
    using Clock = std::chrono::steady_clock;
    // A port nobody listens on.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int closedPort = ntohs(a.sin_port);
    ::close(fd);
    dns->setLimits({1.5, 0.05});
    auto t0 = Clock::now();
    EXPECT_FALSE(dns->endpointReachable("127.0.0.1", "https://doh.test:" + std::to_string(closedPort) + "/q"));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 1.0);

    // A server that accepts the connection and never says a word.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = 0;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    dns->setLimits({0.3, 0.05});
    t0 = Clock::now();
    EXPECT_FALSE(dns->endpointReachable("127.0.0.1", "https://doh.test:" + std::to_string(ntohs(a.sin_port)) + "/q"));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 1.5);
    ::close(silent);

    dns->setLimits({2, 0.05});
    EXPECT_FALSE(dns->endpointReachable("127.0.0.1", url("other.test"))) << "certificate names doh.test";
    EXPECT_FALSE(dns->endpointReachable("127.0.0.1", "https://doh.test:70000/q"));
    EXPECT_EQ(doh.requestCount(), 0u);
}

} // namespace
