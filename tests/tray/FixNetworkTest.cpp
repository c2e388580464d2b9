// The network fixes: the flush, the DNS and proxy check with its reset, and the connection test
// over a scripted transport in virtual time.
#include "tray/FixTestEnv.h"

#include "platform/Defaults.h"
#include "support/TempDir.h"
#include "support/TestDohServer.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <deque>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace traytest {
namespace {

using Finding = NetFixFeature::Finding;

struct FakeNetFix : NetFixFeature {
    std::mutex m;
    std::vector<Finding> findings;
    std::deque<bool> running;  // successive chromeRunning() answers; the last one repeats
    std::string networkResult, chromeResult;
    std::vector<std::string> log;
    int runningChecks = 0;
    std::vector<Finding> check() override {
        std::lock_guard g(m);
        log.push_back("check");
        return findings;
    }
    bool chromeRunning() override {
        std::lock_guard g(m);
        ++runningChecks;
        if (running.empty()) return false;
        bool r = running.front();
        if (running.size() > 1) running.pop_front();
        return r;
    }
    std::string resetChromeDns() override {
        std::lock_guard g(m);
        log.push_back("resetChromeDns");
        return chromeResult;
    }
    std::string resetNetwork(const std::vector<Finding>& f) override {
        std::lock_guard g(m);
        std::string services;
        for (const auto& x : f) services += x.service + ",";
        log.push_back("resetNetwork " + services);
        return networkResult;
    }
};

const Finding kDns{"dns", "Wi-Fi", "DNS servers are set by hand (8.8.8.8)."};
const Finding kProxy{"proxy", "Ethernet", "A web proxy is switched on."};
const Finding kChrome{"chrome", "Chrome", "Chrome uses its own secure DNS provider."};
const std::string kQuitChrome = "/usr/bin/osascript -e 'tell application \"Google Chrome\" to quit' 2>/dev/null";
const std::string kOpenChrome = "/usr/bin/open -a \"Google Chrome\" 2>/dev/null";

class FixNetworkTest : public FixTest {
protected:
    std::shared_ptr<FakeNetFix> net = std::make_shared<FakeNetFix>();
    void SetUp() override {
        FixTest::SetUp();
        extras = [this](TrayFeatures& f) { f.netFix = net; };
        runner->on({"/usr/bin/dscacheutil", "-flushcache"}, qvtest::ok());
        runner->onSh(kQuitChrome, qvtest::ok());
        runner->onSh(kOpenChrome, qvtest::ok());
    }
    // Runs the check, answers its alert with `button`, and lets the reset finish.
    void check(int button, double wait = 15) {
        ui->answerNextAlert(button);
        runFix("fixNetCheck", wait);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& c : runner->calls()) out.push_back(c.line().empty() ? c.str() : c.line());
        return out;
    }
};

TEST_F(FixNetworkTest, FlushReportsDoneOnlyWhenTheFlushRan) {
    start();
    runFix("fixFlushDns");
    EXPECT_EQ(describe(runner->calls().at(0)), "/usr/bin/dscacheutil -flushcache @20");
    qvtest::ScopedRunner failing;
    failing->on({"/usr/bin/dscacheutil", "-flushcache"}, qvtest::missing("/usr/bin/dscacheutil"));
    runFix("fixFlushDns");
    EXPECT_THAT(fixBodies(), ElementsAre("Flushed the DNS cache. If a website still won't load, close and reopen your "
                                         "browser.",
                                         "Couldn't flush the DNS cache."));
    auto rs = reports();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1], (nlohmann::json{{"fix", "flush_dns"}, {"label", "Flush DNS cache"},
                                     {"result", "Couldn't flush the DNS cache."}}));
}

