#include "support/VirtualTime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

// ---- ManualClock ----

double ManualClock::now() const {
    std::lock_guard g(m_);
    return nowBase_ + (uptime_ - uptimeAtBase_);
}

double ManualClock::uptime() const {
    std::lock_guard g(m_);
    return uptime_;
}

void ManualClock::advance(double seconds) {
    std::lock_guard g(m_);
    uptime_ += seconds;
}

void ManualClock::setNow(double unixSeconds) {
    std::lock_guard g(m_);
    nowBase_ = unixSeconds;
    uptimeAtBase_ = uptime_;
}

void ManualClock::setUptime(double seconds) {
    std::lock_guard g(m_);
    nowBase_ += uptime_ - uptimeAtBase_;  // the wall clock stays where it is
    uptimeAtBase_ = seconds;
    uptime_ = seconds;
}

// ---- VirtualDispatch ----

struct VirtualDispatch::Core {
    struct Item {
        std::string label;
        bool isMain = false;
        platform::Task task;
    };
    using Key = std::pair<double, unsigned long long>;  // due uptime, then order of queueing

    explicit Core(std::shared_ptr<ManualClock> c) : clock(std::move(c)), testThread(std::this_thread::get_id()) {}

    // The item's key, or nothing when it was dropped.
    std::optional<Key> post(const std::string& label, bool isMain, double delay, platform::Task task) {
        std::unique_lock lk(m);
        if (dead || (isMain && noLoop)) {
            lk.unlock();
            return std::nullopt;  // the task dies outside the lock
        }
        double due = clock->uptime() + std::max(0.0, delay);
        Key key{due, seq++};
        items.emplace(key, Item{label, isMain, std::move(task)});
        cv.notify_all();
        return key;
    }

    // Takes back an item that has not run yet (a cancelled timer's next fire).
    void withdraw(const Key& key) {
        std::map<Key, Item>::node_type dropped;  // its task dies outside the lock
        std::lock_guard g(m);
        dropped = items.extract(key);
    }

    // Takes the first item due at or before `end`.
    bool takeDue(double end, double& due, Item& out) {
        std::lock_guard g(m);
        if (items.empty() || items.begin()->first.first > end) return false;
        auto node = items.extract(items.begin());
        due = node.key().first;
        out = std::move(node.mapped());
        return true;
    }

    void runItem(Item& item) {
        if (!item.isMain) ++nonMainDepth;
        if (item.task) item.task();
        if (!item.isMain) --nonMainDepth;
        item.task = nullptr;
    }

    void runThrough(double end) {
        double due = 0;
        Item item;
        while (takeDue(end, due, item)) {
            double now = clock->uptime();
            if (due > now) clock->advance(due - now);
            runItem(item);
        }
    }

    mutable std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<ManualClock> clock;
    std::map<Key, Item> items;
    unsigned long long seq = 0;
    std::vector<std::string> labels;
    bool noLoop = false;
    bool dead = false;
    bool stop = false;
    int runs = 0;
    const std::thread::id testThread;
    std::atomic<int> nonMainDepth{0};
};

namespace {

using Core = VirtualDispatch::Core;

class VirtualQueue : public platform::Queue {
public:
    VirtualQueue(std::shared_ptr<Core> core, std::string label, bool isMain)
        : core_(std::move(core)), label_(std::move(label)), isMain_(isMain) {}

