// Administrator elevation: the session key, the credential exchange and the privileged actions.
#include "ElevateTestEnv.h"
#include "support/RootAppleScript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using elevatetest::ElevateEnv;
using J = nlohmann::json;
using ::testing::HasSubstr;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

TEST(MacElevate, DerLengths) {
    EXPECT_EQ(MacElevate::derLen(0), bytes({0x00}));
    EXPECT_EQ(MacElevate::derLen(127), bytes({0x7f}));
    EXPECT_EQ(MacElevate::derLen(128), bytes({0x81, 0x80}));
    EXPECT_EQ(MacElevate::derLen(255), bytes({0x81, 0xff}));
    EXPECT_EQ(MacElevate::derLen(256), bytes({0x82, 0x01, 0x00}));
    EXPECT_EQ(MacElevate::derLen(65536), bytes({0x83, 0x01, 0x00, 0x00}));
}

TEST(MacElevate, TheHandBuiltKeyIsTheStandardSubjectPublicKeyInfo) {
    auto key = platform::crypto::rsaGenerate(2048);
    ASSERT_TRUE(key);
    std::string spki = MacElevate::spkiFromPkcs1(key->publicPkcs1());
    EXPECT_EQ(spki, key->publicSpki());
    EXPECT_EQ(spki.size(), 294u);
}

TEST(MacElevate, OneKeyPerSessionAndOnlyItsOwnCredential) {
    PlatformSandbox sb;
    auto e = MacElevate::make();
    auto a1 = e->advertise("s1");
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->id.size(), 16u);
    auto spki = platform::crypto::base64Decode(a1->pubkey);
    ASSERT_TRUE(spki);
    EXPECT_EQ(a1->id, platform::crypto::sha256Hex(*spki).substr(0, 16));
    EXPECT_EQ(e->advertise("s1")->id, a1->id);

    J body{{"elevate_key", {{"pubkey", a1->pubkey}}}};
    auto forS1 = ElevateEnv::encryptTo(body, {{"user", "admin"}, {"pass", "p@ss w0rd"}});
    auto got = e->receive(forS1, "s1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user, "admin");
    EXPECT_EQ(e->heldCredential("s1"), std::make_pair(std::string("admin"), std::string("p@ss w0rd")));
    EXPECT_FALSE(e->heldCredential("s2"));

    auto a2 = e->advertise("s2");
    EXPECT_NE(a2->id, a1->id);
    EXPECT_FALSE(e->heldCredential("s1"));            // dropped with the old session
    EXPECT_FALSE(e->receive(forS1, "s2"));             // encrypted to the old key
    EXPECT_FALSE(e->receive(forS1, "s1"));             // not the current session
    EXPECT_FALSE(e->receive("not base64!", "s2"));
    J body2{{"elevate_key", {{"pubkey", a2->pubkey}}}};
    EXPECT_FALSE(e->receive(ElevateEnv::encryptTo(body2, {{"user", "admin"}}), "s2"));  // no password
    EXPECT_FALSE(e->receive(ElevateEnv::encryptTo(body2, {{"user", ""}, {"pass", "x"}}), "s2"));
    EXPECT_FALSE(e->receive(ElevateEnv::encryptTo(body2, J::array({1, 2})), "s2"));
}

