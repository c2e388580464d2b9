// The health report: one signal after another, each falling back to its "unreadable" value.
#include "inventory/Collect.h"
#include "inventory/MacHealth.h"
#include "inventory/MacUnifi.h"
#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Text.h"

#include <dirent.h>

namespace MacHealth {
namespace {

using collect::contains;
using collect::lower;

bool appPresent(const std::string& macPath) { return Shell::exists(platform::path(macPath)); }

// Property lists in a folder other than Apple's; 0 when it cannot be listed.
int64_t thirdPartyPlists(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int64_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (collect::endsWith(name, ".plist") && !collect::startsWith(name, "com.apple.")) ++n;
    }
    ::closedir(dir);
    return n;
}

std::string smart() {
    std::string state = "unknown";
    for (const auto& disk : Shell::lines("/usr/sbin/diskutil list physical 2>/dev/null | /usr/bin/grep -o '^/dev/disk[0-9]*'")) {
        const std::string text = lower(Shell::sh("/usr/sbin/diskutil info " + disk +
                                                 " 2>/dev/null | /usr/bin/grep -i 'SMART Status' | /usr/bin/awk -F: '{print $2}'"));
        if (contains(text, "verified")) {
            if (state == "unknown") state = "ok";
        } else if (contains(text, "fail")) {
            state = "fail";
        }
    }
    return state;
}

int fileVault() {
    const std::string t = lower(Shell::sh("/usr/bin/fdesetup status 2>/dev/null"));
    if (t.empty()) return -1;
    if (contains(t, "encryption in progress")) return 3;
    if (contains(t, "decryption in progress")) return 4;
    if (contains(t, "filevault is on")) return 1;
    if (contains(t, "filevault is off")) return 2;
    return -1;
}

int remoteAccess() {
    const auto lines = Shell::lines("/usr/sbin/netstat -an 2>/dev/null | /usr/bin/awk '/LISTEN/ {print $4}'");
    if (lines.empty()) return -1;
    for (const auto& l : lines)
        for (const char* port : {".22", ".5900", ".3283"})
            if (collect::endsWith(collect::trimBlanks(l), port)) return 1;
    return 0;
}

int admins() {
    const std::string out = Shell::sh("/usr/bin/dscl . -read /Groups/admin GroupMembership 2>/dev/null");
    if (!collect::startsWith(out, "GroupMembership:")) return -1;
    std::string rest = out.substr(16);
    for (char& c : rest)
        if (c == '\n' || c == '\r') c = ' ';
    return int(collect::words(rest).size());
}

nlohmann::ordered_json stoppedServices() {
    auto labels = nlohmann::ordered_json::array();
    const auto lines = Shell::lines("/bin/launchctl list 2>/dev/null");
    for (size_t i = 1; i < lines.size() && labels.size() < 40; ++i) {
        const auto pieces = collect::splitNonEmpty(lines[i], '\t');
        if (pieces.size() < 3) continue;
        if (pieces[0] == "-" && pieces[1] != "0" && !collect::startsWith(pieces[2], "com.apple."))
            labels.push_back(platform::graphemePrefix(pieces[2], 60));
    }
    return labels;
}

int faults24h() {
    const auto r = Shell::run("/bin/sh", {"-c", "/usr/bin/log show --last 24h --predicate 'messageType == 17' --style compact "
                                                "2>/dev/null | /usr/bin/tail -n +2 | /usr/bin/head -20000 | /usr/bin/wc -l"},
                              150);
    if (r.timedOut || r.exit != 0) return -1;
    return int(Shell::firstInt(r.out).value_or(-1));
}

int kernelPanics7d() {
    const auto r = Shell::run("/bin/sh", {"-c", "/usr/bin/find /Library/Logs/DiagnosticReports -maxdepth 1 \\( -name '*.panic' "
                                                "-o -name 'Kernel*.ips' -o -name 'panic*.ips' \\) -mtime -7 2>/dev/null | "
                                                "/usr/bin/wc -l"},
                              30);
    if (r.exit != 0) return -1;
    return int(Shell::firstInt(r.out).value_or(-1));
}

std::string oneDrive() {
    if (!appPresent("/Applications/OneDrive.app")) return "none";
    return Shell::processRunning("OneDrive", false) ? "ok" : "stopped";
}

bool dnsOk() {
    const auto r = Shell::run("/usr/bin/dscacheutil", {"-q", "host", "-a", "name", dnsCheckHost}, 10);
    return contains(r.out, "ip_address");
}

int printerErrors() {
    const auto r = Shell::run("/usr/bin/lpstat", {"-p"}, 15);
    int n = 0;
    for (const auto& line : collect::splitNonEmpty(r.out, '\n')) {
        const std::string l = lower(line);
        if (contains(l, "disabled") || contains(l, "stopped")) ++n;
    }
    return n;
}

nlohmann::ordered_json todyl() {
    nlohmann::ordered_json t;
    t["installed"] = false;
    t["version"] = "";
    t["running"] = false;
    t["enrolled"] = false;
    t["edr"] = false;
    t["edr_running"] = false;
    t["edr_kind"] = "mac";
    if (!appPresent(sgnApp)) return t;
    t["installed"] = true;
    t["version"] = platform::bundleVersion(platform::path(sgnApp));
    t["running"] = Shell::processRunning("sgncore|SGN Connect|sgnconnect", true);
    t["enrolled"] = !Shell::sh("/usr/bin/grep -rilE 'udid|device_id' '/Library/Application Support/SGN Connect' "
                               "2>/dev/null | /usr/bin/head -1",
                               20)
                         .empty();
    const bool endpoint = Shell::processRunning("sgn.?agent|sgn_agent|SGNAgent", true);
    t["edr"] = endpoint || appPresent("/Library/Application Support/SGN Connect/agent") ||
               appPresent("/Applications/SGN Connect.app/Contents/Library/SystemExtensions");
    t["edr_running"] = endpoint;
    return t;
}

nlohmann::ordered_json splashtop() {
    nlohmann::ordered_json s;
    s["installed"] = false;
    s["version"] = "";
    s["running"] = false;
    s["uuid"] = "";
    if (!appPresent(splashtopApp)) return s;
    s["installed"] = true;
    s["version"] = platform::bundleVersion(platform::path(splashtopApp));
    s["running"] = Shell::processRunning("Splashtop Streamer|SRStreamer|SRService", true);
    s["uuid"] = splashtopUuid();
    return s;
}

nlohmann::ordered_json drellBox() {
    nlohmann::ordered_json d;
    d["installed"] = false;
    d["running"] = false;
    d["version"] = "";
    std::string app;
    for (const char* a : {"/Applications/Drellbox.app", "/Applications/Comet Backup.app"})
        if (appPresent(a)) {
            app = a;
            break;
        }
    const bool data = appPresent("/Library/Application Support/Drellbox") || appPresent("/Library/Application Support/Comet Backup");
    const bool job = !Shell::sh("/bin/launchctl list 2>/dev/null | /usr/bin/grep -iE 'drell|comet' | /usr/bin/head -1").empty();
    if (app.empty() && !data && !job) return d;
    d["installed"] = true;
    d["running"] = Shell::processRunning("Drellbox|Comet Backup|backup-tool|cometbackup", true) || job;
    if (!app.empty()) d["version"] = platform::bundleVersion(platform::path(app));
    return d;
}

int stateOf(const std::string& command, std::initializer_list<const char*> on) {
    const std::string t = lower(Shell::sh(command));
    if (t.empty()) return -1;
    for (const char* word : on)
        if (contains(t, word)) return 1;
    return 0;
}

int xprotectDays() {
    for (const char* p : {"/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.meta.plist",
                          "/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.meta.plist"})
        if (appPresent(p)) return fileAgeDays(p);
    return -1;
}

int passwordMinLength() {
    const std::string text = Shell::sh("/usr/bin/pwpolicy -getaccountpolicies 2>/dev/null", 15);
    if (text.empty()) return 0;
    auto digits = Regex::first("matches '\\.\\{(\\d+),", text);
    if (!digits) return 0;
    return int(collect::decimal(*digits).value_or(0));
}

std::string defaultsRead(const char* key) {
    return Shell::sh(std::string("/usr/bin/defaults read /Library/Preferences/com.apple.SoftwareUpdate ") + key + " 2>/dev/null");
}

int autoUpdate() {
    const std::string t = lower(Shell::sh("/usr/sbin/softwareupdate --schedule 2>/dev/null"));
    if (contains(t, "turned on") || contains(t, "is on")) return 1;
    if (contains(t, "turned off") || contains(t, "is off")) return 0;
    const std::string pref = defaultsRead("AutomaticCheckEnabled");
    if (pref.empty()) return -1;
    return pref == "1" ? 1 : 0;
}

int securityUpdates() {
    const std::string critical = defaultsRead("CriticalUpdateInstall");
    const std::string config = defaultsRead("ConfigDataInstall");
    if (critical.empty() && config.empty()) return -1;
    if (critical != "1") return 0;
    return config == "1" ? 1 : 0;
}

int pendingUpdates() {
    const std::string t = defaultsRead("LastUpdatesAvailable");
    if (t.empty()) return -1;
    auto v = collect::decimal(t);
    return v ? int(*v) : -1;
}

} // namespace

