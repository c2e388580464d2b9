// Installing, removing and handing the certificate over through the administrator prompt.
#include "DnsProxyTestUtil.h"
#include "platform/Crypto.h"
#include "support/PlatformSandbox.h"
#include "support/ScriptedRunner.h"

#include <gtest/gtest.h>

#include <regex>

using namespace MacDnsProxy;
using namespace dnstest;

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

class Install : public ::testing::Test {
protected:
    void SetUp() override { makeBase(); }
    PlatformSandbox sb;  // runs as user 501 "alice": the prompt goes through osascript
    qvtest::ScopedRunner runner;

    // The script of the one administrator prompt that ran.
    std::string promptScript() {
        auto calls = runner->callsTo("/usr/bin/osascript");
        if (calls.size() != 1 || !calls[0].environment) return "";
        return calls[0].environment->at("QVADM_SCRIPT");
    }
};

TEST_F(Install, ScriptByteForByte) {
    const std::string expected = R"S(#!/bin/sh
set -e
# The web filter moves from the configuration profile to the local DNS forwarder: the old
# profile goes, the forwarder and its guard become launchd daemons, and the tray steers
# them through state.json.
/usr/bin/profiles remove -identifier uk.qvmssp.webfilter 2>/dev/null || true
BASE="@ROOT@/Library/Application Support/Quorvell/qvdns"
/bin/mkdir -p "$BASE"
/bin/cat > "$BASE/state.json" <<'QVST'
{"doh_url":"https://doh.example/q","on":true,"resolver_ip":""}
QVST
/bin/cat > "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist" <<'QVPL'
<?xml version="1.0" encoding="UTF-8"?>
<!-- qvdns-v7 -->
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.quorvell.qvdns</string>
  <key>ProgramArguments</key><array><string>/Applications/Q &amp; A&#10;QVPL.app/Contents/MacOS/agent</string><string>--dns-proxy</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>ProcessType</key><string>Background</string>
</dict></plist>
QVPL
/bin/cat > "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist" <<'QVGUARD'
<?xml version="1.0" encoding="UTF-8"?>
<!-- qvdns-v7 -->
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key><string>com.quorvell.qvdns-guard</string>
  <key>ProgramArguments</key><array><string>/Applications/Q &amp; A&#10;QVPL.app/Contents/MacOS/agent</string><string>--dns-guard</string></array>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>ProcessType</key><string>Background</string>
</dict></plist>
QVGUARD
/usr/sbin/chown root:wheel "$BASE" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist"
/bin/chmod 755 "$BASE"
/bin/chmod 644 "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist" "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist"
/usr/sbin/chown 'o'\''brien' "$BASE/state.json"
/bin/chmod 644 "$BASE/state.json"
/bin/launchctl bootout system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist" 2>/dev/null || true
/bin/launchctl bootstrap system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns.plist"
/bin/launchctl bootout system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist" 2>/dev/null || true
/bin/launchctl bootstrap system "@ROOT@/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist"
)S";
    const std::string script = installScript("/Applications/Q & A\nQVPL.app/Contents/MacOS/agent",
                                             R"({"doh_url":"https://doh.example/q","on":true,"resolver_ip":""})", "o'brien");
    EXPECT_EQ(script, replaceAll(expected, "@ROOT@", sb.root()));
}

TEST_F(Install, ApplyRewritesTheFileWithoutAPrompt) {
    put(plistPath(), launchdPlist(label(), "/x", "--dns-proxy"));
    put(statePath(), R"({"on":false,"ca":"QUJD"})");
    EXPECT_EQ(apply(true, "https://doh.example/q", "10.0.0.1"), "");
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_TRUE(readState().on);
    EXPECT_EQ(readState().ca, "QUJD");
}

