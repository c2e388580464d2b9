// The built-in jobs: screenshot, FileVault key rotation and escrow, macOS update.
#include "main/Kind.h"
#include "platform/Crypto.h"
#include "rmm/Jobs.h"
#include "rmm/JobsTestEnv.h"
#include "support/RootAppleScript.h"
#include "support/VirtualTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>
#include <unistd.h>

using jobstest::result;
using jobstest::trayKey;
using nlohmann::json;

namespace {

json runAsJob(int64_t id, const std::string& marker, const std::string& user = "ituser") {
    return {{"id", id}, {"language", "shell"}, {"body", marker}, {"runAs", {{"user", user}}}};
}

json credential(const std::string& user, const std::string& password) {
    return {{"ok", true}, {"user", user}, {"password", password}};
}

class BuiltinJobs : public testing::Test {
protected:
    json onlyResult() {
        const auto rs = env.results();
        EXPECT_EQ(rs.size(), 1u);
        return rs.empty() ? json() : rs.back();
    }
    json outcome(int64_t id, int exit, const std::string& status, const std::string& output) {
        return {{"job", id}, {"exit", exit}, {"status", status}, {"output", output}};
    }
    // Runs the job on another thread while this one serves the main queue (upload completions).
    void runServingMain(const json& job) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            Jobs::run(job, trayKey);
            done = true;
            platform::dispatch().main().async([] {});  // wakes runUntil
        });
        EXPECT_TRUE(vt.runUntil([&] { return done.load(); }, 30));
        t.join();
    }

    VirtualTime vt;
    jobstest::Env env;
};

// ---- screenshot ----

