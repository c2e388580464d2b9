#include "policies/MacVpn.h"

#include "inventory/MacFacts.h"
#include "main/Api.h"
#include "main/Json.h"
#include "main/Kind.h"
#include "main/MacAdmin.h"
#include "main/RemoteLog.h"
#include "main/Shell.h"
#include "platform/Clock.h"
#include "platform/Defaults.h"
#include "platform/PathMonitor.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kAlwaysOnKey = "qv_vpn_always_on";
constexpr const char* kConfigHashKey = "qv_vpn_config_hash";
constexpr const char* kUpBootKey = "qv_vpn_up_boot";
constexpr const char* kSinceKey = "qv_vpn_connected_since";
constexpr const char* kWgUpgradeKey = "qv_vpn_wg_upgrade_at";
constexpr double kDistantPast = -1e300;

double now() { return platform::clock().now(); }

bool defaultBool(const char* key) {
    auto v = platform::defaults().get(key);
    return v && v->is_boolean() && v->get<bool>();
}

double defaultNumber(const char* key) {
    auto v = platform::defaults().get(key);
    return v && v->is_number() ? v->get<double>() : 0;
}

std::string defaultString(const char* key) {
    auto v = platform::defaults().get(key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// ASCII white space and line ends (the control files are plain words).
std::string trimmed(const std::string& s) {
    const char* ws = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string readText(const std::string& path) {
    std::string out;
    if (!platform::readFile(path, out)) return "";
    return out;
}

// Opens an existing file and replaces its contents; never creates one (the install does, and
// hands it to the console user). A file the user cannot write is left alone.
bool rewrite(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, 0) == 0 && platform::writeAll(fd, text);
    ::close(fd);
    return ok;
}

// pwrite of all of `data` at `offset`, retrying short writes and EINTR.
bool writeAllAt(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Lines split at "\n" (empty ones kept); a line's key is the text before its first "=",
// trimmed of all white space and lower-cased. Lines without "=" stay.
std::string dropKeys(const std::string& config, std::initializer_list<const char*> keys) {
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (true) {
        const size_t nl = config.find('\n', pos);
        const std::string line = config.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        bool drop = false;
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string key = trimmed(line.substr(0, eq));
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (const char* k : keys) drop = drop || key == k;
        }
        if (!drop) {
            if (!first) out += '\n';
            out += line;
            first = false;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// The first `n` characters (code points) of UTF-8 text.
std::string firstChars(const std::string& s, size_t n) {
    size_t count = 0, i = 0;
    for (; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) break;
            ++count;
        }
    }
    return s.substr(0, i);
}

} // namespace

// ---- Construction and paths ----------------------------------------------------------------

std::string MacVpn::basePath() {
    return Kind::isKyvanta ? "/Library/Application Support/Kyvanta/kyvpn" : "/Library/Application Support/Quorvell/qvvpn";
}
std::string MacVpn::plistPathValue() {
    return Kind::isKyvanta ? "/Library/LaunchDaemons/com.kyvanta.kyvpn.plist"
                           : "/Library/LaunchDaemons/com.quorvell.qvvpn.plist";
}
std::string MacVpn::labelValue() { return Kind::isKyvanta ? "com.kyvanta.kyvpn" : "com.quorvell.qvvpn"; }

MacVpn& MacVpn::shared() {
    static std::shared_ptr<MacVpn>* instance = new std::shared_ptr<MacVpn>(make());
    return **instance;
}

std::shared_ptr<MacVpn> MacVpn::make(Options options) {
    return std::shared_ptr<MacVpn>(new MacVpn(std::move(options)));
}

MacVpn::MacVpn(Options options)
    : options_(std::move(options)),
      pathQueue_(platform::dispatch().serialQueue("com.quorvell.qvvpn.path")) {}

MacVpn::~MacVpn() {
    std::shared_ptr<platform::PathMonitor> monitor;
    std::shared_ptr<platform::Timer> timer;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        monitor = std::move(pathMonitor_);
        timer = std::move(snoozeTimer_);
    }
    if (monitor) monitor->cancel();
    if (timer) timer->cancel();
}

std::string MacVpn::base() const { return platform::path(basePath()); }
std::string MacVpn::plistPath() const { return platform::path(plistPathValue()); }

bool MacVpn::installed() const { return Shell::exists(plistPath()); }

bool MacVpn::alwaysOnFlag() const {
    std::lock_guard<std::mutex> g(lock_);
    return defaultBool(kAlwaysOnKey);
}

void MacVpn::storeUpBoot() {
    if (auto boot = MacFacts::bootTime()) platform::defaults().set(kUpBootKey, *boot);
}

// ---- Control files ---------------------------------------------------------------------------

std::pair<std::string, int64_t> MacVpn::desired() {
    std::string text;
    if (!platform::readFile(base() + "/state", text)) return {"down", 0};
    text = trimmed(text);
    if (text.empty() || text == "down") return {"down", 0};
    if (text == "up") return {"up", 0};
    if (text == "reboot") return {"reboot", 0};
    const char* b = text.data();
    const char* e = b + text.size();
    if (*b == '+') ++b;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(b, e, value);
    if (ec != std::errc() || end != e || b == e) return {"down", 0};
    if (value > static_cast<int64_t>(std::floor(now()))) return {"until", value};
    return {"up", 0};
}

void MacVpn::setState(const std::string& value) { rewrite(base() + "/state", value); }
void MacVpn::writeArmed(bool on) { rewrite(base() + "/alwayson", on ? "1" : "0"); }

bool MacVpn::reconcileCurrent() {
    std::string text;
    return platform::readFile(base() + "/reconcile.sh", text) && text.find(reconcileMarker) != std::string::npos;
}

// ---- Running test and view -----------------------------------------------------------------

void MacVpn::forceFreshTest() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    runningAt_ = kDistantPast;
}

