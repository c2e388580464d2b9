// The job runner: what runs, with what, and the one result each accepted job gets.
#include "rmm/Jobs.h"

#include "main/Config.h"
#include "main/MacAdmin.h"
#include "platform/Crypto.h"
#include "platform/Text.h"
#include "rmm/JobsTestEnv.h"
#include "support/RootAppleScript.h"
#include "seams/RmmHandoffs.h"
#include "rmm/ScriptSig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using jobstest::result;
using jobstest::trayKey;
using nlohmann::json;
using testing::HasSubstr;

namespace {

json job(int64_t id, const std::string& body, const std::string& language = "shell", json extra = json::object()) {
    json j{{"id", id}, {"language", language}, {"body", body}};
    j.update(extra);
    return j;
}


class JobsRunner : public testing::Test {
protected:
    // The one result of the job run last.
    json onlyResult() {
        const auto rs = env.results();
        EXPECT_EQ(rs.size(), 1u);
        return rs.empty() ? json() : rs.back();
    }

    jobstest::Env env;
};

TEST_F(JobsRunner, IgnoredJobsRunNothingAndPostNothing) {
    const json cases[] = {
        job(0, "echo hi"),
        job(-3, "echo hi"),
        json{{"language", "shell"}, {"body", "echo hi"}},
        job(5, " \r\n\t \n"),
        job(6, ""),
        json::array(),
    };
    for (const auto& j : cases) Jobs::run(j, trayKey);
    EXPECT_TRUE(env.runner->calls().empty());
    EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(JobsRunner, TimeOutIsClampedToTenSecondsToOneHour) {
    env.runner->on("/bin/zsh", result(0, "ok"));
    const std::pair<json, double> cases[] = {
        {json(), 10}, {5, 10}, {-1, 10}, {10, 10}, {11, 11}, {3599, 3599}, {3600, 3600}, {99999, 3600}, {"60", 60},
    };
    int64_t id = 1;
    for (const auto& [timeout, expected] : cases) {
        json extra = json::object();
        if (!timeout.is_null()) extra["timeout"] = timeout;
        Jobs::run(job(id++, "true", "shell", extra), trayKey);
        const auto calls = env.runner->callsTo("/bin/zsh");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().timeout, expected) << timeout.dump();
    }
}

TEST_F(JobsRunner, ShellScriptRunsInZshFromAPrivateFileThatIsRemovedAfterwards) {
    std::string seenPath, seenContent;
    unsigned fileMode = 0, folderMode = 0;
    env.runner->on("/bin/zsh", [&](const platform::Command& c) {
        seenPath = c.args.back();
        seenContent = jobstest::readText(seenPath);
        fileMode = jobstest::modeOf(seenPath);
        folderMode = jobstest::modeOf(std::filesystem::path(seenPath).parent_path());
        return result(0, "fine");
    });
    Jobs::run(job(42, "echo a\r\necho b\r", "shell", {{"timeout", 30}}), trayKey);

    const auto calls = env.runner->callsTo("/bin/zsh");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0], "-f");
    EXPECT_FALSE(calls[0].stdinText.has_value());
    ASSERT_TRUE(calls[0].environment.has_value());
    EXPECT_EQ(*calls[0].environment, (std::map<std::string, std::string>{{"TERM", "dumb"}, {"QV_RMM_JOB", "42"}}));

    // CR LF became LF; the lone CR stayed.
    EXPECT_EQ(seenContent, "echo a\necho b\r");
    EXPECT_TRUE(std::regex_match(std::filesystem::path(seenPath).filename().string(),
                                 std::regex("qvrmm-42-[0-9A-Fa-f]{8}\\.sh")))
        << seenPath;
    EXPECT_EQ(fileMode, 0600u);
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_EQ(std::filesystem::path(seenPath).parent_path().parent_path().string(), env.tmp);
    EXPECT_TRUE(env.tmpLeft().empty());

    EXPECT_EQ(onlyResult(), (json{{"job", 42}, {"exit", 0}, {"status", "done"}, {"output", "fine"}}));
    const auto posted = env.server.requestsTo("/qvrmm/agent/result");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].header("authorization"), "Bearer " + trayKey);
}

