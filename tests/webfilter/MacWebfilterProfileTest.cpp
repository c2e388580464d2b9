// The web-filter profile and its block-page certificate against the fake provider server, with
// `security` answered by the scripted runner and the alerts read through the UI driver.
#include "DnsProxyTestUtil.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "platform/Crypto.h"
#include "platform/HttpTransport.h"
#include "support/FakeProviderServer.h"
#include "support/FileSettings.h"
#include "support/PlatformSandbox.h"
#include "support/RootAppleScript.h"
#include "support/ScriptedRunner.h"
#include "support/UiDriver.h"
#include "support/VirtualTime.h"
#include "webfilter/MacWebfilterProfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

using dnstest::get;
using dnstest::put;
using qvtest::FakeReply;
namespace P = MacWebfilterProfile;

const std::string kDer = std::string("\x30\x82\x01\x0a\x02\x82\x01\x01\x00\xc4", 10) + "block-page-root";
const std::string kSecurity = "/usr/bin/security";
const std::string kTrustCheck = "/usr/bin/security dump-trust-settings -d 2>/dev/null | grep -q 'QV Filtering Root CA'";

// A profile with these payloads, each (type, certificate bytes or nothing).
std::string profile(const std::vector<std::pair<std::string, std::optional<std::string>>>& payloads) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<plist version=\"1.0\"><dict><key>PayloadContent</key><array>";
    for (const auto& [type, der] : payloads) {
        x += "<dict><key>PayloadType</key><string>" + type + "</string>";
        if (der) x += "<key>PayloadContent</key><data>" + platform::crypto::base64Encode(*der) + "</data>";
        x += "</dict>";
    }
    return x + "</array><key>PayloadType</key><string>Configuration</string></dict></plist>\n";
}
const std::string kDnsPayload = "com.apple.dnsSettings.managed";
const std::string kWithCa = profile({{kDnsPayload, std::nullopt}, {"com.apple.security.root", kDer}});
const std::string kWithoutCa = profile({{kDnsPayload, std::nullopt}});

class ProfileTest : public ::testing::Test {
protected:
    PlatformSandbox sandbox;
    VirtualTime vt;
    std::shared_ptr<qvtest::UiDriver> ui = qvtest::UiDriver::install();
    qvtest::ScopedRunner runner;
    qvtest::FakeProviderServer server;
    std::string tmp;
    std::vector<double> sleeps;
    int done = 0;
    std::vector<std::string> certsSeen;  // what the temporary file held while `security` ran

    void SetUp() override {
        tmp = sandbox.tempDir() + "/tmp";
        std::filesystem::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        ::Config::setServer(server.baseUrl());
        Keychain::setKey("tray-key-1");
        ui->allowUnscriptedAlerts();
        ui->setNotificationPermission(true);
        ui->requestNotificationPermission(true, true, [](bool) {});
        P::setSleepForTests([this](double s) { sleeps.push_back(s); });
        P::forgetTrust();
        serve(kWithCa);
    }
    void TearDown() override {
        P::setSleepForTests(nullptr);
        P::forgetTrust();
        unsetenv("TMPDIR");
    }

    void serve(const std::string& body, int status = 200) {
        server.reply("POST", P::profilePath, FakeReply::raw(body, "application/x-apple-aspen-config", status));
    }
    // `security add-trusted-cert` answers this, after noting the certificate it was given.
    void security(qvtest::Result answer) {
        runner->onTool(kSecurity, [this, answer](const platform::Command& c) {
            std::string der;
            if (!c.args.empty()) platform::readFile(c.args.back(), der);
            certsSeen.push_back(der);
            return answer;
        });
    }
    std::function<void()> onDone() {
        return [this] { ++done; };
    }
    bool tempIsEmpty() { return std::filesystem::is_empty(tmp); }
    std::vector<std::pair<std::string, std::string>> alerts() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& a : ui->alerts()) out.emplace_back(a.message, a.informative);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> notices() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& n : ui->posted()) out.emplace_back(n.title, n.body);
        return out;
    }
    std::string downloaded() { return get("~/Downloads/QV-Web-Filtering.mobileconfig"); }
};

using Texts = std::vector<std::pair<std::string, std::string>>;

