// The reconcile script (Linux commands) run by dash over stand-in tunnel tools: the state table
// row by row, fail-open, network moves, configuration changes, OpenVPN's pid and the
// configuration check that keeps hook commands away from root.
#include "VpnScriptBench.h"

#include <gmock/gmock.h>

#include <sys/wait.h>

using namespace vpntest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

#define REQUIRE_ROOT()                                                            \
    do {                                                                          \
        if (!canRun()) GTEST_SKIP() << "needs root, unshare and dash";            \
    } while (0)

struct Row {
    const char* what;
    std::string state;
    std::string alwaysOn;
    std::string upboot, snoozeboot, rebootboot;  // "" = no file
    bool tunnelUp;
    std::string boot;
    std::string expectState;
    bool expectUpCall, expectDownCall;
    std::string expectUpboot;  // "-" = no file
};

TEST(VpnReconcile, StateTableRowByRow) {
    REQUIRE_ROOT();
    const std::string future = std::to_string(ScriptBench::kNow + 600);
    const std::string past = std::to_string(ScriptBench::kNow - 1);
    const std::vector<Row> rows = {
        {"always-on forces up", "down", "1", "", "", "", false, "boot-A", "up", true, false, "boot-A"},
        {"up from another boot, manual", "up", "0", "boot-Z", "", "", false, "boot-A", "down", false, false, "-"},
        {"up from another boot, always-on", "up", "1", "boot-Z", "", "", false, "boot-A", "up", true, false, "boot-Z"},
        {"up first seen records the boot", "up", "0", "", "", "", false, "boot-A", "up", true, false, "boot-A"},
        {"up in the same boot keeps up", "up", "0", "boot-A", "", "", true, "boot-A", "up", false, false, "boot-A"},
        {"reboot first seen stays", "reboot", "0", "", "", "", false, "boot-A", "reboot", false, false, "-"},
        {"reboot seen in this boot stays", "reboot", "0", "", "", "boot-A", true, "boot-A", "reboot", false, true, "-"},
        {"reboot from another boot ends", "reboot", "0", "", "", "boot-Z", false, "boot-A", "down", false, false, "-"},
        {"snooze pending", future, "0", "", "", "", true, "boot-A", future, false, true, "-"},
        {"snooze from another boot", future, "0", "", future + ":boot-Z", "", false, "boot-A", "down", false, false, "-"},
        {"snooze over", past, "0", "", past + ":boot-A", "", false, "boot-A", "up", true, false, "boot-A"},
        {"digits with letters", "12ab", "0", "", "", "", false, "boot-A", "12ab", false, false, "-"},
        {"down takes the tunnel down", "down", "0", "", "", "", true, "boot-A", "down", false, true, "-"},
        {"empty is down", "", "0", "", "", "", false, "boot-A", "", false, false, "-"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ScriptBench b;
        b.put("state", r.state);
        b.put("alwayson", r.alwaysOn);
        if (!r.upboot.empty()) b.put("upboot", r.upboot);
        if (!r.snoozeboot.empty()) b.put("snoozeboot", r.snoozeboot);
        if (!r.rebootboot.empty()) b.put("rebootboot", r.rebootboot);
        b.tunnelUp(r.tunnelUp);
        b.run(ScriptBench::kNow, r.boot);
        EXPECT_EQ(b.get("state"), r.expectState);
        const auto calls = b.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), b.up()), r.expectUpCall ? 1 : 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), b.down()), r.expectDownCall ? 1 : 0);
        if (r.expectUpboot == "-")
            EXPECT_FALSE(b.has("upboot"));
        else
            EXPECT_EQ(b.get("upboot"), r.expectUpboot);
    }
}

TEST(VpnReconcile, SnoozeEndsInItsBootAndNotAfterARestart) {
    REQUIRE_ROOT();
    ScriptBench b;
    const std::string end = std::to_string(ScriptBench::kNow + 600);
    b.put("state", end);
    b.run(ScriptBench::kNow);
    EXPECT_EQ(b.get("snoozeboot"), end + ":boot-A");
    EXPECT_EQ(b.get("state"), end);
    b.run(ScriptBench::kNow + 600);
    EXPECT_EQ(b.get("state"), "up");
    EXPECT_EQ(b.get("upboot"), "boot-A");
    EXPECT_THAT(b.calls(), ElementsAre(b.up()));

    ScriptBench restarted;
    restarted.put("state", end);
    restarted.run(ScriptBench::kNow);
    restarted.run(ScriptBench::kNow + 10, "boot-B");
    EXPECT_EQ(restarted.get("state"), "down");
    EXPECT_THAT(restarted.calls(), IsEmpty());
}