TEST_F(FixNetworkTest, TheCheckAlertNamesEachFindingAndCancelReportsNothing) {
    struct Case {
        std::vector<Finding> findings;
        std::string message, informative;
        std::vector<std::string> buttons;
        bool flushed = true;
    };
    const std::string tail = "\n\nReset these to automatic? macOS asks for an administrator’s password to change "
                             "network settings. Quorvell web filtering is not affected.";
    const std::vector<Case> cases = {
        {{}, "No problems found",
         "The DNS and proxy settings look normal, and the DNS cache has been flushed. If a website still won't load, "
         "restart your browser (Chrome keeps its own cache).",
         {"Restart Chrome", "Close"}},
        {{}, "No problems found",
         "The DNS and proxy settings look normal, but the DNS cache couldn't be flushed. If a website still won't "
         "load, restart your browser (Chrome keeps its own cache).",
         {"Restart Chrome", "Close"}, false},
        {{kDns}, "Found 1 setting that can stop websites loading",
         "• Wi-Fi: DNS servers are set by hand (8.8.8.8)." + tail, {"Reset them", "Cancel"}},
        {{kDns}, "Found 1 setting that can stop websites loading",
         "• Wi-Fi: DNS servers are set by hand (8.8.8.8)." + tail, {"Reset them", "Cancel"}, false},
        {{kDns, kProxy}, "Found 2 settings that can stop websites loading",
         "• Wi-Fi: DNS servers are set by hand (8.8.8.8).\n• Ethernet: A web proxy is switched on." + tail,
         {"Reset them", "Cancel"}},
    };
    start();
    for (const auto& c : cases) {
        net->findings = c.findings;
        qvtest::ScopedRunner flush;
        flush->on({"/usr/bin/dscacheutil", "-flushcache"}, c.flushed ? qvtest::ok() : qvtest::failed(1));
        check(platform::alertSecondButton);
        const auto a = ui->alerts().back();
        EXPECT_EQ(a.message, c.message);
        EXPECT_EQ(a.informative, c.informative);
        EXPECT_EQ(a.buttons, c.buttons);
        EXPECT_EQ(flush->callsTo("/usr/bin/dscacheutil").size(), 1u);  // flushed first, every time
    }
    EXPECT_THAT(reports(), IsEmpty());
    EXPECT_THAT(fixBodies(), IsEmpty());
    EXPECT_THAT(net->log, ElementsAre("check", "check", "check", "check", "check"));
}

TEST_F(FixNetworkTest, ResetOutcomes) {
    struct Case {
        std::string name;
        std::vector<Finding> findings;
        std::deque<bool> running;
        std::string networkResult;
        std::string text, report;
        std::vector<std::string> netCalls;
        std::vector<std::string> commands;  // after the flush
    };
    const std::vector<Case> cases = {
        {"system findings only, browser running", {kDns, kProxy}, {true}, "",
         "Network DNS and proxy settings reset to automatic, and the DNS cache flushed.",
         "Wi-Fi: DNS servers are set by hand (8.8.8.8).; Ethernet: A web proxy is switched on.. Network DNS and proxy "
         "settings reset to automatic, and the DNS cache flushed.",
         {"check", "resetNetwork Wi-Fi,Ethernet,"}, {}},
        {"prompt declined", {kDns}, {false}, "cancelled", "Network settings left as they were (cancelled).",
         "Wi-Fi: DNS servers are set by hand (8.8.8.8).. Network settings left as they were (cancelled).",
         {"check", "resetNetwork Wi-Fi,"}, {}},
        {"reset error shown as returned", {kDns}, {false}, "The settings could not be reset: boom",
         "The settings could not be reset: boom",
         "Wi-Fi: DNS servers are set by hand (8.8.8.8).. The settings could not be reset: boom",
         {"check", "resetNetwork Wi-Fi,"}, {}},
        {"chrome finding, browser not running", {kChrome}, {false}, "",
         "Chrome’s Secure DNS set back to automatic. Chrome restarted.",
         "Chrome: Chrome uses its own secure DNS provider.. Chrome’s Secure DNS set back to automatic. Chrome "
         "restarted.",
         {"check", "resetChromeDns"}, {kOpenChrome}},
        {"no findings, browser not running", {}, {false}, "", "Nothing changed.", "No problems found. Nothing changed.",
         {"check"}, {}},
        {"no findings, browser running", {}, {true, true, false}, "", "Chrome restarted.",
         "No problems found. Chrome restarted.", {"check"}, {kQuitChrome, kOpenChrome}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net->findings = c.findings;
        net->running = c.running;
        net->networkResult = c.networkResult;
        net->log.clear();
        server.clearRequests();
        qvtest::ScopedRunner r;
        r->on({"/usr/bin/dscacheutil", "-flushcache"}, qvtest::ok());
        r->onSh(kQuitChrome, qvtest::ok());
        r->onSh(kOpenChrome, qvtest::ok());
        check(platform::alertFirstButton);
        EXPECT_EQ(fixBodies().back(), c.text);
        auto rs = reports();
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0], (nlohmann::json{{"fix", "net_check"}, {"label", "Check & fix DNS / proxy"}, {"result", c.report}}));
        EXPECT_EQ(net->log, c.netCalls);
        std::vector<std::string> commands;
        for (const auto& call : r->calls())
            if (call.path == "/bin/sh") commands.push_back(call.line());
        EXPECT_EQ(commands, c.commands);
    }
}

TEST_F(FixNetworkTest, ChromeIsGivenTenSecondsToQuitInHalfSecondSteps) {
    net->findings = {kChrome};
    net->running = {true};  // never quits
    start();
    ui->answerNextAlert(platform::alertFirstButton);
    const int before = net->runningChecks;
    engine->run("fixNetCheck");
    settle();
    const double started = vt.now();
    advance(9.9);
    EXPECT_TRUE(fixBodies().empty());
    advance(0.2);
    ASSERT_EQ(fixBodies().size(), 1u);
    EXPECT_EQ(net->runningChecks - before, 21);  // once before anything changes, then 20 checks
    EXPECT_GE(vt.now() - started, 10.0);
    EXPECT_EQ(fixBodies().back(), "Chrome’s Secure DNS set back to automatic. Chrome restarted.");
}

