#include "remote/MacElevate.h"

#include "platform/WindowList.h"

bool MacElevate::isAdminPromptOnScreen() {
    auto windows = platform::windowList().onScreenWindows();
    if (!windows) return false;
    for (const auto& w : *windows) {
        // SecurityAgent draws the system's administrator prompts.
        if (w.ownerName != "SecurityAgent") continue;
        if (!w.bounds) return true;
        const auto& b = *w.bounds;
        if (b.height && *b.height >= 80 && b.width && *b.width >= 120) return true;
    }
    return false;
}