TEST(VpnReconcile, ADeadTunnelIsDroppedOnTheSixthRunAndOneProbeResetsTheCount) {
    REQUIRE_ROOT();
    ScriptBench b;
    b.put("state", "up");
    b.put("upboot", "boot-A");
    b.tunnelUp(true);
    int64_t t = ScriptBench::kNow;
    b.run(t);  // writes upat
    EXPECT_EQ(b.get("upat"), std::to_string(t));
    t += 100;
    for (int i = 1; i <= 2; ++i, t += 10) {
        b.run(t);
        EXPECT_EQ(b.get("deadcount"), std::to_string(i));
        EXPECT_EQ(b.get("state"), "up");
    }
    // One answering probe in between resets the count.
    writeFile(b.t + "/reach-" + kProbe2, "");
    b.run(t);
    EXPECT_FALSE(b.has("deadcount"));
    ::unlink((b.t + "/reach-" + kProbe2).c_str());
    b.clearCalls();
    for (int i = 1; i <= 5; ++i, t += 10) b.run(t);
    EXPECT_EQ(b.get("deadcount"), "5");
    EXPECT_THAT(b.calls(), IsEmpty());
    b.run(t);
    EXPECT_EQ(b.get("state"), "down");
    EXPECT_THAT(b.calls(), ElementsAre(b.down()));
    EXPECT_FALSE(b.has("deadcount"));
    EXPECT_FALSE(b.has("upat"));
    EXPECT_EQ(b.get("connected"), "0");
    EXPECT_THAT(b.get("wg.log"), HasSubstr("VPN server not answering"));
    // The second resolver is asked only when the first fails.
    b.clearCalls();
    b.put("state", "up");
    writeFile(b.t + "/reach-" + std::string(kProbe1), "");
    b.tunnelUp(true);
    b.put("upat", std::to_string(t - 100));
    b.run(t);
    EXPECT_THAT(b.calls(true), ElementsAre("nc -z -w 4 " + std::string(kProbe1) + " 443"));
}

TEST(VpnReconcile, ARecentHandshakeIsAliveAndConnected) {
    REQUIRE_ROOT();
    ScriptBench b;
    b.put("state", "up");
    b.put("upboot", "boot-A");
    b.tunnelUp(true);
    b.put("upat", std::to_string(ScriptBench::kNow - 500));
    writeFile(b.t + "/handshake", "cGVlcg==\t" + std::to_string(ScriptBench::kNow - 180) + "\n");
    b.run();
    EXPECT_FALSE(b.has("deadcount"));
    EXPECT_EQ(b.get("connected"), "1");
    writeFile(b.t + "/handshake", "cGVlcg==\t" + std::to_string(ScriptBench::kNow - 181) + "\n");
    b.run();
    EXPECT_EQ(b.get("deadcount"), "1");
    EXPECT_EQ(b.get("connected"), "0");  // an interface alone is not a connection
}

TEST(VpnReconcile, AnAlwaysOnTunnelIsNeverDropped) {
    REQUIRE_ROOT();
    ScriptBench b;
    b.put("state", "up");
    b.put("alwayson", "1");
    b.tunnelUp(true);
    b.put("upat", std::to_string(ScriptBench::kNow - 1000));
    for (int i = 0; i < 7; ++i) b.run(ScriptBench::kNow + i * 10);
    EXPECT_EQ(b.get("state"), "up");
    EXPECT_FALSE(b.has("deadcount"));
    EXPECT_THAT(b.calls(true), IsEmpty());
}

