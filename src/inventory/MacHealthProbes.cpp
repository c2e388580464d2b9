// The longer probes of the health report. Each answers a fixed sentinel when nothing can be read.
#include "inventory/Collect.h"
#include "inventory/MacFacts.h"
#include "inventory/MacHealth.h"
#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace MacHealth {
namespace {

using collect::contains;
using collect::lower;

bool present(const std::string& macPath) { return Shell::exists(platform::path(macPath)); }

// Mount table readings: local block devices, the ones a user would browse.
class LinuxVolumes : public VolumeSource {
public:
    std::optional<std::vector<Volume>> mounted() override {
        std::ifstream in("/proc/self/mounts");
        if (!in) return std::nullopt;
        std::vector<Volume> out;
        std::string device, mount, type, rest;
        while (in >> device >> mount >> type && std::getline(in, rest)) {
            Volume v;
            v.mountPath = unescape(mount);
            v.name = std::filesystem::path(v.mountPath).filename().string();
            v.local = collect::startsWith(device, "/dev/");
            v.rootFileSystem = v.mountPath == "/";
            v.browsable = !(collect::startsWith(v.mountPath, "/proc") || collect::startsWith(v.mountPath, "/sys") ||
                            collect::startsWith(v.mountPath, "/dev") || collect::startsWith(v.mountPath, "/run") ||
                            collect::startsWith(v.mountPath, "/boot"));
            struct statvfs st {};
            if (::statvfs(v.mountPath.c_str(), &st) == 0) {
                v.totalBytes = double(st.f_blocks) * double(st.f_frsize);
                v.availableBytes = double(st.f_bavail) * double(st.f_frsize);
            } else {
                v.readable = false;
            }
            out.push_back(std::move(v));
        }
        return out;
    }

private:
    static std::string unescape(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 3 < s.size()) {
                out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
                i += 3;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    }
};

std::mutex gVolumesLock;
std::shared_ptr<VolumeSource> gVolumes;

std::shared_ptr<VolumeSource> volumeSource() {
    std::lock_guard<std::mutex> g(gVolumesLock);
    if (!gVolumes) gVolumes = std::make_shared<LinuxVolumes>();
    return gVolumes;
}

int64_t nowSeconds() { return int64_t(std::floor(platform::clock().now())); }

nlohmann::ordered_json backupRecord(int64_t success, int64_t failure, const std::string& text) {
    nlohmann::ordered_json r;
    r["last_success"] = success;
    r["last_failure"] = failure;
    r["failure_text"] = text;
    return r;
}

} // namespace

std::shared_ptr<VolumeSource> setVolumeSource(std::shared_ptr<VolumeSource> s) {
    std::lock_guard<std::mutex> g(gVolumesLock);
    std::swap(gVolumes, s);
    return s;
}

std::string thirdPartyAv() {
    static const std::pair<const char*, const char*> table[] = {
        {"/Applications/SentinelOne", "SentinelOne"},
        {"/Library/Sentinel", "SentinelOne"},
        {"/Applications/Falcon.app", "CrowdStrike Falcon"},
        {"/Library/CS", "CrowdStrike Falcon"},
        {"/Applications/Huntress Agent.app", "Huntress"},
        {"/Library/Huntress", "Huntress"},
        {"/Applications/Sophos Endpoint.app", "Sophos"},
        {"/Applications/FortiClient.app", "FortiClient"},
        {"/Applications/Malwarebytes.app", "Malwarebytes"},
        {"/Applications/Bitdefender.app", "Bitdefender"},
        {"/Applications/Webroot SecureAnywhere.app", "Webroot"},
        {"/Applications/ESET Endpoint Antivirus.app", "ESET"},
        {"/Library/Application Support/Microsoft/Defender", "Microsoft Defender"},
    };
    for (const auto& [path, name] : table)
        if (present(path)) return name;
    if (present(sgnApp)) return "Todyl SGN Connect";
    return "none";
}

