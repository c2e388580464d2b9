// The install's own body and the property list, byte for byte, and the install script as that
// body in root's frame; the scripts clean under shellcheck; the install script run by dash under
// a temp root with stand-ins for the macOS tools first on PATH (chown, stat, sysctl, launchctl,
// otool, install_name_tool, codesign and BSD sed) and for dsmemberutil and `ls -lde` in their places.
#include "VpnScriptBench.h"
#include "platform/Crypto.h"
#include "support/ModeWatch.h"
#include "support/RootAppleScript.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <grp.h>
#include <pwd.h>

using namespace vpntest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string fixturePath(const std::string& name) { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/vpn/" + name; }

// Compares with the recorded text; QV_UPDATE_FIXTURES=1 records it instead.
void expectGolden(const std::string& name, const std::string& text) {
    if (std::getenv("QV_UPDATE_FIXTURES")) writeFile(fixturePath(name), text);
    EXPECT_EQ(text, readFile(fixturePath(name))) << name;
}

// The configuration tries to end a here-document and to run commands.
const std::string kHostile = "[Interface]\nPrivateKey = aGVsbG8=\n# $HOME `touch @T@/tick` $(touch @T@/marker)\nQVCONF\n"
                             "touch @T@/after\n[Peer]\nPublicKey = cGVlcg==\nAllowedIPs = 10.99.0.1/32";

MacVpn::InstallParams macParams(const std::string& reconcile) {
    MacVpn::InstallParams p;
    p.base = "/Library/Application Support/Quorvell/qvvpn";
    p.plistPath = "/Library/LaunchDaemons/com.quorvell.qvvpn.plist";
    p.config = {"/private/var/folders/x7/T/qvvpn-Ab12Cd/qvvpn.conf",
                "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", 1234, 501};
    p.type = "wireguard";
    p.reconcile = reconcile;
    p.alwaysOn = true;
    p.label = "com.quorvell.qvvpn";
    return p;
}

MacVpn::ReconcileParams reconcileParams(bool mac) {
    MacVpn::ReconcileParams p;
    p.base = "/Library/Application Support/Quorvell/qvvpn";
    p.macCommands = mac;
    return p;
}

// The reconcile script around its block of platform commands: what stands before the block,
// the block (from the end of the settings to the configuration check) and what follows it.
struct PlatformSplit {
    std::string before, block, after;
};
std::optional<PlatformSplit> splitAtPlatformBlock(const std::string& script) {
    const std::string settingsEnd = "LOG=\"$BASE/wg.log\"\n", checkStart = "\n# ---- The configuration check\n";
    const size_t from = script.find(settingsEnd), to = script.find(checkStart);
    if (from == std::string::npos || to == std::string::npos || to < from + settingsEnd.size()) return std::nullopt;
    const size_t blockAt = from + settingsEnd.size();
    return PlatformSplit{script.substr(0, blockAt), script.substr(blockAt, to - blockAt), script.substr(to)};
}

TEST(VpnInstall, ScriptsAndPropertyListByteForByte) {
    // The macOS form whole; of the Linux form only its platform block, the rest is the same text.
    const std::string macForm = MacVpn::reconcileScript(reconcileParams(true));
    const std::string linuxForm = MacVpn::reconcileScript(reconcileParams(false));
    expectGolden("reconcile-mac.sh", macForm);
    const auto macParts = splitAtPlatformBlock(macForm), linuxParts = splitAtPlatformBlock(linuxForm);
    ASSERT_TRUE(macParts && linuxParts);
    EXPECT_EQ(linuxParts->before, macParts->before);
    EXPECT_EQ(linuxParts->after, macParts->after);
    expectGolden("reconcile-linux-block.sh", linuxParts->block);
    // Of the install only its own body: root's frame around it is MacAdmin's (tests/main).
    const auto install = macParams("#!/bin/sh\n# qvvpn-reconcile v9\n");
    expectGolden("install-body.sh", MacVpn::installBody(install));
    EXPECT_EQ(MacVpn::installScript(install), "#!/bin/sh\n" + MacAdmin::withRootFolder(MacVpn::installBody(install)));
    expectGolden("com.quorvell.qvvpn.plist", MacVpn::launchdPlist("com.quorvell.qvvpn", "/Library/Application Support/Quorvell/qvvpn"));
    // The tray looks for the marker on the second line.
    const std::string mac = MacVpn::reconcileScript(reconcileParams(true));
    EXPECT_EQ(mac.substr(0, mac.find('\n', 10) + 1).find(std::string("#!/bin/sh\n# ") + MacVpn::reconcileMarker + ":"), 0u);
}

TEST(VpnInstall, ScriptsAreCleanUnderShellcheck) {
    if (!exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"reconcile-mac.sh", MacVpn::reconcileScript(reconcileParams(true))},
        {"reconcile-linux.sh", MacVpn::reconcileScript(reconcileParams(false))},
        {"install.sh", MacVpn::installScript(macParams(MacVpn::reconcileScript(reconcileParams(true))))},
    };
    for (const auto& [name, text] : scripts) {
        writeFile(dir.file(name), text);
        platform::Command c;
        c.path = "/usr/bin/shellcheck";
        c.args = {"-s", "sh", dir.file(name)};
        c.timeout = 60;
        const auto r = platform::makeRealCommandRunner()->run(c);
        EXPECT_EQ(r.exit, 0) << name << "\n" << r.out << r.err;
    }
}

