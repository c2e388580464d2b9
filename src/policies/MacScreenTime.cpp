#include "policies/MacScreenTime.h"

#include "main/Api.h"
#include "platform/Clock.h"
#include "platform/SessionProbe.h"
#include "platform/SystemInfo.h"

#include <cmath>
#include <ctime>

namespace {

constexpr double kSampleEvery = 10;
constexpr double kFirstBeat = 15;
constexpr double kBeatEvery = 60;
constexpr double kIdleAfter = 120;
constexpr int64_t kCap = 3600;
const char* const kAppBlocked = "It’s outside the allowed time. Ask for more time from the QV Support menu if you need it.";
const char* const kSave = "Save what you are doing — web pages are blocked when the time is up.";

// Missing or null: nothing; an integer as it is; a real truncated; anything else nothing.
std::optional<int64_t> optInt(const JsonDict& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>())
                                                                  : it->get<int64_t>();
    if (it->is_number_float()) {
        double v = std::trunc(it->get<double>());
        if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

std::string today() {
    std::time_t t = static_cast<std::time_t>(platform::clock().now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

struct Notice {
    std::string id, title, body;
};

} // namespace

MacScreenTime::MacScreenTime(std::shared_ptr<MacAppBlock> blocker)
    : blocker_(std::move(blocker)), queue_(platform::dispatch().serialQueue("com.quorvell.screentime")) {}

MacScreenTime& MacScreenTime::shared() {
    static std::shared_ptr<MacScreenTime>* instance =
        new std::shared_ptr<MacScreenTime>(make(MacAppBlock::sharedPtr()));
    return **instance;
}

std::shared_ptr<MacScreenTime> MacScreenTime::make(std::shared_ptr<MacAppBlock> blocker) {
    return std::shared_ptr<MacScreenTime>(new MacScreenTime(std::move(blocker)));
}

void MacScreenTime::setOnChanged(std::function<void()> cb) {
    std::lock_guard<std::mutex> g(lock_);
    onChanged_ = std::move(cb);
}
void MacScreenTime::setOnNotify(NotifyCallback cb) {
    std::lock_guard<std::mutex> g(lock_);
    onNotify_ = std::move(cb);
}
void MacScreenTime::setOnTimesUp(std::function<void(const View&)> cb) {
    std::lock_guard<std::mutex> g(lock_);
    onTimesUp_ = std::move(cb);
}
void MacScreenTime::setFilteringActive(std::function<bool()> cb) {
    std::lock_guard<std::mutex> g(lock_);
    filteringActive_ = cb ? std::move(cb) : [] { return true; };
}

std::string MacScreenTime::key() const {
    auto k = keyOf_ ? keyOf_() : std::nullopt;
    return k ? *k : "";
}

MacScreenTime::View MacScreenTime::view() const {
    std::lock_guard<std::mutex> g(lock_);
    return snapshot_;
}

void MacScreenTime::publish(const View& v) {
    std::lock_guard<std::mutex> g(lock_);
    snapshot_ = v;
}

void MacScreenTime::start(KeyProvider key) {
    std::weak_ptr<MacScreenTime> weak = weak_from_this();
    blocker_->setOnBlocked([weak](const std::string& name) {
        auto self = weak.lock();
        if (!self) return;
        NotifyCallback notify;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            notify = self->onNotify_;
        }
        if (notify) notify("screentime-appblocked", name + " is blocked", kAppBlocked);
    });
    queue_->async([weak, key] {
        auto self = weak.lock();
        if (!self) return;
        self->keyOf_ = key;
        if (self->running_) return;
        self->running_ = true;
        // No process activity is needed here: nothing throttles these timers on this platform.
        self->armSampler();
        self->beater_ = platform::dispatch().timer(*self->queue_, kFirstBeat, kBeatEvery, [weak] {
            if (auto s = weak.lock()) s->beat();
        });
    });
}

// Counting runs until a reply says screen time does not apply to this Mac, and again from a
// reply that says it does: without a policy there is nothing to count for.
void MacScreenTime::armSampler() {
    if (!running_ || sampler_) return;
    std::weak_ptr<MacScreenTime> weak = weak_from_this();
    sampler_ = platform::dispatch().timer(*queue_, kSampleEvery, kSampleEvery, [weak] {
        if (auto s = weak.lock()) s->sample();
    });
}

void MacScreenTime::dropSampler() {
    if (sampler_) sampler_->cancel();
    sampler_.reset();
}

void MacScreenTime::stop() {
    std::weak_ptr<MacScreenTime> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->running_ = false;
        self->dropSampler();
        if (self->beater_) self->beater_->cancel();
        self->beater_.reset();
        self->activeSecs_ = 0;
        self->current_ = View{};
        self->publish(View{});
        self->wasBlocking_ = false;
        self->blocker_->apply(MacAppBlock::Policy{});
        std::function<void()> changed;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            changed = self->onChanged_;
        }
        if (changed) platform::dispatch().main().async(changed);
    });
}

