#include "zelmora/Zelmora.h"

#include "main/Api.h"
#include "main/Config.h"
#include "main/Json.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "platform/ToolRoot.h"
#include "platform/Utf8.h"
#include "platform/WindowList.h"
#include "remote/MacElevate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* notSetUp = "Not set up yet";
constexpr const char* noAnswer = "No answer from Zelmora";
constexpr const char* unsafeServer = "The Zelmora server address must begin with https://";
constexpr const char* badCode = "The setup code can only hold letters, digits and other printable characters.";

constexpr const char* emptyCode = "The setup code is empty.";

std::string trim(const std::string& s) { return platform::trimWhitespace(s); }

// A setup code as typed or stored: trimmed; nothing when it shows nothing (only blank or
// zero-width characters), so such a code is never stored, installed or sent.
std::string cleanCode(const std::string& s) {
    std::string code = trim(s);
    return platform::isBlankText(code) ? std::string() : code;
}

std::string trimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The file's text, trimmed; a file that is not UTF-8 text reads as empty, like a missing one.
std::string readTrimmed(const char* macPath) {
    std::string text;
    if (!platform::readFile(platform::path(macPath), text) || !platform::isValidUtf8(text)) return {};
    return trim(text);
}

// Writes through a new temp file created with `mode` and a rename: `fill` writes the bytes to
// the descriptor and returns its error text. The error text on failure.
std::string writeReporting(const std::string& file, mode_t mode, const std::function<std::string(int fd)>& fill) {
    std::string temp = file + ".zm-" + std::to_string(::getpid()) + ".tmp";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::strerror(errno);
    if (std::string e = fill(fd); !e.empty()) {
        ::close(fd);
        ::unlink(temp.c_str());
        return e;
    }
    // The umask may have taken bits away; the mode is part of what is installed.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        std::string e = std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return e;
    }
    ::close(fd);
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        std::string e = std::strerror(errno);
        ::unlink(temp.c_str());
        return e;
    }
    return {};
}

std::string writeReporting(const std::string& file, const std::string& data, mode_t mode) {
    return writeReporting(file, mode,
                          [&data](int fd) { return platform::writeAll(fd, data) ? std::string() : std::strerror(errno); });
}

// The first 160 characters (grapheme clusters), never half a character.
std::string first160(const std::string& s) { return platform::graphemePrefix(s, 160); }

// Requests that carry the setup code go only where a credential may go.
Api::Reply postWithCode(const std::string& path, const JsonDict& body, double timeout, bool* refused) {
    *refused = !platform::isCredentialSafeUrl(Config::server() + path);
    if (*refused) return {};
    return Api::postSync(path, body, "", timeout);
}

std::string tool(const char* path) { return platform::toolPath(path); }

} // namespace

Zelmora& Zelmora::shared() {
    static Zelmora* z = new Zelmora;  // lives as long as the process, used from its threads
    return *z;
}

Zelmora::Fields Zelmora::fields() const {
    std::lock_guard<std::mutex> g(lock_);
    return f_;
}

void Zelmora::resetForTests() {
    std::lock_guard<std::mutex> g(lock_);
    f_ = Fields{};
}

// ---- the service ----

