#pragma once
// A stand-in for what osascript does with the administrator AppleScripts this code writes: it
// reads the `set X to (system attribute "NAME")` lines and the one `do shell script` made of string
// literals and `(quoted form of X)` joined by `&`, and builds the text root's /bin/sh -c would get.
// runAsRoot runs that text as `do shell script` would: with root's /bin/sh (dash, or bash under the
// name sh as on a Mac) in osascript's environment and the PATH that `do shell script` sets, so a
// test sees what root would do (as the test's own user, inside its temp folders: root's own folder
// goes to the test's /private/tmp, mapped on this side of the stand-in, never by the text the tray
// wrote).
//
//     runner->on("/usr/bin/osascript", [&](const platform::Command& c) {
//         swapTheFile();                                  // the user's process, at the barrier
//         return qvtest::runAsRoot(qvtest::rootShell(c)); // then root's part
//     });
#include "main/MacAdmin.h"
#include "platform/CommandRunner.h"
#include "platform/Paths.h"
#include "support/ScriptedRunner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvtest {

struct RootShell {
    std::string text;                     // what root's /bin/sh -c gets ("" when the script was not understood)
    bool administrator = false;           // "with administrator privileges"
    std::optional<std::string> user, password;  // "user name u password p", resolved
    bool keepsLineEndings = false;        // "without altering line endings"
    std::map<std::string, std::string> environment;  // osascript's, which `do shell script` hands on
    bool environmentOnly = false;         // ... alone, or merged over the test process's
};

inline RootShell rootShell(const std::string& appleScript, const std::map<std::string, std::string>& environment) {
    // Tokens: words, string literals (kept with a leading '"'), and the single characters ( ) & and line breaks.
    std::vector<std::string> tokens;
    for (size_t i = 0; i < appleScript.size();) {
        const char c = appleScript[i];
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == '"') {
            std::string s = "\"";
            for (++i; i < appleScript.size() && appleScript[i] != '"'; ++i) {
                if (appleScript[i] == '\\' && i + 1 < appleScript.size()) {
                    const char e = appleScript[++i];
                    s += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
                } else {
                    s += appleScript[i];
                }
            }
            ++i;
            tokens.push_back(s);
        } else if (c == '(' || c == ')' || c == '&' || c == '\n') {
            tokens.emplace_back(1, c);
            ++i;
        } else {
            std::string w;
            while (i < appleScript.size() && (std::isalnum(static_cast<unsigned char>(appleScript[i])) ||
                                               appleScript[i] == '_'))
                w += appleScript[i++];
            if (w.empty()) {
                ADD_FAILURE() << "unexpected character in the AppleScript: " << c;
                return {};
            }
            tokens.push_back(w);
        }
    }
    std::map<std::string, std::string> vars;
    RootShell out;
    size_t k = 0;
    auto at = [&](size_t n) { return k + n < tokens.size() ? tokens[k + n] : std::string(); };
    auto expect = [&](const std::vector<std::string>& words) {
        for (const auto& w : words) {
            if (at(0) != w) return false;
            ++k;
        }
        return true;
    };
    auto var = [&](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    while (k < tokens.size()) {
        if (at(0) == "\n") {
            ++k;
        } else if (at(0) == "set") {
            const std::string name = at(1);
            k += 2;
            if (!expect({"to", "(", "system", "attribute"}) || at(0).empty() || at(0)[0] != '"') break;
            auto it = environment.find(at(0).substr(1));
            vars[name] = it == environment.end() ? "" : it->second;
            ++k;
            if (!expect({")"})) break;
        } else if (expect({"do", "shell", "script"})) {
            std::string text;
            for (;;) {
                if (!at(0).empty() && at(0)[0] == '"') {
                    text += at(0).substr(1);
                    ++k;
                } else if (expect({"(", "quoted", "form", "of"})) {
                    auto v = var(at(0));
                    if (!v) return {};
                    std::string q = "'";
                    for (char ch : *v) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
                    text += q + "'";
                    ++k;
                    if (!expect({")"})) return {};
                } else {
                    return {};
                }
                if (at(0) != "&") break;
                ++k;
            }
            out.administrator = expect({"with", "administrator", "privileges"});
            if (expect({"user", "name"})) {
                out.user = var(at(0));
                ++k;
                if (!expect({"password"})) return {};
                out.password = var(at(0));
                ++k;
            }
            out.keepsLineEndings = expect({"without", "altering", "line", "endings"});
            out.text = text;
        } else {
            break;
        }
    }
    if (k < tokens.size()) {
        ADD_FAILURE() << "the AppleScript stand-in does not know: " << at(0);
        return {};
    }
    return out;
}

inline RootShell rootShell(const platform::Command& osascript) {
    if (osascript.args.size() != 2 || osascript.args[0] != "-e") {
        ADD_FAILURE() << "osascript was not given one -e script";
        return {};
    }
    RootShell root =
        rootShell(osascript.args[1], osascript.environment.value_or(std::map<std::string, std::string>{}));
    root.environment = osascript.environment.value_or(std::map<std::string, std::string>{});
    root.environmentOnly = osascript.environmentOnly;
    return root;
}

