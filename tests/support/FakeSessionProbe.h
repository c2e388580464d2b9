#pragma once
// A console session and idle readings that tests set; installs itself for its lifetime.
//
//     FakeSessionProbe probe;          // on the console, unlocked, idle 0 s
//     probe.set(std::nullopt);         // the system gives no session dictionary
//     probe.hid = NAN;                 // the HID reading is unusable
#include "platform/SessionProbe.h"

#include <memory>
#include <mutex>

class FakeSessionProbe {
public:
    struct Probe : platform::SessionProbe {
        std::mutex m;
        std::optional<platform::SessionFacts> facts = platform::SessionFacts{true, false};
        double hid = 0, combined = 0;
        int sessionReads = 0;
        std::optional<platform::SessionFacts> session() override {
            std::lock_guard<std::mutex> g(m);
            ++sessionReads;
            return facts;
        }
        double hidIdleSeconds() override {
            std::lock_guard<std::mutex> g(m);
            return hid;
        }
        double sessionIdleSeconds() override {
            std::lock_guard<std::mutex> g(m);
            return combined;
        }
    };

    FakeSessionProbe() : probe_(std::make_shared<Probe>()) { previous_ = platform::setSessionProbe(probe_); }
    ~FakeSessionProbe() { platform::setSessionProbe(previous_); }
    FakeSessionProbe(const FakeSessionProbe&) = delete;
    FakeSessionProbe& operator=(const FakeSessionProbe&) = delete;

    void set(std::optional<platform::SessionFacts> facts) {
        std::lock_guard<std::mutex> g(probe_->m);
        probe_->facts = facts;
    }
    void setIdle(double hid, double combined = 0) {
        std::lock_guard<std::mutex> g(probe_->m);
        probe_->hid = hid;
        probe_->combined = combined;
    }
    Probe& probe() { return *probe_; }

private:
    std::shared_ptr<Probe> probe_;
    std::shared_ptr<platform::SessionProbe> previous_;
};