int screenLockFrom(int64_t delay, const std::string& sysadminctl) {
    const std::string text = lower(sysadminctl);
    if (contains(text, "screenlock is off")) return 0;
    if (contains(text, "immediate")) return int(delay);
    // The tool writes its answer behind a time stamp and process ids: the delay is the number
    // standing before "second", never the first number of the text.
    auto n = Regex::first("(\\d+)\\s*second", text);
    if (!n) return int(delay);
    return int(delay + collect::decimal(*n).value_or(0));
}

int screenLockSeconds() {
    const int64_t idle = Shell::asInt("/usr/bin/defaults -currentHost read com.apple.screensaver idleTime 2>/dev/null").value_or(1200);
    const auto sleep = Shell::asInt("/usr/bin/pmset -g custom 2>/dev/null | /usr/bin/awk '/ displaysleep/ {print $2; exit}'");
    int64_t delay = idle;
    if (sleep && *sleep > 0) delay = idle == 0 ? *sleep * 60 : std::min(idle, *sleep * 60);
    if (delay <= 0) return 0;
    const auto r = Shell::run("/usr/sbin/sysadminctl", {"-screenLock", "status"}, 10);
    // A tool that could not start said nothing about the lock.
    const bool started = !(r.exit == -1 && collect::startsWith(r.err, "Could not start "));
    return screenLockFrom(delay, started ? r.out + r.err : "");
}