// A temp root with Homebrew's tool folders, the stand-in macOS tools and a record of their calls.
struct InstallBench {
    TempDir dir;
    std::string root = dir.path() + "/root", t = dir.path() + "/t", stubs = dir.path() + "/stubs";
    std::string base = root + "/Library/Application Support/Quorvell/qvvpn";
    std::string plist = root + "/Library/LaunchDaemons/com.quorvell.qvvpn.plist";
    std::string handover = dir.path() + "/qvvpn-handover";
    // Root's own temporary folders are made here (sticky, as on the Mac).
    std::string rootTmp = root + "/private/tmp";
    std::string previousRoot = platform::root();

    InstallBench() {
        for (const auto& d : {t, stubs, root + "/opt/homebrew/bin", root + "/opt/homebrew/sbin", root + "/usr/local/bin",
                              root + "/opt/homebrew/lib", root + "/Library/LaunchDaemons", rootTmp})
            platform::makeDirs(d, 0755);
        ::chmod(rootTmp.c_str(), 01777);
        platform::setRoot(root);
        const std::string log = "echo \"$(basename \"$0\") $*\" >>\"" + t + "/calls\"\n";
        stub("chown", log);
        stub("launchctl", log);
        stub("codesign", log);
        stub("install_name_tool", log);
        stub("stat", "echo alice\n");
        stub("sysctl", "echo '{ sec = 1699990000, usec = 0 } Tue Nov 14 17:46:40 2023'\n");
        // otool -L: the libraries listed in <t>/libs/<name>, else the system library only.
        stub("otool", "echo \"$2:\"\nf=\"" + t + "/libs/$(basename \"$2\")\"\n"
                      "if [ -f \"$f\" ]; then cat \"$f\"; else printf '\\t/usr/lib/libSystem.B.dylib (x)\\n'; fi\n");
        stub("sed", "if [ \"$1\" = -i ] && [ \"$2\" = '' ]; then shift 2; exec /bin/sed -i \"$@\"; fi\nexec /bin/sed \"$@\"\n");
        // dsmemberutil checkmembership -u UID -G GROUP: a member when UID is listed in <t>/admins.
        // Root runs it with no environment, so the stand-in names its tools by their paths.
        stub("dsmemberutil", "echo \"dsmemberutil $*\" >>\"" + t + "/calls\"\n"
                             "if [ \"$1 $2\" = 'checkmembership -u' ] && /bin/grep -qx \"$3\" \"" + t + "/admins\"; then\n"
                             "  echo 'user is a member of the group'\nelse\n  echo 'user is not a member of the group'\nfi\n");
        admins({::geteuid()});  // the test's user installed Homebrew, as an administrator does
        platform::makeDirs(t + "/libs", 0755);
        // ls -lde PATH as a Mac lists it: the file, then the ACL entries that <t>/acl gives PATH
        // (lines of PATH, a tab and the entry); with the shell's own commands only, as it runs for
        // each folder on every path.
        writeFile(t + "/acl", "");
        stub("ls", "[ \"$1\" = -lde ] || exit 64\necho \"drwxr-xr-x+ 3 owner group 96 Jan  1 00:00 $2\"\n"
                   "while IFS= read -r e; do\n  case \"$e\" in \"$2\t\"*) printf '%s\\n' \"${e#*\t}\" ;; esac\ndone <\"" + t + "/acl\"\n");
    }
    ~InstallBench() { platform::setRoot(previousRoot); }
    InstallBench(const InstallBench&) = delete;
    InstallBench& operator=(const InstallBench&) = delete;
    void stub(const std::string& name, const std::string& body) {
        writeFile(stubs + "/" + name, "#!/bin/sh\n" + body, 0755);
    }
    void tool(const std::string& macPath, const std::string& text) {
        platform::makeDirs((root + macPath).substr(0, (root + macPath).rfind('/')), 0755);
        writeFile(root + macPath, text, 0755);
    }
    void libs(const std::string& name, const std::string& listing) { writeFile(t + "/libs/" + name, listing); }
    void acl(const std::string& macPath, const std::string& entry) {
        writeFile(t + "/acl", readFile(t + "/acl") + root + macPath + "\t" + entry + "\n");
    }
    void admins(const std::vector<unsigned>& uids) {
        std::string list;
        for (unsigned u : uids) list += std::to_string(u) + "\n";
        writeFile(t + "/admins", list);
    }