TEST_F(JobsRunner, OutputAndErrorOfARealShellAreJoined) {
    struct Case {
        std::string body;
        int exit;
        std::string status, output;
    };
    const Case cases[] = {
        {"printf a; printf b >&2", 0, "done", "a\nb"},
        {"printf b >&2", 0, "done", "b"},
        {"printf a", 0, "done", "a"},
        {"echo x; echo y >&2; exit 3", 3, "failed", "x\n\ny\n"},
        {"printf '%s %s' \"$QV_RMM_JOB\" \"$TERM\"", 0, "done", "77 dumb"},
        // The job really runs in zsh: its own parameter flags and builtins.
        {"x=agent; print -r -- ${(U)x} $ZSH_NAME", 0, "done", "AGENT zsh\n"},
    };
    env.runner->on("/bin/zsh", jobstest::realShell());
    for (const auto& c : cases) {
        env.server.clearRequests();
        Jobs::run(job(77, c.body), trayKey);
        const json r = onlyResult();
        EXPECT_EQ(r["exit"], c.exit) << c.body;
        EXPECT_EQ(r["status"], c.status) << c.body;
        EXPECT_EQ(r["output"], c.output) << c.body;
    }
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST_F(JobsRunner, TimeOutReportsTimeoutStatusWithTheOutputSoFar) {
    // Scripted: the runner says the time-out struck.
    env.runner->on("/bin/zsh", result(15, "partial", "", true));
    Jobs::run(job(3, "sleep 100", "shell", {{"timeout", 5}}), trayKey);
    EXPECT_EQ(onlyResult(), (json{{"job", 3},
                                  {"exit", -1},
                                  {"status", "timeout"},
                                  {"output", "partial\n[DO DUV] Stopped after 10 seconds."}}));

    // A real child that outlives its (shortened) limit is stopped, and its output so far kept. The
    // limit leaves the shell seconds to print first, as a busy machine may need: at 0.3 s it
    // had printed nothing in 2 of 120 runs.
    env.server.clearRequests();
    env.runner->on("/bin/zsh", jobstest::realShell(3));
    Jobs::run(job(4, "echo started; sleep 20; echo never", "shell", {{"timeout", 120}}), trayKey);
    EXPECT_EQ(onlyResult(), (json{{"job", 4},
                                  {"exit", -1},
                                  {"status", "timeout"},
                                  {"output", "started\n\n[DO DUV] Stopped after 120 seconds."}}));
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST(JobsFinish, ProcessResultsBecomeOutcomes) {
    struct Case {
        platform::CommandResult r;
        double timeout;
        Jobs::Outcome expected;
    };
    const Case cases[] = {
        {result(0, "a", "b"), 10, {0, "done", "a\nb"}},
        {result(0, "", "b"), 10, {0, "done", "b"}},
        {result(2, "a", ""), 10, {2, "failed", "a"}},
        {result(-1, "", "Could not start /bin/zsh: No such file or directory"), 10,
         {-1, "failed", "Could not start /bin/zsh: No such file or directory"}},
        {result(15, "", "", true), 3600, {-1, "timeout", "\n[DO DUV] Stopped after 3600 seconds."}},
        {result(0, "x", "y", true), 42.9, {-1, "timeout", "x\ny\n[DO DUV] Stopped after 42 seconds."}},
    };
    for (const auto& c : cases) EXPECT_EQ(Jobs::finish(c.r, c.timeout), c.expected) << c.r.out << "|" << c.r.err;
}

TEST_F(JobsRunner, ScriptThatCannotBeWrittenFailsAndLeavesNothing) {
    ::setenv("TMPDIR", (env.tmp + "/missing").c_str(), 1);  // no folder can be made there
    Jobs::run(job(8, "echo hi"), trayKey);
    EXPECT_TRUE(env.runner->calls().empty());
    EXPECT_EQ(onlyResult(), (json{{"job", 8},
                                  {"exit", -1},
                                  {"status", "failed"},
                                  {"output", "[DO DUV] Could not write the script to disk."}}));
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST_F(JobsRunner, OutputIsCappedAtSixtyFiveThousandUserPerceivedCharacters) {
    std::string decomposed;  // "e" + combining acute: one character, three bytes
    for (int i = 0; i < 65001; ++i) decomposed += "e\u0301";
    std::string family;  // a family emoji sequence: one character, 18 bytes
    for (int i = 0; i < 30000; ++i) family += "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string ascii65001(65001, 'x');
    const std::string ascii65000(65000, 'x');

    struct Case {
        std::string out, expected;
        uint64_t dropped = 0;  // what the process runner left out of the middle
    };
    const Case cases[] = {
        {ascii65001, ascii65000 + "\n\u2026 [cut]"},
        {ascii65000, ascii65000},
        {decomposed, decomposed.substr(0, 65000 * 3) + "\n\u2026 [cut]"},
        {family, family},
        // Wide characters: the kept start and end hold fewer than 65,000, yet the output was cut.
        {family, family + "\n\u2026 [cut]", 4'000'000},
        {ascii65001, ascii65000 + "\n\u2026 [cut]", 10},
    };
    int64_t id = 1;
    for (const auto& c : cases) {
        env.server.clearRequests();
        auto answer = result(0, c.out);
        answer.outDropped = c.dropped;
        env.runner->on("/bin/zsh", answer);
        Jobs::run(job(id++, "cat big"), trayKey);
        const json r = onlyResult();
        EXPECT_TRUE(r["output"] == c.expected) << "case " << id - 1 << ": got " << r["output"].get<std::string>().size()
                                               << " bytes";
    }
}

// A script's output is log-like: however long, the job ends as the script ended and the server
// gets its start, cut, where a whole-output run would fail past its cap.
TEST_F(JobsRunner, EndlessScriptOutputIsCutNotFailed) {
    env.runner->on("/bin/zsh", jobstest::realShell());
    Jobs::run(job(5, "head -c 70000000 /dev/zero | tr '\\0' x; echo; echo done"), trayKey);
    const json r = onlyResult();
    EXPECT_EQ(r["exit"], 0);
    EXPECT_EQ(r["status"], "done");
    EXPECT_EQ(r["output"], std::string(65000, 'x') + "\n\u2026 [cut]");
    const auto calls = env.runner->callsTo("/bin/zsh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].keep.cut);
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST(Graphemes, CountAndPrefixFollowUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t count;
        std::string firstTwo;
    };
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 3, "ab"},
        {"e\u0301x", 2, "e\u0301x"},
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA!", 3, "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467a", 2, "\U0001F468\u200D\U0001F469\u200D\U0001F467a"},
        {"\r\nz", 2, "\r\nz"},
        {"a\xff" "b", 3, "a\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::graphemeCount(c.text), c.count) << c.text;
        EXPECT_EQ(platform::graphemePrefix(c.text, 2), c.firstTwo) << c.text;
        EXPECT_EQ(platform::graphemePrefix(c.text, 100), c.text);
        EXPECT_EQ(platform::graphemePrefix(c.text, 0), "");
    }
}

TEST_F(JobsRunner, OtherLanguagesAreRefusedWithoutRunningAnything) {
    const std::string languages[] = {"Shell", "python", "PowerShell", "bash", ""};
    int64_t id = 1;
    for (const auto& language : languages) {
        env.server.clearRequests();
        Jobs::run(job(id, "echo hi", language), trayKey);
        EXPECT_EQ(onlyResult(), (json{{"job", id},
                                      {"exit", -1},
                                      {"status", "failed"},
                                      {"output", "[DO DUV] " + language +
                                                     " scripts do not run on a Mac. Write it as a Shell (macOS / "
                                                     "Linux) script."}}));
        ++id;
    }
    EXPECT_TRUE(env.runner->calls().empty());
}

TEST_F(JobsRunner, PowerShellRunsTheFirstInstalledPwshWithItsOwnEnvironment) {
    Jobs::run(job(1, "Write-Output hi", "powershell"), trayKey);
    EXPECT_EQ(onlyResult()["output"],
              "[DO DUV] PowerShell is not installed on this Mac. Write it as a Shell (macOS / Linux) script, or "
              "install PowerShell 7.");
    EXPECT_TRUE(env.runner->calls().empty());

    auto install = [&](const std::string& macPath) {
        const std::string p = env.sandbox.root() + macPath;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
    };
    std::string content;
    env.runner->on("/opt/homebrew/bin/pwsh", [&](const platform::Command& c) {
        content = jobstest::readText(c.args.back());
        return result(0, "hi\n");
    });
    install("/opt/homebrew/bin/pwsh");
    env.server.clearRequests();
    Jobs::run(job(2, "Write-Output hi\r\n", "powershell"), trayKey);
    auto calls = env.runner->callsTo("/opt/homebrew/bin/pwsh");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-File"}));
    EXPECT_TRUE(std::regex_match(std::filesystem::path(calls[0].args[3]).filename().string(),
                                 std::regex("qvrmm-2-[0-9A-Fa-f]{8}\\.ps1")));
    EXPECT_FALSE(calls[0].environment.has_value());  // no QV_RMM_JOB for PowerShell
    EXPECT_TRUE(calls[0].keep.cut);
    EXPECT_EQ(content, "Write-Output hi\n");
    EXPECT_EQ(onlyResult(), (json{{"job", 2}, {"exit", 0}, {"status", "done"}, {"output", "hi\n"}}));
    EXPECT_TRUE(env.tmpLeft().empty());

    // The first path wins when several exist.
    install("/usr/local/bin/pwsh");
    env.runner->on("/usr/local/bin/pwsh", result(0, ""));
    Jobs::run(job(3, "Write-Output hi", "powershell"), trayKey);
    EXPECT_EQ(env.runner->callsTo("/usr/local/bin/pwsh").size(), 1u);
    EXPECT_EQ(env.runner->callsTo("/opt/homebrew/bin/pwsh").size(), 1u);
}

TEST_F(JobsRunner, RunAsFetchesTheCredentialAndPassesItOnlyInTheEnvironment) {
    const std::string password = "pa$$ 'w\"ord\\";
    env.server.reply("POST", "/qvrmm/agent/runas",
                     qvtest::FakeReply::json({{"ok", true}, {"user", "srvadmin"}, {"password", password}}));
    // Root's zsh is handed a file, never the body: a command line shows to every local user.
    std::string scriptPath, content;
    unsigned fileMode = 0, folderMode = 0;
    env.runner->on("/usr/bin/osascript", [&](const platform::Command& c) {
        scriptPath = c.environment->at("QVRA_SCRIPT");
        content = jobstest::readText(scriptPath);
        struct stat st {};
        if (::stat(scriptPath.c_str(), &st) == 0) fileMode = st.st_mode & 07777;
        if (::stat(std::filesystem::path(scriptPath).parent_path().c_str(), &st) == 0) folderMode = st.st_mode & 07777;
        return result(0, qvtest::rootRan("as root\n"));
    });
    // The random line ahead of the body keeps a short secret from showing through the digest.
    constexpr size_t salt = 65;
    Jobs::run(job(7, "id -u\r\nwhoami", "shell", {{"runAs", {{"user", "jobuser"}}}, {"timeout", 50}}), trayKey);

    const auto runas = env.server.requestsTo("/qvrmm/agent/runas");
    ASSERT_EQ(runas.size(), 1u);
    EXPECT_EQ(runas[0].json(), (json{{"job", 7}}));
    EXPECT_EQ(runas[0].header("authorization"), "Bearer " + trayKey);

    const auto calls = env.runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/usr/bin/osascript");
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0], "-e");
    EXPECT_EQ(calls[0].timeout, 50);
    EXPECT_TRUE(calls[0].keep.cut);  // a script's output, reported as it ends
    // osascript gets only what its AppleScript reads.
    ASSERT_TRUE(calls[0].environment.has_value());
    EXPECT_TRUE(calls[0].environmentOnly);
    EXPECT_EQ(*calls[0].environment, (std::map<std::string, std::string>{{"QVRA_USER", "srvadmin"},
                                                                         {"QVRA_PASS", password},
                                                                         {"QVRA_SCRIPT", scriptPath},
                                                                         {"QV_RMM_JOB", "7"}}));
    ASSERT_EQ(content.size(), salt + 12);
    EXPECT_TRUE(std::regex_match(content.substr(0, salt), std::regex("[0-9a-f]{64}\n")));
    EXPECT_EQ(content.substr(salt), "id -u\nwhoami");
    // Root is told the digest of what was written, and runs its own copy only.
    MacAdmin::Handover written{scriptPath, platform::crypto::sha256Hex(content), content.size(),
                               static_cast<unsigned>(::geteuid())};
    EXPECT_EQ(calls[0].args[1], Jobs::runAsAppleScript(written));
    EXPECT_THAT(calls[0].args[1], HasSubstr(written.sha256));
    EXPECT_EQ(fileMode, 0600u);
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_EQ(scriptPath.rfind(env.tmp + "/", 0), 0u) << scriptPath;
    for (const auto& arg : calls[0].args) EXPECT_THAT(arg, testing::Not(HasSubstr("whoami")));
    EXPECT_EQ(onlyResult(), (json{{"job", 7}, {"exit", 0}, {"status", "done"}, {"output", "as root\n"}}));
    EXPECT_TRUE(env.tmpLeft().empty());
}

// Root runs the job's body from the hand-over (what the user's process may do to the file is
// MacAdmin's table, tests/main): the stand-in for osascript rewrites the script, keeping its
// random line and length, and then runs root's part. Root runs the job's own body or nothing,
// and its own folder goes either way.
TEST_F(JobsRunner, RootRunsItsOwnCopyOfTheScriptOrNothing) {
    const std::string password = "pw-4711-secret";
    env.server.reply("POST", "/qvrmm/agent/runas",
                     qvtest::FakeReply::json({{"ok", true}, {"user", "srvadmin"}, {"password", password}}));
    const std::string rootTmp = platform::path("/private/tmp");
    const std::string out = env.sandbox.tempDir() + "/out";
    std::filesystem::create_directories(out);
    const std::string own = "echo own >> '" + out + "/ran'\necho own-out";
    const std::string evil = "echo evil >> '" + out + "/ran'";
    auto write = [](const std::string& file, const std::string& text) {
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f << text;
    };

    struct Case {
        const char* what;
        std::function<void(const std::string& file)> swap;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"nothing changes", [](const std::string&) {}, true},
        {"rewritten in place, the random line and the length kept",
         [&](const std::string& f) {
             std::string text = jobstest::readText(f);
             const std::string body = evil + "\n#";
             text = text.substr(0, 65) + body + std::string(text.size() - 65 - body.size(), '#');
             write(f, text);
         },
         false},
    };
    int64_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((out + "/ran").c_str());
        env.server.clearRequests();
        std::string rootText;
        env.runner->on("/usr/bin/osascript", [&](const platform::Command& cmd) {
            c.swap(cmd.environment->at("QVRA_SCRIPT"));
            const auto root = qvtest::rootShell(cmd);
            rootText = root.text;
            EXPECT_EQ(root.user, "srvadmin");
            EXPECT_EQ(root.password, password);
            return qvtest::runAsRoot(root);
        });
        Jobs::run(job(id++, own, "shell", {{"runAs", {{"user", "srvadmin"}}}}), trayKey);

        const json r = onlyResult();
        if (c.runs) {
            EXPECT_EQ(jobstest::readText(out + "/ran"), "own\n");
            EXPECT_EQ(r["status"], "done") << r.dump();
            EXPECT_EQ(r["output"], "own-out\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(out + "/ran")) << jobstest::readText(out + "/ran");
            EXPECT_EQ(r["status"], "failed") << r.dump();
        }
        // Neither the body nor the password is on root's command line; root's folder is gone.
        EXPECT_THAT(rootText, HasSubstr("qv_copy_own_salted"));
        EXPECT_THAT(rootText, testing::Not(HasSubstr("own-out")));
        EXPECT_THAT(rootText, testing::Not(HasSubstr(password)));
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
    }
}

