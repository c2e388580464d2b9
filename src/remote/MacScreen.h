#pragma once
// The tile transport's screen source: one capture stream of one display while a session runs,
// keeping only the newest complete frame, with a one-shot picture as the fallback; the display
// is held awake meanwhile. Also the number of active displays and one-window pictures.
#include "platform/Screen.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class MacScreen : public std::enable_shared_from_this<MacScreen> {
public:
    // The process-wide instance on platform::screen().
    static MacScreen& shared();
    static std::shared_ptr<MacScreen> sharedPtr();
    // A separate instance (tests); it uses platform::screen() as installed when called.
    static std::shared_ptr<MacScreen> make();

    // Starts showing a display: 0 (or below) the main display, 1, 2 … a position in the
    // capture list. Blocks for at most 5 s.
    void start(int64_t monitor);
    void stop();
    void switchMonitor(int64_t monitor);
    // The newest picture of the shown display, or a one-shot one; nothing when neither can be
    // had. Waits at most about 0.3 s for a first frame.
    platform::ImagePtr image();

    int64_t displayCount() const { return displayCount_.load(); }
    platform::DisplayId activeDisplayID() const { return activeDisplayID_.load(); }
    bool failed() const { return failed_.load(); }
    bool streaming() const;

    // The number of active displays, at least 1.
    static int64_t activeDisplayCount();
    // A picture of one window; nothing when it is not on screen.
    static platform::ImagePtr window(uint32_t windowNumber);

    // How long startStream waits for the display list (tests shorten it).
    void setContentWait(double seconds) { contentWait_ = seconds; }

private:
    class StreamSink;
    MacScreen();
    void startStream();
    // Stops the stream and makes any content request still under way start nothing.
    void dropStream();
    void setLatest(platform::ImagePtr frame);

    std::mutex lock_;  // guards latest_
    platform::ImagePtr latest_;
    std::condition_variable frameArrived_;

    mutable std::mutex stateLock_;  // guards stream_, sink_, requestGen_, monitor_
    std::shared_ptr<platform::CaptureStream> stream_;
    std::shared_ptr<StreamSink> sink_;
    uint64_t requestGen_ = 0;
    int64_t monitor_ = 0;

    std::atomic<bool> failed_{false};
    std::atomic<int64_t> displayCount_{1};
    std::atomic<platform::DisplayId> activeDisplayID_{0};
    uint32_t displayHold_ = 0;  // session queue only
    bool holdingDisplay_ = false;
    double contentWait_ = 5.0;
};