    // `standIns` as qvtest::runRootText's, besides dsmemberutil's; root's fixed PATH puts the
    // tool stand-ins first.
    platform::CommandResult run(const MacVpn::InstallParams& p, std::map<std::string, std::string> standIns = {},
                                double timeout = 60) {
        standIns.emplace("/usr/bin/dsmemberutil", stubs + "/dsmemberutil");
        standIns.emplace("\"/bin/ls\"", "\"" + stubs + "/ls\"");
        standIns.emplace(std::string("PATH=") + MacAdmin::kRootPath, "PATH=" + stubs + ":" + MacAdmin::kRootPath);
        return qvtest::runRootText(MacVpn::installScript(p), timeout, standIns);
    }
    // The tray's side: the configuration in a 0600 file of a private folder, behind a random line.
    MacVpn::InstallParams params(const std::string& config) const {
        platform::makeDirs(handover, 0700);
        const std::string bytes = std::string(64, 'e') + "\n" + config;
        writeFile(handover + "/qvvpn.conf", bytes, 0600);
        MacVpn::InstallParams p;
        p.base = base;
        p.plistPath = plist;
        p.toolRoot = root;
        p.config = {handover + "/qvvpn.conf", platform::crypto::sha256Hex(bytes), bytes.size(),
                    static_cast<unsigned>(::geteuid())};
        p.type = "wireguard";
        p.reconcile = "#!/bin/sh\n# qvvpn-reconcile v9\nexit 0";
        p.alwaysOn = false;
        p.label = "com.quorvell.qvvpn";
        return p;
    }
    std::string calls() const { return readFile(t + "/calls"); }
    std::string log() const { return readFile(base + "/wg.log"); }
};

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(VpnInstall, DashInstallsTheFolderTheToolsAndTheJobWithoutRunningTheConfiguration) {
    InstallBench b;
    b.tool("/opt/homebrew/bin/wg", "#!/bin/sh\necho wg\n");
    b.tool("/usr/local/bin/wireguard-go", "\x7f" "ELF wireguard-go");
    b.tool("/opt/homebrew/bin/wg-quick", "#!/usr/bin/env bash\necho wg-quick\n");
    // Homebrew's bash loads Homebrew's readline, which loads ncurses: both are bundled.
    b.tool("/opt/homebrew/bin/bash", "#!/bin/sh\necho 'GNU bash, version 5.2.26(1)-release'\n");
    b.libs("bash", "\t" + b.root + "/opt/homebrew/opt/readline/lib/libreadline.8.dylib (x)\n\t/usr/lib/libSystem.B.dylib (x)\n");
    b.tool("/opt/homebrew/opt/readline/lib/libreadline.8.dylib", "readline");
    b.libs("libreadline.8.dylib", "\t" + b.root + "/opt/homebrew/lib/libncursesw.6.dylib (x)\n");
    b.tool("/opt/homebrew/lib/libncursesw.6.dylib", "ncurses");
    // OpenVPN needs an @rpath library: left out.
    b.tool("/opt/homebrew/sbin/openvpn", "\x7f" "ELF openvpn");
    b.libs("openvpn", "\t@rpath/liblzo2.2.dylib (x)\n");

    const std::string config = replaceAll(kHostile, "@T@", b.t);
    const auto r = b.run(b.params(config));
    ASSERT_EQ(r.exit, 0) << r.err;

    // Written byte for byte from root's copy of the handed-over file; nothing in it ran. Root
    // neither moved nor removed the tray's file (the tray's folder goes with the tray), and its
    // own folder is gone.
    EXPECT_EQ(readFile(b.base + "/qvvpn.conf"), config);
    for (const char* f : {"/marker", "/tick", "/after"}) EXPECT_FALSE(exists(b.t + f)) << f;
    EXPECT_TRUE(exists(b.handover + "/qvvpn.conf"));
    EXPECT_TRUE(std::filesystem::is_empty(b.rootTmp));
    EXPECT_EQ(modeOf(b.base + "/qvvpn.conf"), 0600u);
    EXPECT_EQ(modeOf(b.base), 0755u);
    EXPECT_EQ(readFile(b.base + "/state"), "up");
    EXPECT_EQ(modeOf(b.base + "/state"), 0644u);
    EXPECT_EQ(readFile(b.base + "/alwayson"), "0");
    EXPECT_EQ(readFile(b.base + "/type"), "wireguard");
    EXPECT_EQ(readFile(b.base + "/bootid"), "1699990000\n");
    EXPECT_EQ(readFile(b.base + "/reconcile.sh"), "#!/bin/sh\n# qvvpn-reconcile v9\nexit 0\n");
    EXPECT_EQ(modeOf(b.base + "/reconcile.sh"), 0755u);
    EXPECT_EQ(readFile(b.plist), MacVpn::launchdPlist("com.quorvell.qvvpn", b.base) + "\n");

    // Tools: plain copies, the bundled bash with its libraries, wg-quick pointed at that bash.
    EXPECT_EQ(readFile(b.base + "/bin/wg"), "#!/bin/sh\necho wg\n");
    EXPECT_TRUE(exists(b.base + "/bin/wireguard-go"));
    EXPECT_TRUE(exists(b.base + "/bin/bash")) << b.log();
    EXPECT_EQ(readFile(b.base + "/bin/lib/libreadline.8.dylib"), "readline");
    EXPECT_EQ(readFile(b.base + "/bin/lib/libncursesw.6.dylib"), "ncurses");
    EXPECT_EQ(readFile(b.base + "/bin/wg-quick"), "#!" + b.base + "/bin/bash\necho wg-quick\n");
    EXPECT_FALSE(exists(b.base + "/bin/openvpn"));
    EXPECT_THAT(b.log(), HasSubstr("openvpn: cannot bundle @rpath/liblzo2.2.dylib (needed by " + b.base + "/bin/openvpn)"));
    EXPECT_THAT(b.log(), HasSubstr("openvpn not set up: " + b.root + "/opt/homebrew/sbin/openvpn could not be bundled"));
    const std::string calls = b.calls();
    EXPECT_THAT(calls, HasSubstr("install_name_tool -change " + b.root + "/opt/homebrew/opt/readline/lib/libreadline.8.dylib "
                                 "@executable_path/lib/libreadline.8.dylib " + b.base + "/bin/bash\n"));
    EXPECT_THAT(calls, HasSubstr("install_name_tool -change " + b.root + "/opt/homebrew/lib/libncursesw.6.dylib "
                                 "@executable_path/lib/libncursesw.6.dylib " + b.base + "/bin/lib/libreadline.8.dylib\n"));
    EXPECT_THAT(calls, HasSubstr("chown alice " + b.base + "/state " + b.base + "/alwayson " + b.base + "/qvvpn.conf\n"));
    EXPECT_THAT(calls, HasSubstr("launchctl bootout system " + b.plist + "\nlaunchctl bootstrap system " + b.plist + "\n"));

    // A reinstall while loaded replaces the job again without an error.
    EXPECT_EQ(b.run(b.params(config)).exit, 0);
}