TEST(VpnReconcile, ANewAddressDropsAManualTunnelAndBouncesAnAlwaysOnOne) {
    REQUIRE_ROOT();
    for (const bool alwaysOn : {false, true}) {
        SCOPED_TRACE(alwaysOn ? "always-on" : "manual");
        ScriptBench b;
        b.put("state", "up");
        b.put("upboot", "boot-A");
        b.put("alwayson", alwaysOn ? "1" : "0");
        b.tunnelUp(true);
        // No netfp yet: never a change.
        writeFile(b.t + "/addrs", "2: eth0    inet 10.1.0.5/24 brd 10.1.0.255 scope global eth0\n");
        b.run();
        EXPECT_EQ(b.get("netfp"), "eth0=10.1.0.5,");
        EXPECT_THAT(b.calls(), IsEmpty());
        writeFile(b.t + "/addrs", "2: eth0    inet 10.2.0.7/24 brd 10.2.0.255 scope global eth0\n"
                                  "3: qvvpn    inet 10.99.0.2/32 scope global qvvpn\n");
        b.run();
        EXPECT_EQ(b.get("netfp"), "eth0=10.2.0.7,");
        if (alwaysOn) {
            EXPECT_THAT(b.calls(), ElementsAre(b.down(), b.up()));
            EXPECT_EQ(b.get("state"), "up");
            EXPECT_THAT(b.get("wg.log"), HasSubstr("re-establishing tunnel (always-on)"));
        } else {
            EXPECT_THAT(b.calls(), ElementsAre(b.down()));
            EXPECT_EQ(b.get("state"), "down");
            EXPECT_THAT(b.get("wg.log"), HasSubstr("dropping tunnel (manual reconnect)"));
        }
    }
}