// The AppleScript of MacAdmin::run: root's shell starts from root's own environment, says that it
// runs and runs the script in QVADM_SCRIPT.
inline const std::string kAdminAppleScript = R"(set s to (system attribute "QVADM_SCRIPT")
do shell script "/usr/bin/env -i 'HOME=/var/root' 'PATH=/usr/bin:/bin:/usr/sbin:/sbin' 'TERM=dumb' /bin/sh -c 'umask 022; cd / || exit 1; qv_text=$1; shift; printf \"%s\\n\" \"qvroot: runs\"; eval \"$qv_text\"' sh " & (quoted form of s) with administrator privileges)";

// What root's /bin/sh -c is given first either way it starts: root's umask and working folder, then
// it says that it runs and runs the script (its first argument).
inline const std::string kRootStart = R"(umask 022; cd / || exit 1; qv_text=$1; shift; printf "%s\n" "qvroot: runs"; eval "$qv_text")";

// The command MacAdmin::run runs `script` with when the agent is root.
inline std::vector<std::string> rootArgv(const std::string& script) {
    return {"/bin/sh", "-c", kRootStart, "sh", script};
}

// How root's shell runs here.
struct RootRun {
    double timeout = 30;
    // A test's stand-in in the place of a macOS tool this machine does not have ({"/usr/sbin/x",
    // path}); any fixed text of root's may be replaced the same way.
    std::map<std::string, std::string> standIns;
    // Root's shell's environment, besides the PATH that `do shell script` sets (which it replaces
    // when it names one); merged over the test process's unless `environmentOnly`.
    std::map<std::string, std::string> environment;
    bool environmentOnly = false;
    // Root's /bin/sh: dash, or bashAsSh() as on a Mac (it then also stands in for "/bin/sh -c").
    std::string shell = "/usr/bin/dash";
};

// This process's umask and working folder set as an asking agent's may be (a tray started from a
// terminal, or by a launchd job of the user's with a Umask key), for the life of the object: a
// program it starts inherits both.
class AskerState {
public:
    AskerState(mode_t mask, const std::string& folder)
        : mask_(::umask(mask)), here_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(here_, 0);
        EXPECT_EQ(::chdir(folder.c_str()), 0) << folder;
    }
    ~AskerState() {
        ::umask(mask_);
        if (here_ >= 0 && ::fchdir(here_) != 0) ADD_FAILURE() << "the test's own folder is gone";
        if (here_ >= 0) ::close(here_);
    }
    AskerState(const AskerState&) = delete;
    AskerState& operator=(const AskerState&) = delete;

private:
    mode_t mask_;
    int here_;
};

// A folder of another user's in `parent` (nobody's, 0700, when the test runs as root; else one of
// the test's own, 0755, as only root makes another user's), for AskerState.
inline std::string othersFolder(const std::string& parent) {
    const std::string folder = parent + "/others";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (::geteuid() == 0) {
        EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        ::chmod(folder.c_str(), 0700);
    } else {
        ::chmod(folder.c_str(), 0755);
    }
    return folder;
}

// The mode bits of `path`, or -1.
inline int modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// bash under the name sh, as a Mac's /bin/sh is (bash then runs in its POSIX mode): a link in
// `folder`.
inline std::string bashAsSh(const std::string& folder) {
    const std::string sh = folder + "/sh";
    std::error_code ec;
    std::filesystem::remove(sh, ec);
    std::filesystem::create_symlink("/usr/bin/bash", sh, ec);
    EXPECT_FALSE(ec) << ec.message();
    return sh;
}

// What root's shell prints first (MacAdmin::kRunsLine), before `out`: the output a stand-in for a
// root part that ran gives.
inline std::string rootRan(const std::string& out = "") {
    std::string said = MacAdmin::kRunsLine;
    said.append("\n").append(out);
    return said;
}

// A rule for the root part MacAdmin::run starts when the agent is root: `answer` comes back as the
// root shell's, which said first that it runs.
inline ScriptedRunner::Rule& onRoot(ScriptedRunner& runner, const std::string& script, Result answer) {
    answer.out = rootRan(answer.out);
    return runner.on(rootArgv(script), answer);
}

// The script of a root part, when `call` started one (MacAdmin::run as root), else "".
inline std::string rootScript(const Call& call) {
    return call.args.size() == 4 && call.argv() == rootArgv(call.args[3]) ? call.args[3] : "";
}

