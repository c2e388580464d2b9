// Launch, quit and the wiring of the device features.
#include "tray/AppController.h"

#include "main/Api.h"
#include "main/Brand.h"
#include "main/Config.h"
#include "main/Keychain.h"
#include "main/Kind.h"
#include "main/Theme.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Paths.h"
#include "tray/NoticeWindow.h"

using platform::UiColor;

AppController::AppController(TrayFeatures features)
    : pollEvery(Config::pollFallback), spStarted(platform::clock().now()), features_(std::move(features)) {}

AppController::~AppController() {
    if (pollTimer_) pollTimer_->cancel();
    if (spTimer_) spTimer_->cancel();
    for (auto t : observers_) platform::notificationCenter().remove(t);
}

void AppController::setKey(const std::optional<std::string>& key) {
    ++signInGeneration_;
    key_ = key;
    std::lock_guard<std::mutex> g(keyBox_->lock);
    keyBox_->value = key;
}

std::optional<std::string> AppController::key() const { return key_; }

TrayKeyProvider AppController::keyProvider() const {
    // The box, not the controller: a feature's queue must never be the one that releases it.
    std::weak_ptr<KeyBox> weak = keyBox_;
    return [weak]() -> std::optional<std::string> {
        auto box = weak.lock();
        if (!box) return std::nullopt;
        std::lock_guard<std::mutex> g(box->lock);
        return box->value;
    };
}

bool AppController::polling() const { return pollTimer_ && !pollTimer_->cancelled(); }

void AppController::applicationDidFinishLaunching() {
    // A tray that was killed left its private folders behind, with the keys, scripts, passwords
    // and codes they held; nothing of this user's is using them before the tray runs.
    platform::sweepPrivateFolders();
    connectUpdater();
    Theme::applyGlobal();
    Brand::loadCache();

    std::weak_ptr<AppController> weak = weak_from_this();
    platform::Ui& ui = platform::ui();
    ui.setNotificationResponseHandler([weak](const platform::NotificationResponse& r) {
        if (auto self = weak.lock()) self->didReceive(r);
    });
    // Banners with sound also while the tray is frontmost, whatever the notification.
    ui.setForegroundPresentationHandler([](const platform::UserNotification&) {
        return platform::Ui::ForegroundPresentation{true, true};
    });
    ui.requestNotificationPermission(true, true, [](bool) {});
    ui.setTerminateHandlers(
        [weak] {
            auto self = weak.lock();
            return self ? self->applicationShouldTerminate() : platform::TerminateReply::Now;
        },
        [weak] {
            if (auto self = weak.lock()) self->applicationWillTerminate();
        });

    statusItem_ = ui.makeStatusItem();
    applyStatusIcon();
    statusItem_->setOnClick([weak] {
        if (auto self = weak.lock()) self->statusButtonClicked();
    });

    observers_.push_back(platform::notificationCenter().observe(
        Brand::changed,
        [weak] {
            if (auto self = weak.lock()) {
                self->applyStatusIcon();
                self->rebuildMenu();
            }
        },
        &platform::dispatch().main()));

    setKey(Keychain::key());
    features_.selfHelp->connect(keyProvider(), [weak](const std::string& fix, const std::string& label,
                                                      const std::string& result) {
        if (auto self = weak.lock()) self->logSelfFix(fix, label, result);
    });
    features_.fixes->connect(weak);
    features_.trayLock->start(keyProvider());
    rebuildMenu();
    // The battery saver's row shows what this read finds: a rebuild never runs the tool itself.
    if (features_.fixes->present()) readBatterySaver(true);

    if (key_) {
        startPolling();
        startRmm();
    } else if (Kind::isCustomer) {
        if (auto deployKey = Config::managedDeployKey()) connect(*deployKey, true);
    }
}

platform::TerminateReply AppController::applicationShouldTerminate() { return features_.trayLock->shouldTerminate(); }

void AppController::applicationWillTerminate() { features_.trayLock->markCleanExit(); }

