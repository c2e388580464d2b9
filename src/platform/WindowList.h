#pragma once
// What is on screen: the window server's list of windows and the frontmost application.
// The real list reads the X11 display ($DISPLAY); without one it is unavailable. Tests install
// a fixed list.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A window's bounds as the window server reports them; a value it did not give (or gave in
// another form than a number) is nothing.
struct WindowBounds {
    std::optional<double> x, y, width, height;
};

struct WindowInfo {
    uint32_t number = 0;    // the window's number (for window pictures); 0 when unknown
    std::string ownerName;  // the owning process's name
    int64_t ownerPid = 0;
    std::string name;       // the window's title, "" when not shared
    int64_t layer = 0;
    // Nothing when the bounds are missing or not a dictionary of values.
    std::optional<WindowBounds> bounds;
};

class WindowList {
public:
    virtual ~WindowList() = default;
    // The on-screen windows, front to back, desktop elements excluded; nothing when the
    // list cannot be obtained.
    virtual std::optional<std::vector<WindowInfo>> onScreenWindows() = 0;
    // The localised name of the frontmost application; "" when there is none.
    virtual std::string frontmostApplicationName() = 0;
};

WindowList& windowList();
std::shared_ptr<WindowList> setWindowList(std::shared_ptr<WindowList> w);
std::shared_ptr<WindowList> makeRealWindowList();
// The list of the X11 display `display` ("" : $DISPLAY); unavailable while it cannot be reached.
std::shared_ptr<WindowList> makeX11WindowList(const std::string& display = "");

// A fixed list (tests, and processes that must not look at the screen).
class FixedWindowList : public WindowList {
public:
    std::optional<std::vector<WindowInfo>> windows;  // nothing: the list cannot be obtained
    std::string frontmost;
    std::optional<std::vector<WindowInfo>> onScreenWindows() override { return windows; }
    std::string frontmostApplicationName() override { return frontmost; }
};

} // namespace platform
