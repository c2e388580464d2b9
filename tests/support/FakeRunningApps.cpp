#include "support/FakeRunningApps.h"

#include "platform/Dispatch.h"

#include <algorithm>

namespace qvtest {

std::shared_ptr<FakeRunningApps> FakeRunningApps::install() {
    std::shared_ptr<FakeRunningApps> f(new FakeRunningApps());
    f->previous_ = platform::setRunningApps(f);
    return f;
}

FakeRunningApps::~FakeRunningApps() { platform::setRunningApps(previous_); }

int FakeRunningApps::add(platform::RunningApp app) {
    std::lock_guard<std::mutex> g(lock_);
    if (app.pid == 0) app.pid = nextPid_++;
    app.instance = nextInstance_++;
    apps_.push_back({app, true});
    return app.pid;
}

int FakeRunningApps::launch(platform::RunningApp app) {
    int pid = add(app);
    platform::RunningApp launched;
    std::vector<std::function<void(const platform::RunningApp&)>> handlers;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : apps_)
            if (e.app.pid == pid) launched = e.app;
        for (const auto& [token, h] : observers_) handlers.push_back(h);
    }
    for (auto& h : handlers) platform::dispatch().main().async([h, launched] { h(launched); });
    return pid;
}

void FakeRunningApps::quit(int pid) {
    std::lock_guard<std::mutex> g(lock_);
    apps_.erase(std::remove_if(apps_.begin(), apps_.end(), [pid](const Entry& e) { return e.app.pid == pid; }),
                apps_.end());
}

void FakeRunningApps::setQuitsWhenAsked(int pid, bool quits) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& e : apps_)
        if (e.app.pid == pid) e.quitsWhenAsked = quits;
}

void FakeRunningApps::setFrontmost(int pid) {
    std::lock_guard<std::mutex> g(lock_);
    frontmost_ = pid;
}

void FakeRunningApps::setSigning(const std::string& path, std::optional<platform::CodeSigning> signing) {
    std::lock_guard<std::mutex> g(lock_);
    signing_[path] = std::move(signing);
}

std::vector<int> FakeRunningApps::terminateRequests() const {
    std::lock_guard<std::mutex> g(lock_);
    return terminateRequests_;
}
std::vector<int> FakeRunningApps::forcedTerminations() const {
    std::lock_guard<std::mutex> g(lock_);
    return forced_;
}
std::vector<std::string> FakeRunningApps::signingLookups() const {
    std::lock_guard<std::mutex> g(lock_);
    return lookups_;
}
size_t FakeRunningApps::launchObservers() const {
    std::lock_guard<std::mutex> g(lock_);
    return observers_.size();
}
bool FakeRunningApps::running(int pid) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::any_of(apps_.begin(), apps_.end(), [pid](const Entry& e) { return e.app.pid == pid; });
}

std::vector<platform::RunningApp> FakeRunningApps::list() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<platform::RunningApp> out;
    for (const auto& e : apps_) out.push_back(e.app);
    return out;
}

std::optional<platform::RunningApp> FakeRunningApps::frontmost() {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& e : apps_)
        if (e.app.pid == frontmost_) return e.app;
    return std::nullopt;
}

platform::RunningApps::Token FakeRunningApps::observeLaunches(std::function<void(const platform::RunningApp&)> h) {
    std::lock_guard<std::mutex> g(lock_);
    observers_[++nextToken_] = std::move(h);
    return nextToken_;
}

void FakeRunningApps::removeLaunchObserver(Token token) {
    std::lock_guard<std::mutex> g(lock_);
    observers_.erase(token);
}

bool FakeRunningApps::liveLocked(const platform::RunningApp& app) const {
    return std::any_of(apps_.begin(), apps_.end(), [&](const Entry& e) {
        return e.app.pid == app.pid && e.app.instance == app.instance;
    });
}

bool FakeRunningApps::terminate(const platform::RunningApp& app) {
    std::lock_guard<std::mutex> g(lock_);
    terminateRequests_.push_back(app.pid);
    if (!liveLocked(app)) return false;
    for (auto it = apps_.begin(); it != apps_.end(); ++it)
        if (it->app.pid == app.pid && it->quitsWhenAsked) {
            apps_.erase(it);
            break;
        }
    return true;
}

bool FakeRunningApps::forceTerminate(const platform::RunningApp& app) {
    std::lock_guard<std::mutex> g(lock_);
    forced_.push_back(app.pid);
    if (!liveLocked(app)) return false;
    apps_.erase(std::remove_if(apps_.begin(), apps_.end(),
                               [&](const Entry& e) { return e.app.pid == app.pid && e.app.instance == app.instance; }),
                apps_.end());
    return true;
}

bool FakeRunningApps::isTerminated(const platform::RunningApp& app) {
    std::lock_guard<std::mutex> g(lock_);
    return !liveLocked(app);
}

std::optional<platform::CodeSigning> FakeRunningApps::signing(const std::string& path) {
    std::lock_guard<std::mutex> g(lock_);
    lookups_.push_back(path);
    auto it = signing_.find(path);
    return it == signing_.end() ? std::nullopt : it->second;
}

} // namespace qvtest