TEST_F(Install, ApplyInstallsWhenMissingStaleOrNotWritable) {
    struct Case {
        const char* name;
        bool plist, stale, state;
    } cases[] = {{"not installed", false, false, false},
                 {"older install", true, true, true},
                 {"file of another user or gone", true, false, false}};
    for (const auto& c : cases) {
        qvtest::ScopedRunner r;
        ::unlink(local(plistPath()).c_str());
        ::unlink(local(statePath()).c_str());
        if (c.plist) put(plistPath(), c.stale ? "<!-- qvdns-v6 -->" : launchdPlist(label(), "/x", "--dns-proxy"));
        if (c.state) put(statePath(), "{}");
        r->on({"/usr/bin/osascript", "-e",
               "set s to (system attribute \"QVADM_SCRIPT\")\n"
               "do shell script \"/bin/sh -c \" & (quoted form of s) with administrator privileges"},
              qvtest::ok());
        EXPECT_EQ(apply(true, "https://doh.example/q", ""), "") << c.name;
        auto calls = r->callsTo("/usr/bin/osascript");
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(calls[0].timeout, 90);
        const std::string script = calls[0].environment->at("QVADM_SCRIPT");
        EXPECT_NE(script.find(R"({"doh_url":"https://doh.example/q","on":true,"resolver_ip":""})"), std::string::npos);
        EXPECT_NE(script.find("/usr/sbin/chown 'alice' \"$BASE/state.json\""), std::string::npos);
    }
}

TEST_F(Install, PromptOutcomes) {
    const std::string longErr = "execution error: " + std::string(300, 'e');
    struct Case {
        platform::CommandResult result;
        std::string message;
    } cases[] = {
        {qvtest::failed(1, "0:12: execution error: User canceled. (-128)"), "DNS filter setup was cancelled."},
        {qvtest::failed(1, longErr), "Could not set up the DNS filter: " + longErr.substr(0, 160)},
        {qvtest::timedOut(), "Could not set up the DNS filter: "},
    };
    for (const auto& c : cases) {
        qvtest::ScopedRunner r;
        r->onShMatching(".*", qvtest::ok());
        r->on({"/usr/bin/osascript", "-e",
               "set s to (system attribute \"QVADM_SCRIPT\")\n"
               "do shell script \"/bin/sh -c \" & (quoted form of s) with administrator privileges"},
              c.result);
        EXPECT_EQ(install(true, "https://doh.example/q", ""), c.message);
    }
}

TEST_F(Install, RemoveQuotesEveryServiceName) {
    runner->on({"/usr/sbin/networksetup", "-listallnetworkservices"},
               qvtest::ok("An asterisk (*) denotes that a network service is disabled.\nBob's Wi-Fi\n*Off\nUSB LAN $(x)\n"));
    runner->on({"/usr/bin/osascript", "-e",
                "set s to (system attribute \"QVADM_SCRIPT\")\n"
                "do shell script \"/bin/sh -c \" & (quoted form of s) with administrator privileges"},
               qvtest::failed(1, "User canceled. (-128)"));
    EXPECT_EQ(remove(), "Cancelled.");
    const std::string script = promptScript();
    const std::string root = sb.root();
    EXPECT_EQ(script, "#!/bin/sh\n"
                      "/bin/launchctl bootout system \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns.plist\" 2>/dev/null || true\n"
                      "/bin/rm -f \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns.plist\"\n"
                      "/bin/launchctl bootout system \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist\" 2>/dev/null || true\n"
                      "/bin/rm -f \"" + root + "/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist\"\n"
                      "/usr/sbin/networksetup -setdnsservers 'Bob'\\''s Wi-Fi' empty 2>/dev/null || true\n"
                      "/usr/sbin/networksetup -setdnsservers 'USB LAN $(x)' empty 2>/dev/null || true\n"
                      "/bin/rm -rf \"" + root + "/Library/Application Support/Quorvell/qvdns\"\n");
}

TEST_F(Install, CertificateGoesToARootOnlyFileThroughOnePrompt) {
    put(statePath(), R"({"on":true,"doh_url":"https://doh.example/q","keep":1})");
    const std::string b64 = platform::crypto::base64Encode(std::string("\x30\x82\x01\x0a", 4));
    runner->on({"/usr/bin/osascript", "-e",
                "set s to (system attribute \"QVADM_SCRIPT\")\n"
                "do shell script \"/bin/sh -c \" & (quoted form of s) with administrator privileges"},
               qvtest::ok());
    EXPECT_TRUE(setCa(b64));
    auto j = nlohmann::json::parse(get(statePath()));
    EXPECT_EQ(j["ca"], b64) << "state.json keeps its format";
    EXPECT_EQ(j["keep"], 1);
    EXPECT_EQ(promptScript(), "#!/bin/sh\nset -e\nBASE=\"" + local(base()) +
                                  "\"\n/bin/rm -f \"$BASE/ca.b64.new\"\n/bin/cat > \"$BASE/ca.b64.new\" <<'QVCA'\n" + b64 +
                                  "\nQVCA\n/usr/sbin/chown root:wheel \"$BASE/ca.b64.new\"\n/bin/chmod 644 \"$BASE/ca.b64.new\"\n"
                                  "/bin/mv -f \"$BASE/ca.b64.new\" \"$BASE/ca.b64\"\n");

    qvtest::ScopedRunner none;  // any prompt now fails the test
    EXPECT_FALSE(setCa("not base64\nQVCA\nrm -rf /"));
    EXPECT_EQ(nlohmann::json::parse(get(statePath()))["ca"], b64);
}

} // namespace
