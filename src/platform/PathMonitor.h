#pragma once
// Network-path changes (links, addresses, routes). The Linux implementation listens on a
// netlink route socket; tests install a monitor they fire by hand.
#include "platform/Dispatch.h"

#include <functional>
#include <memory>

namespace platform {

class PathMonitor {
public:
    virtual ~PathMonitor() = default;
    // Calls `onUpdate` on `queue` once soon after the start and then after every change of the
    // path. Starting twice is a no-op.
    virtual void start(std::shared_ptr<Queue> queue, std::function<void()> onUpdate) = 0;
    // Stops the updates; safe from any thread and idempotent.
    virtual void cancel() = 0;
};

using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;
std::shared_ptr<PathMonitor> makePathMonitor();
// Installs another maker (tests); returns the previous one (empty: the real monitor).
PathMonitorFactory setPathMonitorFactory(PathMonitorFactory factory);

} // namespace platform
