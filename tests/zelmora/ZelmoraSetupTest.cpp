// Set-up of the admin-rights service: headless as root, from the menu bar through the
// administrator prompt, the stored code and the rotating administrator helpers.
#include "ZelmoraTestEnv.h"

#include "main/Keychain.h"
#include "main/MacAdmin.h"
#include "platform/Crypto.h"
#include "support/RootAppleScript.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <unistd.h>
#include <sys/stat.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kExe = "/Applications/Zelmora.app/Contents/MacOS/Zelmora";

class ZelmoraSetup : public ::testing::Test {
protected:
    ZelmoraTestEnv env;
    Zelmora& z = Zelmora::shared();
    std::string exeOnDisk;  // a stand-in for the running executable

    void SetUp() override {
        env.sb.system().euidValue = 0;
        platform::makeDirs(platform::path("/Library/LaunchDaemons"), 0755);
        exeOnDisk = env.sb.tempDir() + "/zelmora-binary";
        ASSERT_TRUE(platform::writeFileAtomic(exeOnDisk, "#!binary v1", 0755));
        platform::setRunningExecutableForTests(exeOnDisk);
        env.adminGroup("admin-membership.txt");
        env.checkinReplies({{"ok", true}});
    }
    void launchctlOk() {
        env.runner->on({"/bin/launchctl", "bootout", "system", Zelmora::plistPath},
                       qvtest::failed(3, qvtest::fixture("launchctl/bootout-not-loaded.txt")));
        env.runner->on({"/bin/launchctl", "bootstrap", "system", Zelmora::plistPath}, qvtest::ok());
    }
};

TEST_F(ZelmoraSetup, HeadlessInstallsRootOwnedCopyWritesCodeAndChecksIn) {
    launchctlOk();
    EXPECT_EQ(z.setupHeadless("  CODE-7 \n"), "");

    EXPECT_EQ(env.read(Zelmora::tokenFile), "CODE-7");
    EXPECT_EQ(env.modeOf(Zelmora::tokenFile), 0600u);
    EXPECT_EQ(env.modeOf(Zelmora::baseDir), 0755u);  // the user's app must reach state.json
    EXPECT_EQ(env.modeOf(Zelmora::stateFile), 0644u);

    // launchd runs root's copy, not the file the user could replace.
    EXPECT_EQ(env.read(Zelmora::agentExecutable), "#!binary v1");
    EXPECT_EQ(env.modeOf(Zelmora::agentExecutable), 0755u);
    EXPECT_EQ(env.read(Zelmora::plistPath), Zelmora::launchdPlist(Zelmora::agentExecutable));
    EXPECT_EQ(env.modeOf(Zelmora::plistPath), 0644u);
    EXPECT_TRUE(Zelmora::serviceInstalled());

    auto calls = env.runner->callsTo("/bin/launchctl");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[0], "bootout");
    EXPECT_EQ(calls[0].timeout, 20);
    EXPECT_EQ(calls[1].args[0], "bootstrap");
    EXPECT_EQ(calls[1].timeout, 30);

    auto checkins = env.server.requestsTo("/zelmora/agent/checkin");
    ASSERT_EQ(checkins.size(), 1u);
    EXPECT_EQ(checkins[0].json()["token"], "CODE-7");
    EXPECT_EQ(nlohmann::json::parse(env.read(Zelmora::stateFile))["ok"], true);
}

TEST_F(ZelmoraSetup, HeadlessTwiceReinstalls) {
    launchctlOk();
    EXPECT_EQ(z.setupHeadless("CODE-7"), "");
    // The set-up run again by a newer build.
    ASSERT_TRUE(platform::writeFileAtomic(exeOnDisk, "#!binary v2", 0755));
    platform::setRunningExecutableForTests(exeOnDisk);
    EXPECT_EQ(z.setupHeadless("CODE-8"), "");
    EXPECT_EQ(env.read(Zelmora::tokenFile), "CODE-8");
    EXPECT_EQ(env.read(Zelmora::agentExecutable), "#!binary v2");
    EXPECT_EQ(env.runner->callsTo("/bin/launchctl").size(), 4u);
}