void Zelmora::runService() {
    LoopState loop;
    for (;;) {
        double seconds = servicePass(loop);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

double Zelmora::servicePass(LoopState& loop) {
    std::string code = readTrimmed(tokenFile);
    if (platform::isBlankText(code)) {
        {
            std::lock_guard<std::mutex> g(lock_);
            f_.lastOk = false;
            f_.lastError = notSetUp;
        }
        writeState();
        return 30;
    }

    checkin(code);
    writeState();
    Fields now = fields();

    if (now.lastOk && now.enforce && now.stripEnabled) {
        double t = platform::clock().uptime();
        if (!loop.lastRemoval || t - *loop.lastRemoval > 600) {
            loop.lastRemoval = t;
            int removed = stripStandingAdmins(now.keep);
            if (removed > 0) {
                JsonDict body = {{"token", code}, {"machine_uid", deviceKey()}, {"admins_removed", removed}};
                bool refused = false;
                postWithCode("/zelmora/agent/result", body, 20, &refused);
            }
        }
    }

    bool prompt = MacElevate::isAdminPromptOnScreen();
    if (prompt && !loop.previousPrompt && now.lastOk && now.mode == "live") {
        JsonDict body = {{"token", code},
                         {"machine_uid", deviceKey()},
                         {"source", "uac"},
                         {"target_name", platform::windowList().frontmostApplicationName()},
                         {"target_path", ""},
                         {"publisher", ""},
                         {"hash", ""},
                         {"signed", false}};
        bool refused = false;
        postWithCode("/zelmora/agent/event", body, 30, &refused);
    }
    loop.previousPrompt = prompt;

    return static_cast<double>(std::clamp<int64_t>(now.pollSeconds, 20, 600));
}

// The computer's own name as people see it, or the host name when it has none.
std::string Zelmora::computerName() {
    auto& sys = platform::systemInfo();
    std::string name = sys.computerName();
    return name.empty() ? sys.hostName() : name;
}

void Zelmora::checkin(const std::string& token) {
    auto& sys = platform::systemInfo();
    auto v = sys.osVersion();
    JsonDict body = {{"token", token},
                     {"machine_uid", deviceKey()},
                     {"name", computerName()},
                     {"platform", "mac"},
                     {"os", "macOS " + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                std::to_string(v.patch)},
                     {"agent_version", std::string(Kind::version)},
                     {"standing_admins", standingAdminCount()}};
    bool refused = false;
    Api::Reply r = postWithCode("/zelmora/agent/checkin", body, 30, &refused);

    std::lock_guard<std::mutex> g(lock_);
    if (r.status == 200 && r.json && Json::asBool(*r.json, "ok")) {
        const JsonDict& j = *r.json;
        f_.lastOk = true;
        f_.lastError.clear();
        f_.mode = Json::str(j, "mode");
        if (f_.mode.empty()) f_.mode = "learn";
        f_.enforce = Json::asBool(j, "enforce");
        f_.pending = Json::asInt(j, "pending");
        int64_t poll = Json::asInt(j, "poll_seconds");
        f_.pollSeconds = poll >= 1 ? poll : 60;
        auto strip = Json::obj(j, "strip_admins");
        if (strip && Json::asBool(*strip, "enabled")) {
            f_.stripEnabled = true;
            f_.keep = Json::strArr(*strip, "keep");
        } else {
            f_.stripEnabled = false;
            f_.keep.clear();
        }
        return;
    }
    f_.lastOk = false;
    std::string text = r.json ? Json::str(*r.json, "error") : std::string();
    if (text.empty()) {
        if (refused)
            text = unsafeServer;
        else if (r.status != 0)
            text = "The server answered " + std::to_string(r.status);
        else
            text = noAnswer;
    }
    f_.lastError = text;
}

void Zelmora::writeState() {
    JsonDict state;
    {
        std::lock_guard<std::mutex> g(lock_);
        state = {{"ok", f_.lastOk},
                 {"error", f_.lastError},
                 {"mode", f_.mode},
                 {"enforce", f_.enforce},
                 {"pending", f_.pending},
                 {"strip", f_.stripEnabled},
                 {"at", static_cast<int64_t>(platform::clock().now())}};
    }
    std::string text = Json::dump(state);
    if (text.empty()) return;
    std::string file = platform::path(stateFile);
    // Replaced in place: the menu-bar application keeps its previous state when it meets a
    // half-written file. Never follow a link planted in the folder.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, 0644);
    ::close(fd);
}

void Zelmora::loadStateForUi() {
    std::string text;
    if (!platform::readFile(platform::path(stateFile), text)) return;
    auto j = Json::parseObject(text);
    if (!j) return;
    std::lock_guard<std::mutex> g(lock_);
    f_.lastOk = Json::asBool(*j, "ok");
    f_.lastError = Json::str(*j, "error");
    f_.mode = Json::str(*j, "mode");
    if (f_.mode.empty()) f_.mode = "learn";
    f_.enforce = Json::asBool(*j, "enforce");
    f_.pending = Json::asInt(*j, "pending");
    f_.stripEnabled = Json::asBool(*j, "strip");
}

void Zelmora::checkinNow() {
    loadStateForUi();
    platform::dispatch().main().async([] { platform::notificationCenter().post(changed); });
}

std::string Zelmora::deviceKey() {
    // A file that is not UTF-8 text, or shows nothing, is no key: every such Mac would share it.
    std::string key = readTrimmed(deviceFile);
    if (!platform::isBlankText(key)) return key;
    key = platform::systemInfo().platformUUID();
    if (key.empty()) key = platform::crypto::uuid();
    platform::writeFileAtomic(platform::path(deviceFile), key, 0644);
    return key;
}

std::vector<std::string> Zelmora::adminMembers() {
    auto r = Shell::run(tool("/usr/bin/dscl"), {".", "-read", "/Groups/admin", "GroupMembership"}, 20);
    if (r.exit != 0) return {};
    std::string out = r.out;
    std::replace(out.begin(), out.end(), '\n', ' ');
    auto at = out.find("GroupMembership:");
    if (at == std::string::npos) return {};
    std::string rest = out.substr(at + std::strlen("GroupMembership:"));
    std::vector<std::string> members;
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find(' ', i);
        if (j == std::string::npos) j = rest.size();
        std::string piece = trimBlanks(rest.substr(i, j - i));
        if (!piece.empty()) members.push_back(piece);
        i = j + 1;
    }
    return members;
}

namespace {
bool ownAccount(const std::string& name) { return name == "root" || name.rfind("zm_", 0) == 0; }
} // namespace

int Zelmora::standingAdminCount() {
    auto members = adminMembers();
    return static_cast<int>(std::count_if(members.begin(), members.end(), [](auto& m) { return !ownAccount(m); }));
}

int Zelmora::stripStandingAdmins(const std::vector<std::string>& keep) {
    if (platform::systemInfo().euid() != 0) return 0;
    std::set<std::string> kept;
    for (const auto& k : keep) kept.insert(trimBlanks(k));
    int removed = 0;
    for (const auto& m : adminMembers()) {
        if (ownAccount(m) || kept.count(m)) continue;
        auto r = Shell::run(tool("/usr/sbin/dseditgroup"), {"-o", "edit", "-d", m, "-t", "user", "admin"}, 30);
        if (r.exit == 0) ++removed;
    }
    return removed;
}

// ---- set-up ----

bool Zelmora::acceptableCode(const std::string& code) {
    for (size_t i = 0; i < code.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(code[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // C1 controls (U+0080...U+009F, among them NEL) and the line and paragraph separators.
        if (c == 0xc2 && i + 1 < code.size() && static_cast<unsigned char>(code[i + 1]) < 0xa0) return false;
        if (c == 0xe2 && i + 2 < code.size() && static_cast<unsigned char>(code[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(code[i + 2]) == 0xa8 || static_cast<unsigned char>(code[i + 2]) == 0xa9))
            return false;
    }
    return true;
}

std::string Zelmora::launchdPlist(const std::string& executable) {
    const char* lines[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
        "<!-- zm-agent-1 -->",
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">",
        "<plist version=\"1.0\"><dict>",
        nullptr,
        nullptr,
        "  <key>RunAtLoad</key><true/>",
        "  <key>KeepAlive</key><true/>",
        "  <key>ProcessType</key><string>Background</string>",
        "</dict></plist>",
    };
    std::string out;
    for (int i = 0; i < 10; ++i) {
        if (i) out += "\n";
        if (i == 4)
            out += std::string("  <key>Label</key><string>") + label + "</string>";
        else if (i == 5)
            out += "  <key>ProgramArguments</key><array><string>" + platform::xmlEscape(executable) +
                   "</string><string>--zm-service</string></array>";
        else
            out += lines[i];
    }
    return out;
}

std::string Zelmora::installScript() {
    // Nothing from outside is part of this text: the property list and the path of the
    // executable to copy arrive as ZM_PLIST and ZM_EXE, and the code waits in the file named by
    // ZM_CODE_FILE (never on a command line, where every local user could read it; nor is its
    // length: ZM_CODE_SIZE is only the bound root reads up to). Root takes that file only as the
    // user's own plain file, into a folder of its own, and uses its copy only when the digest in
    // ZM_CODE_SUM matches; it leaves the user's file to the tray. The executable may sit where
    // the user can write, so root installs only its own copy of it, and only when that copy has
    // the digest the tray took (ZM_EXE_SUM); both copies are taken before anything is installed.
    return "#!/bin/sh\n" +
           MacAdmin::withRootFolder(
               "set -e\n"
               "BASE=\"/Library/Application Support/Zelmora\"\n"
               "PL=\"/Library/LaunchDaemons/com.zelmora.agent.plist\"\n"
               "umask 022\n"
               "CODE=$(qv_copy_own_salted \"$ZM_CODE_FILE\" \"$ZM_CODE_SUM\" \"$ZM_CODE_SIZE\" \"$ZM_CODE_UID\") || exit 1\n"
               "EXE=$(qv_copy_any_unsalted \"$ZM_EXE\" \"$ZM_EXE_SUM\" \"$ZM_EXE_SIZE\") || exit 1\n"
               "mkdir -p \"$BASE/bin\"\n"
               "chown root:wheel \"$BASE\" \"$BASE/bin\"\n"
               "chmod 755 \"$BASE\" \"$BASE/bin\"\n"
               "rm -f \"$BASE/token.new\" \"$BASE/bin/zelmora-agent.new\" \"$PL.new\"\n"
               "(umask 077; /bin/cat \"$CODE\" > \"$BASE/token.new\")\n"
               "chown root:wheel \"$BASE/token.new\"\n"
               "mv -f \"$BASE/token.new\" \"$BASE/token\"\n"
               "/bin/cat \"$EXE\" > \"$BASE/bin/zelmora-agent.new\"\n"
               "chown root:wheel \"$BASE/bin/zelmora-agent.new\"\n"
               "chmod 755 \"$BASE/bin/zelmora-agent.new\"\n"
               "mv -f \"$BASE/bin/zelmora-agent.new\" \"$BASE/bin/zelmora-agent\"\n"
               "printf '%s\\n' \"$ZM_PLIST\" > \"$PL.new\"\n"
               "chown root:wheel \"$PL.new\"\n"
               "chmod 644 \"$PL.new\"\n"
               "mv -f \"$PL.new\" \"$PL\"\n"
               "/bin/launchctl bootout system \"$PL\" 2>/dev/null || true\n"
               "/bin/launchctl bootstrap system \"$PL\"");
}

std::string Zelmora::runAsAdminAppleScript() {
    return "set u to (system attribute \"ZELM_USER\")\n"
           "set p to (system attribute \"ZELM_PASS\")\n"
           "set s to (system attribute \"ZELM_SCRIPT\")\n" +
           MacAdmin::rootShellCommand("(quoted form of s)", " with administrator privileges user name u password p");
}

std::string Zelmora::installDaemon() {
    if (platform::executablePath().empty()) return "cannot find the app binary";

    // launchd runs root's own copy in a root-only folder, never a file the user could swap. The
    // copy is made from the running image itself: the app's path may hold another program by now.
    const int image = platform::openRunningImage();
    if (image < 0) return "could not write the daemon: the app binary cannot be read";
    std::string binDir = platform::path(std::string(baseDir) + "/bin");
    platform::makeDirs(binDir, 0755);
    ::chmod(binDir.c_str(), 0755);
    const std::string copied = writeReporting(platform::path(agentExecutable), 0755, [image](int fd) {
        switch (platform::copyDescriptor(image, fd)) {
        case platform::CopyFault::none: return std::string();
        case platform::CopyFault::read: return std::string("the app binary cannot be read");
        case platform::CopyFault::write: break;
        }
        return std::string(std::strerror(errno));
    });
    ::close(image);
    if (!copied.empty()) return "could not write the daemon: " + copied;

    if (auto e = writeReporting(platform::path(plistPath), launchdPlist(agentExecutable), 0644); !e.empty())
        return "could not write the daemon: " + e;

    Shell::run(tool("/bin/launchctl"), {"bootout", "system", plistPath}, 20);
    auto r = Shell::run(tool("/bin/launchctl"), {"bootstrap", "system", plistPath}, 30);
    if (r.exit != 0)
        return "could not start the daemon (" + std::to_string(r.exit) + "): " + first160(r.err);
    return {};
}

std::string Zelmora::setupHeadless(const std::string& token) {
    std::string code = cleanCode(token);
    if (code.empty()) return emptyCode;
    if (!acceptableCode(code)) return badCode;

    // The folder is readable by all so that the user's menu-bar app can read state.json;
    // the code inside stays root's alone.
    std::string base = platform::path(baseDir);
    platform::makeDirs(base, 0755);
    ::chmod(base.c_str(), 0755);
    platform::writeFileAtomic(platform::path(tokenFile), code, 0600);

    if (auto message = installDaemon(); !message.empty()) return message;

    checkin(code);
    writeState();
    Fields now = fields();
    return now.lastOk ? std::string() : now.lastError;
}

std::string Zelmora::installFromTray(const std::string& token) {
    const std::string exe = platform::executablePath();
    if (exe.empty()) return "Cannot find the app to install.";
    std::string code = cleanCode(token);
    if (code.empty()) return emptyCode;
    if (!acceptableCode(code)) return badCode;

    // Root is told what the running app is; what it finds at its path later counts only if it
    // is the same.
    const int image = platform::openRunningImage();
    const auto app = image < 0 ? std::nullopt : platform::crypto::sha256OfDescriptor(image);
    if (image >= 0) ::close(image);
    if (!app) return "Could not set up Zelmora: the app cannot be read.";

    platform::PrivateFolder folder("qvzm-");
    const auto handover = MacAdmin::handOver(folder, "code", code + "\n");
    if (!handover) return "Could not set up Zelmora: no private place for the setup code.";
    // Root's shell gets these values and nothing of this process's environment; through the
    // administrator prompt AppleScript hands each on as a quoted word, never as shell text.
    const std::map<std::string, std::string> values = {
        {"ZM_CODE_FILE", handover->file},
        {"ZM_CODE_SUM", handover->sha256},
        {"ZM_CODE_SIZE", std::to_string(MacAdmin::readBound(handover->size))},
        {"ZM_CODE_UID", std::to_string(handover->owner)},
        {"ZM_PLIST", launchdPlist(agentExecutable)},
        {"ZM_EXE", exe},
        {"ZM_EXE_SUM", app->sha256},
        {"ZM_EXE_SIZE", std::to_string(app->size)}};
    const Shell::Result r = MacAdmin::run(installScript(), 90, values);
    if (r.exit == 0) return {};
    if (r.err.find("-128") != std::string::npos) return "Setup was cancelled.";
    return "Could not set up Zelmora: " + first160(r.err);
}

std::string Zelmora::token() {
    if (auto v = Keychain::get("zm-enrol-token"); v && !v->empty()) return *v;
    auto stored = platform::defaults().get("EnrolToken");
    if (stored && stored->is_string()) {
        std::string v = cleanCode(stored->get<std::string>());
        if (!v.empty()) {
            Keychain::set("zm-enrol-token", v);
            return v;
        }
    }
    return {};
}

void Zelmora::setToken(const std::optional<std::string>& value) {
    std::optional<std::string> v;
    if (value) v = cleanCode(*value);
    Keychain::set("zm-enrol-token", v);
}

bool Zelmora::enrolled() { return !token().empty(); }

bool Zelmora::serviceInstalled() {
    std::string text;
    if (!platform::readFile(platform::path(plistPath), text) || !platform::isValidUtf8(text)) return false;
    return text.find(installMarker) != std::string::npos;
}

bool Zelmora::createRotatingAdmin(const std::string& user, const std::string& pass) {
    if (platform::systemInfo().euid() != 0) return false;
    auto r = Shell::run(tool("/usr/sbin/sysadminctl"),
                        {"-addUser", user, "-fullName", user, "-password", "-", "-admin"}, 60, pass + "\n");
    if (r.exit == 0) return true;
    auto members = adminMembers();
    return std::find(members.begin(), members.end(), user) != members.end();
}

void Zelmora::removeRotatingAdmin(const std::string& user) {
    if (platform::systemInfo().euid() != 0) return;
    Shell::run(tool("/usr/sbin/sysadminctl"), {"-deleteUser", user}, 60);
}

bool Zelmora::runAsAdmin(const std::string& user, const std::string& pass, const std::string& body) {
    // Root's shell as every root part starts it: nothing of this process's environment, and done
    // only when it ran.
    return MacAdmin::runAppleScript(runAsAdminAppleScript(), {{"ZELM_USER", user}, {"ZELM_PASS", pass}, {"ZELM_SCRIPT", body}},
                                    300)
               .exit == 0;
}
