#pragma once
// Queues, timers and the main run loop. The real implementation uses threads; tests install
// VirtualDispatch (tests/support), where time only moves when the test advances it.
#include <functional>
#include <memory>
#include <string>

namespace platform {

using Task = std::function<void()>;

class Queue {
public:
    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    virtual void async(Task task) = 0;
    // Runs the task after `seconds` (virtual seconds under VirtualDispatch).
    virtual void after(double seconds, Task task) = 0;
    // Runs the task on the queue and waits for it. Never call on the queue itself.
    virtual void sync(Task task) = 0;
};

// A repeating or one-shot timer; cancel() is safe from any thread and idempotent.
// Dropping the last reference cancels the timer: keep it for as long as it should fire.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool cancelled() const = 0;
};

class Dispatch {
public:
    virtual ~Dispatch() = default;
    virtual std::shared_ptr<Queue> serialQueue(const std::string& label) = 0;
    // Runs up to `width` tasks at once.
    virtual std::shared_ptr<Queue> concurrentQueue(const std::string& label, int width) = 0;
    // The main queue: served by runMainLoop(). Processes without a run loop (root modes) drop
    // what is queued there instead of piling it up.
    virtual Queue& main() = 0;
    // The shared background queue (global concurrent queue).
    virtual Queue& global() = 0;
    // First fire after `first` seconds, then every `interval` seconds (interval <= 0: once).
    virtual std::shared_ptr<Timer> timer(Queue& queue, double first, double interval, Task task) = 0;
    // Serves the main queue until stopMainLoop(). Enables main-queue delivery.
    virtual void runMainLoop() = 0;
    virtual void stopMainLoop() = 0;
    // True while a main loop serves (or, for the real dispatch, will serve) the main queue.
    virtual bool hasMainLoop() const = 0;
    // True on the thread that serves the main queue.
    virtual bool isMainThread() const = 0;
    // This process has no run loop: main-queue work is dropped from now on (see setNoMainLoop()).
    virtual void markNoMainLoop() {}
};

Dispatch& dispatch();
// Installs another implementation (tests); returns the previous one.
std::shared_ptr<Dispatch> setDispatch(std::shared_ptr<Dispatch> d);
// Marks the process as one without a main run loop (root daemons): main() drops its work.
// Applies to the dispatch installed now (dispatch().markNoMainLoop()).
void setNoMainLoop();

std::shared_ptr<Dispatch> makeRealDispatch();

} // namespace platform
