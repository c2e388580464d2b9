// The headless user interface of this platform: nothing is drawn; what would be shown is
// written to standard error, alerts answer with their cancel button.
#include "platform/Ui.h"
#include "platform/Slot.h"

#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/Widgets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

namespace platform {
namespace {

// Every line written gets the prefix, also the later lines of a multi-line text; one write, so
// that lines of other threads never fall between them.
void log(const std::string& text) {
    std::string out;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        out += "ui: " + text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::fputs(out.c_str(), stderr);
}

// The menu's golden lines, each on a line of its own after `heading`.
std::string render(const std::string& heading, const std::vector<std::string>& lines) {
    std::string out = heading;
    for (const auto& line : lines) out += "\n  " + line;
    return out;
}

// What changed from `before` to `after`, as hunks of removed ("- ") and added ("+ ") golden
// lines, each hunk headed by the line of `before` where it starts ("at line N", 1-based).
// Unchanged lines are left out (the longest common run of lines stays).
std::string menuChange(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    const size_t n = before.size(), m = after.size();
    // common[i][j]: the longest common subsequence of before[i..] and after[j..].
    std::vector<std::vector<uint32_t>> common(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            common[i][j] = before[i] == after[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    std::string out;
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && before[i] == after[j]) {
            ++i;
            ++j;
            continue;
        }
        out += "\n  at line " + std::to_string(i + 1) + ":";
        while ((i < n || j < m) && !(i < n && j < m && before[i] == after[j])) {
            if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1]))
                out += "\n  - " + before[i++];
            else
                out += "\n  + " + after[j++];
        }
    }
    return out;
}

std::string colourName(const MenuItem& item) {
    if (!item.color) return item.bold ? "bold" : "plain";
    switch (item.color->system) {
    case SystemColor::Label: return "label";
    case SystemColor::SecondaryLabel: return "secondary";
    case SystemColor::TertiaryLabel: return "tertiary";
    case SystemColor::Red: return "red";
    case SystemColor::Orange: return "orange";
    case SystemColor::Yellow: return "yellow";
    case SystemColor::Green: return "green";
    case SystemColor::Blue: return "blue";
    case SystemColor::Gray: return "gray";
    // Window colours: a menu item never carries one; printed by value like a fixed colour.
    case SystemColor::Text:
    case SystemColor::Link:
    case SystemColor::ControlAccent:
    case SystemColor::TextBackground:
    case SystemColor::ControlBackground:
    case SystemColor::Separator:
    case SystemColor::None: break;
    }
    auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", byte(item.color->rgb.r), byte(item.color->rgb.g),
                  byte(item.color->rgb.b));
    return buf;
}

void describe(const Menu& menu, int depth, std::vector<std::string>& out) {
    for (const auto& item : menu.items) {
        std::string d = std::to_string(depth);
        if (item.separator) {
            out.push_back(d + "|----");
            continue;
        }
        bool enabled = item.submenu ? item.enabled : item.clickable();
        std::string check = item.state == ItemState::On ? "✓" : item.state == ItemState::Mixed ? "mixed" : "-";
        std::string action = item.actionName.empty() ? (item.action ? "?" : "-") : item.actionName;
        std::string represented = item.represented.is_null() ? "-" : item.represented.dump();
        out.push_back(d + "|" + item.title + "|" + colourName(item) + "|" + (enabled ? "enabled" : "disabled") + "|" +
                      check + "|" + action + "|" + represented);
        if (item.submenu) describe(*item.submenu, depth + 1, out);
    }
}

// The pieces of an environment variable between "|" characters; empty pieces only when asked.
std::vector<std::string> barSeparated(const char* variable, bool keepEmpty) {
    const char* v = std::getenv(variable);
    std::vector<std::string> out;
    std::string all = v ? v : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t bar = all.find('|', start);
        if (bar == std::string::npos) bar = all.size();
        if (bar > start || keepEmpty) out.push_back(all.substr(start, bar - start));
        start = bar + 1;
    }
    return out;
}

// Scripted runs only: QV_HEADLESS_CLICK names a menu item that is picked once, a second after
// the owner installs its click handler; the status item is then clicked every 5 s so that the
// terminal shows the menu whenever it changes. Several titles separated by "|" are picked in
// turn, each at the first look that finds it clickable. Unset, nothing is ever clicked.
std::vector<std::string> headlessClicks() { return barSeparated("QV_HEADLESS_CLICK", false); }

// Scripted runs only: QV_HEADLESS_LOOK=1 clicks the status item a second after launch and every
// 5 s, as QV_HEADLESS_CLICK does, without picking anything: the terminal shows the menu at start
// and whenever it changes.
bool headlessLooks() {
    const char* v = std::getenv("QV_HEADLESS_LOOK");
    return v && std::string(v) == "1";
}