// A build with full debug information is larger than any file read whole here: root's copy is
// the whole image all the same.
TEST_F(ZelmoraSetup, HeadlessInstallsAnImageLargerThanAFileReadWhole) {
    launchctlOk();
    {
        const int fd = ::open(exeOnDisk.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Sparse up to the bound, so that it takes no disk; the last bytes lie past it.
        ASSERT_EQ(::lseek(fd, off_t(platform::readFileBound), SEEK_SET), off_t(platform::readFileBound));
        ASSERT_TRUE(platform::writeAll(fd, "the end of the image"));
        ::close(fd);
    }
    platform::setRunningExecutableForTests(exeOnDisk);
    EXPECT_EQ(z.setupHeadless("CODE-7"), "");
    auto digest = [](const std::string& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        auto d = fd < 0 ? std::nullopt : platform::crypto::sha256OfDescriptor(fd);
        if (fd >= 0) ::close(fd);
        return d ? std::to_string(d->size) + " " + d->sha256 : std::string("unreadable");
    };
    EXPECT_EQ(digest(platform::path(Zelmora::agentExecutable)), digest(exeOnDisk));
}

TEST_F(ZelmoraSetup, HeadlessFailureMessages) {
    // No executable: the code file is written all the same.
    platform::setRunningExecutableForTests("");
    EXPECT_EQ(z.setupHeadless("CODE-7"), "cannot find the app binary");
    EXPECT_EQ(env.read(Zelmora::tokenFile), "CODE-7");
    platform::setRunningExecutableForTests(exeOnDisk);

    // The daemon folder cannot be written.
    ::rmdir(platform::path("/Library/LaunchDaemons").c_str());
    EXPECT_EQ(z.setupHeadless("CODE-7"), "could not write the daemon: No such file or directory");
    platform::makeDirs(platform::path("/Library/LaunchDaemons"), 0755);

    // launchd refuses: the status and 160 characters of its error output.
    env.runner->on({"/bin/launchctl", "bootout", "system", Zelmora::plistPath}, qvtest::ok());
    std::string longErr = qvtest::fixture("launchctl/bootstrap-io-error.txt") + std::string(200, 'x');
    env.runner->on({"/bin/launchctl", "bootstrap", "system", Zelmora::plistPath}, qvtest::failed(5, longErr)).once();
    EXPECT_EQ(z.setupHeadless("CODE-7"), "could not start the daemon (5): " + longErr.substr(0, 160));
    EXPECT_TRUE(env.server.requestsTo("/zelmora/agent/checkin").empty());

    // A failed first check-in is reported, the service stays installed.
    env.runner->on({"/bin/launchctl", "bootstrap", "system", Zelmora::plistPath}, qvtest::ok());
    env.checkinReplies({{"ok", false}, {"error", "Unknown setup code"}});
    EXPECT_EQ(z.setupHeadless("CODE-7"), "Unknown setup code");
    EXPECT_TRUE(Zelmora::serviceInstalled());
}

TEST_F(ZelmoraSetup, CodesWithControlCharactersAreRefused) {
    struct Case {
        std::string code;
        bool ok;
    };
    for (const Case& c : {Case{"AbC-123_x.y", true}, Case{"ünïcödé-✓", true}, Case{"it's \"$(x)\" `y`", true},
                          Case{"a\nQVTOK\nb", false}, Case{"a\rb", false}, Case{std::string("a\0b", 3), false},
                          Case{"a\x1b[2Jb", false}, Case{"a\xc2\x85" "b", false}, Case{"a\xe2\x80\xa8" "b", false},
                          Case{"a\x7f", false}}) {
        EXPECT_EQ(Zelmora::acceptableCode(c.code), c.ok) << c.code;
    }
    launchctlOk();
    EXPECT_THAT(z.setupHeadless("x\nQVTOK\nrm -rf /"), HasSubstr("setup code"));
    EXPECT_FALSE(env.exists(Zelmora::tokenFile));
    EXPECT_THAT(z.installFromTray("x\nQVTOK"), HasSubstr("setup code"));
    EXPECT_TRUE(env.runner->callsTo("/bin/launchctl").empty());
}

TEST_F(ZelmoraSetup, CodesThatShowNothingAreRefusedBeforeAnythingIsInstalled) {
    launchctlOk();
    for (std::string code : {std::string(""), std::string(" \t\n"), std::string("\xC2\xA0\xE3\x80\x80"),
                             std::string("\xE2\x80\x8B"), std::string(" \xE2\x80\x8C\xE2\x80\x8D\xEF\xBB\xBF ")}) {
        SCOPED_TRACE(::testing::PrintToString(code));
        EXPECT_EQ(z.setupHeadless(code), "The setup code is empty.");
        EXPECT_EQ(z.installFromTray(code), "The setup code is empty.");
        Zelmora::setToken(code);
        EXPECT_FALSE(Zelmora::enrolled());
    }
    EXPECT_FALSE(env.exists(Zelmora::tokenFile));
    EXPECT_FALSE(env.exists(Zelmora::plistPath));
    EXPECT_TRUE(env.runner->calls().empty());  // no launchctl, no administrator prompt
    EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(ZelmoraSetup, PropertyListIsTenLinesWithTheEscapedPath) {
    std::string plist = Zelmora::launchdPlist("/Users/al/Apps/A&B <\"x\">.app/Contents/MacOS/Zelmora");
    std::vector<std::string> lines;
    size_t at = 0;
    while (true) {
        size_t nl = plist.find('\n', at);
        lines.push_back(plist.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[1], "<!-- zm-agent-1 -->");
    EXPECT_EQ(lines[2],
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
    EXPECT_EQ(lines[4], "  <key>Label</key><string>com.zelmora.agent</string>");
    EXPECT_EQ(lines[5],
              "  <key>ProgramArguments</key><array><string>/Users/al/Apps/A&amp;B &lt;&quot;x&quot;&gt;.app/Contents/"
              "MacOS/Zelmora</string><string>--zm-service</string></array>");
    EXPECT_EQ(lines[9], "</dict></plist>");
}

TEST_F(ZelmoraSetup, TrayInstallKeepsTheCodeOffEveryCommandLine) {
    env.sb.system().euidValue = 501;
    const std::string code = "it's \"$(touch /tmp/x)\"";
    // The code waits for root in a 0600 file in a private folder while the prompt is up.
    std::string codeFile, codeText;
    mode_t fileMode = 0, folderMode = 0;
    std::string rootText;
    env.runner->onTool("/usr/bin/osascript", [&](const platform::Command& c) {
        codeFile = c.environment->at("ZM_CODE_FILE");
        struct stat st {};
        if (::stat(codeFile.c_str(), &st) == 0) fileMode = st.st_mode & 07777;
        if (::stat(codeFile.substr(0, codeFile.rfind('/')).c_str(), &st) == 0) folderMode = st.st_mode & 07777;
        platform::readFile(codeFile, codeText);
        rootText = qvtest::rootShell(c).text;
        return qvtest::ok(qvtest::rootRan());
    });
    EXPECT_EQ(z.installFromTray("  " + code + "\n"), "");

    auto calls = env.runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].timeout, 90);
    for (const auto& a : calls[0].args) EXPECT_THAT(a, Not(HasSubstr("touch")));
    ASSERT_TRUE(calls[0].environment);
    EXPECT_TRUE(calls[0].environmentOnly);
    auto& e = *calls[0].environment;
    // The AppleScript hands every variable on to the root shell's command line, each as one quoted
    // word: none holds the code.
    for (const auto& [name, value] : e) {
        EXPECT_THAT(value, Not(HasSubstr("touch"))) << name;
        if (name != "QVADM_SCRIPT") {
            EXPECT_THAT(rootText, HasSubstr(" " + name + "=" + Shell::quote(value) + " "));
        }
    }
    // The code follows a random line; root is told the digest, the size and the owner of the file.
    ASSERT_GE(codeText.size(), 65u);
    EXPECT_EQ(codeText.substr(65), code + "\n");
    EXPECT_EQ(e.at("ZM_CODE_SUM"), platform::crypto::sha256Hex(codeText));
    // The code's length is on no command line either: root is told a bound, a whole block.
    EXPECT_EQ(e.at("ZM_CODE_SIZE"), "4096");
    EXPECT_EQ(e.at("ZM_CODE_UID"), std::to_string(::geteuid()));
    EXPECT_EQ(fileMode, 0600u);
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_FALSE(std::filesystem::exists(codeFile.substr(0, codeFile.rfind('/')))) << "gone after the prompt";
    // Root installs the app only as the bytes the tray saw.
    EXPECT_EQ(e.at("ZM_EXE"), exeOnDisk);
    EXPECT_EQ(e.at("ZM_EXE_SUM"), platform::crypto::sha256Hex("#!binary v1"));
    EXPECT_EQ(e.at("ZM_EXE_SIZE"), "11");
    EXPECT_EQ(e.at("ZM_PLIST"), Zelmora::launchdPlist(Zelmora::agentExecutable));
    EXPECT_EQ(e.at("QVADM_SCRIPT"), Zelmora::installScript());
    EXPECT_EQ(e.size(), 9u);
}

TEST_F(ZelmoraSetup, TrayInstallOutcomes) {
    env.sb.system().euidValue = 501;
    std::string longErr = "sh: line 9: /Library/LaunchDaemons/x: Read-only file system " + std::string(200, 'y');
    env.runner->onTool("/usr/bin/osascript", qvtest::failed(1, "0:182: execution error: User canceled. (-128)"))
        .once();
    env.runner->onTool("/usr/bin/osascript", qvtest::failed(1, longErr)).once();
    EXPECT_EQ(z.installFromTray("CODE"), "Setup was cancelled.");
    EXPECT_EQ(z.installFromTray("CODE"), "Could not set up Zelmora: " + longErr.substr(0, 160));

    platform::setRunningExecutableForTests("");
    EXPECT_EQ(z.installFromTray("CODE"), "Cannot find the app to install.");
    platform::setRunningExecutableForTests(kExe);
    EXPECT_EQ(z.installFromTray("CODE"), "Could not set up Zelmora: the app cannot be read.");
    EXPECT_EQ(env.runner->calls().size(), 2u);
}

TEST_F(ZelmoraSetup, TrayInstallAsRootRunsTheScriptDirectly) {
    env.runner->on(qvtest::rootArgv(Zelmora::installScript()), qvtest::ok(qvtest::rootRan()));
    EXPECT_EQ(z.installFromTray("CODE"), "");
    auto call = env.runner->calls().at(0);
    EXPECT_TRUE(call.environmentOnly);
    EXPECT_EQ(call.environment->count("ZM_CODE_FILE"), 1u);
    EXPECT_EQ(call.environment->at("PATH"), MacAdmin::kRootPath);
    EXPECT_EQ(call.environment->count("QVADM_SCRIPT"), 0u);
}

// The install script itself, run by a real shell against a temp folder in place of the
// system's: a hostile code stays data, and every file has its mode from the start.
class ZelmoraInstallScript : public ZelmoraSetup {
protected:
    void SetUp() override {
        ZelmoraSetup::SetUp();
        platform::makeDirs(rootTmp, 0755);
        ::chmod(rootTmp.c_str(), 01777);
        script = Zelmora::installScript();
        replace(Shell::quote(MacAdmin::kRootFolderTemplate), Shell::quote(rootTmp + "/qvroot.XXXXXXXX"));
        replace("/Library/Application Support/Zelmora", dir.path() + "/Zelmora");
        replace("/Library/LaunchDaemons/", dir.path() + "/");
        replace("chown root:wheel", ":");
        replace("/bin/launchctl", ":");
        ASSERT_THAT(script, Not(HasSubstr("/Library")));
        ASSERT_TRUE(platform::writeFileAtomic(exe, "BIN", 0755));
    }
    void replace(const std::string& from, const std::string& to) {
        for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size()))
            script.replace(at, from.size(), to);
    }
    // Hands the code over and takes the app's digest as the tray does; `swap` acts as the user's
    // process before root's part, on the code's file, and `swapApp` on the app.
    platform::CommandResult run(const std::string& code, const std::function<void(const std::string& file)>& swap = {},
                                const std::function<void()>& swapApp = {}) {
        platform::PrivateFolder folder("qvzm-");
        const auto h = MacAdmin::handOver(folder, "code", code + "\n");
        EXPECT_TRUE(h);
        codeFile = h ? h->file : "";
        std::string app;
        EXPECT_TRUE(platform::readFile(exe, app));
        if (swap) swap(codeFile);
        if (swapApp) swapApp();
        auto r = qvtest::runRootText(script, 20, {},
                                     {{"ZM_CODE_FILE", codeFile},
                                      {"ZM_CODE_SUM", h ? h->sha256 : ""},
                                      {"ZM_CODE_SIZE", h ? std::to_string(MacAdmin::readBound(h->size)) : ""},
                                      {"ZM_CODE_UID", h ? std::to_string(h->owner) : ""},
                                      {"ZM_PLIST", Zelmora::launchdPlist(Zelmora::agentExecutable)},
                                      {"ZM_EXE", exe},
                                      {"ZM_EXE_SUM", platform::crypto::sha256Hex(app)},
                                      {"ZM_EXE_SIZE", std::to_string(app.size())}});
        codeLeft = ::access(codeFile.c_str(), F_OK) == 0;
        return r;
    }

    TempDir dir{"qv-zm-script"};
    std::string rootTmp = platform::path("/private/tmp");
    std::string script, exe = dir.file("app-binary"), codeFile;
    bool codeLeft = false;
};

