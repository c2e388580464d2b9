#pragma once
// What an answered check-in runs after its jobs: the inventory and health collectors that are
// due, the VPN and privacy polls, Screen Sharing, and workforce monitoring with its notices.
//
// Time: the check-in gives run() one deadline (Shell::Deadline) well before the 480 s watchdog.
// A collector starts only while a minute is left for its post; its tools get the time left
// minus that minute, and its post the smaller of its own time-out and the time left. A
// collector not reached stays due for the next check-in.
#include "main/Json.h"
#include "seams/RmmHandoffs.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace rmm {

class Collectors : public CollectorLink {
public:
    // The components the check-in calls; real() holds the shipped ones.
    struct Calls {
        std::function<nlohmann::ordered_json()> patches, health, events, software, probe;
        std::function<nlohmann::ordered_json(const JsonDict&)> unifi;
        std::function<void(const std::string& key)> vpnPoll, privacyPoll;
        std::function<void(bool enabled, const std::string& key)> screenShare;
        std::function<void(bool enabled, int64_t sample)> activity;
        std::function<void(bool enabled, int64_t minutes, int64_t cooldown, const std::string& message,
                           const std::vector<std::string>& bad)>
            nudge;
        std::function<std::optional<nlohmann::ordered_json>()> drain;
        std::function<std::optional<std::string>()> takeNudge;
        std::function<void(bool enabled, int64_t interval, bool now, const std::string& key)> shots;
        // Shows a notice to the user (the AppleScript notice, on the main queue).
        std::function<void(const std::string& text)> notice;
    };
    static Calls real();

    explicit Collectors(Calls calls);
    void run(const JsonDict& reply, const std::string& key) override;
    void stopped() override;

    // The notice as one AppleScript run: the text and the title travel as arguments, never
    // inside the script, so nothing in a server's text can change what runs.
    static void showNotice(const std::string& text);
    static std::vector<std::string> noticeArgs(const std::string& text, const std::string& title);
    static constexpr const char* shotNotice =
        "Screenshots of the active window are being taken on this Mac for workforce monitoring, as agreed with "
        "your organisation. A badge on screen shows when one is taken.";

    // What the schedule holds now (tests).
    struct Schedule {
        double lastPatch, lastHealth, lastEvents, lastSoftware, lastProbe, lastUnifi;
        double patchEvery, healthEvery, eventsEvery, softwareEvery, probeEvery, unifiEvery;
        bool probeEnabled;
        bool unifiConfigured;
    };
    Schedule schedule() const;

private:
    // Runs one due collector and posts its report; false when there was no time to start it.
    bool runCollector(const char* name, const std::function<nlohmann::ordered_json()>& gather, const char* path,
                      double timeout, const std::string& key, std::optional<int>& status);
    void shortOfTime(const char* name);

    Calls calls_;
    mutable std::mutex lock_;
    static constexpr double kPast = -1e18;
    double lastPatch_ = kPast, lastHealth_ = kPast, lastEvents_ = kPast, lastSoftware_ = kPast, lastProbe_ = kPast,
           lastUnifi_ = kPast;
    double patchEvery_ = 21600, healthEvery_ = 3600, eventsEvery_ = 300, softwareEvery_ = 86400, probeEvery_ = 86400,
           unifiEvery_ = 300;
    std::optional<JsonDict> unifiConfig_;
    bool probeEnabled_ = false;
    std::string lastMonitorNotice_;
    double lastMonitorNag_ = kPast, lastShotNag_ = kPast;
    std::vector<std::string> skipped_;  // collectors this run had no time for
};

} // namespace rmm