TEST_F(BuiltinJobs, ScreenshotIsCapturedUploadedAndRemovedWithoutASignatureCheck) {
    ScriptSig::enforce = true;  // never asked for the screenshot job
    std::string shotPath;
    unsigned folderMode = 0;
    env.runner->on("/usr/sbin/screencapture", [&](const platform::Command& c) {
        shotPath = c.args.back();
        folderMode = jobstest::modeOf(std::filesystem::path(shotPath).parent_path());
        std::ofstream(shotPath, std::ios::binary) << std::string(250000, 'j');
        return result(0, "");
    });
    env.runner->on("/usr/bin/osascript", result(0, ""));
    env.server.reply("POST", "/qvrmm/agent/screenshot", qvtest::FakeReply::json({{"ok", true}}));

    runServingMain({{"id", 7}, {"language", "shell"}, {"body", "  QVRMM:SCREENSHOT\r\n"}});

    const auto capture = env.runner->callsTo("/usr/sbin/screencapture");
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(capture[0].args.begin(), capture[0].args.end() - 1),
              (std::vector<std::string>{"-x", "-t", "jpg"}));
    EXPECT_EQ(std::filesystem::path(shotPath).filename(), "qvrmm-shot-7.jpg");
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_EQ(capture[0].timeout, 30);

    const auto notice = env.runner->callsTo("/usr/bin/osascript");
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0].args, (std::vector<std::string>{
                                  "-e", "display notification \"Quorvell has taken a screenshot of this Mac's screen "
                                        "to help with your support request.\" with title \"" +
                                            std::string(Kind::appName) + "\""}));
    EXPECT_EQ(notice[0].timeout, 10);

    const auto uploads = env.server.requestsTo("/qvrmm/agent/screenshot");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].query, "job=7");
    EXPECT_EQ(uploads[0].header("authorization"), "Bearer " + trayKey);
    ASSERT_EQ(uploads[0].files.size(), 1u);
    EXPECT_EQ(uploads[0].files[0].name, "file");
    EXPECT_EQ(uploads[0].files[0].content.size(), 250000u);

    EXPECT_EQ(onlyResult(), outcome(7, 0, "done",
                                    "Screenshot uploaded: 244 KB. It is under Screenshots on this Mac's page. If it "
                                    "shows only the desktop picture, give " +
                                        std::string(Kind::appName) +
                                        " Screen Recording permission in System Settings \u2192 Privacy & Security."));
    EXPECT_TRUE(env.server.requestsTo("/qvrmm/agent/script-key").empty());
    EXPECT_TRUE(env.reports().empty());
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST_F(BuiltinJobs, ScreenshotFailuresAreReportedWithExitOne) {
    struct Case {
        int exit;
        long size;  // bytes written, -1 for no file
        std::string err;
        std::string output;
    };
    const std::string locked = ". The Mac may be locked, or nobody is signed in.";
    const Case cases[] = {
        {0, 1000, "", "Could not capture the screen: screencapture failed" + locked},
        {0, -1, "", "Could not capture the screen: screencapture failed" + locked},
        {0, 0, "", "Could not capture the screen: screencapture failed" + locked},
        {1, 5000, " could not create image from display \n",
         "Could not capture the screen: could not create image from display" + locked},
        {-1, -1, "Could not start /usr/sbin/screencapture: No such file or directory",
         "Could not capture the screen: Could not start /usr/sbin/screencapture: No such file or directory" + locked},
    };
    int64_t id = 1;
    for (const auto& c : cases) {
        env.server.clearRequests();
        env.runner->on("/usr/sbin/screencapture", [&](const platform::Command& cmd) {
            if (c.size >= 0) std::ofstream(cmd.args.back(), std::ios::binary) << std::string(c.size, 'j');
            return result(c.exit, "", c.err);
        });
        Jobs::run({{"id", id}, {"body", "QVRMM:SCREENSHOT"}}, trayKey);
        EXPECT_EQ(onlyResult(), outcome(id, 1, "failed", c.output));
        ++id;
    }
    EXPECT_TRUE(env.runner->callsTo("/usr/bin/osascript").empty());
    EXPECT_TRUE(env.server.requestsTo("/qvrmm/agent/screenshot").empty());
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST_F(BuiltinJobs, ScreenshotUploadFailureIsReported) {
    env.runner->on("/usr/sbin/screencapture", [](const platform::Command& c) {
        std::ofstream(c.args.back(), std::ios::binary) << std::string(1001, 'j');
        return result(0, "");
    });
    env.runner->on("/usr/bin/osascript", result(1, "", "notifications off"));  // ignored
    const std::pair<qvtest::FakeReply, std::string> cases[] = {
        {qvtest::FakeReply::json({{"ok", false}, {"error", "too large"}}, 413), "too large"},
        {qvtest::FakeReply::raw("", "text/plain", 500), "no answer from DA VEV"},
    };
    int64_t id = 20;
    for (const auto& [reply, why] : cases) {
        env.server.clearRequests();
        env.server.reply("POST", "/qvrmm/agent/screenshot", reply);
        runServingMain({{"id", id}, {"body", "QVRMM:SCREENSHOT"}});
        EXPECT_EQ(onlyResult(),
                  outcome(id, 1, "failed", "The screenshot was taken but could not be uploaded: " + why + "."));
        ++id;
    }
    EXPECT_TRUE(env.tmpLeft().empty());
}

// ---- SecureToken status ----

TEST_F(BuiltinJobs, SecureTokenStatusIsReadFromSysadminctl) {
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"sysadminctl/token-enabled.txt", false},
        {"sysadminctl/token-disabled.txt", true},
        {"sysadminctl/unknown-user.txt", std::nullopt},
    };
    for (const auto& [fixture, expected] : cases) {
        env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture(fixture)));
        EXPECT_EQ(Jobs::secureTokenDisabled("it user"), expected) << fixture;
    }
    env.runner->on("/usr/sbin/sysadminctl", result(0, qvtest::fixture("sysadminctl/token-disabled.txt")));
    EXPECT_EQ(Jobs::secureTokenDisabled("it user"), true);  // on standard output too

    const auto calls = env.runner->callsTo("/usr/sbin/sysadminctl");
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-secureTokenStatus", "it user"}));
    EXPECT_EQ(calls.back().timeout, 20);
    EXPECT_EQ(calls.back().environment, (std::map<std::string, std::string>{{"TERM", "dumb"}}));
}

