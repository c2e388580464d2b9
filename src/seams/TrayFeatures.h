#pragma once
// The device features that the tray starts with its key provider, wires back into itself and
// reads or calls from its menus and actions.
//
// Each is reached through a small interface named after its component; the program's
// composition (app/) fills each with the real component. One left out is the do-nothing base
// class, which answers neutrally (no VPN assigned, screen time off, no notice due, permissions
// granted, the feature absent) so that no menu row offers what is missing. Tests hand the
// controller recording twins.
//
// Threads: every member is called on the main thread unless its line says otherwise. Views are
// copies taken under the component's own lock, so the menu never reads a neighbour's fields
// directly. The system DNS setting, LAN zero trust and application blocking are reached by the
// RMM agent's hand-offs (seams/RmmHandoffs.h), not by the tray.
#include "platform/Ui.h"
#include "seams/RmmHandoffs.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TrayFeatures;

// Returns the current tray key, or nothing. Called on the features' own queues.
using TrayKeyProvider = std::function<std::optional<std::string>()>;
// Builds the tray's overflow menu afresh; the windows with a hamburger button pop it up.
using OverflowMenuProvider = std::function<platform::Menu()>;

// ---- RMM agent -------------------------------------------------------------------------------

class RmmFeature {
public:
    using TextCallback = std::function<void(const std::string&)>;
    using UserMessageCallback = std::function<void(const std::string& title, const std::string& body, bool critical,
                                                   const std::string& key, int64_t id, const std::string& severity,
                                                   bool ack)>;
    // What the menu shows of the agent's mirror, copied under the agent's lock.
    struct View {
        bool sgnMissing = false;
        std::string complianceState;
        std::vector<std::pair<std::string, std::string>> complianceItems;  // (label, detail)
        bool probeEnabled = false;
        bool webfilterEnabled = false;
        std::string webfilterState = "unknown";  // "on", "off", "unknown"
        bool webfilterMayPause = false;
        std::optional<double> lastCheckin;  // Unix seconds
        std::string lastError;
    };
    virtual ~RmmFeature() = default;
    virtual void setOnSgnMissing(TextCallback) {}
    virtual void setOnCompliance(TextCallback) {}
    virtual void setOnChanged(std::function<void()>) {}
    virtual void setOnUserMessage(UserMessageCallback) {}
    virtual void start(TrayKeyProvider) {}
    virtual void stop() {}
    // Runs a check-in one second from now.
    virtual void checkinNow() {}
    virtual std::string complianceState() const { return ""; }
    // Any thread.
    virtual std::string webfilterState() const { return "unknown"; }
    virtual bool sgnMissing() const { return false; }
    virtual View view() const { return {}; }
    // True where the local DNS forwarder carries the web filter (newer systems).
    virtual bool needsDnsForwarder() const { return false; }
    // Installs or repairs the forwarder through the administrator prompt; blocks, call off
    // the main thread. The message for the user, empty on success.
    virtual std::string installDnsForwarder() { return ""; }
};

// ---- DNS web filter --------------------------------------------------------------------------

// The web-filter pause (WebfilterPause) and the captive-portal release (CaptivePortal).
class WebfilterFeature {
public:
    struct Preset {
        std::string label;
        int64_t seconds = 0;
    };
    virtual ~WebfilterFeature() = default;
    // False in the base: the menu offers no pause, resume or release row.
    virtual bool present() const { return false; }
    // Any thread: a pause is running (keychain stamp or the server's pause).
    virtual bool isPaused() const { return false; }
    // Any thread: a captive-portal release is running.
    virtual bool isReleased() const { return false; }
    // The pause time left ("a few seconds", "12 min", "1 h 5 min"); empty when none.
    virtual std::string pauseRemainingLabel() const { return ""; }
    // The release time left ("under a minute", "4 min"); empty when none.
    virtual std::string releaseRemainingLabel() const { return ""; }
    // The "Pause web filter…" submenu, in menu order.
    virtual std::vector<Preset> presets() const { return {}; }
    // Asks for the pause password, then pauses (0 asks the server for 90 s); `menuRefresh`
    // runs on the main queue after a successful pause.
    virtual void pause(int64_t seconds, std::function<void()> menuRefresh) {}
    // Asks for the password, ends the pause and checks in; `menuRefresh` on success.
    virtual void resume(std::function<void()> menuRefresh) {}
    // Any thread: releases the filter for a captive-portal sign-in. False when the release could
    // not be stored: nothing was released.
    virtual bool release(int minutes) { return true; }
    // Ends a release early. False when that could not be stored: the release goes on.
    virtual bool cancelRelease() { return true; }
};