bool MacVpn::running(bool mayTest) {
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        if (now() - runningAt_ < 5 && now() >= runningAt_) return cachedRunning_;
    }
    std::string type;
    {
        std::lock_guard<std::mutex> g(lock_);
        type = type_;
    }
    bool answer;
    if (type == "openvpn") {
        if (!mayTest) {
            std::lock_guard<std::mutex> g(fieldsLock_);
            return cachedRunning_;
        }
        answer = Shell::processRunning("openvpn.*qvvpn\\.conf", true);
    } else {
        std::string text;
        answer = platform::readFile(base() + "/connected", text) && trimmed(text) == "1";
    }
    std::lock_guard<std::mutex> g(fieldsLock_);
    cachedRunning_ = answer;
    runningAt_ = now();
    return answer;
}

void MacVpn::trackUptime(bool isRunning) {
    std::lock_guard<std::mutex> g(fieldsLock_);
    const double t = now();
    if (isRunning && !connectedSince_) {
        const double bootEstimate = t - platform::clock().uptime();
        const double stored = defaultNumber(kSinceKey);
        connectedSince_ = stored > bootEstimate ? stored : bootEstimate;
        platform::defaults().set(kSinceKey, *connectedSince_);
    } else if (!isRunning && connectedSince_ && t - *connectedSince_ > 20) {
        connectedSince_.reset();
        platform::defaults().remove(kSinceKey);
    }
}

std::string MacVpn::uptimeLabelFor(double age) {
    if (age < 0) return "";
    const int64_t s = static_cast<int64_t>(age);
    if (s >= 3600) return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
    if (s >= 60) return std::to_string(s / 60) + "m";
    return std::to_string(s) + "s";
}

std::string MacVpn::uptimeLabel() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    if (!connectedSince_) return "";
    return uptimeLabelFor(now() - *connectedSince_);
}

void MacVpn::markConnectedNow() {
    std::lock_guard<std::mutex> g(fieldsLock_);
    connectedSince_ = now();
    platform::defaults().set(kSinceKey, *connectedSince_);
}