// ---- FileVault escrow ----

class FileVaultJob : public BuiltinJobs {
protected:
    void fdesetup(const std::string& statusFixture, platform::CommandResult rotation) {
        env.runner->on("/usr/bin/fdesetup", [statusFixture, rotation](const platform::Command& c) {
            if (c.args == std::vector<std::string>{"status"}) return result(0, qvtest::fixture(statusFixture));
            return rotation;
        });
    }
};

TEST_F(FileVaultJob, RotatesTheKeyWithTheCredentialOnStandardInput) {
    fdesetup("fdesetup/status-on.txt", result(0, qvtest::fixture("fdesetup/changerecovery-ok.txt")));
    env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture("sysadminctl/token-enabled.txt")));
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("a&b<c>", "p>w&<d\"'")));

    Jobs::run(runAsJob(31, "QVRMM:FILEVAULT-ESCROW"), trayKey);

    const auto calls = env.runner->callsTo("/usr/bin/fdesetup");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].timeout, 30);
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"changerecovery", "-personal", "-inputplist"}));
    EXPECT_EQ(calls[1].timeout, 120);
    EXPECT_FALSE(calls[1].environment.has_value());
    EXPECT_EQ(calls[1].stdinText,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict><key>Username</key><string>a&amp;b&lt;c&gt;</string>"
              "<key>Password</key><string>p&gt;w&amp;&lt;d&quot;&apos;</string></dict></plist>");
    EXPECT_EQ(env.runner->callsTo("/usr/sbin/sysadminctl").at(0).args,
              (std::vector<std::string>{"-secureTokenStatus", "a&b<c>"}));

    EXPECT_EQ(onlyResult(),
              outcome(31, 0, "done",
                      "QVKEY {\"keys\":[{\"method\":\"filevault\",\"volume\":\"/\",\"key_id\":\"personal\",\"key\":"
                      "\"Q1W2-E3R4-T5Y6-U7I8-O9P0-A1S2\",\"status\":\"On\"}]}\nFileVault personal recovery key "
                      "rotated and escrowed to DO DUV."));
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST_F(FileVaultJob, ACredentialAPropertyListCannotCarryIsNotSent) {
    fdesetup("fdesetup/status-on.txt", result(0, qvtest::fixture("fdesetup/changerecovery-ok.txt")));
    env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture("sysadminctl/token-enabled.txt")));
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("admin", "pa\x01ss")));
    Jobs::run(runAsJob(33, "QVRMM:FILEVAULT-ESCROW"), trayKey);
    EXPECT_EQ(onlyResult(), outcome(33, -1, "failed",
                                    "[DO DUV] The stored admin credential holds characters that cannot be passed to "
                                    "FileVault."));
    EXPECT_EQ(env.runner->callsTo("/usr/bin/fdesetup").size(), 1u) << "only the status";
}

TEST_F(FileVaultJob, TheFirstKeyShapedTextIsEscrowed) {
    fdesetup("fdesetup/status-on.txt",
             result(0, "Old key AB12-CD34 replaced.\n", "New personal recovery key = 'ZZZZ-1234-ABCDEFGH-9999'\nXXXX-YYYY-ZZZZ"));
    env.runner->on("/usr/sbin/sysadminctl", result(0, ""));  // status unknown: go on
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("u", "p")));
    Jobs::run(runAsJob(32, "QVRMM:FILEVAULT-ESCROW"), trayKey);
    EXPECT_EQ(onlyResult()["output"],
              "QVKEY {\"keys\":[{\"method\":\"filevault\",\"volume\":\"/\",\"key_id\":\"personal\",\"key\":"
              "\"ZZZZ-1234-ABCDEFGH-9999\",\"status\":\"On\"}]}\nFileVault personal recovery key rotated and escrowed "
              "to DO DUV.");
}

