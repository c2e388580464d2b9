#include "support/UiDriver.h"

#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qvtest {

using namespace platform;

// ---- FakeStatusItem ----

void FakeStatusItem::setTitle(const std::string& title) {
    std::lock_guard<std::mutex> g(lock_);
    title_ = title;
}
void FakeStatusItem::setImage(const std::optional<StatusImage>& image) {
    std::lock_guard<std::mutex> g(lock_);
    if (hasButton_) image_ = image;
}
void FakeStatusItem::setTint(const std::optional<UiColor>& tint) {
    std::lock_guard<std::mutex> g(lock_);
    if (hasButton_) tint_ = tint;
}
void FakeStatusItem::setToolTip(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    toolTip_ = text;
}
void FakeStatusItem::setMenu(const Menu& menu) {
    std::lock_guard<std::mutex> g(lock_);
    menu_ = menu;
    ++menuSets_;
}
void FakeStatusItem::setOnClick(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(lock_);
    onClick_ = std::move(handler);
}
void FakeStatusItem::popUp(const Menu& menu) {
    std::lock_guard<std::mutex> g(lock_);
    popped_ = menu;
}
bool FakeStatusItem::hasButton() const {
    std::lock_guard<std::mutex> g(lock_);
    return hasButton_;
}
void FakeStatusItem::setHasButton(bool has) {
    std::lock_guard<std::mutex> g(lock_);
    hasButton_ = has;
}
std::string FakeStatusItem::title() const {
    std::lock_guard<std::mutex> g(lock_);
    return title_;
}
std::optional<StatusImage> FakeStatusItem::image() const {
    std::lock_guard<std::mutex> g(lock_);
    return image_;
}
std::optional<UiColor> FakeStatusItem::tint() const {
    std::lock_guard<std::mutex> g(lock_);
    return tint_;
}
std::string FakeStatusItem::toolTip() const {
    std::lock_guard<std::mutex> g(lock_);
    return toolTip_;
}
std::optional<Menu> FakeStatusItem::menu() const {
    std::lock_guard<std::mutex> g(lock_);
    return menu_;
}
int FakeStatusItem::menuSets() const {
    std::lock_guard<std::mutex> g(lock_);
    return menuSets_;
}
std::optional<Menu> FakeStatusItem::click() {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        handler = onClick_;
        popped_.reset();
    }
    if (handler) handler();
    std::lock_guard<std::mutex> g(lock_);
    if (popped_) {
        auto m = std::move(popped_);
        popped_.reset();
        return m;
    }
    return menu_;
}

// ---- UiDriver ----

std::shared_ptr<UiDriver> UiDriver::install() {
    std::shared_ptr<UiDriver> d(new UiDriver);
    // The platform slot does not own the driver: the test does, and releasing it puts the
    // previous Ui back.
    d->previous_ = setUi(std::shared_ptr<Ui>(std::shared_ptr<void>(), d.get()));
    return d;
}

UiDriver::~UiDriver() { setUi(previous_); }

size_t UiDriver::statusItemCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<size_t>(std::count_if(items_.begin(), items_.end(), [](auto& w) { return !w.expired(); }));
}

std::shared_ptr<FakeStatusItem> UiDriver::statusItem(size_t index) const {
    std::lock_guard<std::mutex> g(lock_);
    size_t i = 0;
    for (auto& w : items_) {
        auto s = w.lock();
        if (!s) continue;
        if (i++ == index) return s;
    }
    return nullptr;
}

std::string UiDriver::statusTitle() const {
    auto s = statusItem();
    return s ? s->title() : std::string();
}
std::string UiDriver::statusToolTip() const {
    auto s = statusItem();
    return s ? s->toolTip() : std::string();
}
std::optional<StatusImage> UiDriver::statusImage() const {
    auto s = statusItem();
    return s ? s->image() : std::nullopt;
}
std::optional<UiColor> UiDriver::statusTint() const {
    auto s = statusItem();
    return s ? s->tint() : std::nullopt;
}

std::optional<Menu> UiDriver::openMenu(size_t item) {
    auto s = statusItem(item);
    if (!s) return std::nullopt;
    return s->click();
}

std::vector<std::string> UiDriver::menuTitles(size_t item) {
    std::vector<std::string> out;
    auto m = openMenu(item);
    if (!m) return out;
    for (const auto& i : m->items) out.push_back(i.separator ? "----" : i.title);
    return out;
}

