// The screen on X11: XRandR monitors as displays, a capture thread per stream that grabs its
// monitor with XShm (XGetImage where shared memory is unavailable) at most `1 / interval`
// times a second and hands on each picture, one-shot pictures with XGetImage, and the
// display-awake hold through the screen saver and DPMS settings.
#include "platform/X11Display.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/dpms.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

using x11::Connection;
using x11::ErrorTrap;
using x11::Monitor;

// A capture's picture buffers. A frame's buffer comes back here once its last holder lets go of
// the picture, so a running stream reuses a few buffers instead of allocating (and faulting in)
// several megabytes for every frame; they are freed when the stream and its last frame are gone.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    // A picture of this size whose bytes are to be overwritten whole.
    std::shared_ptr<Image> take(int width, int height) {
        const size_t stride = static_cast<size_t>(width) * 4;
        const size_t size = stride * static_cast<size_t>(height);
        std::vector<uint8_t> bytes;
        {
            std::lock_guard g(m_);
            while (!free_.empty() && bytes.size() != size) {
                bytes = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (bytes.size() != size) bytes = std::vector<uint8_t>(size);
        auto* image = new Image{width, height, stride, std::move(bytes)};
        std::weak_ptr<FramePool> pool = weak_from_this();
        return std::shared_ptr<Image>(image, [pool](Image* done) {
            if (auto p = pool.lock()) p->give(std::move(done->bytes));
            delete done;
        });
    }

private:
    // A stream holds at most its queue of frames plus the one being filled.
    static constexpr size_t kKeep = 4;

    void give(std::vector<uint8_t> bytes) {
        std::lock_guard g(m_);
        if (free_.size() < kKeep) free_.push_back(std::move(bytes));
    }

    std::mutex m_;
    std::vector<std::vector<uint8_t>> free_;
};

// Grabs one root rectangle per call, through shared memory when the server offers it.
class Grabber {
public:
    Grabber(Connection& c, int width, int height) : c_(c), width_(width), height_(height) {
        Display* dpy = c_.dpy();
        if (!XShmQueryExtension(dpy)) return;
        int screen = DefaultScreen(dpy);
        XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr,
                                      &shm_, width, height);
        if (!img) return;
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            XDestroyImage(img);
            return;
        }
        shm_.shmaddr = img->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        bool attached = false;
        if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
            ErrorTrap trap;
            attached = XShmAttach(dpy, &shm_) && (XSync(dpy, False), trap.code() == 0);
        }
        // Removed now, freed when the last user detaches (also if this process dies).
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (!attached) {
            if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            return;
        }
        image_ = img;
    }

    ~Grabber() {
        if (!image_) return;
        if (c_.alive()) {
            XShmDetach(c_.dpy(), &shm_);
            XSync(c_.dpy(), False);
        }
        shmdt(shm_.shmaddr);
        image_->data = nullptr;
        XDestroyImage(image_);
    }

    bool usesSharedMemory() const { return image_ != nullptr; }

    // Nothing when the rectangle cannot be read (it left the screen, the server went away).
    std::shared_ptr<Image> grab(int x, int y, FramePool& pool) {
        if (!c_.alive()) return nullptr;
        Display* dpy = c_.dpy();
        ErrorTrap trap;
        if (image_) {
            if (!XShmGetImage(dpy, c_.root(), image_, x, y, AllPlanes)) return nullptr;
            if (trap.code() != 0) return nullptr;
            auto out = pool.take(width_, height_);
            return x11::copyInto(image_, *out) ? out : nullptr;
        }
        XImage* img = XGetImage(dpy, c_.root(), x, y, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                                AllPlanes, ZPixmap);
        XSync(dpy, False);
        if (!img || trap.code() != 0) {
            if (img) XDestroyImage(img);
            return nullptr;
        }
        auto out = pool.take(width_, height_);
        if (!x11::copyInto(img, *out)) out.reset();
        XDestroyImage(img);
        return out;
    }

private:
    Connection& c_;
    int width_, height_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
};

// One capture: a thread of its own with a connection of its own.
class X11Stream : public CaptureStream {
public:
    X11Stream(std::unique_ptr<Connection> c, Monitor m, CaptureConfig config, CaptureCallbacks callbacks)
        : c_(std::move(c)), monitor_(m), config_(config), callbacks_(std::move(callbacks)) {
        thread_ = std::thread([this] { run(); });
    }