TEST_F(FileVaultJob, StopsEarlyWithExactTexts) {
    const std::string fetchPrefix = "[DO DUV] Could not fetch the admin credential to rotate the recovery key: ";
    struct Case {
        std::string status;  // fdesetup status fixture
        json job;
        std::optional<qvtest::FakeReply> runas;
        std::string sysadminctl;  // fixture, "" for none
        json expected;
        bool asksCredential;
    };
    const Case cases[] = {
        {"fdesetup/status-off.txt", runAsJob(1, "QVRMM:FILEVAULT-ESCROW"), std::nullopt, "",
         outcome(1, 0, "done", "[DO DUV] FileVault is not on for this Mac, so there is no recovery key to escrow."),
         false},
        {"fdesetup/status-deferred.txt", runAsJob(2, "QVRMM:FILEVAULT-ESCROW"), std::nullopt, "",
         outcome(2, 0, "done", "[DO DUV] FileVault is not on for this Mac, so there is no recovery key to escrow."),
         false},
        {"fdesetup/status-on.txt", {{"id", 3}, {"body", "QVRMM:FILEVAULT-ESCROW"}}, std::nullopt, "",
         outcome(3, -1, "failed",
                 "[DO DUV] Escrowing a FileVault key needs a stored admin credential (a SecureToken/FileVault-enabled "
                 "admin). Run this with a run-as credential selected."),
         false},
        {"fdesetup/status-on.txt", runAsJob(4, "QVRMM:FILEVAULT-ESCROW"), qvtest::FakeReply::raw("", "text/plain", 404),
         "", outcome(4, -1, "failed", fetchPrefix + "DA VEV answered 404."), true},
        {"fdesetup/status-on.txt", runAsJob(5, "QVRMM:FILEVAULT-ESCROW"),
         qvtest::FakeReply::json({{"ok", false}, {"error", "expired"}}), "",
         outcome(5, -1, "failed", fetchPrefix + "expired."), true},
        {"fdesetup/status-on.txt", runAsJob(6, "QVRMM:FILEVAULT-ESCROW"),
         qvtest::FakeReply::json(credential("admin", "")), "",
         outcome(6, -1, "failed", "[DO DUV] The admin credential for this job is incomplete."), true},
        {"fdesetup/status-on.txt", runAsJob(7, "QVRMM:FILEVAULT-ESCROW"),
         qvtest::FakeReply::json(credential("admin", "pw")), "sysadminctl/token-disabled.txt",
         outcome(7, -1, "failed",
                 "[DO DUV] The stored admin \u2018admin\u2019 has no SecureToken on this Mac, so it cannot change "
                 "FileVault (Apple Silicon). Give that account a SecureToken (sign in once at the FileVault login "
                 "screen, or grant it with `sysadminctl -secureTokenOn`), then run this again."),
         true},
    };
    for (const auto& c : cases) {
        env.server.clearRequests();
        fdesetup(c.status, result(0, ""));
        if (c.runas) env.server.reply("POST", "/qvrmm/agent/runas", *c.runas);
        if (!c.sysadminctl.empty())
            env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture(c.sysadminctl)));
        Jobs::run(c.job, trayKey);
        EXPECT_EQ(onlyResult(), c.expected);
        EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/runas").size(), c.asksCredential ? 1u : 0u);
    }
    for (const auto& call : env.runner->callsTo("/usr/bin/fdesetup"))
        EXPECT_EQ(call.args, std::vector<std::string>{"status"});  // no rotation was tried
}

TEST_F(FileVaultJob, NoKeyInTheOutputFailsWithFdesetupsStatus) {
    const std::string noise = "  " + std::string(500, 'x');
    fdesetup("fdesetup/status-on.txt", result(17, noise, "Error: User authentication failed."));
    env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture("sysadminctl/token-enabled.txt")));
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("admin", "pw")));
    Jobs::run(runAsJob(40, "QVRMM:FILEVAULT-ESCROW"), trayKey);
    EXPECT_EQ(onlyResult(), outcome(40, 17, "failed",
                                    "[DO DUV] The FileVault recovery key could not be rotated (the admin may not be "
                                    "SecureToken-enabled, or the password was wrong).\n" +
                                        std::string(398, 'x')));

    env.server.clearRequests();
    fdesetup("fdesetup/status-on.txt", result(1, "", qvtest::fixture("fdesetup/changerecovery-denied.txt")));
    Jobs::run(runAsJob(41, "QVRMM:FILEVAULT-ESCROW"), trayKey);
    EXPECT_EQ(onlyResult(), outcome(41, 1, "failed",
                                    "[DO DUV] The FileVault recovery key could not be rotated (the admin may not be "
                                    "SecureToken-enabled, or the password was wrong).\nError: User authentication "
                                    "failed."));
}