const MenuItem* UiDriver::find(const Menu& menu, const std::vector<std::string>& path) {
    const Menu* level = &menu;
    const MenuItem* found = nullptr;
    for (size_t p = 0; p < path.size(); ++p) {
        if (!level) return nullptr;
        found = nullptr;
        for (const auto& i : level->items)
            if (!i.separator && i.title == path[p]) {
                found = &i;
                break;
            }
        if (!found) return nullptr;
        level = found->submenu.get();
    }
    return found;
}

bool UiDriver::click(const std::vector<std::string>& path, size_t item) {
    auto m = openMenu(item);
    if (!m) return false;
    const MenuItem* i = find(*m, path);
    if (!i || !i->clickable()) return false;
    auto action = i->action;
    auto represented = i->represented;
    action(represented);
    return true;
}

void UiDriver::answerNextAlert(int button, std::vector<std::string> values) {
    AlertAnswer a;
    a.button = button;
    a.values = std::move(values);
    answerNextAlert(std::move(a));
}

void UiDriver::answerNextAlert(AlertAnswer answer) {
    std::lock_guard<std::mutex> g(lock_);
    answers_.push_back(std::move(answer));
}

void UiDriver::setAlertHandler(std::function<std::optional<AlertAnswer>(const Alert&)> handler) {
    std::lock_guard<std::mutex> g(lock_);
    alertHandler_ = std::move(handler);
}

void UiDriver::allowUnscriptedAlerts(bool allow) {
    std::lock_guard<std::mutex> g(lock_);
    allowUnscripted_ = allow;
}

std::vector<Alert> UiDriver::alerts() const {
    std::lock_guard<std::mutex> g(lock_);
    return alerts_;
}

size_t UiDriver::pendingAlertAnswers() const {
    std::lock_guard<std::mutex> g(lock_);
    return answers_.size();
}

AlertAnswer UiDriver::runModal(const Alert& alert) {
    std::optional<AlertAnswer> answer;
    std::function<std::optional<AlertAnswer>(const Alert&)> handler;
    bool allow;
    {
        std::lock_guard<std::mutex> g(lock_);
        alerts_.push_back(alert);
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
        handler = alertHandler_;
        allow = allowUnscripted_;
    }
    if (!answer && handler) answer = handler(alert);
    if (!answer) {
        if (!allow) ADD_FAILURE() << "unscripted alert: " << alert.message;
        AlertAnswer a;
        size_t n = alert.buttons.empty() ? 1 : alert.buttons.size();
        size_t pick = n - 1;
        for (size_t i = 0; i < alert.buttons.size(); ++i)
            if (alert.buttons[i] == "Cancel") pick = i;
        a.button = alertFirstButton + static_cast<int>(pick);
        answer = a;
    }
    // Fill the values the test left out from the fields' initial contents.
    for (size_t i = answer->values.size(); i < alert.fields.size(); ++i) {
        const auto& f = alert.fields[i];
        if (f.kind == AlertField::Kind::PopUp)
            answer->values.push_back(f.selected >= 0 && f.selected < static_cast<int>(f.choices.size())
                                         ? f.choices[f.selected]
                                         : "");
        else
            answer->values.push_back(f.text);
    }
    for (size_t i = answer->selected.size(); i < alert.fields.size(); ++i) {
        const auto& f = alert.fields[i];
        int sel = -1;
        if (f.kind == AlertField::Kind::PopUp) {
            sel = f.selected;
            auto it = std::find(f.choices.begin(), f.choices.end(), answer->values[i]);
            if (it != f.choices.end()) sel = static_cast<int>(it - f.choices.begin());
        }
        answer->selected.push_back(sel);
    }
    return *answer;
}

void UiDriver::setNotificationPermission(bool granted) {
    std::lock_guard<std::mutex> g(lock_);
    permission_ = granted;
}

int UiDriver::permissionRequests() const {
    std::lock_guard<std::mutex> g(lock_);
    return permissionRequests_;
}

std::vector<UserNotification> UiDriver::posted() const {
    std::lock_guard<std::mutex> g(lock_);
    return posted_;
}
std::vector<UserNotification> UiDriver::delivered() const {
    std::lock_guard<std::mutex> g(lock_);
    return delivered_;
}
std::vector<UserNotification> UiDriver::refused() const {
    std::lock_guard<std::mutex> g(lock_);
    return refused_;
}
std::vector<std::string> UiDriver::withdrawnDelivered() const {
    std::lock_guard<std::mutex> g(lock_);
    return withdrawnDelivered_;
}
std::vector<std::string> UiDriver::withdrawnPending() const {
    std::lock_guard<std::mutex> g(lock_);
    return withdrawnPending_;
}