TEST_F(ZelmoraInstallScript, KeepsTheCodeAsDataAndTheTokenPrivate) {
    const std::string code = "x'\"$(touch " + dir.file("pwned") + ")\"`touch " + dir.file("pwned2") + "` QVTOK";
    auto r = run(code);
    ASSERT_EQ(r.exit, 0) << r.err;

    std::string token, plist, bin;
    ASSERT_TRUE(platform::readFile(dir.file("Zelmora/token"), token));
    EXPECT_EQ(token, code + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("Zelmora/token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.file("Zelmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_TRUE(platform::readFile(dir.file("Zelmora/bin/zelmora-agent"), bin));
    EXPECT_EQ(bin, "BIN");
    ASSERT_TRUE(platform::readFile(dir.file("com.zelmora.agent.plist"), plist));
    EXPECT_EQ(plist, Zelmora::launchdPlist(Zelmora::agentExecutable) + "\n");
    ASSERT_EQ(::stat(dir.file("com.zelmora.agent.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(codeLeft) << "root neither moves nor removes the tray's file; the tray's folder goes with the tray";
    EXPECT_TRUE(std::filesystem::is_empty(rootTmp)) << "root's own folder is gone";
    EXPECT_NE(::access(dir.file("pwned").c_str(), F_OK), 0);
    EXPECT_NE(::access(dir.file("pwned2").c_str(), F_OK), 0);
}

// The user's process puts another code where the code's file was (the rest of what it may do to
// the file is MacAdmin's table, tests/main): root takes no token from it and installs nothing.
TEST_F(ZelmoraInstallScript, ASwappedCodeFileGivesNoToken) {
    auto r = run("CODE-7", [&](const std::string& f) { ASSERT_TRUE(platform::writeFileAtomic(f, "GUESS\n", 0600)); });
    EXPECT_NE(r.exit, 0);
    EXPECT_THAT(r.err, HasSubstr("the handed-over file changed after it was written; it was not used"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/token")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/token.new")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/bin/zelmora-agent")));
    EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
}

// The owner of the app's folder renames another program over the app's path while the app runs,
// before it reads anything of itself: already root, it installs its own running bytes; from the
// tray, root is told the running build's digest, finds another program and installs nothing.
TEST_F(ZelmoraInstallScript, AProgramPutAtTheAppsPathAfterStartIsNeverInstalled) {
    platform::setRunningExecutableForTests(exe);  // "BIN" runs
    const std::string other = dir.file("other-program");
    ASSERT_TRUE(platform::writeFileAtomic(other, "EVL", 0755));
    ASSERT_EQ(::rename(other.c_str(), exe.c_str()), 0);

    launchctlOk();
    EXPECT_EQ(z.setupHeadless("CODE-7"), "");
    EXPECT_EQ(env.read(Zelmora::agentExecutable), "BIN");

    // The tray's root script, run by a real shell.
    env.runner->on(qvtest::rootArgv(Zelmora::installScript()), [&](const platform::Command& c) {
        platform::Command real = c;
        real.args.back() = script;
        real.timeout = 20;
        return platform::makeRealCommandRunner()->run(real);
    });
    EXPECT_THAT(z.installFromTray("CODE-7"),
                HasSubstr("the handed-over file changed after it was written; it was not used"));
    auto calls = env.runner->callsTo("/bin/sh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].environment->at("ZM_EXE"), exe);
    EXPECT_EQ(calls[0].environment->at("ZM_EXE_SUM"), platform::crypto::sha256Hex("BIN"));
    EXPECT_EQ(calls[0].environment->at("ZM_EXE_SIZE"), "3");
    EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/bin/zelmora-agent")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/token")));
    EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
}

// A user who can write where the app sits puts another program there after the tray took its
// digest: root installs nothing, and never the other program.
TEST_F(ZelmoraInstallScript, ASwappedAppIsNeverInstalled) {
    const std::string other = dir.file("other-program");
    const std::string notPlain = "the handed-over file is not a plain file";
    const std::string changed = "the handed-over file changed after it was written; it was not used";
    struct Case {
        const char* what;
        std::function<void()> swapApp;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, the length kept",
         [&] { ASSERT_TRUE(platform::writeFileAtomic(exe, "EVL", 0755)); }, changed},
        {"the original with more behind it",
         [&] { ASSERT_TRUE(platform::writeFileAtomic(exe, "BINEVIL", 0755)); }, ""},
        {"a link to another program",
         [&] {
             ::unlink(exe.c_str());
             ASSERT_EQ(::symlink(other.c_str(), exe.c_str()), 0);
         },
         notPlain},
        {"replaced by another program", [&] { ASSERT_EQ(::rename(other.c_str(), exe.c_str()), 0); }, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(platform::writeFileAtomic(other, "EVL", 0755));
        ASSERT_TRUE(platform::writeFileAtomic(exe, "BIN", 0755));
        auto r = run("CODE-7", {}, c.swapApp);
        std::string bin;
        if (c.message.empty()) {
            // Root reads no more than the tray saw: the original bytes or nothing.
            ASSERT_EQ(r.exit, 0) << r.err;
            ASSERT_TRUE(platform::readFile(dir.file("Zelmora/bin/zelmora-agent"), bin));
            EXPECT_EQ(bin, "BIN");
        } else {
            EXPECT_NE(r.exit, 0);
            EXPECT_THAT(r.err, HasSubstr(c.message));
            EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/bin/zelmora-agent")));
            EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/bin/zelmora-agent.new")));
            EXPECT_FALSE(std::filesystem::exists(dir.file("Zelmora/token"))) << "nothing is installed";
        }
        EXPECT_TRUE(std::filesystem::is_empty(rootTmp));
        ::unlink(exe.c_str());
        std::filesystem::remove_all(dir.file("Zelmora"));
        std::filesystem::remove_all(dir.file("com.zelmora.agent.plist"));
    }
}

TEST_F(ZelmoraSetup, StoredCodeMovesFromDefaultsToTheKeychainTrimmed) {
    EXPECT_FALSE(Zelmora::enrolled());
    env.sb.defaults().set("EnrolToken", "  CODE-3 \n");
    EXPECT_EQ(Zelmora::token(), "CODE-3");
    EXPECT_EQ(Keychain::get("zm-enrol-token").value_or(""), "CODE-3");
    EXPECT_TRUE(env.sb.defaults().get("EnrolToken").has_value());  // left in place

    Zelmora::setToken(std::string(" NEW \t"));
    EXPECT_EQ(Zelmora::token(), "NEW");
    Zelmora::setToken(std::string("\xE2\x80\x83NEW-2\xC2\x85"));  // em space, next line
    EXPECT_EQ(Zelmora::token(), "NEW-2");
    Zelmora::setToken(std::nullopt);
    EXPECT_FALSE(Keychain::get("zm-enrol-token").has_value());
}

TEST_F(ZelmoraSetup, ServiceInstalledNeedsTheMarker) {
    EXPECT_FALSE(Zelmora::serviceInstalled());
    env.write(Zelmora::plistPath, "<plist><dict><key>Label</key><string>com.zelmora.agent</string></dict></plist>");
    EXPECT_FALSE(Zelmora::serviceInstalled());
    env.write(Zelmora::plistPath, Zelmora::launchdPlist(kExe));
    EXPECT_TRUE(Zelmora::serviceInstalled());
    // The marker inside a file that is not text does not count.
    env.write(Zelmora::plistPath, Zelmora::launchdPlist(kExe) + "\n\xff\xfe");
    EXPECT_FALSE(Zelmora::serviceInstalled());
}

TEST_F(ZelmoraSetup, RotatingAdministrator) {
    env.sb.system().euidValue = 501;
    EXPECT_FALSE(z.createRotatingAdmin("zm_temp", "pw"));
    z.removeRotatingAdmin("zm_temp");
    EXPECT_TRUE(env.runner->calls().empty());

    env.sb.system().euidValue = 0;
    std::vector<std::string> add = {"/usr/sbin/sysadminctl", "-addUser", "zm_temp", "-fullName", "zm_temp",
                                    "-password", "-", "-admin"};
    env.runner->on(add, qvtest::failed(1, qvtest::fixture("sysadminctl/unknown-user.txt"))).once();
    env.runner->on(add, qvtest::ok());
    EXPECT_FALSE(z.createRotatingAdmin("zm_temp", "s3cret"));  // failed and not in the group
    EXPECT_TRUE(z.createRotatingAdmin("zm_temp", "s3cret"));
    auto calls = env.runner->callsTo("/usr/sbin/sysadminctl");
    EXPECT_EQ(calls.at(0).stdinText.value_or(""), "s3cret\n");
    EXPECT_EQ(calls.at(0).timeout, 60);

    env.runner->on({"/usr/sbin/sysadminctl", "-deleteUser", "zm_temp"}, qvtest::failed(1));
    z.removeRotatingAdmin("zm_temp");
    EXPECT_EQ(env.runner->callsTo("/usr/sbin/sysadminctl").size(), 3u);
}

// The account, the password and the script reach osascript only in its environment, which holds
// nothing else. Root's shell starts from root's own environment, as every root part's does: a Mac's
// /bin/sh is bash, which would take exported functions and options from the agent's. A run counts
// only when root's shell ran.
TEST_F(ZelmoraSetup, RunAsAdminKeepsCredentialsOffTheCommandLineAndRootsShellToItself) {
    const std::string bash = qvtest::bashAsSh(env.sb.tempDir());
    std::vector<platform::Command> seen;
    env.runner->onTool("/usr/bin/osascript", [&](const platform::Command& c) {
        seen.push_back(c);
        qvtest::RootRun how;
        how.shell = bash;
        how.timeout = 20;
        return qvtest::runAsRoot(qvtest::rootShell(c), how);
    }).once();
    const std::string ran = env.sb.tempDir() + "/ran";
    ::setenv("BASH_FUNC_cat%%", "() { echo planted; }", 1);
    ::setenv("SHELLOPTS", "noexec", 1);
    const bool done = z.runAsAdmin("admin", "pa ss'word", "echo root | cat >'" + ran + "'");
    ::unsetenv("BASH_FUNC_cat%%");
    ::unsetenv("SHELLOPTS");
    EXPECT_TRUE(done);
    std::string text;
    EXPECT_TRUE(platform::readFile(ran, text));
    EXPECT_EQ(text, "root\n");
    ASSERT_EQ(seen.size(), 1u);
    for (const auto& a : seen[0].args) EXPECT_THAT(a, Not(HasSubstr("pa ss'word")));
    EXPECT_TRUE(seen[0].environmentOnly);
    EXPECT_EQ(seen[0].environment, (std::map<std::string, std::string>{
                                        {"ZELM_USER", "admin"}, {"ZELM_PASS", "pa ss'word"}, {"ZELM_SCRIPT", "echo root | cat >'" + ran + "'"}}));
    EXPECT_EQ(seen[0].timeout, 300);

    // An osascript that ended well while root's shell ran nothing is no run.
    env.runner->onTool("/usr/bin/osascript", qvtest::ok());
    EXPECT_FALSE(z.runAsAdmin("admin", "pw", "true"));
}

} // namespace