// The install with the worst umask a caller could pass on (000), the tools it makes files and
// folders with watched (qvtest::ModeWatch): at no step may anyone but root change anything under
// /Library, nor a racer as nobody open a file there for writing.
TEST(VpnInstall, NoOneButRootCanChangeWhatTheInstallMakesAtAnyStep) {
    InstallBench b;
    b.tool("/opt/homebrew/bin/wg", "#!/bin/sh\necho wg\n");
    // Within nobody's reach, as /Library is.
    for (const std::string& folder : {b.dir.path(), b.root}) ::chmod(folder.c_str(), 0755);
    qvtest::shapeAsSystemTree(b.root + "/Library");
    // Root's PATH has the stand-ins first.
    qvtest::ModeWatch watch(b.stubs, b.root + "/Library");
    for (const char* tool : {"/bin/cat", "/bin/mkdir", "/bin/chmod", "/bin/cp", "/bin/rm"}) watch.standIn(tool);
    platform::CommandResult r;
    {
        const qvtest::Umask anyone(0);
        r = b.run(b.params(kGoodWg), {}, 300);  // a bound: each step is watched twice
    }
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(watch.findings(), "");
    const auto points = watch.points();
    for (const char* step : {"after mkdir", "before cat", "after cp"})
        EXPECT_NE(std::find(points.begin(), points.end(), step), points.end()) << step;
    EXPECT_EQ(modeOf(b.base), 0755u);
    EXPECT_EQ(modeOf(b.base + "/qvvpn.conf"), 0600u);
    EXPECT_EQ(modeOf(b.base + "/bin/wg"), 0755u);
    EXPECT_EQ(modeOf(b.plist), 0644u);
}

