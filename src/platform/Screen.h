#pragma once
// The screen: displays, the screen-recording permission, capture streams, one-shot pictures of
// a display or of one window, and keeping the display awake. The Linux implementation speaks
// X11 (XRandR monitors, XShm or XGetImage); tests install a fake or an X11 screen bound to
// their own Xvfb.
//
// Coordinates are global display coordinates in points with the origin at the top-left corner
// of the main display (a display left of it has a negative x). On X11 a point is a pixel.
#include "platform/Geometry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A picture in memory: 4 bytes per pixel, blue, green, red and a fourth byte that means nothing
// (pictures of the screen are opaque); rows top to bottom. Shared read-only once made.
struct Image {
    int width = 0, height = 0;
    size_t stride = 0;  // bytes per row, at least width * 4
    std::vector<uint8_t> bytes;

    const uint8_t* row(int y) const { return bytes.data() + static_cast<size_t>(y) * stride; }
    // A picture of the given size, every byte zero.
    static std::shared_ptr<Image> blank(int width, int height);
};
using ImagePtr = std::shared_ptr<const Image>;

using DisplayId = uint32_t;

struct DisplayInfo {
    DisplayId id = 0;
    Rect bounds;  // points
    bool operator==(const DisplayInfo&) const = default;
};

// What a capture stream may show: the displays in the capture system's own order.
struct ShareableContent {
    std::vector<DisplayInfo> displays;
};

// The state a capture stream reports with each frame; only Complete frames carry a new picture.
enum class FrameStatus { Complete, Idle, Blank, Suspended, Started, Stopped };

// Frames come at the display's size in pixels.
struct CaptureConfig {
    double minFrameInterval = 1.0 / 30;   // at most this many frames a second
    bool showsCursor = true;
    int queueDepth = 4;
};

struct CaptureCallbacks {
    // Each new frame, on the stream's own thread; the picture may be nothing for frames that
    // are not Complete.
    std::function<void(ImagePtr frame, FrameStatus status)> onFrame;
    // The stream stopped by itself (the display went away, the connection broke).
    std::function<void(const std::string& error)> onStopped;
};

// A running capture. stop() is idempotent and callable from any thread; once it returns no
// callback of the stream runs any more.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual void stop() = 0;
};

class Screen {
public:
    virtual ~Screen() = default;

    // Screen Recording: whether this process may capture the screen (no prompt), and asking
    // once for it (the answer may come only after the application restarts).
    virtual bool captureAllowed() = 0;
    virtual void requestCaptureAccess() = 0;

    // The main display (the one with the menu bar); 0 when there is no display.
    virtual DisplayId mainDisplay() = 0;
    // The active displays; nothing when they cannot be listed.
    virtual std::optional<std::vector<DisplayId>> activeDisplays() = 0;
    // A display's bounds in points; nothing for an unknown display.
    virtual std::optional<Rect> displayBounds(DisplayId id) = 0;
    // A display's current mode in pixels; nothing when it cannot be read.
    virtual std::optional<std::pair<int, int>> displayPixelSize(DisplayId id) = 0;

    // Lists what can be captured. `done` runs exactly once, possibly on another thread and
    // possibly late; nothing when the content is unavailable (no permission, no display).
    virtual void shareableContent(std::function<void(std::optional<ShareableContent>)> done) = 0;
    // Starts capturing one display; nothing (and a reason in `error`) when it cannot start.
    virtual std::shared_ptr<CaptureStream> startCapture(DisplayId id, const CaptureConfig& config,
                                                        CaptureCallbacks callbacks, std::string* error) = 0;

    // One picture of a display now; nothing when it cannot be taken.
    virtual ImagePtr displayImage(DisplayId id) = 0;
    // One picture of a single on-screen window (its own pixels, at its own size); nothing when
    // the window does not exist or is not on screen.
    virtual ImagePtr windowImage(uint32_t windowNumber) = 0;

    // Tells the system that the user is active (wakes the display, restarts its idle timer).
    virtual void declareUserActivity(const std::string& reason) = 0;
    // Keeps the display from sleeping until released. 0 and an identifier in `hold` when
    // granted, else an error code.
    virtual int holdDisplayAwake(const std::string& reason, uint32_t* hold) = 0;
    virtual void releaseDisplayHold(uint32_t hold) = 0;
};

// ---- synthetic input -------------------------------------------------------------------------

// Mouse event types, numbered as the system numbers them.
enum class MouseEventType : int {
    LeftDown = 1,
    LeftUp = 2,
    RightDown = 3,
    RightUp = 4,
    Moved = 5,
    LeftDragged = 6,
    OtherDown = 25,
    OtherUp = 26,
};

// Modifier flags of key events.
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;

class Input {
public:
    virtual ~Input() = default;
    // Whether this process may post input events (no prompt), and asking for it.
    virtual bool trusted() = 0;
    virtual void promptForTrust() = 0;

    // Each post returns false when the event could not be made.
    // A mouse event at a global point; button 0 left, 1 right, 2 middle.
    virtual bool postMouse(MouseEventType type, Point at, int button, int clickState) = 0;
    // A scroll-wheel event of whole lines on one wheel (positive: up).
    virtual bool postScroll(int lines) = 0;
    // A key event for a macOS virtual key code with exactly these modifier flags.
    virtual bool postKey(uint16_t macKeyCode, bool down, uint64_t flags) = 0;
    // A key event that types the given UTF-16 code units (one user-perceived character).
    virtual bool postText(const std::u16string& units, bool down) = 0;
    // Where the pointer is now; nothing when it cannot be read.
    virtual std::optional<Point> pointerLocation() = 0;
};

Screen& screen();
std::shared_ptr<Screen> setScreen(std::shared_ptr<Screen> s);
Input& input();
std::shared_ptr<Input> setInput(std::shared_ptr<Input> i);

// X11 implementations on the display named `display` ("" : $DISPLAY). Without a reachable
// display every call fails: no permission, no displays, no pictures, no trust.
std::shared_ptr<Screen> makeX11Screen(const std::string& display = "");
std::shared_ptr<Input> makeX11Input(const std::string& display = "");

} // namespace platform
