// Queues, timers and the main run loop on threads.
//
// Lifetimes: every worker thread is detached and holds the state it serves (a shared_ptr), and
// the one timer thread serves a heap-allocated engine that is never freed. So no thread touches
// freed memory at process exit, and nothing needs joining in a static destructor.
//
// The main thread: the thread that serves runMainLoop(); before any loop has run, the thread
// that made the dispatch (normally the process's first caller of dispatch()).
#include "platform/Dispatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Steady = std::chrono::steady_clock;

Steady::time_point dueIn(double seconds) {
    if (!(seconds > 0)) return Steady::now();
    // Far-off times are capped (a century) so the arithmetic cannot overflow.
    seconds = std::min(seconds, 3.0e9);
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
}

// Where a timer or after() delivers its task.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void push(Task task) = 0;
};

// A FIFO list served by up to `width` threads. Threads start when work arrives and leave after
// a spell of idleness, or once the owning queue is gone and the list is empty.
class WorkList : public Sink, public std::enable_shared_from_this<WorkList> {
public:
    WorkList(std::string label, int width) : label_(std::move(label)), width_(std::max(1, width)) {}

    const std::string& label() const { return label_; }

    void push(Task task) override {
        std::unique_lock lk(m_);
        tasks_.push_back(std::move(task));
        if (idle_ > 0) cv_.notify_one();
        if (static_cast<int>(tasks_.size()) > idle_ && threads_ < width_) {
            ++threads_;
            lk.unlock();
            try {
                std::thread(&WorkList::serve, shared_from_this()).detach();
            } catch (...) {
                std::lock_guard g(m_);
                --threads_;
                throw;
            }
        }
    }

    // The queue object is gone: threads leave once the list is empty.
    void close() {
        std::lock_guard g(m_);
        closed_ = true;
        cv_.notify_all();
    }

    bool onThisQueue() const { return current() == this; }

private:
    static const WorkList*& current() {
        thread_local const WorkList* c = nullptr;
        return c;
    }

    static void serve(std::shared_ptr<WorkList> self) { self->loop(); }

    void loop() {
        current() = this;
        std::unique_lock lk(m_);
        for (;;) {
            if (tasks_.empty()) {
                if (closed_) break;
                ++idle_;
                bool woke = cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !tasks_.empty() || closed_; });
                --idle_;
                if (!woke) break;
                continue;
            }
            Task t = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            if (t) t();
            t = nullptr;  // captures die outside the lock
            lk.lock();
        }
        --threads_;
        current() = nullptr;
    }

    const std::string label_;
    const int width_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    int threads_ = 0;
    int idle_ = 0;
    bool closed_ = false;
};

