// The security check with its FileVault offer, the quick scan and the phishing report.
#include "tray/FixTestEnv.h"

#include "main/Brand.h"
#include "platform/Paths.h"

#include <fstream>
#include <sstream>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace traytest {
namespace {

using State = SecureFixFeature::State;
using Item = SecureFixFeature::Item;

struct FakeSecureFix : SecureFixFeature {
    std::mutex m;
    std::vector<Item> items, after;  // `after`: what the check reads once the fix ran
    std::vector<std::pair<std::string, std::string>> exceptionMap;
    std::string turnOnResult;
    FileVaultResult fileVault{true, "ABCD-EFGH-IJKL-MNOP-QRST-UVWX", "FileVault is on."};
    bool escrowOk = true;
    std::vector<std::string> log;
    int checks = 0;
    std::vector<Item> check(const std::vector<std::pair<std::string, std::string>>& ex) override {
        std::lock_guard g(m);
        log.push_back("check " + std::to_string(ex.size()));
        return checks++ == 0 ? items : after;
    }
    std::vector<std::pair<std::string, std::string>> exceptions(const std::string& key) override {
        std::lock_guard g(m);
        log.push_back("exceptions " + key);
        return exceptionMap;
    }
    std::string turnOn(const std::vector<Item>& its) override {
        std::lock_guard g(m);
        std::string ids;
        for (const auto& i : its) ids += i.id + ",";
        log.push_back("turnOn " + ids);
        return turnOnResult;
    }
    FileVaultResult enableFileVault(const std::string& user, const std::string& password) override {
        std::lock_guard g(m);
        log.push_back("enableFileVault " + user + " " + password);
        return fileVault;
    }
    bool escrow(const std::string& recoveryKey, const std::string& key) override {
        std::lock_guard g(m);
        log.push_back("escrow " + recoveryKey + " " + key);
        return escrowOk;
    }
};

Item on(const std::string& id, const std::string& label) { return {id, id, label, State::on, "", "On."}; }
Item off(const std::string& id, const std::string& label, const std::string& detail) {
    return {id, id, label, State::off, "", detail};
}
const Item kFirewallOff = off("firewall", "Firewall", "The firewall is off");
const Item kGatekeeperOff = off("gatekeeper", "Gatekeeper", "Apps from anywhere can open");
const Item kFileVaultOff = off("filevault", "FileVault", "The disk is not encrypted");
const Item kSipProblem{"sip", "sip", "System Integrity Protection", State::problem,
                       "Turn it back on from Recovery (csrutil enable).", "It is switched off"};

class FixSecurityTest : public FixTest {
protected:
    std::shared_ptr<FakeSecureFix> secure = std::make_shared<FakeSecureFix>();
    void SetUp() override {
        FixTest::SetUp();
        extras = [this](TrayFeatures& f) { f.secureFix = secure; };
        sb.system().user = "alice";
    }
    platform::Alert checkWith(int button) {
        ui->answerNextAlert(button);
        runFix("fixSecureCheck");
        return ui->alerts().back();
    }
    std::string remoteLog() {
        std::ifstream in(platform::path("~/Library/Logs/ZIZODAred-remote.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> results() {
        std::vector<std::string> out;
        for (const auto& r : reports()) out.push_back(r["result"]);
        return out;
    }
};

TEST_F(FixSecurityTest, EveryItemOn) {
    secure->items = {on("firewall", "Firewall"), on("filevault", "FileVault")};
    start();
    auto a = checkWith(platform::alertFirstButton);
    EXPECT_EQ(a.message, "Your Mac’s protections are on");
    EXPECT_EQ(a.informative, "✓ Firewall: on\n✓ FileVault: on");
    EXPECT_THAT(a.buttons, ElementsAre("Close"));
    EXPECT_THAT(results(), ElementsAre("Every protection checked is on."));
    EXPECT_THAT(secure->log, ElementsAre("exceptions tk-fix", "check 0"));
}

TEST_F(FixSecurityTest, OnlyFileVaultOffGoesStraightToTheOffer) {
    secure->items = {on("firewall", "Firewall"), kFileVaultOff};
    start();
    ui->answerNextAlert(platform::alertFirstButton);
    ui->answerNextAlert(platform::alertSecondButton);  // "Not now"
    runFix("fixSecureCheck");
    ASSERT_EQ(ui->alerts().size(), 2u);
    auto a = ui->alerts()[0];
    EXPECT_EQ(a.message, "1 protection is off");
    EXPECT_EQ(a.informative, "✓ Firewall: on\n✗ FileVault: The disk is not encrypted (offered next)");
    EXPECT_THAT(a.buttons, ElementsAre("Turn on FileVault…", "Cancel"));
    auto offer = ui->alerts()[1];
    EXPECT_EQ(offer.message, "Turn on FileVault?");
    EXPECT_THAT(offer.informative, HasSubstr("Enter your Mac password for “alice”."));
    EXPECT_THAT(offer.buttons, ElementsAre("Turn on FileVault", "Not now"));
    ASSERT_EQ(offer.fields.size(), 1u);
    EXPECT_EQ(offer.fields[0].kind, platform::AlertField::Kind::Secure);
    EXPECT_EQ(offer.fields[0].placeholder, "Your Mac password");
    EXPECT_EQ(offer.fields[0].width, 260);
    EXPECT_TRUE(offer.fields[0].focused);
    EXPECT_THAT(fixBodies(), IsEmpty());
    EXPECT_THAT(secure->log, ElementsAre("exceptions tk-fix", "check 0"));  // no administrator prompt
    EXPECT_THAT(results(), ElementsAre("FileVault: The disk is not encrypted. FileVault left off."));
}

TEST_F(FixSecurityTest, ExceptedItemsAreNotCounted) {
    secure->items = {{"firewall", "fw", "Firewall", State::excepted, "Managed by the router", "Off"},
                     {"stealth", "st", "Stealth mode", State::excepted, "", "Off"}};
    start();
    auto a = checkWith(platform::alertFirstButton);
    EXPECT_EQ(a.message, "Your Mac’s protections are on");
    EXPECT_EQ(a.informative, "– Firewall: allowed off (exception: Managed by the router)\n– Stealth mode: allowed off "
                             "(exception: set in DO DUV)");
    EXPECT_THAT(results(),
                ElementsAre("Firewall: allowed off (Managed by the router); Stealth mode: allowed off ()."));
}

TEST_F(FixSecurityTest, AProblemOffersATicketAndIsNeverFixed) {
    secure->items = {kSipProblem, kFirewallOff};
    start();
    auto a = checkWith(platform::alertThirdButton);
    EXPECT_EQ(a.message, "2 protections are off");
    EXPECT_THAT(a.informative, HasSubstr("✗ System Integrity Protection: It is switched off. Turn it back on from "
                                         "Recovery (csrutil enable).\n✗ Firewall: The firewall is off\n\nTurn them back "
                                         "on? macOS asks for an administrator’s password once. Web filtering is not "
                                         "affected."));
    EXPECT_THAT(a.buttons, ElementsAre("Turn them back on", "Cancel", "Log a ticket"));
    EXPECT_THAT(ui->openedUrls(), ElementsAre(server.baseUrl() + "/admin/qvpsa/new"));
    EXPECT_THAT(results(), ElementsAre("System Integrity Protection: It is switched off; Firewall: The firewall is "
                                       "off. Left as it was."));
    EXPECT_THAT(secure->log, Not(testing::Contains(testing::StartsWith("turnOn"))));
}

TEST_F(FixSecurityTest, TheFixThenFileVaultDeclined) {
    secure->items = {kFirewallOff, kGatekeeperOff, kFileVaultOff};
    secure->after = {on("firewall", "Firewall"), kGatekeeperOff, kFileVaultOff};
    start();
    ui->answerNextAlert(platform::alertFirstButton);
    ui->answerNextAlert(platform::alertSecondButton);
    runFix("fixSecureCheck");
    const std::string fixText = "Some settings didn’t change (they may be set by your organisation’s management "
                                "profile): Gatekeeper.";
    EXPECT_THAT(fixBodies(), ElementsAre(fixText));
    EXPECT_THAT(secure->log, ElementsAre("exceptions tk-fix", "check 0", "turnOn firewall,gatekeeper,", "check 0"));
    EXPECT_THAT(results(), ElementsAre("Firewall: The firewall is off; Gatekeeper: Apps from anywhere can open; "
                                       "FileVault: The disk is not encrypted. " + fixText + " FileVault left off."));
}

TEST_F(FixSecurityTest, FixOutcomes) {
    struct Case {
        std::string turnOn;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"", "Turned back on: Firewall, Gatekeeper."},
                                           {"cancelled", "Settings left as they were (cancelled)."},
                                           {"The settings could not be changed: denied",
                                            "The settings could not be changed: denied"}}) {
        SCOPED_TRACE(c.turnOn);
        secure->checks = 0;
        secure->items = {kFirewallOff, kGatekeeperOff};
        secure->after = {on("firewall", "Firewall"), on("gatekeeper", "Gatekeeper")};
        secure->turnOnResult = c.turnOn;
        if (!app) start();
        server.clearRequests();
        checkWith(platform::alertFirstButton);
        EXPECT_EQ(fixBodies().back(), c.text);
        EXPECT_THAT(results(), ElementsAre("Firewall: The firewall is off; Gatekeeper: Apps from anywhere can open. " +
                                           c.text));
    }
}

TEST_F(FixSecurityTest, FileVaultStepOutcomesKeepThePasswordAndKeyOutOfReports) {
    const std::string password = "s3cret-Pa55";
    const std::string rk = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX";
    const std::string on = "FileVault is on and encrypting in the background (a restart may be needed to finish).";
    struct Case {
        std::string name;
        SecureFixFeature::FileVaultResult result;
        bool escrow;
        std::string message;
        bool keyAlert;
    };
    const std::vector<Case> cases = {
        {"escrowed", {true, rk, "FileVault is on."}, true, on + " Its recovery key is stored safely with Quorvell.",
         false},
        {"escrow failed", {true, rk, "FileVault is on."}, false,
         on + " The recovery key couldn’t be sent to Quorvell — write it down and keep it safe.", true},
        {"no key returned", {true, "", "FileVault is on."}, true,
         on + " The recovery key wasn’t returned, so Quorvell will collect one.", false},
        {"declined", {false, "", "cancelled"}, true, "FileVault left off (cancelled).", false},
        {"wrong password", {false, "", "macOS didn’t accept that password."}, true,
         "macOS didn’t accept that password.", false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secure->checks = 0;
        secure->items = {kFileVaultOff};
        secure->fileVault = c.result;
        secure->escrowOk = c.escrow;
        secure->log.clear();
        server.clearRequests();
        const size_t notes = fixBodies().size(), alerts = ui->alerts().size();
        ui->answerNextAlert(platform::alertFirstButton);
        ui->answerNextAlert(platform::alertFirstButton, {password});
        if (c.keyAlert) ui->answerNextAlert(platform::alertFirstButton);
        runFix("fixSecureCheck");
        EXPECT_THAT(secure->log, testing::Contains("enableFileVault alice " + password));
        if (c.result.ok && !c.result.recoveryKey.empty()) {
            EXPECT_THAT(secure->log, testing::Contains("escrow " + rk + " tk-fix"));
        }
        ASSERT_EQ(ui->alerts().size(), alerts + (c.keyAlert ? 3 : 2));
        if (c.keyAlert) {
            const auto k = ui->alerts().back();
            EXPECT_EQ(k.message, "Write down your FileVault recovery key");
            EXPECT_EQ(k.informative, c.message + "\n\n" + rk +
                                         "\n\nYou need it if you forget your password. Keep it somewhere safe (not on "
                                         "this Mac), and tell Quorvell so they can store it.");
            EXPECT_THAT(k.buttons, ElementsAre("I’ve written it down"));
            EXPECT_EQ(fixBodies().size(), notes);
        } else {
            ASSERT_EQ(fixBodies().size(), notes + 1);
            EXPECT_EQ(fixBodies().back(), c.message);
        }
        EXPECT_THAT(results(), ElementsAre("FileVault: The disk is not encrypted. " + c.message));
        for (const auto& r : server.requests()) {
            EXPECT_EQ(r.body.find(password), std::string::npos) << r.path;
            EXPECT_EQ(r.body.find(rk), std::string::npos) << r.path;
        }
    }
    for (const auto& n : ui->posted()) {
        EXPECT_EQ(n.body.find(password), std::string::npos);
        EXPECT_EQ(n.body.find(rk), std::string::npos);
    }
    const std::string log = remoteLog();
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(rk), std::string::npos);
}

TEST_F(FixSecurityTest, AnEmptyPasswordIsNotNowAndSignedOutFetchesNoExceptions) {
    secure->items = {kFileVaultOff};
    start(false);
    ui->answerNextAlert(platform::alertFirstButton);
    ui->answerNextAlert(platform::alertFirstButton, {""});
    runFix("fixSecureCheck");
    EXPECT_THAT(secure->log, ElementsAre("check 0"));
    EXPECT_THAT(reports(), IsEmpty());  // no key: nothing reported
}

// ---- quick scan ---------------------------------------------------------------------------------

struct FakeScan : SecScanFeature {
    std::vector<Check> checks;
    std::vector<Check> run() override { return checks; }
};

TEST_F(FixSecurityTest, QuickScanHeadlinesReportsAndCopies) {
    auto scan = std::make_shared<FakeScan>();
    extras = [&](TrayFeatures& f) { f.secScan = scan; };
    start();
    struct Case {
        std::vector<SecScanFeature::Check> checks;
        std::string headline, report;
        int button;
    };
    const std::vector<Case> cases = {
        {{{"Firewall", true, "On"}, {"FileVault (disk encryption)", true, "On"}},
         "All core protections are on. macOS also scans for malware continuously in the background.",
         "All core protections on.", platform::alertFirstButton},
        {{{"Firewall", false, "Off"}, {"Gatekeeper (app protection)", true, "On"}},
         "1 thing to look at. macOS still scans for malware continuously in the background.", "Firewall: Off",
         platform::alertSecondButton},
        {{{"Firewall", false, "Unknown"}, {"Security updates", false, "Updates waiting — install them"}},
         "2 things to look at. macOS still scans for malware continuously in the background.",
         "Firewall: Unknown; Security updates: Updates waiting — install them", platform::alertFirstButton},
    };
    for (const auto& c : cases) {
        server.clearRequests();
        scan->checks = c.checks;
        ui->answerNextAlert(c.button);
        runFix("quickSecurityScan");
        std::string lines;
        for (const auto& k : c.checks)
            lines += (lines.empty() ? "" : "\n") + std::string(k.good ? "✅ " : "⚠️ ") + k.name + ": " + k.value;
        const auto a = ui->alerts().back();
        EXPECT_EQ(a.message, "Quick security check");
        EXPECT_EQ(a.informative, c.headline + "\n\n" + lines);
        EXPECT_THAT(a.buttons, ElementsAre("Done", "Copy for support"));
        EXPECT_THAT(reports(), ElementsAre(nlohmann::json{
                                   {"fix", "security_scan"}, {"label", "Quick security check"}, {"result", c.report}}));
        if (c.button == platform::alertSecondButton) {
            EXPECT_EQ(ui->pasteboardString(), "Security check (Quorvell):\n" + lines);
        }
    }
}

// ---- phishing report ----------------------------------------------------------------------------

class PhishTest : public FixTest {
protected:
    void report(std::vector<std::string> values, int button = platform::alertFirstButton) {
        ui->answerNextAlert(button, std::move(values));
        runFix("reportPhishAction");
    }
};

TEST_F(PhishTest, TheFormHasThreeLabelledFields) {
    start();
    report({}, platform::alertSecondButton);
    const auto a = ui->alerts().back();
    EXPECT_EQ(a.message, "Report a suspicious email");
    EXPECT_EQ(a.informative, "Tell us about the email and we’ll check it. (If you can, use the Report Phishing button "
                             "in Outlook — it sends us more detail.)");
    EXPECT_THAT(a.buttons, ElementsAre("Report it", "Cancel"));
    ASSERT_EQ(a.fields.size(), 6u);
    using K = platform::AlertField::Kind;
    const std::vector<std::pair<K, std::string>> want = {{K::Label, "From"},
                                                         {K::Text, "Who it’s from (sender address)"},
                                                         {K::Label, "Subject"},
                                                         {K::Text, "Subject line"},
                                                         {K::Label, "Note"},
                                                         {K::Text, "What looks suspicious? (optional)"}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(a.fields[i].kind, want[i].first);
        EXPECT_EQ(a.fields[i].kind == K::Label ? a.fields[i].text : a.fields[i].placeholder, want[i].second);
        EXPECT_EQ(a.fields[i].width, 320);
        EXPECT_EQ(a.fields[i].focused, i == 1);
        if (i > 0) {
            EXPECT_EQ(a.fields[i].y, a.fields[i - 1].y + a.fields[i - 1].height + 6);
        }
    }
    EXPECT_EQ(a.fields[1].height, 22);
    EXPECT_THAT(server.requestsTo("/qvrmm/agent/report-phish"), IsEmpty());
}

TEST_F(PhishTest, WhatIsSentAndWhatTheUserIsTold) {
    sb.system().user = "alice";
    start();
    // Blank fields or Cancel: nothing sent, nothing shown.
    report({"From", " \t", "Subject", "  ", "Note", "\t"});
    report({"From", "bad@example.com", "Subject", "Prize", "Note", "x"}, platform::alertSecondButton);
    EXPECT_THAT(server.requestsTo("/qvrmm/agent/report-phish"), IsEmpty());
    EXPECT_THAT(postedPids(), IsEmpty());

    server.reply("POST", "/qvrmm/agent/report-phish", qvtest::FakeReply::json({{"ok", false}}));
    report({"From", "", "Subject", "", "Note", "  It asks for my password\t"});
    auto sent = server.requestsTo("/qvrmm/agent/report-phish");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), (nlohmann::json{{"from", ""}, {"subject", ""}, {"note", "It asks for my password"},
                                              {"user", "alice"}}));
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tk-fix");
    EXPECT_EQ(lastPosted("report-phish")->body, "Thanks — we’ve received your report and will take a look.");

    server.reply("POST", "/qvrmm/agent/report-phish", qvtest::FakeReply::json({{"ok", true}}, 500));
    report({"From", "bad@example.com", "Subject", "Prize", "Note", ""});
    EXPECT_EQ(lastPosted("report-phish")->body, "Couldn’t send the report. Please try again, or log a ticket.");
    EXPECT_THAT(reports(), IsEmpty());  // no self-fix report
}

TEST_F(PhishTest, WithoutAKeyTheUserIsToldItCouldNotBeSent) {
    start(false);
    report({"From", "bad@example.com", "Subject", "", "Note", ""});
    EXPECT_THAT(server.requestsTo("/qvrmm/agent/report-phish"), IsEmpty());
    EXPECT_EQ(lastPosted("report-phish")->body, "Couldn’t send the report. Please try again, or log a ticket.");
}

} // namespace
} // namespace traytest
