// The X11 screen, input and window list against a private Xvfb with two monitors: the left
// one at 0,0 and the primary (main) one to its right, so the left display has a negative x.
#include "platform/Screen.h"
#include "platform/WindowList.h"
#include "support/Xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <mutex>

using platform::MouseEventType;
using platform::Point;
using qvtest::XvfbServer;

namespace {

constexpr int kMonW = 640, kMonH = 400;
// What the capture thread reports comes as soon as the X server has it; only a lost report waits
// this long, however busy the machine.
constexpr auto kFrameWait = std::chrono::seconds(30);

// The test's own connection and one window with a coloured pattern, listening for input.
class TestWindow {
public:
    TestWindow(const std::string& display, int x, int y, int w, int h) : w_(w), h_(h) {
        dpy = XOpenDisplay(display.c_str());
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0x202020;
        win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &a);
        XStoreName(dpy, win, "qv test window");
        XSelectInput(dpy, win, ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | ExposureMask);
        XMapRaised(dpy, win);
        XSync(dpy, False);
        draw();
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        XSync(dpy, False);
    }
    ~TestWindow() {
        if (dpy) XCloseDisplay(dpy);
    }

    void draw() {
        GC gc = XCreateGC(dpy, win, 0, nullptr);
        const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff, 0x808080};
        for (int i = 0; i < 8; ++i) {
            XSetForeground(dpy, gc, colours[i]);
            XFillRectangle(dpy, win, gc, (i % 4) * w_ / 4, (i / 4) * h_ / 2, w_ / 4, h_ / 2);
        }
        XFreeGC(dpy, gc);
        XSync(dpy, False);
    }

    // The root's pixels in a rectangle, as blue, green, red, pad bytes.
    std::vector<uint8_t> grabRoot(int x, int y, int w, int h) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
        std::vector<uint8_t> out;
        for (int row = 0; img && row < h; ++row) {
            const char* p = img->data + static_cast<size_t>(row) * img->bytes_per_line;
            out.insert(out.end(), p, p + w * 4);
        }
        if (img) XDestroyImage(img);
        return out;
    }

    // The next event of these types (keyboard mapping changes are applied); nothing when none
    // comes in 30 s, a bound only a lost event reaches, however busy the X server is.
    std::optional<XEvent> next(std::initializer_list<int> types) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                for (int t : types)
                    if (e.type == t) return e;
            }
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            poll(&p, 1, 50);
        }
        return std::nullopt;
    }

    Display* dpy = nullptr;
    Window win = 0;

private:
    int w_, h_;
};

std::vector<uint8_t> pixels(const platform::Image& img) {
    std::vector<uint8_t> out;
    for (int y = 0; y < img.height; ++y) out.insert(out.end(), img.row(y), img.row(y) + img.width * 4);
    return out;
}

// Xvfb's pad byte is undefined: compare colour bytes only.
bool sameColours(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3 && a[i] != b[i]) return false;
    return true;
}

class X11ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = XvfbServer::start(2 * kMonW, kMonH).release();
        if (server)
            monitorsSet = server->setMonitors(
                {{"QV-LEFT", 0, 0, kMonW, kMonH, false}, {"QV-MAIN", kMonW, 0, kMonW, kMonH, true}});
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server, nullptr) << "Xvfb could not be started";
        ASSERT_TRUE(monitorsSet);
        screen = platform::makeX11Screen(server->display());
        input = platform::makeX11Input(server->display());
    }

    static XvfbServer* server;
    static bool monitorsSet;
    std::shared_ptr<platform::Screen> screen;
    std::shared_ptr<platform::Input> input;
};

XvfbServer* X11ScreenTest::server = nullptr;
bool X11ScreenTest::monitorsSet = false;

TEST_F(X11ScreenTest, DisplaysAreTheMonitorsWithTheMainOneAtTheOrigin) {
    EXPECT_TRUE(screen->captureAllowed());
    auto ids = screen->activeDisplays();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2u);
    platform::DisplayId main = screen->mainDisplay();
    platform::DisplayId left = (*ids)[0] == main ? (*ids)[1] : (*ids)[0];
    EXPECT_NE(left, main);
    EXPECT_EQ(screen->displayBounds(main), (platform::Rect{0, 0, kMonW, kMonH}));
    EXPECT_EQ(screen->displayBounds(left), (platform::Rect{-kMonW, 0, kMonW, kMonH}));
    EXPECT_EQ(screen->displayPixelSize(left), std::make_pair(kMonW, kMonH));
    EXPECT_FALSE(screen->displayBounds(12345));

    std::optional<platform::ShareableContent> content;
    screen->shareableContent([&](std::optional<platform::ShareableContent> c) { content = std::move(c); });
    ASSERT_TRUE(content);
    ASSERT_EQ(content->displays.size(), 2u);
    EXPECT_EQ(content->displays[0].id, (*ids)[0]);
    EXPECT_EQ(content->displays[1].id, (*ids)[1]);
}