// A technician's elevated script whose first step runs a program as another user, longer than the
// 8 KiB zsh reads at a time and than a pipe holds: that program holds no descriptor but 0–2 (none on
// root's copies, none of the agent's), and root runs exactly the technician's lines, in root's own
// environment with the job's number.
TEST_F(JobsRunner, AStepAsAnotherUserChangesNothingRootRunsNext) {
    env.server.reply("POST", "/qvrmm/agent/runas",
                     qvtest::FakeReply::json({{"ok", true}, {"user", "srvadmin"}, {"password", "pw"}}));
    const std::string rootTmp = platform::path("/private/tmp");
    const std::string ran = env.sandbox.tempDir() + "/ran";
    env.runner->on("/usr/bin/osascript",
                   [](const platform::Command& c) { return qvtest::runAsRoot(qvtest::rootShell(c), 60); });
    int64_t id = 40;
    for (const size_t size : {size_t{16} << 10, size_t{72} << 10}) {
        SCOPED_TRACE(size);
        ::unlink(ran.c_str());
        env.server.clearRequests();
        const auto step = qvtest::stepAsAnotherUser(size, ran, rootTmp);
        const std::string body = step.script + "echo \"$QV_RMM_JOB $TERM $HOME ${QVRA_PASS-none}\"\n";
        Jobs::run(job(id, body, "shell", {{"runAs", {{"user", "srvadmin"}}}, {"timeout", 60}}), trayKey);

        const json r = onlyResult();
        const std::string output = r.value("output", "");
        EXPECT_THAT(output, HasSubstr(step.stepSays)) << "the step ran";
        EXPECT_EQ(qvtest::descriptorsInto(rootTmp, output), std::vector<std::string>{}) << output;
        EXPECT_EQ(qvtest::descriptorsNotItsOwn(output), std::vector<std::string>{}) << output;
        EXPECT_EQ(jobstest::readText(ran), step.ranWhenExact);
        EXPECT_THAT(output, HasSubstr("\n" + std::to_string(id) + " dumb /var/root none\n"));
        EXPECT_EQ(r["status"], "done") << r.dump();
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
        ++id;
    }
}