// ---- macOS update ----

class MacUpdateJob : public BuiltinJobs {
protected:
    void SetUp() override {
        env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture("sysadminctl/token-enabled.txt")));
    }
};

// The AppleScript is fixed text on osascript's command line (a file of it this user could rewrite),
// and softwareupdate reads the password from root's own copy of the password file. A stand-in for
// osascript runs root's part with a stand-in softwareupdate that records what it got.
TEST_F(MacUpdateJob, SoftwareupdateReadsRootsOwnCopyOfThePasswordFile) {
    const std::string password = "s3\"cr\\et' pw";
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("ab'cd", password)));
    const std::string rootTmp = platform::path("/private/tmp");
    const std::string t = env.sandbox.tempDir() + "/t";
    std::filesystem::create_directories(t);
    const std::string softwareupdate = t + "/softwareupdate";
    {
        std::ofstream f(softwareupdate);
        f << "#!/bin/sh\nprintf '%s\\n' \"$*\" >'" << t << "/args'\ncat >'" << t << "/stdin'\necho 'Software Update Tool'\n";
    }
    ::chmod(softwareupdate.c_str(), 0755);

    // What the user's process may do to the password file is MacAdmin's table (tests/main); here
    // it rewrites it while the prompt is up, and softwareupdate gets nothing.
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> swap;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [](const std::string&) {}, true},
        {"rewritten", [&](const std::string& f) { std::ofstream(f, std::ios::trunc) << "guess"; }, false},
    };
    int64_t id = 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.server.clearRequests();
        std::filesystem::remove(t + "/args");
        std::filesystem::remove(t + "/stdin");
        platform::Command call;
        std::string handed, rootText;
        unsigned pwMode = 0, folderMode = 0;
        env.runner->on("/usr/bin/osascript", [&](const platform::Command& cmd) {
            call = cmd;
            const std::string pwPath = cmd.environment->at("QVRA_FILE");
            handed = jobstest::readText(pwPath);
            pwMode = jobstest::modeOf(pwPath);
            folderMode = jobstest::modeOf(std::filesystem::path(pwPath).parent_path());
            c.swap(pwPath);
            const auto root = qvtest::rootShell(cmd);
            rootText = root.text;
            return qvtest::runAsRoot(root, 30, {{"/usr/sbin/softwareupdate", softwareupdate}});
        });

        Jobs::run(runAsJob(id, "QVRMM:MACOS-UPDATE", "tech"), trayKey);

        ASSERT_EQ(call.args.size(), 2u);
        const std::string pwPath = call.environment->at("QVRA_FILE");
        EXPECT_EQ(call.timeout, 3600);
        EXPECT_TRUE(call.environmentOnly);
        EXPECT_EQ(call.environment, (std::map<std::string, std::string>{{"QVRA_USER", "ab'cd"},
                                                                        {"QVRA_PASS", password},
                                                                        {"QVRA_FILE", pwPath},
                                                                        {"QV_RMM_JOB", std::to_string(id)}}));
        EXPECT_TRUE(std::regex_match(std::filesystem::path(pwPath).filename().string(),
                                     std::regex("qvra-" + std::to_string(id) + "-[0-9A-Fa-f]{8}")));
        EXPECT_EQ(handed.substr(65), password);
        EXPECT_EQ(pwMode, 0600u);
        EXPECT_EQ(folderMode, 0700u);
        const MacAdmin::Handover written{pwPath, platform::crypto::sha256Hex(handed), handed.size(),
                                         static_cast<unsigned>(::geteuid())};
        EXPECT_EQ(call.args[0], "-e");
        EXPECT_EQ(call.args[1], Jobs::macUpdateAppleScript(written));
        EXPECT_EQ(call.args[1].find(password), std::string::npos);
        // Nor its length: osascript's argument, readable by every local user for up to an hour,
        // carries only the block-rounded bound.
        EXPECT_EQ(call.args[1].find(" " + std::to_string(handed.size()) + " "), std::string::npos);
        EXPECT_EQ(rootText.find(password), std::string::npos);
        if (c.runs) {
            EXPECT_EQ(jobstest::readText(t + "/args"), "-i -a --agree-to-license --restart --user ab'cd --stdinpass\n");
            EXPECT_EQ(jobstest::readText(t + "/stdin"), password);
            EXPECT_EQ(onlyResult(), outcome(id, 0, "done", "Software Update Tool\n"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(t + "/args"));
            EXPECT_FALSE(std::filesystem::exists(t + "/stdin"));
            EXPECT_EQ(onlyResult()["status"], "failed");
        }
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
        EXPECT_TRUE(env.tmpLeft().empty());
        ++id;
    }
}