// The local DNS forwarder as the tray sees it (MacDnsProxy); reads files only.
class DnsProxyFeature {
public:
    virtual ~DnsProxyFeature() = default;
    // False in the base: the menu offers no forwarder install or update row.
    virtual bool present() const { return false; }
    virtual bool installed() const { return false; }
    // An older install without the current install marker.
    virtual bool installedButStale() const { return false; }
    // Installed and its control file says on.
    virtual bool isActive() const { return false; }
};

// The web-filter configuration profile and its block-page certificate (MacWebfilterProfile).
class WebfilterProfileFeature {
public:
    virtual ~WebfilterProfileFeature() = default;
    // False in the base: the menu offers no profile install or certificate row.
    virtual bool present() const { return false; }
    // The block page's root certificate is trusted, as the last check found (true before any);
    // never runs the check, so a rebuild starts no process.
    virtual bool caTrusted() const { return true; }
    // Fetches and saves the profile and trusts its certificate; `onDone` on the main queue.
    virtual void downloadAndInstall(std::function<void()> onDone) {}
    // Trusts the certificate again; `onDone` on the main queue.
    virtual void trustCaOnly(std::function<void()> onDone) {}
};

// The DNS and proxy check-and-fix (MacNetFix). Called off the main thread.
class NetFixFeature {
public:
    struct Finding {
        std::string kind;     // "dns", "proxy" or "chrome"
        std::string service;  // the network service, or "Chrome"
        std::string detail;   // one sentence for the user
    };
    virtual ~NetFixFeature() = default;
    // Reads settings only; never prompts.
    virtual std::vector<Finding> check() { return {}; }
    virtual bool chromeRunning() { return false; }
    // Empty on success, else a sentence for the user.
    virtual std::string resetChromeDns() { return ""; }
    // One administrator prompt: empty on success, "cancelled", or a sentence for the user.
    virtual std::string resetNetwork(const std::vector<Finding>& findings) { return ""; }
};

// ---- Remote support --------------------------------------------------------------------------

// The remote-support loop (MacRemote).
class RemoteFeature {
public:
    virtual ~RemoteFeature() = default;
    virtual void start(TrayKeyProvider) {}
    // A tile-transport session holds the input channel.
    virtual bool inSession() const { return false; }
};

// The permissions guide of remote support (PermissionsWindow).
class PermissionsFeature {
public:
    virtual ~PermissionsFeature() = default;
    // Screen recording and accessibility are both granted.
    virtual bool allGranted() const { return true; }
    // Shows the guide window (one per process), with the reason line when given.
    virtual void present(const std::optional<std::string>& reason = std::nullopt) {}
};

// ---- Device inventory and monitoring ----------------------------------------------------------

// Workforce screenshots (MacShots), as far as the menu shows them.
class ShotsFeature {
public:
    virtual ~ShotsFeature() = default;
    // Screenshots are enabled by the check-in.
    virtual bool isOn() const { return false; }
    // The screen-recording permission is granted.
    virtual bool hasPermission() const { return true; }
    // Asks macOS for the permission and opens its settings pane.
    virtual void requestPermission() {}
};

// ---- Device policies -------------------------------------------------------------------------