// Root's text run as root would run it here: root's folder (MacAdmin::kRootFolderTemplate) goes to
// this test's /private/tmp (platform::path, made sticky as on the Mac).
inline platform::CommandResult runRootText(std::string text, const RootRun& how) {
    auto replaceAll = [&](const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    if (platform::root().empty()) {
        ADD_FAILURE() << "root's folder needs a test root (platform::setRoot)";
        return {};
    }
    const std::string rootTmp = platform::path("/private/tmp");
    std::error_code ec;
    std::filesystem::create_directories(rootTmp, ec);
    ::chmod(rootTmp.c_str(), 01777);
    replaceAll(Shell::quote(MacAdmin::kRootFolderTemplate), Shell::quote(rootTmp + "/qvroot.XXXXXXXX"));
    for (const auto& [tool, standIn] : how.standIns) {
        EXPECT_NE(text.find(tool), std::string::npos) << tool;
        replaceAll(tool, standIn);
    }
    if (how.shell != "/usr/bin/dash") replaceAll("/bin/sh -c", how.shell + " -c");
    platform::Command c;
    c.path = how.shell;
    c.args = {"-c", text};
    c.timeout = how.timeout;
    std::map<std::string, std::string> env = how.environment;
    env.emplace("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
    c.environment = env;
    c.environmentOnly = how.environmentOnly;
    return platform::makeRealCommandRunner()->run(c);
}

// The same with dash, `standIns` and `environment` merged over the test process's.
inline platform::CommandResult runRootText(std::string text, double timeout = 30,
                                           const std::map<std::string, std::string>& standIns = {},
                                           const std::map<std::string, std::string>& environment = {}) {
    RootRun how;
    how.timeout = timeout;
    how.standIns = standIns;
    how.environment = environment;
    return runRootText(std::move(text), how);
}

// Root's part of an administrator AppleScript (see runRootText), in the environment osascript had.
inline platform::CommandResult runAsRoot(const RootShell& root, RootRun how) {
    EXPECT_TRUE(root.administrator);
    how.environment = root.environment;
    how.environmentOnly = root.environmentOnly;
    return runRootText(root.text, how);
}

inline platform::CommandResult runAsRoot(const RootShell& root, double timeout = 30,
                                         const std::map<std::string, std::string>& standIns = {}) {
    RootRun how;
    how.timeout = timeout;
    how.standIns = standIns;
    return runAsRoot(root, how);
}

// A technician's script of at least `size` bytes whose first step runs a program as another user
// (nobody when the test runs as root, else the test's own user), as a "tell the user" step does.
// That program says that it ran, prints each descriptor it holds ("fd N -> target") and, through
// each one that leads into root's folder (`rootTmp`), writes at `size` - 300 a line that would
// have root append "pwned" to `ran`. Root's own lines append "head" and "tail".
struct StepAsAnotherUser {
    std::string script;
    std::string ranWhenExact = "head\ntail\n";  // what `ran` holds when root ran exactly those lines
    std::string stepSays;                     // the program's first line of output
};

inline StepAsAnotherUser stepAsAnotherUser(size_t size, const std::string& ran, const std::string& rootTmp) {
    const std::string program =
        "my ($root, $at, $ran) = @ARGV; print \"step ran as uid $<\\n\"; "
        "opendir(my $d, \"/proc/self/fd\") or die; "
        "for my $fd (sort { $a <=> $b } grep { /^[0-9]+$/ && $_ > 2 } readdir $d) { "
        "my $to = readlink(\"/proc/self/fd/$fd\") // \"\"; print \"fd $fd -> $to\\n\"; "
        "next unless index($to, $root) == 0; open(my $h, \"+<&=\", $fd) or next; "
        "sysseek($h, $at, 0) and syswrite($h, \"\\necho pwned >>\\\"$ran\\\"\\n#\"); }";
    const bool root = ::geteuid() == 0;
    const std::string as = root ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "";
    StepAsAnotherUser s;
    s.stepSays = "step ran as uid " + std::to_string(root ? 65534u : ::geteuid()) + "\n";
    s.script = as + "/usr/bin/perl -e '" + program + "' -- '" + rootTmp + "' " + std::to_string(size - 300) + " '" +
               ran + "'\necho head >>'" + ran + "'\n";
    const std::string comment = "# " + std::string(97, 'x') + "\n";
    while (s.script.size() < size) s.script += comment;
    s.script += "echo tail >>'" + ran + "'\n";
    return s;
}

// The targets of the descriptors that lead into `rootTmp`, of those the program printed.
inline std::vector<std::string> descriptorsInto(const std::string& rootTmp, const std::string& output) {
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" -> ");
        if (line.rfind("fd ", 0) == 0 && arrow != std::string::npos &&
            line.compare(arrow + 4, rootTmp.size(), rootTmp) == 0)
            found.push_back(line);
    }
    return found;
}

// The descriptors the program printed other than the one it reads its own list through: a step
// holds 0–2 and nothing of the agent's or of root's shell.
inline std::vector<std::string> descriptorsNotItsOwn(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" -> /proc/");
        const bool own = arrow != std::string::npos && line.size() > 3 && line.compare(line.size() - 3, 3, "/fd") == 0;
        if (line.rfind("fd ", 0) == 0 && !own) found.push_back(line);
    }
    return found;
}

} // namespace qvtest