TEST(MacElevate, DomainForms) {
    PlatformSandbox sb;
    auto e = MacElevate::make();
    J body{{"elevate_key", {{"pubkey", e->advertise("s")->pubkey}}}};
    struct Case {
        std::string user, domain, account;
    } cases[] = {{"bob", "CORP", "CORP\\bob"}, {"bob", ".", "bob"}, {"bob", "", "bob"}, {"CORP\\bob", "OTHER", "CORP\\bob"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(e->receive(ElevateEnv::encryptTo(body, {{"user", c.user}, {"domain", c.domain}, {"pass", "pw"}}), "s"));
        EXPECT_EQ(e->heldCredential("s")->first, c.account) << c.user << " / " << c.domain;
    }
}

TEST(MacElevate, AdminPromptOnScreen) {
    auto windows = std::make_shared<platform::FixedWindowList>();
    auto previous = platform::setWindowList(windows);
    struct Case {
        std::string owner;
        std::optional<platform::WindowBounds> bounds;
        bool prompt;
    } cases[] = {{"SecurityAgent", platform::WindowBounds{0, 0, 400, 300}, true},
                 {"SecurityAgent", platform::WindowBounds{0, 0, 100, 300}, false},
                 {"SecurityAgent", platform::WindowBounds{0, 0, 120, 80}, true},
                 {"SecurityAgent", platform::WindowBounds{0, 0, std::nullopt, 300}, false},
                 {"SecurityAgent", std::nullopt, true},
                 {"securityagent", std::nullopt, false}};
    for (const auto& c : cases) {
        platform::WindowInfo w;
        w.ownerName = c.owner;
        w.bounds = c.bounds;
        windows->windows = std::vector<platform::WindowInfo>{w};
        EXPECT_EQ(MacElevate::isAdminPromptOnScreen(), c.prompt) << c.owner;
    }
    windows->windows.reset();
    EXPECT_FALSE(MacElevate::isAdminPromptOnScreen());
    platform::setWindowList(previous);
}

struct ElevateLoop : ::testing::Test {
    ElevateEnv env;
    std::string credsFor(int turn, const J& cred) { return ElevateEnv::encryptTo(env.turnBodies()[turn - 1], cred); }
    // Session s1 holds a credential, sent with the first turn.
    void holdACredential() {
        env.onTurn = [&](int n, const J& body) {
            J r{{"ok", true}};
            if (n == 1) r["elevate_creds"] = ElevateEnv::encryptTo(body, {{"user", "a"}, {"pass", "b"}});
            return r;
        };
        env.elevate->startPoll("s1", "k");
        env.vt.runUntilIdle();
        ASSERT_TRUE(env.elevate->heldCredential("s1"));
    }
};

TEST_F(ElevateLoop, TurnsAdvertiseTheKeyAndTheAdminPrompt) {
    platform::WindowInfo prompt;
    prompt.ownerName = "SecurityAgent";
    prompt.bounds = platform::WindowBounds{0, 0, 400, 300};
    env.windows->windows = std::vector<platform::WindowInfo>{prompt};
    env.elevate->startPoll("s1", "tray-key");
    env.vt.runUntilIdle();
    env.vt.advance(2);
    auto turns = env.turnBodies();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0]["rtc"], 0);
    EXPECT_EQ(turns[0]["elevate_pending"], true);
    EXPECT_EQ(turns[0]["elevate_key"], turns[1]["elevate_key"]);
    EXPECT_EQ(env.server.requestsTo("/qvrmm/agent/remote")[0].header("authorization"), "Bearer tray-key");
    env.elevate->stopPoll();
    env.vt.advance(10);
    EXPECT_EQ(env.turnBodies().size(), 2u);
}