TEST_F(X11ScreenTest, CapturedFrameEqualsAGrabOfTheDisplay) {
    TestWindow w(server->display(), kMonW + 40, 30, 200, 120);
    std::mutex m;
    std::condition_variable cv;
    platform::ImagePtr frame;
    int starts = 0;
    platform::CaptureCallbacks cb;
    cb.onFrame = [&](platform::ImagePtr f, platform::FrameStatus s) {
        std::lock_guard g(m);
        if (s == platform::FrameStatus::Started) ++starts;
        if (s == platform::FrameStatus::Complete && !frame) frame = f;
        cv.notify_all();
    };
    std::string error;
    auto stream = screen->startCapture(screen->mainDisplay(), {}, cb, &error);
    ASSERT_TRUE(stream) << error;
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, kFrameWait, [&] { return frame != nullptr; }));
    }
    stream->stop();
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(frame->width, kMonW);
    ASSERT_EQ(frame->height, kMonH);
    EXPECT_TRUE(sameColours(pixels(*frame), w.grabRoot(kMonW, 0, kMonW, kMonH)));

    auto oneShot = screen->displayImage(screen->mainDisplay());
    ASSERT_TRUE(oneShot);
    EXPECT_TRUE(sameColours(pixels(*oneShot), pixels(*frame)));
    EXPECT_FALSE(screen->displayImage(777));
    EXPECT_FALSE(screen->startCapture(777, {}, {}, &error));
}

TEST_F(X11ScreenTest, WindowImageIsTheWindowAloneAndTheListNamesIt) {
    TestWindow w(server->display(), -kMonW + kMonW + 100, 50, 160, 80);  // on the left display
    auto img = screen->windowImage(static_cast<uint32_t>(w.win));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 160);
    EXPECT_EQ(img->height, 80);
    EXPECT_TRUE(sameColours(pixels(*img), w.grabRoot(100, 50, 160, 80)));
    EXPECT_FALSE(screen->windowImage(0));
    EXPECT_FALSE(screen->windowImage(0x7ffffff));

    auto list = platform::makeX11WindowList(server->display());
    auto windows = list->onScreenWindows();
    ASSERT_TRUE(windows);
    ASSERT_FALSE(windows->empty());
    const auto& front = windows->front();
    EXPECT_EQ(front.number, static_cast<uint32_t>(w.win));
    EXPECT_EQ(front.name, "qv test window");
    ASSERT_TRUE(front.bounds);
    EXPECT_EQ(front.bounds->x, 100 - kMonW);  // left of the main display
    EXPECT_EQ(front.bounds->width, 160);

    XUnmapWindow(w.dpy, w.win);
    XSync(w.dpy, False);
    EXPECT_FALSE(screen->windowImage(static_cast<uint32_t>(w.win)));
}

