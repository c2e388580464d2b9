#include "remote/MacScreen.h"

#include "main/RemoteLog.h"
#include "platform/SystemInfo.h"
#include "platform/Text.h"

#include <chrono>
#include <condition_variable>

namespace {

constexpr const char* kHoldName = "ZO Vaviza session active";

// Capture streams exist from macOS 12.3 on; before that every picture is a one-shot one.
bool hasCaptureStreams() {
    auto v = platform::systemInfo().osVersion();
    return v.major > 12 || (v.major == 12 && v.minor >= 3);
}

using platform::dec;

} // namespace

// Receives the stream's frames and its stop notice; holds its owner weakly.
class MacScreen::StreamSink {
public:
    explicit StreamSink(std::weak_ptr<MacScreen> owner) : owner_(std::move(owner)) {}

    void frame(platform::ImagePtr image, platform::FrameStatus status) {
        if (status != platform::FrameStatus::Complete || !image) return;
        if (auto o = owner_.lock()) o->setLatest(std::move(image));
    }

    void stopped(const std::string&) {
        if (auto o = owner_.lock()) {
            o->failed_ = true;
            RemoteLog::write("capture: ScreenCaptureKit stream stopped — falling back");
        }
    }

private:
    std::weak_ptr<MacScreen> owner_;
};

MacScreen::MacScreen() : activeDisplayID_(platform::screen().mainDisplay()) {}

std::shared_ptr<MacScreen> MacScreen::sharedPtr() {
    static std::shared_ptr<MacScreen> instance = make();  // lives for the process
    return instance;
}

MacScreen& MacScreen::shared() { return *sharedPtr(); }

std::shared_ptr<MacScreen> MacScreen::make() { return std::shared_ptr<MacScreen>(new MacScreen()); }

int64_t MacScreen::activeDisplayCount() {
    auto ids = platform::screen().activeDisplays();
    if (!ids || ids->empty()) return 1;
    return static_cast<int64_t>(ids->size());
}

platform::ImagePtr MacScreen::window(uint32_t windowNumber) { return platform::screen().windowImage(windowNumber); }

bool MacScreen::streaming() const {
    std::lock_guard g(stateLock_);
    return stream_ != nullptr;
}

void MacScreen::setLatest(platform::ImagePtr frame) {
    {
        std::lock_guard g(lock_);
        latest_ = std::move(frame);  // replaces, never queues
    }
    frameArrived_.notify_all();
}

void MacScreen::start(int64_t monitor) {
    stop();
    failed_ = false;
    {
        std::lock_guard g(stateLock_);
        monitor_ = monitor;
    }
    displayCount_ = activeDisplayCount();
    auto& screen = platform::screen();
    screen.declareUserActivity(kHoldName);
    if (!holdingDisplay_) {
        uint32_t hold = 0;
        int rc = screen.holdDisplayAwake(kHoldName, &hold);
        holdingDisplay_ = rc == 0;
        if (holdingDisplay_) displayHold_ = hold;
        RemoteLog::write(std::string("capture: display-awake hold ") +
                         (holdingDisplay_ ? "on" : "FAILED (" + dec(rc) + ")"));
    }
    if (hasCaptureStreams()) startStream();
}

void MacScreen::dropStream() {
    std::shared_ptr<platform::CaptureStream> stream;
    {
        std::lock_guard g(stateLock_);
        ++requestGen_;  // a content request still under way finds itself superseded
        stream.swap(stream_);
        sink_.reset();
    }
    if (stream) stream->stop();
    std::lock_guard g(lock_);
    latest_.reset();
}