void UiDriver::requestNotificationPermission(bool, bool, std::function<void(bool)> done) {
    bool granted;
    {
        std::lock_guard<std::mutex> g(lock_);
        ++permissionRequests_;
        authorized_ = permission_;
        granted = authorized_;
    }
    if (done) dispatch().main().async([done, granted] { done(granted); });
}

void UiDriver::addNotification(const UserNotification& n, std::function<void(bool)> done) {
    bool ok;
    {
        std::lock_guard<std::mutex> g(lock_);
        ok = authorized_;
        if (ok) {
            posted_.push_back(n);
            // A new notification with the identifier of a delivered one replaces it.
            std::erase_if(delivered_, [&](const UserNotification& d) { return d.identifier == n.identifier; });
            delivered_.push_back(n);
        } else {
            refused_.push_back(n);
        }
    }
    if (done) dispatch().main().async([done, ok] { done(ok); });
}

void UiDriver::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& id : identifiers) {
        withdrawnDelivered_.push_back(id);
        std::erase_if(delivered_, [&](const UserNotification& d) { return d.identifier == id; });
    }
}

void UiDriver::removePendingNotifications(const std::vector<std::string>& identifiers) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& id : identifiers) withdrawnPending_.push_back(id);
}

void UiDriver::setNotificationResponseHandler(std::function<void(const NotificationResponse&)> h) {
    std::lock_guard<std::mutex> g(lock_);
    responseHandler_ = std::move(h);
}

void UiDriver::setForegroundPresentationHandler(
    std::function<ForegroundPresentation(const platform::UserNotification&)> h) {
    std::lock_guard<std::mutex> g(lock_);
    foregroundHandler_ = std::move(h);
}

std::optional<UiDriver::ForegroundPresentation> UiDriver::presentInForeground(const platform::UserNotification& n) {
    std::function<ForegroundPresentation(const platform::UserNotification&)> handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        handler = foregroundHandler_;
    }
    if (!handler) return std::nullopt;
    return handler(n);
}

bool UiDriver::respond(const std::string& identifier, NotificationResponse::Action action) {
    NotificationResponse r;
    std::function<void(const NotificationResponse&)> handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = std::find_if(delivered_.begin(), delivered_.end(),
                               [&](const UserNotification& d) { return d.identifier == identifier; });
        if (it == delivered_.end()) return false;
        r.action = action;
        r.notification = *it;
        delivered_.erase(it);  // clicked or dismissed banners leave the list
        handler = responseHandler_;
    }
    if (handler) handler(r);
    return true;
}

bool UiDriver::clickNotification(const std::string& identifier) {
    return respond(identifier, NotificationResponse::Action::Open);
}
bool UiDriver::dismissNotification(const std::string& identifier) {
    return respond(identifier, NotificationResponse::Action::Dismiss);
}

std::vector<std::string> UiDriver::openedUrls() const {
    std::lock_guard<std::mutex> g(lock_);
    return opened_;
}
void UiDriver::setOpenUrlResult(bool ok) {
    std::lock_guard<std::mutex> g(lock_);
    openOk_ = ok;
}
bool UiDriver::openURL(const std::string& url) {
    std::lock_guard<std::mutex> g(lock_);
    opened_.push_back(url);
    return openOk_;
}

int UiDriver::loginItemRegistrations() const {
    std::lock_guard<std::mutex> g(lock_);
    return loginRegistrations_;
}
void UiDriver::setLoginItemResult(bool ok, std::string error) {
    std::lock_guard<std::mutex> g(lock_);
    loginOk_ = ok;
    loginError_ = std::move(error);
}
bool UiDriver::registerLoginItem(std::string* error) {
    std::lock_guard<std::mutex> g(lock_);
    ++loginRegistrations_;
    if (!loginOk_ && error) *error = loginError_;
    return loginOk_;
}

