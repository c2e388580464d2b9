// The DNS and proxy check-and-fix on recorded networksetup output: the findings table, the
// Chrome cases with the backup, and the reset script byte for byte and through a real /bin/sh.
#include "DnsProxyTestUtil.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"
#include "platform/Text.h"
#include "support/TempDir.h"
#include "webfilter/MacNetFix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

namespace {

using dnstest::get;
using dnstest::put;
using MacNetFix::Finding;
using Findings = std::vector<Finding>;

const std::string kTool = "/usr/sbin/networksetup";
const std::string kChrome = "~/Library/Application Support/Google/Chrome/Local State";

class NetFixTest : public ::testing::Test {
protected:
    PlatformSandbox sandbox;
    qvtest::ScopedRunner runner;
    std::string list = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n";
    std::map<std::pair<std::string, std::string>, std::string> answers;  // (option, service) -> output

    void SetUp() override {
        runner->onTool(kTool, [this](const platform::Command& c) {
            if (c.args.size() == 1 && c.args[0] == "-listallnetworkservices") return qvtest::ok(list);
            if (c.args.size() != 2) return qvtest::failed(1, "bad arguments");
            auto it = answers.find({c.args[0], c.args[1]});
            if (it != answers.end()) return qvtest::ok(it->second);
            if (c.args[0] == "-getdnsservers")
                return qvtest::ok("There aren't any DNS Servers set on " + c.args[1] + ".\n");
            if (c.args[0] == "-getautoproxyurl") return qvtest::ok(qvtest::fixture("networksetup/getautoproxyurl-off.txt"));
            return qvtest::ok(qvtest::fixture("networksetup/getwebproxy-off.txt"));
        });
    }
    void dns(const std::string& servers, const std::string& service = "Wi-Fi") {
        answers[{"-getdnsservers", service}] = servers;
    }
};

struct DnsCase {
    const char* name;
    std::string servers;
    std::string forwarderResolver;
    Findings findings;
};

TEST_F(NetFixTest, HandSetDnsServers) {
    const std::vector<DnsCase> cases = {
        {"none set", qvtest::fixture("networksetup/getdnsservers-none.txt"), "", {}},
        {"home router and Google", "192.168.1.1\n8.8.8.8\n", "", {}},
        {"private and local ranges", " 10.1.2.3\n127.0.0.1\n100.64.0.1\n100.127.9.9\n172.16.0.1\n172.31.255.1\n"
                                     "fe80::1%en0\nFD00::53\nfc00::1\n::1\n2620:fe::fe\n",
         "", {}},
        {"link-local IPv4 is not skipped", "169.254.1.1\n", "",
         {{"dns", "Wi-Fi", "DNS set by hand to 169.254.1.1, which we don't recognise"}}},
        {"outside the private ranges", "100.128.0.1\n172.32.0.1\n2001:db8::1\n", "",
         {{"dns", "Wi-Fi", "DNS set by hand to 100.128.0.1, 172.32.0.1, 2001:db8::1, which we don't recognise"}}},
        {"unknown and filter: the first text names only the unknown one",
         qvtest::fixture("networksetup/getdnsservers-unknown-and-filter.txt"), "",
         {{"dns", "Wi-Fi", "DNS set by hand to 203.0.113.9, which we don't recognise"}}},
        {"only the filter's resolvers", "198.51.100.53\n198.51.100.54\n", "",
         {{"dns", "Wi-Fi",
           "DNS set by hand to Quorvell’s filter (198.51.100.53, 198.51.100.54) without its secure connection, so "
           "lookups stall"}}},
        {"the forwarder's resolver counts as the filter's", "203.0.113.77\n", " 203.0.113.77\t",
         {{"dns", "Wi-Fi",
           "DNS set by hand to Quorvell’s filter (203.0.113.77) without its secure connection, so lookups stall"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(MacDnsProxy::statePath(), nlohmann::json{{"on", true}, {"resolver_ip", c.forwarderResolver}}.dump());
        dns(c.servers);
        EXPECT_EQ(MacNetFix::check(), c.findings);
    }
}

TEST_F(NetFixTest, ProxiesOfEveryEnabledServiceAreExaminedInOrder) {
    list = qvtest::fixture("networksetup/listallnetworkservices.txt");
    answers[{"-getwebproxy", "Wi-Fi"}] = qvtest::fixture("networksetup/getwebproxy-on.txt");
    answers[{"-getsecurewebproxy", "Wi-Fi"}] = qvtest::fixture("networksetup/getsecurewebproxy-on-noserver.txt");
    answers[{"-getautoproxyurl", "USB 10/100/1000 LAN"}] = qvtest::fixture("networksetup/getautoproxyurl-on.txt");
    answers[{"-getsocksfirewallproxy", "Thunderbolt Bridge"}] = "Enabled: Yes\nServer: socks.corp.example\nPort: 1080\n";
    dns(qvtest::fixture("networksetup/getdnsservers-mixed.txt"), "Thunderbolt Bridge");
    EXPECT_EQ(MacNetFix::services(), (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}));
    EXPECT_EQ(MacNetFix::check(),
              (Findings{{"proxy", "Wi-Fi", "web proxy switched on (10.0.0.5)"},
                        {"proxy", "Wi-Fi", "secure web proxy switched on"},
                        {"proxy", "USB 10/100/1000 LAN", "automatic proxy (PAC) switched on (http://wpad.corp.example/proxy.pac)"},
                        {"proxy", "Thunderbolt Bridge", "SOCKS proxy switched on (socks.corp.example)"}}));
    auto calls = runner->callsTo(kTool);
    ASSERT_EQ(calls.size(), 2u + 3 * 5);  // services() twice, then five reads per service
    EXPECT_EQ(calls[1].timeout, 15);
    EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-getdnsservers", "Wi-Fi"}));
    EXPECT_EQ(calls[2].timeout, 10);
    EXPECT_EQ(calls[6].args, (std::vector<std::string>{"-getautoproxyurl", "Wi-Fi"}));
}

TEST_F(NetFixTest, ChromeSecureDnsFindings) {
    const std::string unknown = "https://doh.private-resolver.example/dns-query{?dns} https://backup.private-resolver.example/q";
    struct Case {
        const char* name;
        std::optional<std::string> localState;
        std::string forwarderUrl;
        bool finding;
    };
    const std::vector<Case> cases = {
        {"no Chrome", std::nullopt, "", false},
        {"not JSON", "{broken", "", false},
        {"automatic mode", R"({"dns_over_https":{"mode":"automatic","templates":"https://x.example/q"}})", "", false},
        {"secure with a known provider", R"({"dns_over_https":{"mode":"secure","templates":"https://dns.google/dns-query{?dns}"}})", "", false},
        {"secure with no templates", R"({"dns_over_https":{"mode":"secure"}})", "", false},
        {"secure with the forwarder's own host",
         R"({"dns_over_https":{"mode":"secure","templates":"https://doh.private-resolver.example/q"}})",
         "https://doh.private-resolver.example/dns-query", false},
        {"secure with an unknown provider", nlohmann::json{{"dns_over_https", {{"mode", "secure"}, {"templates", unknown}}}}.dump(), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dnstest::local(kChrome));
        if (c.localState) put(kChrome, *c.localState);
        put(MacDnsProxy::statePath(), nlohmann::json{{"on", true}, {"doh_url", c.forwarderUrl}}.dump());
        Findings expected;
        if (c.finding)
            expected.push_back({"chrome", "Chrome", "Chrome’s Secure DNS set to a custom provider (" + unknown.substr(0, 80) + ")"});
        EXPECT_EQ(MacNetFix::check(), expected);
    }
}

TEST_F(NetFixTest, ChromeResetKeepsABackupAndOtherKeys) {
    EXPECT_EQ(MacNetFix::resetChromeDns(), "Chrome’s settings could not be read.");
    put(kChrome, "[1,2]");
    EXPECT_EQ(MacNetFix::resetChromeDns(), "Chrome’s settings could not be read.");

    const std::string before =
        R"({"browser":{"x":1},"dns_over_https":{"mode":"secure","templates":"https://doh.example/q","keep":true}})";
    put(kChrome, before);
    put(kChrome + ".qv-backup", "an older backup");
    EXPECT_EQ(MacNetFix::resetChromeDns(), "");
    EXPECT_EQ(get(kChrome + ".qv-backup"), before);
    EXPECT_EQ(nlohmann::json::parse(get(kChrome)),
              nlohmann::json::parse(R"({"browser":{"x":1},"dns_over_https":{"mode":"automatic","templates":"","keep":true}})"));

    put(kChrome, R"({"profile":{}})");
    EXPECT_EQ(MacNetFix::resetChromeDns(), "");
    EXPECT_EQ(nlohmann::json::parse(get(kChrome))["dns_over_https"],
              (nlohmann::json{{"mode", "automatic"}, {"templates", ""}}));
}

TEST_F(NetFixTest, ChromeRunningAsksPgrepForTheExactName) {
    runner->on({"/usr/bin/pgrep", "-x", "Google Chrome"}, qvtest::ok("812\n")).once();
    runner->on({"/usr/bin/pgrep", "-x", "Google Chrome"}, qvtest::failed(1));
    EXPECT_TRUE(MacNetFix::chromeRunning());
    EXPECT_FALSE(MacNetFix::chromeRunning());
    EXPECT_EQ(runner->callsTo("/usr/bin/pgrep")[0].timeout, 5);
}

const Findings kReset = {{"dns", "Wi-Fi", "a"},
                         {"proxy", "Wi-Fi", "b"},
                         {"dns", "O'Brien's network", "c"},
                         {"proxy", "Wi-Fi", "d"},
                         {"chrome", "Chrome", "e"}};

TEST_F(NetFixTest, ResetScriptByteForByte) {
    EXPECT_EQ(MacNetFix::resetScript(kReset), "#!/bin/sh\n"
                                              "/usr/sbin/networksetup -setdnsservers 'Wi-Fi' Empty\n"
                                              "/usr/sbin/networksetup -setdnsservers 'O'\\''Brien'\\''s network' Empty\n"
                                              "/usr/sbin/networksetup -setwebproxystate 'Wi-Fi' off\n"
                                              "/usr/sbin/networksetup -setsecurewebproxystate 'Wi-Fi' off\n"
                                              "/usr/sbin/networksetup -setsocksfirewallproxystate 'Wi-Fi' off\n"
                                              "/usr/sbin/networksetup -setautoproxystate 'Wi-Fi' off\n"
                                              "/usr/bin/dscacheutil -flushcache\n"
                                              "/usr/bin/killall -HUP mDNSResponder 2>/dev/null || true");
    EXPECT_EQ(MacNetFix::resetScript({}), "#!/bin/sh\n/usr/bin/dscacheutil -flushcache\n"
                                          "/usr/bin/killall -HUP mDNSResponder 2>/dev/null || true");
}

TEST_F(NetFixTest, EveryServiceNameReachesARealShellAsOneArgument) {
    TempDir dir;
    const std::string stub = dir.file("networksetup");
    {
        std::FILE* f = std::fopen(stub.c_str(), "w");
        std::fputs("#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done; echo\n", f);
        std::fclose(f);
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    }
    const Findings odd = {{"dns", "O'Brien's network", ""}, {"proxy", "Café $(touch pwned) `x` \"q\"", ""}};
    std::string script = MacNetFix::resetScript(odd);
    for (const std::string tool : {"/usr/bin/dscacheutil", "/usr/bin/killall"})
        script.replace(script.find(tool), tool.size(), "true");
    for (size_t p; (p = script.find(kTool)) != std::string::npos;) script.replace(p, kTool.size(), stub);
    const std::string file = dir.file("reset.sh");
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string out;
    std::FILE* p = ::popen(("cd " + dir.path() + " && /bin/sh " + file).c_str(), "r");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(out, "[-setdnsservers][O'Brien's network][Empty]\n"
                   "[-setwebproxystate][Café $(touch pwned) `x` \"q\"][off]\n"
                   "[-setsecurewebproxystate][Café $(touch pwned) `x` \"q\"][off]\n"
                   "[-setsocksfirewallproxystate][Café $(touch pwned) `x` \"q\"][off]\n"
                   "[-setautoproxystate][Café $(touch pwned) `x` \"q\"][off]\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST_F(NetFixTest, ResetRunsOnePromptAndReadsItsOutcome) {
    struct Case {
        qvtest::Result answer;
        std::string result;
    };
    const std::string longError = "  execution error: " + std::string(200, 'e') + "\n";
    const std::vector<Case> cases = {
        {qvtest::ok(qvtest::rootRan()), ""},
        {qvtest::failed(1, "0:5: execution error: User canceled. (-128)\n"), "cancelled"},
        {qvtest::failed(1, "\n  networksetup: not permitted \n"), "The settings could not be reset: networksetup: not permitted"},
        {qvtest::failed(1, longError), "The settings could not be reset: " + platform::trimWhitespace(longError.substr(0, 160))},
    };
    for (const auto& c : cases) {
        qvtest::ScopedRunner r;
        r->onTool("/usr/bin/osascript", c.answer);
        EXPECT_EQ(MacNetFix::resetNetwork(kReset), c.result);
        auto calls = r->callsTo("/usr/bin/osascript");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].timeout, 120);
        EXPECT_EQ(calls[0].environment->at("QVADM_SCRIPT"), MacNetFix::resetScript(kReset));
    }
}

} // namespace