// A technician's elevated script makes a folder, a tool and a launchd list the way provider scripts
// do (no umask, no chmod; the tool copied out of a payload whose files are 0777, as an archive made
// at umask 000 keeps them), while the agent runs with umask 000 in a folder of another user's: each
// gets root's own mode.
TEST_F(JobsRunner, AnElevatedScriptsFilesGetRootsModesWhateverTheAgentsUmask) {
    env.server.reply("POST", "/qvrmm/agent/runas",
                     qvtest::FakeReply::json({{"ok", true}, {"user", "srvadmin"}, {"password", "pw"}}));
    env.runner->on("/usr/bin/osascript",
                   [](const platform::Command& c) { return qvtest::runAsRoot(qvtest::rootShell(c), 60); });
    const std::string made = env.sandbox.tempDir() + "/made", payload = env.sandbox.tempDir() + "/payload";
    std::filesystem::create_directories(made);
    std::filesystem::create_directories(payload);
    ASSERT_TRUE(platform::writeFileAtomic(payload + "/tool", "#!/bin/sh\necho tool\n", 0777));
    ASSERT_EQ(::chmod((payload + "/tool").c_str(), 0777), 0);
    const std::string body = "mkdir -p '" + made + "/Vendor/bin'\n"
                             "cp '" + payload + "/tool' '" + made + "/Vendor/bin/tool'\n"
                             "cat > '" + made + "/com.vendor.agent.plist' <<'EOF'\n"
                             "<plist version=\"1.0\"><dict/></plist>\n"
                             "EOF\n"
                             "'" + made + "/Vendor/bin/tool'\n";
    {
        qvtest::AskerState agent(0, qvtest::othersFolder(env.sandbox.tempDir()));
        Jobs::run(job(60, body, "shell", {{"runAs", {{"user", "srvadmin"}}}, {"timeout", 60}}), trayKey);
    }
    const json r = onlyResult();
    EXPECT_EQ(r["status"], "done") << r.dump();
    EXPECT_EQ(r["output"], "tool\n");
    EXPECT_EQ(qvtest::modeOf(made + "/Vendor"), 0755);
    EXPECT_EQ(qvtest::modeOf(made + "/Vendor/bin"), 0755);
    EXPECT_EQ(qvtest::modeOf(made + "/Vendor/bin/tool"), 0755);
    EXPECT_EQ(qvtest::modeOf(made + "/com.vendor.agent.plist"), 0644);
    EXPECT_TRUE(std::filesystem::is_empty(platform::path("/private/tmp")));
}