nlohmann::ordered_json volumesFrom(const std::vector<Volume>& volumes) {
    auto out = nlohmann::ordered_json::array();
    const double gib = 1073741824.0;
    for (const auto& v : volumes) {
        if (!v.readable) continue;
        if (v.rootFileSystem.value_or(false) || !v.local.value_or(false) || !v.browsable.value_or(false)) continue;
        const double total = v.totalBytes.value_or(0) / gib;
        if (!(total > 0.5)) continue;
        const double free = v.availableBytes.value_or(0) / gib;
        std::string name = v.name.empty() ? std::filesystem::path(v.mountPath).filename().string() : v.name;
        nlohmann::ordered_json r;
        r["letter"] = platform::graphemePrefix(name, 24);
        r["pct"] = int64_t(std::round(100 - free * 100 / total));
        r["free_gb"] = collect::round1(free);
        r["total_gb"] = collect::round1(total);
        out.push_back(std::move(r));
        if (out.size() >= 26) break;
    }
    return out;
}

nlohmann::ordered_json otherVolumes() {
    auto list = volumeSource()->mounted();
    if (!list) return nlohmann::ordered_json::array();
    return volumesFrom(*list);
}

int gatewayMsFrom(const std::string& out) {
    const auto rt = out.find("round-trip");
    if (rt == std::string::npos) return 9999;
    const auto eq = out.find('=', rt);
    if (eq == std::string::npos) return 9999;
    std::vector<std::string> pieces;
    for (auto& p : collect::splitNonEmpty(out.substr(eq + 1), '/')) pieces.push_back(collect::trimBlanks(p));
    if (pieces.size() < 2) return 9999;
    double v = 0;
    const std::string& avg = pieces[1];
    auto [ptr, ec] = std::from_chars(avg.data(), avg.data() + avg.size(), v);
    if (ec != std::errc() || ptr != avg.data() + avg.size() || !std::isfinite(v)) return 9999;
    return int(std::round(v));
}

int gatewayMs() {
    const std::string gw = MacFacts::gateway();
    if (gw.empty() || !std::isdigit(static_cast<unsigned char>(gw[0]))) return -1;
    return gatewayMsFrom(Shell::run("/sbin/ping", {"-c", "2", "-W", "1000", "-q", gw}, 10).out);
}

int wifiPercentFrom(const std::string& text) {
    const auto current = text.find("Current Network Information:");
    if (current == std::string::npos) return -1;
    const auto sn = text.find("Signal / Noise:", current);
    if (sn == std::string::npos) return -1;
    const std::string next = platform::graphemePrefix(text.substr(sn + 15), 40);
    auto t = Shell::firstInt(next);
    if (!t) return -1;
    int64_t dbm = contains(next, "-") ? -std::llabs(*t) : *t;
    return int(std::clamp<int64_t>(2 * (dbm + 100), 0, 100));
}

int wifiPercent() { return wifiPercentFrom(Shell::sh("/usr/sbin/system_profiler SPAirPortDataType 2>/dev/null", 40)); }

int fileAgeDays(const std::string& path) {
    auto m = Shell::asInt("/usr/bin/stat -f %m '" + path + "' 2>/dev/null");
    if (!m) return -1;
    return int(std::max<int64_t>(0, (nowSeconds() - *m) / 86400));
}

nlohmann::ordered_json crashTopFrom(const std::string& out) {
    auto top = nlohmann::ordered_json::array();
    for (const auto& raw : collect::splitNonEmpty(out, '\n')) {
        const std::string line = collect::trimBlanks(raw);
        const auto blank = line.find(' ');
        if (blank != std::string::npos && blank > 0 && blank + 1 < line.size())
            top.push_back(line.substr(blank + 1) + " x" + line.substr(0, blank));
        else
            top.push_back(line);
        if (top.size() >= 3) break;
    }
    return top;
}

nlohmann::ordered_json appCrashes7d() {
    const std::string found =
        "/usr/bin/find \"$HOME/Library/Logs/DiagnosticReports\" /Library/Logs/DiagnosticReports -maxdepth 1 \\( -name "
        "'*.ips' -o -name '*.crash' \\) -mtime -7 2>/dev/null | /usr/bin/grep -viE "
        "'panic|Kernel|Jetsam|\\.hang|\\.diag|\\.spin|ExcUserFault'";
    nlohmann::ordered_json r;
    r["count"] = Shell::asInt(found + " | /usr/bin/wc -l").value_or(0);
    r["top"] = crashTopFrom(Shell::sh(found + " | /usr/bin/sed -E 's#.*/##; s/[-_][0-9]{4}-[0-9]{2}-[0-9]{2}.*//' | "
                                              "/usr/bin/sort | /usr/bin/uniq -c | /usr/bin/sort -rn | /usr/bin/head -3"));
    return r;
}