    ~X11Stream() override { stop(); }

    void stop() override {
        {
            std::lock_guard g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        std::lock_guard g(joinLock_);
        if (!thread_.joinable()) return;
        // From within a callback the thread cannot wait for itself: it ends after this frame.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

private:
    bool stopping() {
        std::lock_guard g(m_);
        return stopping_;
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(config_.minFrameInterval > 0 ? config_.minFrameInterval : 1.0 / 30));
        Grabber grabber(*c_, monitor_.width, monitor_.height);
        auto pool = std::make_shared<FramePool>();
        auto next = Clock::now();
        bool first = true;
        while (!stopping()) {
            auto frame = grabber.grab(monitor_.x, monitor_.y, *pool);
            if (!frame) {
                if (!stopping() && callbacks_.onStopped)
                    callbacks_.onStopped(c_->alive() ? "the display can no longer be read"
                                                     : "the connection to the display broke");
                return;
            }
            if (first && callbacks_.onFrame) callbacks_.onFrame(nullptr, FrameStatus::Started);
            first = false;
            if (stopping()) return;
            if (callbacks_.onFrame) callbacks_.onFrame(std::move(frame), FrameStatus::Complete);
            next += interval;
            auto now = Clock::now();
            if (next < now) next = now;  // a slow grab does not cause a burst afterwards
            std::unique_lock lk(m_);
            cv_.wait_until(lk, next, [this] { return stopping_; });
        }
    }

    std::unique_ptr<Connection> c_;
    const Monitor monitor_;
    const CaptureConfig config_;
    const CaptureCallbacks callbacks_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::mutex joinLock_;
    std::thread thread_;
};

class X11Screen : public Screen {
public:
    explicit X11Screen(std::string name) : name_(std::move(name)) {}

    ~X11Screen() override {
        std::lock_guard g(lock_);
        if (c_ && c_->alive() && !holds_.empty()) restoreSleepLocked();
    }

    bool captureAllowed() override {
        std::lock_guard g(lock_);
        return connectionLocked() != nullptr;
    }

    void requestCaptureAccess() override {}

    DisplayId mainDisplay() override {
        std::lock_guard g(lock_);
        auto list = monitorsLocked();
        const Monitor* m = x11::mainMonitor(list);
        return m ? m->id : 0;
    }

    std::optional<std::vector<DisplayId>> activeDisplays() override {
        std::lock_guard g(lock_);
        if (!connectionLocked()) return std::nullopt;
        std::vector<DisplayId> ids;
        for (const auto& m : monitorsLocked()) ids.push_back(m.id);
        return ids;
    }

    std::optional<Rect> displayBounds(DisplayId id) override {
        std::lock_guard g(lock_);
        auto list = monitorsLocked();
        const Monitor* main = x11::mainMonitor(list);
        for (const auto& m : list)
            if (m.id == id) return Rect{double(m.x - main->x), double(m.y - main->y), double(m.width), double(m.height)};
        return std::nullopt;
    }

    std::optional<std::pair<int, int>> displayPixelSize(DisplayId id) override {
        std::lock_guard g(lock_);
        for (const auto& m : monitorsLocked())
            if (m.id == id) return std::make_pair(m.width, m.height);
        return std::nullopt;
    }

    void shareableContent(std::function<void(std::optional<ShareableContent>)> done) override {
        std::optional<ShareableContent> content;
        {
            std::lock_guard g(lock_);
            if (connectionLocked()) {
                auto list = monitorsLocked();
                const Monitor* main = x11::mainMonitor(list);
                content.emplace();
                for (const auto& m : list)
                    content->displays.push_back(DisplayInfo{
                        m.id, Rect{double(m.x - main->x), double(m.y - main->y), double(m.width), double(m.height)}});
                if (content->displays.empty()) content.reset();
            }
        }
        if (done) done(std::move(content));
    }

    std::shared_ptr<CaptureStream> startCapture(DisplayId id, const CaptureConfig& config, CaptureCallbacks callbacks,
                                                std::string* error) override {
        std::optional<Monitor> monitor;
        {
            std::lock_guard g(lock_);
            for (const auto& m : monitorsLocked())
                if (m.id == id) monitor = m;
        }
        if (!monitor) {
            if (error) *error = "the display is not there";
            return nullptr;
        }
        auto c = Connection::open(name_);
        if (!c) {
            if (error) *error = "the display server cannot be reached";
            return nullptr;
        }
        return std::make_shared<X11Stream>(std::move(c), *monitor, config, std::move(callbacks));
    }

