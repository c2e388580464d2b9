#include "platform/WindowList.h"

#include <mutex>

namespace platform {
namespace {

// No window server is reachable from here: the list cannot be obtained.
class UnavailableWindowList : public WindowList {
public:
    std::optional<std::vector<WindowInfo>> onScreenWindows() override { return std::nullopt; }
    std::string frontmostApplicationName() override { return {}; }
};

std::mutex& slotLock() {
    static std::mutex m;
    return m;
}

std::shared_ptr<WindowList>& slot() {
    static std::shared_ptr<WindowList> w;
    return w;
}

} // namespace

WindowList& windowList() {
    std::lock_guard<std::mutex> g(slotLock());
    if (!slot()) slot() = makeRealWindowList();
    return *slot();
}

std::shared_ptr<WindowList> setWindowList(std::shared_ptr<WindowList> w) {
    std::lock_guard<std::mutex> g(slotLock());
    std::swap(slot(), w);
    return w;
}

std::shared_ptr<WindowList> makeRealWindowList() { return std::make_shared<UnavailableWindowList>(); }

} // namespace platform
