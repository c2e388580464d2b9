#pragma once
// The agent's mirror of the last check-in reply, as the tray, the Security Centre and the
// policies read it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rmm {

struct TrayShortcut {
    std::string label;
    std::string icon;
    std::string url;
    bool operator==(const TrayShortcut&) const = default;
};
struct BackupState {
    std::string state;
    std::string label;
    int64_t last = 0;
    bool operator==(const BackupState&) const = default;
};
struct ComplianceItem {
    std::string label;
    std::string detail;
    bool operator==(const ComplianceItem&) const = default;
};

// The mirror of the last reply.
struct State {
    bool sgnMissing = false;
    std::string complianceState;
    std::vector<ComplianceItem> complianceItems;
    std::vector<std::string> healthFactors;
    std::vector<std::string> threatFactors;
    bool probeEnabled = false;
    bool webfilterEnabled = false;
    std::string webfilterState = "unknown";
    bool webfilterMayPause = false;
    int64_t webfilterPauseUntil = 0;
    bool lanztOn = false;
    std::string lanztMode;
    bool lanztPaused = false;
    int64_t lanztPausedUntil = 0;
    std::string lanztPauseMode;
    bool lanztCanPause = false;
    bool lanztNeedsPassword = false;
    std::vector<std::pair<int64_t, std::string>> lanztDurations;
    // The LAN zero-trust fields back to their initial values.
    void clearLanzt() {
        lanztOn = false;
        lanztMode.clear();
        lanztPaused = false;
        lanztPausedUntil = 0;
        lanztPauseMode.clear();
        lanztCanPause = false;
        lanztNeedsPassword = false;
        lanztDurations.clear();
    }
    int64_t wfBackoffUntil = 0;
    std::optional<BackupState> backupState;
    std::vector<TrayShortcut> trayShortcuts;
    bool scWebFilter = true, scVpn = true, scZeroTrust = true, scCompliance = true, scBackup = true,
         scAntivirus = true, scDeviceHealth = true, scThreatResponse = true, scFirewall = true, scZtna = true,
         scShortcuts = true;
    std::string avLabel, avTone;
    int64_t healthScore = -1;
    std::string healthGrade, healthTone;
    int64_t threatScore = -1;
    std::string threatGrade, threatTone;
    std::string fwLabel, fwTone;
    std::string ztnaLabel, ztnaTone;
    bool checkedInOnce = false;
    std::optional<double> lastCheckin;  // Unix seconds
    std::string lastError;
    int64_t deviceId = 0;
};


// Posted (platform::NotificationCenter) whenever the mirror changed.
inline constexpr const char* changedNotification = "QVRmmChanged";
// The defaults key of the Security Centre's last snapshot.
inline constexpr const char* snapshotKey = "qv_sec_snapshot";

// The notice while the secure-connect client is missing.
inline constexpr const char* sgnMissingText =
    "QV Secure Connect is not installed on this Mac. It protects this computer and its connection. Quorvell has "
    "been notified and will be in touch - click here if you would like to log it yourself.";

} // namespace rmm
