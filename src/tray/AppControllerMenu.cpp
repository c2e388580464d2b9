// The status item and the menu behind it, rebuilt whole from the current state.
#include "tray/AppController.h"

#include "main/Brand.h"
#include "main/Config.h"
#include "main/Kind.h"

using platform::Menu;
using platform::MenuItem;

void AppController::applyStatusIcon() {
    if (!statusItem_ || !statusItem_->hasButton()) return;
    if (auto image = Brand::menuBarImage(18)) {
        platform::StatusImage img;
        img.file = image->path;
        img.pointSize = 18;
        img.isTemplate = false;
        statusItem_->setImage(img);
        statusItem_->setTitle("");
    } else if (!Kind::symbol.empty()) {
        platform::StatusImage img;
        img.symbol = std::string(Kind::symbol);
        img.isTemplate = true;
        img.accessibilityDescription = std::string(Kind::appName);
        statusItem_->setImage(img);
    } else {
        statusItem_->setImage(std::nullopt);
        statusItem_->setTitle("QV");
    }
    statusItem_->setToolTip(Brand::fix(std::string(Kind::appName)));
}

std::string AppController::linkOr(const std::string& key, const std::string& fallbackPath) const {
    std::string link = Json::str(links, key);
    return link.empty() ? Config::server() + fallbackPath : link;
}

std::string AppController::sgnHelpUrl() const {
    return linkOr("new", Kind::isCustomer ? "/support/new" : "/admin/qvpsa/new");
}

void AppController::statusButtonClicked() {
    rebuildMenu();
    if (statusItem_) statusItem_->popUp(currentMenu);
}

void AppController::rebuildMenu() {
    std::weak_ptr<AppController> weak = weak_from_this();
    auto act = [weak](void (AppController::*method)()) {
        return [weak, method](const nlohmann::json&) {
            if (auto self = weak.lock()) ((*self).*method)();
        };
    };
    auto item = [&](const std::string& title, void (AppController::*method)()) {
        return MenuItem::make(Brand::fix(title), act(method));
    };
    const std::string app(Kind::appName);

    Menu menu;
    if (!key_) {
        menu.add(MenuItem::label(Brand::fix(app + "  ·  Not signed in")));
        MenuItem signInItem = item(Kind::isCustomer ? "Sign in…" : "Sign In…", &AppController::signIn);
        signInItem.bold = true;
        menu.add(signInItem);
        if (Kind::isCustomer) menu.add(item("Connect with a code…", &AppController::connectWithCode));
        menu.add(item("Server…", &AppController::chooseServer));
    } else {
        menu.add(MenuItem::label(
            Brand::fix(app + "  ·  " + (userName.empty() ? std::string("Signed in") : "Signed in as " + userName))));
        menu.separator();
        Menu more;
        more.add(item("Sign Out", &AppController::signOut));
        menu.add(MenuItem::sub("More", more));
    }
    menu.separator();
    std::shared_ptr<TrayLockFeature> lock = features_.trayLock;
    menu.add(MenuItem::make(Brand::fix("Quit " + app), [lock](const nlohmann::json&) { lock->requestQuit(); }));
    currentMenu = std::move(menu);
}
