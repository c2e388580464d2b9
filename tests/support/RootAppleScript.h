#pragma once
// A stand-in for what osascript does with the administrator AppleScripts this code writes: it
// reads the `set X to (system attribute "NAME")` lines and the one `do shell script` made of string
// literals and `(quoted form of X)` joined by `&`, and builds the text root's /bin/sh -c would get.
// runAsRoot runs that text with dash, with the PATH that `do shell script` sets, so a test sees
// what root would do (as the test's own user, inside its temp folders: root's own folder goes to
// the test's /private/tmp, mapped on this side of the stand-in, never by the text the tray wrote).
//
//     runner->on("/usr/bin/osascript", [&](const platform::Command& c) {
//         swapTheFile();                                  // the user's process, at the barrier
//         return qvtest::runAsRoot(qvtest::rootShell(c)); // then root's part
//     });
#include "main/MacAdmin.h"
#include "platform/CommandRunner.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qvtest {

struct RootShell {
    std::string text;                     // what root's /bin/sh -c gets ("" when the script was not understood)
    bool administrator = false;           // "with administrator privileges"
    std::optional<std::string> user, password;  // "user name u password p", resolved
    bool keepsLineEndings = false;        // "without altering line endings"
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
    return rootShell(osascript.args[1], osascript.environment.value_or(std::map<std::string, std::string>{}));
}

// Root's text run by dash, as root would run it here: root's folder (MacAdmin::kRootFolderTemplate)
// goes to this test's /private/tmp (platform::path, made sticky as on the Mac), and `standIns` puts
// a test's stand-in in the place of a macOS tool this machine does not have ({"/usr/sbin/x", path};
// any fixed text of root's may be replaced the same way). The environment is the PATH that `do
// shell script` sets and `environment` (whose PATH, if any, comes in its place).
inline platform::CommandResult runRootText(std::string text, double timeout = 30,
                                           const std::map<std::string, std::string>& standIns = {},
                                           const std::map<std::string, std::string>& environment = {}) {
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
    for (const auto& [tool, standIn] : standIns) {
        EXPECT_NE(text.find(tool), std::string::npos) << tool;
        replaceAll(tool, standIn);
    }
    platform::Command c;
    c.path = "/usr/bin/dash";
    c.args = {"-c", text};
    c.timeout = timeout;
    std::map<std::string, std::string> env = environment;
    env.emplace("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
    c.environment = env;
    return platform::makeRealCommandRunner()->run(c);
}

// Root's part of an administrator AppleScript (see runRootText).
inline platform::CommandResult runAsRoot(const RootShell& root, double timeout = 30,
                                         const std::map<std::string, std::string>& standIns = {}) {
    EXPECT_TRUE(root.administrator);
    return runRootText(root.text, timeout, standIns);
}

} // namespace qvtest