std::vector<ActivationPolicy> UiDriver::policyChanges() const {
    std::lock_guard<std::mutex> g(lock_);
    return policyChanges_;
}
int UiDriver::activations() const {
    std::lock_guard<std::mutex> g(lock_);
    return activations_;
}
ActivationPolicy UiDriver::activationPolicy() const {
    std::lock_guard<std::mutex> g(lock_);
    return policy_;
}
void UiDriver::setActivationPolicy(ActivationPolicy policy) {
    std::lock_guard<std::mutex> g(lock_);
    policy_ = policy;
    policyChanges_.push_back(policy);
}
void UiDriver::activate() {
    std::lock_guard<std::mutex> g(lock_);
    ++activations_;
}

void UiDriver::setTerminateHandlers(std::function<TerminateReply()> should, std::function<void()> will) {
    std::lock_guard<std::mutex> g(lock_);
    shouldTerminate_ = std::move(should);
    willTerminate_ = std::move(will);
}

int UiDriver::terminateRequests() const {
    std::lock_guard<std::mutex> g(lock_);
    return terminateRequests_;
}
bool UiDriver::terminated() const {
    std::lock_guard<std::mutex> g(lock_);
    return terminated_;
}

void UiDriver::terminate() {
    std::function<TerminateReply()> should;
    std::function<void()> will;
    {
        std::lock_guard<std::mutex> g(lock_);
        ++terminateRequests_;
        should = shouldTerminate_;
        will = willTerminate_;
    }
    if (should && should() != TerminateReply::Now) return;
    if (will) will();
    std::lock_guard<std::mutex> g(lock_);
    terminated_ = true;
}

void UiDriver::systemQuit(const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(lock_);
        quitReason_ = reason;
    }
    terminate();
    std::lock_guard<std::mutex> g(lock_);
    quitReason_.clear();
}

std::string UiDriver::quitReason() const {
    std::lock_guard<std::mutex> g(lock_);
    return quitReason_;
}

void UiDriver::observeWillPowerOff(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(lock_);
    powerOffObservers_.push_back(std::move(handler));
}

void UiDriver::powerOff() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard<std::mutex> g(lock_);
        observers = powerOffObservers_;
    }
    for (auto& o : observers)
        if (o) o();
}

std::shared_ptr<StatusItem> UiDriver::makeStatusItem() {
    auto s = std::make_shared<FakeStatusItem>();
    std::lock_guard<std::mutex> g(lock_);
    items_.push_back(s);
    return s;
}

} // namespace qvtest

namespace qvtest {

void UiDriver::deliveredNotifications(std::function<void(std::vector<UserNotification>)> done) {
    std::vector<UserNotification> copy;
    {
        std::lock_guard<std::mutex> g(lock_);
        copy = delivered_;
    }
    if (done) done(std::move(copy));
}

void UiDriver::pendingNotifications(std::function<void(std::vector<UserNotification>)> done) {
    // Everything is delivered at once: nothing ever waits.
    if (done) done({});
}

void UiDriver::pressInNextWindow(std::string buttonOrKey) {
    std::lock_guard<std::mutex> g(lock_);
    presses_.push_back(std::move(buttonOrKey));
}

std::vector<platform::WidgetWindow> UiDriver::windows() const {
    std::lock_guard<std::mutex> g(lock_);
    return windows_;
}

size_t UiDriver::pendingWindowPresses() const {
    std::lock_guard<std::mutex> g(lock_);
    return presses_.size();
}

int UiDriver::modalStops() const {
    std::lock_guard<std::mutex> g(lock_);
    return modalStops_;
}

int UiDriver::beeps() const {
    std::lock_guard<std::mutex> g(lock_);
    return beeps_;
}

void UiDriver::stopModal() {
    std::lock_guard<std::mutex> g(lock_);
    ++modalStops_;
    if (!modalStack_.empty()) modalStack_.back() = true;
}

void UiDriver::beep() {
    std::lock_guard<std::mutex> g(lock_);
    ++beeps_;
}

void UiDriver::runModalWindow(const platform::WidgetWindow& window) {
    using platform::Widget;
    size_t depth;
    bool allow;
    {
        std::lock_guard<std::mutex> g(lock_);
        windows_.push_back(window);
        modalStack_.push_back(false);
        depth = modalStack_.size();
        allow = allowUnscripted_;
    }
    std::vector<const Widget*> buttons;
    window.content.buttons(buttons);
    auto pressed = [&](const std::string& what) -> const Widget* {
        for (auto b : buttons)
            if (b->text == what || (!b->name.empty() && b->name == what) ||
                (!b->keyEquivalent.empty() && b->keyEquivalent == what))
                return b;
        return nullptr;
    };
    auto ended = [&] {
        std::lock_guard<std::mutex> g(lock_);
        return modalStack_.size() >= depth && modalStack_[depth - 1];
    };
    for (int guard = 0; !ended() && guard < 100; ++guard) {
        std::optional<std::string> press;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!presses_.empty()) {
                press = presses_.front();
                presses_.pop_front();
            }
        }
        const Widget* b = nullptr;
        if (press) {
            b = pressed(*press);
        } else {
            if (!allow) ADD_FAILURE() << "unscripted modal window";
            for (const char* key : {"\x1b", "\r"})
                if (!b) b = pressed(key);
            if (!b && !buttons.empty()) b = buttons.front();
            if (!b) break;
        }
        if (b && b->action) b->action();
        if (!press && !ended()) break;  // a default press that does not end the loop
    }
    std::lock_guard<std::mutex> g(lock_);
    modalStack_.resize(depth - 1);
}

} // namespace qvtest

