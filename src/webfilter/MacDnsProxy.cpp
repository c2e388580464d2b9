// The forwarder's control file, its log and the installation tests.
#include "webfilter/MacDnsProxy.h"

#include "main/Kind.h"
#include "platform/Utf8.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MacDnsProxy {
namespace {

using nlohmann::json;

// A file caught half written by the tray (truncated, or partly rewritten) reads as invalid for
// a moment; readers keep the last good configuration meanwhile. A file that stays invalid
// longer than this is taken at its word (defaults).
constexpr double kInvalidGrace = 5;

struct LastGood {
    std::mutex lock;
    std::optional<Config> config;
    double invalidSince = 0;
    bool invalid = false;
};

LastGood& lastGood() {
    static LastGood g;
    return g;
}

std::string dumpCompact(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool readText(const std::string& macPath, std::string& out) {
    return platform::readFile(platform::path(macPath), out);
}

std::string plistText(bool& ok) {
    std::string text;
    ok = readText(plistPath(), text);
    return text;
}

} // namespace

std::string base() {
    return Kind::isKyvanta ? "/Library/Application Support/Kyvanta/kydns" : "/Library/Application Support/Quorvell/qvdns";
}
std::string statePath() { return base() + "/state.json"; }
std::string caPath() { return base() + "/ca.b64"; }
std::string plistPath() {
    return Kind::isKyvanta ? "/Library/LaunchDaemons/com.kyvanta.kydns.plist"
                           : "/Library/LaunchDaemons/com.quorvell.qvdns.plist";
}
std::string label() { return Kind::isKyvanta ? "com.kyvanta.kydns" : "com.quorvell.qvdns"; }
std::string guardPlistPath() {
    return Kind::isKyvanta ? "/Library/LaunchDaemons/com.kyvanta.kydns-guard.plist"
                           : "/Library/LaunchDaemons/com.quorvell.qvdns-guard.plist";
}
std::string guardLabel() { return Kind::isKyvanta ? "com.kyvanta.kydns-guard" : "com.quorvell.qvdns-guard"; }

std::optional<Config> parseState(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Config c;
    auto it = j.find("on");
    if (it != j.end() && it->is_boolean()) c.on = it->get<bool>();
    auto str = [&](const char* key, std::string& out) {
        auto f = j.find(key);
        if (f != j.end() && f->is_string()) out = f->get<std::string>();
    };
    str("doh_url", c.dohUrl);
    str("resolver_ip", c.resolverIp);
    str("ca", c.ca);
    return c;
}

Config readState() {
    std::string text;
    auto& g = lastGood();
    if (!readText(statePath(), text)) {
        std::lock_guard<std::mutex> l(g.lock);
        g.config.reset();  // no file: not installed, or removed
        g.invalid = false;
        return Config{};
    }
    auto parsed = parseState(text);
    std::lock_guard<std::mutex> l(g.lock);
    if (parsed) {
        g.config = parsed;
        g.invalid = false;
        return *parsed;
    }
    const double now = platform::clock().uptime();
    if (!g.invalid) {
        g.invalid = true;
        g.invalidSince = now;
    }
    if (g.config && now - g.invalidSince <= kInvalidGrace) return *g.config;
    return Config{};
}

bool writeState(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    json j = {{"on", on}, {"doh_url", dohUrl}, {"resolver_ip", resolverIp}};
    std::string text;
    if (readText(statePath(), text))
        if (auto old = parseState(text); old && !old->ca.empty()) j["ca"] = old->ca;
    return writeExisting(platform::path(statePath()), dumpCompact(j));
}

bool installed() {
    bool ok = false;
    std::string text = plistText(ok);
    return ok && platform::isValidUtf8(text) && text.find(installMarker) != std::string::npos;
}

bool installedButStale() {
    bool ok = false;
    std::string text = plistText(ok);
    return ok && platform::isValidUtf8(text) && text.find(installMarker) == std::string::npos;
}

bool isActive() { return installed() && readState().on; }

void dlog(const std::string& message) {
    std::time_t t = static_cast<std::time_t>(platform::clock().now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &tm);
    std::string line = "[" + std::string(stamp) + "] " + message + "\n";
    const std::string file = platform::path(base() + "/proxy.log");
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

Settings settingsFrom(const std::function<const char*(const char*)>& getenv) {
    Settings s;
    auto num = [](const char* v, int lo, int hi, int fallback) {
        if (!v || !*v) return fallback;
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        return (*end == 0 && n >= lo && n <= hi) ? static_cast<int>(n) : fallback;
    };
    s.listenPort = num(getenv("QV_DNS_PORT"), 0, 65535, s.listenPort);
    if (const char* f = getenv("QV_DNS_FALLBACK"); f && *f) {
        std::string v(f);
        std::string host = v;
        int port = 53;
        if (v.front() == '[') {
            auto close = v.find(']');
            if (close != std::string::npos) {
                host = v.substr(1, close - 1);
                if (close + 1 < v.size() && v[close + 1] == ':')
                    port = num(v.c_str() + close + 2, 1, 65535, 53);
            }
        } else if (std::count(v.begin(), v.end(), ':') == 1) {
            auto colon = v.find(':');
            host = v.substr(0, colon);
            port = num(v.c_str() + colon + 1, 1, 65535, 53);
        }
        s.fallbackHost = host;
        s.fallbackPort = port;
    }
    if (const char* n = getenv("QV_DNS_SELFTEST_NAME"); n && *n) s.selfTestName = n;
    if (const char* c = getenv("QV_DNS_EXTRA_CA"); c && *c) s.extraCaFile = c;
    return s;
}

Settings settings() {
    return settingsFrom([](const char* k) { return std::getenv(k); });
}

bool writeExisting(const std::string& file, const std::string& bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = platform::writeAll(fd, bytes);
    ::close(fd);  // an error on closing is ignored
    return ok;
}

} // namespace MacDnsProxy