int batteryFrom(const std::string& text) {
    const auto at = text.find("Maximum Capacity:");
    if (!contains(text, "Battery Information") || at == std::string::npos) return -1;
    const auto n = Shell::firstInt(text.substr(at + 17, 12));
    if (!n) return 0;
    return int(std::clamp<int64_t>(*n, 0, 100));
}

int biometricFrom(const std::string& text) {
    if (text.empty()) return -1;
    std::optional<int64_t> last;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty())
            if (auto v = collect::decimal(piece)) last = v;
        piece.clear();
    };
    for (char c : text) {
        if (c >= '0' && c <= '9') piece.push_back(c);
        else flush();
    }
    flush();
    if (!last) return -1;
    return *last >= 1 ? 1 : 0;
}

nlohmann::ordered_json collect() {
    nlohmann::ordered_json h;
    h["platform"] = "mac";
    if (auto n = Shell::asInt("/bin/ps -axo pid= | /usr/bin/wc -l")) h["processes"] = *n;
    h["startup"] = thirdPartyPlists(platform::path("/Library/LaunchAgents")) +
                   thirdPartyPlists(platform::path("/Library/LaunchDaemons")) +
                   thirdPartyPlists(platform::home() + "/Library/LaunchAgents");
    h["drives"] = otherVolumes();
    h["smart"] = smart();
    h["bitlocker"] = fileVault();
    h["uac"] = contains(lower(Shell::sh("/usr/bin/csrutil status 2>/dev/null")), "enabled") ? 1 : 0;
    h["rdp"] = remoteAccess();
    h["guest"] = Shell::sh("/usr/bin/defaults read /Library/Preferences/com.apple.loginwindow GuestEnabled 2>/dev/null") == "1" ? 1 : 0;
    h["autologon"] =
        Shell::sh("/usr/bin/defaults read /Library/Preferences/com.apple.loginwindow autoLoginUser 2>/dev/null").empty() ? 0 : 1;
    h["admins"] = admins();
    h["screenlock"] = screenLockSeconds();
    h["services_stopped"] = stoppedServices();
    h["errors_24h"] = faults24h();
    h["bsod_7d"] = kernelPanics7d();
    h["onedrive"] = oneDrive();
    h["gateway_ms"] = gatewayMs();
    h["dns_ok"] = dnsOk();
    h["wifi"] = wifiPercent();
    h["battery"] = batteryFrom(Shell::sh("/usr/sbin/system_profiler SPPowerDataType 2>/dev/null", 40));
    h["printer_errors"] = printerErrors();
    h["todyl"] = todyl();
    h["splashtop"] = splashtop();
    h["drellbox"] = drellBox();
    h["mac_firewall"] = stateOf("/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate 2>/dev/null", {"enabled"});
    h["mac_stealth"] = stateOf("/usr/libexec/ApplicationFirewall/socketfilterfw --getstealthmode 2>/dev/null", {"enabled", "is on"});
    h["gatekeeper"] = stateOf("/usr/sbin/spctl --status 2>/dev/null", {"assessments enabled"});
    h["mac_av"] = thirdPartyAv();
    h["xprotect_days"] = xprotectDays();
    h["xprotectr_days"] = appPresent("/Library/Apple/System/Library/CoreServices/XProtect.app")
                              ? fileAgeDays("/Library/Apple/System/Library/CoreServices/XProtect.app")
                              : -1;
    h["pw_minlen"] = passwordMinLength();
    h["mac_autoupdate"] = autoUpdate();
    h["mac_secupdate"] = securityUpdates();
    h["mac_pending"] = pendingUpdates();
    h["app_crashes"] = appCrashes7d();
    h["browser_ext"] = browserExtensions();
    h["certs_expiring"] = certsExpiring();
    h["hello"] = biometricFrom(Shell::sh("/usr/bin/bioutil -c 2>/dev/null"));
    nlohmann::ordered_json backups = nlohmann::ordered_json::object();
    if (auto tm = timeMachine()) backups["timemachine"] = *tm;
    if (auto sd = superDuper()) backups["superduper"] = *sd;
    if (!backups.empty()) h["localbackup"] = backups;
    if (auto console = MacUnifi::console()) h["unifi"] = *console;
    return h;
}

} // namespace MacHealth