TEST_F(JobsRunner, RunAsCredentialFailuresAreExplained) {
    const std::string prefix = "[DO DUV] Could not fetch the admin credential to run this as an administrator: ";
    const std::string incomplete = "[DO DUV] The admin credential for this job is incomplete.";
    const std::pair<qvtest::FakeReply, std::string> cases[] = {
        {qvtest::FakeReply::raw("", "text/plain", 404), prefix + "DA VEV answered 404."},
        {qvtest::FakeReply::json({{"ok", false}, {"error", "No credential chosen"}}), prefix + "No credential chosen."},
        {qvtest::FakeReply::json({{"error", "boom"}}, 500), prefix + "boom."},
        {qvtest::FakeReply::json({{"ok", false}}, 403), prefix + "."},
        {qvtest::FakeReply::json({{"ok", true}, {"user", "u"}, {"password", ""}}), incomplete},
        {qvtest::FakeReply::json({{"ok", true}, {"user", ""}, {"password", "p"}}), incomplete},
    };
    int64_t id = 1;
    for (const auto& [reply, text] : cases) {
        env.server.clearRequests();
        env.server.reply("POST", "/qvrmm/agent/runas", reply);
        Jobs::run(job(id, "whoami", "shell", {{"runAs", json::object()}}), trayKey);
        EXPECT_EQ(onlyResult(), (json{{"job", id}, {"exit", -1}, {"status", "failed"}, {"output", text}}));
        ++id;
    }
    EXPECT_TRUE(env.runner->calls().empty());

    // No answer at all.
    int deadPort;
    {
        qvtest::FakeProviderServer gone;
        deadPort = gone.port();
    }
    Config::setServer("http://127.0.0.1:" + std::to_string(deadPort));
    EXPECT_EQ(Jobs::runElevated("whoami", 9, "x", trayKey, 10),
              (Jobs::Outcome{-1, "failed", prefix + "no answer from DA VEV."}));
}

