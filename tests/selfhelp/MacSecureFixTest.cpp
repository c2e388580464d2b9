// The security baseline: the ten readings with the provider's exceptions, the one-prompt fix,
// FileVault with its private credentials file, and the recovery-key escrow.
#include "main/Config.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "selfhelp/MacSecureFix.h"
#include "selfhelp/SelfHelpTestEnv.h"
#include "support/FakeProviderServer.h"
#include "support/RootAppleScript.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <sys/stat.h>

using Kind = MacSecureFix::State::Kind;
using MacSecureFix::Item;
using MacSecureFix::State;
using qvtest::FakeReply;

namespace shtest {
namespace {

const char* const kFw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
const char* const kSuDomain = "/Library/Preferences/com.apple.SoftwareUpdate";
const char* const kPrefs[] = {"AutomaticCheckEnabled", "AutomaticDownload", "CriticalUpdateInstall", "ConfigDataInstall"};
const char* const kSipAdvice =
    "It can only be turned back on from Recovery. Apple silicon: shut down, hold the power button until “Loading "
    "startup options” appears, choose Options → Continue. Intel: restart holding ⌘R. Then choose Utilities → "
    "Terminal, type csrutil enable, press Return, and restart. Or log a ticket and Quorvell will help.";

class SecureFixTest : public SelfHelpTest {
protected:
    struct Mac {
        qvtest::Result firewall, stealth, gatekeeper;
        std::vector<qvtest::Result> prefs;  // one per preference, in table order
        qvtest::Result filevault, sip;
        bool xprotect = true;
    };
    void script(const Mac& m) {
        runner->on({kFw, "--getglobalstate"}, m.firewall);
        runner->on({kFw, "--getstealthmode"}, m.stealth);
        runner->on({"/usr/sbin/spctl", "--status"}, m.gatekeeper);
        for (size_t i = 0; i < 4; ++i) runner->on({"/usr/bin/defaults", "read", kSuDomain, kPrefs[i]}, m.prefs[i]);
        runner->on({"/usr/bin/fdesetup", "status"}, m.filevault);
        runner->on({"/usr/bin/csrutil", "status"}, m.sip);
        const std::string bundle = platform::path("/Library/Apple/System/Library/CoreServices/XProtect.bundle");
        if (m.xprotect) platform::makeDirs(bundle);
    }
    static Mac healthy() {
        const auto notSet = failed(1, fixture("defaults/softwareupdate-not-set.txt"));
        return {ok(fixture("socketfilterfw/enabled.txt")), ok(fixture("socketfilterfw/stealth-on.txt")),
                ok(fixture("spctl/enabled.txt")),          {ok("1\n"), notSet, ok("YES"), ok("1")},
                ok(fixture("fdesetup/status-on.txt")),     ok(fixture("csrutil/enabled.txt")),
                true};
    }
    static Mac unprotected() {
        return {ok(fixture("socketfilterfw/disabled.txt")), ok(fixture("socketfilterfw/stealth-off.txt")),
                ok(fixture("spctl/disabled.txt")),          {ok("0\n"), ok("false"), ok(" no "), ok("FALSE")},
                ok(fixture("fdesetup/status-off.txt")),     ok(fixture("csrutil/disabled.txt")),
                false};
    }
    static std::vector<std::string> ids(const std::vector<Item>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.id);
        return out;
    }
};

TEST_F(SecureFixTest, AHealthyMacReadsOnEverywhereInTheFixedOrder) {
    script(healthy());
    const auto items = MacSecureFix::check({});
    EXPECT_EQ(ids(items), (std::vector<std::string>{"firewall", "stealth", "gatekeeper", "auto_check", "auto_download",
                                                    "critical", "config_data", "filevault", "sip", "xprotect"}));
    for (const auto& i : items) {
        SCOPED_TRACE(i.id);
        EXPECT_EQ(i.state, (State{Kind::on, ""}));
        EXPECT_EQ(i.detail, "On");
        EXPECT_FALSE(i.isOff());
    }
    EXPECT_EQ(items[3].control, "auto_updates");
    EXPECT_EQ(items[6].label, "Install system data files (XProtect) automatically");
    EXPECT_EQ(items[9].label, "XProtect (Apple’s built-in malware protection)");
    const auto calls = runner->calls();
    EXPECT_EQ(calls[0].timeout, 15);
    EXPECT_EQ(calls[3].timeout, 10);
    EXPECT_EQ(calls[7].timeout, 30);
    EXPECT_EQ(calls[8].timeout, 15);
}

TEST_F(SecureFixTest, TheTenRowsOffWithAndWithoutExceptions) {
    struct Row {
        std::string id;
        State plain;       // without exceptions
        State excepted;    // with the exceptions below
        std::string detail;
    };
    const MacSecureFix::Exceptions exceptions = {
        {"firewall_inbound", "Lab Mac answers pings"}, {"auto_updates", ""}, {"uac", "Kernel work"}, {"unused", "x"}};
    const std::vector<Row> table = {
        {"firewall", {Kind::off, ""}, {Kind::off, ""}, "The firewall is off"},
        {"stealth", {Kind::off, ""}, {Kind::excepted, "Lab Mac answers pings"},
         "Stealth mode is off (the Mac answers probes from the network)"},
        {"gatekeeper", {Kind::off, ""}, {Kind::off, ""}, "Gatekeeper is off (any app can run, even unsigned)"},
        {"auto_check", {Kind::off, ""}, {Kind::excepted, ""}, "Switched off"},
        {"auto_download", {Kind::off, ""}, {Kind::excepted, ""}, "Switched off"},
        {"critical", {Kind::off, ""}, {Kind::excepted, ""}, "Switched off"},
        {"config_data", {Kind::off, ""}, {Kind::excepted, ""}, "Switched off"},
        {"filevault", {Kind::off, ""}, {Kind::off, ""}, "The disk is not encrypted"},
        {"sip", {Kind::problem, kSipAdvice}, {Kind::excepted, "Kernel work"}, "System Integrity Protection is off"},
        {"xprotect",
         {Kind::problem, "macOS’s own malware protection is missing, which shouldn’t happen. Please call Quorvell or log "
                         "a ticket."},
         {Kind::problem, "macOS’s own malware protection is missing, which shouldn’t happen. Please call Quorvell or log "
                         "a ticket."},
         "XProtect is missing"},
    };
    script(unprotected());
    const auto plain = MacSecureFix::check({});
    const auto withEx = MacSecureFix::check(exceptions);
    ASSERT_EQ(plain.size(), 10u);
    ASSERT_EQ(withEx.size(), 10u);
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].id);
        EXPECT_EQ(plain[i].id, table[i].id);
        EXPECT_EQ(plain[i].state, table[i].plain);
        EXPECT_EQ(withEx[i].state, table[i].excepted);
        EXPECT_EQ(plain[i].detail, table[i].detail);
        EXPECT_EQ(withEx[i].detail, table[i].detail);
        EXPECT_EQ(withEx[i].isOff(), table[i].excepted.kind == Kind::off);
        EXPECT_EQ(withEx[i].isProblem(), table[i].excepted.kind == Kind::problem);
    }
}

