#pragma once
// The application delegate of the managed-service editions: the menu-bar status item and its
// menu, the tray key (sign-in, enrolment, sign-out), the status poll and the notifications it
// raises, and the one place where the device features are started with the key provider and
// wired back into the tray.
//
// Threads: everything here runs on the main thread, except the key provider and the
// screen-time filtering question, which the features call on their own queues; those read a
// guarded copy of the key and other components' own guarded state.
#include "main/Json.h"
#include "platform/NotificationCenter.h"
#include "platform/Ui.h"
#include "tray/Seen.h"
#include "seams/TrayFeatures.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {
class StatusItem;
class Timer;
} // namespace platform

class AppController : public FixHost, public std::enable_shared_from_this<AppController> {
public:
    struct MacUpdate {
        std::string version, url, sha256;
    };

    // Hold the controller in a shared_ptr: timers, observers and callbacks hold it weakly.
    explicit AppController(TrayFeatures features);
    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // ---- lifecycle and feature wiring ----
    void applicationDidFinishLaunching();
    platform::TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    void startRmm();
    void startScreenTime();
    // A closure returning the current tray key; safe to call on any thread, also after the
    // controller is gone (it then returns nothing).
    TrayKeyProvider keyProvider() const;
    std::optional<std::string> key() const override;  // main thread

    // ---- sign-in, enrolment, sign-out ----
    void signIn();
    void collect(const std::string& poll, double every, double deadline);
    void connect(const std::string& deployKey, bool silent);
    void connectWithCode();
    void chooseServer();
    void signOut();
    void forgetKey();
    // Holds the key in memory only (the keychain is not touched); sign-in, enrolment, tests.
    void setKey(const std::optional<std::string>& key);

    // ---- status poll ----
    void startPolling();
    void handle(const JsonDict& reply);

    // ---- notifications and acknowledgements ----
    void notify(const std::string& id, const std::string& title, const std::string& body,
                const std::string& footer, const std::string& url) override;
    void didReceive(const platform::NotificationResponse& response);
    void ackPopup(const std::string& pid);
    void withdrawDelivered(const std::string& pid);
    void ackMessage(int64_t id, const std::string& title, const std::string& body, const std::string& severity);
    void showNotices(const std::vector<JsonDict>& notices);
    void criticalAlert(const std::string& title, const std::string& body, const std::string& key,
                       const std::string& url, const std::string& urlLabel);
    void noticeCard(const std::string& title, const std::string& body, const std::string& key,
                    const std::string& url, const std::string& urlLabel);
    void openIfSameHost(const std::string& link);
    void alert(const std::string& title, const std::string& body);
    void open(const std::string& link) override;

    // ---- self-help tools ----
    // Opens a tool window (created on first use, kept for the process) and reports the openings
    // the provider counts.
    void openTool(SelfHelpWindowsFeature::Tool tool) override;
    // Reports what the user did with a self-help tool; without a tray key nothing is sent.
    void logSelfFix(const std::string& fix, const std::string& label, const std::string& result) override;
    std::string statusLink(const std::string& name) const override { return Json::str(links, name); }
    void logAppUpdate(const std::string& result) { logSelfFix("update_apps", "Update my apps", result); }
    void logStartupChange(const std::string& result) { logSelfFix("startup_items", "Startup items", result); }
    void logSpaceClear(const std::string& result) { logSelfFix("free_space", "Free up space", result); }

    // ---- status item and menus ----
    void applyStatusIcon();
    // The one place that builds the main menu; the result replaces currentMenu.
    void rebuildMenu();
    // The secondary menu: "More", and the hamburger buttons of the assistant and Security Centre.
    platform::Menu overflowMenu();
    // Battery saver, software catalogue and "Fix a problem"; `fixText` stands in for the brand's
    // text fix (tests).
    void addFixItems(platform::Menu& menu, const std::function<std::string(const std::string&)>& fixText = {});
    void statusButtonClicked();
    std::string sgnHelpUrl() const;

    // ---- item builders ----
    platform::MenuItem link(const std::string& title, const std::string& url);
    static platform::MenuItem coloured(const std::string& title, platform::UiColor colour);
    platform::MenuItem optionToggle(const std::string& title, const std::string& key);
    static platform::MenuItem vpnStatusItem(const VpnFeature::View& view);
    static platform::MenuItem complianceItem(const std::string& state);
    platform::MenuItem myTicketsItem();
    void addUpdateItem(platform::Menu& menu, bool boldNow);
    void addRmmStatusItems(platform::Menu& menu);
    // 59 → "59s", 125 → "2m 05s"; minutes never become hours.
    static std::string formatLeft(int64_t secs);
    // "HH:mm" in the current time zone.
    static std::string hhmm(int64_t epoch);

    // ---- menu actions ----
    void webfilterPauseAction(const nlohmann::json& represented);
    void webfilterResumeAction();
    void webfilterInstallAction();
    void webfilterFixCertAction();
    void captiveReenableAction();
    void joinPublicWifi();
    void vpnConnect();
    void vpnDisconnect();
    void vpnSnooze(const nlohmann::json& represented);
    void ztPauseAction();
    void requestAdminAction();
    std::optional<std::string> askReason();
    void askMoreTimeAction();
    void reviewConsentAction();
    void monitoringPermissionAction();
    void openRemotePermissions();
    void openSgnHelp();
    void checkinNow();
    void openAssistant();
    void openTeamChat();
    void openSecurityDetails();
    void openLink(const nlohmann::json& represented);
    void toggleOpenCalls();
    void toggleOption(const nlohmann::json& represented);
    void setTheme(const nlohmann::json& represented);
    void showAbout();
    std::string aboutText() const;
    void quit();
    // ---- checks riding on the status reply ----
    void handleReminders(const std::vector<JsonDict>& reminders);
    void handleLunchAlert(const std::string& text);
    void handleTicketSla(const std::vector<JsonDict>& tickets);
    void checkRestartRequest();
    void checkDiskSpace();
    void applySignInPrompt(const std::optional<JsonDict>& prompt);
    void signInPromptTick();

