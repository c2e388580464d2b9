// The check-in body, gathered key by key in the order the server reads it.
#include "inventory/MacFacts.h"

#include "inventory/Collect.h"
#include "inventory/MacHealth.h"
#include "main/Kind.h"
#include "main/Regex.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace MacFacts {
namespace {

std::mutex gLock;
std::shared_ptr<System> gSystem;
std::optional<std::map<std::string, std::string>> gHardware;
// sw_vers's good answers by argument: a new system comes only with a restart of the Mac.
std::map<std::string, std::string> gOs;
bool gPendingRestart = false;

using collect::contains;
using collect::lower;
using collect::round1;
using collect::trimBlanks;
using collect::upper;

// Tool output is trimmed as the shell helpers trim it: Unicode white space and line breaks.
std::string trim(const std::string& s) { return platform::trimWhitespace(s); }

// A tool's standard output, trimmed; its error output is dropped.
std::string output(const std::string& path, const std::vector<std::string>& args, double timeout = 30) {
    return trim(Shell::run(path, args, timeout).out);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The second blank-separated field of the first line containing `marker` (awk's $2).
std::string secondFieldOfLineWith(const std::string& text, const char* marker) {
    for (const auto& line : splitLines(text)) {
        if (!contains(line, marker)) continue;
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        return second;
    }
    return "";
}

std::optional<int64_t> decimal(const std::string& text) {
    std::string_view t(text);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

int percent(double v) { return int(std::clamp<double>(std::round(v), 0, 100)); }

const std::string kRestartReason = "macOS update (softwareupdate)";

struct AvRow {
    const char* app;
    const char* label;
    const char* pattern;
};
constexpr AvRow kAntivirus[] = {
    {"/Applications/Microsoft Defender.app", "Microsoft Defender", "wdavdaemon"},
    {"/Applications/Falcon.app", "CrowdStrike Falcon", "falcon"},
    {"/Applications/SentinelOne", "SentinelOne", "sentineld"},
    {"/Applications/Sophos", "Sophos", "Sophos"},
    {"/Applications/Bitdefender", "Bitdefender", "bdmd"},
    {"/Applications/ESET Endpoint Security.app", "ESET Endpoint Security", "esets"},
    {"/Applications/Malwarebytes.app", "Malwarebytes", "RTProtectionDaemon"},
    {"/Applications/Avast.app", "Avast", "avast"},
    {"/Applications/Norton 360.app", "Norton 360", "Norton"},
    {"/Applications/Webroot SecureAnywhere.app", "Webroot", "WSDaemon"},
};

// This machine's stand-ins for the kernel readings.
class LinuxSystem : public System {
public:
    std::optional<CpuTicks> cpuTicks() override {
        std::ifstream in("/proc/stat");
        std::string cpu;
        uint64_t user = 0, nice = 0, sys = 0, idle = 0;
        if (!(in >> cpu >> user >> nice >> sys >> idle) || cpu != "cpu") return std::nullopt;
        return CpuTicks{uint32_t(user), uint32_t(sys), uint32_t(idle), uint32_t(nice)};
    }
    std::optional<VmStats> vmStats() override {
        std::ifstream in("/proc/meminfo");
        std::string name, unit;
        uint64_t value = 0, total = 0, available = 0;
        while (in >> name >> value >> unit) {
            if (name == "MemTotal:") total = value;
            if (name == "MemAvailable:") available = value;
        }
        const long page = ::sysconf(_SC_PAGESIZE);
        if (total == 0 || page <= 0) return std::nullopt;
        return VmStats{(total - std::min(total, available)) * 1024 / uint64_t(page), 0, 0, uint64_t(page)};
    }
    uint64_t physicalMemory() override {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
    }
    int activeCores() override { return int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))); }
    std::optional<Volume> startupVolume() override {
        struct statvfs st {};
        if (::statvfs("/", &st) != 0) return std::nullopt;
        return Volume{double(st.f_blocks) * double(st.f_frsize), double(st.f_bavail) * double(st.f_frsize)};
    }
    std::optional<std::vector<Sensor>> temperatureSensors() override {
        std::vector<Sensor> sensors;
        DIR* dir = ::opendir("/sys/class/thermal");
        if (!dir) return std::nullopt;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name.rfind("thermal_zone", 0) != 0) continue;
            std::ifstream type("/sys/class/thermal/" + name + "/type"), temp("/sys/class/thermal/" + name + "/temp");
            std::string product;
            long milli = 0;
            if (std::getline(type, product) && (temp >> milli)) sensors.push_back({product, milli / 1000.0});
        }
        ::closedir(dir);
        return sensors;
    }
    void pause(double seconds) override { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
};

} // namespace