TEST(VpnInstall, WithoutASafeBashThereIsNoWgQuick) {
    InstallBench b;
    b.tool("/opt/homebrew/bin/wg-quick", "#!/usr/bin/env bash\n");
    b.tool("/opt/homebrew/bin/bash", "#!/bin/sh\necho 'GNU bash, version 5.2'\n");
    b.libs("bash", "\t@rpath/libintl.8.dylib (x)\n");
    const auto r = b.run(b.params(kGoodWg));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_FALSE(exists(b.base + "/bin/wg-quick"));
    EXPECT_FALSE(exists(b.base + "/bin/bash"));
    EXPECT_THAT(b.log(), HasSubstr("wg-quick not set up: no bash 4+ that is safe to run as root"));
}

// Homebrew as it lays its tools out: links from bin/ and opt/ into the Cellar. A tool that runs
// notes the user it ran as in <t>/ran; of them, the install runs only bash (its --version).
void homebrew(InstallBench& b) {
    const std::string ran = "id -u >>\"" + b.t + "/ran\"\n";
    b.tool("/opt/homebrew/Cellar/wireguard-tools/1.0/bin/wg", "#!/bin/sh\n" + ran + "echo wg\n");
    b.tool("/opt/homebrew/Cellar/wireguard-tools/1.0/bin/wg-quick", "#!/usr/bin/env bash\n" + ran);
    b.tool("/opt/homebrew/Cellar/bash/5.2/bin/bash", "#!/bin/sh\n" + ran + "echo 'GNU bash, version 5.2.26(1)-release'\n");
    b.tool("/opt/homebrew/Cellar/readline/8.2/lib/libreadline.8.dylib", "readline");
    b.libs("bash", "\t" + b.root + "/opt/homebrew/opt/readline/lib/libreadline.8.dylib (x)\n\t/usr/lib/libSystem.B.dylib (x)\n");
    platform::makeDirs(b.root + "/opt/homebrew/opt", 0755);
    for (const auto& [link, to] : std::vector<std::pair<std::string, std::string>>{
             {"bin/wg", "../Cellar/wireguard-tools/1.0/bin/wg"},
             {"bin/wg-quick", "../Cellar/wireguard-tools/1.0/bin/wg-quick"},
             {"bin/bash", "../Cellar/bash/5.2/bin/bash"},
             {"opt/readline", "../Cellar/readline/8.2"}})
        EXPECT_EQ(::symlink(to.c_str(), (b.root + "/opt/homebrew/" + link).c_str()), 0) << link;
}