// Scripted runs only: QV_HEADLESS_FIELDS holds the texts typed into the text fields of every
// alert, in order, separated by "|" (password fields stay empty).
std::vector<std::string> headlessFields() { return barSeparated("QV_HEADLESS_FIELDS", true); }

// Scripted runs only: QV_HEADLESS_ANSWER names the button that alerts holding it are answered with
// (in place of "Cancel"); of several, separated by "|", the first one an alert holds.
std::vector<std::string> headlessAnswers() { return barSeparated("QV_HEADLESS_ANSWER", false); }

const MenuItem* findTitled(const Menu& menu, const std::string& title) {
    for (const auto& item : menu.items) {
        if (!item.separator && item.title == title) return &item;
        if (item.submenu)
            if (auto f = findTitled(*item.submenu, title)) return f;
    }
    return nullptr;
}

class HeadlessStatusItem : public StatusItem, public std::enable_shared_from_this<HeadlessStatusItem> {
public:
    void setTitle(const std::string& title) override { note("title", title); }
    void setImage(const std::optional<StatusImage>& image) override {
        note("image", !image ? std::string("none") : image->symbol.empty() ? image->file : image->symbol);
    }
    void setTint(const std::optional<UiColor>&) override {}
    void setToolTip(const std::string& text) override { note("tooltip", text); }
    // The whole menu the first time; later only what changed, and nothing when nothing did
    // (the scripted looks rebuild it every 5 s).
    void setMenu(const Menu& menu) override {
        std::vector<std::string> lines = describeMenu(menu);
        std::lock_guard<std::mutex> g(lock_);
        if (shownMenu_ && *shownMenu_ == lines) return;
        if (!shownMenu_)
            log(render("status item menu:", lines));
        else
            log("status item menu changed:" + menuChange(*shownMenu_, lines));
        shownMenu_ = std::move(lines);
    }
    void setOnClick(std::function<void()> handler) override {
        std::vector<std::string> picks = headlessClicks();
        {
            std::lock_guard<std::mutex> g(lock_);
            onClick_ = std::move(handler);
            if ((picks.empty() && !headlessLooks()) || scripted_ || !onClick_) return;
            scripted_ = true;
            picks_.assign(picks.begin(), picks.end());
        }
        std::weak_ptr<HeadlessStatusItem> weak = weak_from_this();
        auto& d = dispatch();
        d.main().after(1.0, [weak] {
            if (auto self = weak.lock()) self->look(true);
        });
        peek_ = d.timer(d.main(), 6.0, 5.0, [weak] {
            if (auto self = weak.lock()) self->look(false);
        });
    }
    void popUp(const Menu& menu) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            popped_ = menu;
        }
        setMenu(menu);
    }
    bool hasButton() const override { return true; }
    // The scripted looks are right clicks: they always ask for the menu.
    std::optional<ClickEvent> currentEvent() const override {
        std::lock_guard<std::mutex> g(lock_);
        return inClick_ ? std::optional<ClickEvent>(ClickEvent{true, false}) : std::nullopt;
    }

private:
    // Clicks the status item and picks the next scripted title when the menu offers it (the
    // first look says so when it does not).
    void look(bool first) {
        std::optional<Menu> menu = clickNow();
        std::string pick;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (picks_.empty()) return;
            pick = picks_.front();
        }
        const MenuItem* item = menu ? findTitled(*menu, pick) : nullptr;
        if (!item || !item->clickable()) {
            if (first) log("headless click: no item \"" + pick + "\"");
            return;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            picks_.pop_front();
        }
        log("headless click: " + pick);
        auto action = item->action;
        auto represented = item->represented;
        action(represented);
    }

    // Runs the click handler; the menu it popped up.
    std::optional<Menu> clickNow() {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> g(lock_);
            handler = onClick_;
            popped_.reset();
            inClick_ = true;
        }
        if (handler) handler();
        std::lock_guard<std::mutex> g(lock_);
        inClick_ = false;
        return popped_;
    }

    // Logs a property only when it changes: menus are rebuilt every few seconds.
    void note(const std::string& what, const std::string& value) {
        std::lock_guard<std::mutex> g(lock_);
        auto& last = last_[what];
        if (last == value) return;
        last = value;
        log("status item " + what + ": " + value);
    }
    mutable std::mutex lock_;
    std::map<std::string, std::string> last_;
    std::optional<std::vector<std::string>> shownMenu_;  // as last printed
    bool inClick_ = false;
    std::function<void()> onClick_;
    std::optional<Menu> popped_;
    bool scripted_ = false;
    std::deque<std::string> picks_;
    std::shared_ptr<Timer> peek_;
};

