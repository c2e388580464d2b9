#pragma once
// The device side of the provider's screen-time policy: counts the signed-in user's active
// time, reports it once a minute, turns each answer into the tray's view, warnings and notices
// and the application-blocking policy, and sends requests for more time.
//
// Threads: the sampler, heartbeats, reply application, requests and stop run on the serial
// queue "com.quorvell.screentime"; `onChanged`, `onNotify` and `onTimesUp` run on the main
// queue, `filteringActive` on the screen-time queue. `lock_` guards the view copy and the
// callbacks.
#include "main/Json.h"
#include "platform/Dispatch.h"
#include "policies/MacAppBlock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class MacScreenTime : public std::enable_shared_from_this<MacScreenTime> {
public:
    struct View {
        bool enabled = false;
        std::string state = "ok";
        std::optional<int64_t> minutesLeft;
        std::optional<int64_t> todayLimit;
        std::string allowedUntil;
        int64_t nextChangeAt = 0;
        std::string message;
        bool requestPending = false;
        bool filteringActive = true;
        bool blocks() const { return state == "over" || state == "outside_hours"; }
        bool operator==(const View&) const = default;
    };
    using KeyProvider = std::function<std::optional<std::string>()>;
    using NotifyCallback = std::function<void(const std::string& id, const std::string& title, const std::string& body)>;
    using Completion = std::function<void(bool ok, const std::string& message)>;

    static MacScreenTime& shared();
    // A separate instance driving `blocker` (tests).
    static std::shared_ptr<MacScreenTime> make(std::shared_ptr<MacAppBlock> blocker);

    void setOnChanged(std::function<void()> cb);
    void setOnNotify(NotifyCallback cb);
    void setOnTimesUp(std::function<void(const View&)> cb);
    void setFilteringActive(std::function<bool()> cb);

    void start(KeyProvider key);
    void stop();
    void beatNow();
    View view() const;
    void askForMore(int64_t minutes, const std::string& reason, Completion completion);

    static std::string menuLine(const View& view);
    static std::string label(int64_t minutes);

    // Test seam: the seconds counted and not yet acknowledged (read on the queue).
    int64_t activeSecondsForTests();

private:
    explicit MacScreenTime(std::shared_ptr<MacAppBlock> blocker);
    struct Session {
        bool onConsole = true;
        bool locked = false;
        double idle = 0;
    };
    static Session readSession();
    void sample();
    void armSampler();
    void dropSampler();
    void beat();
    void apply(const JsonDict& reply, bool filtering);
    void publish(const View& v);
    std::string key() const;

    std::shared_ptr<MacAppBlock> blocker_;
    std::shared_ptr<platform::Queue> queue_;

    // Queue only.
    KeyProvider keyOf_;
    bool running_ = false;  // from start() to stop()
    std::shared_ptr<platform::Timer> sampler_, beater_;  // the sampler only while a policy may apply
    int64_t activeSecs_ = 0;
    View current_;
    std::string warnedDay_;
    std::set<int> warned_;
    bool wasBlocking_ = false;

    mutable std::mutex lock_;
    View snapshot_;
    std::function<void()> onChanged_;
    NotifyCallback onNotify_;
    std::function<void(const View&)> onTimesUp_;
    std::function<bool()> filteringActive_ = [] { return true; };
};
