#pragma once
// The user interface of the menu-bar applications: status item, menus, modal alerts, user
// notifications, the workspace and the application object.
//
// Menus are plain data, rebuilt whole by their owner and handed over; nothing keeps a pointer
// into a menu. Everything here is called on the main thread (Dispatch::main()), and every
// callback the Ui makes (menu actions, notification responses, terminate hooks) runs there too.
//
// The Linux implementation (makeHeadlessUi) shows nothing: it logs what it would show to
// standard error, every line prefixed "ui: " (notifications included, as if permitted; a
// window's title when it comes on screen; the status item's menu whole the first time, then
// only the lines that changed), answers every alert and sheet with its cancel button (the one
// titled "Cancel", else the last), cancels open panels, opens nothing and registers no login
// item. Tests install the fake of tests/support/UiDriver.h, which lets them read the menu, click
// items, script alert answers, click or dismiss notifications, and drive the windows.
#include "platform/Window.h"

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct WidgetWindow;  // platform/Widgets.h
class UiWindow;      // platform/Widgets.h
class View;

// ---- menus ---------------------------------------------------------------------------------

struct Menu;

enum class ItemState { Off, On, Mixed };  // the check mark column

struct MenuItem {
    bool separator = false;
    std::string title;
    // A coloured (attributed) title in the standard menu font; nothing: the plain title.
    std::optional<UiColor> color;
    bool bold = false;  // the bold system font at the standard size
    bool enabled = true;
    ItemState state = ItemState::Off;
    std::shared_ptr<Menu> submenu;
    // The item's argument (address, seconds, settings key, ...), handed to the action.
    nlohmann::json represented;
    // The action's name ("openLink", "signOut", ...), for logs and tests; empty: none given.
    std::string actionName;
    std::string toolTip;
    // Runs on the main thread when the user picks the item. An item without an action is
    // shown disabled whatever `enabled` says, as the platform does.
    std::function<void(const nlohmann::json& represented)> action;

    static MenuItem makeSeparator() {
        MenuItem m;
        m.separator = true;
        m.enabled = false;
        return m;
    }
    // A disabled line of text, optionally coloured.
    static MenuItem label(std::string title, std::optional<UiColor> color = std::nullopt) {
        MenuItem m;
        m.title = std::move(title);
        m.color = color;
        m.enabled = false;
        return m;
    }
    static MenuItem make(std::string title, std::function<void(const nlohmann::json&)> action,
                         nlohmann::json represented = nullptr) {
        MenuItem m;
        m.title = std::move(title);
        m.action = std::move(action);
        m.represented = std::move(represented);
        return m;
    }
    static MenuItem sub(std::string title, Menu menu);
    // Whether picking it would run the action.
    bool clickable() const { return !separator && enabled && static_cast<bool>(action); }
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;

    Menu& add(MenuItem item) {
        items.push_back(std::move(item));
        return *this;
    }
    Menu& separator() { return add(MenuItem::makeSeparator()); }
};

inline MenuItem MenuItem::sub(std::string title, Menu menu) {
    MenuItem m;
    m.title = std::move(title);
    m.submenu = std::make_shared<Menu>(std::move(menu));
    return m;
}

// One line per item, depth first, for logs and golden files:
//   depth|title|colour|enabled|check|action|represented
// colour: plain, bold, a system colour's name (red, orange, green, secondary, ...) or #RRGGBB;
// enabled: enabled or disabled as shown; check: ✓, - or mixed; action: its name or -;
// represented: compact JSON or -. A separator is depth|----.
std::vector<std::string> describeMenu(const Menu& menu);

// ---- status item ---------------------------------------------------------------------------

// What the click on the status item was. A click without an event counts as a plain left click.
struct ClickEvent {
    bool rightMouse = false;  // a right mouse-up
    bool control = false;     // the Control key was held
};

enum class SymbolWeight { Regular, Medium, Semibold, Bold };

// The status item's image: an SF Symbols name or an image file (a brand logo).
struct StatusImage {
    std::string symbol;  // empty when `file` is used
    std::string file;
    double pointSize = 15;
    SymbolWeight weight = SymbolWeight::Regular;
    bool isTemplate = true;
    std::string accessibilityDescription;
    bool operator==(const StatusImage&) const = default;
};