TEST_F(SecureFixTest, ReadingsThatFailAreNotKnownNeverOnWhileAnUnsetPreferenceIsOn) {
    struct Case {
        std::string name;
        qvtest::Result pref, sip;
        Kind prefKind, sipKind;
    };
    const Case cases[] = {
        {"not set / printed nothing", failed(1, fixture("defaults/softwareupdate-not-set.txt")), ok(""), Kind::on,
         Kind::unknown},
        {"not set / printed only white space", failed(1, fixture("defaults/softwareupdate-not-set.txt")), ok(" \n"),
         Kind::on, Kind::unknown},
        {"timed out", timedOut(), timedOut(), Kind::unknown, Kind::unknown},
        {"tool missing", failed(-1, "Could not start /usr/bin/defaults: No such file or directory"),
         failed(-1, "Could not start /usr/bin/csrutil: No such file or directory"), Kind::unknown, Kind::unknown},
        {"other failure", failed(1, "defaults: Permission denied"), failed(1, "csrutil: error"), Kind::unknown,
         Kind::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedRunner r;
        Mac m = healthy();
        m.prefs = {c.pref, c.pref, c.pref, c.pref};
        m.sip = c.sip;
        r->on({kFw, "--getglobalstate"}, m.firewall);
        r->on({kFw, "--getstealthmode"}, m.stealth);
        r->on({"/usr/sbin/spctl", "--status"}, m.gatekeeper);
        for (const char* p : kPrefs) r->on({"/usr/bin/defaults", "read", kSuDomain, p}, c.pref);
        r->on({"/usr/bin/fdesetup", "status"}, m.filevault);
        r->on({"/usr/bin/csrutil", "status"}, c.sip);
        const auto items = MacSecureFix::check({});
        EXPECT_EQ(items[3].state.kind, c.prefKind);
        EXPECT_EQ(items[8].state.kind, c.sipKind);
        if (c.prefKind == Kind::unknown) {
            EXPECT_FALSE(items[3].isOff());
            EXPECT_FALSE(items[3].isProblem());
            EXPECT_EQ(items[3].detail, "Couldn't be read — check again in a moment");
        }
        // The provider's exception still counts for a setting that could not be read.
        EXPECT_EQ(MacSecureFix::check({{"auto_updates", "Kiosk"}})[4].state.kind,
                  c.prefKind == Kind::on ? Kind::on : Kind::excepted);
    }
}

TEST_F(SecureFixTest, FileVaultStatusWords) {
    struct Case {
        std::string fixtureName;
        bool on;
    };
    for (const auto& c : {Case{"status-on.txt", true}, Case{"status-encrypting.txt", true},
                          Case{"status-deferred.txt", true}, Case{"status-off.txt", false}}) {
        qvtest::ScopedRunner r;
        r->on({"/usr/bin/fdesetup", "status"}, ok(fixture("fdesetup/" + c.fixtureName)));
        EXPECT_EQ(MacSecureFix::fileVaultOn(), c.on) << c.fixtureName;
    }
}

TEST_F(SecureFixTest, TurnOnRunsOneFixedScriptForTheOffItemsOnly) {
    const std::string all =
        "#!/bin/sh\n"
        "/usr/libexec/ApplicationFirewall/socketfilterfw --setglobalstate on\n"
        "/usr/libexec/ApplicationFirewall/socketfilterfw --setstealthmode on\n"
        "/usr/sbin/spctl --global-enable 2>/dev/null || /usr/sbin/spctl --master-enable\n"
        "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate AutomaticCheckEnabled -bool true\n"
        "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate AutomaticDownload -bool true\n"
        "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate CriticalUpdateInstall -bool true\n"
        "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate ConfigDataInstall -bool true";
    script(unprotected());
    auto items = MacSecureFix::check({});
    std::reverse(items.begin(), items.end());  // the order given does not matter
    onAdmin(all, ok()).once();
    EXPECT_EQ(MacSecureFix::turnOn(items), "");
    EXPECT_EQ(runner->callsTo("/bin/sh").back().timeout, 120);

    onAdmin(all, failed(1, kDeclined)).once();
    EXPECT_EQ(MacSecureFix::turnOn(items), "cancelled");
    onAdmin(all, failed(1, "  " + std::string(200, 'e') + "\n")).once();
    EXPECT_EQ(MacSecureFix::turnOn(items), "The settings could not be changed: " + std::string(160, 'e'));

    onAdmin("#!/bin/sh\n/usr/sbin/spctl --global-enable 2>/dev/null || /usr/sbin/spctl --master-enable", ok());
    std::vector<Item> some = {items[7] /* gatekeeper */};
    EXPECT_EQ(MacSecureFix::turnOn(some), "");

    // Only FileVault, problems, exceptions and settings that are on: nothing to do, no prompt.
    const size_t before = runner->callsTo("/bin/sh").size();
    std::vector<Item> none = {
        {"filevault", "bitlocker", "FileVault", {Kind::off, ""}, ""},
        {"sip", "uac", "SIP", {Kind::problem, "x"}, ""},
        {"firewall", "firewall", "Firewall", {Kind::excepted, ""}, ""},
        {"stealth", "firewall_inbound", "Stealth", {Kind::on, ""}, ""},
        {"auto_check", "auto_updates", "Checks", {Kind::unknown, ""}, ""},
    };
    EXPECT_EQ(MacSecureFix::turnOn(none), "");
    EXPECT_EQ(MacSecureFix::turnOn({}), "");
    EXPECT_EQ(runner->callsTo("/bin/sh").size(), before);
}

// ---- FileVault ----

// The credentials file handed to root, as the privileged command would see it: its path is the
// one quoted word after qv_copy_own_salted in root's script.
struct SeenFile {
    std::string path, content;
    unsigned mode = 0, folderMode = 0;
    uid_t owner = 0;
};

std::string handedOverPath(const std::string& rootScript) {
    const std::string marker = "qv_copy_own_salted '";
    const size_t b = rootScript.find(marker);
    if (b == std::string::npos) return "";
    return rootScript.substr(b + marker.size(), rootScript.find('\'', b + marker.size()) - b - marker.size());
}

class FileVaultTest : public SecureFixTest {
protected:
    // The tray turns FileVault on as the user, behind the administrator prompt.
    void SetUp() override {
        SecureFixTest::SetUp();
        sb.system().euidValue = 501;
    }
    SeenFile seen;
    std::string rootScript;
    void look(const platform::Command& c) {
        rootScript = c.environment.value_or(std::map<std::string, std::string>{})["QVADM_SCRIPT"];
        seen.path = handedOverPath(rootScript);
        struct stat st {}, dir {};
        if (::stat(seen.path.c_str(), &st) == 0) {
            seen.mode = st.st_mode & 07777;
            seen.owner = st.st_uid;
        }
        if (::stat(folderOf(seen.path).c_str(), &dir) == 0) seen.folderMode = dir.st_mode & 07777;
        platform::readFile(seen.path, seen.content);
    }
    qvtest::Responder answer(qvtest::Result result) {
        return [this, result](const platform::Command& c) {
            look(c);
            return result;
        };
    }
    static std::string folderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }
    bool gone() const {
        struct stat st {};
        return ::lstat(seen.path.c_str(), &st) != 0 && ::lstat(folderOf(seen.path).c_str(), &st) != 0;
    }
};