void AppController::startRmm() {
    std::weak_ptr<AppController> weak = weak_from_this();
    auto& rmm = *features_.rmm;
    rmm.setOnSgnMissing([weak](const std::string& message) {
        auto self = weak.lock();
        if (!self) return;
        self->notify("sgn", "QV Secure Connect is missing", message, "", self->sgnHelpUrl());
        self->rebuildMenu();
    });
    rmm.setOnCompliance([weak](const std::string& message) {
        auto self = weak.lock();
        if (!self) return;
        std::string title = self->features_.rmm->complianceState() == "fail" ? "Cyber Essentials — action needed"
                                                                            : "Cyber Essentials";
        self->notify("ce", title, message, "", "");
        self->rebuildMenu();
    });
    rmm.setOnChanged([weak] {
        if (auto self = weak.lock()) self->rebuildMenu();
    });
    rmm.setOnUserMessage([weak](const std::string& title, const std::string& body, bool critical,
                                const std::string& key, int64_t id, const std::string& severity, bool ack) {
        if (auto self = weak.lock()) self->onUserMessage(title, body, critical, key, id, severity, ack);
    });
    rmm.start(keyProvider());

    features_.trayLock->start(keyProvider());
    features_.remote->start(keyProvider());
    startScreenTime();

    features_.consent->setOnChanged([weak] {
        if (auto self = weak.lock()) self->rebuildMenu();
    });
    features_.consent->start(keyProvider());
}

void AppController::onUserMessage(const std::string& title, const std::string& body, bool critical,
                                  const std::string& key, int64_t id, const std::string& severity, bool ack) {
    if (ack) {
        ackMessage(id, title, body, severity);
        return;
    }
    if (critical) {
        std::weak_ptr<AppController> weak = weak_from_this();
        NoticeWindow::show(title, body, true, "Critical alert", UiColor::named(platform::SystemColor::Red), "", "",
                           [weak](const std::string& link) {
                               if (auto self = weak.lock()) self->openIfSameHost(link);
                           });
        if (!key.empty()) Api::post("/qvpsa/tray/ack", JsonDict{{"key", key}}, key_, [](int, std::optional<JsonDict>) {});
        return;
    }
    alert(title, body);
}

void AppController::startScreenTime() {
    std::weak_ptr<AppController> weak = weak_from_this();
    auto& st = *features_.screenTime;
    // Asked on the screen-time queue: reads only other components' guarded state.
    std::shared_ptr<RmmFeature> rmm = features_.rmm;
    std::shared_ptr<WebfilterFeature> webfilter = features_.webfilter;
    st.setFilteringActive([rmm, webfilter] {
        return rmm->webfilterState() == "on" && !webfilter->isPaused() && !webfilter->isReleased();
    });
    st.setOnChanged([weak] {
        if (auto self = weak.lock()) self->rebuildMenu();
    });
    st.setOnNotify([weak](const std::string& id, const std::string& title, const std::string& body) {
        if (auto self = weak.lock()) self->notify(id, title, body, "", "");
    });
    st.setOnTimesUp([weak](const ScreenTimeFeature::View& view) {
        if (auto self = weak.lock()) self->onTimesUp(view);
    });
    st.start(keyProvider());
}

void AppController::onTimesUp(const ScreenTimeFeature::View& view) {
    std::string title = view.state == "outside_hours" ? "Outside allowed hours" : "Time’s up";
    std::string body = (view.message.empty() ? std::string("Web pages are blocked.") : view.message) +
                       " Quorvell support and the allowed sites still work.";
    notify("screentime-up", title, body, "", "");

    platform::Alert a;
    a.message = title + " — web pages are blocked";
    a.informative = body;
    a.style = platform::AlertStyle::Informational;
    if (!view.requestPending) a.buttons.push_back("Ask for more time…");
    a.buttons.push_back("OK");
    platform::AlertAnswer answer = platform::runAlert(a);
    if (!view.requestPending && answer.button == platform::alertFirstButton) askMoreTimeAction();
}