System& system() {
    std::lock_guard<std::mutex> g(gLock);
    if (!gSystem) gSystem = makeRealSystem();
    return *gSystem;
}

std::shared_ptr<System> setSystem(std::shared_ptr<System> s) {
    std::lock_guard<std::mutex> g(gLock);
    std::swap(gSystem, s);
    return s;
}

std::shared_ptr<System> makeRealSystem() { return std::make_shared<LinuxSystem>(); }

void setPendingRestart(bool pending) {
    std::lock_guard<std::mutex> g(gLock);
    gPendingRestart = pending;
}

bool pendingRestart() {
    std::lock_guard<std::mutex> g(gLock);
    return gPendingRestart;
}

std::string restartReason() { return pendingRestart() ? kRestartReason : ""; }

void resetForTests() {
    std::lock_guard<std::mutex> g(gLock);
    gHardware.reset();
    gOs.clear();
    gPendingRestart = false;
}

std::string computerName() {
    std::string name = output("/usr/sbin/scutil", {"--get", "ComputerName"});
    if (!name.empty()) return name;
    return platform::systemInfo().hostName();
}

std::string osNameFrom(const std::string& version) {
    static const std::map<int64_t, std::string> names = {{11, "Big Sur"}, {12, "Monterey"}, {13, "Ventura"},
                                                         {14, "Sonoma"},  {15, "Sequoia"},  {26, "Tahoe"}};
    std::string first;
    std::istringstream pieces(version);
    while (first.empty() && std::getline(pieces, first, '.')) {
    }
    if (auto major = decimal(first)) {
        auto it = names.find(*major);
        if (it != names.end()) return "macOS " + it->second + " " + version;
    }
    return version.empty() ? "macOS" : "macOS " + version;
}

namespace {

// sw_vers's product version or build, kept for the process once it has answered; a failed,
// timed-out or empty answer is "" this time and asked again at the next check-in.
std::string swVers(const std::string& arg) {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (auto it = gOs.find(arg); it != gOs.end()) return it->second;
    }
    const auto r = Shell::run("/usr/bin/sw_vers", {arg}, 30);
    const std::string answer = trim(r.out);
    if (r.exit != 0 || r.timedOut || answer.empty()) return "";
    std::lock_guard<std::mutex> g(gLock);
    return gOs.emplace(arg, answer).first->second;
}

} // namespace

std::string osName() { return osNameFrom(swVers("-productVersion")); }

std::map<std::string, std::string> hardware() {
    {
        std::lock_guard<std::mutex> g(gLock);
        if (gHardware) return *gHardware;
    }
    std::map<std::string, std::string> hw;
    const std::string profile =
        Shell::run("/usr/sbin/system_profiler", {"SPHardwareDataType", "-json"}, 60).out;
    auto parsed = nlohmann::json::parse(profile, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("SPHardwareDataType");
        if (it != parsed.end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
            const auto& h = (*it)[0];
            auto text = [&](const char* key) -> std::optional<std::string> {
                auto v = h.find(key);
                if (v == h.end() || !v->is_string()) return std::nullopt;
                return v->get<std::string>();
            };
            hw["model"] = text("machine_name").value_or("");
            hw["identifier"] = text("machine_model").value_or("");
            hw["serial"] = text("serial_number").value_or("");
            auto chip = text("chip_type");
            auto cpuType = text("cpu_type");
            auto speed = text("current_processor_speed");
            if (chip && !chip->empty())
                hw["cpu"] = *chip;
            else if (cpuType)
                hw["cpu"] = speed && !speed->empty() ? *cpuType + " @ " + *speed : *cpuType;
        }
    }
    if (hw["identifier"].empty()) hw["identifier"] = output("/usr/sbin/sysctl", {"-n", "hw.model"});
    if (hw["model"].empty()) hw["model"] = hw.count("identifier") ? hw["identifier"] : "Mac";
    if (hw["cpu"].empty()) hw["cpu"] = output("/usr/sbin/sysctl", {"-n", "machdep.cpu.brand_string"});
    if (hw["serial"].empty()) hw.erase("serial");

    std::lock_guard<std::mutex> g(gLock);
    if (!gHardware) gHardware = hw;
    return *gHardware;
}

