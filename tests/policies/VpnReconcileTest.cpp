// The reconcile script (Linux commands) run by dash over stand-in tunnel tools: the state table
// row by row, fail-open, network moves, configuration changes, OpenVPN's pid and the
// configuration check that keeps hook commands away from root.
#include "MacVpnTestEnv.h"
#include "VpnScriptBench.h"

#include <gmock/gmock.h>

#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>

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

// WireGuard keys: 32 bytes in Base64.
const char* const kKeyA = "aGVsbG8taGVsbG8taGVsbG8taGVsbG8taGVsbG8tMTI=";
const char* const kKeyB = "Ynllcy1ieWVzLWJ5ZXMtYnllcy1ieWVzLWJ5ZXMtMTI=";
const char* const kKeyP = "cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXItMTI=";

// An OpenVPN client configuration that passes the check.
const std::string kGoodOvpn = "client\ndev tun\nproto udp\nremote 10.98.0.1 1194\n<ca>\n-----BEGIN CERTIFICATE-----\n"
                              "MIIB\n-----END CERTIFICATE-----\n</ca>\nkey-direction 1\nverb 3\n";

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
        // wg-quick hands Address to the shell unquoted: a glob lists a folder into the log.
        {"Address with a glob", "wireguard", "[Interface]\nAddress = /var/root/*\n"},
        {"Address with a glob among addresses", "wireguard", "[Interface]\nAddress = 10.99.0.3/32, @T@/secret/*\n"},
        {"Address with a command", "wireguard", "[Interface]\nAddress = 10.99.0.3/32 $(" + touch + ")\n"},
        {"AllowedIPs with a glob", "wireguard", "AllowedIPs = 0.0.0.0/0, ?\n"},
        {"AllowedIPs with a bracket glob", "wireguard", "AllowedIPs = 10.99.0.[1-9]/32\n"},
        {"ListenPort not digits", "wireguard", "[Interface]\nListenPort = 51820x\n"},
        {"MTU not digits", "wireguard", "[Interface]\nMTU = 1420 ; " + touch + "\n"},
        {"PersistentKeepalive not digits", "wireguard", "PersistentKeepalive = 25s\n"},
        {"FwMark not a mark", "wireguard", "[Interface]\nFwMark = 0x1g\n"},
        {"PrivateKey not Base64", "wireguard", "[Interface]\nPrivateKey = @T@/key\n"},
        {"PublicKey of 31 bytes", "wireguard", "[Peer]\nPublicKey = cGVlci1wZWVyLXBlZXItcGVlci1wZWVyLXBlZXItMQ==\n"},
        {"PresharedKey not Base64", "wireguard", "PresharedKey = $HOME\n"},
        {"Endpoint without a port", "wireguard", "Endpoint = vpn.example.net\n"},
        {"Endpoint with a blank in the host", "wireguard", "Endpoint = vpn example.net:51820\n"},
        {"Endpoint with a glob", "wireguard", "Endpoint = *:51820\n"},
        {"Endpoint with a port of letters", "wireguard", "Endpoint = [fd00::1]:port\n"},
        {"a value without a key", "wireguard", "= 10.99.0.3/32\n"},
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
    const std::string goodOvpn = kGoodOvpn;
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
        EXPECT_FALSE(exists(b.t + "/addresses"));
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
    // The stand-ins do run such hooks, and expand Address as wg-quick does, when handed the file
    // directly, so the check is what stops them.
    ScriptBench b;
    const std::string raw = b.t + "/raw.conf";
    platform::makeDirs(b.t + "/secret", 0700);
    writeFile(b.t + "/secret/private-name", "");
    writeFile(raw, replaceAll(std::string(kGoodWg) + "\vPostUp = " + touch + "\n[Interface]\nAddress = @T@/secret/*\n",
                              "@T@", b.t));
    ASSERT_EQ(std::system(("/bin/bash '" + b.base + "/bin/wg-quick' up '" + raw + "'").c_str()), 0);
    EXPECT_TRUE(exists(b.t + "/marker"));
    EXPECT_THAT(readFile(b.t + "/addresses"), HasSubstr("private-name"));
}