// The VPN (MacVpn).
class VpnFeature {
public:
    using View = rmm::VpnView;  // assigned, name, state ("on", "off", "snoozed"), until, uptime, armed
    virtual ~VpnFeature() = default;
    // Under the component's lock; reads files only (the tunnel as last tested), never a process.
    virtual View view() const { return {}; }
    // Off the main thread. Each returns "" on success, else a message for the user.
    virtual std::string connect() { return "No VPN is assigned to this Mac."; }
    virtual std::string disconnect() { return ""; }
    // Minutes below 0: off until the next restart.
    virtual std::string snooze(int minutes) { return ""; }
    // Off the main thread: snoozes 20 minutes when the VPN runs and is not always-on.
    virtual bool snoozeForPublicWifi() { return false; }
};

class ScreenTimeFeature {
public:
    struct View {
        bool enabled = false;
        std::string state = "ok";
        std::string message;
        bool requestPending = false;
        bool filteringActive = false;
        std::optional<int64_t> minutesLeft;  // minutes of allowance left today
        std::string allowedUntil;            // until when use is allowed, as the server wrote it
        bool blocks() const { return state == "over" || state == "outside_hours"; }
    };
    using NotifyCallback = std::function<void(const std::string& id, const std::string& title, const std::string& body)>;
    using AskCallback = std::function<void(bool ok, const std::string& message)>;
    virtual ~ScreenTimeFeature() = default;
    virtual void setFilteringActive(std::function<bool()>) {}
    virtual void setOnChanged(std::function<void()>) {}
    virtual void setOnNotify(NotifyCallback) {}
    virtual void setOnTimesUp(std::function<void(const View&)>) {}
    virtual void start(TrayKeyProvider) {}
    virtual void stop() {}
    virtual View view() const { return {}; }
    // The menu's status line for `view`; the base knows no minutes or allowed-until times.
    virtual std::string menuLine(const View& view) const;
    // Asks the server for more time; `done` on the main queue with the message for the user.
    virtual void askForMore(int minutes, const std::string& reason, AskCallback done);
};

// The acceptable-use notice (MacConsent).
class ConsentFeature {
public:
    virtual ~ConsentFeature() = default;
    virtual void setOnChanged(std::function<void()>) {}
    virtual void start(TrayKeyProvider) {}
    virtual void stop() {}
    // A notice must be accepted.
    virtual bool required() const { return false; }
    // Shows the pending notice now.
    virtual void reviewNow() {}
};

// The guard against quitting the tray (MacTrayLock).
class TrayLockFeature {
public:
    virtual ~TrayLockFeature() = default;
    virtual void start(TrayKeyProvider) {}
    // Runs `then` on the main queue once the lock allows the sign-out; without a lock in
    // force that is at once.
    virtual void requestSignOut(std::function<void()> then);
    // The menu's quit: asks for the lock's password when required, then terminates.
    virtual void requestQuit();
    virtual void reset() {}
    virtual platform::TerminateReply shouldTerminate() { return platform::TerminateReply::Now; }
    virtual void markCleanExit() {}
    // Approves the next terminate request (the self-updater's relaunch).
    virtual void allowTermination() {}
};

// ---- Self-help tools -------------------------------------------------------------------------

// The tool windows, each created on first use and kept for the life of the process.
class SelfHelpWindowsFeature {
public:
    enum class Tool { NetworkOptimise, AppCatalog, HealthSnapshot, AppUpdates, StartupItems, FreeSpace, Reachability,
                      CrashReports };
    // The tray's self-fix report (identifier, label, result); called on the main thread.
    using Reporter = std::function<void(const std::string& fix, const std::string& label, const std::string& result)>;
    virtual ~SelfHelpWindowsFeature() = default;
    // At launch: the key provider (the software catalogue asks it at every request) and where
    // the windows report what the user changed.
    virtual void connect(TrayKeyProvider key, Reporter report) {}
    // False in the base: no row opens the tool.
    virtual bool has(Tool tool) const { return false; }
    // Creates the window on first use and brings it to the front; `key` is the tray key
    // (empty when signed out), used by the software catalogue.
    virtual void show(Tool tool, const std::string& key) {}
};

