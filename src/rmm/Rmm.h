#pragma once
// The RMM agent: checks in with the RMM service on its own serial queue, mirrors the reply for
// the tray and the Security Centre, and hands the rest of the reply to the components it
// concerns.
//
// Threads: every check-in runs on the agent's queue; readers on the main thread take a whole
// copy of the mirror (state()) under the agent's lock. A check-in abandoned by stop() or by the
// watchdog carries an old generation number and drops its results.
#include "main/Json.h"
#include "platform/Dispatch.h"
#include "seams/RmmHandoffs.h"
#include "seams/RmmState.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Rmm : public std::enable_shared_from_this<Rmm> {
public:
    using TrayShortcut = rmm::TrayShortcut;
    using BackupState = rmm::BackupState;
    using ComplianceItem = rmm::ComplianceItem;
    using State = rmm::State;

    using KeyProvider = std::function<std::optional<std::string>()>;
    using TextCallback = std::function<void(const std::string&)>;
    using UserMessageCallback = std::function<void(const std::string& title, const std::string& body, bool critical,
                                                   const std::string& key, int64_t id, const std::string& severity,
                                                   bool ack)>;

    static constexpr const char* changed = rmm::changedNotification;
    static const std::string sgnMessage;
    static const std::string complianceOkMessage;
    static const std::string complianceWarnMessage;
    static const std::string complianceBadMessage;
    static constexpr const char* snapshotKey = rmm::snapshotKey;
    // Seconds into a check-in after which its collectors start nothing more (the watchdog gives
    // up at 480).
    static constexpr double kCollectorsDeadline = 400;

    // An agent with these hand-offs; the program builds one, tests their own. Owned by a
    // shared_ptr before start() (timers and the watchdog hold it weakly).
    static std::shared_ptr<Rmm> make(rmm::Handoffs handoffs = {});

    Rmm(const Rmm&) = delete;
    Rmm& operator=(const Rmm&) = delete;
    ~Rmm();

    // Tray callbacks, all called on the main queue.
    void setOnSgnMissing(TextCallback cb);
    void setOnCompliance(TextCallback cb);
    void setOnChanged(std::function<void()> cb);
    void setOnUserMessage(UserMessageCallback cb);

    void setHandoffs(rmm::Handoffs handoffs);
    rmm::Handoffs handoffs() const;

    void start(KeyProvider key);
    void stop();
    void checkinNow();

    // A whole copy of the mirror.
    State state() const;
    std::string webfilterState() const;
    int64_t webfilterPauseUntil() const { return webfilterPauseUntil_.load(); }
    std::string lastError() const;
    std::string complianceState() const;

    // The current agent queue's label (changes when the watchdog recovers).
    std::string queueLabel() const;
    // The check-in interval the last check-in left.
    double every() const;

    // Security Centre: the snapshot and the explanation of one card.
    void saveSecuritySnapshot();
    std::string explain(const std::string& title, const std::string& status) const;
    static std::string bullets(const std::vector<std::string>& items);
    static std::string toneCode(const std::string& tone);
    static bool needsDnsForwarder();
    // Installs or repairs the local forwarder with the filter's settings (the tray's action, on a
    // background queue); empty on success, else a message for the user.
    std::string installDnsForwarder();
    static constexpr const char* nothingToApply =
        "Web filtering is not switched on for this Mac yet, so there is nothing to apply.";

    // Test seams: one watchdog inspection, one drift check, run inline on the caller.
    void watchdogInspectForTests() { watchdogInspect(); }
    void driftCheckForTests() { driftCheck(); }
    // Runs inside a check-in between reading the web-filter block and arming the drift timer
    // (set before start()).
    void beforeDriftSyncForTests(std::function<void()> hook) { beforeDriftSync_ = std::move(hook); }
    // One check-in on the calling thread (the fuzz target feeds it replies).
    void cycleForTests(const std::string& key) { cycle(key, gen_.load()); }
    // The delay of the check-in timer armed last.
    double lastArmedForTests() const { return lastArmed_.load(); }

private:
    explicit Rmm(rmm::Handoffs handoffs);

    // Bookkeeping that only the agent reads.
    struct Book {
        bool wfTrayDns = false;
        std::string wfDohUrl;
        std::string wfResolverIp;
        std::string lastComplianceShown;
        double lastComplianceNag = -1e18;
        double lastSgnNag = -1e18;
        double every = 300;
    };

    void schedule(double after);
    void scheduleLocked(double after);  // schedLock_ held
    void startDriftTimer();
    // Arms the drift timer while the web filter is on, drops it while it is off; nothing once
    // the check-in's generation `gen` is over.
    void syncDriftTimer(bool filtering, uint64_t gen);
    void startCheckinWatchdog();
    void tick();
    void cycle(const std::string& key, uint64_t gen);
    void driftCheck();
    void watchdogInspect();
    void notifyChanged();
    bool current(uint64_t gen) const { return gen_.load() == gen; }
    rmm::WebfilterSettings webfilterSettingsLocked() const;  // stateLock_ held
    void resetMirrorLocked();                                // stateLock_ held

    // Scheduling: the queue, the pending timer and the drift timer are replaced together.
    mutable std::mutex schedLock_;
    std::shared_ptr<platform::Queue> queue_;
    std::shared_ptr<platform::Timer> timer_;
    std::shared_ptr<platform::Timer> driftTimer_;
    double driftOrigin_ = 0;  // uptime of start(): the drift checks fall 300 s apart from it
    std::shared_ptr<platform::Queue> wdQueue_;
    std::shared_ptr<platform::Timer> wdTimer_;
    std::atomic<bool> busy_{false};
    std::atomic<double> busySince_{-1e18};
    std::atomic<bool> wdStarted_{false};
    std::atomic<uint64_t> gen_{0};
    std::atomic<double> lastArmed_{0};

    // The mirror, the bookkeeping, the callbacks and the hand-offs.
    mutable std::mutex stateLock_;
    State state_;
    Book book_;
    std::atomic<int64_t> webfilterPauseUntil_{0};
    KeyProvider keyOf_;
    TextCallback onSgnMissing_;
    TextCallback onCompliance_;
    std::function<void()> onChanged_;
    UserMessageCallback onUserMessage_;
    rmm::Handoffs handoffs_;
    std::function<void()> beforeDriftSync_;
};
