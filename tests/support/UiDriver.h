#pragma once
// The fake user interface and its driver: tests read the status item and its menu, click
// items, script alert answers and click or dismiss notifications.
//
//   auto ui = UiDriver::install();          // replaces platform::ui() until `ui` is released
//   ... start the controller ...
//   EXPECT_EQ(ui->menuTitles()[1], "Checking…");
//   ui->answerNextAlert(platform::alertFirstButton, {"CODE-1"});
//   EXPECT_TRUE(ui->click({"Set up Zelmora…"}));
//
// Ordinary windows (platform::UiWindow) are driven through their views:
//
//   auto w = ui->window("Ask the helper");
//   UiDriver::type(*UiDriver::find<platform::TextView>(*w, "write"), "My Mac is slow");
//   UiDriver::pressKey(*w, "\r");
//   EXPECT_EQ(UiDriver::text(*w, "status"), "The helper is thinking…");
//
// Everything the controller does is recorded. Callbacks (menu actions, notification
// responses) run synchronously on the calling (test) thread, which under VirtualDispatch is
// the main thread. An alert that no test scripted fails the test (strict), unless
// allowUnscriptedAlerts() was called; it is then answered with its cancel button.
#include "platform/Ui.h"
#include "platform/Widgets.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

class FakeStatusItem;

class UiDriver : public platform::Ui, public std::enable_shared_from_this<UiDriver> {
public:
    // Creates a driver and installs it as platform::ui(); the previous Ui comes back when
    // the returned object is destroyed.
    static std::shared_ptr<UiDriver> install();
    ~UiDriver() override;

    // ---- status items ----
    size_t statusItemCount() const;
    std::shared_ptr<FakeStatusItem> statusItem(size_t index = 0) const;
    // Shorthands for item 0 (empty/nothing when there is none).
    std::string statusTitle() const;
    std::string statusToolTip() const;
    std::optional<platform::StatusImage> statusImage() const;
    std::optional<platform::UiColor> statusTint() const;

    // ---- menus ----
    // What a click on the status item shows now: the click handler runs (it usually builds
    // a fresh menu and pops it up), else the fixed menu. Nothing when the item has neither.
    std::optional<platform::Menu> openMenu(size_t item = 0);
    // Titles of the top level of openMenu(); separators read "----".
    std::vector<std::string> menuTitles(size_t item = 0);
    // Finds an item by its titles from the top level down (submenus by their titles).
    static const platform::MenuItem* find(const platform::Menu& menu, const std::vector<std::string>& path);
    // Opens the menu, finds the item and runs its action; false when it is missing, disabled
    // or has no action.
    bool click(const std::vector<std::string>& path, size_t item = 0);

    // ---- alerts ----
    void answerNextAlert(int button, std::vector<std::string> values = {});
    void answerNextAlert(platform::AlertAnswer answer);
    // Answers every alert that has no scripted answer left; return nothing to fall through.
    void setAlertHandler(std::function<std::optional<platform::AlertAnswer>(const platform::Alert&)> handler);
    void allowUnscriptedAlerts(bool allow = true);
    std::vector<platform::Alert> alerts() const;
    size_t pendingAlertAnswers() const;

    // ---- notifications ----
    void setNotificationPermission(bool granted);  // the answer to the next requests (default true)
    int permissionRequests() const;
    // Permission starts undetermined, as on a fresh Mac: notifications added before a granted
    // request are refused. Everything added while permitted, and what is still delivered.
    std::vector<platform::UserNotification> posted() const;
    std::vector<platform::UserNotification> delivered() const;
    // Added while not permitted: the platform drops them.
    std::vector<platform::UserNotification> refused() const;
    std::vector<std::string> withdrawnDelivered() const;
    std::vector<std::string> withdrawnPending() const;
    // The user clicks (or dismisses) a delivered notification; false when there is none with
    // that identifier. The response handler runs before this returns.
    bool clickNotification(const std::string& identifier);
    bool dismissNotification(const std::string& identifier);

    // ---- workspace and application ----
    std::vector<std::string> openedUrls() const;
    void setOpenUrlResult(bool ok);
    int loginItemRegistrations() const;
    void setLoginItemResult(bool ok, std::string error = {});
    std::vector<platform::ActivationPolicy> policyChanges() const;  // every setActivationPolicy
    int activations() const;
    int terminateRequests() const;
    bool terminated() const;  // a terminate request went through
    // The system asks the application to quit with a quit event carrying `reason` ("logo",
    // "shut", ...): a terminate request during which quitReason() reads `reason`.
    void systemQuit(const std::string& reason);
    // The workspace's will-power-off notice: the observers run before this returns.
    void powerOff();

