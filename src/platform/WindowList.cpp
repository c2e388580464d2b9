#include "platform/WindowList.h"
#include "platform/Slot.h"

namespace platform {
WindowList& windowList() {
    return slotOf<WindowList>().get([] { return makeRealWindowList(); });
}

std::shared_ptr<WindowList> setWindowList(std::shared_ptr<WindowList> w) {
    return slotOf<WindowList>().set(std::move(w));
}

std::shared_ptr<WindowList> makeRealWindowList() { return makeX11WindowList(); }

} // namespace platform