std::string deviceClass(const std::string& model, const std::string& identifier) {
    const std::string text = lower(model + " " + identifier);
    for (const char* v : {"vmware", "parallels", "virtualmac", "virtual"})
        if (contains(text, v)) return "virtual";
    if (contains(text, "macbook")) return "laptop";
    return "workstation";
}

std::optional<int64_t> bootTime() {
    const double t = platform::systemInfo().bootTime();
    if (!(t >= 1)) return std::nullopt;
    return int64_t(std::floor(t));
}

int cpuPercentFrom(const System::CpuTicks& a, const System::CpuTicks& b) {
    const uint64_t busy = uint32_t(b.user - a.user) + uint64_t(uint32_t(b.system - a.system)) +
                          uint32_t(b.nice - a.nice);
    const uint64_t total = busy + uint32_t(b.idle - a.idle);
    if (total == 0) return 0;
    return percent(double(busy) / double(total) * 100);
}

int cpuPercent() {
    System& sys = system();
    auto a = sys.cpuTicks();
    sys.pause(1);
    auto b = sys.cpuTicks();
    if (!a || !b) return 0;
    return cpuPercentFrom(*a, *b);
}

int memoryPercent() {
    System& sys = system();
    auto vm = sys.vmStats();
    const uint64_t physical = sys.physicalMemory();
    if (!vm || physical == 0) return 0;
    const double used = double(vm->activePages + vm->wiredPages + vm->compressorPages) * double(vm->pageSize);
    return percent(used / double(physical) * 100);
}

std::string routeField(const std::string& routeOutput, const std::string& field) {
    for (const auto& line : splitLines(trim(routeOutput))) {
        if (trimBlanks(line).empty()) continue;
        std::vector<std::string> pieces;
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            pieces.push_back(line);
        } else {
            if (colon > 0) pieces.push_back(line.substr(0, colon));
            if (colon + 1 < line.size()) pieces.push_back(line.substr(colon + 1));
        }
        if (pieces.size() == 2 && trimBlanks(pieces[0]) == field) return trimBlanks(pieces[1]);
    }
    return "";
}

std::string defaultInterface() { return routeField(Shell::run("/sbin/route", {"-n", "get", "default"}, 30).out, "interface"); }

std::string gateway() { return routeField(Shell::run("/sbin/route", {"-n", "get", "default"}, 30).out, "gateway"); }

std::optional<std::string> ipAddress() {
    const std::string iface = defaultInterface();
    if (iface.empty()) return std::nullopt;
    std::string ip = output("/usr/sbin/ipconfig", {"getifaddr", iface});
    if (ip.empty()) return std::nullopt;
    return ip;
}

std::string antivirus() {
    if (MacHealth::todylEndpointRunning()) return "ok:Todyl Endpoint Security";
    for (const auto& row : kAntivirus) {
        if (!Shell::exists(platform::path(row.app))) continue;
        return (Shell::processRunning(row.pattern, true) ? "ok:" : "disabled:") + std::string(row.label);
    }
    return "ok:XProtect (built in)";
}

int firewallFrom(const std::string& text) {
    const std::string l = lower(trim(text));
    if (contains(l, "enabled")) return 1;
    if (contains(l, "disabled")) return 0;
    return -1;
}

int firewall() {
    return firewallFrom(Shell::run("/usr/libexec/ApplicationFirewall/socketfilterfw", {"--getglobalstate"}, 30).out);
}

std::optional<std::string> etherFrom(const std::string& ifconfig) {
    std::string address = upper(trim(secondFieldOfLineWith(ifconfig, "ether")));
    if (address.size() != 17) return std::nullopt;
    return address;
}

std::optional<std::string> macAddress() {
    std::string iface =
        trim(secondFieldOfLineWith(Shell::run("/sbin/route", {"-n", "get", "default"}, 30).out, "interface:"));
    if (iface.empty()) iface = "en0";
    return etherFrom(Shell::run("/sbin/ifconfig", {iface}, 30).out);
}