TEST_F(FileVaultTest, TheCredentialsFileIsPrivateEscapedAndGoneOnEveryPath) {
    const std::string password = "p&ss<w>rd\"'";
    struct Case {
        std::string name;
        qvtest::Result result;
        MacSecureFix::FileVaultResult expected;
    };
    const Case cases[] = {
        {"plist", ok(qvtest::rootRan("Enabling…\n" + fixture("fdesetup/enable-plist.txt"))),
         {true, "ABCD-EFGH-IJKL-MNOP-QRST-UVWX", "FileVault is on."}},
        {"text", ok(qvtest::rootRan(fixture("fdesetup/enable-text.txt"))),
         {true, "K3Y4-5678-9ABC-DEF0-1234-5678", "FileVault is on."}},
        {"no key", ok(qvtest::rootRan("done\n")), {true, "", "FileVault is on."}},
        {"declined", failed(1, kDeclined), {false, "", "cancelled"}},
        {"wrong password", failed(1, fixture("fdesetup/changerecovery-denied.txt")),
         {false, "", "macOS didn’t accept that password for FileVault, so it was left off."}},
        {"other failure", failed(1, fixture("fdesetup/enable-failed.txt")),
         {false, "",
          "FileVault could not be turned on: Error: Unable to enable FileVault. (-69594) (On Apple silicon the account "
          "needs a Secure Token — call Quorvell if this keeps happening.)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScopedRunner r;
        seen = {};
        r->onTool("/usr/bin/osascript", answer(c.result));
        const auto result = MacSecureFix::enableFileVault("robin", password);
        EXPECT_EQ(result.ok, c.expected.ok);
        EXPECT_EQ(result.recoveryKey, c.expected.recoveryKey);
        EXPECT_EQ(result.message, c.expected.message);
        EXPECT_EQ(result.message.find("p&ss"), std::string::npos);
        ASSERT_EQ(r->calls().size(), 1u);
        const auto call = r->calls()[0];
        EXPECT_EQ(call.timeout, 300);
        // MacAdmin::run's AppleScript, fdesetup's property list coming back with its line feeds.
        EXPECT_EQ(call.args,
                  (std::vector<std::string>{"-e", qvtest::kAdminAppleScript + " without altering line endings"}));
        EXPECT_TRUE(call.environmentOnly);
        EXPECT_EQ(call.environment, (std::map<std::string, std::string>{{"QVADM_SCRIPT", rootScript}}));
        // The password is on no command line, root's included: root is told the path and the digest.
        EXPECT_EQ(call.str().find("p&ss"), std::string::npos);
        EXPECT_EQ(rootScript.find("p&ss"), std::string::npos);
        // A random line comes first, so the digest on root's command line tells nothing of the password.
        ASSERT_GE(seen.content.size(), 65u);
        EXPECT_EQ(seen.content.substr(65), MacSecureFix::fileVaultPlist("robin", password));
        // Nor does its length: root is told only the size rounded up to a block.
        EXPECT_THAT(rootScript, testing::HasSubstr(platform::crypto::sha256Hex(seen.content) + " 4096 " +
                                                   std::to_string(::geteuid())));
        EXPECT_THAT(rootScript, testing::Not(testing::HasSubstr(" " + std::to_string(seen.content.size()) + " ")));
        EXPECT_EQ(seen.mode, 0600u);
        EXPECT_EQ(seen.folderMode, 0700u);
        EXPECT_EQ(seen.owner, ::geteuid());
        EXPECT_NE(seen.content.find("<string>p&amp;ss&lt;w&gt;rd&quot;&apos;</string>"), std::string::npos);
        // The folder's name is one the sweep at start knows, should the tray be killed meanwhile.
        const std::string folder = folderOf(seen.path);
        EXPECT_EQ(folder.substr(folder.rfind('/') + 1, 6), "qv-fv-");
        EXPECT_TRUE(gone());
    }
}

// A process of the user rewrites the credentials while the administrator prompt is up (the rest of
// what it may do to the file is MacAdmin's table, tests/main): fdesetup gets root's copy of the
// tray's own file or nothing.
TEST_F(FileVaultTest, FdesetupReadsOnlyRootsOwnCopyOfTheCredentials) {
    const std::string password = "Pw-7734-own";
    const std::string rootTmp = platform::path("/private/tmp");
    const std::string out = sb.tempDir() + "/fdesetup-out";
    std::filesystem::create_directories(out);
    const std::string foreign = MacSecureFix::fileVaultPlist("root", "Pw-foreign");
    // fdesetup's stand-in keeps what it read and answers as the real one does.
    const std::string standIn = sb.tempDir() + "/fdesetup";
    ASSERT_TRUE(platform::writeFileAtomic(out + "/answer", fixture("fdesetup/enable-plist.txt"), 0600));
    ASSERT_TRUE(platform::writeFileAtomic(standIn,
                                          "#!/bin/sh\n/bin/cat > '" + out + "/in'\necho \"$*\" > '" + out +
                                              "/args'\n/bin/cat '" + out + "/answer'\n",
                                          0755));
    auto write = [](const std::string& file, const std::string& text) {
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f << text;
    };

    struct Case {
        const char* what;
        std::function<void(const std::string& file)> swap;
        bool reaches;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [](const std::string&) {}, true, ""},
        {"rewritten in place, the random line and the length kept",
         [&](const std::string& f) {
             std::string text;
             platform::readFile(f, text);
             std::string body = foreign.substr(0, text.size() - 65);
             body += std::string(text.size() - 65 - body.size(), ' ');
             write(f, text.substr(0, 65) + body);
         },
         false, "the handed-over file changed after it was written; it was not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : {"in", "args"}) ::unlink((out + "/" + f).c_str());
        std::string handedOver;
        qvtest::ScopedRunner r;
        r->onTool("/usr/bin/osascript", [&](const platform::Command& cmd) {
            look(cmd);
            handedOver = seen.path;
            c.swap(seen.path);  // the user's process, while the prompt is up
            const auto root = qvtest::rootShell(cmd);
            EXPECT_TRUE(root.keepsLineEndings);
            return qvtest::runAsRoot(root, 30, {{"/usr/bin/fdesetup", standIn}});
        });
        const auto result = MacSecureFix::enableFileVault("robin", password);

        std::string in, args;
        if (c.reaches) {
            EXPECT_TRUE(result.ok) << result.message;
            EXPECT_EQ(result.recoveryKey, "ABCD-EFGH-IJKL-MNOP-QRST-UVWX");
            ASSERT_TRUE(platform::readFile(out + "/in", in));
            EXPECT_EQ(in, MacSecureFix::fileVaultPlist("robin", password));
            ASSERT_TRUE(platform::readFile(out + "/args", args));
            EXPECT_EQ(args, "enable -inputplist -outputplist\n");
        } else {
            EXPECT_FALSE(result.ok);
            EXPECT_THAT(result.message, testing::HasSubstr(c.message));
            EXPECT_FALSE(platform::readFile(out + "/in", in)) << in;
        }
        EXPECT_EQ(rootScript.find(password), std::string::npos);
        EXPECT_EQ(result.message.find("Pw-"), std::string::npos);
        // The tray's own folder went.
        struct stat st {};
        EXPECT_NE(::lstat(folderOf(handedOver).c_str(), &st), 0);
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp)) << "root's own copy is gone";
    }
}