MacVpn::View MacVpn::view() { return viewOf(true); }

MacVpn::View MacVpn::menuView() { return viewOf(false); }

MacVpn::View MacVpn::viewOf(bool mayTest) {
    bool assigned, armed;
    std::string name;
    {
        std::lock_guard<std::mutex> g(lock_);
        assigned = assigned_;
        name = name_;
        armed = defaultBool(kAlwaysOnKey);
    }
    if (!assigned) return View{};
    View v;
    v.assigned = true;
    v.name = name;
    v.armed = armed;
    const auto [word, value] = desired();
    if (word == "reboot" || word == "until") {
        trackUptime(false);
        v.state = "snoozed";
        v.until = word == "until" ? value : 0;
        return v;
    }
    const bool up = running(mayTest);
    trackUptime(up);
    v.state = up ? "on" : "off";
    v.uptime = up ? uptimeLabel() : "";
    return v;
}

bool MacVpn::isConnected() { return view().state == "on"; }

// ---- Reporting -------------------------------------------------------------------------------

void MacVpn::reportIfChanged(const std::string& key) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!assigned_) return;
    }
    const View v = view();
    const std::string signature = v.state + ":" + std::to_string(v.until);
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        if (signature == lastReported_) return;
        lastReported_ = signature;
    }
    JsonDict body = JsonDict::object();
    body["state"] = v.state;
    body["until"] = v.until;
    Api::postSync("/qvrmm/agent/vpn-state", body, key, 20);
}

void MacVpn::report() {
    std::string key;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        lastReported_.clear();
        key = lastKey_;
    }
    if (!key.empty()) reportIfChanged(key);
}

// ---- Poll ------------------------------------------------------------------------------------

void MacVpn::poll(const std::string& key) {
    if (key.empty()) return;
    bool startMonitor = false;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        lastKey_ = key;
        if (!pathStarted_) {
            pathStarted_ = true;
            startMonitor = true;
        }
    }
    if (startMonitor) {
        auto monitor = platform::makePathMonitor();
        {
            std::lock_guard<std::mutex> g(fieldsLock_);
            pathMonitor_ = monitor;
        }
        std::weak_ptr<MacVpn> weak = weak_from_this();
        monitor->start(pathQueue_, [weak] {
            if (auto self = weak.lock()) self->onPathChange();
        });
    }
    dropStaleBootState();

    bool fetch = false;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        const double t = now();
        if (t - lastPoll_ < 30) return;
        lastPoll_ = t;
    }
    upgradeWireGuardToolsIfDue();
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        const double t = now();
        if (t - lastFetch_ >= 90) {
            lastFetch_ = t;
            fetch = true;
        }
    }
    if (fetch) {
        const Api::Reply r = Api::postSync("/qvrmm/agent/vpn", JsonDict::object(), key, 20);
        if (r.status == 200 && r.json && Json::asBool(*r.json, "ok")) {
            const JsonDict& j = *r.json;
            const bool assigned = Json::asBool(j, "assigned");
            const bool alwaysOn = assigned && Json::asBool(j, "always_on");
            {
                std::lock_guard<std::mutex> g(lock_);
                assigned_ = assigned;
                platform::defaults().set(kAlwaysOnKey, alwaysOn);
                if (assigned) {
                    name_ = Json::str(j, "name");
                    type_ = Json::str(j, "type") == "openvpn" ? "openvpn" : "wireguard";
                    profileId_ = Json::asInt(j, "id");
                    config_ = Json::str(j, "config");
                } else {
                    name_.clear();
                    config_.clear();
                }
            }
            writeArmed(alwaysOn);
            const bool isInstalled = installed();
            if (!assigned && isInstalled && desired().first != "down") {
                cancelTimer();
                setState("down");
                forceFreshTest();
            }
            if (alwaysOn && isInstalled) {
                cancelTimer();
                if (desired().first != "up") {
                    storeUpBoot();
                    setState("up");
                    forceFreshTest();
                }
            }
            if (assigned && isInstalled) syncInstalledConfig();
        }
    }
    reportIfChanged(key);
}