// The one who installed Homebrew: `nobody` when the test runs as root, else the test's own user;
// the dsmemberutil stand-in says whether it is an administrator.
struct BrewOwner {
    bool asRoot = ::geteuid() == 0;
    unsigned uid = asRoot ? 65534u : static_cast<unsigned>(::geteuid());
    std::string name() const {
        const passwd* pw = ::getpwuid(uid);
        return pw ? pw->pw_name : "user " + std::to_string(uid);
    }
    // Gives `path` and all in it (links themselves, not what they point to) to this user.
    void own(const std::string& path) const {
        if (!asRoot) return;
        EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
        for (const auto& e : std::filesystem::recursive_directory_iterator(path))
            EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
    }
};

std::string groupOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "?";
    const group* g = ::getgrgid(st.st_gid);
    return g ? g->gr_name : std::to_string(st.st_gid);
}

// Root takes a tool, or a library a tool loads, only when the file and every folder on its way,
// the targets of links too, belong to root or an administrator and no one else can change them,
// by their mode or their ACL. Otherwise the install ends with one line naming the folder and its
// owner, and nothing of that place is copied or runs as root. A question dsmemberutil or ls does
// not answer is no.
TEST(VpnInstall, ToolsComeOnlyFromFoldersNoOneButRootAndTheAdministratorsCanChange) {
    const BrewOwner o;
    const std::string why = ", so the VPN's root job does not use it";
    struct Case {
        std::string name;
        bool administrator = true;   // the Homebrew's owner is one
        std::string writable;        // "g" or "o" and a path under the root: made writable by its group or by anyone
        bool adminGroupCanWrite = false;  // the group of /opt/homebrew/bin is the administrators' group
        std::function<std::string(const InstallBench&)> refusal;  // the line; none when taken
        std::string refused;  // what root would have copied from there, under bin/
        bool rootsGroup = false;  // the writable path's group is root's (gid 0, a Mac's wheel)
        std::vector<std::pair<std::string, std::string>> acl;  // a path under the root and an entry of its ACL
        std::string hangs;  // "dsmemberutil" or "ls": never answers
    };
    const std::string cellar = "/opt/homebrew/Cellar", bin = "/opt/homebrew/bin", wg = cellar + "/wireguard-tools/1.0/bin/wg";
    const group* rootGroup = ::getgrgid(0);
    ASSERT_NE(rootGroup, nullptr);
    const std::string rootGroupName = rootGroup->gr_name;
    const auto homebrewBelongsTo = [&](const InstallBench& b) {
        // As root the folders above are root's; as a user they are that user's too.
        return (o.asRoot ? b.root + "/opt/homebrew" : b.root) + " belongs to " + o.name();
    };
    const std::vector<Case> cases = {
        {"an administrator's", true, "", false, nullptr, "", false, {}, ""},
        {"a standard user's", false, "", false,
         [&](const InstallBench& b) { return homebrewBelongsTo(b) + ", who is not an administrator" + why; }, "wg", false,
         {}, ""},
        {"a link into a folder anyone can change", true, "o" + cellar + "/wireguard-tools", false,
         [&](const InstallBench& b) {
             return b.root + cellar + "/wireguard-tools (owner " + o.name() + ") can be changed by anyone" + why;
         },
         "wg", false, {}, ""},
        {"a tool anyone can change", true, "o" + wg, false,
         [&](const InstallBench& b) { return b.root + wg + " (owner " + o.name() + ") can be changed by anyone" + why; },
         "wg", false, {}, ""},
        {"a library from a folder anyone can change", true, "o" + cellar + "/readline/8.2/lib", false,
         [&](const InstallBench& b) {
             return b.root + cellar + "/readline/8.2/lib (owner " + o.name() + ") can be changed by anyone" + why;
         },
         "lib/libreadline.8.dylib", false, {}, ""},
        {"a folder its group can change", true, "g" + bin, false,
         [&](const InstallBench& b) {
             return b.root + bin + " (owner " + o.name() + ") can be changed by the group " + groupOf(b.root + bin) + why;
         },
         "wg", false, {}, ""},
        {"a folder the administrators' group can change", true, "g" + bin, true, nullptr, "", false, {}, ""},
        // Only a test run as root can give a folder root's group.
        {"a folder root's group can change", true, "g" + bin, false, nullptr, "", true, {}, ""},
        {"a folder an ACL lets a standard user add to", true, "", false,
         [&](const InstallBench& b) {
             return b.root + bin + " (owner " + o.name() + ") can be changed by daemon through its ACL" + why;
         },
         "wg", false, {{bin, " 0: user:daemon allow add_file,add_subdirectory"}}, ""},
        {"a tool an inherited ACL lets everyone write", true, "", false,
         [&](const InstallBench& b) {
             return b.root + wg + " (owner " + o.name() + ") can be changed by the group everyone through its ACL" + why;
         },
         "wg", false, {{wg, " 0: group:everyone inherited allow write,append"}}, ""},
        {"an ACL entry root cannot read", true, "", false,
         [&](const InstallBench& b) { return "root could not read who may change " + b.root + cellar + why; }, "wg", false,
         {{cellar, " 0: daemon allow write"}}, ""},
        {"ACL entries that let only root and the administrators change it", true, "", true, nullptr, "", false,
         {{bin, " 0: user:daemon deny add_file,add_subdirectory,delete_child"},
          {bin, " 1: group:everyone allow list,search,readattr,readextattr,readsecurity"},
          {bin, " 2: user:" + o.name() + " allow add_file,delete_child,file_inherit,directory_inherit"},
          {bin, " 3: user:root inherited allow writesecurity,chown"},
          {bin, " 4: group:" + rootGroupName + " allow add_file,add_subdirectory"},
          {bin, " 5: group:@ADMIN@ allow add_file,writeattr,writeextattr"}},
         ""},
        {"a dsmemberutil that never answers", true, "", false,
         [&](const InstallBench& b) {
             return homebrewBelongsTo(b) + ", whom dsmemberutil did not confirm as an administrator in time" + why;
         },
         "wg", false, {}, "dsmemberutil"},
        {"an ls that never answers", true, "", false,
         [&](const InstallBench& b) { return "root could not read who may change " + b.root + why; }, "wg", false, {},
         "ls"},
    };
    for (const auto& c : cases) {
        if (c.rootsGroup && !o.asRoot) continue;
        SCOPED_TRACE(c.name + " Homebrew");
        InstallBench b;
        homebrew(b);
        o.own(b.root + "/opt/homebrew");
        b.admins(c.administrator ? std::vector<unsigned>{o.uid} : std::vector<unsigned>{});
        std::map<std::string, std::string> standIns;
        if (!c.writable.empty()) {
            const std::string path = b.root + c.writable.substr(1);
            if (c.rootsGroup) {
                ASSERT_EQ(::lchown(path.c_str(), o.uid, 0), 0) << path;
            }
            ASSERT_EQ(::chmod(path.c_str(), modeOf(path) | (c.writable[0] == 'g' ? 020u : 002u)), 0) << path;
        }
        const std::string adminGroup = groupOf(b.root + bin);
        if (c.adminGroupCanWrite) standIns["QVADMIN='admin'"] = "QVADMIN=" + Shell::quote(adminGroup);
        for (const auto& [path, entry] : c.acl) b.acl(path, replaceAll(entry, "@ADMIN@", adminGroup));
        if (!c.hangs.empty()) {
            // The stand-in notes its process and waits; root's bound is made short.
            b.stub(c.hangs, "echo \"" + c.hangs + " $*\" >>\"" + b.t + "/calls\"\necho $$ >\"" + b.t + "/hung\"\nexec /bin/sleep 600\n");
            standIns["my $wait = 5;"] = "my $wait = 1;";
        }
        const auto r = b.run(b.params(kGoodWg), standIns);
        if (c.hangs != "ls") {
            EXPECT_THAT(b.calls(), HasSubstr("dsmemberutil checkmembership -u " + std::to_string(o.uid) + " -G "));
        }
        if (!c.hangs.empty()) {
            // Root asked, and ended what it asked.
            const pid_t hung = exists(b.t + "/hung") ? std::stoi(readFile(b.t + "/hung")) : 0;
            ASSERT_GT(hung, 0);
            if (::kill(hung, 0) == 0) {
                ::kill(hung, SIGKILL);
                ADD_FAILURE() << "root left " << c.hangs << " waiting";
            }
        }
        if (c.refusal) {
            EXPECT_EQ(r.exit, 1);
            EXPECT_EQ(r.err, c.refusal(b) + "\n");
            EXPECT_FALSE(exists(b.t + "/ran")) << readFile(b.t + "/ran");
            EXPECT_FALSE(exists(b.base + "/bin/" + c.refused));
            EXPECT_THAT(b.calls(), Not(HasSubstr("launchctl bootstrap")));
        } else {
            ASSERT_EQ(r.exit, 0) << r.err;
            EXPECT_EQ(readFile(b.base + "/bin/wg"), "#!/bin/sh\nid -u >>\"" + b.t + "/ran\"\necho wg\n");
            EXPECT_EQ(readFile(b.base + "/bin/lib/libreadline.8.dylib"), "readline");
            EXPECT_EQ(readFile(b.base + "/bin/wg-quick").substr(0, b.base.size() + 12), "#!" + b.base + "/bin/bash\n");
            EXPECT_EQ(readFile(b.t + "/ran"), std::to_string(::geteuid()) + "\n");  // bash's --version
        }
    }
}

