#pragma once
// Virtual time for tests: nothing queued runs until the test says so, and time only moves
// when the test advances it. Use the RAII helper:
//
//     VirtualTime vt;                  // installs a VirtualDispatch and a ManualClock
//     startCheckIn();                  // code under test queues work / starts timers
//     vt.advance(300);                 // runs everything due within 300 virtual seconds, in order
//     EXPECT_EQ(vt.now(), 1700000300);
//
// For tests on the REAL dispatch that wait for main-queue completions, use runMainUntil().
#include "platform/Clock.h"
#include "platform/Dispatch.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Wall clock starts at 1700000000 (2023-11-14), uptime at 1000; both move together on advance().
class ManualClock : public platform::Clock {
public:
    static constexpr double kStartNow = 1700000000;
    static constexpr double kStartUptime = 1000;

    double now() const override;
    double uptime() const override;
    void advance(double seconds);            // moves both readings
    void setNow(double unixSeconds);         // jumps the wall clock only (clock change)
    void setUptime(double seconds);          // moves uptime only (never backwards in real life)

private:
    mutable std::mutex m_;
    // The wall clock is kept as a base plus the uptime elapsed since it was set, so that many small
    // steps do not round the large wall-clock value again and again (it would fall behind uptime).
    double nowBase_ = kStartNow;
    double uptimeAtBase_ = kStartUptime;
    double uptime_ = kStartUptime;
};

// Deterministic single-threaded dispatch. Every queue (serial, concurrent, global, main) feeds
// one list ordered by due time (FIFO for ties); tasks run on the thread that calls advance(),
// runUntilIdle() or runUntil(). Other threads may queue work (it waits for the test thread).
// sync() runs the task inline. Timers repeat. Dropping a timer cancels it.
class VirtualDispatch : public platform::Dispatch {
public:
    explicit VirtualDispatch(std::shared_ptr<ManualClock> clock);
    ~VirtualDispatch() override;  // drops pending work; queues made here become inert

    // Runs every item due within the next `seconds`, moving the clock to each item's time
    // before running it; items queued meanwhile that fall inside the window run too. The clock
    // ends at start + seconds.
    void advance(double seconds);
    // Runs every item due now (including ones they queue for now); the clock does not move.
    void runUntilIdle();
    // Runs due items until `done()` holds, waiting in REAL time up to `realTimeout` seconds for
    // work queued from other threads (transport threads, child processes). Virtual time does
    // not move. True when done() held.
    bool runUntil(const std::function<bool()>& done, double realTimeout = 5);

    size_t pending() const;                          // items waiting, timers' next fires included
    size_t pending(const std::string& label) const;  // ... on queues with this label
    std::vector<std::string> queueLabels() const;    // labels of every queue made, in order
    bool hasQueue(const std::string& label) const;

    // Behave as a process without a run loop: main-queue work is dropped from now on.
    void setNoMainLoop(bool noLoop = true);
    bool stopRequested() const;  // stopMainLoop() was called
    int mainLoopRuns() const;    // how often runMainLoop() was called

    // platform::Dispatch
    std::shared_ptr<platform::Queue> serialQueue(const std::string& label) override;
    std::shared_ptr<platform::Queue> concurrentQueue(const std::string& label, int width) override;
    platform::Queue& main() override;
    platform::Queue& global() override;
    std::shared_ptr<platform::Timer> timer(platform::Queue& queue, double first, double interval,
                                           platform::Task task) override;
    // Runs what is due now and returns (a test has no run loop to block in).
    void runMainLoop() override;
    void stopMainLoop() override;
    bool hasMainLoop() const override;
    // True on the test thread except while a non-main queue's task runs there.
    bool isMainThread() const override;
    void markNoMainLoop() override { setNoMainLoop(true); }

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<platform::Queue> main_;
    std::shared_ptr<platform::Queue> global_;
};

// Installs a ManualClock and a VirtualDispatch for its lifetime and restores the previous ones.
class VirtualTime {
public:
    VirtualTime();
    ~VirtualTime();
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    void advance(double seconds) { dispatch_->advance(seconds); }
    void runUntilIdle() { dispatch_->runUntilIdle(); }
    bool runUntil(const std::function<bool()>& done, double realTimeout = 5) {
        return dispatch_->runUntil(done, realTimeout);
    }
    double now() const { return clock_->now(); }
    double uptime() const { return clock_->uptime(); }
    ManualClock& clock() { return *clock_; }
    VirtualDispatch& dispatch() { return *dispatch_; }

private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<VirtualDispatch> dispatch_;
    std::shared_ptr<platform::Clock> previousClock_;
    std::shared_ptr<platform::Dispatch> previousDispatch_;
};

// For the REAL dispatch: serves the main queue on the calling thread (which becomes the main
// thread) until `done()` holds or `timeoutSeconds` of real time pass. `done` is checked on the
// main thread, between main-queue tasks. True when done() held. Returns false at once when the
// process has no main loop.
bool runMainUntil(const std::function<bool()>& done, double timeoutSeconds = 5);