TEST_F(FileVaultTest, PlistText) {
    EXPECT_EQ(MacSecureFix::fileVaultPlist("a<b", "x&y>z"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict><key>Username</key><string>a&lt;b</string><key>Password</key>"
              "<string>x&amp;y&gt;z</string></dict></plist>");
    EXPECT_EQ(MacSecureFix::recoveryKeyFrom("<?xml broken"), "");
    EXPECT_EQ(MacSecureFix::recoveryKeyFrom("key ABCD-EFGH-IJKL-MNOP-QRST-UVW"), "");  // five and a bit groups
}

// ---- the provider ----

class EscrowTest : public SecureFixTest {
protected:
    qvtest::FakeProviderServer server;
    std::vector<double> times;
    void SetUp() override {
        SecureFixTest::SetUp();
        Config::setServer(server.baseUrl());
        MacSecureFix::setSleepForTests([this](double s) { vt.clock().advance(s); });
    }
    void TearDown() override {
        MacSecureFix::setSleepForTests(nullptr);
        SecureFixTest::TearDown();
    }
    void answers(std::vector<qvtest::FakeReply> replies) {
        auto queue = std::make_shared<std::vector<qvtest::FakeReply>>(std::move(replies));
        server.handle("POST", "/qvrmm/agent/recovery-key", [this, queue](const qvtest::RecordedRequest&) {
            times.push_back(vt.now());
            auto r = queue->front();
            if (queue->size() > 1) queue->erase(queue->begin());
            return r;
        });
    }
};

TEST_F(EscrowTest, RetriesAfterTwoFiveAndEightSecondsThenGivesUp) {
    answers({FakeReply::json({{"ok", false}}, 503)});
    const double start = vt.now();
    EXPECT_FALSE(MacSecureFix::escrow("ABCD-EFGH-IJKL-MNOP-QRST-UVWX", std::string("TRAY")));
    EXPECT_EQ(times, (std::vector<double>{start, start + 2, start + 7}));
    EXPECT_EQ(vt.now(), start + 15);
    const auto rq = server.requestsTo("/qvrmm/agent/recovery-key");
    ASSERT_EQ(rq.size(), 3u);
    EXPECT_EQ(rq[0].json(), (nlohmann::json{{"kind", "filevault"}, {"key", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX"},
                                            {"volume", "/"}, {"key_id", "personal"}}));
    EXPECT_EQ(rq[0].header("authorization"), "Bearer TRAY");
}

TEST_F(EscrowTest, StopsAtTheFirstAcceptedAttemptAndNeedsBothKeys) {
    answers({FakeReply::json({{"ok", false}}), FakeReply::json({{"ok", true}})});
    const double start = vt.now();
    EXPECT_TRUE(MacSecureFix::escrow("K", std::string("TRAY")));
    EXPECT_EQ(times, (std::vector<double>{start, start + 2}));
    EXPECT_FALSE(MacSecureFix::escrow("K", std::nullopt));
    EXPECT_FALSE(MacSecureFix::escrow("K", std::string("")));
    EXPECT_FALSE(MacSecureFix::escrow("", std::string("TRAY")));
    EXPECT_EQ(server.requestsTo("/qvrmm/agent/recovery-key").size(), 2u);
}

TEST_F(EscrowTest, ExceptionsFromTheProvider) {
    EXPECT_TRUE(MacSecureFix::exceptions(std::nullopt).empty());
    EXPECT_TRUE(MacSecureFix::exceptions(std::string("")).empty());
    EXPECT_TRUE(server.requests().empty());

    server.reply("POST", "/qvrmm/agent/security-exceptions",
                 FakeReply::json({{"ok", true},
                                  {"exceptions",
                                   {{{"control", "firewall"}, {"reason", "first"}},
                                    {{"control", ""}, {"reason", "ignored"}},
                                    {{"control", "uac"}},
                                    {{"control", "firewall"}, {"reason", "later"}}}}}));
    EXPECT_EQ(MacSecureFix::exceptions(std::string("TRAY")),
              (MacSecureFix::Exceptions{{"firewall", "later"}, {"uac", ""}}));
    const auto rq = server.requestsTo("/qvrmm/agent/security-exceptions");
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].json(), nlohmann::json::object());
    EXPECT_EQ(rq[0].header("authorization"), "Bearer TRAY");

    for (const auto& reply : {FakeReply::json({{"ok", false}, {"exceptions", {{{"control", "x"}}}}}),
                              FakeReply::json({{"ok", true}, {"exceptions", {{{"control", "x"}}}}}, 500),
                              FakeReply::raw("not json", "text/plain")}) {
        server.reply("POST", "/qvrmm/agent/security-exceptions", reply);
        EXPECT_TRUE(MacSecureFix::exceptions(std::string("TRAY")).empty());
    }
}

} // namespace
} // namespace shtest