TEST_F(JobsRunner, RejectedRunAsCredentialNamesTheJobsUser) {
    env.server.reply("POST", "/qvrmm/agent/runas",
                     qvtest::FakeReply::json({{"ok", true}, {"user", "srvadmin"}, {"password", "wrong"}}));
    env.runner->on("/usr/bin/osascript",
                   result(1, "dropped", "  execution error: The user name or password was incorrect. (-60007)\n"));
    Jobs::run(job(5, "whoami", "shell", {{"runAs", {{"user", "jobuser"}}}}), trayKey);
    EXPECT_EQ(onlyResult(),
              (json{{"job", 5},
                    {"exit", 1},
                    {"status", "failed"},
                    {"output",
                     "[DO DUV] The stored admin credential \u201cjobuser\u201d was not accepted by this Mac (wrong "
                     "password, or the account is not an administrator here).\nexecution error: The user name or "
                     "password was incorrect. (-60007)"}}));
}

TEST(JobsCredential, RejectionIsRecognised) {
    const std::pair<std::string, bool> cases[] = {
        {"error -60007", true},      {"AuthInvalid", true},     {"errAuthorizationAUTHINVALID", true},
        {"User canceled. (-128)", true}, {"-128", false},       {"", false},
        {"syntax error", false},
    };
    for (const auto& [err, rejected] : cases) EXPECT_EQ(Jobs::credentialRejected(err), rejected) << err;
}