void MacScreen::startStream() {
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    uint64_t gen;
    {
        std::lock_guard g(stateLock_);
        gen = ++requestGen_;
    }
    auto signal = [wait] {
        {
            std::lock_guard g(wait->m);
            wait->done = true;
        }
        wait->cv.notify_all();
    };
    std::weak_ptr<MacScreen> weak = weak_from_this();
    platform::screen().shareableContent([weak, gen, signal](std::optional<platform::ShareableContent> content) {
        auto self = weak.lock();
        if (!self || !content) {
            RemoteLog::write("capture: ScreenCaptureKit could not list the screens (permission?)");
            if (self) self->failed_ = true;
            signal();
            return;
        }
        auto& displays = content->displays;
        self->displayCount_ = std::max<int64_t>(1, static_cast<int64_t>(displays.size()));
        int64_t monitor;
        {
            std::lock_guard g(self->stateLock_);
            monitor = self->monitor_;
        }
        if (displays.empty()) {
            self->failed_ = true;
            signal();
            return;
        }
        // 0 (or below) is the main display; 1, 2 … are positions in the list; else the first.
        const platform::DisplayInfo* chosen = &displays.front();
        if (monitor < 1) {
            platform::DisplayId main = platform::screen().mainDisplay();
            for (const auto& d : displays)
                if (d.id == main) {
                    chosen = &d;
                    break;
                }
        } else if (static_cast<size_t>(monitor) < displays.size()) {
            chosen = &displays[static_cast<size_t>(monitor)];
        }
        self->activeDisplayID_ = chosen->id;
        int w = static_cast<int>(chosen->bounds.width), h = static_cast<int>(chosen->bounds.height);
        if (auto px = platform::screen().displayPixelSize(chosen->id)) {
            w = px->first;
            h = px->second;
        }
        RemoteLog::write("capture: display points " + dec(static_cast<int64_t>(chosen->bounds.width)) + "×" +
                         dec(static_cast<int64_t>(chosen->bounds.height)) + ", capturing " + dec(w) + "×" + dec(h) +
                         " px");
        platform::CaptureConfig config;
        config.minFrameInterval = 1.0 / 30;
        config.showsCursor = true;
        config.queueDepth = 4;
        auto sink = std::make_shared<StreamSink>(weak);
        platform::CaptureCallbacks callbacks;
        callbacks.onFrame = [sink](platform::ImagePtr f, platform::FrameStatus s) { sink->frame(std::move(f), s); };
        callbacks.onStopped = [sink](const std::string& e) { sink->stopped(e); };
        {
            // A request that stop(), switchMonitor() or a new start() has overtaken starts nothing.
            std::unique_lock g(self->stateLock_);
            if (gen != self->requestGen_) {
                g.unlock();
                signal();
                return;
            }
            std::string error;
            auto stream = platform::screen().startCapture(chosen->id, config, callbacks, &error);
            if (!stream) {
                self->failed_ = true;
                g.unlock();
                RemoteLog::write("capture: stream did not start — " + error);
                signal();
                return;
            }
            self->stream_ = stream;
            self->sink_ = sink;
        }
        RemoteLog::write("capture: ScreenCaptureKit stream running " + dec(w) + "×" + dec(h));
        signal();
    });
    std::unique_lock lk(wait->m);
    wait->cv.wait_for(lk, std::chrono::duration<double>(contentWait_), [&] { return wait->done; });
    lk.unlock();
    std::lock_guard g(stateLock_);
    if (!stream_) failed_ = true;
}

platform::ImagePtr MacScreen::image() {
    if (streaming() && !failed_) {
        std::unique_lock lk(lock_);
        // The first frame of a fresh stream may still be on its way: wait up to 12 × 25 ms.
        if (frameArrived_.wait_for(lk, std::chrono::milliseconds(300), [&] { return latest_ != nullptr; }))
            return latest_;
    }
    return platform::screen().displayImage(activeDisplayID_.load());
}

void MacScreen::switchMonitor(int64_t monitor) {
    {
        std::lock_guard g(stateLock_);
        if (monitor == monitor_) return;
        monitor_ = monitor;
    }
    RemoteLog::write("capture: switching to monitor " + dec(monitor));
    dropStream();
    failed_ = false;
    if (hasCaptureStreams()) startStream();
}

void MacScreen::stop() {
    dropStream();
    if (holdingDisplay_) {
        platform::screen().releaseDisplayHold(displayHold_);
        displayHold_ = 0;
        holdingDisplay_ = false;
        RemoteLog::write("capture: display-awake hold released");
    }
}
