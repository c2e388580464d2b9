// The check-in's web-filter link in virtual time: the route table, the probe and its report, the
// 300 s drift repair with its back-off, the forwarder install, the macOS rows and the debug file.
// The web-filter components are recording twins; the canary goes to a fake resolver, `scutil`
// to the scripted runner and the report to the fake provider server.
#include "RmmHarness.h"

#include "platform/Paths.h"
#include "rmm/RmmWebfilter.h"
#include "main/Keychain.h"
#include "support/FakeDnsSettingsManager.h"
#include "support/FakeHostResolver.h"
#include "support/ScriptedRunner.h"
#include "support/UiDriver.h"
#include "webfilter/MacDns.h"
#include "webfilter/WebfilterPause.h"

using namespace rmmtest;
using rmm::WebfilterRoute;
using rmm::WebfilterSettings;

namespace {

const std::string kUrl = "https://dns.filter.quorvell.example/dns-query";
const std::string kIp = "10.0.0.1";
const std::string kCanary = WebfilterRoute::webfilterCanary;
const std::string kReference = WebfilterRoute::referenceHost;

std::string readFile(const std::string& macPath) {
    std::string text;
    platform::readFile(platform::path(macPath), text);
    return text;
}

class WebfilterRouteTest : public AgentTest {
protected:
    qvtest::ScopedRunner runner;
    FakeHostResolver dns;
    CallLog wf;  // what the link asked of the web-filter components, in order
    bool installed = false, stale = false, active = false, released = false, trusted = true, paused = false;
    std::string applyMessage;
    std::string scutil = qvtest::fixture("scutil/dns-router.txt");
    std::shared_ptr<WebfilterRoute> route;

    WebfilterRoute::Calls calls() {
        WebfilterRoute::Calls c;
        auto args = [](bool on, const std::string& url, const std::string& ip) {
            return std::string(on ? "on" : "off") + (url.empty() ? "" : " " + url) + (ip.empty() ? "" : " " + ip);
        };
        c.forwarderInstalled = [this] { return installed; };
        c.forwarderStale = [this] { return stale; };
        c.forwarderActive = [this] { return active; };
        c.forwarderApply = [this, args](bool on, const std::string& u, const std::string& i) {
            wf.add("apply " + args(on, u, i));
            return applyMessage;
        };
        c.forwarderWriteState = [this, args](bool on, const std::string& u, const std::string& i) {
            wf.add("writeState " + args(on, u, i));
            return true;
        };
        c.dnsSync = [this, args](bool on, const std::string& u, const std::string& i) { wf.add("sync " + args(on, u, i)); };
        c.dnsSyncNow = [this, args](bool on, const std::string& u, const std::string& i) {
            wf.add("syncNow " + args(on, u, i));
        };
        c.captiveReleased = [this] { return released; };
        c.userPaused = [this] { return paused; };
        c.pauseLabel = [] { return std::string("12 min"); };
        c.caTrusted = [this] { return trusted; };
        c.handCaToDaemon = [this] { wf.add("handCa"); };
        c.sleep = [this](double s) { wf.add("sleep " + std::to_string(int(s))); };
        return c;
    }

    void SetUp() override {
        AgentTest::SetUp();
        route = std::make_shared<WebfilterRoute>(calls());
        rmm::Handoffs h = agent->handoffs();
        h.webfilter = route;
        agent->setHandoffs(h);
        runner->on({"/usr/sbin/scutil", "--dns"}, [this](const platform::Command&) { return qvtest::ok(scutil); });
        server.reply("POST", "/qvrmm/agent/webfilter-state", qvtest::FakeReply::json({{"ok", true}}));
    }

    WebfilterSettings settings(bool trayDns = true) {
        WebfilterSettings s;
        s.enabled = true;
        s.trayDns = trayDns;
        s.dohUrl = kUrl;
        s.resolverIp = kIp;
        return s;
    }

