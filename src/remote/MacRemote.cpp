// The remote-support poll loop, its watchdog and the consent alert.
#include "remote/MacRemote.h"

#include "main/Api.h"
#include "main/Kind.h"
#include "main/RemoteLog.h"
#include "platform/Clock.h"
#include "platform/Screen.h"
#include "platform/Text.h"
#include "platform/Ui.h"
#include "remote/MacElevate.h"
#include "remote/MacPerf.h"
#include "remote/MacRemoteInternal.h"
#include "remote/MacScreen.h"
#include "remote/PermissionsWindow.h"

#include <condition_variable>

namespace {

constexpr double kFirstPoll = 8;
constexpr double kSlowPoll = 8;
constexpr double kFastPoll = 1.5;
constexpr double kFastFor = 60;
constexpr double kWatchdogEvery = 30;
constexpr double kStalledAfter = 150;

using platform::dec;

} // namespace

MacRemote::MacRemote(Parts parts)
    : parts_(std::move(parts)), lastBeat_(platform::clock().now()), inputThreads_(std::make_shared<ThreadCount>()) {
    queue_ = platform::dispatch().serialQueue("qv.remote");
    perfQueue_ = platform::dispatch().serialQueue("qv.perf");
}

MacRemote::~MacRemote() {
    std::shared_ptr<platform::Timer> t;
    {
        std::lock_guard g(stateLock_);
        t.swap(watchdogTimer_);
    }
    if (t) t->cancel();
}

MacRemote& MacRemote::shared() {
    static std::shared_ptr<MacRemote> instance = make(Parts{});  // lives for the process
    return *instance;
}

std::shared_ptr<MacRemote> MacRemote::make(Parts parts) {
    if (!parts.screen) parts.screen = MacScreen::sharedPtr();
    if (!parts.perf) parts.perf = &MacPerf::shared();
    if (!parts.elevate) parts.elevate = &MacElevate::shared();
    if (!parts.presentGuide) parts.presentGuide = [](const std::optional<std::string>& r) { PermissionsWindow::present(r); };
    if (!parts.killProcess) parts.killProcess = remote::killProcess;
    return std::shared_ptr<MacRemote>(new MacRemote(std::move(parts)));
}

double MacRemote::now() const { return platform::clock().now(); }

std::string MacRemote::queueLabel() const {
    std::lock_guard g(stateLock_);
    return queue_->label();
}

std::string MacRemote::note() const {
    std::lock_guard g(stateLock_);
    return note_;
}

void MacRemote::setNote(std::string note) {
    std::lock_guard g(stateLock_);
    note_ = std::move(note);
}

bool MacRemote::inSession() const {
    std::lock_guard g(stateLock_);
    return inputSession_.has_value();
}

bool MacRemote::inputSessionIs(uint64_t token) const {
    std::lock_guard g(stateLock_);
    return inputSession_ && inputToken_ == token;
}

void MacRemote::clearInputSession(uint64_t token) {
    std::lock_guard g(stateLock_);
    // Only the run that set it clears it: a replaced session must not end its successor's.
    if (inputSession_ && inputToken_ == token) {
        inputSession_.reset();
        inputToken_ = 0;
    }
}

bool MacRemote::waitForInputThreads(double seconds) const {
    std::unique_lock lk(inputThreads_->m);
    return inputThreads_->cv.wait_for(lk, std::chrono::duration<double>(seconds),
                                      [&] { return inputThreads_->live == 0; });
}

// ---- start, stop, loop ----

void MacRemote::start(KeyProvider keyProvider) {
    std::shared_ptr<platform::Queue> q;
    int64_t gen;
    {
        std::lock_guard g(stateLock_);
        keyProvider_ = std::move(keyProvider);
        if (running_) return;
        running_ = true;
        // After a stop, a loop of the old generation may still be asleep: retire it.
        if (everStarted_) ++loopGen_;
        everStarted_ = true;
        lastBeat_ = now();
        q = queue_;
        gen = loopGen_;
    }
    std::weak_ptr<MacRemote> weak = weak_from_this();
    q->async([weak, gen, q] {
        if (auto self = weak.lock()) self->loopStart(gen, q);
    });
    startWatchdog();
}

void MacRemote::stop() { running_ = false; }

void MacRemote::loopStart(int64_t gen, std::shared_ptr<platform::Queue> q) {
    std::weak_ptr<MacRemote> weak = weak_from_this();
    q->after(kFirstPoll, [weak, gen, q] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        self->turn(gen, q);
    });
}

void MacRemote::turn(int64_t gen, std::shared_ptr<platform::Queue> q) {
    if (gen != loopGen_) return;
    lastBeat_ = now();
    KeyProvider provider;
    {
        std::lock_guard g(stateLock_);
        provider = keyProvider_;
    }
    std::optional<std::string> key = provider ? provider() : std::nullopt;
    std::weak_ptr<MacRemote> weak = weak_from_this();
    auto next = [weak, gen, q] {
        auto self = weak.lock();
        if (!self) return;
        double delay = self->now() < self->fastUntil_ ? kFastPoll : kSlowPoll;
        q->after(delay, [weak, gen, q] {
            auto self = weak.lock();
            if (!self || !self->running_) return;
            self->turn(gen, q);
        });
    };
    if (key && !key->empty())
        poll(*key, gen, q, next);
    else
        next();
}

void MacRemote::startWatchdog() {
    if (watchdogStarted_.exchange(true)) return;
    auto wq = platform::dispatch().serialQueue("qv.remote.watchdog");
    std::weak_ptr<MacRemote> weak = weak_from_this();
    auto timer = platform::dispatch().timer(*wq, kWatchdogEvery, kWatchdogEvery, [weak] {
        if (auto self = weak.lock()) self->watchdogTick();
    });
    std::lock_guard g(stateLock_);
    watchdogQueue_ = wq;
    watchdogTimer_ = timer;
}