class HeadlessUi : public Ui {
public:
    std::shared_ptr<StatusItem> makeStatusItem() override { return std::make_shared<HeadlessStatusItem>(); }

    AlertAnswer runModal(const Alert& alert) override {
        std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
        log("alert: " + alert.message + (alert.informative.empty() ? "" : " — " + alert.informative));
        // The cancel button, else the last one (the one that changes least).
        size_t pick = buttons.size() - 1;
        for (size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == "Cancel") pick = i;
        bool answered = false;
        for (const auto& answer : headlessAnswers())
            for (size_t i = 0; !answered && i < buttons.size(); ++i)
                if (buttons[i] == answer) {
                    pick = i;
                    answered = true;
                }
        AlertAnswer a;
        a.button = alertFirstButton + static_cast<int>(pick);
        const std::vector<std::string> typed = headlessFields();
        size_t nextTyped = 0;
        for (const auto& f : alert.fields) {
            bool popUp = f.kind == AlertField::Kind::PopUp;
            int sel = popUp ? f.selected : -1;
            a.selected.push_back(sel);
            if (popUp)
                a.values.push_back(sel >= 0 && sel < static_cast<int>(f.choices.size()) ? f.choices[sel] : "");
            else if (f.kind == AlertField::Kind::Text && nextTyped < typed.size())
                a.values.push_back(typed[nextTyped++]);
            else
                a.values.push_back(f.kind == AlertField::Kind::Secure ? std::string() : f.text);
        }
        log("alert answered: " + buttons[pick]);
        return a;
    }

    void requestNotificationPermission(bool, bool, std::function<void(bool)> done) override {
        if (done) dispatch().main().async([done] { done(true); });
    }
    void addNotification(const UserNotification& n, std::function<void(bool)> done) override {
        log("notification: " + n.title + (n.body.empty() ? "" : " — " + n.body));
        if (done) dispatch().main().async([done] { done(true); });
    }
    void removeDeliveredNotifications(const std::vector<std::string>&) override {}
    void removePendingNotifications(const std::vector<std::string>&) override {}
    void setNotificationResponseHandler(std::function<void(const NotificationResponse&)>) override {}

    bool openURL(const std::string& url) override {
        log("open " + url);
        return true;
    }

    void windowOrderedFront(const std::shared_ptr<UiWindow>& window, bool makeKey) override {
        bool wasOn = isOnScreen(*window);
        Ui::windowOrderedFront(window, makeKey);
        if (!wasOn) log("window: " + window->title);
    }
    bool registerLoginItem(std::string* error) override {
        if (error) *error = "login items are not available on this platform";
        return false;
    }

    ActivationPolicy activationPolicy() const override {
        std::lock_guard<std::mutex> g(lock_);
        return policy_;
    }
    void setActivationPolicy(ActivationPolicy policy) override {
        std::lock_guard<std::mutex> g(lock_);
        policy_ = policy;
    }
    void activate() override {}

    void setTerminateHandlers(std::function<TerminateReply()> should, std::function<void()> will) override {
        std::lock_guard<std::mutex> g(lock_);
        should_ = std::move(should);
        will_ = std::move(will);
    }
    void terminate() override {
        std::function<TerminateReply()> should;
        std::function<void()> will;
        {
            std::lock_guard<std::mutex> g(lock_);
            should = should_;
            will = will_;
        }
        if (should && should() != TerminateReply::Now) return;
        if (will) will();
        dispatch().stopMainLoop();
    }

private:
    mutable std::mutex lock_;
    ActivationPolicy policy_ = ActivationPolicy::Regular;
    std::function<TerminateReply()> should_;
    std::function<void()> will_;
};

} // namespace

std::vector<std::string> describeMenu(const Menu& menu) {
    std::vector<std::string> out;
    describe(menu, 0, out);
    return out;
}

Ui& ui() {
    return slotOf<Ui>().get([] { return makeHeadlessUi(); });
}

std::shared_ptr<Ui> setUi(std::shared_ptr<Ui> u) {
    return slotOf<Ui>().set(std::move(u));
}

std::shared_ptr<Ui> makeHeadlessUi() { return std::make_shared<HeadlessUi>(); }

namespace {

void collectTexts(const Widget& w, std::string& out) {
    if (w.kind == Widget::Kind::Label && !w.text.empty()) out += (out.empty() ? "" : " | ") + w.text;
    for (const auto& c : w.children) collectTexts(c, out);
}

} // namespace

