#include "platform/Clock.h"

#include <chrono>

namespace platform {
namespace {

class RealClock : public Clock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    double uptime() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

} // namespace

std::shared_ptr<Clock> makeRealClock() { return std::make_shared<RealClock>(); }

} // namespace platform