TEST(VpnReconcile, AcceptedKeysPassInAnySpellingAndARefusedFileKeepsTheLastCopy) {
    REQUIRE_ROOT();
    ScriptBench b;
    const std::string spelled = "\v[Interface]\r\n privatekey = " + std::string(kKeyA) +
                                " # note\n\fADDRESS=10.99.0.2/32\nMTU = 1380\n# PostUp = commented out\n\n[Peer]\n"
                                "PublicKey = " + kKeyP + "\nAllowedIPs = 10.99.0.1/32\nPersistentKeepalive = 1";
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
    b.put("qvvpn.conf", kGoodOvpn, 0600);
    b.put("state", "up");
    b.run();
    ASSERT_THAT(b.calls(), ElementsAre(HasSubstr("openvpn --config " + b.base + "/root/qvvpn.conf --script-security 1 "
                                                 "--daemon qvvpn")));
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

// A script that leaves a trace when something runs it.
std::string hookScript(const ScriptBench& b) {
    const std::string h = b.t + "/hook.sh";
    writeFile(h, "#!/bin/sh\necho ran >>'" + b.t + "/marker'\n", 0755);
    return h;
}

TEST(VpnReconcile, OpenVpnConfigurationsThatWouldRunAProgramAreRefusedAndNothingRuns) {
    REQUIRE_ROOT();
    struct Case {
        const char* what;
        std::string lines;  // added to a good configuration; @H@ is the hook script, @T@ the bench
    };
    const std::string longWord(300, 'A');
    const std::vector<Case> cases = {
        {"setenv opt raises script-security and sets up", "setenv opt script-security 2\nsetenv opt up @H@\n"},
        {"setenv opt plugin", "setenv opt plugin @T@/evil.so\n"},
        {"setenv opt route-up", "setenv opt script-security 2\nsetenv opt route-up @H@\n"},
        {"setenv opt ipchange", "setenv opt script-security 2\nsetenv opt ipchange @H@\n"},
        {"setenv opt config of another file", "setenv opt config @T@/other.conf\n"},
        {"setenv-safe opt", "setenv-safe opt up @H@\n"},
        {"setenv with opt in double quotes", "setenv \"opt\" script-security 2\nsetenv \"opt\" up @H@\n"},
        {"setenv with opt in single quotes", "setenv 'opt' script-security 2\nsetenv 'opt' up @H@\n"},
        {"setenv opt behind tabs and a vertical tab", "\tsetenv\v opt\tup @H@\n"},
        {"--setenv opt", "--setenv opt script-security 2\n--setenv opt up @H@\n"},
        {"setenv opt with the directive quoted", "setenv opt \"script-security\" 2\nsetenv opt \"up\" @H@\n"},
        {"setenv of the loader's preload library", "setenv LD_PRELOAD @T@/evil.so\n"},
        {"plugin", "plugin @T@/evil.so\n"},
        {"config of another file", "config @T@/other.conf\n"},
        {"up behind a leading --", "script-security 2\n--up @H@\n"},
        {"up with its name quoted", "script-security 2\n\"up\" @H@\n"},
        {"script-security alone", "script-security 3\n"},
        {"down", "script-security 2\ndown @H@\n"},
        {"route-up", "script-security 2\nroute-up @H@\n"},
        {"route-pre-down", "script-security 2\nroute-pre-down @H@\n"},
        {"ipchange", "script-security 2\nipchange @H@\n"},
        {"tls-verify", "script-security 2\ntls-verify @H@\n"},
        {"learn-address", "script-security 2\nlearn-address @H@\n"},
        {"client-connect", "script-security 2\nclient-connect @H@\n"},
        {"client-disconnect", "script-security 2\nclient-disconnect @H@\n"},
        {"auth-user-pass-verify", "script-security 2\nauth-user-pass-verify @H@ via-env\n"},
        {"tls-crypt-v2-verify", "script-security 2\ntls-crypt-v2-verify @H@\n"},
        {"client-crresponse", "script-security 2\nclient-crresponse @H@\n"},
        {"iproute names the ip tool", "iproute @H@\n"},
        {"an OpenSSL engine", "engine @T@/evil.so\n"},
        {"OpenSSL providers", "providers @T@/evil.so\n"},
        {"a PKCS #11 provider", "pkcs11-providers @T@/evil.so\n"},
        {"a management socket", "management 127.0.0.1 7505\n"},
        {"cd", "cd @T@\n"},
        {"chroot", "chroot @T@\n"},
        {"status file", "status @T@/status\n"},
        {"tmp-dir", "tmp-dir @T@\n"},
        {"auth-user-pass from a file", "auth-user-pass @T@/creds\n"},
        {"crl-verify from a file", "crl-verify @T@/crl.pem\n"},
        {"up in capitals", "UP @H@\n"},
        {"a connection block with up", "<connection>\nremote 10.98.0.2\nup @H@\n</connection>\n"},
        {"a line that ends an inline block as OpenVPN reads it",
         "<cert>\nMIIB\n  </cert> the rest of this line is dropped\nscript-security 2\nup @H@\n</cert>\n"},
        {"a line OpenVPN would split at its 256-byte buffer", "verb 3 " + longWord + "\n"},
        {"a backslash OpenVPN refuses", "setenv opt u\\p @H@\n"},
        {"an inline block never closed", "<key>\nMIIB\n"},
        // OpenVPN opens /dev/<dev> read-write as root and takes it as the tunnel.
        {"dev-type tap with a device path out of /dev", "dev-type tap\ndev ../Users/x/l1\n"},
        {"a device path out of /dev", "dev ../@T@/l1\n"},
        {"a device path behind a tun name", "dev tun0/../../@T@/l1\n"},
        {"a tap device", "dev tap0\n"},
        {"dev-type tap", "dev-type tap\n"},
        {"dev-type null", "dev-type null\n"},
        {"a dev-node", "dev-node @T@/l1\n"},
        // Without its block, "[inline]" names a file.
        {"cert [inline] without its block", "cert [inline]\n"},
        {"auth-user-pass [inline] without its block", "auth-user-pass [inline]\n"},
        {"key alone without its block", "key\n"},
        {"tls-auth with a direction", "<tls-auth>\nabcd\n</tls-auth>\ntls-auth [inline] 1\n"},
        {"ca from [[INLINE]]", "ca [[INLINE]]\n"},
        // The environment of the tools root's OpenVPN runs.
        {"setenv PATH", "setenv PATH @T@\n"},
        {"setenv IFS", "setenv IFS /\n"},
        {"setenv BASH_ENV", "setenv BASH_ENV @H@\n"},
        {"setenv-safe of another name", "setenv-safe PATH @T@\n"},
        {"setenv of a UV_ name with a glob", "setenv UV_*\n"},
        // Numbers, hosts, ports and words in their own shapes.
        {"verb not digits", "verb 3x\n"},
        {"a negative mtu", "tun-mtu -1500\n"},
        {"keepalive with one number", "keepalive 10\n"},
        {"a port of letters", "port http\n"},
        {"a remote that is a path", "remote @T@/x 1194\n"},
        {"a remote port of letters", "remote 10.98.0.1 11x94\n"},
        {"a remote protocol off the list", "remote 10.98.0.1 1194 tap\n"},
        {"a route to a path", "route @T@/x\n"},
        {"an argument to a flag", "nobind @T@/x\n"},
        {"too many arguments", "keepalive 10 60 120\n"},
        {"a user that is a path", "user ../@T@\n"},
        {"a remote-cert-tls off the list", "remote-cert-tls @T@\n"},
        {"a fingerprint that is a path", "peer-fingerprint @T@/fp\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptBench b;
        const std::string hook = hookScript(b);
        writeFile(b.t + "/other.conf", "script-security 2\nup " + hook + "\n");
        b.put("type", "openvpn");
        b.put("state", "up");
        const std::string text = replaceAll(replaceAll(kGoodOvpn + c.lines, "@H@", hook), "@T@", b.t);
        b.put("qvvpn.conf", text, 0600);
        b.run();
        EXPECT_FALSE(exists(b.t + "/marker"));
        EXPECT_FALSE(exists(b.t + "/ran"));
        EXPECT_THAT(b.calls(), IsEmpty());
        EXPECT_FALSE(b.has("root/qvvpn.conf"));
        EXPECT_EQ(b.get("connected"), "0");
        EXPECT_THAT(b.get("wg.log"), HasSubstr("qvvpn.conf refused ("));
    }
    // The stand-in runs these when handed such a file itself, so the check is what stops them.
    for (const auto& lines : {std::string("setenv opt script-security 2\nsetenv opt up @H@\n"),
                              std::string("setenv opt config @T@/other.conf\n"), std::string("plugin @T@/evil.so\n")}) {
        ScriptBench b;
        const std::string hook = hookScript(b);
        writeFile(b.t + "/other.conf", "script-security 2\nup " + hook + "\n");
        const std::string raw = b.t + "/raw.conf";
        writeFile(raw, replaceAll(replaceAll(kGoodOvpn + lines, "@H@", hook), "@T@", b.t));
        ASSERT_EQ(std::system(("/bin/bash '" + b.base + "/bin/openvpn' --config '" + raw + "' --writepid '" + b.t +
                               "/raw.pid'")
                                  .c_str()),
                  0);
        EXPECT_TRUE(exists(b.t + "/ran")) << lines;
    }
}

TEST(VpnReconcile, AGoodOpenVpnConfigurationIsRebuiltAndConnectsWithScriptsOff) {
    REQUIRE_ROOT();
    std::vector<int> started;
    {
        ScriptBench b;
        const std::string profile =
            "\xEF\xBB\xBF# exported for Ann\nclient\r\n--dev tun\n  proto   udp\n"
            "remote \"vpn.example.net\" 1194 udp ; the first server\n"
            "remote-cert-tls server\nverify-x509-name 'CN=vpn server' name\nsetenv CLIENT_CERT 0\n"
            "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
            "<tls-crypt>\n#\n# 2048 bit OpenVPN static key\n-----BEGIN OpenVPN Static key V1-----\nabcd\n"
            "-----END OpenVPN Static key V1-----\n</tls-crypt>\n"
            "auth-user-pass [inline]\n<auth-user-pass>\nann\np@ss \"word\"\n  </auth-user-pass>\nverb 3";
        const std::string rebuilt =
            "client\ndev tun\nproto udp\nremote vpn.example.net 1194 udp\nremote-cert-tls server\n"
            "verify-x509-name \"CN=vpn server\" name\nsetenv CLIENT_CERT 0\n"
            "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
            "<tls-crypt>\n#\n# 2048 bit OpenVPN static key\n-----BEGIN OpenVPN Static key V1-----\nabcd\n"
            "-----END OpenVPN Static key V1-----\n</tls-crypt>\n"
            "<auth-user-pass>\nann\np@ss \"word\"\n</auth-user-pass>\nverb 3\n";
        b.put("type", "openvpn");
        b.put("state", "up");
        b.put("qvvpn.conf", profile, 0600);
        b.run();
        EXPECT_EQ(b.get("root/qvvpn.conf"), rebuilt);
        EXPECT_THAT(b.calls(), ElementsAre("openvpn --config " + b.base + "/root/qvvpn.conf --script-security 1 --daemon qvvpn "
                                           "--writepid " + b.base + "/openvpn.pid --log " + b.base + "/openvpn.log"));
        EXPECT_EQ(b.get("connected"), "1");
        EXPECT_FALSE(exists(b.t + "/ran"));
        // Unchanged on the next runs: not rebuilt into a new copy, not restarted.
        b.run();
        b.run();
        EXPECT_EQ(b.calls().size(), 1u);
        EXPECT_EQ(b.get("connected"), "1");
        EXPECT_THAT(b.get("wg.log"), Not(HasSubstr("refused")));
        std::istringstream pids(readFile(b.t + "/ovpn-pids"));
        for (std::string start; true;) {
            int pid = 0;
            if (!(pids >> pid >> start)) break;
            started.push_back(pid);
        }
    }
    // The bench ends what the stand-in left running: OpenVPN's process and its child.
    EXPECT_EQ(started.size(), 2u);
    for (int pid : started)
        EXPECT_TRUE(!exists("/proc/" + std::to_string(pid)) || ScriptBench::isZombie(pid)) << pid;
}

TEST(VpnReconcile, AnEmptyOrCutConfigurationIsRefusedAndTheRunningTunnelStays) {
    REQUIRE_ROOT();
    struct Case {
        const char* what;
        const char* type;
        std::string text;
        bool logged;
    };
    const std::string wg = kGoodWg;
    const std::vector<Case> cases = {
        {"WireGuard: empty", "wireguard", "", true},
        {"WireGuard: only the interface header", "wireguard", "[Interface]\n", true},
        {"WireGuard: cut before the peer", "wireguard", wg.substr(0, wg.find("[Peer]")), true},
        {"WireGuard: cut after the peer header", "wireguard", wg.substr(0, wg.find("PublicKey")), true},
        {"WireGuard: the tray still writing", "wireguard", std::string(1, '\0') + wg.substr(1), false},
        {"OpenVPN: empty", "openvpn", "", true},
        {"OpenVPN: cut inside the certificate", "openvpn", kGoodOvpn.substr(0, kGoodOvpn.find("MIIB") + 2), true},
        {"OpenVPN: cut before the remote", "openvpn", "client\ndev tun\nproto udp\n", true},
        {"OpenVPN: nothing to trust the server by", "openvpn", "client\ndev tun\nremote 10.98.0.1 1194\n", true},
        {"OpenVPN: the tray still writing", "openvpn", std::string(1, '\0') + kGoodOvpn.substr(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptBench b;
        const bool ovpn = std::string(c.type) == "openvpn";
        b.put("type", c.type);
        b.put("state", "up");
        b.put("qvvpn.conf", ovpn ? kGoodOvpn : wg, 0600);
        b.run();
        ASSERT_EQ(b.calls().size(), 1u);
        const std::string accepted = b.get("root/qvvpn.conf");
        const std::string pid = b.get("openvpn.pid");

        b.clearCalls();
        b.put("qvvpn.conf", c.text, 0600);
        b.run();
        EXPECT_THAT(b.calls(), IsEmpty());
        EXPECT_EQ(b.get("state"), "up");
        EXPECT_EQ(b.get("root/qvvpn.conf"), accepted);
        if (ovpn) {
            EXPECT_EQ(b.get("openvpn.pid"), pid);
            EXPECT_EQ(b.get("connected"), "1");
        } else {
            EXPECT_TRUE(b.tunnelIsUp());
        }
        EXPECT_EQ(b.get("wg.log").find("qvvpn.conf refused") != std::string::npos, c.logged);
    }
}

TEST(VpnReconcile, TheTraysRewriteOfTheConfigurationIsNeverSeenEmptyOrCut) {
    REQUIRE_ROOT();
    ScriptBench b;
    b.put("state", "up");
    b.run();
    ASSERT_THAT(b.calls(), ElementsAre(b.up()));
    b.clearCalls();
    const std::string longer = std::string(kGoodWg) + "PersistentKeepalive = 25\n";
    const std::string shorter = "[Interface]\nPrivateKey = " + std::string(kKeyB) + "\n[Peer]\nPublicKey = " + kKeyP + "\n";
    for (const std::string& next : {longer, shorter}) {
        SCOPED_TRACE(next);
        const std::string before = b.get("qvvpn.conf");
        const std::string accepted = b.get("root/qvvpn.conf");
        int steps = 0;
        bool done = false;
        // launchd's watch may start the job after any of the tray's writes.
        ASSERT_TRUE(MacVpn::replaceConfigFile(b.base + "/qvvpn.conf", next, [&] {
            ++steps;
            const std::string now = b.get("qvvpn.conf");
            done = now == next;
            if (!done) {
                EXPECT_TRUE(now == before || (!now.empty() && now[0] == '\0')) << "step " << steps;
            }
            b.run();
            if (!done) {
                EXPECT_THAT(b.calls(), IsEmpty()) << "step " << steps;
                EXPECT_EQ(b.get("root/qvvpn.conf"), accepted) << "step " << steps;
                EXPECT_TRUE(b.tunnelIsUp()) << "step " << steps;
            }
        }));
        EXPECT_TRUE(done);
        EXPECT_GE(steps, 3);
        EXPECT_EQ(b.get("qvvpn.conf"), next);
        EXPECT_EQ(b.get("root/qvvpn.conf"), next);
        EXPECT_THAT(b.calls(), ElementsAre(b.down(), b.up()));  // applied once, when complete
        EXPECT_THAT(b.get("wg.log"), Not(HasSubstr("refused")));
        b.clearCalls();
    }
}

TEST(VpnReconcile, OnlyPhysicalInterfacesCountAsAMoveToAnotherNetwork) {
    REQUIRE_ROOT();
    ScriptBench b;
    b.put("state", "up");
    b.put("upboot", "boot-A");
    b.tunnelUp(true);
    const std::string eth0 = "2: eth0    inet 10.1.0.5/24 brd 10.1.0.255 scope global eth0\n";
    writeFile(b.t + "/addrs", eth0);
    b.run();
    EXPECT_EQ(b.get("netfp"), "eth0=10.1.0.5,");
    // A container bridge, a virtual machine's bridge and a container's link come up.
    writeFile(b.t + "/addrs", eth0 + "3: docker0    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0\n"
                                     "4: virbr0    inet 192.168.122.1/24 brd 192.168.122.255 scope global virbr0\n"
                                     "5: veth1a2b@if4    inet 10.88.0.1/16 scope global veth1a2b\n");
    b.run();
    EXPECT_EQ(b.get("netfp"), "eth0=10.1.0.5,");
    EXPECT_EQ(b.get("state"), "up");
    EXPECT_THAT(b.calls(), IsEmpty());
    // A second network card joining another network is a move.
    b.physical("eth1");
    writeFile(b.t + "/addrs", eth0 + "6: eth1    inet 10.2.0.7/24 brd 10.2.0.255 scope global eth1\n");
    b.run();
    EXPECT_EQ(b.get("netfp"), "eth0=10.1.0.5,eth1=10.2.0.7,");
    EXPECT_THAT(b.calls(), ElementsAre(b.down()));
    EXPECT_EQ(b.get("state"), "down");
}

// The tray hands a server's OpenVPN profile to root as it came; root's check is what refuses it.
TEST(VpnReconcile, AServerSentOpenVpnProfileMeetsRootsCheck) {
    REQUIRE_ROOT();
    ScriptBench b;
    const std::string hook = hookScript(b);
    const std::string profile = kGoodOvpn + "setenv opt script-security 2\nsetenv opt up " + hook + "\n";
    std::string handed;
    {
        VpnEnv e;
        e.assign(profile, false, "openvpn");
        e.runner->on({"/usr/bin/which", "openvpn"}, qvtest::ok("/opt/homebrew/sbin/openvpn\n"));
        e.runner->onTool("/usr/bin/pgrep", qvtest::failed(1));
        e.vpn->poll("tray-key-2");
        e.runner->on({"/usr/bin/osascript", "-e", kAdminAppleScript}, [&](const platform::Command& c) {
            std::smatch m;
            const std::string script = c.environment->at("QVADM_SCRIPT");
            if (std::regex_search(script, m, std::regex("qv_copy_own_salted \"([^\"]+)\" ")) && platform::readFile(m[1], handed))
                handed.erase(0, 65);  // the random line ahead of the configuration
            return qvtest::ok(qvtest::rootRan());
        });
        EXPECT_EQ(e.vpn->connect(), "");
    }
    EXPECT_EQ(handed, profile);
    b.put("type", "openvpn");
    b.put("state", "up");
    b.put("qvvpn.conf", handed, 0600);
    b.run();
    EXPECT_FALSE(exists(b.t + "/marker"));
    EXPECT_THAT(b.calls(), IsEmpty());
    EXPECT_THAT(b.get("wg.log"), HasSubstr("qvvpn.conf refused (setenv opt)"));
}

// Every value in its own shape passes: WireGuard's file reaches wg-quick byte for byte, OpenVPN's
// directives each come back with the same words.
TEST(VpnReconcile, ValuesInTheirShapesPassUnchangedInMeaning) {
    REQUIRE_ROOT();
    {
        ScriptBench b;
        const std::string wg = "[Interface]\nPrivateKey = " + std::string(kKeyA) +
                               "\nAddress = 10.99.0.2/32, fd00:99::2/128\nListenPort = 51820\nMTU = 1380\n"
                               "FwMark = 0x1f\n\n[Peer]\nPublicKey = " + kKeyP + "\nPresharedKey = " + kKeyB +
                               "\nAllowedIPs = 0.0.0.0/0,::/0\nEndpoint = vpn-1.example.net:51820\nPersistentKeepalive = 25\n"
                               "\n[Peer]\nPublicKey = " + kKeyB + "\nAllowedIPs =\t10.98.0.0/16\t\nEndpoint = [fd00::1]:51820\n"
                               "PersistentKeepalive = off\n";
        b.put("qvvpn.conf", wg, 0600);
        b.put("state", "up");
        b.run();
        EXPECT_THAT(b.calls(), ElementsAre(b.up()));
        EXPECT_EQ(b.get("root/qvvpn.conf"), wg);
        EXPECT_EQ(readFile(b.t + "/addresses"), "10.99.0.2/32 fd00:99::2/128\n");
        EXPECT_THAT(b.get("wg.log"), Not(HasSubstr("refused")));
    }
    struct Line {
        std::string given, rebuilt;  // "" = left out of root's copy
    };
    const std::vector<Line> lines = {
        {"dev tun0", "dev tun0"},
        {"dev utun3", "dev utun3"},
        {"dev utun", "dev utun"},
        {"dev-type tun", "dev-type tun"},
        {"--port 1194", "port 1194"},
        {"remote vpn-2.example.net 443 tcp-client", "remote vpn-2.example.net 443 tcp-client"},
        {"remote 2001:db8::1 1194 udp6", "remote 2001:db8::1 1194 udp6"},
        {"resolv-retry infinite", "resolv-retry infinite"},
        {"nobind", "nobind"},
        {"keepalive 10 60", "keepalive 10 60"},
        {"cipher AES-256-GCM", "cipher AES-256-GCM"},
        {"data-ciphers AES-256-GCM:CHACHA20-POLY1305", "data-ciphers AES-256-GCM:CHACHA20-POLY1305"},
        {"tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:@SECLEVEL=0",
         "tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:@SECLEVEL=0"},
        {"tls-version-min 1.2 or-highest", "tls-version-min 1.2 or-highest"},
        {"remote-cert-ku a0 88", "remote-cert-ku a0 88"},
        {"remote-cert-eku 'TLS Web Server Authentication'", "remote-cert-eku \"TLS Web Server Authentication\""},
        {"verify-x509-name vpn.example.net name-prefix", "verify-x509-name vpn.example.net name-prefix"},
        {"peer-fingerprint AB:CD:EF:01", "peer-fingerprint AB:CD:EF:01"},
        {"route 10.10.0.0 255.255.0.0 vpn_gateway 5", "route 10.10.0.0 255.255.0.0 vpn_gateway 5"},
        {"route-ipv6 2001:db8::/32", "route-ipv6 2001:db8::/32"},
        {"redirect-gateway def1 bypass-dhcp !ipv4", "redirect-gateway def1 bypass-dhcp \"!ipv4\""},
        {"redirect-gateway", "redirect-gateway"},
        {"dhcp-option DNS 10.98.0.53", "dhcp-option DNS 10.98.0.53"},
        {"dhcp-option DOMAIN corp.example", "dhcp-option DOMAIN corp.example"},
        {"pull-filter ignore \"route 10.\"", "pull-filter ignore \"route 10.\""},
        {"mssfix 1400 mtu", "mssfix 1400 mtu"},
        {"compress lz4-v2", "compress lz4-v2"},
        {"auth-retry nointeract", "auth-retry nointeract"},
        {"user nobody", "user nobody"},
        {"setenv UV_ID \"ann's laptop\"", "setenv UV_ID \"ann's laptop\""},
        {"setenv FORWARD_COMPATIBLE 1", "setenv FORWARD_COMPATIBLE 1"},
        {"setenv-safe IV_GUI_VER qv", "setenv-safe IV_GUI_VER qv"},
        {"ca [inline]", ""},  // beside its block: the block is what OpenVPN takes
        {"auth-user-pass", ""},
        {"<auth-user-pass>\nann\nsecret\n</auth-user-pass>", "<auth-user-pass>\nann\nsecret\n</auth-user-pass>"},
    };
    std::string given = kGoodOvpn, rebuilt = kGoodOvpn;
    for (const auto& l : lines) {
        given += l.given + "\n";
        if (!l.rebuilt.empty()) rebuilt += l.rebuilt + "\n";
    }
    ScriptBench b;
    b.put("type", "openvpn");
    b.put("state", "up");
    b.put("qvvpn.conf", given, 0600);
    b.run();
    EXPECT_THAT(b.get("wg.log"), Not(HasSubstr("refused")));
    EXPECT_EQ(b.get("root/qvvpn.conf"), rebuilt);
    EXPECT_THAT(b.calls(), ElementsAre(HasSubstr("openvpn --config " + b.base + "/root/qvvpn.conf ")));
    EXPECT_EQ(b.get("connected"), "1");
}

// Stand-in for head: the read of qvvpn.conf numbered in <t>/hold stops after GNU head's first
// 8 KiB block, says so through the fifo <t>/held and reads on from the same descriptor only when
// the test writes to the fifo <t>/go. Other reads are the real head's.
const char* kHeldHeadStub = R"SH(#!/bin/sh
T="@T@"
if [ "$1 $2 $3" = "-c 65537 @B@/qvvpn.conf" ]; then
  n=$(($(cat "$T/reads" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$T/reads"
  if [ "$n" = "$(cat "$T/hold" 2>/dev/null)" ]; then
    { dd bs=8192 count=1 2>/dev/null; echo held >"$T/held"; read -r _ <"$T/go"; cat; } <"$3"
    exit 0
  fi
fi
exec /usr/bin/head "$@"
)SH";

// Waits (up to 30 s) until the stand-in holds its read.
bool waitHeld(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    const bool held = ::poll(&p, 1, 30000) == 1 && (p.revents & POLLIN);
    ::close(fd);
    return held;
}

// Lets the held read go on.
bool release(const std::string& fifo) {
    for (int i = 0; i < 30000; ++i) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const bool ok = ::write(fd, "go\n", 3) == 3;
            ::close(fd);
            return ok;
        }
        if (errno != ENXIO) return false;
        ::usleep(1000);  // the stand-in is between its signal and opening the fifo
    }
    return false;
}

// The tray rewrites qvvpn.conf while root's pass is reading it: the read holds the old start and
// the new end, a file that passes the check. Whichever of the pass's reads is torn, the pass
// applies nothing; the next pass applies the new file once.
TEST(VpnReconcile, ATornReadOfTheConfigurationIsNeverApplied) {
    REQUIRE_ROOT();
    std::string padding;
    while (padding.size() < 12000) padding += "# " + std::string(60, '-') + "\n";
    auto config = [&](const char* key, const char* endpoint) {
        return "[Interface]\nPrivateKey = " + std::string(key) + "\nAddress = 10.99.0.2/32\n" + padding +
               "[Peer]\nPublicKey = " + kKeyP + "\nAllowedIPs = 10.99.0.1/32\nEndpoint = " + endpoint + "\n";
    };
    const std::string before = config(kKeyA, "10.98.0.1:51820");
    const std::string after = config(kKeyB, "10.98.0.2:51820");
    const std::string torn = before.substr(0, 8192) + after.substr(8192);
    ASSERT_EQ(before.size(), after.size());
    ASSERT_NE(torn, before);
    ASSERT_NE(torn, after);
    for (const int heldRead : {1, 2}) {
        SCOPED_TRACE(heldRead == 1 ? "the first read is torn" : "the second read is torn");
        ScriptBench b;
        b.stub("head", replaceAll(kHeldHeadStub, "@B@", b.base));
        ASSERT_EQ(::mkfifo((b.t + "/held").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((b.t + "/go").c_str(), 0600), 0);
        b.put("qvvpn.conf", before, 0600);
        b.put("state", "up");
        b.run();
        ASSERT_EQ(b.get("root/qvvpn.conf"), before);
        b.clearCalls();
        const int reads = std::stoi(readFile(b.t + "/reads"));
        writeFile(b.t + "/hold", std::to_string(reads + heldRead) + "\n");

        std::thread pass([&] { b.run(); });
        const bool held = waitHeld(b.t + "/held");
        EXPECT_TRUE(held);
        if (held) {
            EXPECT_TRUE(MacVpn::replaceConfigFile(b.base + "/qvvpn.conf", after));
            EXPECT_TRUE(release(b.t + "/go"));
        }
        pass.join();
        EXPECT_EQ(b.get("root/qvvpn.conf"), before);
        EXPECT_THAT(b.calls(), IsEmpty());
        EXPECT_TRUE(b.tunnelIsUp());
        EXPECT_THAT(b.get("wg.log"), Not(HasSubstr("refused")));

        b.run();
        EXPECT_EQ(b.get("root/qvvpn.conf"), after);
        EXPECT_THAT(b.calls(), ElementsAre(b.down(), b.up()));
    }
}

} // namespace