// One item in the system status bar (variable length). Setting a fixed menu and setting a
// click handler are alternatives: with a click handler the owner builds a fresh menu on every
// click and shows it with popUp(), attached for that click only.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setImage(const std::optional<StatusImage>& image) = 0;
    // The button's content tint; nothing: the platform's default.
    virtual void setTint(const std::optional<UiColor>& tint) = 0;
    virtual void setToolTip(const std::string& text) = 0;
    // The menu shown on every click until replaced.
    virtual void setMenu(const Menu& menu) = 0;
    virtual void setOnClick(std::function<void()> handler) = 0;
    // Shows `menu` under the item for the current click (from within the click handler).
    virtual void popUp(const Menu& menu) = 0;
    // False when the item has no button (the image and tint calls then do nothing).
    virtual bool hasButton() const = 0;
    // The event of the click being handled; nothing outside a click.
    virtual std::optional<ClickEvent> currentEvent() const { return std::nullopt; }
};

// ---- alerts --------------------------------------------------------------------------------

enum class AlertStyle { Informational, Warning, Critical };

// One control of an alert's accessory view.
struct AlertField {
    enum class Kind { Text, Secure, PopUp, Label };
    Kind kind = Kind::Text;
    std::string placeholder;
    std::string text;                  // initial text (Text, Secure) or the label's text (Label)
    std::vector<std::string> choices;  // PopUp items
    int selected = 0;                  // PopUp: the initially selected index
    double x = 0, y = 0, width = 280, height = 24;
    bool focused = false;              // receives the keyboard focus first
};

// How the alert comes to the front. RegularPolicy: remember the activation policy, switch to
// regular and activate, run, then put the remembered policy back. ActivateOnly: activate.
enum class AlertActivation { RegularPolicy, ActivateOnly, None };

struct Alert {
    std::string message;      // bold first line
    std::string informative;  // text below it; empty: none
    std::vector<std::string> buttons;  // first answers 1000, second 1001, third 1002; none: "OK"
    AlertStyle style = AlertStyle::Warning;
    // A scrolling, read-only block of text in the accessory view (details, output).
    std::string accessoryText;
    double accessoryWidth = 0, accessoryHeight = 0;  // 0: sized by its controls
    std::vector<AlertField> fields;
    AlertActivation activation = AlertActivation::RegularPolicy;
    // At the floating window level, in front of every other application's windows.
    bool floating = false;
};

inline constexpr int alertFirstButton = 1000;
inline constexpr int alertSecondButton = 1001;
inline constexpr int alertThirdButton = 1002;

struct AlertAnswer {
    int button = alertFirstButton;
    // One entry per field, in order: the field's text (Text, Secure, Label), or the selected
    // item's title (PopUp).
    std::vector<std::string> values;
    std::vector<int> selected;  // per field: the PopUp's selected index, else -1
};

// ---- user notifications --------------------------------------------------------------------

struct UserNotification {
    std::string identifier;
    std::string title;
    std::string subtitle;
    std::string body;
    bool sound = false;
    nlohmann::json userInfo = nlohmann::json::object();
};

struct NotificationResponse {
    enum class Action { Open, Dismiss };
    Action action = Action::Open;
    UserNotification notification;
};

// ---- the application -----------------------------------------------------------------------

enum class ActivationPolicy { Regular, Accessory, Prohibited };
enum class TerminateReply { Now, Cancel };

class Ui {
public:
    virtual ~Ui() = default;

    // A new item in the system status bar; it stays until the returned object is released.
    virtual std::shared_ptr<StatusItem> makeStatusItem() = 0;

    // Runs the alert modally and returns the answer; nothing else (no activation). Callers
    // use runAlert(), which brings the application to the front as `alert.activation` says.
    virtual AlertAnswer runModal(const Alert& alert) = 0;

    // Notifications: the answer of the permission request is delivered on the main queue.
    virtual void requestNotificationPermission(bool alert, bool sound, std::function<void(bool granted)> done) = 0;
    // Delivers at once (no trigger). `done` (optional) gets whether it was accepted.
    virtual void addNotification(const UserNotification& n, std::function<void(bool ok)> done = {}) = 0;
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
    virtual void removePendingNotifications(const std::vector<std::string>& identifiers) = 0;
    // The user clicked or dismissed a notification of this application.
    virtual void setNotificationResponseHandler(std::function<void(const NotificationResponse&)> handler) = 0;
    // How a notification shows while this application is frontmost (the delegate's answer).
    struct ForegroundPresentation {
        bool banner = false;
        bool sound = false;
    };
    virtual void setForegroundPresentationHandler(
        std::function<ForegroundPresentation(const UserNotification&)> handler) {}

    // Workspace: opens the address with the default application; false when it could not.
    virtual bool openURL(const std::string& url) = 0;
    // Registers the application as a login item of the user; false (and a reason) on failure.
    virtual bool registerLoginItem(std::string* error = nullptr) = 0;