// ---- ordinary windows ----

namespace qvtest {

using platform::Button;
using platform::TextField;
using platform::TextView;
using platform::UiWindow;
using platform::View;

std::vector<std::string> UiDriver::openWindowTitles() const {
    std::vector<std::string> out;
    for (auto& w : onScreenWindows()) out.push_back(w->title);
    return out;
}

std::shared_ptr<UiWindow> UiDriver::window(const std::string& title) const {
    for (auto& w : onScreenWindows())
        if (w->title == title) return w;
    return nullptr;
}

std::string UiDriver::text(UiWindow& w, const std::string& identifierOrTitle) {
    auto v = w.contentView()->find(identifierOrTitle);
    return v ? v->displayText() : std::string();
}

bool UiDriver::clickView(View& v) {
    if (!v.onScreen()) return false;
    if (v.kind() == View::Kind::Button) return static_cast<Button&>(v).performClick();
    if (!v.onClick) return false;
    auto keep = v.shared_from_this();
    auto hook = v.onClick;
    hook();
    return true;
}

bool UiDriver::clickIn(UiWindow& w, const std::string& identifierOrTitle) {
    auto v = w.contentView()->find(identifierOrTitle);
    return v && clickView(*v);
}

bool UiDriver::type(View& v, const std::string& typed) {
    if (v.kind() == View::Kind::TextView) {
        auto& t = static_cast<TextView&>(v);
        if (!t.editable) return false;
        t.insertText(typed);
        if (t.onChange) t.onChange(t);
        return true;
    }
    if (v.kind() == View::Kind::TextField) {
        auto& f = static_cast<TextField&>(v);
        if (!f.editable || !f.enabled) return false;
        f.text += typed;
        if (f.onChange) f.onChange(f);
        return true;
    }
    return false;
}

bool UiDriver::select(TextView& v, const std::string& what) {
    auto at = v.plainText().find(what);
    if (at == std::string::npos) return false;
    v.setSelection({at, what.size()});
    return true;
}

bool UiDriver::pressKey(UiWindow& w, const std::string& key, bool command, bool option) {
    if (!w.isVisible()) return false;
    std::shared_ptr<Button> hit;
    w.contentView()->walk([&](View& v) {
        if (hit || v.kind() != View::Kind::Button) return;
        auto& b = static_cast<Button&>(v);
        if (b.keyEquivalent == key && b.keyCommand == command && b.enabled && b.onScreen())
            hit = std::static_pointer_cast<Button>(b.shared_from_this());
    });
    if (hit) return hit->performClick();
    auto responder = w.firstResponder();
    if (!responder || responder->window() != &w) return false;
    if (responder->kind() == View::Kind::TextView) {
        auto& t = static_cast<TextView&>(*responder);
        std::string cmd = key == "\r" ? (option ? "insertLineBreak:" : "insertNewline:")
                          : key == "\x1b" ? "cancelOperation:"
                                          : "";
        if (cmd.empty()) return type(t, key);
        if (t.onCommand && t.onCommand(t, cmd)) return true;
        if (key == "\r") return type(t, "\n");
        return false;
    }
    if (responder->kind() == View::Kind::TextField) {
        auto& f = static_cast<TextField&>(*responder);
        if (key == "\r") {
            if (!f.onSubmit || !f.enabled) return false;
            auto hook = f.onSubmit;
            hook(f);
            return true;
        }
        if (key == "\x1b") return false;
        return type(f, key);
    }
    return false;
}

bool UiDriver::clickLink(TextView& v, const std::string& targetOrText) {
    std::string link;
    for (const auto& r : v.text().runs())
        if (!r.attrs.link.empty() && (r.attrs.link == targetOrText || r.text == targetOrText)) {
            link = r.attrs.link;
            break;
        }
    if (link.empty()) return false;
    if (v.onLinkClick && v.onLinkClick(v, link)) return true;
    platform::ui().openURL(link);
    return true;
}

bool UiDriver::resize(UiWindow& w, double width, double height) {
    if (!(w.style & UiWindow::Resizable)) return false;
    w.setContentSize({std::max(width, w.minSize.width), std::max(height, w.minSize.height)});
    return true;
}

bool UiDriver::closeWindow(UiWindow& w) {
    if (!(w.style & UiWindow::Closable) || !w.isVisible()) return false;
    w.close();
    return true;
}

void UiDriver::popUpMenu(const platform::Menu& menu, View&, double, double) {
    std::lock_guard<std::mutex> g(lock_);
    popUps_.push_back(menu);
}

std::vector<platform::Menu> UiDriver::popUps() const {
    std::lock_guard<std::mutex> g(lock_);
    return popUps_;
}

bool UiDriver::pickInPopUp(const std::vector<std::string>& path) {
    platform::Menu menu;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (popUps_.empty()) return false;
        menu = popUps_.back();
    }
    const platform::MenuItem* i = find(menu, path);
    if (!i || !i->clickable()) return false;
    auto action = i->action;
    auto represented = i->represented;
    action(represented);
    return true;
}