void MacVpn::dropStaleBootState() {
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        if (bootChecked_) return;
        bootChecked_ = true;
    }
    if (!installed()) return;
    const auto boot = MacFacts::bootTime();
    if (!boot) return;
    if (alwaysOnFlag()) {
        if (desired().first != "up") setState("up");
        platform::defaults().set(kUpBootKey, *boot);
        return;
    }
    if (desired().first == "down") return;
    const double stored = defaultNumber(kUpBootKey);
    if (stored == 0) {
        platform::defaults().set(kUpBootKey, *boot);
        return;
    }
    if (std::fabs(stored - static_cast<double>(*boot)) < 6) return;
    setState("down");
    forceFreshTest();
}

void MacVpn::syncInstalledConfig() {
    std::string config, type;
    {
        std::lock_guard<std::mutex> g(lock_);
        config = config_;
        type = type_;
    }
    if (type != "wireguard" || config.empty()) return;
    const std::string cleaned = stripDns(stripWireGuardHooks(config));
    for (const char* must : {"[Interface]", "PrivateKey", "[Peer]", "AllowedIPs"})
        if (cleaned.find(must) == std::string::npos) return;
    if (readText(base() + "/qvvpn.conf") == cleaned) return;
    if (!replaceConfigFile(base() + "/qvvpn.conf", cleaned)) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        platform::defaults().set(kConfigHashKey, configHash(config));
    }
    if (desired().first == "up") setState("up");
}

bool MacVpn::replaceConfigFile(const std::string& path, const std::string& text,
                               const std::function<void()>& afterStep) {
    if (text.empty() || text[0] == '\0') return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    auto step = [&](bool done) {
        if (done && afterStep) afterStep();
        return done;
    };
    // The marker first, then the rest behind it, the length, and last the real first byte.
    const bool ok = step(writeAllAt(fd, "\0", 1, 0)) &&
                    step(writeAllAt(fd, text.data() + 1, text.size() - 1, 1)) &&
                    step(::ftruncate(fd, static_cast<off_t>(text.size())) == 0) &&
                    step(writeAllAt(fd, text.data(), 1, 0));
    ::close(fd);
    return ok;
}

// ---- Tools -----------------------------------------------------------------------------------

std::string MacVpn::which(const std::string& name, const std::vector<std::string>& candidates) {
    const auto r = Shell::run("/usr/bin/which", {name}, 8);
    const std::string found = trimmed(r.out);
    if (r.exit == 0 && !found.empty()) return found;
    for (const auto& c : candidates)
        if (Shell::exists(platform::path(c))) return c;
    return "";
}

std::string MacVpn::brewPath() {
    if (Shell::exists(platform::path("/opt/homebrew/bin/brew"))) return "/opt/homebrew/bin/brew";
    if (Shell::exists(platform::path("/usr/local/bin/brew"))) return "/usr/local/bin/brew";
    return "";
}

std::map<std::string, std::string> MacVpn::brewEnvironment() const {
    return {{"HOMEBREW_NO_AUTO_UPDATE", "1"},
            {"HOME", platform::home()},
            {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"}};
}

void MacVpn::upgradeWireGuardToolsIfDue() {
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        if (wgUpgrading_) return;
    }
    const std::string brew = brewPath();
    if (brew.empty()) return;
    if (which("wg-quick", {"/opt/homebrew/bin/wg-quick", "/usr/local/bin/wg-quick"}).empty()) return;
    const double last = defaultNumber(kWgUpgradeKey);
    if (last > 0 && now() - last < 604800) return;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        if (wgUpgrading_) return;
        wgUpgrading_ = true;
    }
    platform::defaults().set(kWgUpgradeKey, now());
    std::weak_ptr<MacVpn> weak = weak_from_this();
    auto env = brewEnvironment();
    platform::dispatch().global().async([weak, brew, env] {
        Shell::run(platform::path(brew), {"upgrade", "wireguard-tools", "wireguard-go"}, 900, std::nullopt, env);
        if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> g(self->fieldsLock_);
            self->wgUpgrading_ = false;
        }
    });
}

