// The VPN client against a temp VPN folder, the fake provider server, scripted tools and virtual
// time.
#include "MacVpnTestEnv.h"
#include "platform/Crypto.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <regex>

#include <sys/inotify.h>
#include <sys/stat.h>

using namespace vpntest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

const std::string kKey = "tray-key-1";

TEST(MacVpnPure, DesiredReadsTheStateFile) {
    VpnEnv e;
    const int64_t now = e.now();
    struct Case {
        std::optional<std::string> file;
        std::pair<std::string, int64_t> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"down", 0}},
        {"", {"down", 0}},
        {"down", {"down", 0}},
        {" up\n", {"up", 0}},
        {"reboot", {"reboot", 0}},
        {std::to_string(now + 60), {"until", now + 60}},
        {"+" + std::to_string(now + 60), {"until", now + 60}},
        {std::to_string(now), {"up", 0}},
        {"-5", {"up", 0}},
        {"12ab", {"down", 0}},
        {"99999999999999999999999", {"down", 0}},
        {"UP", {"down", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("(missing)"));
        ::unlink((e.base + "/state").c_str());
        if (c.file) e.put("state", *c.file);
        EXPECT_EQ(e.vpn->desired(), c.expected);
    }
}

TEST(MacVpnPure, ConfigHashUsesItsOwnStartValue) {
    EXPECT_EQ(MacVpn::configHash(""), "14650fb0739d0383");
    EXPECT_EQ(MacVpn::configHash("a"), "44bd8ad473cd9906");
    EXPECT_EQ(MacVpn::configHash("[Interface]\n"), "3bdef7cedbbd3b08");
}

TEST(MacVpnPure, CleaningDropsHookAndDnsLinesOnly) {
    struct Case {
        std::string in, hooksOut, dnsOut;
    };
    const std::vector<Case> cases = {
        {" PostUp = x\nAddress = 10.0.0.2/32", "Address = 10.0.0.2/32", " PostUp = x\nAddress = 10.0.0.2/32"},
        {"\vPreDown\t=y\n\nno equals here\n", "\nno equals here\n", "\vPreDown\t=y\n\nno equals here\n"},
        {"dns = 1.1.1.1\n\fPREUP=z\r\npostdown=w", "dns = 1.1.1.1", "\fPREUP=z\r\npostdown=w"},
        {"PrivateKey = abc=\n# PostUp = kept, its key is a comment", "PrivateKey = abc=\n# PostUp = kept, its key is a comment",
         "PrivateKey = abc=\n# PostUp = kept, its key is a comment"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacVpn::stripWireGuardHooks(c.in), c.hooksOut);
        EXPECT_EQ(MacVpn::stripDns(c.in), c.dnsOut);
    }
}

TEST(MacVpnPure, UptimeLabels) {
    EXPECT_EQ(MacVpn::uptimeLabelFor(-1), "");
    EXPECT_EQ(MacVpn::uptimeLabelFor(45.9), "45s");
    EXPECT_EQ(MacVpn::uptimeLabelFor(59), "59s");
    EXPECT_EQ(MacVpn::uptimeLabelFor(60), "1m");
    EXPECT_EQ(MacVpn::uptimeLabelFor(3599), "59m");
    EXPECT_EQ(MacVpn::uptimeLabelFor(3600), "1h 0m");
    EXPECT_EQ(MacVpn::uptimeLabelFor(3725), "1h 2m");
}

TEST(MacVpn, WithoutAProfileTheViewIsOffEvenWhenAlwaysOnIsStored) {
    VpnEnv e;
    e.sb.defaults().set("qv_vpn_always_on", true);
    e.put("state", "up");
    e.put("connected", "1");
    EXPECT_EQ(e.vpn->view(), MacVpn::View{});
    EXPECT_EQ(e.vpn->connect(), "No VPN is assigned to this Mac.");
}

TEST(MacVpn, PollWorksAtMostEvery30sAndFetchesAtMostEvery90s) {
    VpnEnv e;
    e.assign();
    e.vpn->poll("");
    EXPECT_TRUE(e.server.requests().empty());
    EXPECT_FALSE(e.monitor->started());
    e.vpn->poll(kKey);
    EXPECT_TRUE(e.monitor->started());
    for (double step : {20.0, 11.0, 30.0, 30.0}) {
        e.vt.advance(step);
        e.vpn->poll(kKey);
    }
    // Fetched at 0 and 91 s; the view (off) reported once.
    ASSERT_EQ(e.server.requestsTo("/qvrmm/agent/vpn").size(), 2u);
    EXPECT_EQ(e.server.requestsTo("/qvrmm/agent/vpn")[0].header("authorization"), "Bearer " + kKey);
    EXPECT_THAT(e.reports(), ElementsAre("off:0"));
    const auto v = e.vpn->view();
    EXPECT_TRUE(v.assigned);
    EXPECT_EQ(v.name, "Office");
    EXPECT_EQ(v.state, "off");
    // A failed fetch changes nothing.
    e.server.reply("POST", "/qvrmm/agent/vpn", qvtest::FakeReply::json({{"ok", false}}, 500));
    e.vt.advance(90);
    e.vpn->poll(kKey);
    EXPECT_TRUE(e.vpn->view().assigned);
}

