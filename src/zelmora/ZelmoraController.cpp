#include "zelmora/ZelmoraController.h"

#include "main/Brand.h"
#include "main/Config.h"
#include "main/Kind.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/HttpTransport.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"
#include "platform/Ui.h"
#include "zelmora/Zelmora.h"

using platform::Menu;
using platform::MenuItem;

namespace {

// An answer that shows nothing (blank or zero-width characters only) is no code.
bool noCode(const std::optional<std::string>& answer) { return !answer || platform::isBlankText(*answer); }

// What the menu and the icon show, read afresh each time.
enum class Look { NotEnrolled, NotInstalled, Live, Learning, Failing };

Look currentLook(const Zelmora::Fields& f) {
    if (!Zelmora::enrolled()) return Look::NotEnrolled;
    if (!Zelmora::serviceInstalled()) return Look::NotInstalled;
    if (!f.lastOk) return Look::Failing;
    return f.mode == "live" ? Look::Live : Look::Learning;
}

} // namespace

ZelmoraController::ZelmoraController() : statusItem_(platform::ui().makeStatusItem()) {}

ZelmoraController::~ZelmoraController() {
    if (refresh_) refresh_->cancel();
    for (auto t : observers_) platform::notificationCenter().remove(t);
}

std::string ZelmoraController::dashboardHost() {
    std::string s(Kind::defaultServer);
    if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    if (auto at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
    if (!s.empty() && s[0] != '[') s = s.substr(0, s.find(':'));
    return s;
}

void ZelmoraController::applicationDidFinishLaunching() {
    // A tray that was killed left its private folders behind, with the keys, scripts, passwords
    // and codes they held; nothing of this user's is using them before the tray runs.
    platform::sweepPrivateFolders();
    Brand::loadCache();
    platform::ui().requestNotificationPermission(true, true, [](bool) {});
    if (platform::systemInfo().osVersion().major >= 13) platform::ui().registerLoginItem();
    statusItem_->setToolTip("Zelmora");

    Zelmora::shared().loadStateForUi();
    rebuildMenu();
    refreshIcon();

    std::weak_ptr<ZelmoraController> weak = weak_from_this();
    auto onChange = [weak] {
        if (auto self = weak.lock()) self->stateChanged();
    };
    observers_.push_back(platform::notificationCenter().observe(Zelmora::changed, onChange));
    observers_.push_back(platform::notificationCenter().observe(Brand::changed, onChange));

    auto& d = platform::dispatch();
    refresh_ = d.timer(d.main(), 5.0, 5.0, [weak] {
        if (auto self = weak.lock()) {
            Zelmora::shared().loadStateForUi();
            self->rebuildMenu();
            self->refreshIcon();
        }
    });

    if (!Zelmora::enrolled()) {
        d.main().after(0.8, [weak] {
            if (auto self = weak.lock()) self->showEnrol();
        });
    }
}

void ZelmoraController::stateChanged() {
    rebuildMenu();
    refreshIcon();
}

void ZelmoraController::rebuildMenu() {
    Zelmora::Fields f = Zelmora::shared().fields();
    Look look = currentLook(f);
    std::weak_ptr<ZelmoraController> weak = weak_from_this();
    auto act = [weak](void (ZelmoraController::*method)()) {
        return [weak, method](const nlohmann::json&) {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };

    Menu menu;
    menu.add(MenuItem::label(Brand::company()));
    std::string status;
    switch (look) {
    case Look::NotEnrolled: status = "Not set up — click Set up Zelmora"; break;
    case Look::NotInstalled: status = "Almost there — click Finish setup"; break;
    case Look::Live:
        status = f.stripEnabled ? "Live — admin rights managed & removed" : "Live — admin rights managed";
        break;
    case Look::Learning: status = "Learning — watching, nothing enforced yet"; break;
    case Look::Failing: status = f.lastError.empty() ? "Checking…" : f.lastError; break;
    }
    menu.add(MenuItem::label(status));
    menu.separator();
    if (look == Look::NotEnrolled) {
        menu.add(MenuItem::make("Set up Zelmora…", act(&ZelmoraController::showEnrol)));
    } else if (look == Look::NotInstalled) {
        menu.add(MenuItem::make("Finish setup…", act(&ZelmoraController::finishSetup)));
    } else {
        if (f.pending > 0)
            menu.add(MenuItem::label(std::to_string(f.pending) + " request" + (f.pending == 1 ? "" : "s") +
                                     " awaiting approval in your portal"));
        menu.add(MenuItem::make("Check now", act(&ZelmoraController::checkNow)));
        menu.add(MenuItem::make("Open my portal…", act(&ZelmoraController::openPortal)));
    }
    menu.separator();
    menu.add(MenuItem::label("Zelmora " + std::string(Kind::version)));
    statusItem_->setMenu(menu);
}

void ZelmoraController::refreshIcon() {
    if (!statusItem_->hasButton()) return;
    Look look = currentLook(Zelmora::shared().fields());
    platform::StatusImage image;
    image.pointSize = 15;
    image.weight = platform::SymbolWeight::Semibold;
    image.isTemplate = true;
    image.accessibilityDescription = "Zelmora";
    platform::UiColor tint = platform::UiColor::named(platform::SystemColor::SecondaryLabel);
    if (look == Look::Live) {
        image.symbol = "lock.shield.fill";
        tint = platform::UiColor::fixed(Brand::accent().value_or(platform::Color::rgb255(37, 99, 235)));
    } else if (look == Look::Learning) {
        image.symbol = "lock.shield";
    } else {
        image.symbol = "exclamationmark.shield";
    }
    statusItem_->setImage(image);
    statusItem_->setTint(tint);
}

std::optional<std::string> ZelmoraController::askForCode() {
    return askText("Set up Zelmora",
                   "Enter the setup code from your Zelmora dashboard (" + dashboardHost() + ").", false);
}

void ZelmoraController::showEnrol() {
    auto code = askForCode();
    if (noCode(code)) return;
    Zelmora::setToken(*code);
    rebuildMenu();
    refreshIcon();
    finishSetup();
}

void ZelmoraController::finishSetup() {
    std::string code = Zelmora::token();
    while (code.empty()) {
        auto answer = askForCode();
        if (noCode(answer)) return;
        Zelmora::setToken(*answer);
        rebuildMenu();
        refreshIcon();
        code = Zelmora::token();
    }
    std::weak_ptr<ZelmoraController> weak = weak_from_this();
    platform::dispatch().global().async([weak, code] {
        if (weak.expired()) return;
        std::string result = Zelmora::shared().installFromTray(code);
        platform::dispatch().main().async([weak, result] {
            auto self = weak.lock();
            if (!self) return;
            if (result.empty())
                self->notify("Zelmora is managing admin rights on this Mac",
                             "It starts in Learning mode — switch it to Live from your portal.");
            else
                self->alert("Couldn’t finish setting up", result);
            Zelmora::shared().loadStateForUi();
            self->rebuildMenu();
            self->refreshIcon();
        });
    });
}

void ZelmoraController::checkNow() { Zelmora::shared().checkinNow(); }

void ZelmoraController::openPortal() {
    std::string url = Config::server() + "/zelmora/app";
    // Only web addresses are opened: the server address is a writable setting.
    if (!platform::isValidUrl(url) || !platform::isWebUrl(url)) return;
    platform::ui().openURL(url);
}

std::optional<std::string> ZelmoraController::askText(const std::string& title, const std::string& prompt,
                                                      bool secure) {
    auto& d = platform::dispatch();
    if (!d.isMainThread()) {
        std::optional<std::string> out;
        d.main().sync([&] { out = askText(title, prompt, secure); });
        return out;
    }
    platform::Alert a;
    a.message = title;
    a.informative = prompt;
    a.buttons = {"OK", "Cancel"};
    platform::AlertField field;
    field.kind = secure ? platform::AlertField::Kind::Secure : platform::AlertField::Kind::Text;
    field.width = 280;
    field.height = 24;
    field.focused = true;
    a.fields.push_back(field);
    a.activation = platform::AlertActivation::RegularPolicy;
    auto answer = platform::runAlert(a);
    if (answer.button != platform::alertFirstButton) return std::nullopt;
    return platform::trimWhitespace(answer.values.empty() ? std::string() : answer.values[0]);
}

void ZelmoraController::alert(const std::string& title, const std::string& text) {
    platform::dispatch().main().async([title, text] {
        platform::Alert a;
        a.message = title;
        a.informative = text;
        a.buttons = {"OK"};
        a.activation = platform::AlertActivation::RegularPolicy;
        platform::runAlert(a);
    });
}

void ZelmoraController::notify(const std::string& title, const std::string& body) {
    platform::UserNotification n;
    n.identifier = platform::crypto::uuid();
    n.title = title;
    n.body = body;
    n.sound = false;
    platform::ui().addNotification(n);
}