    virtual ActivationPolicy activationPolicy() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Brings the application to the front.
    virtual void activate() = 0;

    // Hooks of the application delegate. shouldTerminate answers a terminate request (Now when
    // unset); willTerminate runs right before the application ends.
    virtual void setTerminateHandlers(std::function<TerminateReply()> shouldTerminate,
                                      std::function<void()> willTerminate) = 0;
    // Asks to end the application: when shouldTerminate answers Now, runs willTerminate and
    // stops the main loop.
    virtual void terminate() = 0;
    // While shouldTerminate answers a request that the system sent as a quit event: the event's
    // quit reason code ("logo", "rlgo", "rest", "rrst", "shut", "rsdn"); "" for the
    // application's own request (terminate()) and outside shouldTerminate.
    virtual std::string quitReason() const { return ""; }
    // The workspace's will-power-off notice: `handler` runs on the main queue when the system
    // is about to power off. Handlers stay for the life of the process.
    virtual void observeWillPowerOff(std::function<void()> handler) {}

    // What is still in the notification centre (delivered) or waiting to be delivered
    // (pending). `done` may run on another thread. Default: nothing.
    virtual void deliveredNotifications(std::function<void(std::vector<UserNotification>)> done) {
        if (done) done({});
    }
    virtual void pendingNotifications(std::function<void(std::vector<UserNotification>)> done) {
        if (done) done({});
    }

    // Shows the window and runs a modal loop for it until a control's action calls
    // stopModal(); then orders the window out. Default (nothing drawn): logs the window and
    // presses its Escape button, else its Return button, else its first button.
    virtual void runModalWindow(const WidgetWindow& window);
    // Ends the innermost modal loop of runModalWindow.
    virtual void stopModal() {}
    // The system alert sound.
    virtual void beep() {}

    // ---- ordinary windows (platform/Widgets.h) ----
    // UiWindow calls these when it comes on screen or leaves it; the Ui keeps the list.
    // Overrides call the base.
    virtual void windowOrderedFront(const std::shared_ptr<UiWindow>& window, bool makeKey);
    virtual void windowOrderedOut(const UiWindow& window);
    // The windows on screen, front first.
    std::vector<std::shared_ptr<UiWindow>> onScreenWindows() const;
    std::shared_ptr<UiWindow> keyWindow() const;
    bool isOnScreen(const UiWindow& window) const;

    // Pops `menu` up at a point of `view` (in the view's own coordinates). Returns at once;
    // a picked item runs its action later on the main thread. Default: logs the menu.
    virtual void popUpMenu(const Menu& menu, View& view, double x, double y);

    // A panel that chooses one file (not modal). `done` runs on the main thread with the
    // chosen path, or nothing when the user cancelled. Default: cancels.
    struct OpenPanel {
        std::string prompt;   // the confirm button's title
        std::string message;
        bool files = true;
        bool folders = false;
        bool multiple = false;
    };
    virtual void runOpenPanel(const OpenPanel& panel, std::function<void(std::optional<std::string> path)> done);

    // Runs the alert as a sheet on the window; `done` (optional) gets the answer on the main
    // thread. Default: answered as runModal would answer it.
    virtual void beginSheet(UiWindow& window, const Alert& alert, std::function<void(const AlertAnswer&)> done);

    // The general pasteboard's plain text. setPasteboardString clears it first.
    virtual void setPasteboardString(const std::string& text);
    virtual std::string pasteboardString() const;

private:
    mutable std::mutex windowsLock_;
    std::vector<std::weak_ptr<UiWindow>> onScreen_;  // back to front
    std::weak_ptr<UiWindow> key_;
    std::string pasteboard_;
};

Ui& ui();
std::shared_ptr<Ui> setUi(std::shared_ptr<Ui> u);
std::shared_ptr<Ui> makeHeadlessUi();

// The modal alert of the menu-bar applications. RegularPolicy: remember the activation
// policy, switch to Regular, activate, run the alert, put the remembered policy back.
// ActivateOnly: activate, run. None: run. Call on the main thread.
AlertAnswer runAlert(const Alert& alert);

// A password prompt: the title, the prompt, one masked 260 × 24 field with the focus, "OK" and
// "Cancel". The typed text (possibly empty) when OK closes it, else nothing. Runs on the main
// thread (directly there, else synchronously on the main queue).
std::optional<std::string> askSecret(const std::string& title, const std::string& prompt);
// A user notification shown at once: a new UUID as identifier, the body only when not empty.
// Any thread; posted from the main queue.
void notifyNow(const std::string& title, const std::string& body);

} // namespace platform
