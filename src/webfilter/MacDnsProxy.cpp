// The forwarder's control file, its log and the installation tests.
#include "webfilter/MacDnsProxy.h"

#include "main/Kind.h"
#include "platform/Utf8.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "webfilter/WebfilterLog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace MacDnsProxy {
namespace {

using nlohmann::json;

// The last configuration read whole, and the identity of the file it came from. The file is
// parsed again only when its identity, size or times change; a file caught half written, cut,
// grown past the cap or otherwise unreadable keeps the last good configuration until a good
// one is written.
struct LastGood {
    std::mutex lock;
    std::string file;  // the path the entry belongs to
    std::optional<Config> config;
    uint64_t parses = 0;
    bool known = false;  // the stamp below describes what `config` was read from
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
};

LastGood& lastGood() {
    static LastGood* g = new LastGood;  // read by the daemon's threads until the process ends
    return *g;
}

bool sameStamp(const LastGood& g, const struct stat& st) {
    return g.known && g.dev == st.st_dev && g.ino == st.st_ino && g.size == st.st_size &&
           g.mtime.tv_sec == st.st_mtim.tv_sec && g.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           g.ctime.tv_sec == st.st_ctim.tv_sec && g.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// A stamp this fresh may still be followed by a change within the file system's time
// granularity (a clock tick), which the stamp would not show: such a file is read again next time.
constexpr double kSettle = 0.1;

bool settled(const struct stat& st) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto age = [&](const struct timespec& t) {
        return double(now.tv_sec - t.tv_sec) + double(now.tv_nsec - t.tv_nsec) / 1e9;
    };
    return age(st.st_mtim) > kSettle && age(st.st_ctim) > kSettle;
}

// Serialises this process's writers of state.json (the check-in, the install action and the
// certificate route may run at once); a lock on the file keeps other processes' writers out.
std::mutex& writeLock() {
    static std::mutex* m = new std::mutex;
    return *m;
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
    const std::string file = platform::path(statePath());
    auto& g = lastGood();
    auto lastOrDefaults = [&] {
        std::lock_guard<std::mutex> l(g.lock);
        return g.file == file && g.config ? *g.config : Config{};
    };
    // The common case costs one stat() and no read: the file has not changed.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno != ENOENT) return lastOrDefaults();
        std::lock_guard<std::mutex> l(g.lock);  // not installed, or removed
        g.file = file;
        g.config.reset();
        g.known = false;
        return Config{};
    }
    {
        std::lock_guard<std::mutex> l(g.lock);
        if (g.file == file && g.config && sameStamp(g, st)) return *g.config;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(stateFileCap)) return lastOrDefaults();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return lastOrDefaults();
    std::optional<Config> parsed;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(stateFileCap)) {
        std::string text(stateFileCap + 1, '\0');
        size_t got = 0;
        for (;;) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (got == text.size()) break;
        }
        struct stat after {};
        // Grown past the cap while being read, or changed meanwhile: not a whole file.
        if (got <= stateFileCap && ::fstat(fd, &after) == 0 && after.st_size == st.st_size &&
            after.st_mtim.tv_nsec == st.st_mtim.tv_nsec && after.st_mtim.tv_sec == st.st_mtim.tv_sec) {
            text.resize(got);
            parsed = parseState(text);
        }
    }
    ::close(fd);
    std::lock_guard<std::mutex> l(g.lock);
    if (g.file != file) {
        g.file = file;
        g.config.reset();
    }
    ++g.parses;
    if (!parsed) {
        g.known = false;
        return g.config.value_or(Config{});
    }
    g.config = parsed;
    g.known = settled(st);
    g.dev = st.st_dev;
    g.ino = st.st_ino;
    g.size = st.st_size;
    g.mtime = st.st_mtim;
    g.ctime = st.st_ctim;
    return *parsed;
}

uint64_t stateParses() {
    auto& g = lastGood();
    std::lock_guard<std::mutex> l(g.lock);
    return g.parses;
}

bool writeState(bool on, const std::string& dohUrl, const std::string& resolverIp) {
    json j = {{"on", on}, {"doh_url", dohUrl}, {"resolver_ip", resolverIp}};
    std::lock_guard<std::mutex> w(writeLock());
    std::string text;
    if (readText(statePath(), text) && text.size() <= stateFileCap)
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
    std::string line = "[" + WebfilterLog::dateDescription(platform::clock().now()) + "] " + message + "\n";
    const std::string file = platform::path(base() + "/proxy.log");
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    // The log starts again once it passes its cap; two processes append, so the cut is made
    // under a lock on the file.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(logCap)) {
        if (::flock(fd, LOCK_EX) == 0) {
            if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(logCap)) {
                [[maybe_unused]] int cut = ::ftruncate(fd, 0);
            }
            ::flock(fd, LOCK_UN);
        }
    }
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
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Another process's writer finishes first; readers take no lock.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // The new bytes go over the old ones, then the file is cut to their length: the file is
    // never empty, and a reader that comes between the two steps sees a complete JSON object
    // followed by the old tail, which does not parse, so it keeps what it had.
    bool ok = true;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (ok) ok = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    ::close(fd);  // an error on closing is ignored; closing drops the lock
    return ok;
}

std::mutex& stateWriteLock() { return writeLock(); }

} // namespace MacDnsProxy