    // ---- modal windows ----
    // Scripts one key press or click for the next modal window: a button's title or name, or
    // a key equivalent ("\r", "\x1b"). A press that matches no button does nothing and the
    // loop takes the next scripted press. A window left running with no press scripted fails
    // the test (strict) unless allowUnscriptedAlerts(); it is then answered as the headless Ui
    // answers (Escape, else Return, else the first button).
    void pressInNextWindow(std::string buttonOrKey);
    std::vector<platform::WidgetWindow> windows() const;  // every window run, in order
    size_t pendingWindowPresses() const;
    int modalStops() const;
    int beeps() const;

    // ---- ordinary windows ----
    // The windows on screen, front first; one of them by title (nullptr when none).
    std::vector<std::shared_ptr<platform::UiWindow>> openWindows() const { return onScreenWindows(); }
    std::vector<std::string> openWindowTitles() const;
    std::shared_ptr<platform::UiWindow> window(const std::string& title) const;
    // A view of the window by identifier, else by title (button title, label text).
    template <class T = platform::View>
    static std::shared_ptr<T> find(platform::UiWindow& w, const std::string& identifierOrTitle) {
        return std::dynamic_pointer_cast<T>(w.contentView()->find(identifierOrTitle));
    }
    // What the view shows as text (label, field, button title, text view); "" when missing.
    static std::string text(platform::UiWindow& w, const std::string& identifierOrTitle);
    // Clicks a button that is on screen and enabled (its action runs), or a clickable view;
    // false when the view is hidden, disabled or does nothing on a click.
    static bool clickView(platform::View& v);
    static bool clickIn(platform::UiWindow& w, const std::string& identifierOrTitle);
    // Types at the insertion point of an editable field or text view (a field: at its end);
    // its change hook runs. False when the view takes no typing.
    static bool type(platform::View& v, const std::string& text);
    // Selects the first occurrence of `text` in a text view; false when it does not occur.
    static bool select(platform::TextView& v, const std::string& text);
    // A key press in a window on screen: "\r" Return, "\x1b" Escape, or a character. An enabled
    // button on screen whose key equivalent matches takes it; otherwise the first responder:
    // a text view runs its command hook ("insertNewline:", "insertLineBreak:" with Option,
    // "cancelOperation:") and, when the hook did not handle it, inserts the line feed; a text
    // field runs its Return hook. True when something took the key.
    static bool pressKey(platform::UiWindow& w, const std::string& key, bool command = false, bool option = false);
    // Clicks the first link of the text view whose target, or whose shown text, matches. The
    // link hook runs; a link it does not handle opens through openURL. False when no link matches.
    static bool clickLink(platform::TextView& v, const std::string& targetOrText);
    // The user drags the window's size to this content size, kept at or above its minimum
    // size; the views follow their rules. False when the window is not resizable.
    static bool resize(platform::UiWindow& w, double width, double height);
    // The close button of the title bar. False when the window has none.
    static bool closeWindow(platform::UiWindow& w);

    // Pop-up menus, in order; picking runs the item of the last one (by titles, as click()).
    std::vector<platform::Menu> popUps() const;
    bool pickInPopUp(const std::vector<std::string>& path);
    // Open panels: every one shown, and the answer to the oldest one still open (its
    // completion runs before this returns). False when none is open.
    std::vector<OpenPanel> openPanels() const;
    size_t pendingOpenPanels() const;
    bool answerOpenPanel(std::optional<std::string> path);
    // Sheets: every alert begun as a sheet, and the answer to the oldest one still open
    // (values the test leaves out come from the fields). False when none is open.
    std::vector<platform::Alert> sheets() const;
    size_t pendingSheets() const;
    bool answerSheet(int button, std::vector<std::string> values = {});

