// Real WireGuard tunnels between two network namespaces: the reconcile script under the job
// runner brings wg-quick and wireguard-go up and down, and the VPN client drives it through
// its control files.
#include "VpnNetns.h"

#include "platform/Clock.h"
#include "support/FakePathMonitor.h"
#include "support/FakeProviderServer.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>

using namespace vpne2e;
using ::testing::HasSubstr;

namespace {

#define REQUIRE_TUNNELS()                                                                     \
    do {                                                                                      \
        if (!canRunTunnels()) GTEST_SKIP() << "needs root, network namespaces and WireGuard"; \
    } while (0)

const std::vector<std::string> kProbes = {"198.51.100.1", "198.51.100.2"};  // unrouted inside the namespace

// A VPN folder in a temp folder with the reconcile script and the job loaded in namespace "a".
struct TunnelBench {
    VirtualTime vt;
    TempDir dir;
    std::string base = dir.path() + "/Application Support/qvvpn";
    std::unique_ptr<Netns> ns;
    std::unique_ptr<JobRunner> job;

    TunnelBench() {
        ::mkdir((dir.path() + "/Application Support").c_str(), 0755);
        ns = std::make_unique<Netns>(base);
        MacVpn::ReconcileParams p;
        p.base = base;
        p.probeHosts = kProbes;
        p.macCommands = false;
        // The namespace's eth0 is one end of a veth pair: listed here as the network card it plays.
        p.sysNet = dir.path() + "/sys";
        platform::makeDirs(p.sysNet + "/eth0/device", 0755);
        writeText(base + "/reconcile.sh", MacVpn::reconcileScript(p), 0755);
        writeText(base + "/type", "wireguard");
        writeText(base + "/alwayson", "0");
        writeText(base + "/qvvpn.conf", ns->clientConfig(), 0600);
    }
    std::string get(const std::string& name) const { return readText(base + "/" + name); }
    void put(const std::string& name, const std::string& text) { writeText(base + "/" + name, text); }
    void load() {
        job = std::make_unique<JobRunner>(ns->job());
        job->load();
    }
};

TEST(VpnTunnel, UpGivesAHandshakeAndAStoppedPeerIsDroppedOnTheSixthDeadRun) {
    REQUIRE_TUNNELS();
    TunnelBench b;
    ASSERT_TRUE(b.ns->ok());
    ASSERT_TRUE(b.ns->startPeer());
    b.put("state", "up");
    b.load();
    ASSERT_TRUE(b.ns->tunnelExists()) << b.get("wg.log") << b.get("daemon.log");
    ASSERT_TRUE(b.ns->waitForHandshake()) << b.get("wg.log");
    b.vt.advance(10);
    EXPECT_EQ(b.get("connected"), "1");

    // The server stops answering and the probes reach nothing. The job is off for three minutes
    // (the Mac slept), so the last handshake is over 180 s old at the next load: from then on
    // the runs count, and the sixth drops the tunnel.
    b.ns->stopPeer();
    b.job->unload();
    b.vt.advance(185);
    b.job->load();
    ASSERT_EQ(b.get("deadcount"), "1") << b.get("wg.log");
    b.vt.advance(40);
    EXPECT_EQ(b.get("deadcount"), "5");
    EXPECT_TRUE(b.ns->tunnelExists());
    EXPECT_EQ(b.get("state"), "up");
    b.vt.advance(10);
    EXPECT_FALSE(b.ns->tunnelExists());
    EXPECT_EQ(b.get("state"), "down");
    EXPECT_EQ(b.get("connected"), "0");
    EXPECT_THAT(b.get("wg.log"), HasSubstr("VPN server not answering"));
}

TEST(VpnTunnel, ANewAddressDropsAManualTunnelBouncesAnAlwaysOnOneAndARewriteBouncesOnce) {
    REQUIRE_TUNNELS();
    TunnelBench b;
    ASSERT_TRUE(b.ns->ok());
    ASSERT_TRUE(b.ns->startPeer());
    b.put("state", "up");
    b.load();
    ASSERT_TRUE(b.ns->tunnelExists()) << b.get("wg.log");
    b.vt.advance(10);
    EXPECT_EQ(b.get("netfp"), "eth0=10.98.0.2,");

    // Manual: the Mac moves, the tunnel is dropped and stays down.
    b.ns->shIn(true, "ip addr add 10.98.0.9/24 dev eth0");
    b.vt.advance(10);
    EXPECT_FALSE(b.ns->tunnelExists());
    EXPECT_EQ(b.get("state"), "down");
    EXPECT_THAT(b.get("wg.log"), HasSubstr("dropping tunnel (manual reconnect)"));

    // Always-on: the same move bounces it.
    b.put("alwayson", "1");
    b.put("state", "up");
    b.vt.advance(10);
    ASSERT_TRUE(b.ns->tunnelExists()) << b.get("wg.log");
    b.ns->shIn(true, "ip addr del 10.98.0.9/24 dev eth0");
    b.vt.advance(10);
    EXPECT_THAT(b.get("wg.log"), HasSubstr("re-establishing tunnel (always-on)"));
    EXPECT_TRUE(b.ns->tunnelExists());
    EXPECT_EQ(b.get("state"), "up");
    ASSERT_TRUE(b.ns->waitForHandshake());

    // A rewritten configuration: one bounce, then quiet.
    const size_t before = count(b.get("wg.log"), "bring_up");
    b.put("qvvpn.conf", b.ns->clientConfig("# rotated\n"));
    b.vt.advance(30);
    EXPECT_EQ(count(b.get("wg.log"), "re-applying"), 1u);
    EXPECT_EQ(count(b.get("wg.log"), "bring_up"), before + 1);
    EXPECT_TRUE(b.ns->tunnelExists());
}

// The VPN client in this process, the job in namespace "a": connect, snooze and disconnect
// drive the real tunnel and the view follows it.
TEST(VpnTunnel, TheClientDrivesTheTunnelAndItsViewFollows) {
    REQUIRE_TUNNELS();
    PlatformSandbox sb;
    VirtualTime vt;
    vt.clock().setNow(static_cast<double>(std::time(nullptr)));  // the script's clock and the tray's agree
    qvtest::ScopedRunner runner;
    qvtest::FakeProviderServer server;
    ScopedPathMonitor monitor;
    sb.defaults().set("qv_server", server.baseUrl());
    const std::string base = platform::path(MacVpn::basePath());
    platform::makeDirs(base, 0755);
    Netns ns(base);
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.startPeer());