void MacScreenTime::beatNow() {
    std::weak_ptr<MacScreenTime> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->beat();
    });
}

int64_t MacScreenTime::activeSecondsForTests() {
    int64_t v = 0;
    queue_->sync([&] { v = activeSecs_; });
    return v;
}

MacScreenTime::Session MacScreenTime::readSession() {
    Session s;
    auto& probe = platform::sessionProbe();
    if (auto facts = probe.session()) {
        s.onConsole = facts->onConsole.value_or(true);
        s.locked = facts->screenLocked.value_or(false);
    }
    double idle = probe.hidIdleSeconds();
    if (!std::isfinite(idle) || idle < 0 || idle >= 2592000) {
        idle = probe.sessionIdleSeconds();
        if (!std::isfinite(idle) || idle < 0) idle = 0;
    }
    s.idle = idle;
    return s;
}

void MacScreenTime::sample() {
    const Session s = readSession();
    if (s.onConsole && !s.locked && s.idle < kIdleAfter) activeSecs_ += 10;
}

void MacScreenTime::beat() {
    const std::string k = key();
    if (k.empty()) return;
    const Session s = readSession();
    const int64_t sent = activeSecs_;
    std::function<bool()> filteringActive;
    {
        std::lock_guard<std::mutex> g(lock_);
        filteringActive = filteringActive_;
    }
    const bool filtering = filteringActive();
    JsonDict body{{"user", platform::systemInfo().userName()},
                  {"active_seconds_since_last", sent},
                  {"idle", s.idle >= kIdleAfter},
                  {"locked", !s.onConsole || s.locked},
                  {"at", static_cast<int64_t>(platform::clock().now())},
                  {"filtering_active", filtering}};
    Api::Reply r = Api::postSync("/qvrmm/agent/screentime", body, k, 20);
    if (r.status == 200 && r.json && Json::asBool(*r.json, "ok")) {
        activeSecs_ = activeSecs_ - sent > 0 ? activeSecs_ - sent : 0;
        apply(*r.json, filtering);
    } else if (activeSecs_ > kCap) {
        activeSecs_ = kCap;
    }
}