void MacRemote::watchdogTick() {
    if (!running_ || now() - lastBeat_ <= kStalledAfter) return;
    RemoteLog::write("watchdog: remote poll loop stalled >150s — respawning on a fresh queue");
    std::shared_ptr<platform::Queue> q;
    int64_t gen;
    {
        std::lock_guard g(stateLock_);
        gen = ++loopGen_;
        lastBeat_ = now();
        inputSession_.reset();
        inputToken_ = 0;
        queue_ = platform::dispatch().serialQueue("qv.remote." + dec(gen));
        q = queue_;
    }
    std::weak_ptr<MacRemote> weak = weak_from_this();
    q->async([weak, gen, q] {
        if (auto self = weak.lock()) self->loopStart(gen, q);
    });
}

// ---- the poll ----

void MacRemote::poll(const std::string& key, int64_t gen, std::shared_ptr<platform::Queue> q,
                     std::function<void()> done) {
    auto reply = Api::postSync("/qvrmm/agent/remote", JsonDict{{"rtc", 0}, {"note", note()}}, key, 30);
    if (reply.status != 200 || !reply.json || !Json::asBool(*reply.json, "ok")) {
        if (reply.status != lastPollCode_) {
            RemoteLog::write("poll: HTTP " + dec(reply.status) + (reply.json ? "" : " (no reply)"));
            lastPollCode_ = reply.status;
        }
        done();
        return;
    }
    if (lastPollCode_ != 200) {
        RemoteLog::write("poll: OK");
        lastPollCode_ = 200;
    }
    const JsonDict& r = *reply.json;
    if (auto consent = Json::obj(r, "consent")) {
        fastUntil_ = now() + kFastFor;
        std::string id = Json::idStr(*consent, "id");
        bool ask = false;
        {
            std::lock_guard g(stateLock_);
            if (!id.empty() && id != askedSid_) {
                askedSid_ = id;
                ask = true;
            }
        }
        if (ask) {
            RemoteLog::write("consent asked: session " + id + " from " + Json::str(*consent, "tech"));
            askConsent(*consent, key);
        }
        done();  // nothing else in a reply that asks for consent
        return;
    }
    {
        std::lock_guard g(stateLock_);
        askedSid_.clear();
    }
    if (Json::obj(r, "active")) fastUntil_ = now() + kFastFor;
    auto live = Json::obj(r, "live");
    if (!live) {
        done();
        return;
    }
    fastUntil_ = now() + kFastFor;
    std::string sid = Json::idStr(*live, "id");
    if (sid.empty()) {
        done();
        return;
    }
    parts_.elevate->startPoll(sid, key);
    auto isString = [&](const char* k) { return live->contains(k) && (*live)[k].is_string(); };
    bool webrtc = Json::str(*live, "mode") == "webrtc" ||
                  (isString("transport") && (*live)["transport"].get<std::string>() == "webrtc") ||
                  (isString("offer") && !(*live)["offer"].get<std::string>().empty());
    MacElevate* elevate = parts_.elevate;
    if (webrtc) {
        RemoteLog::write("live: session " + sid + " transport=webrtc");
        rtcLoop(sid, *live, key, gen, q, [sid, elevate, done] {
            RemoteLog::write("live: session " + sid + " (webrtc) ended");
            elevate->stopPoll();
            done();
        });
    } else {
        RemoteLog::write("live: session " + sid + " width=" + dec(Json::asInt(*live, "width")) +
                         " interval=" + dec(Json::asInt(*live, "interval_ms")) + "ms");
        liveLoop(sid, *live, key, gen, q, [sid, elevate, done] {
            RemoteLog::write("live: session " + sid + " ended");
            elevate->stopPoll();
            done();
        });
    }
}

void MacRemote::askConsent(const JsonDict& consent, const std::string& key) {
    std::string tech = Json::str(consent, "tech");
    std::string id = Json::idStr(consent, "id");
    platform::dispatch().main().async([tech, id, key] {
        auto& ui = platform::ui();
        ui.activate();
        ui.beep();
        platform::Alert alert;
        alert.message = "Remote support request";
        alert.informative =
            (tech.empty() ? std::string("A Quorvell engineer") : tech) + " would like to view and control this Mac. Allow?";
        alert.buttons = {"Allow", "Deny"};
        alert.style = platform::AlertStyle::Informational;
        alert.activation = platform::AlertActivation::None;  // activated above
        alert.floating = true;
        bool allow = platform::runAlert(alert).button == platform::alertFirstButton;
        RemoteLog::write(std::string("consent answered: ") + (allow ? "allow" : "deny"));
        // At once and beside the poll loop, never behind it.
        platform::dispatch().global().async([id, key, allow] {
            auto r = Api::postSync("/qvrmm/agent/remote-decide",
                                   JsonDict{{"id", id}, {"decision", allow ? "allow" : "deny"}}, key, 15);
            RemoteLog::write("consent sent: HTTP " + dec(r.status));
        });
    });
}

void MacRemote::noteAxAtSessionStart() {
    bool trusted = platform::input().trusted();
    if (trusted) {
        RemoteLog::write("session: AXIsProcessTrusted=true");
        return;
    }
    RemoteLog::write("session: AXIsProcessTrusted=false — " + std::string(Kind::appName) +
                     " has NO input-control permission (needs " + PermissionsWindow::accessibilityPaneName() +
                     "); prompting");
    if (now() - lastAxSessionNote_ > 30) {
        lastAxSessionNote_ = now();
        platform::input().promptForTrust();
        parts_.presentGuide(
            std::string("A technician is connecting and will need permission to use the mouse and keyboard on this Mac."));
    }
}