// ---- the connection test -----------------------------------------------------------------------

// Answers the speed-test addresses as scripted, after virtual delays; passes the rest on.
class SpeedTransport : public platform::HttpTransport {
public:
    struct Answer {
        double after = 0.01;
        int status = 200;
        size_t bytes = 1;
        bool hang = false;
    };
    SpeedTransport(std::shared_ptr<platform::HttpTransport> inner) : inner_(std::move(inner)) {}
    std::deque<Answer> probes;
    Answer download;
    std::vector<std::string> urls;
    std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest& rq,
                                              std::function<void(platform::HttpResponse)> done) override {
        if (rq.url.rfind("https://speed.test/", 0) != 0) return inner_->start(rq, std::move(done));
        Answer a;
        {
            std::lock_guard g(m_);
            urls.push_back(rq.method + " " + rq.url);
            if (rq.url.find("bytes=1", rq.url.size() - 7) != std::string::npos) {
                if (!probes.empty()) {
                    a = probes.front();
                    probes.pop_front();
                }
            } else {
                a = download;
            }
        }
        auto task = std::make_shared<Task>();
        if (!a.hang)
            platform::dispatch().global().after(a.after, [task, a, done] {
                if (task->cancelled) return;
                platform::HttpResponse r;
                r.status = a.status;
                if (a.status) r.body.assign(a.bytes, 'x');
                done(r);
            });
        return task;
    }

private:
    struct Task : platform::HttpTask {
        std::atomic<bool> cancelled{false};
        void cancel() override { cancelled = true; }
    };
    std::shared_ptr<platform::HttpTransport> inner_;
    std::mutex m_;
};

class NetTestTest : public FixTest {
protected:
    std::shared_ptr<SpeedTransport> speed;
    void SetUp() override {
        FixTest::SetUp();
        platform::defaults().set(fixes::kSpeedBaseKey, "https://speed.test");
        platform::defaults().set(fixes::kDnsHostKey, "localhost");
        speed = std::make_shared<SpeedTransport>(transport);
        platform::setHttpTransport(speed);
    }
    using A = SpeedTransport::Answer;
    std::string verdict() { return ui->alerts().back().message; }
};

TEST_F(NetTestTest, VerdictTable) {
    struct Case {
        std::string name;
        std::vector<A> probes;
        A download;
        std::string message, informative, report;
    };
    const A fast{0.05}, p400{0.4}, p399{0.399}, late{0, 200, 1, true};
    const size_t mbps25 = 3125000;  // bytes in one second
    const std::vector<Case> cases = {
        {"25 Mbps at 400 ms", {fast, p400, A{0.45}, A{0.5}}, A{1.0, 200, mbps25},
         "Good speed, but a high response time (latency) — this can make things feel laggy even on a fast connection.",
         "Download: 25.0 Mbps\nResponse time: 400 ms\nDNS lookup: 0 ms",
         "Connection test: 25.0 Mbps down, 400 ms latency, 0 ms DNS."},
        {"25 Mbps at 399 ms", {fast, A{0.5}, p399, A{0.45}}, A{1.0, 200, mbps25}, "Your connection looks healthy.",
         "Download: 25.0 Mbps\nResponse time: 399 ms\nDNS lookup: 0 ms",
         "Connection test: 25.0 Mbps down, 399 ms latency, 0 ms DNS."},
        {"the 0.05 s floor", {fast, fast, fast, fast}, A{0.01, 200, 10000000}, "Your connection looks healthy.",
         "Download: 1600.0 Mbps\nResponse time: 50 ms\nDNS lookup: 0 ms",
         "Connection test: 1600.0 Mbps down, 50 ms latency, 0 ms DNS."},
        {"slow probes give 0 ms", {A{0.02}, late, late, late}, A{2.0, 200, 2500000},
         "Your connection is usable but on the slower side.",
         "Download: 10.0 Mbps\nResponse time: 0 ms\nDNS lookup: 0 ms",
         "Connection test: 10.0 Mbps down, 0 ms latency, 0 ms DNS."},
        {"failed probes are not counted", {fast, A{0.001, 0}, A{0.3}, A{0.002, 0}}, A{4.0, 200, 2500000},
         "Your connection looks slow — this may be why things feel sluggish.",
         "Download: 5.0 Mbps\nResponse time: 300 ms\nDNS lookup: 0 ms",
         "Connection test: 5.0 Mbps down, 300 ms latency, 0 ms DNS."},
        {"a 404 download", {fast, fast, fast, fast}, A{0.5, 404, 5000000}, "Couldn’t reach the internet",
         "The connection test couldn’t complete — you may be offline. If this keeps happening, log a ticket and we’ll "
         "take a look.",
         "Connection test failed (offline?)."},
        {"a download past 30 s", {fast, fast, fast, fast}, A{0, 200, 1, true}, "Couldn’t reach the internet",
         "The connection test couldn’t complete — you may be offline. If this keeps happening, log a ticket and we’ll "
         "take a look.",
         "Connection test failed (offline?)."},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        speed->probes.assign(c.probes.begin(), c.probes.end());
        speed->download = c.download;
        speed->urls.clear();
        server.clearRequests();
        ui->answerNextAlert(platform::alertFirstButton);
        engine->run("fixNetTest");
        settle();
        advance(80);
        EXPECT_EQ(verdict(), c.message);
        EXPECT_EQ(ui->alerts().back().informative, c.informative);
        EXPECT_EQ(ui->alerts().back().style,
                  c.report.find("failed") == std::string::npos ? platform::AlertStyle::Informational
                                                                : platform::AlertStyle::Warning);
        EXPECT_THAT(ui->alerts().back().buttons, ElementsAre("OK", "Log a ticket about it"));
        auto rs = reports();
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0], (nlohmann::json{{"fix", "net_test"}, {"label", "Test my connection"}, {"result", c.report}}));
        ASSERT_EQ(speed->urls.size(), 5u);
        EXPECT_EQ(speed->urls[0], "GET https://speed.test/__down?bytes=1");
        EXPECT_EQ(speed->urls[4], "GET https://speed.test/__down?bytes=10000000");
    }
}