TEST_F(ElevateLoop, ActionsRunOnceAsTheSuppliedAdminAndReportTheirResult) {
    std::vector<J> actions = {
        {{"kind", "shell"}, {"body", "id"}, {"label", "who"}, {"run_id", 7}},  // 1: before the credential
        {},                                                                   // 2: credential only
        {{"kind", "shell"}, {"body", "id"}, {"label", "who"}, {"run_id", 7}},  // 3: runs now
        {{"kind", "shell"}, {"body", "id"}, {"label", "who"}, {"run_id", 7}},  // 4: same run: not again
        {{"kind", "shell"}, {"body", "ls"}},                                   // 5: runs
        {{"kind", "shell"}, {"body", "ls"}},                                   // 6: same body: not again
        {{"kind", "shell"}, {"body", "ls"}, {"run_id", "r2"}},                 // 7: a new run: runs
        {{"kind", "open"}, {"body", "x"}},                                     // 8: not shell
        {{"kind", "shell"}, {"body", "ls"}},                                   // 9: body key again after r2: runs
    };
    env.onTurn = [&](int n, const J&) {
        J r{{"ok", true}};
        if (n == 2) r["elevate_creds"] = credsFor(1, {{"user", "admin"}, {"domain", "CORP"}, {"pass", "s3cret!"}});
        if (n <= static_cast<int>(actions.size()) && !actions[n - 1].empty()) r["elevate_action"] = actions[n - 1];
        return r;
    };
    std::string longOut(5000, 'x');
    std::vector<std::string> scriptFiles;
    std::vector<unsigned> scriptModes;
    env.runner->onTool("/usr/bin/osascript",
                   [&](const platform::Command& c) {
                       // Root is handed a file of this user's private folder and its digest, never the
                       // body itself; the body follows a random line.
                       const std::string file = c.environment->at("QVEL_SCRIPT");
                       const std::string content = elevatetest::readFile(file);
                       EXPECT_EQ(c.args, (std::vector<std::string>{"-e", elevatetest::appleScriptFor(file)}));
                       const std::string body = content.size() >= 65 ? content.substr(65) : "";
                       struct stat st {};
                       scriptFiles.push_back(file);
                       scriptModes.push_back(::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0);
                       if (body == "id") return qvtest::ok(qvtest::rootRan(longOut));
                       return qvtest::failed(1, "ls: permission denied");
                   });
    env.elevate->startPoll("s1", "k");
    env.vt.runUntilIdle();
    env.vt.advance(2 * 9);
    auto calls = env.runner->calls();
    ASSERT_EQ(calls.size(), 4u);
    // osascript gets only what its AppleScript reads.
    EXPECT_TRUE(calls[0].environmentOnly);
    EXPECT_EQ(calls[0].environment, (std::map<std::string, std::string>{{"QVEL_USER", "CORP\\admin"},
                                                                        {"QVEL_PASS", "s3cret!"},
                                                                        {"QVEL_SCRIPT", scriptFiles[0]}}));
    EXPECT_EQ(calls[0].timeout, 300);
    for (const auto& c : calls)
        for (const auto& a : c.argv()) {
            EXPECT_EQ(a.find("s3cret!"), std::string::npos);
            EXPECT_NE(a, "id");
            EXPECT_NE(a, "ls");
        }
    ASSERT_EQ(scriptFiles.size(), 4u);
    for (size_t i = 0; i < scriptFiles.size(); ++i) {
        EXPECT_EQ(scriptModes[i], 0600u) << scriptFiles[i];
        EXPECT_NE(::access(scriptFiles[i].c_str(), F_OK), 0) << scriptFiles[i] << " is left behind";
    }
    auto results = env.resultBodies();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["elevate_result"],
              (J{{"ok", true}, {"exit", 0}, {"label", "who"}, {"out", std::string(4000, 'x')}, {"run_id", 7}}));
    EXPECT_EQ(results[1]["elevate_result"], (J{{"ok", false}, {"exit", 1}, {"label", "privileged action"},
                                                  {"out", "ls: permission denied"}}));
    EXPECT_EQ(results[2]["elevate_result"]["run_id"], "r2");
    EXPECT_FALSE(results[3]["elevate_result"].contains("run_id"));
    std::string log = env.logText();
    EXPECT_NE(log.find("elevate: received + decrypted admin credential for admin"), std::string::npos);
    EXPECT_NE(log.find("elevate: running 'who' as the supplied admin"), std::string::npos);
    EXPECT_NE(log.find("elevate: 'privileged action' exit 1 → failed"), std::string::npos);
    EXPECT_EQ(log.find("s3cret!"), std::string::npos);
}