TEST(MacVpn, ConnectSkipsThePromptOnlyWhenTheInstalledJobIsCurrent) {
    struct Case {
        const char* what;
        std::function<void(VpnEnv&)> change;
        bool prompts;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](VpnEnv&) {}, false},
        {"one byte of the installed profile differs",
         [](VpnEnv& e) { e.sb.defaults().set("qv_vpn_config_hash", MacVpn::configHash(std::string(kProfile) + " ")); },
         true},
        {"property list deleted", [](VpnEnv& e) { ::unlink(e.plist.c_str()); }, true},
        {"reconcile script without the marker",
         [](VpnEnv& e) { e.put("reconcile.sh", "#!/bin/sh\n# qvvpn-reconcile v7\n", 0755); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VpnEnv e;
        e.installed(kProfile, "down");
        e.assign();
        c.change(e);
        e.vpn->poll(kKey);
        e.runner->on({"/usr/bin/which", "wg-quick"}, qvtest::ok("/opt/homebrew/bin/wg-quick\n"));
        e.answerPrompt(qvtest::failed(1, "0:151: execution error: User canceled. (-128)\n"));
        const std::string result = e.vpn->connect();
        EXPECT_EQ(e.prompts(), c.prompts ? 1u : 0u);
        if (c.prompts) {
            EXPECT_EQ(result, "VPN setup was cancelled.");
            EXPECT_EQ(e.get("state"), "down");
            EXPECT_EQ(e.vpn->connect(), "VPN setup was cancelled.");  // and again next time
            EXPECT_EQ(e.prompts(), 2u);
        } else {
            EXPECT_EQ(result, "");
            EXPECT_EQ(e.get("state"), "up");
        }
        EXPECT_EQ(e.sb.defaults().get("qv_vpn_up_boot"), nlohmann::json(1699990000));
        // The state is reported after a connect, whatever its outcome.
        EXPECT_EQ(e.reports().size(), c.prompts ? 3u : 2u);
    }
}

// What the administrator prompt runs is the argument of a root shell, which every local user
// can read while it runs: the profile, and its private key, come in a 0600 file instead.
TEST(MacVpn, TheInstallGetsTheCleanedProfileInAPrivateFileAndSuccessStoresTheHash) {
    const std::string profile = std::string(kProfile) + "QVCONF\n$(id) `id` $HOME\n";
    const std::string cleaned = MacVpn::stripDns(MacVpn::stripWireGuardHooks(profile));
    for (const bool asRoot : {false, true}) {
        for (const bool succeeds : {true, false}) {
            SCOPED_TRACE(std::string(asRoot ? "root" : "user") + (succeeds ? ", installed" : ", cancelled"));
            VpnEnv e;
            if (asRoot) e.sb.system().euidValue = 0;  // the script runs with /bin/sh -c, no prompt
            e.assign(profile);
            e.vpn->poll(kKey);
            e.runner->on({"/usr/bin/which", "wg-quick"}, qvtest::ok("/usr/local/bin/wg-quick\n"));
            std::string script, file, written, handed;
            unsigned fileMode = 0, folderMode = 0;
            auto install = [&](const platform::Command& c) {
                script = asRoot ? c.args.at(3) : c.environment->at("QVADM_SCRIPT");
                std::smatch m;
                if (std::regex_search(script, m, std::regex("qv_copy_own_salted \"([^\"]+)\" "))) file = m[1];
                platform::readFile(file, written);
                handed = written.size() >= 65 ? written.substr(65) : "";
                struct stat st {};
                if (::stat(file.c_str(), &st) == 0) fileMode = st.st_mode & 07777;
                if (::stat(file.substr(0, file.rfind('/')).c_str(), &st) == 0) folderMode = st.st_mode & 07777;
                return succeeds ? qvtest::ok(qvtest::rootRan())
                                : qvtest::failed(1, "0:151: execution error: User canceled. (-128)\n");
            };
            if (asRoot)
                e.runner->onTool("/bin/sh", install);
            else
                e.runner->on({"/usr/bin/osascript", "-e", kAdminAppleScript}, install);
            EXPECT_EQ(e.vpn->connect(), succeeds ? "" : "VPN setup was cancelled.");
            EXPECT_EQ(handed, cleaned);
            EXPECT_EQ(fileMode, 0600u);
            EXPECT_EQ(folderMode, 0700u);
            EXPECT_FALSE(std::filesystem::exists(file.substr(0, file.rfind('/')))) << "left behind: " << file;
            for (const auto& call : e.runner->calls()) {
                for (const auto& arg : call.argv()) {
                    EXPECT_THAT(arg, Not(HasSubstr("PrivateKey =")));
                    EXPECT_THAT(arg, Not(HasSubstr("aGVsbG8=")));
                }
            }
            EXPECT_THAT(script, Not(HasSubstr("aGVsbG8=")));
            EXPECT_THAT(script, HasSubstr(MacVpn::reconcileMarker));
            EXPECT_THAT(script, HasSubstr("BASE=\"" + e.base + "\"\n"));
            // Root is told the digest, the bound of the size and the owner of what the tray wrote.
            EXPECT_THAT(script, HasSubstr("qv_copy_own_salted \"" + file + "\" " + platform::crypto::sha256Hex(written) +
                                          " 4096 " + std::to_string(::geteuid()) + ") || exit 1\n"));
            if (succeeds)
                EXPECT_EQ(e.sb.defaults().get("qv_vpn_config_hash"), nlohmann::json(MacVpn::configHash(profile)));
            else
                EXPECT_FALSE(e.sb.defaults().get("qv_vpn_config_hash"));
        }
    }
}