// ---- Connect, install, disconnect, snooze ------------------------------------------------------

std::string MacVpn::connect() {
    bool assigned;
    std::string config;
    {
        std::lock_guard<std::mutex> g(lock_);
        assigned = assigned_;
        config = config_;
    }
    if (!assigned) return "No VPN is assigned to this Mac.";
    cancelTimer();
    storeUpBoot();
    std::string stored;
    {
        std::lock_guard<std::mutex> g(lock_);
        stored = defaultString(kConfigHashKey);
    }
    if (installed() && configHash(config) == stored && reconcileCurrent()) {
        setState("up");
        markConnectedNow();
        forceFreshTest();
        report();
        return "";
    }
    const std::string result = setupElevated();
    markConnectedNow();
    report();
    return result;
}

std::string MacVpn::setupElevated() {
    std::string config, type;
    {
        std::lock_guard<std::mutex> g(lock_);
        config = config_;
        type = type_;
    }
    if (config.empty()) return "The VPN profile is empty.";
    const std::vector<std::string> wgCandidates{"/opt/homebrew/bin/wg-quick", "/usr/local/bin/wg-quick"};
    if (type == "wireguard") {
        if (which("wg-quick", wgCandidates).empty()) {
            const std::string brew = brewPath();
            if (!brew.empty())
                Shell::run(platform::path(brew), {"install", "wireguard-tools", "wireguard-go"}, 900, std::nullopt,
                           brewEnvironment());
            if (which("wg-quick", wgCandidates).empty()) {
                if (!brew.empty())
                    return "WireGuard could not be installed automatically. Try again, or run in Terminal: brew "
                           "install wireguard-tools wireguard-go";
                return "WireGuard needs installing and Homebrew isn't on this Mac. Install Homebrew from "
                       "https://brew.sh, then reconnect — or push WireGuard from DO DUV.";
            }
        }
    } else if (type == "openvpn") {
        if (which("openvpn", {"/opt/homebrew/sbin/openvpn", "/usr/local/sbin/openvpn"}).empty())
            return "OpenVPN is not installed on this Mac yet — deploy it from DO DUV first.";
    }
    // The configuration holds the private key: it reaches the root script as a file that only
    // this user can read, never as text on a command line, and goes when the install is over.
    platform::PrivateFolder folder("qvvpn-");
    const auto handover =
        MacAdmin::handOver(folder, "qvvpn.conf", type == "openvpn" ? config : stripDns(stripWireGuardHooks(config)));
    if (!handover) return "The VPN could not be set up: the configuration could not be written to a private folder.";
    InstallParams p;
    p.base = base();
    p.plistPath = plistPath();
    p.toolRoot = platform::root();
    p.config = *handover;
    p.type = type;
    ReconcileParams rp;
    rp.base = base();
    rp.probeHosts = options_.probeHosts;
    rp.macCommands = options_.macCommands;
    p.reconcile = reconcileScript(rp);
    p.alwaysOn = alwaysOnFlag();
    p.label = labelValue();
    p.rootGroup = platform::rootGroup();
    const Shell::Result r = MacAdmin::run(installScript(p), 120);
    folder.remove();
    forceFreshTest();
    if (r.exit != 0) {
        if (r.err.find("-128") != std::string::npos) return "VPN setup was cancelled.";
        const std::string err = trimmed(firstChars(trimmed(r.err), 200));
        if (!err.empty()) return "The VPN could not be set up: " + err + ".";
        return "The VPN could not be set up: unknown error.";
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        platform::defaults().set(kConfigHashKey, configHash(config));
    }
    RemoteLog::write("vpn: installed the VPN job");
    return "";
}

