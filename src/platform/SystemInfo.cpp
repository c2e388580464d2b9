// Facts about this machine from Linux sources. There is no macOS version here: it comes from
// QV_MACOS_VERSION ("major.minor.patch"), else 14.5.0.
#include "platform/SystemInfo.h"

#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <string_view>
#include <unistd.h>
#include <utmpx.h>

namespace platform {
namespace {

std::string userNameOf(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
    return {};
}

OsVersion parseVersion(const char* text) {
    OsVersion v{14, 5, 0};
    if (!text || !*text) return v;
    int parts[3] = {0, 0, 0};
    int count = 0;
    std::string s(text);
    size_t i = 0;
    while (count < 3) {
        size_t start = i;
        long n = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && n < 100000) n = n * 10 + (s[i++] - '0');
        if (i == start) return v;
        parts[count++] = static_cast<int>(n);
        if (i == s.size()) break;
        if (s[i] != '.') return v;
        ++i;
    }
    if (i != s.size() || count < 2) return v;
    return OsVersion{parts[0], parts[1], parts[2]};
}

// One shell-style value: single quotes keep everything, double quotes and bare text take a
// backslash as an escape; text outside quotes loses trailing blanks.
std::string shellValue(const std::string& raw) {
    std::string out;
    size_t keep = 0;  // length of `out` that trailing-blank trimming must not cut into
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
            keep = out.size();
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else if (c == '\\' && i + 1 < raw.size() && std::string_view("\"\\`$").find(raw[i + 1]) != std::string_view::npos) out += raw[++i];
            else out += c;
            keep = out.size();
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
            keep = out.size();
        } else {
            out += c;
            if (c != ' ' && c != '\t') keep = out.size();
        }
    }
    out.resize(keep);
    return out;
}

class RealSystemInfo : public SystemInfo {
public:
    unsigned euid() const override { return static_cast<unsigned>(geteuid()); }

    std::string hostName() const override {
        char buf[HOST_NAME_MAX + 1] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) return {};
        return buf;
    }

    std::string computerName() const override {
        std::string text;
        if (!readFile(path("/etc/machine-info"), text)) return {};
        return prettyHostName(text);
    }

    std::string userName() const override { return userNameOf(geteuid()); }

    // The first signed-in session on a local terminal or display (tty*, :N); "" when none.
    std::string consoleUser() const override {
        static std::mutex m;  // the utmpx walk is not thread-safe
        std::lock_guard g(m);
        std::string user;
        setutxent();
        while (utmpx* u = getutxent()) {
            if (u->ut_type != USER_PROCESS) continue;
            std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
            if (line.rfind("tty", 0) != 0 && line.rfind(":", 0) != 0) continue;
            user.assign(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
            if (!user.empty()) break;
        }
        endutxent();
        return user;
    }

    OsVersion osVersion() const override { return parseVersion(std::getenv("QV_MACOS_VERSION")); }

    std::string platformUUID() const override {
        std::string id;
        if (!readFile("/etc/machine-id", id)) return {};
        while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
        if (id.size() != 32) return {};
        std::string out;
        for (size_t i = 0; i < 32; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(id[i]))) return {};
            if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
        }
        return out;
    }

    double bootTime() const override {
        std::string stat;
        if (!readFile("/proc/stat", stat)) return 0;
        std::istringstream in(stat);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
        }
        return 0;
    }
};

} // namespace

std::string prettyHostName(const std::string& machineInfo) {
    std::string value;
    std::istringstream in(machineInfo);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
        const size_t eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(start, eq - start);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        if (key != "PRETTY_HOSTNAME") continue;
        const size_t v = line.find_first_not_of(" \t", eq + 1);
        value = v == std::string::npos ? std::string() : shellValue(line.substr(v));  // the last one counts
    }
    if (!isValidUtf8(value)) return {};
    return trimWhitespace(value);
}

std::shared_ptr<SystemInfo> makeRealSystemInfo() { return std::make_shared<RealSystemInfo>(); }

} // namespace platform
