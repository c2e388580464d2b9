#include "remote/MacPerf.h"

#include "main/Shell.h"
#include "platform/Clock.h"

#include <cmath>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// /proc/mounts writes blanks, tabs, new lines and backslashes in paths as octal escapes.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool parseInt(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    size_t i = 0;
    if (s[0] == '-' || s[0] == '+') i = 1;
    if (i >= s.size()) return false;
    for (size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
    try {
        out = std::stoll(s);
    } catch (...) {
        return false;
    }
    return true;
}

bool parseDecimal(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end && *end == 0 && std::isfinite(out);
}

} // namespace

MacPerf& MacPerf::shared() {
    static MacPerf* instance = new MacPerf();  // baselines live for the process
    return *instance;
}

double MacPerf::round1(double v) { return std::round(v * 10) / 10; }

std::optional<MacPerf::CpuTicks> MacPerf::parseCpu(const std::string& procStat) {
    std::istringstream in(procStat);
    std::string label;
    if (!(in >> label) || label != "cpu") return std::nullopt;
    CpuTicks t;
    uint64_t v = 0;
    int i = 0;
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line);
    while (fields >> v) {
        // user nice system idle iowait irq softirq steal (guest time is already in user).
        if (i < 8) t.total += v;
        if (i == 3 || i == 4) t.idle += v;
        ++i;
    }
    if (i < 4) return std::nullopt;
    return t;
}

std::optional<int64_t> MacPerf::parseMemUsedMb(const std::string& meminfo) {
    std::istringstream in(meminfo);
    std::string line;
    std::optional<int64_t> total, available;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key;
        int64_t kb = 0;
        if (!(l >> key >> kb)) continue;
        if (key == "MemTotal:") total = kb;
        if (key == "MemAvailable:") available = kb;
    }
    if (!total || !available || *available > *total) return std::nullopt;
    return (*total - *available) >> 10;
}