    const std::string& label() const override { return label_; }
    void async(platform::Task task) override { core_->post(label_, isMain_, 0, std::move(task)); }
    void after(double seconds, platform::Task task) override {
        core_->post(label_, isMain_, seconds, std::move(task));
    }
    void sync(platform::Task task) override {
        Core::Item item{label_, isMain_, std::move(task)};
        core_->runItem(item);
    }
    bool isMain() const { return isMain_; }

private:
    std::shared_ptr<Core> core_;
    const std::string label_;
    const bool isMain_;
};

struct TimerState {
    std::mutex m;
    bool cancelled = false;
    platform::Task task;
    double interval = 0;
    std::weak_ptr<Core> core;
    std::string label;
    bool isMain = false;
    std::optional<Core::Key> next;  // the queued fire; a cancel takes it back, so none stays pending
};

void schedule(const std::shared_ptr<TimerState>& s, double delay) {
    auto core = s->core.lock();
    if (!core) return;
    std::lock_guard g(s->m);  // a cancel waits until `next` names the queued fire
    if (s->cancelled) return;
    s->next = core->post(s->label, s->isMain, delay, [s] {
        platform::Task t;
        {
            std::lock_guard g(s->m);
            s->next.reset();
            if (s->cancelled) return;
            t = s->task;
        }
        if (t) t();
        bool again;
        {
            std::lock_guard g(s->m);
            again = !s->cancelled && s->interval > 0;
        }
        if (again) schedule(s, s->interval);
    });
}

class VirtualTimer : public platform::Timer {
public:
    explicit VirtualTimer(std::shared_ptr<TimerState> s) : s_(std::move(s)) {}
    ~VirtualTimer() override { cancel(); }
    void cancel() override {
        platform::Task dropped;
        std::optional<Core::Key> next;
        {
            std::lock_guard g(s_->m);
            s_->cancelled = true;
            dropped.swap(s_->task);
            next.swap(s_->next);
        }
        auto core = s_->core.lock();
        if (core && next) core->withdraw(*next);
    }
    bool cancelled() const override {
        std::lock_guard g(s_->m);
        return s_->cancelled;
    }

private:
    std::shared_ptr<TimerState> s_;
};

} // namespace

VirtualDispatch::VirtualDispatch(std::shared_ptr<ManualClock> clock)
    : core_(std::make_shared<Core>(std::move(clock))),
      main_(std::make_shared<VirtualQueue>(core_, "main", true)),
      global_(std::make_shared<VirtualQueue>(core_, "global", false)) {}

VirtualDispatch::~VirtualDispatch() {
    std::map<Core::Key, Core::Item> dropped;  // may hold queues that hold the core
    std::lock_guard g(core_->m);
    core_->dead = true;
    dropped.swap(core_->items);
}

void VirtualDispatch::advance(double seconds) {
    double end = core_->clock->uptime() + std::max(0.0, seconds);
    core_->runThrough(end);
    double now = core_->clock->uptime();
    if (end > now) core_->clock->advance(end - now);
}

void VirtualDispatch::runUntilIdle() { core_->runThrough(core_->clock->uptime()); }

bool VirtualDispatch::runUntil(const std::function<bool()>& done, double realTimeout) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, realTimeout)));
    for (;;) {
        runUntilIdle();
        if (done()) return true;
        std::unique_lock lk(core_->m);
        bool work = core_->cv.wait_until(lk, deadline, [&] {
            return !core_->items.empty() && core_->items.begin()->first.first <= core_->clock->uptime();
        });
        if (!work) {
            lk.unlock();
            runUntilIdle();
            return done();
        }
    }
}

size_t VirtualDispatch::pending() const {
    std::lock_guard g(core_->m);
    return core_->items.size();
}

size_t VirtualDispatch::pending(const std::string& label) const {
    std::lock_guard g(core_->m);
    return static_cast<size_t>(std::count_if(core_->items.begin(), core_->items.end(),
                                             [&](const auto& kv) { return kv.second.label == label; }));
}

std::vector<std::string> VirtualDispatch::queueLabels() const {
    std::lock_guard g(core_->m);
    return core_->labels;
}

bool VirtualDispatch::hasQueue(const std::string& label) const {
    std::lock_guard g(core_->m);
    return std::find(core_->labels.begin(), core_->labels.end(), label) != core_->labels.end();
}