TEST(VpnReconcile, ARewrittenConfigurationBouncesTheTunnelOnce) {
    REQUIRE_ROOT();
    ScriptBench b;
    b.put("state", "up");
    b.run();
    EXPECT_THAT(b.calls(), ElementsAre(b.up()));
    b.run();
    b.clearCalls();
    b.put("qvvpn.conf", std::string(kGoodWg) + "PersistentKeepalive = 25\n", 0600);
    b.run();
    EXPECT_THAT(b.calls(), ElementsAre(b.down(), b.up()));
    EXPECT_THAT(b.get("wg.log"), HasSubstr("VPN config changed on the server: re-applying"));
    b.clearCalls();
    b.run();
    EXPECT_THAT(b.calls(), IsEmpty());
    // The tools work on the root-only copy.
    struct stat st {};
    ASSERT_EQ(::stat((b.base + "/root").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((b.base + "/root/qvvpn.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(b.get("root/qvvpn.conf"), b.get("qvvpn.conf"));
}

TEST(VpnReconcile, HookKeysAndOpenVpnCommandsAreRefusedAndNeverRun) {
    REQUIRE_ROOT();
    struct Case {
        const char* what;
        const char* type;
        std::string extra;
    };
    const std::string touch = "touch @T@/marker";
    const std::vector<Case> cases = {
        {"PostUp behind a vertical tab", "wireguard", "\vPostUp = " + touch + "\n"},
        {"PreUp behind a form feed", "wireguard", "\fPreUp = " + touch + "\n"},
        {"PostUp behind a carriage return", "wireguard", "\rPostUp = " + touch + "\n"},
        {"postup in lower case", "wireguard", "postup=" + touch + "\n"},
        {"a key hidden before a comment", "wireguard", "PostUp # = x\n"},
        {"DNS", "wireguard", "DNS = 10.99.0.1\n"},
        {"SaveConfig", "wireguard", "SaveConfig = true\n"},
        {"a NUL byte", "wireguard", std::string("Post\0Up = ", 10) + touch + "\n"},
        {"OpenVPN up", "openvpn", "script-security 2\nup \"" + touch + "\"\n"},
        {"OpenVPN up alone", "openvpn", "up " + touch + "\n"},
        {"OpenVPN quoted directive", "openvpn", "\"up\" " + touch + "\n"},
        {"OpenVPN config file", "openvpn", "config /tmp/other.conf\n"},
        {"OpenVPN plugin", "openvpn", "plugin /tmp/x.so\n"},
        {"OpenVPN ca from a file", "openvpn", "ca /etc/passwd\n"},
        {"OpenVPN log", "openvpn", "log /etc/x\n"},
        {"OpenVPN unknown block", "openvpn", "<connection>\nremote a\n</connection>\n"},
    };
    const std::string goodOvpn = "client\ndev tun\nproto udp\nremote 10.98.0.1 1194\n<ca>\n-----BEGIN CERTIFICATE-----\n"
                                 "MIIB\n-----END CERTIFICATE-----\n</ca>\nkey-direction 1\nverb 3\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptBench b;
        const bool ovpn = std::string(c.type) == "openvpn";
        b.put("type", c.type);
        b.put("state", "up");
        const std::string text = replaceAll((ovpn ? goodOvpn : std::string(kGoodWg)) + c.extra, "@T@", b.t);
        b.put("qvvpn.conf", text, 0600);
        b.run();
        EXPECT_FALSE(exists(b.t + "/marker"));
        EXPECT_THAT(b.calls(), IsEmpty());
        EXPECT_FALSE(b.has("root/qvvpn.conf"));
        EXPECT_EQ(b.get("connected"), "0");
        EXPECT_THAT(b.get("wg.log"), HasSubstr("qvvpn.conf refused"));
        if (&c == &cases.front()) {  // logged once, not at every run
            b.run();
            const std::string log = b.get("wg.log");
            EXPECT_EQ(log.find("refused"), log.rfind("refused"));
        }
    }
    // The stand-ins do run such hooks when handed the file directly, so the check is what stops them.
    ScriptBench b;
    const std::string raw = b.t + "/raw.conf";
    writeFile(raw, replaceAll(std::string(kGoodWg) + "\vPostUp = " + touch + "\n", "@T@", b.t));
    ASSERT_EQ(std::system(("/bin/bash '" + b.base + "/bin/wg-quick' up '" + raw + "'").c_str()), 0);
    EXPECT_TRUE(exists(b.t + "/marker"));
}

TEST(VpnReconcile, AcceptedKeysPassInAnySpellingAndARefusedFileKeepsTheLastCopy) {
    REQUIRE_ROOT();
    ScriptBench b;
    const std::string spelled = "\v[Interface]\r\n privatekey = aGVsbG8= # note\n\fADDRESS=10.99.0.2/32\nMTU = 1380\n"
                                "# PostUp = commented out\n\n[Peer]\nPublicKey = cGVlcg==\nAllowedIPs = 10.99.0.1/32\n"
                                "PersistentKeepalive = 1";
    b.put("qvvpn.conf", spelled, 0600);
    b.put("state", "up");
    b.run();
    EXPECT_THAT(b.calls(), ElementsAre(b.up()));
    EXPECT_EQ(b.get("root/qvvpn.conf"), spelled);
    b.clearCalls();
    b.put("qvvpn.conf", std::string(kGoodWg) + "PostUp = true\n", 0600);
    b.run();
    EXPECT_EQ(b.get("root/qvvpn.conf"), spelled);
    EXPECT_THAT(b.calls(), IsEmpty());
    EXPECT_EQ(b.get("state"), "up");
    EXPECT_TRUE(b.tunnelIsUp());
}

TEST(VpnReconcile, OpenVpnCountsOnlyWhileItsProcessLivesAndARecycledPidIsNotSignalled) {
    REQUIRE_ROOT();
    ScriptBench b;
    b.put("type", "openvpn");
    b.put("qvvpn.conf", "client\ndev tun\nremote 10.98.0.1 1194\n", 0600);
    b.put("state", "up");
    b.run();
    ASSERT_THAT(b.calls(), ElementsAre(HasSubstr("openvpn --config " + b.base + "/root/qvvpn.conf --daemon qvvpn")));
    const int pid = std::stoi(b.get("openvpn.pid"));
    b.run();
    EXPECT_EQ(b.get("connected"), "1");
    // The process ends and can't be restarted: not connected.
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) ::usleep(10000);
    ::chmod((b.base + "/bin/openvpn").c_str(), 0644);
    b.run();
    EXPECT_EQ(b.get("connected"), "0");
    EXPECT_FALSE(b.has("openvpn.pid"));

    // A pid file naming some other process: removed, and that process left alone.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    b.put("openvpn.pid", std::to_string(other) + "\n");
    b.put("state", "down");
    b.run();
    EXPECT_EQ(::kill(other, 0), 0);
    EXPECT_FALSE(b.has("openvpn.pid"));
    EXPECT_EQ(b.get("connected"), "0");
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

} // namespace