TEST_F(JobsRunner, EveryAcceptedJobGetsExactlyOneResult) {
    env.runner->on("/bin/zsh", [](const platform::Command& c) {
        return jobstest::readText(c.args.back()) == "sleep 99" ? result(15, "", "", true) : result(0, "ok");
    });
    env.runner->on("/usr/bin/fdesetup", result(0, "FileVault is Off.\n"));
    env.runner->on("/usr/sbin/screencapture", result(1, "", "could not create image from display"));
    env.server.reply("POST", "/qvrmm/agent/runas", qvtest::FakeReply::raw("", "text/plain", 404));
    const json batch[] = {
        job(1, "echo ok"),
        job(0, "echo ignored"),
        job(2, "sleep 99"),
        job(3, "print('x')", "python"),
        job(4, "Write-Host", "powershell"),
        job(5, "whoami", "shell", {{"runAs", {{"user", "a"}}}}),
        job(6, " \n "),
        job(7, "QVRMM:FILEVAULT-ESCROW"),
        job(8, "QVRMM:MACOS-UPDATE"),
        job(9, "QVRMM:SCREENSHOT"),
    };
    for (const auto& j : batch) Jobs::run(j, trayKey);
    std::vector<int64_t> ids;
    for (const auto& r : env.results()) ids.push_back(r["job"].get<int64_t>());
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 7, 8, 9}));
    EXPECT_TRUE(env.tmpLeft().empty());
}