TEST(VpnInstall, AFailingStepEndsTheScriptWithItsMessage) {
    InstallBench b;
    b.stub("launchctl", "[ \"$1\" = bootstrap ] && { echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5; }\nexit 0\n");
    const auto r = b.run(b.params(kGoodWg));
    EXPECT_EQ(r.exit, 5);
    EXPECT_THAT(r.err, HasSubstr("Bootstrap failed: 5"));
    EXPECT_TRUE(std::filesystem::is_empty(b.rootTmp));
}

// The key travels in a file, and root takes that file only through the hand-over: a link put in
// its place (to a file only root may read) must not end up in the user's qvvpn.conf.
TEST(VpnInstall, TheConfigurationComesAsAFileAndOnlyAsTheUsersOwnPlainFile) {
    {
        InstallBench b;
        const auto p = b.params(kGoodWg);
        const std::string script = MacVpn::installScript(p);
        EXPECT_THAT(script, Not(HasSubstr("PrivateKey =")));
        EXPECT_THAT(script, Not(HasSubstr("aGVsbG8t")));
        EXPECT_THAT(script, HasSubstr(p.config.file));
        EXPECT_THAT(script, HasSubstr(p.config.sha256));
    }
    // What else the user's process may do to the file is MacAdmin's table (tests/main).
    InstallBench b;
    writeFile(b.t + "/secret", "root-only secret\n", 0600);
    auto p = b.params(kGoodWg);
    ::unlink(p.config.file.c_str());
    ASSERT_EQ(::symlink((b.t + "/secret").c_str(), p.config.file.c_str()), 0);
    const auto r = b.run(p);
    EXPECT_NE(r.exit, 0);
    EXPECT_THAT(r.err, HasSubstr("the file was not handed over as the user's own plain file"));
    EXPECT_FALSE(exists(b.base + "/qvvpn.conf"));
    EXPECT_EQ(readFile(b.t + "/secret"), "root-only secret\n");
    EXPECT_TRUE(std::filesystem::is_empty(b.rootTmp));
    EXPECT_THAT(b.calls(), Not(HasSubstr("launchctl")));
}

// The install's chown names root's group of this platform: "wheel" does not exist here.
TEST(VpnInstall, FilesGoToRootsGroupOfThisPlatform) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    InstallBench b;
    ::unlink((b.stubs + "/chown").c_str());  // the real chown
    b.stub("stat", "echo root\n");            // nobody at the console: no user to hand files to
    b.tool("/opt/homebrew/bin/wg", "#!/bin/sh\necho wg\n");
    auto p = b.params(kGoodWg);
    p.rootGroup = platform::rootGroup();
    const auto r = b.run(p);
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    for (const std::string& f : {b.base, b.base + "/reconcile.sh", b.base + "/bin", b.base + "/bin/wg", b.plist}) {
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, 0u) << f;
        EXPECT_EQ(st.st_gid, 0u) << f;
    }
}

} // namespace