TEST_F(ProfileTest, RequestCarriesExactlyTheFiveHeadersAndAnEmptyObject) {
    auto f = P::fetchProfileXml();
    ASSERT_TRUE(f.xml);
    EXPECT_EQ(*f.xml, kWithCa);
    auto rq = server.requestsTo(P::profilePath);
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].method, "POST");
    EXPECT_EQ(rq[0].body, "{}");
    EXPECT_EQ(rq[0].header("authorization"), "Bearer tray-key-1");
    EXPECT_EQ(rq[0].header("user-agent"), "VA-DUR-Ori/1.37.66");
    EXPECT_EQ(rq[0].header("accept"), "application/x-apple-aspen-config");
    EXPECT_EQ(rq[0].header("content-type"), "application/json");
    EXPECT_EQ(rq[0].header("cache-control"), "no-cache");
    EXPECT_EQ(get("~/qv-webfilter-install.txt"), "[2023-11-14 22:13:20 +0000] POST " + server.baseUrl() +
                                                     P::profilePath + " -> HTTP 200, " + std::to_string(kWithCa.size()) +
                                                     " bytes\n");
}

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::string reason;
};

TEST_F(ProfileTest, ReplyTableForTheDownload) {
    const std::vector<ReplyCase> cases = {
        {"404 with a reason", 404, "Web filtering is not enabled for this device.",
         "Web filtering is not enabled for this device."},
        {"404 without a body", 404, "", "The server returned HTTP 404. See ~/qv-webfilter-install.txt."},
        {"empty 200", 200, "", "The server returned HTTP 200. See ~/qv-webfilter-install.txt."},
        {"500", 500, "oops", "The server returned HTTP 500. See ~/qv-webfilter-install.txt."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.body, c.status);
        P::downloadAndInstall(onDone());
        vt.runUntilIdle();
        EXPECT_EQ(notices().back(), (std::pair<std::string, std::string>{"Could not download the web filter profile", c.reason}));
    }
    EXPECT_EQ(done, 0) << "onDone runs only after a saved profile";
    EXPECT_FALSE(dnstest::present("~/Downloads/QV-Web-Filtering.mobileconfig"));
    EXPECT_TRUE(runner->calls().empty());
}

TEST_F(ProfileTest, WithoutAKeyOrASafeAddressNothingIsSent) {
    Keychain::setKey(std::nullopt);
    P::downloadAndInstall(onDone());
    vt.runUntilIdle();
    EXPECT_EQ(notices(), (Texts{{"Could not download the web filter profile", "Sign in to DA VEV first, then try again."}}));
    EXPECT_TRUE(server.requests().empty());

    // The bearer key never goes to plain http away from this machine.
    struct Refuse : platform::HttpTransport {
        int started = 0;
        std::shared_ptr<platform::HttpTask> start(const platform::HttpRequest&, std::function<void(platform::HttpResponse)>) override {
            ++started;
            return nullptr;
        }
    };
    auto refuse = std::make_shared<Refuse>();
    auto previous = platform::setHttpTransport(refuse);
    Keychain::setKey("tray-key-1");
    ::Config::setServer("http://filter.quorvell.example");
    EXPECT_EQ(P::fetchProfileXml().reason, "Could not reach the QV server.");
    ::Config::setServer("https://bad host");
    EXPECT_EQ(P::fetchProfileXml().reason, "Bad server address 'https://bad host'.");
    {
        // Settings that have never been read name no server: the built-in one is not asked.
        qvtest::FileSettings settings("com.quorvell.agent");
        settings.write({{::Config::serverKey, "https://filter.quorvell.example"}});
        settings.failReads(EIO);
        EXPECT_EQ(P::fetchProfileXml().reason, "The settings cannot be read just now. Try again in a minute.");
    }
    platform::setHttpTransport(previous);
    EXPECT_EQ(refuse->started, 0);
}

TEST_F(ProfileTest, DownloadSavesTrustsAndOpensTheProfile) {
    security(qvtest::ok());
    P::downloadAndInstall(onDone());
    vt.runUntilIdle();
    EXPECT_EQ(downloaded(), kWithCa);
    auto calls = runner->callsTo(kSecurity);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, 180);
    const std::string file = calls[0].args.back();
    EXPECT_EQ((std::vector<std::string>(calls[0].args.begin(), calls[0].args.end() - 1)),
              (std::vector<std::string>{"add-trusted-cert", "-d", "-r", "trustRoot", "-k",
                                        "/Library/Keychains/System.keychain"}));
    EXPECT_EQ(file.rfind(tmp + "/qv-filtering-ca-", 0), 0u);
    EXPECT_EQ(file.substr(file.size() - 4), ".cer");
    EXPECT_EQ(certsSeen, std::vector<std::string>{kDer});
    EXPECT_TRUE(tempIsEmpty());
    EXPECT_EQ(ui->openedUrls(), std::vector<std::string>{"file://" + platform::path("~/Downloads/QV-Web-Filtering.mobileconfig")});
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(notices().empty());
}

TEST_F(ProfileTest, DownloadWithoutACertificateStillOpensTheProfile) {
    serve(kWithoutCa);
    P::downloadAndInstall(onDone());
    vt.runUntilIdle();
    EXPECT_EQ(downloaded(), kWithoutCa);
    EXPECT_TRUE(runner->calls().empty());
    EXPECT_NE(get("~/qv-webfilter-install.txt")
                  .find("CA trust: no certificate payload in the profile (block-page CA not configured) — skipping"),
              std::string::npos);
    EXPECT_EQ(ui->openedUrls().size(), 1u);
    EXPECT_EQ(done, 1);
}