// The Security Centre window (SecurityDetails).
class SecurityCentreFeature {
public:
    virtual ~SecurityCentreFeature() = default;
    // False in the base: the menu shows "More" in its place.
    virtual bool present() const { return false; }
    // Creates the window on first use (kept for the process) and shows it key and front.
    virtual void open(const std::string& userName, const std::string& hostName, OverflowMenuProvider overflow) {}
};

// The security baseline check-and-fix with FileVault (MacSecureFix). Off the main thread.
class SecureFixFeature {
public:
    // unknown: the reading failed (tool missing, timed out, unreadable); neither on nor off.
    enum class State { on, off, excepted, problem, unknown };
    struct Item {
        std::string id;  // "filevault" is handled apart
        std::string control;
        std::string label;
        State state = State::on;
        std::string stateText;  // the reason (excepted) or what to do (problem)
        std::string detail;
    };
    struct FileVaultResult {
        bool ok = false;
        std::string recoveryKey;
        std::string message;  // "cancelled" when the prompt was declined
    };
    virtual ~SecureFixFeature() = default;
    // Reads the baseline in its fixed order; changes nothing.
    virtual std::vector<Item> check(const std::vector<std::pair<std::string, std::string>>& exceptions) { return {}; }
    // The provider's exceptions (control, reason); empty without a key or on failure.
    virtual std::vector<std::pair<std::string, std::string>> exceptions(const std::string& key) { return {}; }
    // One administrator prompt for all items: "" on success, "cancelled", or a sentence.
    virtual std::string turnOn(const std::vector<Item>& items) { return "cancelled"; }
    virtual FileVaultResult enableFileVault(const std::string& user, const std::string& password) {
        return {false, "", "cancelled"};
    }
    // Sends the recovery key to the provider; true once accepted.
    virtual bool escrow(const std::string& recoveryKey, const std::string& key) { return false; }
};

// The quick security scan (MacSecScan). Off the main thread.
class SecScanFeature {
public:
    struct Check {
        std::string name;
        bool good = false;
        std::string value;
    };
    virtual ~SecScanFeature() = default;
    virtual std::vector<Check> run() { return {}; }
};

// Low Power Mode on laptops (MacBatterySaver). The menu reads only what was last read, so that
// a rebuild starts no process: refresh() asks the system.
class BatterySaverFeature {
public:
    virtual ~BatterySaverFeature() = default;
    // Any thread, never blocks. False in the base (the menu offers no battery-saver row) and
    // before the first refresh.
    virtual bool isLaptop() const { return false; }
    virtual bool isOn() const { return false; }
    // Reads the state afresh (whether there is a battery only the first time); blocks while the
    // tool runs, so never on the main thread.
    virtual void refresh() {}
    // Through the administrator prompt: (ok, cancelled). Blocks, off the main thread.
    virtual std::pair<bool, bool> set(bool on) { return {false, true}; }
};

// The diagnostic reports of the last 30 days (CrashReports), newest first.
class CrashReportsFeature {
public:
    struct Entry {
        std::string app;
        double when = 0;  // Unix seconds
        std::string kind;  // crash, panic, hang
    };
    virtual ~CrashReportsFeature() = default;
    virtual std::vector<Entry> recent(int limit = 40) { return {}; }
};

// The PC health snapshot's rows (HealthSnapshot). Off the main thread; never fails.
class HealthSnapshotFeature {
public:
    struct Row {
        std::string label, value, detail;
        bool warn = false;
    };
    virtual ~HealthSnapshotFeature() = default;
    virtual std::vector<Row> collect() { return {}; }
};

// What the fixes use of the menu-bar app: its features, key, notifications, reports, links and
// tool windows. On the main thread.
class FixHost {
public:
    virtual ~FixHost() = default;
    virtual const TrayFeatures& features() const = 0;
    virtual std::optional<std::string> key() const = 0;
    virtual void notify(const std::string& id, const std::string& title, const std::string& body,
                        const std::string& footer, const std::string& url) = 0;
    virtual void open(const std::string& link) = 0;
    virtual void openTool(SelfHelpWindowsFeature::Tool tool) = 0;
    virtual void logSelfFix(const std::string& fix, const std::string& label, const std::string& result) = 0;
    // A link of the last status reply by name ("new": the new-ticket page); empty without one.
    virtual std::string statusLink(const std::string& name) const = 0;
};