TEST(MacVpn, SetupFailuresBecomeMessages) {
    struct Case {
        qvtest::Result answer;
        std::string expected;
    };
    const std::string longErr(300, 'x');
    const std::vector<Case> cases = {
        {qvtest::failed(1, "  chown: invalid group: 'root:wheel'\n"),
         "The VPN could not be set up: chown: invalid group: 'root:wheel'."},
        {qvtest::failed(1, ""), "The VPN could not be set up: unknown error."},
        {qvtest::failed(1, longErr), "The VPN could not be set up: " + std::string(200, 'x') + "."},
    };
    for (const auto& c : cases) {
        VpnEnv e;
        e.assign();
        e.vpn->poll(kKey);
        e.runner->on({"/usr/bin/which", "wg-quick"}, qvtest::ok("/usr/local/bin/wg-quick\n"));
        e.answerPrompt(c.answer);
        EXPECT_EQ(e.vpn->connect(), c.expected);
        EXPECT_FALSE(e.sb.defaults().get("qv_vpn_config_hash"));
    }
}

TEST(MacVpn, MissingToolsAreInstalledWithHomebrewOrExplained) {
    {
        VpnEnv e;
        e.assign();
        e.vpn->poll(kKey);
        e.runner->on({"/usr/bin/which", "wg-quick"}, qvtest::failed(1));
        EXPECT_EQ(e.vpn->connect(),
                  "WireGuard needs installing and Homebrew isn't on this Mac. Install Homebrew from https://brew.sh, then "
                  "reconnect — or push WireGuard from DO DUV.");
        EXPECT_EQ(e.prompts(), 0u);
    }
    {
        VpnEnv e;
        platform::makeDirs(platform::path("/opt/homebrew/bin"), 0755);
        platform::writeFileAtomic(platform::path("/opt/homebrew/bin/brew"), "#!/bin/sh\n", 0755);
        e.assign();
        e.runner->on({"/usr/bin/which", "wg-quick"}, qvtest::failed(1));
        e.vpn->poll(kKey);
        e.runner->on({platform::path("/opt/homebrew/bin/brew"), "install", "wireguard-tools", "wireguard-go"},
                     qvtest::ok());
        e.runner->on({platform::path("/opt/homebrew/bin/brew"), "upgrade", "wireguard-tools", "wireguard-go"},
                     qvtest::ok());
        EXPECT_EQ(e.vpn->connect(),
                  "WireGuard could not be installed automatically. Try again, or run in Terminal: brew install "
                  "wireguard-tools wireguard-go");
        const auto brew = e.runner->callsTo(platform::path("/opt/homebrew/bin/brew"));
        ASSERT_EQ(brew.size(), 1u);
        EXPECT_EQ(brew[0].timeout, 900);
        EXPECT_EQ(brew[0].environment->at("HOMEBREW_NO_AUTO_UPDATE"), "1");
        EXPECT_EQ(brew[0].environment->at("PATH"), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
        EXPECT_EQ(brew[0].environment->at("HOME"), platform::home());
    }
    {
        VpnEnv e;
        e.assign("client\nremote 10.98.0.1\n", false, "openvpn");
        e.runner->on({"/usr/bin/pgrep", "-if", "openvpn.*qvvpn\\.conf"}, qvtest::failed(1));
        e.vpn->poll(kKey);
        e.runner->on({"/usr/bin/which", "openvpn"}, qvtest::failed(1));
        EXPECT_EQ(e.vpn->connect(), "OpenVPN is not installed on this Mac yet — deploy it from DO DUV first.");
    }
}

TEST(MacVpn, TheMenuShowsAnOpenVpnTunnelAsLastTestedAndStartsNoTest) {
    VpnEnv e;
    e.put("state", "up");
    e.assign("client\nremote 10.98.0.1\n", false, "openvpn");
    const std::vector<std::string> test{"/usr/bin/pgrep", "-if", "openvpn.*qvvpn\\.conf"};
    e.runner->on(test, qvtest::ok("4242\n")).once();
    e.runner->on(test, qvtest::failed(1));
    e.vpn->poll(kKey);  // the check-in's poll tests the tunnel
    const size_t tested = e.runner->calls().size();
    ASSERT_GE(tested, 1u);
    for (int i = 0; i < 5; ++i) {
        e.vt.advance(10);  // well past the test's 5 s cache
        EXPECT_EQ(e.vpn->menuView().state, "on");
    }
    EXPECT_EQ(e.runner->calls().size(), tested) << "a menu rebuild starts no process";
    EXPECT_EQ(e.vpn->view().state, "off") << "the other readers still test: the tunnel went down";
    EXPECT_EQ(e.vpn->menuView().state, "off");
    EXPECT_EQ(e.runner->calls().size(), tested + 1);
}

TEST(MacVpn, SnoozesUntilRestartForNothingAndForAQuarterHour) {
    VpnEnv e;
    e.installed();
    e.assign();
    e.put("connected", "1");
    e.vpn->poll(kKey);

    EXPECT_EQ(e.vpn->snooze(-1), "");
    EXPECT_EQ(e.get("state"), "reboot");
    auto v = e.vpn->view();
    EXPECT_EQ(v.state, "snoozed");
    EXPECT_EQ(v.until, 0);

    EXPECT_EQ(e.vpn->snooze(0), "");
    EXPECT_EQ(e.get("state"), std::to_string(e.now()));
    EXPECT_EQ(e.vpn->view().state, "on");  // the snooze has ended at once

    EXPECT_EQ(e.vpn->snooze(15), "");
    const int64_t end = e.now() + 900;
    EXPECT_EQ(e.get("state"), std::to_string(end));
    v = e.vpn->view();
    EXPECT_EQ(v.state, "snoozed");
    EXPECT_EQ(v.until, end);
    EXPECT_THAT(e.reports(), ElementsAre("on:0", "snoozed:0", "on:0", "snoozed:" + std::to_string(end)));
    e.vt.advance(899);
    EXPECT_EQ(e.get("state"), std::to_string(end));
    e.vt.advance(1);
    EXPECT_EQ(e.get("state"), "up");
    EXPECT_EQ(e.reports().back(), "on:0");
    EXPECT_EQ(e.vpn->view().uptime, "0s");
}

TEST(MacVpn, AlwaysOnRefusesToGoDownAndKeepsTheTunnelAsked) {
    VpnEnv e;
    e.installed(kProfile, "down");
    e.assign(kProfile, true);
    e.vpn->poll(kKey);
    EXPECT_EQ(e.get("alwayson"), "1");
    EXPECT_EQ(e.get("state"), "up");
    EXPECT_EQ(e.vpn->disconnect(), MacVpn::armedMessage);
    EXPECT_EQ(e.vpn->snooze(30), MacVpn::armedMessage);
    e.put("connected", "1");
    EXPECT_FALSE(e.vpn->snoozeForPublicWifi());
    EXPECT_EQ(e.get("state"), "up");
    EXPECT_TRUE(e.vpn->view().armed);
    // The provider lifts the assignment: the tunnel is asked down.
    e.unassign();
    e.vt.advance(90);
    e.vpn->poll(kKey);
    EXPECT_EQ(e.get("state"), "down");
    EXPECT_EQ(e.get("alwayson"), "0");
    EXPECT_FALSE(e.vpn->view().assigned);
}

TEST(MacVpn, PublicWifiSnoozesOnlyARunningTunnel) {
    VpnEnv e;
    e.installed();
    e.assign();
    e.vpn->poll(kKey);
    e.put("connected", "0");
    EXPECT_FALSE(e.vpn->snoozeForPublicWifi());
    EXPECT_EQ(e.get("state"), "up");
    e.put("connected", "1");
    EXPECT_TRUE(e.vpn->snoozeForPublicWifi());
    EXPECT_EQ(e.get("state"), std::to_string(e.now() + 1200));
}

// Counts finished writes of one file.
class WriteCounter {
public:
    explicit WriteCounter(const std::string& dir, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE);
    }
    ~WriteCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                if (ev->len && name_ == ev->name) ++count_;
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        return count_;
    }