TEST_F(JobsRunner, RefusedJobsAreAnsweredOnceAndNeverRun) {
    const auto& key = jobstest::TestKey::get();
    env.server.reply("POST", "/qvrmm/agent/script-key", qvtest::FakeReply::json(key.reply("k1")));
    env.runner->on("/bin/zsh", [](const platform::Command& c) { return result(0, jobstest::readText(c.args.back())); });
    ScriptSig::enforce = true;
    const std::string signedBody = "echo signed\r\n";
    const json batch[] = {
        job(1, signedBody, "shell", {{"sig", key.sign(signedBody)}, {"sig_alg", "RS256"}, {"key_id", "k1"}}),
        job(2, "echo unsigned"),
        job(3, "QVRMM:MACOS-UPDATE"),
        job(4, "QVRMM:SCREENSHOT"),
    };
    env.runner->on("/usr/sbin/screencapture", result(1, ""));
    for (const auto& j : batch) Jobs::run(j, trayKey);

    const auto rs = env.results();
    ASSERT_EQ(rs.size(), 4u);
    // Signed with CR LF line ends, verified over them, run with LF ones.
    EXPECT_EQ(rs[0], (json{{"job", 1}, {"exit", 0}, {"status", "done"}, {"output", "echo signed\n"}}));
    const std::string refused =
        "[DO DUV] Refused to run: the script's signature did not verify (unsigned job). Script signing is enforced.";
    EXPECT_EQ(rs[1], (json{{"job", 2}, {"exit", -1}, {"status", "failed"}, {"output", refused}}));
    EXPECT_EQ(rs[2], (json{{"job", 3}, {"exit", -1}, {"status", "failed"}, {"output", refused}}));
    EXPECT_EQ(rs[3]["job"], 4);  // the screenshot job is never checked
    EXPECT_EQ(env.runner->callsTo("/bin/zsh").size(), 1u);
    ASSERT_EQ(env.reports().size(), 2u);
    EXPECT_EQ(env.reports()[0]["job"], 2);
    EXPECT_EQ(env.reports()[1]["job"], 3);
}

TEST_F(JobsRunner, CheckInHandOffSetsEnforcementAndRunsJobs) {
    const auto link = Jobs::link();
    link->setSigningEnforce(true);
    EXPECT_TRUE(ScriptSig::enforce.load());
    link->run(job(61, "echo hi"), trayKey);  // unsigned while enforced: refused
    EXPECT_EQ(onlyResult()["output"],
              "[DO DUV] Refused to run: the script's signature did not verify (unsigned job). Script signing is "
              "enforced.");
    link->setSigningEnforce(false);
    EXPECT_FALSE(ScriptSig::enforce.load());
    EXPECT_TRUE(env.runner->calls().empty());
}

} // namespace