std::vector<MacPerf::Mount> MacPerf::parseMounts(const std::string& text) {
    std::vector<Mount> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        Mount m;
        if (!(l >> m.source >> m.point >> m.type)) continue;
        m.source = unescape(m.source);
        m.point = unescape(m.point);
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<JsonDict> MacPerf::selectDisks(const std::vector<Mount>& mounts,
                                           const std::function<std::optional<Space>(const std::string&)>& space) {
    std::vector<JsonDict> out;
    for (const auto& m : mounts) {
        // Local volumes sit on a device; network and virtual file systems do not.
        if (m.source.rfind("/dev/", 0) != 0) continue;
        if (m.type == "devfs" || m.type == "autofs" || m.type == "nullfs" || m.type == "msdos" || m.type == "vfat")
            continue;
        if (m.point == "/System/Volumes/Data") continue;
        auto s = space(m.point);
        if (!s || s->total == 0) continue;
        const double gib = 1024.0 * 1024 * 1024;
        uint64_t used = s->total > s->available ? s->total - s->available : 0;
        out.push_back(JsonDict{{"name", m.point},
                               {"total_gb", round1(double(s->total) / gib)},
                               {"used_gb", round1(double(used) / gib)},
                               {"active_pct", 0}});
    }
    return out;
}

std::vector<JsonDict> MacPerf::parseProcs(const std::string& psOutput, size_t count) {
    std::vector<JsonDict> out;
    std::istringstream in(psOutput);
    std::string line;
    while (out.size() < count && std::getline(in, line)) {
        std::istringstream l(line);
        std::vector<std::string> f;
        std::string w;
        while (l >> w) f.push_back(w);
        if (f.size() < 4) continue;
        int64_t pid = 0, rss = 0;
        double cpu = 0;
        if (!parseInt(f[0], pid) || !parseDecimal(f[1], cpu) || !parseInt(f[2], rss)) continue;
        std::string name = f[3];
        for (size_t i = 4; i < f.size(); ++i) name += " " + f[i];
        if (auto slash = name.rfind('/'); slash != std::string::npos && slash + 1 < name.size())
            name = name.substr(slash + 1);
        out.push_back(JsonDict{{"pid", pid}, {"name", name}, {"cpu", round1(cpu)}, {"mem_mb", rss / 1024}});
    }
    return out;
}

double MacPerf::cpuShare(std::optional<CpuTicks> now) {
    std::lock_guard g(lock_);
    if (!now) return 0;  // the baselines stay
    uint64_t oldTotal = lastCpuTotal_, oldIdle = lastCpuIdle_;
    lastCpuTotal_ = now->total;
    lastCpuIdle_ = now->idle;
    if (oldTotal == 0 || now->total <= oldTotal) return 0;
    double dTotal = double(now->total - oldTotal);
    double dIdle = now->idle >= oldIdle ? double(now->idle - oldIdle) : 0;
    double busy = (dTotal - dIdle) * 100 / dTotal;
    if (busy >= 100) return 100.0;
    return round1(std::max(busy, 0.0));
}

JsonDict MacPerf::netRates(uint64_t rx, uint64_t tx, double when) {
    std::lock_guard g(lock_);
    double rxRate = 0, txRate = 0;
    if (lastNet_) {
        double seconds = when - *lastNet_;
        if (seconds > 0) {
            if (rx >= lastRx_) rxRate = double(rx - lastRx_) * 8 / 1000 / seconds;
            if (tx >= lastTx_) txRate = double(tx - lastTx_) * 8 / 1000 / seconds;
        }
    }
    lastRx_ = rx;
    lastTx_ = tx;
    lastNet_ = when;
    return JsonDict{{"rx_kbps", round1(std::max(rxRate, 0.0))}, {"tx_kbps", round1(std::max(txRate, 0.0))}};
}

JsonDict MacPerf::sample() {
    std::lock_guard g(lock_);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    int64_t memTotalMb = pages > 0 && pageSize > 0 ? (int64_t(pages) * pageSize) >> 20 : 0;
    int64_t memUsedMb = parseMemUsedMb(readFile("/proc/meminfo")).value_or(0);
    double cpu = cpuShare(parseCpu(readFile("/proc/stat")));

    auto disks = selectDisks(parseMounts(readFile("/proc/self/mounts")),
                             [](const std::string& point) -> std::optional<Space> {
                                 struct stat st{};
                                 if (stat(point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
                                 struct statvfs v{};
                                 if (statvfs(point.c_str(), &v) != 0) return std::nullopt;
                                 return Space{uint64_t(v.f_blocks) * v.f_frsize, uint64_t(v.f_bavail) * v.f_frsize};
                             });

    // Interface byte counters: the link-layer entries of interfaces that are up, loopback left out.
    uint64_t rx = 0, tx = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_data) continue;
            if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
            auto* stats = static_cast<const rtnl_link_stats*>(a->ifa_data);
            rx += stats->rx_bytes;
            tx += stats->tx_bytes;
        }
        freeifaddrs(list);
    }
    JsonDict net = netRates(rx, tx, platform::clock().uptime());

    struct sysinfo si{};
    int64_t uptime = sysinfo(&si) == 0 ? static_cast<int64_t>(si.uptime) : 0;

    // The busiest processes, highest processor use first, without a header line.
    auto ps = Shell::run("/bin/ps", {"-e", "--sort=-pcpu", "-o", "pid=,pcpu=,rss=,comm="}, 10);
    std::vector<JsonDict> procs;
    if (ps.exit != -1 && !ps.timedOut) procs = parseProcs(ps.out, 8);

    return JsonDict{{"cores", cores > 0 ? cores : 1}, {"cpu", cpu},
                    {"mem_total_mb", memTotalMb},     {"mem_used_mb", memUsedMb},
                    {"disks", disks},                 {"net", net},
                    {"uptime_s", uptime},             {"procs", procs}};
}
