#include "policies/MacConsent.h"

#include "main/Api.h"
#include "platform/Clock.h"
#include "platform/SystemInfo.h"
#include "platform/Ui.h"

namespace {
constexpr double kFirstPoll = 20;
constexpr double kPollEvery = 1800;
constexpr double kRemindAfter = 10800;
} // namespace

MacConsent::MacConsent() : queue_(platform::dispatch().serialQueue("com.quorvell.consent")) {}

MacConsent& MacConsent::shared() {
    static std::shared_ptr<MacConsent>* instance = new std::shared_ptr<MacConsent>(make());
    return **instance;
}

std::shared_ptr<MacConsent> MacConsent::make() { return std::shared_ptr<MacConsent>(new MacConsent()); }

void MacConsent::setOnChanged(std::function<void()> cb) {
    std::lock_guard<std::mutex> g(lock_);
    onChanged_ = std::move(cb);
}

std::string MacConsent::key() const {
    auto k = keyOf_ ? keyOf_() : std::nullopt;
    return k ? *k : "";
}

void MacConsent::start(KeyProvider key) {
    std::weak_ptr<MacConsent> weak = weak_from_this();
    queue_->async([weak, key] {
        auto self = weak.lock();
        if (!self) return;
        self->keyOf_ = key;
        if (self->timer_) return;
        self->timer_ = platform::dispatch().timer(*self->queue_, kFirstPoll, kPollEvery, [weak] {
            if (auto s = weak.lock()) s->poll();
        });
    });
}

void MacConsent::stop() {
    std::weak_ptr<MacConsent> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->timer_) self->timer_->cancel();
        self->timer_.reset();
        self->setPending(View{});
    });
}

MacConsent::View MacConsent::view() const {
    std::lock_guard<std::mutex> g(lock_);
    return pending_;
}

void MacConsent::reviewNow() {
    std::weak_ptr<MacConsent> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->promptIfNeeded(true);
    });
}

void MacConsent::poll() {
    const std::string k = key();
    if (k.empty()) return;
    Api::Reply r = Api::postSync("/qvrmm/agent/aup", JsonDict{{"user", platform::systemInfo().userName()}}, k, 20);
    if (r.status != 200 || !r.json || !Json::asBool(*r.json, "ok")) return;
    const JsonDict& d = *r.json;
    View v;
    v.required = Json::asBool(d, "required");
    v.version = Json::asInt(d, "version");
    v.title = Json::str(d, "title");
    if (v.title.empty()) v.title = defaultTitle;
    v.body = Json::str(d, "body");
    setPending(v);
    promptIfNeeded(false);
}

void MacConsent::setPending(const View& v) {
    std::function<void()> changed;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (pending_.required != v.required) changed = onChanged_;
        pending_ = v;
    }
    if (changed) platform::dispatch().main().async(changed);
}

void MacConsent::promptIfNeeded(bool force) {
    View v;
    {
        std::lock_guard<std::mutex> g(lock_);
        v = pending_;
        if (!v.required || v.body.empty() || showing_) return;
        if (!force && platform::clock().now() - lastPrompt_ < kRemindAfter) return;
        showing_ = true;
    }
    std::weak_ptr<MacConsent> weak = weak_from_this();
    platform::dispatch().main().async([weak, v] {
        if (auto self = weak.lock()) self->prompt(v);
    });
}

void MacConsent::prompt(const View& v) {
    platform::Alert a;
    a.message = v.title;
    a.informative = "Please read this notice from your employer about the computers at work.";
    a.accessoryText = v.body;
    a.accessoryWidth = 440;
    a.accessoryHeight = 240;
    a.buttons = {"I understand", "Remind me later"};
    a.activation = platform::AlertActivation::RegularPolicy;
    const platform::AlertAnswer answer = platform::runAlert(a);
    if (answer.button == platform::alertFirstButton) accept(v.version);
    std::lock_guard<std::mutex> g(lock_);
    showing_ = false;
    lastPrompt_ = platform::clock().now();
}

void MacConsent::accept(int64_t version) {
    std::weak_ptr<MacConsent> weak = weak_from_this();
    queue_->async([weak, version] {
        auto self = weak.lock();
        if (!self) return;
        const std::string k = self->key();
        if (k.empty()) return;
        Api::Reply r = Api::postSync("/qvrmm/agent/aup-accept",
                                     JsonDict{{"user", platform::systemInfo().userName()}, {"version", version}}, k, 20);
        if (r.status == 200 && r.json && Json::asBool(*r.json, "ok")) self->setPending(View{});
    });
}
