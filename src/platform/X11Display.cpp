#include "platform/X11Display.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>

namespace platform::x11 {

namespace {
thread_local ErrorTrap* currentTrap = nullptr;
std::once_flag xlibSetUp;
} // namespace

// Errors are reported to the trap of the thread that reads them; without a trap they are
// dropped (the default handler would end the process).
int onXError(Display*, XErrorEvent* e) {
    if (currentTrap && currentTrap->code_ == 0) currentTrap->code_ = e->error_code ? e->error_code : -1;
    return 0;
}

// The default handler ends the process when a server goes away; this one returns, and each
// connection's exit handler marks it dead instead.
int onIoFailure(Display*) { return 0; }

ErrorTrap::ErrorTrap() : previous_(currentTrap) { currentTrap = this; }
ErrorTrap::~ErrorTrap() { currentTrap = previous_; }

std::unique_ptr<Connection> Connection::open(const std::string& name) {
    std::call_once(xlibSetUp, [] {
        XInitThreads();
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onIoFailure);
    });
    Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) return nullptr;
    std::unique_ptr<Connection> c(new Connection());
    c->dpy_ = dpy;
    c->root_ = DefaultRootWindow(dpy);
    XSetIOErrorExitHandler(dpy, &Connection::onIoError, c.get());
    return c;
}

// The server went away: remember it and return instead of ending the process. Xlib calls on
// this connection fail from now on; callers check alive() first.
void Connection::onIoError(Display*, void* self) { static_cast<Connection*>(self)->dead_ = true; }

Connection::~Connection() {
    // A dead connection's state is undefined: leak it rather than touch it.
    if (dpy_ && !dead_) XCloseDisplay(dpy_);
}

std::vector<Monitor> monitors(Display* dpy, Window root) {
    std::vector<Monitor> out;
    int event = 0, error = 0, major = 0, minor = 0;
    if (XRRQueryExtension(dpy, &event, &error) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo* list = XRRGetMonitors(dpy, root, True, &n);
        for (int i = 0; list && i < n; ++i) {
            if (list[i].width < 1 || list[i].height < 1) continue;
            out.push_back(Monitor{static_cast<DisplayId>(list[i].name), list[i].x, list[i].y, list[i].width,
                                  list[i].height, list[i].primary != 0});
        }
        if (list) XRRFreeMonitors(list);
    }
    if (out.empty()) {
        int screen = DefaultScreen(dpy);
        int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
        if (w > 0 && h > 0) out.push_back(Monitor{1, 0, 0, w, h, true});
    }
    return out;
}

const Monitor* mainMonitor(const std::vector<Monitor>& list) {
    for (const auto& m : list)
        if (m.primary) return &m;
    return list.empty() ? nullptr : &list.front();
}

namespace {

int shiftOf(unsigned long mask) {
    int s = 0;
    if (!mask) return 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    unsigned long v = (pixel & mask) >> shiftOf(mask);
    unsigned long max = mask >> shiftOf(mask);
    return static_cast<uint8_t>(max == 255 ? v : v * 255 / max);
}

} // namespace

bool copyInto(XImage* xi, Image& img) {
    const int width = img.width, height = img.height;
    if (!xi || width < 1 || height < 1 || width > xi->width || height > xi->height ||
        img.bytes.size() < img.stride * static_cast<size_t>(height))
        return false;
    const bool direct = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst && xi->red_mask == 0xff0000 &&
                        xi->green_mask == 0xff00 && xi->blue_mask == 0xff;
    for (int y = 0; y < height; ++y) {
        uint8_t* dst = img.bytes.data() + static_cast<size_t>(y) * img.stride;
        if (direct) {
            std::memcpy(dst, xi->data + static_cast<size_t>(y) * xi->bytes_per_line, static_cast<size_t>(width) * 4);
            continue;
        }
        for (int x = 0; x < width; ++x) {
            unsigned long p = XGetPixel(xi, x, y);
            dst[x * 4 + 0] = channel(p, xi->blue_mask);
            dst[x * 4 + 1] = channel(p, xi->green_mask);
            dst[x * 4 + 2] = channel(p, xi->red_mask);
            dst[x * 4 + 3] = 255;
        }
    }
    return true;
}

std::shared_ptr<Image> toImage(XImage* xi, int width, int height) {
    if (!xi || width < 1 || height < 1 || width > xi->width || height > xi->height) return nullptr;
    auto img = Image::blank(width, height);
    copyInto(xi, *img);
    return img;
}

} // namespace platform::x11