    ImagePtr displayImage(DisplayId id) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c) return nullptr;
        for (const auto& m : monitorsLocked()) {
            if (m.id != id) continue;
            ErrorTrap trap;
            XImage* img = XGetImage(c->dpy(), c->root(), m.x, m.y, static_cast<unsigned>(m.width),
                                    static_cast<unsigned>(m.height), AllPlanes, ZPixmap);
            XSync(c->dpy(), False);
            std::shared_ptr<Image> out;
            if (img && trap.code() == 0) out = x11::toImage(img, m.width, m.height);
            if (img) XDestroyImage(img);
            return out;
        }
        return nullptr;
    }

    ImagePtr windowImage(uint32_t windowNumber) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c || windowNumber == 0) return nullptr;
        ErrorTrap trap;
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(c->dpy(), windowNumber, &attrs) || trap.code() != 0) return nullptr;
        if (attrs.map_state != IsViewable || attrs.width < 1 || attrs.height < 1) return nullptr;
        XImage* img = XGetImage(c->dpy(), windowNumber, 0, 0, static_cast<unsigned>(attrs.width),
                                static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        XSync(c->dpy(), False);
        std::shared_ptr<Image> out;
        if (img && trap.code() == 0) out = x11::toImage(img, attrs.width, attrs.height);
        if (img) XDestroyImage(img);
        return out;
    }

    void declareUserActivity(const std::string&) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c) return;
        XForceScreenSaver(c->dpy(), ScreenSaverReset);
        int dummy = 0;
        if (DPMSQueryExtension(c->dpy(), &dummy, &dummy) && DPMSCapable(c->dpy())) DPMSForceLevel(c->dpy(), DPMSModeOn);
        XFlush(c->dpy());
    }

    int holdDisplayAwake(const std::string&, uint32_t* hold) override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c) return 1;
        if (holds_.empty()) {
            // Remember the settings and switch blanking off until the last hold goes.
            XGetScreenSaver(c->dpy(), &saverTimeout_, &saverInterval_, &saverBlanking_, &saverExposures_);
            XSetScreenSaver(c->dpy(), 0, saverInterval_, saverBlanking_, saverExposures_);
            int dummy = 0;
            CARD16 level = 0;
            BOOL enabled = False;
            dpmsWasOn_ = DPMSQueryExtension(c->dpy(), &dummy, &dummy) && DPMSCapable(c->dpy()) &&
                         DPMSInfo(c->dpy(), &level, &enabled) && enabled;
            if (dpmsWasOn_) DPMSDisable(c->dpy());
            XSync(c->dpy(), False);
        }
        uint32_t id = ++lastHold_;
        holds_[id] = true;
        if (hold) *hold = id;
        return 0;
    }

    void releaseDisplayHold(uint32_t hold) override {
        std::lock_guard g(lock_);
        if (!holds_.erase(hold) || !holds_.empty()) return;
        if (c_ && c_->alive()) restoreSleepLocked();
    }

private:
    // The query connection, opened on first use and again after it broke.
    Connection* connectionLocked() {
        if (c_ && !c_->alive()) c_.reset();
        if (!c_) c_ = Connection::open(name_);
        return c_.get();
    }

    std::vector<Monitor> monitorsLocked() {
        Connection* c = connectionLocked();
        if (!c) return {};
        return x11::monitors(c->dpy(), c->root());
    }

    void restoreSleepLocked() {
        XSetScreenSaver(c_->dpy(), saverTimeout_, saverInterval_, saverBlanking_, saverExposures_);
        if (dpmsWasOn_) DPMSEnable(c_->dpy());
        XSync(c_->dpy(), False);
    }

    const std::string name_;
    std::mutex lock_;
    std::unique_ptr<Connection> c_;
    std::map<uint32_t, bool> holds_;
    uint32_t lastHold_ = 0;
    int saverTimeout_ = 0, saverInterval_ = 0, saverBlanking_ = 0, saverExposures_ = 0;
    bool dpmsWasOn_ = false;
};

} // namespace

std::shared_ptr<Screen> makeX11Screen(const std::string& display) { return std::make_shared<X11Screen>(display); }

} // namespace platform
