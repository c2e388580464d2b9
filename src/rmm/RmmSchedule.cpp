// When the agent checks in: the one-shot check-in timer, the drift timer and the watchdog.
#include "main/Config.h"
#include "main/RemoteLog.h"
#include "platform/Clock.h"
#include "rmm/Rmm.h"

#include <algorithm>
#include <cmath>

void Rmm::start(KeyProvider key) {
    {
        std::lock_guard<std::mutex> g(stateLock_);
        keyOf_ = std::move(key);
    }
    schedule(20);
    startDriftTimer();
    startCheckinWatchdog();
}

// A check-in still running is abandoned: its generation is over, so it can neither write into
// the mirror reset here nor re-arm the timer of a later start.
void Rmm::stop() {
    std::lock_guard<std::mutex> g(schedLock_);
    if (timer_) timer_->cancel();
    timer_.reset();
    if (driftTimer_) driftTimer_->cancel();
    driftTimer_.reset();
    std::shared_ptr<rmm::CollectorLink> collectors;
    {
        std::lock_guard<std::mutex> s(stateLock_);
        ++gen_;
        resetMirrorLocked();
        collectors = handoffs_.collectors;
    }
    busy_ = false;
    collectors->stopped();
}

void Rmm::checkinNow() { schedule(1); }

void Rmm::schedule(double after) {
    std::lock_guard<std::mutex> g(schedLock_);
    scheduleLocked(after);
}

void Rmm::scheduleLocked(double after) {
    if (timer_) timer_->cancel();
    lastArmed_ = after;
    std::weak_ptr<Rmm> weak = weak_from_this();
    timer_ = platform::dispatch().timer(*queue_, after, 0, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
}

// The drift check only repairs the web filter: its timer runs only while a check-in has the
// filter on, at the 300 s marks counted from start(), so switching filtering on keeps its rhythm.
void Rmm::startDriftTimer() {
    std::lock_guard<std::mutex> g(schedLock_);
    if (driftTimer_) driftTimer_->cancel();
    driftTimer_.reset();
    driftOrigin_ = platform::clock().uptime();
}

void Rmm::syncDriftTimer(bool filtering, uint64_t gen) {
    std::lock_guard<std::mutex> g(schedLock_);
    // stop() cancels the timer and ends the generation under this lock: a check-in that ends
    // after it must not arm the timer again.
    if (!current(gen)) return;
    if (!filtering) {
        if (driftTimer_) driftTimer_->cancel();
        driftTimer_.reset();
        return;
    }
    if (driftTimer_) return;
    const double since = std::max(platform::clock().uptime() - driftOrigin_, 0.0);
    std::weak_ptr<Rmm> weak = weak_from_this();
    driftTimer_ = platform::dispatch().timer(*queue_, 300 - std::fmod(since, 300), 300, [weak] {
        if (auto self = weak.lock()) self->driftCheck();
    });
}

void Rmm::startCheckinWatchdog() {
    if (wdStarted_.exchange(true)) return;
    std::lock_guard<std::mutex> g(schedLock_);
    wdQueue_ = platform::dispatch().serialQueue("com.quorvell.rmm.watchdog");
    std::weak_ptr<Rmm> weak = weak_from_this();
    wdTimer_ = platform::dispatch().timer(*wdQueue_, 60, 60, [weak] {
        if (auto self = weak.lock()) self->watchdogInspect();
    });
}

void Rmm::tick() {
    uint64_t gen = 0;
    {
        // Taken together with the generation, so stop() and the watchdog see both or neither.
        std::lock_guard<std::mutex> g(schedLock_);
        if (busy_) {
            scheduleLocked(30);
            return;
        }
        busy_ = true;
        busySince_ = platform::clock().now();
        gen = gen_.load();
    }

    KeyProvider keyOf;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        keyOf = keyOf_;
    }
    std::string key;
    if (keyOf) key = keyOf().value_or("");

    // Settings never read yet leave no server to send the key to: that is no check-in, not a
    // failed one, and it is looked at again as a missing key is, not after a failure's 1800 s.
    const bool ready = !key.empty() && Config::knownServer();
    if (ready) cycle(key, gen);
    const double next = ready ? every() : 30;

    std::lock_guard<std::mutex> g(schedLock_);
    if (!current(gen)) return;  // stop() or the watchdog took over; the new owner arms the timer
    busy_ = false;
    scheduleLocked(next);
}

void Rmm::watchdogInspect() {
    const double now = platform::clock().now();
    std::lock_guard<std::mutex> g(schedLock_);
    if (!busy_ || !(now - busySince_.load() > 480)) return;
    RemoteLog::write("watchdog: check-in stuck >8m — recovering on a fresh queue");
    {
        std::lock_guard<std::mutex> s(stateLock_);
        ++gen_;
    }
    busy_ = false;
    queue_ = platform::dispatch().serialQueue("com.quorvell.rmm." + std::to_string(int64_t(std::floor(now))));
    scheduleLocked(5);
}

void Rmm::driftCheck() {
    const uint64_t gen = gen_.load();
    rmm::WebfilterSettings settings;
    std::string before;
    KeyProvider keyOf;
    std::shared_ptr<rmm::WebfilterLink> wf;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!state_.webfilterEnabled || !state_.checkedInOnce) return;
        settings = webfilterSettingsLocked();
        before = state_.webfilterState;
        keyOf = keyOf_;
        wf = handoffs_.webfilter;
    }
    const std::string key = keyOf ? keyOf().value_or("") : "";
    if (key.empty()) return;
    if (int64_t(std::floor(platform::clock().now())) < settings.pauseUntil) return;
    if (wf->userPaused()) return;

    auto result = wf->drift(settings, before, key);
    if (!result) return;
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(stateLock_);
        if (!current(gen)) return;
        changed = state_.webfilterState != result->state;
        state_.webfilterState = result->state;
        state_.wfBackoffUntil = result->backoffUntil;
    }
    if (changed) {
        saveSecuritySnapshot();
        notifyChanged();
    }
}