void MacScreenTime::apply(const JsonDict& reply, bool filtering) {
    View nv;
    nv.enabled = Json::asBool(reply, "enabled");
    nv.state = Json::str(reply, "state");
    if (nv.state.empty()) nv.state = "ok";
    nv.minutesLeft = optInt(reply, "minutes_left");
    nv.todayLimit = optInt(reply, "today_limit");
    nv.allowedUntil = Json::str(reply, "allowed_until");
    nv.nextChangeAt = Json::asInt(reply, "next_change_at");
    nv.message = Json::str(reply, "message");
    nv.requestPending = Json::asBool(reply, "request_pending");
    nv.filteringActive = filtering;

    const View old = current_;
    current_ = nv;
    publish(nv);
    if (nv.enabled)
        armSampler();
    else
        dropSampler();

    if (auto apps = Json::obj(reply, "apps")) {
        MacAppBlock::Policy p;
        p.configured = Json::asBool(*apps, "configured");
        p.active = nv.enabled && Json::asBool(*apps, "active");
        p.blockAll = Json::asBool(*apps, "block_all");
        p.block = Json::strArr(*apps, "block");
        p.allow = Json::strArr(*apps, "allow");
        blocker_->apply(p);
    } else if (!nv.enabled) {
        blocker_->apply(MacAppBlock::Policy{});
    }

    std::vector<Notice> notices;
    bool timesUp = false;
    if (!nv.enabled) {
        wasBlocking_ = false;
    } else {
        const std::string day = today();
        if (day != warnedDay_) {
            warnedDay_ = day;
            warned_.clear();
        }
        if (nv.minutesLeft && *nv.minutesLeft >= 16) warned_.clear();

        if (nv.state != "over" && nv.state != "outside_hours" && nv.minutesLeft) {
            const int64_t m = *nv.minutesLeft;
            for (int t : {15, 5}) {
                if (m > 0 && m <= t && !warned_.count(t)) {
                    warned_.insert(t);
                    if (m < 6 && t == 15) continue;
                    notices.push_back({"screentime-warn", "Screen time: " + label(m) + " left",
                                       nv.allowedUntil.empty() ? std::string(kSave)
                                                               : "Allowed until " + nv.allowedUntil + ". " + kSave});
                }
            }
        }

        timesUp = nv.blocks() && !wasBlocking_;
        if (!nv.blocks() && wasBlocking_)
            notices.push_back({"screentime-back", "Screen time",
                               nv.message.empty() ? std::string("Web pages are available again.")
                                                  : "Web pages are available again. " + nv.message});
        wasBlocking_ = nv.blocks();

        if (auto rr = Json::obj(reply, "request_result")) {
            const std::string n = std::to_string(Json::asInt(*rr, "minutes"));
            const std::string status = Json::str(*rr, "status");
            if (status == "approved")
                notices.push_back({"screentime-approved", "More time approved", "You have " + n + " more minutes today."});
            else if (status == "denied")
                notices.push_back(
                    {"screentime-denied", "More time not approved", "Your request for " + n + " more minutes was declined."});
        }
    }

    const bool changed = old.enabled != nv.enabled || old.state != nv.state || old.minutesLeft != nv.minutesLeft ||
                         old.requestPending != nv.requestPending || old.filteringActive != nv.filteringActive ||
                         old.allowedUntil != nv.allowedUntil;
    if (notices.empty() && !timesUp && !changed) return;

    std::function<void()> onChanged;
    NotifyCallback onNotify;
    std::function<void(const View&)> onTimesUp;
    {
        std::lock_guard<std::mutex> g(lock_);
        onChanged = onChanged_;
        onNotify = onNotify_;
        onTimesUp = onTimesUp_;
    }
    platform::dispatch().main().async([notices, timesUp, changed, nv, onChanged, onNotify, onTimesUp] {
        if (onNotify)
            for (const auto& n : notices) onNotify(n.id, n.title, n.body);
        if (timesUp && onTimesUp) onTimesUp(nv);
        if (changed && onChanged) onChanged();
    });
}

void MacScreenTime::askForMore(int64_t minutes, const std::string& reason, Completion completion) {
    std::weak_ptr<MacScreenTime> weak = weak_from_this();
    queue_->async([weak, minutes, reason, completion] {
        auto self = weak.lock();
        if (!self) return;
        const std::string k = self->key();
        if (k.empty()) {
            platform::dispatch().main().async([completion] {
                if (completion) completion(false, "This Mac is not signed in.");
            });
            return;
        }
        Api::Reply r = Api::postSync("/qvrmm/agent/screentime-request",
                                     JsonDict{{"user", platform::systemInfo().userName()},
                                              {"minutes", minutes},
                                              {"reason", reason}},
                                     k, 20);
        bool ok = r.status == 200 && r.json && Json::asBool(*r.json, "ok");
        std::string message;
        if (ok) {
            message = "Asked for " + std::to_string(minutes) + " more minutes — you will be told when they answer.";
            self->current_.requestPending = true;
            self->publish(self->current_);
        } else {
            std::string error = r.json ? Json::str(*r.json, "error") : "";
            message = error.empty() ? "The request could not be sent. Try again in a minute." : error;
        }
        std::function<void()> onChanged;
        {
            std::lock_guard<std::mutex> g(self->lock_);
            onChanged = self->onChanged_;
        }
        platform::dispatch().main().async([completion, ok, message, onChanged] {
            if (completion) completion(ok, message);
            if (onChanged) onChanged();
        });
        if (ok) self->beat();
    });
}

std::string MacScreenTime::label(int64_t m) {
    const int64_t n = m < 0 ? 0 : m;
    if (n < 60) return std::to_string(n) + "m";
    std::string out = std::to_string(n / 60) + "h";
    if (n % 60) out += " " + std::to_string(n % 60) + "m";
    return out;
}

std::string MacScreenTime::menuLine(const View& v) {
    if (v.state == "over") return "⛔ Time’s up — web pages are blocked";
    if (v.state == "outside_hours") return "🌙 Outside allowed hours — web pages are blocked";
    if (!v.minutesLeft)
        return v.allowedUntil.empty() ? "⏳ Screen time: no limit today"
                                      : "⏳ Screen time: allowed until " + v.allowedUntil;
    std::string line = "⏳ Screen time: " + label(*v.minutesLeft) + " left";
    if (!v.allowedUntil.empty()) line += " (until " + v.allowedUntil + ")";
    return line;
}