    // The job as the install leaves it.
    const std::string profile = ns.clientConfig();
    MacVpn::ReconcileParams p;
    p.base = base;
    p.probeHosts = kProbes;
    p.macCommands = false;
    writeText(base + "/reconcile.sh", MacVpn::reconcileScript(p), 0755);
    writeText(base + "/type", "wireguard");
    writeText(base + "/alwayson", "0");
    writeText(base + "/state", "down");
    writeText(base + "/qvvpn.conf", profile, 0600);
    platform::makeDirs(platform::path("/Library/LaunchDaemons"), 0755);
    writeText(platform::path(MacVpn::plistPathValue()), MacVpn::launchdPlist(MacVpn::labelValue(), base));
    sb.defaults().set("qv_vpn_config_hash", MacVpn::configHash(profile));
    server.reply("POST", "/qvrmm/agent/vpn",
                 qvtest::FakeReply::json({{"ok", true}, {"assigned", true}, {"always_on", false}, {"name", "Office"},
                                          {"type", "wireguard"}, {"id", 3}, {"config", profile}}));
    server.reply("POST", "/qvrmm/agent/vpn-state", qvtest::FakeReply::json({{"ok", true}}));

    auto vpn = MacVpn::make({kProbes, false});
    vpn->poll("key-1");
    JobRunner job(ns.job());
    job.load();
    EXPECT_EQ(vpn->view().state, "off");

    EXPECT_EQ(vpn->connect(), "");
    vt.advance(10);  // the write of "up" starts a run once the job may start again
    ASSERT_TRUE(ns.tunnelExists()) << readText(base + "/wg.log");
    ASSERT_TRUE(ns.waitForHandshake());
    vt.advance(10);
    auto v = vpn->view();
    EXPECT_EQ(v.state, "on");
    EXPECT_EQ(v.uptime, "20s");

    EXPECT_EQ(vpn->disconnect(), "");
    vt.advance(10);
    EXPECT_FALSE(ns.tunnelExists());
    v = vpn->view();
    EXPECT_TRUE(v.assigned);
    EXPECT_EQ(v.state, "off");
    EXPECT_EQ(readText(base + "/state"), "down");

    EXPECT_EQ(vpn->connect(), "");
    vt.advance(10);
    ASSERT_TRUE(ns.tunnelExists()) << readText(base + "/wg.log");
    EXPECT_EQ(vpn->snooze(15), "");
    vt.advance(10);
    EXPECT_FALSE(ns.tunnelExists());
    v = vpn->view();
    EXPECT_EQ(v.state, "snoozed");
    EXPECT_EQ(v.until, static_cast<int64_t>(vt.now()) - 10 + 900);
    EXPECT_EQ(readText(base + "/connected"), "0");
    EXPECT_EQ(readText(base + "/state"), std::to_string(v.until));
    // Each action and change was reported.
    std::vector<std::string> reports;
    for (const auto& r : server.requestsTo("/qvrmm/agent/vpn-state")) reports.push_back(r.json().value("state", "?"));
    EXPECT_EQ(reports.front(), "off");
    EXPECT_EQ(reports.back(), "snoozed");
    EXPECT_NE(std::find(reports.begin(), reports.end(), "off"), reports.end());
}

} // namespace