    // ---- platform::Ui ----
    std::shared_ptr<platform::StatusItem> makeStatusItem() override;
    platform::AlertAnswer runModal(const platform::Alert& alert) override;
    void requestNotificationPermission(bool alert, bool sound, std::function<void(bool)> done) override;
    void addNotification(const platform::UserNotification& n, std::function<void(bool)> done) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void removePendingNotifications(const std::vector<std::string>& identifiers) override;
    void setNotificationResponseHandler(std::function<void(const platform::NotificationResponse&)> h) override;
    void setForegroundPresentationHandler(
        std::function<ForegroundPresentation(const platform::UserNotification&)> h) override;
    // What the application answers for `n` arriving while it is frontmost (nothing: no handler).
    std::optional<ForegroundPresentation> presentInForeground(const platform::UserNotification& n);
    bool openURL(const std::string& url) override;
    bool registerLoginItem(std::string* error) override;
    platform::ActivationPolicy activationPolicy() const override;
    void setActivationPolicy(platform::ActivationPolicy policy) override;
    void activate() override;
    void setTerminateHandlers(std::function<platform::TerminateReply()> should, std::function<void()> will) override;
    void terminate() override;
    std::string quitReason() const override;
    void observeWillPowerOff(std::function<void()> handler) override;
    void deliveredNotifications(std::function<void(std::vector<platform::UserNotification>)> done) override;
    void pendingNotifications(std::function<void(std::vector<platform::UserNotification>)> done) override;
    void runModalWindow(const platform::WidgetWindow& window) override;
    void stopModal() override;
    void beep() override;
    void popUpMenu(const platform::Menu& menu, platform::View& view, double x, double y) override;
    void runOpenPanel(const OpenPanel& panel, std::function<void(std::optional<std::string>)> done) override;
    void beginSheet(platform::UiWindow& window, const platform::Alert& alert,
                    std::function<void(const platform::AlertAnswer&)> done) override;

private:
    UiDriver() = default;
    bool respond(const std::string& identifier, platform::NotificationResponse::Action action);

    mutable std::mutex lock_;
    std::shared_ptr<platform::Ui> previous_;
    std::vector<std::weak_ptr<FakeStatusItem>> items_;
    std::deque<platform::AlertAnswer> answers_;
    std::function<std::optional<platform::AlertAnswer>(const platform::Alert&)> alertHandler_;
    bool allowUnscripted_ = false;
    std::vector<platform::Alert> alerts_;
    bool permission_ = true;
    bool authorized_ = false;
    int permissionRequests_ = 0;
    std::vector<platform::UserNotification> posted_, delivered_, refused_;
    std::vector<std::string> withdrawnDelivered_, withdrawnPending_;
    std::function<void(const platform::NotificationResponse&)> responseHandler_;
    std::function<ForegroundPresentation(const platform::UserNotification&)> foregroundHandler_;
    std::vector<std::string> opened_;
    bool openOk_ = true;
    int loginRegistrations_ = 0;
    bool loginOk_ = true;
    std::string loginError_;
    platform::ActivationPolicy policy_ = platform::ActivationPolicy::Regular;
    std::vector<platform::ActivationPolicy> policyChanges_;
    int activations_ = 0;
    int terminateRequests_ = 0;
    bool terminated_ = false;
    std::function<platform::TerminateReply()> shouldTerminate_;
    std::function<void()> willTerminate_;
    std::string quitReason_;
    std::vector<std::function<void()>> powerOffObservers_;
    std::deque<std::string> presses_;
    std::vector<platform::WidgetWindow> windows_;
    std::vector<bool> modalStack_;  // per running modal loop: asked to end
    int modalStops_ = 0;
    int beeps_ = 0;
    std::vector<platform::Menu> popUps_;
    std::vector<OpenPanel> panels_;
    std::deque<std::function<void(std::optional<std::string>)>> panelWaiting_;
    std::vector<platform::Alert> sheets_;
    struct OpenSheet {
        platform::Alert alert;
        std::function<void(const platform::AlertAnswer&)> done;
    };
    std::deque<OpenSheet> sheetWaiting_;
};

// A status item that remembers what it was given.
class FakeStatusItem : public platform::StatusItem {
public:
    void setTitle(const std::string& title) override;
    void setImage(const std::optional<platform::StatusImage>& image) override;
    void setTint(const std::optional<platform::UiColor>& tint) override;
    void setToolTip(const std::string& text) override;
    void setMenu(const platform::Menu& menu) override;
    void setOnClick(std::function<void()> handler) override;
    void popUp(const platform::Menu& menu) override;
    bool hasButton() const override;

    void setHasButton(bool has);
    std::string title() const;
    std::optional<platform::StatusImage> image() const;
    std::optional<platform::UiColor> tint() const;
    std::string toolTip() const;
    // The fixed menu (setMenu), nothing when none was set.
    std::optional<platform::Menu> menu() const;
    int menuSets() const;  // how many times setMenu ran
    // Simulates a click: runs the click handler and returns the menu it popped up, else the
    // fixed menu.
    std::optional<platform::Menu> click();

private:
    mutable std::mutex lock_;
    std::string title_, toolTip_;
    std::optional<platform::StatusImage> image_;
    std::optional<platform::UiColor> tint_;
    std::optional<platform::Menu> menu_, popped_;
    int menuSets_ = 0;
    std::function<void()> onClick_;
    bool hasButton_ = true;
};

} // namespace qvtest