TEST_F(ProfileTest, PayloadsAreReadInOrder) {
    const std::string emptyThenFull =
        profile({{"com.apple.security.pem", std::string()}, {"com.apple.security.pkcs1", kDer}});
    EXPECT_EQ(P::extractCaDer(emptyThenFull), kDer);
    EXPECT_EQ(P::trustEmbeddedCa(emptyThenFull).outcome, P::CertOutcome::noCa);
    EXPECT_EQ(P::extractCaDer(kWithCa), kDer);
    EXPECT_FALSE(P::extractCaDer(kWithoutCa));
    EXPECT_FALSE(P::extractCaDer("not a plist"));
    auto unreadable = P::trustEmbeddedCa("not a plist");
    EXPECT_EQ(unreadable.outcome, P::CertOutcome::failed);
    EXPECT_EQ(unreadable.message, "The web-filter profile could not be read.");
    EXPECT_TRUE(runner->calls().empty());
}

// libplist's own string accessor aborts on a NUL inside a string; the server sends what it likes.
TEST_F(ProfileTest, ANulInsideAPayloadTypeRefusesTheProfileWithoutEndingTheTray) {
    const std::string nul("a\0b", 3);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"alone", profile({{nul, std::nullopt}})},
        {"before the certificate", profile({{nul, std::nullopt}, {"com.apple.security.root", kDer}})},
        {"after the certificate", profile({{"com.apple.security.root", kDer}, {nul, std::nullopt}})},
        {"a certificate type with a NUL after it",
         profile({{"com.apple.security.root" + std::string(1, '\0'), kDer}})},
    };
    security(qvtest::ok());
    for (const auto& [name, xml] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(P::extractCaDer(xml));
        auto refused = P::trustEmbeddedCa(xml);
        EXPECT_EQ(refused.outcome, P::CertOutcome::failed);
        EXPECT_EQ(refused.message, "The web-filter profile could not be read.");
    }
    // The same from the server, through the download.
    serve(cases[1].second);
    P::downloadAndInstall(onDone());
    vt.runUntilIdle();
    EXPECT_EQ(done, 1);
    EXPECT_NE(get("~/qv-webfilter-install.txt").find("CA trust: could not parse the profile — skipping"),
              std::string::npos);
    EXPECT_TRUE(runner->calls().empty());
}

struct SecurityCase {
    const char* name;
    qvtest::Result answer;
    Texts alerts;
};

