#include "platform/WindowList.h"

#include <mutex>

namespace platform {
namespace {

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

std::shared_ptr<WindowList> makeRealWindowList() { return makeX11WindowList(); }

} // namespace platform