TEST_F(NetTestTest, ASecondClickWhileTestingDoesNothingAndATicketCanBeLogged) {
    start();
    speed->probes.assign(4, A{0.1});
    speed->download = A{1.0, 200, 5000000};
    ui->answerNextAlert(platform::alertSecondButton);
    engine->run("fixNetTest");
    settle();
    advance(0.2);
    engine->run("fixNetTest");
    settle();
    advance(10);
    EXPECT_THAT(postedPids(), ElementsAre("net-test"));
    EXPECT_EQ(lastPosted("net-test")->body, "Testing your connection — download speed, delay and DNS. One moment…");
    EXPECT_EQ(speed->urls.size(), 5u);
    EXPECT_EQ(ui->alerts().size(), 1u);
    EXPECT_THAT(ui->openedUrls(), ElementsAre(server.baseUrl() + "/admin/qvpsa/new"));
    // Once the verdict is shown, the next click runs a new test.
    ui->answerNextAlert(platform::alertFirstButton);
    speed->probes.assign(4, A{0.1});
    engine->run("fixNetTest");
    settle();
    advance(10);
    EXPECT_EQ(speed->urls.size(), 10u);
}

// One real run: the curl transport over TLS to a speed server on loopback, on the real dispatch.
TEST(NetTestRealRun, AgainstATlsSpeedServerOnLoopback) {
    PlatformSandbox sb;
    TempDir dir;
    qvtest::TestCa ca;
    ASSERT_TRUE(ca.writePem(dir.path() + "/ca.pem"));
    const auto leaf = ca.issue({"localhost"}, {"127.0.0.1"});
    BIO* cb = BIO_new_mem_buf(leaf.certPem.data(), int(leaf.certPem.size()));
    BIO* kb = BIO_new_mem_buf(leaf.keyPem.data(), int(leaf.keyPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    httplib::SSLServer server(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    std::mutex m;
    std::vector<std::string> asked;
    server.Get("/__down", [&](const httplib::Request& rq, httplib::Response& res) {
        const std::string bytes = rq.get_param_value("bytes");
        {
            std::lock_guard g(m);
            asked.push_back(bytes);
        }
        res.set_content(std::string(std::stoul(bytes), 'x'), "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    platform::defaults().set(fixes::kSpeedBaseKey, "https://127.0.0.1:" + std::to_string(port) + "/");
    platform::defaults().set(fixes::kDnsHostKey, "localhost");
    auto previous = platform::setHttpTransport(platform::makeCurlTransportTrusting(dir.path() + "/ca.pem"));
    std::optional<fixes::NetResult> got;
    fixes::runNetTest([&](fixes::NetResult r) { got = r; });
    EXPECT_TRUE(runMainUntil([&] { return got.has_value(); }, 60));
    platform::setHttpTransport(previous);
    server.stop();
    serving.join();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ok);
    EXPECT_GT(got->downMbps, 0);
    EXPECT_EQ(fixes::netVerdict(*got).empty(), false);
    EXPECT_EQ(asked, (std::vector<std::string>{"1", "1", "1", "1", "10000000"}));
}

} // namespace
} // namespace traytest
