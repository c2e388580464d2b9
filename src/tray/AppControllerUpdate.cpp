// The update offer: unattended attempts at most once per version every six hours, and the
// menu's "Update now" with its alert when the install fails.
#include "main/Kind.h"
#include "platform/Clock.h"
#include "platform/Ui.h"
#include "tray/AppController.h"
#include "tray/MacDrive.h"
#include "tray/MacUpdater.h"

void AppController::connectUpdater() {
    std::weak_ptr<AppController> weak = weak_from_this();
    // After a successful install: the tray lock approves this quit, then the application ends.
    MacUpdater::environment().quit = [weak] {
        if (auto self = weak.lock()) self->features_.trayLock->allowTermination();
        platform::ui().terminate();
    };
}

bool AppController::updaterBusy() const { return MacUpdater::busy(); }

void AppController::autoUpdate() {
    if (!macUpdate || MacUpdater::busy()) return;
    // Not while a technician holds the input channel.
    if (features_.remote->inSession()) return;
    const double now = platform::clock().now();
    auto tried = autoTried.find(macUpdate->version);
    if (tried != autoTried.end() && now - tried->second < 21600) return;
    autoTried[macUpdate->version] = now;
    MacUpdater::update(macUpdate->version, macUpdate->url, macUpdate->sha256, [](const std::optional<std::string>&) {});
    rebuildMenu();
}

void AppController::openUpdate() {
    if (!macUpdate || MacUpdater::busy()) return;
    const MacUpdate offer = *macUpdate;
    std::weak_ptr<AppController> weak = weak_from_this();
    MacUpdater::update(offer.version, offer.url, offer.sha256, [weak, offer](const std::optional<std::string>& message) {
        auto self = weak.lock();
        if (!self) return;
        self->rebuildMenu();
        if (!message) return;  // quitting for the relaunch
        platform::Alert a;
        a.message = "Couldn't install the update automatically";
        a.informative = *message + "\n\nYou can download it from the support page instead.";
        a.buttons = {"Open download page", "Close"};
        if (platform::runAlert(a).button == platform::alertFirstButton) self->open(offer.url);
    });
    // Only an update under way reopens the app: a refusal has already answered with its alert,
    // and saying otherwise first would contradict it.
    if (MacUpdater::busy())
        notify("update", std::string(Kind::appName),
               "Updating to version " + offer.version + " — the app reopens in a few seconds.", "", "");
    rebuildMenu();
}

void AppController::applyDrive(const std::optional<JsonDict>& drive, const std::string& key) { MacDrive::apply(drive, key); }
