// Installing the forwarder and its guard through the administrator prompt, removing them, the
// block-page certificate hand-off, and the guard daemon.
#include "webfilter/MacDnsProxy.h"

#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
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

std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

std::string xmlEscape(const std::string& text) { return platform::xmlEscape(text); }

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

std::string installScript(const std::string& executable, const std::string& stateJson, const std::string& owner) {
    const std::string plist = here(plistPath()), guardPlist = here(guardPlistPath());
    std::string s;
    s += "#!/bin/sh\n";
    s += "set -e\n";
    s += "# The web filter moves from the configuration profile to the local DNS forwarder: the old\n";
    s += "# profile goes, the forwarder and its guard become launchd daemons, and the tray steers\n";
    s += "# them through state.json.\n";
    s += "/usr/bin/profiles remove -identifier uk.qvmssp.webfilter 2>/dev/null || true\n";
    s += "BASE=" + here(base()) + "\n";
    s += "/bin/mkdir -p \"$BASE\"\n";
    s += "/bin/cat > \"$BASE/state.json\" <<'QVST'\n" + stateJson + "\nQVST\n";
    s += "/bin/cat > " + plist + " <<'QVPL'\n" + launchdPlist(label(), executable, "--dns-proxy") + "QVPL\n";
    s += "/bin/cat > " + guardPlist + " <<'QVGUARD'\n" + launchdPlist(guardLabel(), executable, "--dns-guard") +
         "QVGUARD\n";
    s += "/usr/sbin/chown root:wheel \"$BASE\" " + plist + " " + guardPlist + "\n";
    s += "/bin/chmod 755 \"$BASE\"\n";
    s += "/bin/chmod 644 " + plist + " " + guardPlist + "\n";
    const std::string who = owner.empty() ? "\"$(/usr/bin/stat -f %Su /dev/console)\"" : Shell::quote(owner);
    s += "/usr/sbin/chown " + who + " \"$BASE/state.json\"\n";
    s += "/bin/chmod 644 \"$BASE/state.json\"\n";
    s += "/bin/launchctl bootout system " + plist + " 2>/dev/null || true\n";
    s += "/bin/launchctl bootstrap system " + plist + "\n";
    s += "/bin/launchctl bootout system " + guardPlist + " 2>/dev/null || true\n";
    s += "/bin/launchctl bootstrap system " + guardPlist + "\n";
    return s;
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
    std::string text;
    if (!platform::readFile(platform::path(statePath()), text)) return false;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    j["ca"] = b64;
    if (!writeExisting(platform::path(statePath()), dumpCompact(j))) return false;
    Shell::Result r = MacAdmin::run(caScript(b64), kCaLimit);
    return r.exit == 0 && !r.timedOut;
}

std::string install(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    const std::string exe = platform::executablePath();
    if (exe.empty()) return "Cannot find the app to install the DNS filter.";
    std::string state;
    try {
        state = json({{"on", on}, {"doh_url", dohUrl}, {"resolver_ip", resolverIp}}).dump();
    } catch (...) {
        state = json({{"on", false}}).dump();
    }
    auto& sys = platform::systemInfo();
    std::string owner = sys.userName();
    if (owner.empty() || owner == "root") owner = sys.consoleUser();
    Shell::Result r = MacAdmin::run(installScript(exe, state, owner), kInstallLimit);
    if (r.exit == 0 && !r.timedOut) return "";
    if (r.err.find("-128") != std::string::npos) return "DNS filter setup was cancelled.";
    return "Could not set up the DNS filter: " + platform::graphemePrefix(r.err, 160);
}

std::string apply(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    if (!installed()) return install(on, dohUrl, resolverIp);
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
    return d;
}

void Guard::pass() {
    const Config cfg = d_.readState();
    const bool answered = d_.selfTestAnswers();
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