void Ui::runModalWindow(const WidgetWindow& window) {
    std::string texts;
    collectTexts(window.content, texts);
    std::vector<const Widget*> buttons;
    window.content.buttons(buttons);
    const Widget* pick = nullptr;
    for (const char* key : {"\x1b", "\r"}) {
        for (auto b : buttons)
            if (!pick && b->keyEquivalent == key && b->action) pick = b;
    }
    for (auto b : buttons)
        if (!pick && b->action) pick = b;
    log("window: " + texts);
    if (!pick) return;
    log("window answered: " + pick->text);
    pick->action();
}

// ---- ordinary windows ----

void Ui::windowOrderedFront(const std::shared_ptr<UiWindow>& window, bool makeKey) {
    std::lock_guard<std::mutex> g(windowsLock_);
    std::erase_if(onScreen_, [&](const std::weak_ptr<UiWindow>& w) {
        auto s = w.lock();
        return !s || s == window;
    });
    onScreen_.push_back(window);
    if (makeKey) key_ = window;
}

void Ui::windowOrderedOut(const UiWindow& window) {
    std::lock_guard<std::mutex> g(windowsLock_);
    std::erase_if(onScreen_, [&](const std::weak_ptr<UiWindow>& w) {
        auto s = w.lock();
        return !s || s.get() == &window;
    });
    if (key_.lock().get() == &window) {
        key_.reset();
        // The front window that remains becomes key.
        if (!onScreen_.empty()) key_ = onScreen_.back();
    }
}

bool Ui::isOnScreen(const UiWindow& window) const {
    std::lock_guard<std::mutex> g(windowsLock_);
    for (const auto& w : onScreen_)
        if (w.lock().get() == &window) return true;
    return false;
}

std::vector<std::shared_ptr<UiWindow>> Ui::onScreenWindows() const {
    std::lock_guard<std::mutex> g(windowsLock_);
    std::vector<std::shared_ptr<UiWindow>> out;
    for (auto it = onScreen_.rbegin(); it != onScreen_.rend(); ++it)
        if (auto s = it->lock()) out.push_back(s);
    return out;
}

std::shared_ptr<UiWindow> Ui::keyWindow() const {
    std::lock_guard<std::mutex> g(windowsLock_);
    return key_.lock();
}

void Ui::popUpMenu(const Menu& menu, View&, double, double) {
    log(render("pop-up menu:", describeMenu(menu)));
}

void Ui::runOpenPanel(const OpenPanel& panel, std::function<void(std::optional<std::string>)> done) {
    log("open panel: " + panel.message + " (cancelled)");
    if (done) dispatch().main().async([done] { done(std::nullopt); });
}

void Ui::beginSheet(UiWindow&, const Alert& alert, std::function<void(const AlertAnswer&)> done) {
    AlertAnswer a = runModal(alert);
    if (done) dispatch().main().async([done, a] { done(a); });
}

void Ui::setPasteboardString(const std::string& text) {
    std::lock_guard<std::mutex> g(windowsLock_);
    pasteboard_ = text;
}

std::string Ui::pasteboardString() const {
    std::lock_guard<std::mutex> g(windowsLock_);
    return pasteboard_;
}

AlertAnswer runAlert(const Alert& alert) {
    Ui& u = ui();
    if (alert.activation == AlertActivation::RegularPolicy) {
        ActivationPolicy before = u.activationPolicy();
        u.setActivationPolicy(ActivationPolicy::Regular);
        u.activate();
        AlertAnswer a = u.runModal(alert);
        u.setActivationPolicy(before);
        return a;
    }
    if (alert.activation == AlertActivation::ActivateOnly) u.activate();
    return u.runModal(alert);
}

std::optional<std::string> askSecret(const std::string& title, const std::string& prompt) {
    std::optional<std::string> typed;
    auto ask = [&] {
        Alert a;
        a.message = title;
        a.informative = prompt;
        AlertField f;
        f.kind = AlertField::Kind::Secure;
        f.width = 260;
        f.height = 24;
        f.focused = true;
        a.fields.push_back(f);
        a.buttons = {"OK", "Cancel"};
        a.activation = AlertActivation::RegularPolicy;
        AlertAnswer answer = runAlert(a);
        if (answer.button == alertFirstButton) typed = answer.values.empty() ? std::string() : answer.values[0];
    };
    if (dispatch().isMainThread())
        ask();
    else
        dispatch().main().sync(ask);
    return typed;
}

void notifyNow(const std::string& title, const std::string& body) {
    dispatch().main().async([title, body] {
        UserNotification n;
        n.identifier = crypto::uuid();
        n.title = title;
        n.body = body;
        ui().addNotification(n);
    });
}

} // namespace platform
