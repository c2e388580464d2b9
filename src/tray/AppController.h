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
#include "tray/TrayFeatures.h"

#include <cstdint>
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

class AppController : public std::enable_shared_from_this<AppController> {
public:
    struct MacUpdate {
        std::string version, url, sha256;
    };

    // Hold the controller in a shared_ptr: timers, observers and callbacks hold it weakly.
    explicit AppController(TrayFeatures features = TrayFeatures::shipped());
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
    std::optional<std::string> key() const;  // main thread

    // ---- sign-in, enrolment, sign-out ----
    void signIn();
    void collect(const std::string& poll, double every, double deadline);
    void connect(const std::string& deployKey, bool silent);
    void connectWithCode();
    void chooseServer();
    void signOut();
    void forgetKey();

    // ---- status poll ----
    void startPolling();
    void handle(const JsonDict& reply);

    // ---- notifications and acknowledgements ----
    void notify(const std::string& id, const std::string& title, const std::string& body,
                const std::string& footer, const std::string& url);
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
    void open(const std::string& link);

    // ---- self-help tools ----
    // Opens a tool window (created on first use, kept for the process) and reports the openings
    // the provider counts.
    void openTool(SelfHelpWindowsFeature::Tool tool);
    // Reports what the user did with a self-help tool; without a tray key nothing is sent.
    void logSelfFix(const std::string& fix, const std::string& label, const std::string& result);
    void logAppUpdate(const std::string& result) { logSelfFix("update_apps", "Update my apps", result); }
    void logStartupChange(const std::string& result) { logSelfFix("startup_items", "Startup items", result); }
    void logSpaceClear(const std::string& result) { logSelfFix("free_space", "Free up space", result); }

    // ---- status item and menu ----
    void applyStatusIcon();
    // The one place that builds the menu; the result replaces currentMenu.
    void rebuildMenu();
    void statusButtonClicked();
    std::string sgnHelpUrl() const;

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
    std::set<int64_t> shownNotices;
    std::set<int64_t> ackedMessages;
    std::set<int64_t> ackShownThisSession;

    bool polling() const;  // the status-poll timer runs
    const TrayFeatures& features() const { return features_; }

private:
    struct KeyBox {
        mutable std::mutex lock;
        std::optional<std::string> value;
    };

    void setKey(const std::optional<std::string>& key);
    void sendStatus();
    void statusReply(int status, const std::optional<JsonDict>& reply);
    void signedIn(const JsonDict& reply, const std::string& body);
    void applyCustomer(const JsonDict& reply);
    void applyStaff(const JsonDict& reply);
    void onUserMessage(const std::string& title, const std::string& body, bool critical, const std::string& key,
                       int64_t id, const std::string& severity, bool ack);
    void onTimesUp(const ScreenTimeFeature::View& view);
    std::string linkOr(const std::string& key, const std::string& fallbackPath) const;

    // Hand-offs to the tray's later pieces (restart and disk checks, staff alerts, sign-in
    // reminder, update offer, drive). They do nothing until those pieces land.
    void checkRestartRequest() {}
    void checkDiskSpace() {}
    void handleReminders(const std::vector<JsonDict>&) {}
    void handleLunchAlert(const std::string&) {}
    void handleSla(const std::vector<JsonDict>&) {}
    void applySignInPrompt(const std::optional<JsonDict>&) {}
    void autoUpdate();
    void applyDrive(const std::optional<JsonDict>& drive, const std::string& key);
    void askMoreTimeAction() {}

    TrayFeatures features_;
    std::shared_ptr<KeyBox> keyBox_ = std::make_shared<KeyBox>();
    std::optional<std::string> key_;
    uint64_t signInGeneration_ = 0;  // bumped whenever the key is set or forgotten (main thread)
    std::shared_ptr<platform::StatusItem> statusItem_;
    std::shared_ptr<platform::Timer> pollTimer_;
    std::vector<platform::NotificationCenter::Token> observers_;
};
