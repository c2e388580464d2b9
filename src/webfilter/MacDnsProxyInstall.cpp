// Installing the forwarder and its guard through the administrator prompt, removing them, the
// block-page certificate hand-off, and the guard daemon.
#include "webfilter/MacDnsProxy.h"

#include "main/Kind.h"
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace MacDnsProxy {
namespace {

using nlohmann::json;

constexpr double kInstallLimit = 90;
constexpr double kRemoveLimit = 60;
constexpr double kCaLimit = 120;
constexpr double kGuardPause = 15;

// A path inside double quotes in a shell script.
std::string dq(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string here(const std::string& macPath) { return dq(platform::path(macPath)); }

std::string dumpCompactJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The digest and length of the running image, which root's copy of the app must match: the file
// at the app's path may be another program by now.
std::optional<platform::crypto::DescriptorDigest> runningImageDigest() {
    const int fd = platform::openRunningImage();
    if (fd < 0) return std::nullopt;
    auto digest = platform::crypto::sha256OfDescriptor(fd);
    ::close(fd);
    return digest;
}

} // namespace

std::string xmlEscape(const std::string& text) { return platform::xmlEscape(text); }

std::string agentBundle() { return base() + (Kind::isKyvanta ? "/bin/kydns.app" : "/bin/qvdns.app"); }
std::string agentExecutable() { return agentBundle() + (Kind::isKyvanta ? "/Contents/MacOS/kydns" : "/Contents/MacOS/qvdns"); }

std::string agentInfoPlist(const std::string& version) {
    const std::string v = xmlEscape(version);
    std::string p;
    p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    p += "<plist version=\"1.0\">\n<dict>\n";
    p += std::string("  <key>CFBundleExecutable</key><string>") + (Kind::isKyvanta ? "kydns" : "qvdns") + "</string>\n";
    p += "  <key>CFBundleIdentifier</key><string>" + xmlEscape(label()) + "</string>\n";
    p += "  <key>CFBundleShortVersionString</key><string>" + v + "</string>\n";
    p += "  <key>CFBundleVersion</key><string>" + v + "</string>\n";
    p += "</dict></plist>\n";
    return p;
}

bool copyStale() {
    const std::string copy = platform::path(agentExecutable());
    const std::string named = "<string>" + xmlEscape(copy) + "</string>";
    for (const std::string& plist : {plistPath(), guardPlistPath()}) {
        std::string text;
        if (!platform::readFile(platform::path(plist), text) || text.find(named) == std::string::npos) return true;
    }
    struct stat st {};
    if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    return bundleVersion(copy) != Kind::version;
}

std::string launchdPlist(const std::string& jobLabel, const std::string& executable, const std::string& flag) {
    std::string p;
    p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    p += std::string("<!-- ") + installMarker + " -->\n";
    p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    p += "<plist version=\"1.0\">\n<dict>\n";
    p += "  <key>Label</key><string>" + xmlEscape(jobLabel) + "</string>\n";
    p += "  <key>ProgramArguments</key><array><string>" + xmlEscape(executable) + "</string><string>" +
         xmlEscape(flag) + "</string></array>\n";
    p += "  <key>RunAtLoad</key><true/>\n";
    p += "  <key>KeepAlive</key><true/>\n";
    p += "  <key>ProcessType</key><string>Background</string>\n";
    p += "</dict></plist>\n";
    return p;
}

std::string installScript(const std::string& executable, const platform::crypto::DescriptorDigest& image,
                          const std::string& stateJson, const std::string& owner) {
    const std::string plist = here(plistPath()), guardPlist = here(guardPlistPath());
    const std::string copy = platform::path(agentExecutable());
    const std::string parent = base().substr(0, base().rfind('/'));
    const std::string exeName = agentExecutable().substr(agentExecutable().rfind('/') + 1);
    std::string s;
    s += "set -e\n";
    s += "# The web filter moves from the configuration profile to the local DNS forwarder: the old\n";
    s += "# profile goes, the forwarder and its guard become launchd daemons that run root's own\n";
    s += "# copy of the app, and the tray steers them through state.json.\n";
    // Whatever umask root's shell came with, no one but root can change a file or folder made
    // here from its first byte; each file goes in under a new name, a fresh file that nobody can
    // hold open, and takes its place whole.
    s += "umask 022\n";
    // Root's copy is taken before anything changes, and used only when it holds the bytes of the
    // app that asked.
    s += "QVAPP=$(qv_copy_any_unsalted " + Shell::quote(executable) + " " + image.sha256 + " " +
         std::to_string(image.size) + ") || exit 1\n";
    s += "/usr/bin/profiles remove -identifier uk.qvmssp.webfilter 2>/dev/null || true\n";
    s += "BASE=" + here(base()) + "\n";
    s += "APP=" + here(agentBundle()) + "\n";
    s += "/bin/mkdir -p \"$APP/Contents/MacOS\"\n";
    // Every folder from the brand's folder down belongs to root before anything goes in.
    const std::string chain = here(parent) + " \"$BASE\" \"$BASE/bin\" \"$APP\" \"$APP/Contents\" \"$APP/Contents/MacOS\"";
    s += "/usr/sbin/chown root:wheel " + chain + "\n";
    s += "/bin/chmod 755 " + chain + "\n";
    const std::string plistNew = here(plistPath() + ".new"), guardPlistNew = here(guardPlistPath() + ".new");
    s += "/bin/rm -f \"$APP/Contents/MacOS/" + exeName + ".new\" \"$APP/Contents/Info.plist.new\" " +
         "\"$BASE/state.json.new\" " + plistNew + " " + guardPlistNew + "\n";
    // Root's copy is a FIFO, which a Mac's cp treats in its own way: cat reads it as every body does.
    s += "/bin/cat \"$QVAPP\" > \"$APP/Contents/MacOS/" + exeName + ".new\"\n";
    s += "/usr/sbin/chown root:wheel \"$APP/Contents/MacOS/" + exeName + ".new\"\n";
    s += "/bin/chmod 755 \"$APP/Contents/MacOS/" + exeName + ".new\"\n";
    s += "/bin/mv -f \"$APP/Contents/MacOS/" + exeName + ".new\" \"$APP/Contents/MacOS/" + exeName + "\"\n";
    s += "/bin/cat > \"$APP/Contents/Info.plist.new\" <<'QVINFO'\n" + agentInfoPlist(std::string(Kind::version)) + "QVINFO\n";
    s += "/usr/sbin/chown root:wheel \"$APP/Contents/Info.plist.new\"\n";
    s += "/bin/chmod 644 \"$APP/Contents/Info.plist.new\"\n";
    s += "/bin/mv -f \"$APP/Contents/Info.plist.new\" \"$APP/Contents/Info.plist\"\n";
    s += "/bin/cat > \"$BASE/state.json.new\" <<'QVST'\n" + stateJson + "\nQVST\n";
    s += "/bin/cat > " + plistNew + " <<'QVPL'\n" + launchdPlist(label(), copy, "--dns-proxy") + "QVPL\n";
    s += "/bin/cat > " + guardPlistNew + " <<'QVGUARD'\n" + launchdPlist(guardLabel(), copy, "--dns-guard") +
         "QVGUARD\n";
    s += "/usr/sbin/chown root:wheel " + plistNew + " " + guardPlistNew + "\n";
    s += "/bin/chmod 644 " + plistNew + " " + guardPlistNew + "\n";
    s += "/bin/mv -f " + plistNew + " " + plist + "\n";
    s += "/bin/mv -f " + guardPlistNew + " " + guardPlist + "\n";
    const std::string who = owner.empty() ? "\"$(/usr/bin/stat -f %Su /dev/console)\"" : Shell::quote(owner);
    s += "/usr/sbin/chown " + who + " \"$BASE/state.json.new\"\n";
    s += "/bin/chmod 644 \"$BASE/state.json.new\"\n";
    s += "/bin/mv -f \"$BASE/state.json.new\" \"$BASE/state.json\"\n";
    s += "/bin/launchctl bootout system " + plist + " 2>/dev/null || true\n";
    s += "/bin/launchctl bootstrap system " + plist + "\n";
    s += "/bin/launchctl bootout system " + guardPlist + " 2>/dev/null || true\n";
    s += "/bin/launchctl bootstrap system " + guardPlist + "\n";
    return "#!/bin/sh\n" + MacAdmin::withRootFolder(s);
}

std::string removeScript(const std::vector<std::string>& services) {
    const std::string plist = here(plistPath()), guardPlist = here(guardPlistPath());
    std::string s;
    s += "#!/bin/sh\n";
    s += "/bin/launchctl bootout system " + plist + " 2>/dev/null || true\n";
    s += "/bin/rm -f " + plist + "\n";
    s += "/bin/launchctl bootout system " + guardPlist + " 2>/dev/null || true\n";
    s += "/bin/rm -f " + guardPlist + "\n";
    for (const auto& svc : services)
        s += "/usr/sbin/networksetup -setdnsservers " + Shell::quote(svc) + " empty 2>/dev/null || true\n";
    s += "/bin/rm -rf " + here(base()) + "\n";
    return s;
}

std::string caScript(const std::string& b64) {
    std::string s;
    s += "#!/bin/sh\n";
    s += "set -e\n";
    s += "umask 022\n";
    s += "BASE=" + here(base()) + "\n";
    s += "/bin/rm -f \"$BASE/ca.b64.new\"\n";
    s += "/bin/cat > \"$BASE/ca.b64.new\" <<'QVCA'\n" + b64 + "\nQVCA\n";
    s += "/usr/sbin/chown root:wheel \"$BASE/ca.b64.new\"\n";
    s += "/bin/chmod 644 \"$BASE/ca.b64.new\"\n";
    s += "/bin/mv -f \"$BASE/ca.b64.new\" \"$BASE/ca.b64\"\n";
    return s;
}

bool setCa(const std::string& b64) {
    // Only real Base64 travels on: it goes into a here-document for root.
    if (b64.empty() || !platform::crypto::base64Decode(b64)) return false;
    {
        std::lock_guard<std::mutex> w(stateWriteLock());
        std::string text;
        if (!platform::readFile(platform::path(statePath()), text) || text.size() > stateFileCap) return false;
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return false;
        j["ca"] = b64;
        if (!writeExisting(platform::path(statePath()), dumpCompactJson(j))) return false;
    }
    Shell::Result r = MacAdmin::run(caScript(b64), kCaLimit);
    return r.exit == 0 && !r.timedOut;
}

std::string install(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    const std::string exe = platform::executablePath();
    if (exe.empty()) return "Cannot find the app to install the DNS filter.";
    // The path goes into the root script; a line break or other control character in it is
    // refused rather than carried.
    if (platform::hasControlCharacters(exe) || !platform::isValidUtf8(exe))
        return "Could not set up the DNS filter: the app’s location has a control character in its name.";
    std::string state;
    try {
        state = json({{"on", on}, {"doh_url", dohUrl}, {"resolver_ip", resolverIp}}).dump();
    } catch (...) {
        state = json({{"on", false}}).dump();
    }
    const auto image = runningImageDigest();
    if (!image) return "Could not set up the DNS filter: the app cannot be read.";
    auto& sys = platform::systemInfo();
    std::string owner = sys.userName();
    if (owner.empty() || owner == "root") owner = sys.consoleUser();
    Shell::Result r = MacAdmin::run(installScript(exe, *image, state, owner), kInstallLimit);
    if (r.exit == 0 && !r.timedOut) return "";
    if (r.err.find("-128") != std::string::npos) return "DNS filter setup was cancelled.";
    return "Could not set up the DNS filter: " + platform::graphemePrefix(r.err, 160);
}

std::string apply(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    // A missing install, or daemons that would run anything but root's current copy of this
    // build, go through the administrator prompt again.
    if (!installed() || copyStale()) return install(on, dohUrl, resolverIp);
    if (writeState(on, dohUrl, resolverIp)) return "";
    return install(on, dohUrl, resolverIp);
}

std::string remove() {
    Shell::Result r = MacAdmin::run(removeScript(enabledServices()), kRemoveLimit);
    if (r.exit == 0 && !r.timedOut) return "";
    if (r.err.find("-128") != std::string::npos) return "Cancelled.";
    return "Could not remove the DNS filter.";
}

GuardDeps realGuardDeps() {
    GuardDeps d;
    d.readState = [] { return readState(); };
    d.selfTestAnswers = [] { return selfTestAnswers(); };
    d.systemDnsIsLoopback = [] { return systemDnsIsLoopback(); };
    d.applySystemDns = [](bool on) { applySystemDns(on); };
    d.kick = [] {
        const std::string launchctl = "/bin/launchctl";
        shell(launchctl, {"enable", "system/" + label()});
        shell(launchctl, {"bootstrap", "system", platform::path(plistPath())});
        shell(launchctl, {"kickstart", "-k", "system/" + label()});
    };
    d.now = [] { return platform::clock().uptime(); };
    d.forwarderAlive = [] { return forwarderAlive(Guard::aliveWithin); };
    return d;
}

void Guard::pass() {
    PassDeadline deadline(passLimit);
    const Config cfg = d_.readState();
    // A forwarder too busy to take the guard's query in time, but answering others, is alive.
    const bool answered = d_.selfTestAnswers() || (d_.forwarderAlive && d_.forwarderAlive());
    const double now = d_.now();
    if (cfg.on && !answered && now - lastKick_ > kickEvery) {
        lastKick_ = now;
        dlog("guard: forwarder on but not answering — ensuring it is loaded + running");
        d_.kick();
    }
    const bool pinned = d_.systemDnsIsLoopback();
    if (!pinned || answered) {
        flag_ = false;
    } else if (flag_) {
        dlog("guard: DNS pinned at the forwarder but it is not answering — reverting to automatic so the Mac stays online");
        d_.applySystemDns(false);
        flag_ = false;
    } else {
        flag_ = true;
    }
}

void runGuard() {
    dlog("guard: start");
    platform::setNoMainLoop();
    Guard guard(realGuardDeps());
    for (;;) {
        relaunchIfBinaryUpdated("guard");
        guard.pass();
        std::this_thread::sleep_for(std::chrono::duration<double>(kGuardPause));
    }
}

} // namespace MacDnsProxy
