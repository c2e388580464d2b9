#pragma once
// A network-path monitor the test fires by hand. ScopedPathMonitor makes every monitor the code
// asks for while it lives this one instance.
#include "platform/PathMonitor.h"

#include <memory>
#include <mutex>

class FakePathMonitor : public platform::PathMonitor {
public:
    void start(std::shared_ptr<platform::Queue> queue, std::function<void()> onUpdate) override {
        std::lock_guard<std::mutex> g(m_);
        if (queue_) return;
        queue_ = std::move(queue);
        onUpdate_ = std::move(onUpdate);
    }
    void cancel() override {
        std::lock_guard<std::mutex> g(m_);
        cancelled_ = true;
    }
    // One path update, delivered on the monitor's queue.
    void fire() {
        std::lock_guard<std::mutex> g(m_);
        if (queue_ && !cancelled_) queue_->async(onUpdate_);
    }
    bool started() const {
        std::lock_guard<std::mutex> g(m_);
        return queue_ != nullptr;
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<platform::Queue> queue_;
    std::function<void()> onUpdate_;
    bool cancelled_ = false;
};

class ScopedPathMonitor {
public:
    ScopedPathMonitor() : monitor_(std::make_shared<FakePathMonitor>()) {
        auto m = monitor_;
        previous_ = platform::setPathMonitorFactory([m] { return m; });
    }
    ~ScopedPathMonitor() { platform::setPathMonitorFactory(previous_); }
    FakePathMonitor* operator->() { return monitor_.get(); }
    FakePathMonitor& get() { return *monitor_; }

private:
    std::shared_ptr<FakePathMonitor> monitor_;
    platform::PathMonitorFactory previous_;
};