void UiDriver::runOpenPanel(const OpenPanel& panel, std::function<void(std::optional<std::string>)> done) {
    std::lock_guard<std::mutex> g(lock_);
    panels_.push_back(panel);
    panelWaiting_.push_back(std::move(done));
}

std::vector<UiDriver::OpenPanel> UiDriver::openPanels() const {
    std::lock_guard<std::mutex> g(lock_);
    return panels_;
}

size_t UiDriver::pendingOpenPanels() const {
    std::lock_guard<std::mutex> g(lock_);
    return panelWaiting_.size();
}

bool UiDriver::answerOpenPanel(std::optional<std::string> path) {
    std::function<void(std::optional<std::string>)> done;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (panelWaiting_.empty()) return false;
        done = std::move(panelWaiting_.front());
        panelWaiting_.pop_front();
    }
    if (done) done(std::move(path));
    return true;
}

void UiDriver::beginSheet(UiWindow&, const platform::Alert& alert,
                          std::function<void(const platform::AlertAnswer&)> done) {
    std::lock_guard<std::mutex> g(lock_);
    sheets_.push_back(alert);
    sheetWaiting_.push_back(OpenSheet{alert, std::move(done)});
}

std::vector<platform::Alert> UiDriver::sheets() const {
    std::lock_guard<std::mutex> g(lock_);
    return sheets_;
}

size_t UiDriver::pendingSheets() const {
    std::lock_guard<std::mutex> g(lock_);
    return sheetWaiting_.size();
}

bool UiDriver::answerSheet(int button, std::vector<std::string> values) {
    OpenSheet sheet;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (sheetWaiting_.empty()) return false;
        sheet = std::move(sheetWaiting_.front());
        sheetWaiting_.pop_front();
    }
    platform::AlertAnswer a;
    a.button = button;
    a.values = std::move(values);
    for (size_t i = a.values.size(); i < sheet.alert.fields.size(); ++i) {
        const auto& f = sheet.alert.fields[i];
        bool popUp = f.kind == platform::AlertField::Kind::PopUp;
        a.values.push_back(popUp ? (f.selected >= 0 && f.selected < int(f.choices.size()) ? f.choices[f.selected] : "")
                                 : f.text);
    }
    for (size_t i = 0; i < sheet.alert.fields.size(); ++i) {
        const auto& f = sheet.alert.fields[i];
        int sel = -1;
        if (f.kind == platform::AlertField::Kind::PopUp) {
            auto it = std::find(f.choices.begin(), f.choices.end(), a.values[i]);
            sel = it != f.choices.end() ? int(it - f.choices.begin()) : f.selected;
        }
        a.selected.push_back(sel);
    }
    if (sheet.done) sheet.done(a);
    return true;
}

} // namespace qvtest