    // The plain-HTTP page that a Wi-Fi network's sign-in intercepts (user defaults, else built in).
    static constexpr const char* captivePageKey = "qv_captive_page";
    static std::string captivePortalPage();
    static constexpr const char* restartRequestPath = "/Users/Shared/Quorvell/restart-request.json";
    static constexpr int64_t restartRequestLimit = 64 * 1024;
    static constexpr const char* restartLine =
        "/usr/bin/osascript -e 'tell application \"loginwindow\" to «event aevtrrst»'";

    // ---- update offer ----
    // The offer's menu action.
    void openUpdate();
    // MacUpdater is installing.
    bool updaterBusy() const;
    // Gives the self-updater the quit it asks for after installing (tray lock first).
    void connectUpdater();

    // Whether `version` is a later release than `than` (dotted numbers).
    static bool isNewer(const std::string& version, const std::string& than);
    // The device name sent with sign-in and enrolment.
    static std::string deviceName();

    // ---- state (main thread) ----
    platform::Menu currentMenu;
    double pollEvery;
    std::string userName;
    JsonDict links = JsonDict::object();
    bool signingIn = false;
    bool assistantOn = false;
    std::string assistantName = "QV AI";
    Seen seen;
    std::optional<MacUpdate> macUpdate;
    // When an unattended update of each version was last started (this run only).
    std::map<std::string, double> autoTried;
    std::vector<JsonDict> tickets;
    int64_t waitingChats = 0;
    bool mayRequestAdmin = false;
    int64_t elevateActiveSecs = 0;
    int64_t elevatePendingSecs = 0;
    std::set<int64_t> shownElevateNotices;
    bool ztActive = false;
    bool ztMayPause = false;
    bool ztPaused = false;
    int64_t ztUntil = 0;
    int64_t teamUnread = 0;
    // Staff alerts given in this run.
    std::set<std::string> slaAlerted;
    // Restart request and low-disk warning.
    double nextRestartAsk = -std::numeric_limits<double>::infinity();
    bool restartAsking = false;
    int64_t lowDiskGB = 0;
    std::string lowDiskWarnedOn;
    // Sign-in reminder (customer edition); spNext is +infinity while none is scheduled.
    double spStarted;
    bool spShow = false;
    double spEvery = 1800;
    std::string spTitle = "Please sign in";
    std::string spMessage;
    double spNext = std::numeric_limits<double>::infinity();
    bool spAlertOpen = false;
    // The main bundle's build number; this platform has no bundle.
    std::string bundleVersion;
    std::set<int64_t> shownNotices;
    std::set<int64_t> ackedMessages;
    std::set<int64_t> ackShownThisSession;

    bool polling() const;  // the status-poll timer runs
    const TrayFeatures& features() const override { return features_; }

private:
    struct KeyBox {
        mutable std::mutex lock;
        std::optional<std::string> value;
    };

    void sendStatus();
    void statusReply(int status, const std::optional<JsonDict>& reply);
    void signedIn(const JsonDict& reply, const std::string& body);
    void applyCustomer(const JsonDict& reply);
    void applyStaff(const JsonDict& reply);
    void onUserMessage(const std::string& title, const std::string& body, bool critical, const std::string& key,
                       int64_t id, const std::string& severity, bool ack);
    void onTimesUp(const ScreenTimeFeature::View& view);
    std::string linkOr(const std::string& key, const std::string& fallbackPath) const;

    void autoUpdate();
    void applyDrive(const std::optional<JsonDict>& drive, const std::string& key);

    // Menu items whose action calls a method of the controller, held weakly.
    platform::MenuItem action(const std::string& title, const char* name, void (AppController::*method)());
    platform::MenuItem action(const std::string& title, const char* name,
                              void (AppController::*method)(const nlohmann::json&), nlohmann::json represented);
    // A fix row: runs the named "Fix a problem" action.
    platform::MenuItem fixAction(const std::string& title, const char* name);
    // Whether a fix row may be offered: the fix actions are built and run this one.
    bool offersFix(const char* name) const;
    // A tool row: opens the self-help window.
    platform::MenuItem toolAction(const std::string& title, const char* name, SelfHelpWindowsFeature::Tool tool);
    std::function<void()> menuRefresh();
    OverflowMenuProvider hamburger();
    void runVpn(std::function<std::string(VpnFeature&)> work);
    bool assistantOffered() const;
    std::optional<JsonDict> readRestartRequest();
    // Reads the battery saver's state on the global queue and rebuilds the menu with it; at most
    // once a minute unless `always`. Main thread.
    void readBatterySaver(bool always);

    TrayFeatures features_;
    std::shared_ptr<KeyBox> keyBox_ = std::make_shared<KeyBox>();
    std::optional<std::string> key_;
    uint64_t signInGeneration_ = 0;  // bumped whenever the key is set or forgotten (main thread)
    std::shared_ptr<platform::StatusItem> statusItem_;
    std::shared_ptr<platform::Timer> pollTimer_;
    std::shared_ptr<platform::Timer> spTimer_;
    std::vector<platform::NotificationCenter::Token> observers_;
    double batteryReadAt_ = -std::numeric_limits<double>::infinity();  // uptime of the last read
};
