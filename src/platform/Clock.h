#pragma once
// Wall-clock and uptime readings. Tests install a manual clock driven by virtual time.
#include <memory>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 UTC (Date()).
    virtual double now() const = 0;
    // Monotonic seconds since an arbitrary start.
    virtual double uptime() const = 0;
};

Clock& clock();
std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> c);
std::shared_ptr<Clock> makeRealClock();

} // namespace platform