std::string MacVpn::disconnect() {
    if (alwaysOnFlag()) return armedMessage;
    cancelTimer();
    setState("down");
    forceFreshTest();
    report();
    return "";
}

std::string MacVpn::snooze(int minutes) {
    if (alwaysOnFlag()) return armedMessage;
    storeUpBoot();
    if (minutes < 0)
        setState("reboot");
    else
        setState(std::to_string(static_cast<int64_t>(std::floor(now())) + int64_t{minutes} * 60));
    armTimer(minutes);
    forceFreshTest();
    report();
    return "";
}

void MacVpn::cancelTimer() {
    std::shared_ptr<platform::Timer> timer;
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        timer = std::move(snoozeTimer_);
    }
    if (timer) timer->cancel();
}

void MacVpn::armTimer(int minutes) {
    cancelTimer();
    if (minutes < 1) return;
    std::weak_ptr<MacVpn> weak = weak_from_this();
    auto timer = platform::dispatch().timer(platform::dispatch().global(), minutes * 60.0, 0, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->setState("up");
        self->markConnectedNow();
        self->forceFreshTest();
        self->report();
    });
    std::lock_guard<std::mutex> g(fieldsLock_);
    snoozeTimer_ = std::move(timer);
}

bool MacVpn::snoozeForPublicWifi() {
    bool assigned, alwaysOn;
    {
        std::lock_guard<std::mutex> g(lock_);
        assigned = assigned_;
        alwaysOn = defaultBool(kAlwaysOnKey);
    }
    if (alwaysOn || !assigned || !installed()) return false;
    forceFreshTest();
    if (!running()) return false;
    snooze(20);
    return true;
}

void MacVpn::applyCloudFirewall(bool connectWanted, const std::string& tunnel) {
    bool assigned, alwaysOn;
    {
        std::lock_guard<std::mutex> g(lock_);
        assigned = assigned_;
        alwaysOn = defaultBool(kAlwaysOnKey);
    }
    if (!assigned) return;
    if (alwaysOn) {
        if (view().state == "on" || !installed()) return;
        connect();
        return;
    }
    if (tunnel != "untrusted" && tunnel != "always") return;
    if (connectWanted) {
        if (view().state != "on") connect();
    } else if (view().state == "on") {
        snooze(180);
    }
}

void MacVpn::onPathChange() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!assigned_) return;
    }
    {
        std::lock_guard<std::mutex> g(fieldsLock_);
        const double t = now();
        if (t - lastNudge_ < 3) return;
        lastNudge_ = t;
    }
    std::weak_ptr<MacVpn> weak = weak_from_this();
    pathQueue_->after(3, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->desired().first == "up" && self->reconcileCurrent()) {
            self->setState("up");
            self->forceFreshTest();
        }
    });
}

void MacVpn::setKyvantaConfig(bool enabled, const std::string& config, const std::string& name) {
    bool assigned;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (enabled) {
            assigned_ = config.find("[Interface]") != std::string::npos;
            config_ = assigned_ ? config : "";
        } else {
            assigned_ = false;
            config_.clear();
        }
        type_ = "wireguard";
        name_ = name.empty() ? "Kyvanta VPN" : name;
        assigned = assigned_;
    }
    if (assigned && installed()) syncInstalledConfig();
}

// ---- Pure helpers ----------------------------------------------------------------------------

std::string MacVpn::stripWireGuardHooks(const std::string& config) {
    return dropKeys(config, {"preup", "postup", "predown", "postdown"});
}

std::string MacVpn::stripDns(const std::string& config) { return dropKeys(config, {"dns"}); }

std::string MacVpn::configHash(const std::string& config) {
    uint64_t h = 0x14650fb0739d0383ULL;
    for (unsigned char c : config) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
    return buf;
}