// A process of the user changes the handed-over action while osascript starts (the stand-in for
// osascript does it, then runs root's part; the rest of what the user may do to the file is
// MacAdmin's table, tests/main): root runs the technician's own action or nothing.
TEST_F(ElevateLoop, RootRunsItsOwnCopyOfTheActionOrNothing) {
    ASSERT_NO_FATAL_FAILURE(holdACredential());

    const std::string rootTmp = platform::path("/private/tmp");
    const std::string out = env.sandbox.tempDir() + "/out";
    std::filesystem::create_directories(out);
    const std::string own = "echo own >'" + out + "/ran'", evil = "echo evil >'" + out + "/ran'";
    auto write = [](const std::string& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
    std::function<void(const std::string&)> swap;
    env.runner->onTool("/usr/bin/osascript", [&](const platform::Command& c) {
        swap(c.environment->at("QVEL_SCRIPT"));
        return qvtest::runAsRoot(qvtest::rootShell(c));
    });
    const std::vector<std::pair<std::function<void(const std::string&)>, bool>> cases = {
        {[](const std::string&) {}, true},
        {[&](const std::string& f) { write(f, evil); }, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        ::unlink((out + "/ran").c_str());
        swap = cases[i].first;
        const auto r = env.elevate->runHeld("s1", own);
        ASSERT_TRUE(r);
        if (cases[i].second) {
            EXPECT_EQ(r->exit, 0) << r->err;
            EXPECT_EQ(elevatetest::readFile(out + "/ran"), "own\n");
        } else {
            EXPECT_NE(r->exit, 0);
            EXPECT_FALSE(std::filesystem::exists(out + "/ran"));
        }
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
    }
}

// An action whose first step runs a program as another user, longer than the 8 KiB zsh reads at a
// time and than a pipe holds: that program holds no descriptor but 0–2 (none on root's copies, none
// of the agent's), and root runs exactly the technician's lines.
TEST_F(ElevateLoop, AStepAsAnotherUserChangesNothingRootRunsNext) {
    ASSERT_NO_FATAL_FAILURE(holdACredential());
    env.runner->onTool("/usr/bin/osascript",
                       [](const platform::Command& c) { return qvtest::runAsRoot(qvtest::rootShell(c), 60); });
    const std::string rootTmp = platform::path("/private/tmp");
    const std::string ran = env.sandbox.tempDir() + "/ran";
    for (const size_t size : {size_t{16} << 10, size_t{72} << 10}) {
        SCOPED_TRACE(size);
        ::unlink(ran.c_str());
        const auto step = qvtest::stepAsAnotherUser(size, ran, rootTmp);
        const auto r = env.elevate->runHeld("s1", step.script, 60);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit, 0) << r->err;
        EXPECT_THAT(r->out, HasSubstr(step.stepSays)) << "the step ran";
        EXPECT_EQ(qvtest::descriptorsInto(rootTmp, r->out), std::vector<std::string>{}) << r->out;
        EXPECT_EQ(qvtest::descriptorsNotItsOwn(r->out), std::vector<std::string>{}) << r->out;
        EXPECT_EQ(elevatetest::readFile(ran), step.ranWhenExact);
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
    }
}

TEST_F(ElevateLoop, ACredentialForAnOldKeyIsNotHeld) {
    std::string old;
    env.onTurn = [&](int n, const J& body) {
        if (n == 1) old = ElevateEnv::encryptTo(body, {{"user", "a"}, {"pass", "b"}});
        return n == 2 ? J{{"ok", true}, {"elevate_creds", old}} : J{{"ok", true}};
    };
    env.elevate->startPoll("s1", "k");
    env.vt.runUntilIdle();
    env.elevate->startPoll("s2", "k");  // a new session: a new key
    env.vt.advance(2);
    EXPECT_FALSE(env.elevate->heldCredential("s2"));
    EXPECT_NE(env.logText().find("elevate: could not decrypt admin credential (key rotated? the app re-fetches + retries)"),
              std::string::npos);
}

TEST_F(ElevateLoop, AnInstallActionIsRefusedOnAManagedAgentEveryTime) {
    env.onTurn = [&](int n, const J& body) {
        J r{{"ok", true}, {"elevate_action", {{"kind", "shell"}, {"body", "installer -pkg x"}, {"install", "1"}}}};
        if (n == 1) r["elevate_creds"] = ElevateEnv::encryptTo(body, {{"user", "a"}, {"pass", "b"}});
        return r;
    };
    env.elevate->startPoll("s1", "k");
    env.vt.runUntilIdle();
    env.vt.advance(4);
    EXPECT_TRUE(env.runner->calls().empty());
    EXPECT_TRUE(env.resultBodies().empty());
    std::string log = env.logText();
    const std::string line = "elevate: refused an install-flagged action on a managed agent (client guard)";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 3u);
}

TEST_F(ElevateLoop, StoppingWipesTheCredentialAndARunningActionStillReports) {
    env.onTurn = [&](int n, const J& body) {
        J r{{"ok", true}};
        if (n == 1) r["elevate_creds"] = ElevateEnv::encryptTo(body, {{"user", "a"}, {"pass", "b"}});
        if (n == 2) r["elevate_action"] = {{"kind", "shell"}, {"body", "sleep 1"}};
        return r;
    };
    env.runner->onTool("/usr/bin/osascript",
                   [&](const platform::Command&) {
                       env.elevate->stopPoll();  // the session ends while the action runs
                       return qvtest::ok("done");
                   });
    env.elevate->startPoll("s1", "k");
    env.vt.runUntilIdle();
    ASSERT_TRUE(env.elevate->heldCredential("s1"));
    env.vt.advance(2);
    EXPECT_EQ(env.resultBodies().size(), 1u);
    EXPECT_FALSE(env.elevate->heldCredential("s1"));
    EXPECT_FALSE(env.elevate->runHeld("s1", "id"));
    env.vt.advance(10);
    EXPECT_EQ(env.turnBodies().size(), 2u);
}

} // namespace