TEST_F(MacUpdateJob, OutcomesAndFilesGoneOnEveryPath) {
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("admin", "pw")));
    struct Case {
        platform::CommandResult r;
        json expected;
    };
    const Case cases[] = {
        {result(0, qvtest::rootRan("Software Update Tool\n\nFinding available software\n")),
         outcome(1, 0, "done", "Software Update Tool\n\nFinding available software\n")},
        {result(1, "", "execution error: User canceled. (-128)\n"),
         outcome(2, 1, "failed",
                 "[DO DUV] The stored admin credential was not accepted by this Mac (wrong password, or not a "
                 "SecureToken admin here).\nexecution error: User canceled. (-128)")},
        {result(1, "", "execution error: The user name or password was incorrect. (-60007)"),
         outcome(3, 1, "failed",
                 "[DO DUV] The stored admin credential was not accepted by this Mac (wrong password, or not a "
                 "SecureToken admin here).\nexecution error: The user name or password was incorrect. (-60007)")},
        {result(1, qvtest::rootRan("No updates are available."), "softwareupdate: error 2"),
         outcome(4, 1, "failed", "No updates are available.\nsoftwareupdate: error 2")},
        {result(15, qvtest::rootRan("Downloading macOS\n"), "", true),
         outcome(5, -1, "timeout", "Downloading macOS\n\n[DO DUV] Stopped after 3600 seconds.")},
    };
    int64_t id = 1;
    for (const auto& c : cases) {
        env.server.clearRequests();
        env.runner->on("/usr/bin/osascript", c.r);
        Jobs::run(runAsJob(id++, "QVRMM:MACOS-UPDATE"), trayKey);
        EXPECT_EQ(onlyResult(), c.expected);
        EXPECT_TRUE(env.tmpLeft().empty());
    }
}

