#pragma once
// Shared pieces of the X11 implementations (screen, input, window list). Internal to
// src/platform: only the X11 sources include it.
#include "platform/Screen.h"

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::x11 {

// One connection to an X server, used by one thread at a time under `lock`. A broken
// connection is marked dead instead of ending the process, and is never used again.
class Connection {
public:
    // Opens `name` ("" : $DISPLAY); nothing when the server cannot be reached.
    static std::unique_ptr<Connection> open(const std::string& name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* dpy() const { return dpy_; }
    Window root() const { return root_; }
    bool alive() const { return !dead_.load(); }
    std::mutex lock;

private:
    Connection() = default;
    static void onIoError(Display*, void* self);
    Display* dpy_ = nullptr;
    Window root_ = 0;
    std::atomic<bool> dead_{false};
};

// Collects the protocol errors raised on this thread while it lives (after an XSync).
class ErrorTrap {
public:
    ErrorTrap();
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    int code() const { return code_; }  // the first error code, 0 when none

private:
    friend int onXError(Display*, XErrorEvent*);
    int code_ = 0;
    ErrorTrap* previous_ = nullptr;
};

// The displays as XRandR monitors, in the server's order, with root-window pixel rectangles.
// Without XRandR monitors the whole screen is one display with the identifier 1.
struct Monitor {
    DisplayId id = 0;  // the monitor's name atom
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};
std::vector<Monitor> monitors(Display* dpy, Window root);
// The main display: the primary monitor, else the first; nullptr when there is none.
const Monitor* mainMonitor(const std::vector<Monitor>& list);

// Copies a rectangle of an XImage into a picture (blue, green, red, pad bytes).
std::shared_ptr<Image> toImage(XImage* image, int width, int height);
// The same into `into`, whose size and stride are already set and whose bytes hold them; false
// when the rectangle does not fit the XImage.
bool copyInto(XImage* image, Image& into);

} // namespace platform::x11