void VirtualDispatch::setNoMainLoop(bool noLoop) {
    std::vector<Core::Item> dropped;
    std::lock_guard g(core_->m);
    core_->noLoop = noLoop;
    if (!noLoop) return;
    for (auto it = core_->items.begin(); it != core_->items.end();) {
        if (it->second.isMain) {
            dropped.push_back(std::move(it->second));
            it = core_->items.erase(it);
        } else {
            ++it;
        }
    }
}

bool VirtualDispatch::stopRequested() const {
    std::lock_guard g(core_->m);
    return core_->stop;
}

int VirtualDispatch::mainLoopRuns() const {
    std::lock_guard g(core_->m);
    return core_->runs;
}

std::shared_ptr<platform::Queue> VirtualDispatch::serialQueue(const std::string& label) {
    {
        std::lock_guard g(core_->m);
        core_->labels.push_back(label);
    }
    return std::make_shared<VirtualQueue>(core_, label, false);
}

std::shared_ptr<platform::Queue> VirtualDispatch::concurrentQueue(const std::string& label, int width) {
    return serialQueue(label);
}

platform::Queue& VirtualDispatch::main() { return *main_; }
platform::Queue& VirtualDispatch::global() { return *global_; }

std::shared_ptr<platform::Timer> VirtualDispatch::timer(platform::Queue& queue, double first, double interval,
                                                        platform::Task task) {
    auto s = std::make_shared<TimerState>();
    s->task = std::move(task);
    s->interval = interval;
    s->core = core_;
    s->label = queue.label();
    auto* vq = dynamic_cast<VirtualQueue*>(&queue);
    s->isMain = vq ? vq->isMain() : &queue == main_.get();
    schedule(s, first);
    return std::make_shared<VirtualTimer>(s);
}

void VirtualDispatch::runMainLoop() {
    {
        std::lock_guard g(core_->m);
        ++core_->runs;
        if (core_->noLoop) return;
    }
    runUntilIdle();
}

void VirtualDispatch::stopMainLoop() {
    std::lock_guard g(core_->m);
    core_->stop = true;
}

bool VirtualDispatch::hasMainLoop() const {
    std::lock_guard g(core_->m);
    return !core_->noLoop;
}

bool VirtualDispatch::isMainThread() const {
    return std::this_thread::get_id() == core_->testThread && core_->nonMainDepth.load() == 0;
}

// ---- VirtualTime ----

VirtualTime::VirtualTime()
    : clock_(std::make_shared<ManualClock>()), dispatch_(std::make_shared<VirtualDispatch>(clock_)) {
    previousClock_ = platform::setClock(clock_);
    previousDispatch_ = platform::setDispatch(dispatch_);
}

VirtualTime::~VirtualTime() {
    platform::setDispatch(previousDispatch_);
    platform::setClock(previousClock_);
}

// ---- runMainUntil ----

namespace {

struct MainWait {
    std::function<bool()> done;
    std::chrono::steady_clock::time_point deadline;
    bool finished = false;  // touched on the main thread only
    bool result = false;
};

void checkMain(const std::shared_ptr<MainWait>& w) {
    if (w->finished) return;
    auto& d = platform::dispatch();
    if (w->done()) {
        w->result = true;
    } else if (std::chrono::steady_clock::now() < w->deadline) {
        d.main().after(0.002, [w] { checkMain(w); });
        return;
    }
    w->finished = true;
    d.stopMainLoop();
}

} // namespace

bool runMainUntil(const std::function<bool()>& done, double timeoutSeconds) {
    auto& d = platform::dispatch();
    if (auto* vd = dynamic_cast<VirtualDispatch*>(&d)) return vd->runUntil(done, timeoutSeconds);
    if (!d.hasMainLoop()) return done();
    auto w = std::make_shared<MainWait>();
    w->done = done;
    w->deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
    d.main().async([w] { checkMain(w); });
    // A stop asked for before this loop started ends a run early: run again until finished.
    while (!w->finished && d.hasMainLoop()) d.runMainLoop();
    w->finished = true;  // a stray check left in the queue does nothing
    w->done = nullptr;   // nor touches the caller's frame
    return w->result;
}