// The "Fix a problem" actions behind the fix rows of the menus, by action name
// ("fixNetTest", "openNetworkOptimise", "toggleBatterySaver", "fixClearTemp", ...).
class FixFeature {
public:
    virtual ~FixFeature() = default;
    // At launch: the app whose alerts, notifications, reports, links and tool windows the fixes
    // use (held weakly).
    virtual void connect(std::weak_ptr<FixHost> host) {}
    // False in the base: the menus offer no fix rows.
    virtual bool present() const { return false; }
    // Whether a row runs this action (the menus offer only what runs).
    virtual bool has(const std::string& action) const { return false; }
    virtual void run(const std::string& action) {}
};

// ---- PSA conversations -----------------------------------------------------------------------

// The conversation windows the tray keeps (team chat, assistant).
class ConversationsFeature {
public:
    virtual ~ConversationsFeature() = default;
    // False in the base: the menu offers no assistant or team-chat row.
    virtual bool hasAssistant() const { return false; }
    virtual bool hasChat() const { return false; }
    virtual bool chatWindowVisible() const { return false; }
    // Creates the assistant window on first use (with these values) and presents it;
    // `onSecurityCentre` opens the Security Centre.
    virtual void openAssistant(const std::string& key, const std::string& assistantName, const std::string& userName,
                               std::function<void()> onSecurityCentre, OverflowMenuProvider overflow) {}
    // Creates the team-chat window on first use and presents it.
    virtual void openChat(const std::string& key) {}
    // Closes and releases both windows.
    virtual void closeAll() {}
};

struct TrayFeatures {
    std::shared_ptr<RmmFeature> rmm = std::make_shared<RmmFeature>();
    std::shared_ptr<WebfilterFeature> webfilter = std::make_shared<WebfilterFeature>();
    std::shared_ptr<DnsProxyFeature> dnsProxy = std::make_shared<DnsProxyFeature>();
    std::shared_ptr<WebfilterProfileFeature> webfilterProfile = std::make_shared<WebfilterProfileFeature>();
    std::shared_ptr<NetFixFeature> netFix = std::make_shared<NetFixFeature>();
    std::shared_ptr<RemoteFeature> remote = std::make_shared<RemoteFeature>();
    std::shared_ptr<PermissionsFeature> permissions = std::make_shared<PermissionsFeature>();
    std::shared_ptr<ShotsFeature> shots = std::make_shared<ShotsFeature>();
    std::shared_ptr<VpnFeature> vpn = std::make_shared<VpnFeature>();
    std::shared_ptr<ScreenTimeFeature> screenTime = std::make_shared<ScreenTimeFeature>();
    std::shared_ptr<ConsentFeature> consent = std::make_shared<ConsentFeature>();
    std::shared_ptr<TrayLockFeature> trayLock = std::make_shared<TrayLockFeature>();
    std::shared_ptr<SelfHelpWindowsFeature> selfHelp = std::make_shared<SelfHelpWindowsFeature>();
    std::shared_ptr<SecurityCentreFeature> securityCentre = std::make_shared<SecurityCentreFeature>();
    std::shared_ptr<SecureFixFeature> secureFix = std::make_shared<SecureFixFeature>();
    std::shared_ptr<SecScanFeature> secScan = std::make_shared<SecScanFeature>();
    std::shared_ptr<BatterySaverFeature> batterySaver = std::make_shared<BatterySaverFeature>();
    std::shared_ptr<CrashReportsFeature> crashReports = std::make_shared<CrashReportsFeature>();
    std::shared_ptr<HealthSnapshotFeature> healthSnapshot = std::make_shared<HealthSnapshotFeature>();
    std::shared_ptr<FixFeature> fixes = std::make_shared<FixFeature>();
    std::shared_ptr<ConversationsFeature> conversations = std::make_shared<ConversationsFeature>();
};