private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

TEST(MacVpn, ThreePathUpdatesMakeOneNudge) {
    VpnEnv e;
    e.installed();
    e.assign();
    e.vpn->poll(kKey);
    e.vt.advance(5);  // the monitor's first update has passed
    WriteCounter writes(e.base, "state");
    for (int i = 0; i < 3; ++i) {
        e.monitor->fire();
        e.vt.advance(0.3);
    }
    EXPECT_EQ(writes.count(), 0);
    e.vt.advance(3);
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(e.get("state"), "up");
    // Not "up": no nudge.
    e.put("state", "down");
    writes.count();
    e.monitor->fire();
    e.vt.advance(4);
    EXPECT_EQ(writes.count(), 1);
}

TEST(MacVpn, OneReportPerChange) {
    VpnEnv e;
    e.installed();
    e.assign();
    e.put("connected", "1");
    e.vpn->poll(kKey);
    e.vt.advance(31);
    e.vpn->poll(kKey);
    EXPECT_THAT(e.reports(), ElementsAre("on:0"));
    e.put("connected", "0");
    e.vt.advance(31);
    e.vpn->poll(kKey);
    EXPECT_THAT(e.reports(), ElementsAre("on:0", "off:0"));
    EXPECT_EQ(e.vpn->disconnect(), "");
    EXPECT_THAT(e.reports(), ElementsAre("on:0", "off:0", "off:0"));  // an action always reports
}