TEST_F(MacUpdateJob, StopsEarlyWithExactTexts) {
    const std::string fetchPrefix = "[DO DUV] Could not fetch the admin credential to install the update: ";
    Jobs::run({{"id", 1}, {"body", "QVRMM:MACOS-UPDATE"}}, trayKey);
    EXPECT_EQ(onlyResult(),
              outcome(1, -1, "failed",
                      "[DO DUV] Installing a macOS update needs a stored admin credential (a SecureToken / "
                      "volume-owner admin) \u2014 root alone cannot authorise it on Apple Silicon. Run this with a "
                      "run-as credential selected."));

    env.server.clearRequests();
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::raw("", "text/plain", 502));
    Jobs::run(runAsJob(2, "QVRMM:MACOS-UPDATE"), trayKey);
    EXPECT_EQ(onlyResult(), outcome(2, -1, "failed", fetchPrefix + "DA VEV answered 502."));

    env.server.clearRequests();
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("", "pw")));
    Jobs::run(runAsJob(3, "QVRMM:MACOS-UPDATE"), trayKey);
    EXPECT_EQ(onlyResult(), outcome(3, -1, "failed", "[DO DUV] The admin credential for this job is incomplete."));

    env.server.clearRequests();
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("lab admin", "pw")));
    env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture("sysadminctl/token-disabled.txt")));
    Jobs::run(runAsJob(4, "QVRMM:MACOS-UPDATE"), trayKey);
    EXPECT_EQ(onlyResult(),
              outcome(4, -1, "failed",
                      "[DO DUV] The stored admin \u2018lab admin\u2019 has no SecureToken on this Mac, so macOS will not "
                      "let it authorise an OS install (Apple Silicon). Fix it one of two ways: give that account a "
                      "SecureToken \u2014 sign in once as it at the FileVault login screen, or grant it from another "
                      "SecureToken admin with `sysadminctl -secureTokenOn lab admin -password <pw> -adminUser "
                      "<tokenAdmin> -adminPassword <pw>` \u2014 or use the MDM \u201cUpdate macOS\u201d button, which "
                      "needs no password or SecureToken."));

    // No place for the password file.
    env.server.clearRequests();
    env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture("sysadminctl/token-enabled.txt")));
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("admin", "pw")));
    ::setenv("TMPDIR", (env.tmp + "/missing").c_str(), 1);
    Jobs::run(runAsJob(5, "QVRMM:MACOS-UPDATE"), trayKey);
    EXPECT_EQ(onlyResult(), outcome(5, -1, "failed", "[DO DUV] Could not prepare the update."));
    EXPECT_TRUE(env.runner->callsTo("/usr/bin/osascript").empty());
}

// ---- secrets stay out of arguments, logs and reports ----

TEST_F(BuiltinJobs, CredentialsAndTheRecoveryKeyNeverReachArgumentsOrTheLog) {
    const std::string password = "Tr0ub4dor&3-secret";
    const std::string recoveryKey = "Q1W2-E3R4-T5Y6-U7I8-O9P0-A1S2";
    RemoteLog::write("jobs test start");  // the log exists and is read back below
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::json(credential("admin", password)));
    env.runner->on("/usr/sbin/sysadminctl", result(0, "", qvtest::fixture("sysadminctl/token-enabled.txt")));
    env.runner->on("/usr/bin/fdesetup", [](const platform::Command& c) {
        if (c.args == std::vector<std::string>{"status"}) return result(0, qvtest::fixture("fdesetup/status-on.txt"));
        return result(0, qvtest::fixture("fdesetup/changerecovery-ok.txt"));
    });
    env.runner->on("/usr/bin/osascript", result(1, "", "execution error: (-60007)"));

    Jobs::run(runAsJob(1, "QVRMM:FILEVAULT-ESCROW"), trayKey);
    Jobs::run(runAsJob(2, "QVRMM:MACOS-UPDATE"), trayKey);
    Jobs::run({{"id", 3}, {"language", "shell"}, {"body", "whoami"}, {"runAs", {{"user", "admin"}}}}, trayKey);

    for (const auto& call : env.runner->calls())
        for (const auto& arg : call.args) {
            EXPECT_EQ(arg.find(password), std::string::npos) << call.path;
            EXPECT_EQ(arg.find(recoveryKey), std::string::npos) << call.path;
        }
    const std::string log = env.logText();
    EXPECT_NE(log.find("jobs test start"), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(recoveryKey), std::string::npos);
    const auto rs = env.results();
    ASSERT_EQ(rs.size(), 3u);
    for (const auto& r : rs) EXPECT_EQ(r.dump().find(password), std::string::npos);
    // The recovery key goes to the service in the escrow line of its own job's result, nowhere else.
    EXPECT_NE(rs[0]["output"].get<std::string>().find(recoveryKey), std::string::npos);
    for (const auto& rq : env.server.requests()) {
        if (rq.path != "/qvrmm/agent/result" && rq.path != "/qvrmm/agent/runas") {
            EXPECT_EQ(rq.body.find(password), std::string::npos) << rq.path;
        }
    }
    EXPECT_TRUE(env.tmpLeft().empty());
}

} // namespace