std::optional<int> batteryPercentFrom(const std::string& pmset) {
    auto digits = Regex::first("([0-9]+)%", pmset);
    if (!digits) return std::nullopt;
    auto v = decimal(*digits);
    if (!v || *v < 0 || *v > 100) return std::nullopt;
    return int(*v);
}

std::optional<std::string> powerSourceFrom(const std::string& pmset) {
    const auto lines = splitLines(pmset);
    const std::string first = lines.empty() ? "" : lower(trim(lines[0]));
    if (contains(first, "battery power")) return std::string("battery");
    if (contains(first, "ac power") || contains(first, "charged") || contains(first, "charging"))
        return std::string("ac");
    return std::nullopt;
}

std::optional<int> batteryPercent() { return batteryPercentFrom(Shell::run("/usr/bin/pmset", {"-g", "batt"}, 30).out); }

std::optional<std::string> powerSource() { return powerSourceFrom(Shell::run("/usr/bin/pmset", {"-g", "batt"}, 30).out); }

nlohmann::ordered_json collect() {
    System& sys = system();
    platform::SystemInfo& info = platform::systemInfo();
    nlohmann::ordered_json body;
    body["agent"] = std::string(Kind::version);
    body["platform"] = "mac";
    body["clock"] = int64_t(std::floor(platform::clock().now()));
    body["name"] = computerName();
    body["user"] = info.userName();
    body["hostname"] = info.hostName();
    body["cores"] = sys.activeCores();
    body["os"] = osName();
    body["os_build"] = swVers("-buildVersion");
    body["make"] = "Apple";
    const auto hw = hardware();
    auto entry = [&](const char* key) {
        auto it = hw.find(key);
        return it == hw.end() ? std::string() : it->second;
    };
    body["model"] = entry("model");
    if (!entry("serial").empty()) body["serial"] = entry("serial");
    body["cpu"] = entry("cpu");
    body["ram_mb"] = sys.physicalMemory() / 1048576;
    body["class"] = deviceClass(entry("model"), entry("identifier"));
    if (auto boot = bootTime()) body["boot_at"] = *boot;
    body["cpu_pct"] = cpuPercent();
    body["mem_pct"] = memoryPercent();
    if (auto vol = sys.startupVolume()) {
        const double gib = 1073741824.0;
        const double total = vol->totalBytes.value_or(0) / gib;
        if (total > 0) {
            const double free = vol->availableBytes.value_or(0) / gib;
            body["disk_total_gb"] = round1(total);
            body["disk_free_gb"] = round1(free);
            body["disk_pct"] = int64_t(std::llround(100 - free * 100 / total));
        }
    }
    if (auto ip = ipAddress()) body["ip"] = *ip;
    const bool pending = pendingRestart();
    body["pending_reboot"] = pending;
    body["reboot_reasons"] = pending ? kRestartReason : "";
    body["av"] = antivirus();
    body["firewall"] = firewall();
    if (auto mac = macAddress()) body["mac"] = *mac;
    const std::string batt = Shell::run("/usr/bin/pmset", {"-g", "batt"}, 30).out;
    if (auto pct = batteryPercentFrom(batt)) body["battery_pct"] = *pct;
    if (auto power = powerSourceFrom(batt)) body["power"] = *power;
    if (auto temp = MacTemperature::celsius()) body["temp_c"] = *temp;
    const std::string splashtop = MacHealth::splashtopUuid();
    if (!splashtop.empty()) body["splashtop_uuid"] = splashtop;
    return body;
}

} // namespace MacFacts

namespace MacTemperature {

std::optional<int> celsiusFrom(const std::vector<MacFacts::System::Sensor>& sensors) {
    std::vector<double> all, die;
    for (const auto& s : sensors) {
        const double t = s.celsius;
        if (!(t > 5 && t < 130)) continue;
        std::string name = s.product;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto has = [&](const char* p) { return name.find(p) != std::string::npos; };
        if (has("battery") || has("gas gauge") || has("nand")) continue;
        all.push_back(t);
        if (has("tdie") || has("cpu") || has("soc") || has("pmu")) die.push_back(t);
    }
    const auto& list = die.empty() ? all : die;
    if (list.empty()) return std::nullopt;
    return int(std::lround(*std::max_element(list.begin(), list.end())));
}

std::optional<int> celsius() {
    auto sensors = MacFacts::system().temperatureSensors();
    if (!sensors) return std::nullopt;
    return celsiusFrom(*sensors);
}

} // namespace MacTemperature