// Runs `task` through `post` and waits for it to finish.
template <typename Post>
void runAndWait(Post post, Task task) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    post([done, task = std::move(task)] {
        if (task) task();
        std::lock_guard g(done->m);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lk(done->m);
    done->cv.wait(lk, [&] { return done->done; });
}

// One thread for every after() and timer of the process. An entry may carry slack: it may run
// that much after its due time. The thread sleeps until the earliest moment some entry must run
// and then runs every entry already due, so the periodic timers of unrelated components share
// wake-ups instead of each waking the process on its own. Nothing ever runs early.
class TimerEngine {
public:
    void schedule(Steady::time_point due, Task fire, Steady::duration slack = Steady::duration::zero()) {
        std::lock_guard g(m_);
        heap_.push_back(Entry{due, due + slack, seq_++, std::move(fire)});
        std::push_heap(heap_.begin(), heap_.end(), Later{});
        if (!started_) {
            started_ = true;
            std::thread([this] { loop(); }).detach();
        }
        // The thread is woken only when it would otherwise sleep past this entry's deadline.
        if (due + slack < sleepsUntil_) cv_.notify_one();
    }

private:
    struct Entry {
        Steady::time_point due, latest;
        unsigned long long seq;
        Task fire;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.due != b.due ? a.due > b.due : a.seq > b.seq;
        }
    };

    void loop() {
        std::unique_lock lk(m_);
        for (;;) {
            if (heap_.empty()) {
                sleepsUntil_ = Steady::time_point::max();
                cv_.wait(lk);
                sleepsUntil_ = Steady::time_point::min();
                continue;
            }
            // The heap is small (the process's pending timers): a scan finds the first deadline.
            auto wake = heap_.front().latest;
            for (const auto& e : heap_) wake = std::min(wake, e.latest);
            const auto now = Steady::now();
            if (wake > now) {
                sleepsUntil_ = wake;
                cv_.wait_until(lk, wake);
                sleepsUntil_ = Steady::time_point::min();
                continue;
            }
            std::vector<Task> due;
            while (!heap_.empty() && heap_.front().due <= now) {
                std::pop_heap(heap_.begin(), heap_.end(), Later{});
                due.push_back(std::move(heap_.back().fire));
                heap_.pop_back();
            }
            lk.unlock();
            for (auto& fire : due) {
                if (fire) fire();
                fire = nullptr;
            }
            due.clear();  // captures die outside the lock
            lk.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Entry> heap_;
    unsigned long long seq_ = 0;
    bool started_ = false;
    // While the thread sleeps: until when; min() while it is awake (it looks at the heap again
    // before it sleeps, so nothing needs to wake it).
    Steady::time_point sleepsUntil_ = Steady::time_point::min();
};

TimerEngine& engine() {
    // Never freed: its thread may still be waiting while the process exits.
    static TimerEngine* e = new TimerEngine;
    return *e;
}

void deliverAfter(std::shared_ptr<Sink> sink, double seconds, Task task) {
    if (!(seconds > 0)) {
        sink->push(std::move(task));
        return;
    }
    engine().schedule(dueIn(seconds), [sink = std::move(sink), task = std::move(task)]() mutable {
        sink->push(std::move(task));
    });
}

// The main queue's state, shared with the timers that deliver to it.
class MainCore : public Sink {
public:
    MainCore() : mainThread_(std::this_thread::get_id()) {}

    void push(Task task) override {
        std::unique_lock lk(m_);
        if (noLoop_) {
            lk.unlock();
            return;  // task dies here, outside the lock
        }
        tasks_.push_back(std::move(task));
        cv_.notify_one();
    }

    // A stop asked for while no loop runs ends the next run at once, so a stop that races
    // with start-up is not lost.
    void run() {
        std::unique_lock lk(m_);
        if (noLoop_ || running_) return;
        running_ = true;
        mainThread_ = std::this_thread::get_id();
        while (!stop_) {
            if (tasks_.empty()) {
                cv_.wait(lk, [&] { return stop_ || !tasks_.empty(); });
                continue;
            }
            Task t = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            if (t) t();
            t = nullptr;
            lk.lock();
        }
        stop_ = false;
        running_ = false;
    }

    void stop() {
        std::lock_guard g(m_);
        stop_ = true;
        cv_.notify_all();
    }

    void markNoLoop() {
        std::deque<Task> dropped;
        {
            std::lock_guard g(m_);
            noLoop_ = true;
            stop_ = true;
            dropped.swap(tasks_);
            cv_.notify_all();
        }
    }

    bool noLoop() const {
        std::lock_guard g(m_);
        return noLoop_;
    }

    bool isMainThread() const {
        std::lock_guard g(m_);
        return mainThread_ == std::this_thread::get_id();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::thread::id mainThread_;
    bool running_ = false;
    bool stop_ = false;
    bool noLoop_ = false;
};

class RealQueue : public Queue {
public:
    RealQueue(std::string label, int width) : list_(std::make_shared<WorkList>(std::move(label), width)) {}
    ~RealQueue() override { list_->close(); }

    const std::string& label() const override { return list_->label(); }
    void async(Task task) override { list_->push(std::move(task)); }
    void after(double seconds, Task task) override { deliverAfter(list_, seconds, std::move(task)); }
    void sync(Task task) override {
        if (list_->onThisQueue()) {  // would wait for itself forever
            if (task) task();
            return;
        }
        runAndWait([this](Task t) { list_->push(std::move(t)); }, std::move(task));
    }

    std::shared_ptr<Sink> sink() const { return list_; }

private:
    std::shared_ptr<WorkList> list_;
};

class MainQueue : public Queue {
public:
    explicit MainQueue(std::shared_ptr<MainCore> core) : core_(std::move(core)) {}

    const std::string& label() const override { return label_; }
    void async(Task task) override { core_->push(std::move(task)); }
    void after(double seconds, Task task) override { deliverAfter(core_, seconds, std::move(task)); }
    // On the main thread itself, or in a process without a run loop, the task runs inline:
    // waiting would never end.
    void sync(Task task) override {
        if (core_->isMainThread() || core_->noLoop()) {
            if (task) task();
            return;
        }
        runAndWait([this](Task t) { core_->push(std::move(t)); }, std::move(task));
    }

    std::shared_ptr<Sink> sink() const { return core_; }

private:
    std::shared_ptr<MainCore> core_;
    const std::string label_ = "main";
};

// A queue of another kind: deliver through its async().
class ForeignSink : public Sink {
public:
    explicit ForeignSink(Queue& q) : q_(q) {}
    void push(Task task) override { q_.async(std::move(task)); }

private:
    Queue& q_;
};

struct TimerState {
    std::mutex m;
    Task task;
    bool cancelled = false;
    bool firePending = false;  // a fire is queued and has not run yet: fires coalesce
    double interval = 0;
    std::shared_ptr<Sink> sink;
};

// A repeating timer may run a tenth of its interval late (at most 5 s), which lets it share a
// wake-up with whatever else falls due around it; one-shot timers and after() run on time.
Steady::duration slackOf(double interval) {
    if (!(interval > 0)) return Steady::duration::zero();
    return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(std::min(interval / 10, 5.0)));
}

void arm(const std::shared_ptr<TimerState>& s, Steady::time_point due) {
    engine().schedule(due, [s, due] {
        {
            std::lock_guard g(s->m);
            if (s->cancelled) return;
            if (!s->firePending) {
                s->firePending = true;
                s->sink->push([s] {
                    Task t;
                    {
                        std::lock_guard g(s->m);
                        s->firePending = false;
                        if (s->cancelled) return;
                        t = s->task;
                    }
                    if (t) t();
                });
            }
        }
        if (s->interval > 0) {
            auto step = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(s->interval));
            arm(s, std::max(due + step, Steady::now()));
        }
    }, slackOf(s->interval));
}

class RealTimer : public Timer {
public:
    explicit RealTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
    ~RealTimer() override { cancel(); }

    void cancel() override {
        Task dropped;
        std::lock_guard g(s_->m);
        s_->cancelled = true;
        dropped.swap(s_->task);
        // `dropped` dies after the lock is released (declared first).
    }
    bool cancelled() const override {
        std::lock_guard g(s_->m);
        return s_->cancelled;
    }

private:
    std::shared_ptr<TimerState> s_;
};

class RealDispatch : public Dispatch {
public:
    RealDispatch()
        : core_(std::make_shared<MainCore>()), main_(core_),
          global_("global", static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u))) {}

    std::shared_ptr<Queue> serialQueue(const std::string& label) override {
        return std::make_shared<RealQueue>(label, 1);
    }
    std::shared_ptr<Queue> concurrentQueue(const std::string& label, int width) override {
        return std::make_shared<RealQueue>(label, width);
    }
    Queue& main() override { return main_; }
    Queue& global() override { return global_; }

    std::shared_ptr<Timer> timer(Queue& queue, double first, double interval, Task task) override {
        auto s = std::make_shared<TimerState>();
        s->task = std::move(task);
        s->interval = interval;
        if (auto* rq = dynamic_cast<RealQueue*>(&queue))
            s->sink = rq->sink();
        else if (auto* mq = dynamic_cast<MainQueue*>(&queue))
            s->sink = mq->sink();
        else
            s->sink = std::make_shared<ForeignSink>(queue);
        arm(s, dueIn(first));
        return std::make_shared<RealTimer>(s);
    }

    void runMainLoop() override { core_->run(); }
    void stopMainLoop() override { core_->stop(); }
    bool hasMainLoop() const override { return !core_->noLoop(); }
    bool isMainThread() const override { return core_->isMainThread(); }
    void markNoMainLoop() override { core_->markNoLoop(); }

private:
    std::shared_ptr<MainCore> core_;
    MainQueue main_;
    RealQueue global_;
};

} // namespace

std::shared_ptr<Dispatch> makeRealDispatch() { return std::make_shared<RealDispatch>(); }

void setNoMainLoop() { dispatch().markNoMainLoop(); }

} // namespace platform