    nlohmann::json filterReply(bool trayDns = true, int64_t pauseUntil = 0) {
        return {{"ok", true},
                {"every", 3600},
                {"webfilter",
                 {{"enabled", true}, {"tray_dns", trayDns}, {"doh_url", kUrl}, {"resolver_ip", kIp}, {"pause_until", pauseUntil}}}};
    }

    std::vector<nlohmann::json> reports() {
        std::vector<nlohmann::json> out;
        for (const auto& r : server.requestsTo("/qvrmm/agent/webfilter-state")) out.push_back(r.json());
        return out;
    }

    int64_t now() { return static_cast<int64_t>(vt.now()); }
};

struct RouteCase {
    const char* name;
    bool trayDns;
    int64_t pauseFromNow;    // pause_until − now; nothing when 0 is not meant (see `paused`)
    bool paused;
    bool released;
    int64_t backoffFromNow;  // wfBackoffUntil − now, used when `backedOff`
    bool backedOff;
    bool installed, stale;
    std::vector<std::string> calls;
};

TEST_F(WebfilterRouteTest, RouteTableAppliesToExactlyOneRouteThenProbesAndReports) {
    const std::string on = "on " + kUrl + " " + kIp, off = "off " + kUrl + " " + kIp;
    const std::vector<RouteCase> cases = {
        {"tray DNS on, no forwarder", true, 0, false, false, 0, false, false, false, {"sync " + on}},
        {"tray DNS off, no forwarder", false, 0, false, false, 0, false, false, false, {"sync off"}},
        {"server pause ending now", true, 0, true, false, 0, false, false, false, {"sync " + on}},
        {"server pause ending later", true, 1, true, false, 0, false, false, false, {"sync off"}},
        {"captive-portal release", true, 0, false, true, 0, false, false, false, {"sync off"}},
        {"drift back-off running", true, 0, false, false, 10, true, false, false, {"sync off"}},
        {"drift back-off over", true, 0, false, false, 0, true, false, false, {"sync " + on}},
        {"forwarder installed", true, 0, false, false, 0, false, true, false, {"sync off", "apply " + on}},
        {"forwarder installed, paused", true, 60, true, false, 0, false, true, false, {"sync off", "apply " + off}},
        {"forwarder installed, tray DNS off", false, 0, false, false, 0, false, true, false, {"sync off", "apply " + off}},
        {"stale forwarder", true, 0, false, false, 0, false, false, true, {"sync off", "writeState " + on}},
        {"stale forwarder, released", true, 0, false, true, 0, false, false, true, {"sync off", "writeState " + off}},
    };
    dns.answer(kCanary, FakeHostResolver::found({WebfilterRoute::webfilterSentinel}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wf.clear();
        server.clearRequests();
        installed = c.installed;
        stale = c.stale;
        released = c.released;
        WebfilterSettings s = settings(c.trayDns);
        if (c.paused) s.pauseUntil = now() + c.pauseFromNow;
        if (c.backedOff) s.backoffUntil = now() + c.backoffFromNow;
        EXPECT_EQ(route->route(s, "tray-key-1"), "on");
        EXPECT_EQ(wf.all(), c.calls);
        auto rq = server.requestsTo("/qvrmm/agent/webfilter-state");
        ASSERT_EQ(rq.size(), 1u);
        EXPECT_EQ(rq[0].header("authorization"), "Bearer tray-key-1");
        EXPECT_EQ(rq[0].json(), (nlohmann::json{{"state", "on"}, {"ca_trusted", "yes"}}));
    }
}

struct ProbeCase {
    const char* name;
    bool active;
    std::optional<platform::HostLookup> canary;  // nothing: not looked up
    std::string scutilFixture;                   // "": not run
    std::string resolverIp;
    std::string url;
    bool trusted;
    std::string state;
    nlohmann::json body;
};

TEST_F(WebfilterRouteTest, ProbeVerdictsAndTheirReports) {
    using L = FakeHostResolver;
    const std::string other = "93.184.216.34";
    const std::vector<ProbeCase> cases = {
        {"forwarder active: on without a lookup", true, std::nullopt, "", kIp, kUrl, true, "on",
         {{"state", "on"}, {"ca_trusted", "yes"}}},
        {"forwarder active, certificate not trusted", true, std::nullopt, "", kIp, kUrl, false, "on",
         {{"state", "on"}, {"ca_trusted", "no"}}},
        {"canary NXDOMAIN, resolver pinned", false, L::noSuchHost(), "scutil/dns-filter.txt", kIp, kUrl, true, "on",
         {{"state", "on"}, {"ca_trusted", "yes"}}},
        {"canary NXDOMAIN, 10.0.0.12 does not pin 10.0.0.1", false, L::noSuchHost(), "scutil/dns-router.txt", kIp, kUrl,
         true, "off", {{"state", "off"}}},
        {"canary NXDOMAIN, pinned by the DoH host", false, L::noSuchHost(), "scutil/dns-doh-host.txt", "", kUrl, true,
         "on", {{"state", "on"}, {"ca_trusted", "yes"}}},
        {"canary NXDOMAIN, nothing to pin by", false, L::noSuchHost(), "", "", "not a url", true, "off",
         {{"state", "off"}}},
        {"canary answers the sentinel", false, L::found({other, WebfilterRoute::webfilterSentinel}), "", kIp, kUrl,
         true, "on", {{"state", "on"}, {"ca_trusted", "yes"}}},
        {"canary elsewhere, resolver pinned", false, L::found({other}), "scutil/dns-filter.txt", kIp, kUrl, true, "on",
         {{"state", "on"}, {"ca_trusted", "yes"}}},
        {"canary elsewhere, not pinned", false, L::found({other}), "scutil/dns-router.txt", kIp, kUrl, true, "off",
         {{"state", "off"}}},
        {"lookup fails with a server error", false, L::failed(), "", kIp, kUrl, true, "unknown",
         {{"state", "unknown"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        dns.clear();
        const size_t scutilRuns = runner->calls().size();
        active = c.active;
        trusted = c.trusted;
        if (c.canary) dns.answer(kCanary, *c.canary);
        if (!c.scutilFixture.empty()) scutil = qvtest::fixture(c.scutilFixture);
        WebfilterSettings s = settings(false);
        s.resolverIp = c.resolverIp;
        s.dohUrl = c.url;
        EXPECT_EQ(route->route(s, "tray-key-1"), c.state);
        EXPECT_EQ(dns.lookups(), (c.canary ? std::vector<std::string>{kCanary + " v4"} : std::vector<std::string>{}));
        const auto runs = runner->calls();
        EXPECT_EQ(runs.size() - scutilRuns, c.scutilFixture.empty() ? 0u : 1u);
        if (runs.size() > scutilRuns) {
            EXPECT_EQ(runs.back().timeout, 8);
        }
        EXPECT_EQ(reports(), std::vector<nlohmann::json>{c.body});
    }
}

TEST_F(WebfilterRouteTest, ResolverMatchesOnlyAsAWholeToken) {
    const std::string out = "  nameserver[0] : 10.0.0.12\n  nameserver[1] : 110.0.0.1\n  domain : xdns.example\n";
    EXPECT_FALSE(WebfilterRoute::containsToken(out, "10.0.0.1"));
    EXPECT_FALSE(WebfilterRoute::containsToken(out, "dns.example"));
    EXPECT_TRUE(WebfilterRoute::containsToken(out, "10.0.0.12"));
    EXPECT_TRUE(WebfilterRoute::containsToken("nameserver[0] : 10.0.0.1\n", "10.0.0.1"));
    EXPECT_TRUE(WebfilterRoute::containsToken("10.0.0.1", "10.0.0.1"));
    EXPECT_FALSE(WebfilterRoute::containsToken(out, ""));
}

TEST_F(WebfilterRouteTest, DisabledFilterSwitchesTheSystemSettingOffWithoutProbeOrReport) {
    reply({{"ok", true}, {"webfilter", {{"enabled", false}, {"tray_dns", true}, {"doh_url", kUrl}}}});
    installed = true;
    firstCheckin();
    EXPECT_EQ(wf.all(), std::vector<std::string>{"sync off"});
    EXPECT_TRUE(dns.lookups().empty());
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(agent->webfilterState(), "unknown");
}

TEST_F(WebfilterRouteTest, CheckinWithTrayDnsOffStillProbesAndReports) {
    reply(filterReply(false));
    dns.answer(kCanary, FakeHostResolver::noSuchHost());
    firstCheckin();
    EXPECT_EQ(wf.all(), std::vector<std::string>{"sync off"});
    EXPECT_EQ(reports(), (std::vector<nlohmann::json>{nlohmann::json{{"state", "off"}}}));
    EXPECT_EQ(agent->webfilterState(), "off");
}

TEST_F(WebfilterRouteTest, DebugFileIsRewrittenAfterEveryExchangeWithoutSecrets) {
    reply({{"ok", true},
           {"device", 42},
           {"webfilter",
            {{"enabled", true},
             {"tray_dns", "1"},
             {"pause_until", 1700000900},
             {"doh_url", "https://user:s3cret@dns.filter.quorvell.example/dns-query?token=abc"},
             {"resolver_ip", kIp}}}});
    dns.answer(kCanary, FakeHostResolver::found({WebfilterRoute::webfilterSentinel}));
    firstCheckin();
    EXPECT_EQ(readFile("~/qv-webfilter-debug.txt"), "QV web filter debug @ 2023-11-14 22:13:40 +0000\n"
                                                    "  checkin status: 200\n"
                                                    "  ok: true\n"
                                                    "  error: \n"
                                                    "  device id: 42\n"
                                                    "  webfilter block present: true\n"
                                                    "  enabled: true\n"
                                                    "  tray_dns: true\n"
                                                    "  may_pause: false\n"
                                                    "  pause_until: 1700000900\n"
                                                    "  doh_url: https://dns.filter.quorvell.example/dns-query\n"
                                                    "  resolver_ip: 10.0.0.1\n");
    // The route still gets the whole URL.
    EXPECT_TRUE(wf.has("sync off")) << "paused by the server until later";

    reply({{"error", "down"}}, 500);
    vt.advance(agent->every());
    EXPECT_EQ(readFile("~/qv-webfilter-debug.txt"), "QV web filter debug @ 2023-11-14 22:18:40 +0000\n"
                                                    "  checkin status: 500\n"
                                                    "  ok: false\n"
                                                    "  error: down\n"
                                                    "  device id: 0\n"
                                                    "  webfilter block present: false\n"
                                                    "  enabled: false\n"
                                                    "  tray_dns: false\n"
                                                    "  may_pause: false\n"
                                                    "  pause_until: 0\n"
                                                    "  doh_url: (none)\n"
                                                    "  resolver_ip: (none)\n");
}

TEST_F(WebfilterRouteTest, DebugFileWithoutAReply) {
    const std::string text = WebfilterRoute::debugText(1700000000, 0, std::nullopt, std::nullopt);
    EXPECT_NE(text.find("  checkin status: 0\n  ok: false\n  error: (none)\n  device id: 0\n"), std::string::npos);
}

// ---- drift -------------------------------------------------------------------------------------

class Drift : public WebfilterRouteTest {
protected:
    // A first check-in that finds the filter bypassed: tray DNS wanted, canary NXDOMAIN, the
    // resolver not in scutil's list.
    void bypassed() {
        reply(filterReply());
        dns.answer(kCanary, FakeHostResolver::noSuchHost());
        firstCheckin();
        ASSERT_EQ(agent->webfilterState(), "off");
        wf.clear();
        server.clearRequests();
        changes.clear();
        dns.clear();
    }
    std::string dnsLog() { return readFile("~/qv-webfilter-dns.txt"); }
    int changeCount() { return int(std::count(changes.begin(), changes.end(), "onChanged")); }
};

TEST_F(Drift, RepairThatWorksLogsTwoLinesReportsOnAndNotifiesOnce) {
    bypassed();
    dns.answer(kReference, FakeHostResolver::found());
    dns.sequence(kCanary, {FakeHostResolver::noSuchHost(), FakeHostResolver::found({WebfilterRoute::webfilterSentinel})});
    vt.advance(280);  // the drift timer fires 300 s after the start
    EXPECT_EQ(wf.all(), (std::vector<std::string>{"syncNow on " + kUrl + " " + kIp, "sleep 2"}));
    EXPECT_EQ(dnsLog(), "[2023-11-14 22:18:20 +0000] drift: canary NXDOMAIN while online — re-applying tray DNS\n"
                        "[2023-11-14 22:18:20 +0000] drift: re-applied, filtering is active again\n");
    EXPECT_EQ(reports(), (std::vector<nlohmann::json>{nlohmann::json{{"state", "on"}, {"ca_trusted", "yes"}}}));
    EXPECT_EQ(agent->webfilterState(), "on");
    EXPECT_EQ(changeCount(), 1);
    EXPECT_EQ(agent->state().wfBackoffUntil, 0);
}

TEST_F(Drift, RepairThatDoesNotHelpBacksOffForAnHour) {
    bypassed();
    dns.answer(kReference, FakeHostResolver::found());
    vt.advance(280);
    EXPECT_EQ(wf.all(), (std::vector<std::string>{"syncNow on " + kUrl + " " + kIp, "sleep 2"}));
    EXPECT_NE(dnsLog().find("drift: re-applied but still not active — needs the profile; backing off 1 hour\n"),
              std::string::npos);
    const int64_t until = agent->state().wfBackoffUntil;
    EXPECT_EQ(until, now() + 3600);
    EXPECT_TRUE(reports().empty()) << "the state did not change";
    EXPECT_EQ(changeCount(), 0);

    // Within the hour the drift checks probe but do not repair, and a check-in keeps the
    // system setting off; after the hour the repair is tried again.
    wf.clear();
    vt.advance(300);
    EXPECT_TRUE(wf.all().empty());
    vt.advance(3020);  // the next check-in, 3600 s after the first
    EXPECT_EQ(wf.all(), std::vector<std::string>{"sync off"});
    EXPECT_EQ(agent->state().wfBackoffUntil, until);
    wf.clear();
    vt.advance(280);
    EXPECT_TRUE(wf.has("syncNow on " + kUrl + " " + kIp));
}

TEST_F(Drift, RepairThatBreaksOrdinaryLookupsIsRevertedAtOnce) {
    bypassed();
    dns.sequence(kReference, {FakeHostResolver::found(), FakeHostResolver::failed()});
    vt.advance(280);
    EXPECT_EQ(wf.all(), (std::vector<std::string>{"syncNow on " + kUrl + " " + kIp, "sleep 2", "sleep 2", "sleep 2",
                                                  "syncNow off"}));
    EXPECT_EQ(dns.lookups(), (std::vector<std::string>{kCanary + " v4", kReference + " any", kReference + " any",
                                                       kReference + " any", kReference + " any"}));
    EXPECT_NE(dnsLog().find("drift: re-apply broke ordinary lookups — reverting, backing off 1 hour\n"),
              std::string::npos);
    EXPECT_EQ(agent->state().wfBackoffUntil, now() + 3600);
}

TEST_F(Drift, OfflineChangesAndLogsNothing) {
    bypassed();
    dns.answer(kReference, FakeHostResolver::failed());
    vt.advance(280);
    EXPECT_TRUE(wf.all().empty());
    EXPECT_EQ(dnsLog(), "");
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(agent->state().wfBackoffUntil, 0);
}

TEST_F(Drift, PausesReleasesAndNoKeySkipTheCheck) {
    bypassed();
    dns.answer(kReference, FakeHostResolver::found());
    released = true;
    vt.advance(280);
    paused = true;
    released = false;
    vt.advance(300);
    EXPECT_TRUE(dns.lookups().empty());
    paused = false;
    key = std::nullopt;
    vt.advance(300);
    EXPECT_TRUE(dns.lookups().empty());
    EXPECT_TRUE(wf.all().empty());
}

// ---- install and macOS rows ------------------------------------------------------------------------

TEST_F(WebfilterRouteTest, InstallForwarderNeedsTrayDnsAndHandsTheCertificateOnSuccess) {
    EXPECT_EQ(agent->installDnsForwarder(), Rmm::nothingToApply);
    EXPECT_TRUE(wf.all().empty());

    reply(filterReply(true, 1700009999));  // a pause does not hold the install back
    released = true;
    dns.answer(kCanary, FakeHostResolver::found({WebfilterRoute::webfilterSentinel}));
    firstCheckin();
    wf.clear();
    EXPECT_EQ(agent->installDnsForwarder(), "");
    EXPECT_EQ(wf.all(), (std::vector<std::string>{"apply on " + kUrl + " " + kIp, "handCa"}));

    wf.clear();
    applyMessage = "The administrator prompt was cancelled.";
    EXPECT_EQ(agent->installDnsForwarder(), applyMessage);
    EXPECT_EQ(wf.all(), (std::vector<std::string>{"apply on " + kUrl + " " + kIp}));
}

TEST_F(WebfilterRouteTest, ForwarderIsNeededFromMacOs26On) {
    sandbox.system().os = {25, 9, 0};
    EXPECT_FALSE(Rmm::needsDnsForwarder());
    sandbox.system().os = {26, 0, 0};
    EXPECT_TRUE(Rmm::needsDnsForwarder());
}

// ---- the user's pause with the agent ----------------------------------------------------------------

TEST_F(WebfilterRouteTest, GrantedPauseCountsAtOnceAndAResumeChecksInOneSecondLater) {
    auto ui = qvtest::UiDriver::install();
    FakeDnsSettingsManager manager;
    auto previousDns = MacDns::setSharedForTests(MacDns::make());
    Keychain::setKey("tray-key-1");
    WebfilterPause::setAgent({[this] { return agent->webfilterPauseUntil(); }, [this] { agent->checkinNow(); }});
    server.reply("POST", "/qvrmm/agent/webfilter-unlock", qvtest::FakeReply::json({{"token", "tok"}}));
    reply(filterReply());
    dns.answer(kCanary, FakeHostResolver::found({WebfilterRoute::webfilterSentinel}));
    firstCheckin();
    ASSERT_EQ(times(), std::vector<double>{20});
    server.reply("POST", "/qvrmm/agent/webfilter-pause", qvtest::FakeReply::json({{"pause_until", now() + 900}}));

    ui->answerNextAlert(platform::alertFirstButton, {"pause-pw"});
    WebfilterPause::pause(900, nullptr);
    vt.runUntilIdle();
    EXPECT_EQ(Keychain::get(WebfilterPause::pausedUntilAccount), std::to_string(now() + 900));
    EXPECT_TRUE(WebfilterPause::isPaused());
    EXPECT_EQ(times(), std::vector<double>{20}) << "the forwarder follows at the next scheduled check-in";

    server.reply("POST", "/qvrmm/agent/webfilter-pause", qvtest::FakeReply::json({{"pause_until", 0}}));
    ui->answerNextAlert(platform::alertFirstButton, {"pause-pw"});
    WebfilterPause::resume(nullptr);
    vt.runUntilIdle();
    EXPECT_FALSE(Keychain::get(WebfilterPause::pausedUntilAccount));
    vt.advance(0.9);
    EXPECT_EQ(times(), std::vector<double>{20});
    vt.advance(0.1);
    EXPECT_EQ(times(), (std::vector<double>{20, 21}));
    EXPECT_FALSE(WebfilterPause::isPaused());

    WebfilterPause::setAgent({});
    MacDns::setSharedForTests(previousDns);
}

} // namespace
