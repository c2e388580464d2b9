#include "policies/MacAppBlock.h"

#include <algorithm>
#include <unistd.h>
#include <unordered_set>

namespace {

constexpr double kSweepEvery = 15;
constexpr double kForceAfter = 3.0;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Spared system identifiers, lower-cased.
const std::unordered_set<std::string>& spare() {
    static const std::unordered_set<std::string> ids = [] {
        std::unordered_set<std::string> s;
        for (const char* id : {"com.apple.finder", "com.apple.dock", "com.apple.systemuiserver", "com.apple.loginwindow",
                               "com.apple.controlcenter", "com.apple.notificationcenterui",
                               "com.apple.systempreferences", "com.apple.systemsettings", "com.apple.Spotlight",
                               "com.apple.screencaptureui", "com.apple.WindowManager"})
            s.insert(lower(id));
        return s;
    }();
    return ids;
}

// The last path component of a file path (a trailing "/" ignored).
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string trimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::optional<std::string> location(const platform::RunningApp& app) {
    if (app.bundlePath) return app.bundlePath;
    return app.executablePath;
}

std::string displayName(const platform::RunningApp& app) {
    if (app.name && !app.name->empty()) return *app.name;
    if (!app.bundleId.empty()) return app.bundleId;
    return "An app";
}

} // namespace

std::shared_ptr<MacAppBlock> MacAppBlock::sharedPtr() {
    static std::shared_ptr<MacAppBlock>* instance = new std::shared_ptr<MacAppBlock>(make());
    return *instance;
}

MacAppBlock& MacAppBlock::shared() { return *sharedPtr(); }

std::shared_ptr<MacAppBlock> MacAppBlock::make() { return std::shared_ptr<MacAppBlock>(new MacAppBlock()); }

void MacAppBlock::setOnBlocked(std::function<void(const std::string&)> cb) {
    std::lock_guard<std::mutex> g(lock_);
    onBlocked_ = std::move(cb);
}

MacAppBlock::Policy MacAppBlock::policy() const {
    std::lock_guard<std::mutex> g(lock_);
    return policy_;
}

bool MacAppBlock::sweeping() const { return sweep_ != nullptr; }

bool MacAppBlock::isSystem(const std::string& path) {
    for (const char* prefix : {"/System/", "/usr/", "/bin/", "/sbin/"})
        if (startsWith(path, prefix)) return true;
    return false;
}

void MacAppBlock::apply(const Policy& p) {
    bool wasActive = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        wasActive = policy_.active;
        policy_ = p;
        if (!p.active) toasted_.clear();
    }
    std::weak_ptr<MacAppBlock> weak = weak_from_this();
    if (p.active) {
        platform::dispatch().main().async([weak] {
            if (auto self = weak.lock()) self->startSweep();
        });
        enforceAll();
    } else if (wasActive) {
        platform::dispatch().main().async([weak] {
            if (auto self = weak.lock()) self->stopSweep();
        });
    }
}

void MacAppBlock::startSweep() {
    std::weak_ptr<MacAppBlock> weak = weak_from_this();
    if (!observing_)
        observing_ = platform::runningApps().observeLaunches([weak](const platform::RunningApp& app) {
            if (auto self = weak.lock()) self->appLaunched(app);
        });
    if (sweep_) return;
    sweep_ = platform::dispatch().timer(platform::dispatch().main(), kSweepEvery, kSweepEvery, [weak] {
        if (auto self = weak.lock()) self->enforceAll();
    });
}

void MacAppBlock::stopSweep() {
    if (sweep_) sweep_->cancel();
    sweep_.reset();
    if (observing_) platform::runningApps().removeLaunchObserver(*observing_);
    observing_.reset();
}

void MacAppBlock::enforceAll() {
    for (const auto& app : platform::runningApps().list()) consider(app);
}

void MacAppBlock::appLaunched(const platform::RunningApp& app) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!policy_.active) return;
    }
    consider(app);
}

void MacAppBlock::consider(const platform::RunningApp& app) {
    Policy p;
    {
        std::lock_guard<std::mutex> g(lock_);
        p = policy_;
    }
    if (!p.active || !blocked(app, p)) return;

    const std::string name = displayName(app);
    const std::string reportKey = app.bundleId.empty() ? name : app.bundleId;
    platform::runningApps().terminate(app);
    std::weak_ptr<MacAppBlock> weak = weak_from_this();
    platform::dispatch().main().after(kForceAfter, [weak, app] {
        auto self = weak.lock();
        if (!self || platform::runningApps().isTerminated(app)) return;
        Policy now;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            now = self->policy_;
        }
        if (now.active && self->blocked(app, now)) platform::runningApps().forceTerminate(app);
    });

    std::function<void(const std::string&)> report;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!toasted_.insert(reportKey).second) return;
        report = onBlocked_;
    }
    if (report) platform::dispatch().main().async([report, name] { report(name); });
}

bool MacAppBlock::blocked(const platform::RunningApp& app, const Policy& p) {
    if (app.pid == static_cast<int>(::getpid()) || !app.regular) return false;
    const std::string id = lower(app.bundleId);
    if (startsWith(id, "com.quorvell") || spare().count(id)) return false;
    const auto loc = location(app);
    if (loc && isSystem(*loc)) return false;

    std::vector<std::string> ids;
    if (app.name) ids.push_back(lower(*app.name));
    if (app.bundlePath) ids.push_back(lower(withoutExtension(lastComponent(*app.bundlePath))));
    if (app.executablePath) ids.push_back(lower(lastComponent(*app.executablePath)));
    if (!id.empty()) ids.push_back(id);

    return p.blockAll ? !matches(p.allow, ids, loc) : matches(p.block, ids, loc);
}

bool MacAppBlock::matches(const std::vector<std::string>& entries, const std::vector<std::string>& ids,
                          const std::optional<std::string>& loc) {
    for (const auto& raw : entries) {
        const std::string entry = lower(raw);
        if (startsWith(entry, "pub:")) {
            const std::string publisher = trimBlanks(entry.substr(4));
            if (publisher.empty() || !loc) continue;
            for (const auto& s : signers(*loc))
                if (s.find(publisher) != std::string::npos) return true;
            continue;
        }
        for (const auto& n : ids) {
            if (entry.empty() ? n.empty() : n.find(entry) != std::string::npos) return true;
        }
    }
    return false;
}

std::vector<std::string> MacAppBlock::signers(const std::string& path) {
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = signerCache_.find(path);
        if (it != signerCache_.end()) return it->second;
    }
    std::vector<std::string> out;
    if (auto info = platform::runningApps().signing(path)) {
        if (info->teamId) out.push_back(lower(*info->teamId));
        for (const auto& cn : info->certificateNames)
            if (cn) out.push_back(lower(*cn));
    }
    std::lock_guard<std::mutex> g(lock_);
    signerCache_[path] = out;
    return out;
}
