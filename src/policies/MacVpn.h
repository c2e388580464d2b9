#pragma once
// The VPN client of the menu-bar application. It never touches a tunnel itself: a root job (the
// reconcile script, run by launchd) brings the tunnel up and down. The tray asks for "up",
// "down" or a snooze by rewriting the control file `state`, keeps the WireGuard configuration
// current, reads the job's answer from `connected`, and reports each change to the RMM service.
//
// The scripts it installs (the reconcile script, the install script and the launchd property
// list) are built by the static members below; MacVpnReconcile.cpp and MacVpnInstall.cpp hold
// their texts.
#include "main/MacAdmin.h"
#include "platform/Dispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class PathMonitor;
}

// What differs between the shipped agent and a test.
struct MacVpnOptions {
    // The dead-tunnel probe's two resolvers (TCP port 443).
    std::vector<std::string> probeHosts{"1.1.1.1", "9.9.9.9"};
    // Which platform block the reconcile script carries.
    bool macCommands =
#ifdef __APPLE__
        true;
#else
        false;
#endif
};

class MacVpn : public std::enable_shared_from_this<MacVpn> {
public:
    struct View {
        bool assigned = false;
        std::string name;
        std::string state = "off";  // "on", "off", "snoozed"
        int64_t until = 0;          // snooze end (Unix seconds), 0 until the next restart
        std::string uptime;
        bool armed = false;
        bool operator==(const View&) const = default;
    };

    using Options = MacVpnOptions;

    static MacVpn& shared();
    static std::shared_ptr<MacVpn> make(Options options = {});
    ~MacVpn();

    View view();
    // The same for the menu: an OpenVPN tunnel shows as the last process test found it (the
    // check-in's poll and every connect test it), so a rebuild starts no process.
    View menuView();
    bool isConnected();
    void poll(const std::string& key);
    std::string connect();
    std::string disconnect();
    std::string snooze(int minutes);
    bool snoozeForPublicWifi();
    void applyCloudFirewall(bool connect, const std::string& tunnel);
    void setKyvantaConfig(bool enabled, const std::string& config, const std::string& name);

    static std::string stripWireGuardHooks(const std::string& config);
    static std::string stripDns(const std::string& config);
    // Replaces the contents of the configuration file in place: the tray may neither create nor
    // rename files in root's VPN folder. While it writes, the file starts with a NUL byte, which
    // the root job takes as "not ready" and leaves alone, so the job sees the old text or the new
    // one, never an empty or cut file. `afterStep` runs after each write (tests look in between).
    // False when the file cannot be opened or a write fails.
    static bool replaceConfigFile(const std::string& path, const std::string& text,
                                  const std::function<void()>& afterStep = {});
    // 64-bit FNV-1a from its own start value, lower-case hexadecimal without leading zeros.
    static std::string configHash(const std::string& config);
    // "3h 12m", "12m", "45s"; "" for a negative age.
    static std::string uptimeLabelFor(double ageSeconds);

    // The control file `state` as the tray reads it: ("down"|"up"|"reboot"|"until", epoch).
    std::pair<std::string, int64_t> desired();

    // macOS paths (platform::path places them on this machine).
    static std::string basePath();
    static std::string plistPathValue();
    static std::string labelValue();
    static constexpr const char* reconcileMarker = "qvvpn-reconcile v10";
    static constexpr const char* armedMessage =
        "This VPN is set to always-on by your administrator and can't be turned off on this Mac.";

    // ---- Scripts -----------------------------------------------------------------------------
    struct ReconcileParams {
        std::string base;  // the VPN folder as the script sees it
        std::vector<std::string> probeHosts{"1.1.1.1", "9.9.9.9"};
        bool macCommands = true;
        std::string sysNet = "/sys/class/net";  // Linux form: where interfaces are listed
    };
    static std::string reconcileScript(const ReconcileParams& p);
    static std::string launchdPlist(const std::string& label, const std::string& base);
    struct InstallParams {
        std::string base;       // the VPN folder as the script sees it
        std::string plistPath;  // as the script sees it
        std::string toolRoot;   // prefix of the Homebrew tool paths ("" on a Mac); root checks no folder above it
        MacAdmin::Handover config;  // the configuration, handed over in the tray's private folder
        std::string type;
        std::string reconcile;
        bool alwaysOn = false;
        std::string label;
        std::string rootGroup = "wheel";  // the group of root's files on this platform
    };
    static std::string installScript(const InstallParams& p);
    // What installScript runs inside MacAdmin::withRootFolder.
    static std::string installBody(const InstallParams& p);

private:
    explicit MacVpn(Options options);
    MacVpn(const MacVpn&) = delete;
    MacVpn& operator=(const MacVpn&) = delete;

    std::string base() const;       // on this machine
    std::string plistPath() const;  // on this machine
    bool installed() const;
    View viewOf(bool mayTest);
    // Whether the tunnel runs: WireGuard's marker file, or OpenVPN's process (tested at most
    // every 5 s, and only when `mayTest`; otherwise the last answer).
    bool running(bool mayTest = true);
    void forceFreshTest();
    void trackUptime(bool running);
    std::string uptimeLabel();
    void markConnectedNow();
    void setState(const std::string& value);
    void writeArmed(bool on);
    void reportIfChanged(const std::string& key);
    void report();
    bool reconcileCurrent();
    void syncInstalledConfig();
    void dropStaleBootState();
    std::string setupElevated();
    void armTimer(int minutes);
    void cancelTimer();
    void onPathChange();
    void upgradeWireGuardToolsIfDue();
    std::string brewPath();
    std::string which(const std::string& name, const std::vector<std::string>& candidates);
    bool alwaysOnFlag() const;  // the user default, read under lock_
    void storeUpBoot();
    std::map<std::string, std::string> brewEnvironment() const;

    const Options options_;

    // Guards the fetched policy and the always-on default read together with it.
    mutable std::mutex lock_;
    bool assigned_ = false;
    std::string name_;
    std::string type_ = "wireguard";
    int64_t profileId_ = 0;
    std::string config_;

    // Everything else that several queues reach.
    mutable std::mutex fieldsLock_;
    bool bootChecked_ = false;
    std::string lastKey_;
    double lastFetch_ = -1e300;
    double lastPoll_ = -1e300;
    std::string lastReported_;
    std::shared_ptr<platform::Timer> snoozeTimer_;
    std::shared_ptr<platform::PathMonitor> pathMonitor_;
    std::shared_ptr<platform::Queue> pathQueue_;
    bool pathStarted_ = false;
    double lastNudge_ = -1e300;
    bool cachedRunning_ = false;
    double runningAt_ = -1e300;
    std::optional<double> connectedSince_;
    bool wgUpgrading_ = false;
};