TEST_F(X11ScreenTest, MouseMovesThePointerAndClicksReachTheWindow) {
    TestWindow w(server->display(), kMonW + 100, 100, 200, 100);
    ASSERT_TRUE(input->trusted());
    // Global points: the main display starts at 0; the left display is negative.
    ASSERT_TRUE(input->postMouse(MouseEventType::Moved, {-300.4, 20}, 0, 0));
    EXPECT_EQ(input->pointerLocation(), (Point{-300, 20}));
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(w.dpy, DefaultRootWindow(w.dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(rx, kMonW - 300);
    EXPECT_EQ(ry, 20);

    struct Case {
        MouseEventType down, up;
        int button;
        unsigned xButton;
    } cases[] = {{MouseEventType::LeftDown, MouseEventType::LeftUp, 0, 1},
                 {MouseEventType::RightDown, MouseEventType::RightUp, 1, 3},
                 {MouseEventType::OtherDown, MouseEventType::OtherUp, 2, 2}};
    for (const auto& c : cases) {
        ASSERT_TRUE(input->postMouse(c.down, {150, 130}, c.button, 1));
        ASSERT_TRUE(input->postMouse(c.up, {150, 130}, c.button, 1));
        auto press = w.next({ButtonPress});
        ASSERT_TRUE(press) << "button " << c.xButton;
        EXPECT_EQ(press->xbutton.button, c.xButton);
        EXPECT_EQ(press->xbutton.x, 50);
        EXPECT_EQ(press->xbutton.y, 30);
        EXPECT_TRUE(w.next({ButtonRelease}));
    }

    ASSERT_TRUE(input->postScroll(3));
    for (int i = 0; i < 3; ++i) {
        auto wheel = w.next({ButtonPress});
        ASSERT_TRUE(wheel);
        EXPECT_EQ(wheel->xbutton.button, 4u);
    }
    ASSERT_TRUE(input->postScroll(-3));
    auto down = w.next({ButtonPress});
    ASSERT_TRUE(down);
    EXPECT_EQ(down->xbutton.button, 5u);
}

TEST_F(X11ScreenTest, KeysAndTextReachTheFocusedWindow) {
    TestWindow w(server->display(), kMonW + 10, 10, 100, 60);
    ASSERT_TRUE(input->postMouse(MouseEventType::Moved, {40, 30}, 0, 0));

    // Command-C: the command key first, then C with it held.
    ASSERT_TRUE(input->postKey(8, true, platform::kFlagCommand));
    ASSERT_TRUE(input->postKey(8, false, platform::kFlagCommand));
    auto mod = w.next({KeyPress});
    ASSERT_TRUE(mod);
    EXPECT_EQ(XLookupKeysym(&mod->xkey, 0), static_cast<KeySym>(XK_Super_L));
    auto key = w.next({KeyPress});
    ASSERT_TRUE(key);
    EXPECT_EQ(XLookupKeysym(&key->xkey, 0), static_cast<KeySym>(XK_c));
    EXPECT_TRUE(key->xkey.state & Mod4Mask);
    EXPECT_FALSE(input->postKey(200, true, 0));  // no such key

    const std::u16string chars[] = {u"é", u"👍"};
    const KeySym expected[] = {XK_eacute, 0x0100'0000 | 0x1F44D};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(input->postText(chars[i], true));
        ASSERT_TRUE(input->postText(chars[i], false));
        auto typed = w.next({KeyPress});
        ASSERT_TRUE(typed);
        // The key code's symbol as the server has it now (a spare key code remapped for it).
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(w.dpy, static_cast<KeyCode>(typed->xkey.keycode), 1, &per);
        ASSERT_TRUE(syms);
        EXPECT_EQ(syms[0], expected[i]);
        XFree(syms);
        EXPECT_TRUE(w.next({KeyRelease}));
    }
    EXPECT_FALSE(input->postText(std::u16string(1, char16_t(0xd800)), true));  // a lone surrogate
}

TEST(X11NoDisplay, EverythingFailsWithoutAServer) {
    auto screen = platform::makeX11Screen(":65000");
    auto input = platform::makeX11Input(":65000");
    EXPECT_FALSE(screen->captureAllowed());
    EXPECT_EQ(screen->mainDisplay(), 0u);
    EXPECT_FALSE(screen->activeDisplays());
    EXPECT_FALSE(screen->displayImage(1));
    bool called = false;
    screen->shareableContent([&](std::optional<platform::ShareableContent> c) {
        called = true;
        EXPECT_FALSE(c);
    });
    EXPECT_TRUE(called);
    uint32_t hold = 0;
    EXPECT_NE(screen->holdDisplayAwake("test", &hold), 0);
    EXPECT_FALSE(input->trusted());
    EXPECT_FALSE(input->postMouse(MouseEventType::Moved, {1, 1}, 0, 0));
    EXPECT_FALSE(platform::makeX11WindowList(":65000")->onScreenWindows());
}

TEST(X11ServerGone, ARunningCaptureReportsTheStopAndTheProcessGoesOn) {
    // The capture may write to the server after it is gone: the agent ignores SIGPIPE (its main
    // does) and so does this process while the case runs, else the write would end the test run.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    struct Restore {
        struct sigaction& before;
        ~Restore() { ::sigaction(SIGPIPE, &before, nullptr); }
    } restore{before};
    auto server = XvfbServer::start(320, 200);
    ASSERT_TRUE(server);
    auto screen = platform::makeX11Screen(server->display());
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    bool stopped = false;
    platform::CaptureCallbacks cb;
    cb.onFrame = [&](platform::ImagePtr, platform::FrameStatus s) {
        std::lock_guard g(m);
        if (s == platform::FrameStatus::Complete) ++frames;
        cv.notify_all();
    };
    cb.onStopped = [&](const std::string&) {
        std::lock_guard g(m);
        stopped = true;
        cv.notify_all();
    };
    auto stream = screen->startCapture(screen->mainDisplay(), {}, cb, nullptr);
    ASSERT_TRUE(stream);
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, kFrameWait, [&] { return frames > 0; }));
    }
    server->kill();
    {
        std::unique_lock lk(m);
        EXPECT_TRUE(cv.wait_for(lk, kFrameWait, [&] { return stopped; }));
    }
    stream->stop();
    EXPECT_FALSE(screen->displayImage(screen->mainDisplay()));
}

} // namespace