int certsExpiring() {
    const std::string pem = Shell::sh("/usr/bin/security find-certificate -a -p /Library/Keychains/System.keychain 2>/dev/null", 20);
    if (pem.empty()) return -1;
    const double now = platform::clock().now();
    const double limit = now + 2592000;
    const std::string end = "-----END CERTIFICATE-----";
    bool anyDate = false;
    int count = 0;
    size_t start = 0;
    while (start < pem.size()) {
        size_t at = pem.find(end, start);
        const std::string piece = pem.substr(start, at == std::string::npos ? std::string::npos : at - start);
        start = at == std::string::npos ? pem.size() : at + end.size();
        if (!contains(piece, "-----BEGIN CERTIFICATE-----")) continue;
        const auto r = Shell::run("/usr/bin/openssl", {"x509", "-noout", "-enddate"}, 10, piece + end + "\n");
        const auto na = r.out.find("notAfter=");
        if (na == std::string::npos) continue;
        std::string date = platform::trimWhitespace(r.out.substr(na + 9));
        for (size_t d; (d = date.find("  ")) != std::string::npos;) date.replace(d, 2, " ");
        auto when = collect::parseDate(date, "MMM d HH:mm:ss yyyy zzz");
        if (!when) continue;
        anyDate = true;
        if (now < *when && *when < limit) ++count;
    }
    return anyDate ? count : -1;
}

std::optional<nlohmann::ordered_json> timeMachine() {
    const auto r = Shell::run("/usr/bin/tmutil", {"destinationinfo"}, 20);
    // A tool that could not start says nothing about Time Machine.
    if (r.exit == -1 && collect::startsWith(r.err, "Could not start ")) return std::nullopt;
    const std::string text = r.out + r.err;
    if (text.empty() || contains(lower(text), "no destinations")) return std::nullopt;

    int64_t success = 0;
    if (auto stamp = Regex::first("(\\d{4})-(\\d{2})-(\\d{2})-(\\d{6})", Shell::sh("/usr/bin/tmutil latestbackup 2>/dev/null"), 0))
        if (auto t = collect::parseDate(*stamp, "yyyy-MM-dd-HHmmss")) success = Shell::epoch(*t);
    if (success == 0) {
        const std::string dests =
            Shell::sh("/usr/bin/defaults read /Library/Preferences/com.apple.TimeMachine.plist Destinations 2>/dev/null", 15);
        for (const auto& s : Regex::all("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4})", dests, 1))
            if (auto t = collect::parseDate(s, "yyyy-MM-dd HH:mm:ss Z")) success = std::max(success, Shell::epoch(*t));
    }
    return backupRecord(success, 0, "");
}

std::optional<nlohmann::ordered_json> superDuper() {
    namespace fs = std::filesystem;
    if (!present("/Applications/SuperDuper!.app")) return std::nullopt;
    const fs::path folder = fs::path(platform::home()) / "Library/Application Support/SuperDuper!/Copy Logs";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    fs::path newest;
    int64_t newestTime = 0;
    for (const auto& entry : it) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) continue;
        const int64_t secs = int64_t(st.st_mtime);
        if (secs > 0 && secs > newestTime) {
            newestTime = secs;
            newest = entry.path();
        }
    }
    if (newest.empty()) return std::nullopt;
    std::string text;
    if (!platform::readFile(newest.string(), text)) return std::nullopt;
    if (text.size() > 20000) text = text.substr(text.size() - 20000);
    text = lower(text);
    if (contains(text, "copy complete") || contains(text, "successfully copied")) return backupRecord(newestTime, 0, "");
    if (contains(text, "failed") || contains(text, "error occurred") || contains(text, "could not"))
        return backupRecord(0, newestTime, "SuperDuper! reported an error");
    return std::nullopt;
}

} // namespace MacHealth