TEST_F(ProfileTest, CertificateFixAlertsByWhatSecurityAnswers) {
    const std::string tail = "\n\nTry again and enter an administrator password at the macOS prompt.";
    const std::vector<SecurityCase> cases = {
        {"trusted", qvtest::ok(),
         {{"Block-page certificate fixed",
           "Blocked websites will now show the Quorvell block page instead of a certificate warning."}}},
        {"prompt cancelled (-128)", qvtest::failed(1, "SecTrustSettingsSetTrustSettings: execution error: User canceled. (-128)"), {}},
        {"prompt cancelled (word)", qvtest::failed(1, "The authorization was Cancelled by the user."), {}},
        {"refused", qvtest::failed(1, "  SecTrustSettingsSetTrustSettings: The authorization was denied.\n"),
         {{"Could not fix the certificate",
           "macOS did not apply the change.\n\nSecTrustSettingsSetTrustSettings: The authorization was denied." + tail}}},
        {"error on standard output only", qvtest::failed(2, "", "bad cert\n"),
         {{"Could not fix the certificate", "macOS did not apply the change.\n\nbad cert" + tail}}},
        {"silent failure", qvtest::failed(3),
         {{"Could not fix the certificate",
           "macOS did not apply the change.\n\nmacOS would not set the certificate trust (code 3)." + tail}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedRunner r;
        ui = nullptr;
        ui = qvtest::UiDriver::install();
        ui->allowUnscriptedAlerts();
        r->onTool(kSecurity, c.answer);
        done = 0;
        P::trustCaOnly(onDone());
        vt.runUntilIdle();
        EXPECT_EQ(alerts(), c.alerts);
        EXPECT_EQ(done, 1);
        EXPECT_TRUE(tempIsEmpty());
    }
}

TEST_F(ProfileTest, CertificateFixWithNothingToFixOrNoProfile) {
    serve(kWithoutCa);
    P::trustCaOnly(onDone());
    vt.runUntilIdle();
    serve("", 404);
    P::trustCaOnly(onDone());
    vt.runUntilIdle();
    EXPECT_EQ(alerts(), (Texts{{"Nothing to fix",
                                "Web filtering is on, and this Mac has no separate block-page certificate that needs "
                                "trusting."},
                               {"Could not fix the certificate",
                                "The server returned HTTP 404. See ~/qv-webfilter-install.txt."}}));
    EXPECT_EQ(done, 2);
}

class WithForwarder : public ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        put(MacDnsProxy::plistPath(), std::string("<plist><!-- ") + MacDnsProxy::installMarker + " --></plist>");
        put(MacDnsProxy::statePath(), R"({"on":true,"doh_url":"https://dns.filter.quorvell.example/q"})");
        runner->onTool("/usr/bin/osascript", qvtest::ok(qvtest::rootRan()));
    }
    std::string promptScript() {
        auto calls = runner->callsTo("/usr/bin/osascript");
        return calls.empty() || !calls.back().environment ? "" : calls.back().environment->at("QVADM_SCRIPT");
    }
};

TEST_F(WithForwarder, RootTrustsTheCertificateThroughItsOwnRootOnlyCopy) {
    runner->onSh(kTrustCheck, qvtest::failed(1)).once();
    runner->onSh(kTrustCheck, qvtest::failed(1)).once();
    runner->onSh(kTrustCheck, qvtest::ok());
    P::trustCaOnly(onDone());
    vt.runUntilIdle();
    const std::string b64 = platform::crypto::base64Encode(kDer);
    EXPECT_EQ(nlohmann::json::parse(get(MacDnsProxy::statePath()))["ca"], b64);
    EXPECT_EQ(promptScript(), MacDnsProxy::caScript(b64)) << "placed through the administrator prompt";
    EXPECT_TRUE(runner->callsTo(kSecurity).empty()) << "no add-trusted-cert of its own";
    EXPECT_EQ(runner->callsTo("/bin/sh").size(), 3u);
    EXPECT_EQ(sleeps, (std::vector<double>{1, 1}));
    EXPECT_EQ(alerts(), (Texts{{"Block-page certificate fixed",
                                "Blocked websites will now show the Quorvell block page instead of a certificate "
                                "warning."}}));
    EXPECT_EQ(done, 1);
    // The next menu build checks afresh.
    runner->onSh(kTrustCheck, qvtest::ok());
    P::caTrusted();
    EXPECT_EQ(runner->callsTo("/bin/sh").size(), 4u);
}

TEST_F(WithForwarder, NotYetTrustedAfterEightChecksSaysItIsOnItsWay) {
    runner->onSh(kTrustCheck, qvtest::failed(1));
    P::trustCaOnly(onDone());
    vt.runUntilIdle();
    EXPECT_EQ(runner->callsTo("/bin/sh").size(), 8u);
    EXPECT_EQ(sleeps, std::vector<double>(8, 1));
    EXPECT_EQ(alerts(), (Texts{{"Fixing the certificate…",
                                "The web filter is applying the certificate; it takes effect within a minute once the "
                                "filter is running. If blocked pages still show a warning after that, let IT know."}}));
}

TEST_F(WithForwarder, WithoutACertificateFallsBackToNothingToFix) {
    serve(kWithoutCa);
    P::trustCaOnly(onDone());
    vt.runUntilIdle();
    EXPECT_EQ(alerts().at(0).first, "Nothing to fix");
    EXPECT_TRUE(runner->callsTo("/usr/bin/osascript").empty());
}

TEST_F(WithForwarder, HandCaToDaemonStoresTheCertificateForRoot) {
    P::handCaToDaemon();
    EXPECT_EQ(nlohmann::json::parse(get(MacDnsProxy::statePath()))["ca"], platform::crypto::base64Encode(kDer));
    EXPECT_NE(get("~/qv-webfilter-install.txt").find("handCaToDaemon: CA handed to the root daemon to trust"),
              std::string::npos);
    serve("", 404);
    P::handCaToDaemon();
    EXPECT_EQ(runner->callsTo("/usr/bin/osascript").size(), 1u) << "nothing fetched, nothing handed";
    EXPECT_TRUE(ui->alerts().empty());
}

TEST_F(ProfileTest, TrustCheckIsCachedForSixtySeconds) {
    runner->onSh(kTrustCheck, qvtest::ok());
    EXPECT_TRUE(P::caTrusted());
    vt.advance(10);
    EXPECT_TRUE(P::caTrusted());
    EXPECT_EQ(runner->calls().size(), 1u);
    vt.advance(50);
    qvtest::ScopedRunner fresh;  // a minute on, the check runs again
    fresh->onSh(kTrustCheck, qvtest::failed(1));
    EXPECT_FALSE(P::caTrusted());
    EXPECT_EQ(fresh->calls().size(), 1u);
}

} // namespace