TEST(MacVpn, ANewProfileIsWrittenWithoutAPromptWhenItIsComplete) {
    VpnEnv e;
    e.installed();
    const std::string next = std::string(kProfile) + "PersistentKeepalive = 25\n";
    e.assign(next);
    WriteCounter writes(e.base, "state");
    e.vpn->poll(kKey);
    EXPECT_EQ(e.get("qvvpn.conf"), MacVpn::stripDns(MacVpn::stripWireGuardHooks(next)));
    EXPECT_EQ(e.sb.defaults().get("qv_vpn_config_hash"), nlohmann::json(MacVpn::configHash(next)));
    EXPECT_EQ(writes.count(), 1);  // "up" again
    EXPECT_EQ(e.prompts(), 0u);

    const std::string incomplete = "[Interface]\nPrivateKey = aGVsbG8=\n[Peer]\nPublicKey = cGVlcg==\n";
    e.assign(incomplete);
    e.vt.advance(90);
    e.vpn->poll(kKey);
    EXPECT_EQ(e.get("qvvpn.conf"), MacVpn::stripDns(MacVpn::stripWireGuardHooks(next)));
}

TEST(MacVpn, StateLeftFromAnEarlierBootIsDroppedOnTheFirstPoll) {
    for (const double stored : {1699990003.0, 1699980000.0}) {
        VpnEnv e;
        e.installed();
        e.sb.defaults().set("qv_vpn_up_boot", stored);
        e.assign();
        e.vpn->poll(kKey);
        EXPECT_EQ(e.get("state"), stored == 1699990003.0 ? "up" : "down");
    }
}

TEST(MacVpn, CloudFirewallConnectsAndSnoozes) {
    VpnEnv e;
    e.installed();
    e.assign();
    e.vpn->poll(kKey);
    e.put("connected", "1");
    e.vt.advance(6);
    e.vpn->applyCloudFirewall(false, "trusted");
    EXPECT_EQ(e.get("state"), "up");
    e.vpn->applyCloudFirewall(false, "untrusted");
    EXPECT_EQ(e.get("state"), std::to_string(e.now() + 180 * 60));
    e.put("connected", "0");
    e.vt.advance(6);
    e.vpn->applyCloudFirewall(true, "always");
    EXPECT_EQ(e.get("state"), "up");
    EXPECT_EQ(e.prompts(), 0u);
}

} // namespace
