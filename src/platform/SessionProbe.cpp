// The console session from the login records and the idle time from the X server's
// screen-saver extension, loaded at run time so that a machine without X still runs.
#include "platform/SessionProbe.h"
#include "platform/Slot.h"

#include "platform/SystemInfo.h"

#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <limits>
#include <mutex>

namespace platform {
namespace {

// The few X11 entry points the idle reading needs, resolved once.
struct XssApi {
    struct Info {  // XScreenSaverInfo
        unsigned long window;
        int state;
        int kind;
        unsigned long til_or_since;
        unsigned long idle;
        unsigned long eventMask;
    };
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    using DefaultRoot = unsigned long (*)(void*);
    using AllocInfo = Info* (*)();
    using QueryInfo = int (*)(void*, unsigned long, Info*);
    using QueryExtension = int (*)(void*, int*, int*);
    using Free = int (*)(void*);

    OpenDisplay open = nullptr;
    CloseDisplay close = nullptr;
    DefaultRoot root = nullptr;
    AllocInfo alloc = nullptr;
    QueryInfo query = nullptr;
    QueryExtension extension = nullptr;
    Free xfree = nullptr;

    static const XssApi* get() {
        static const XssApi* api = [] () -> const XssApi* {
            void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
            void* xss = x11 ? dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
            if (!x11 || !xss) return nullptr;
            auto* a = new XssApi;
            a->open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
            a->close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
            a->root = reinterpret_cast<DefaultRoot>(dlsym(x11, "XDefaultRootWindow"));
            a->xfree = reinterpret_cast<Free>(dlsym(x11, "XFree"));
            a->alloc = reinterpret_cast<AllocInfo>(dlsym(xss, "XScreenSaverAllocInfo"));
            a->query = reinterpret_cast<QueryInfo>(dlsym(xss, "XScreenSaverQueryInfo"));
            a->extension = reinterpret_cast<QueryExtension>(dlsym(xss, "XScreenSaverQueryExtension"));
            if (!a->open || !a->close || !a->root || !a->xfree || !a->alloc || !a->query || !a->extension) {
                delete a;
                return nullptr;
            }
            return a;
        }();
        return api;
    }
};

class LinuxSessionProbe : public SessionProbe {
public:
    std::optional<SessionFacts> session() override {
        const std::string console = systemInfo().consoleUser();
        if (console.empty()) return std::nullopt;
        SessionFacts f;
        f.onConsole = console == systemInfo().userName();
        return f;
    }
    double hidIdleSeconds() override { return xIdle(); }
    double sessionIdleSeconds() override { return xIdle(); }

private:
    double xIdle() {
        const double unknown = std::numeric_limits<double>::quiet_NaN();
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return unknown;
        const XssApi* x = XssApi::get();
        if (!x) return unknown;
        std::lock_guard<std::mutex> g(lock_);  // Xlib connections are not shared across threads
        void* dpy = x->open(nullptr);
        if (!dpy) return unknown;
        double idle = unknown;
        int ev = 0, err = 0;
        if (x->extension(dpy, &ev, &err)) {
            if (XssApi::Info* info = x->alloc()) {
                if (x->query(dpy, x->root(dpy), info)) idle = static_cast<double>(info->idle) / 1000.0;
                x->xfree(info);
            }
        }
        x->close(dpy);
        return idle;
    }
    std::mutex lock_;
};

} // namespace

SessionProbe& sessionProbe() {
    return slotOf<SessionProbe>().get([] { return makeRealSessionProbe(); });
}

std::shared_ptr<SessionProbe> setSessionProbe(std::shared_ptr<SessionProbe> p) {
    return slotOf<SessionProbe>().set(std::move(p));
}

std::shared_ptr<SessionProbe> makeRealSessionProbe() { return std::make_shared<LinuxSessionProbe>(); }

} // namespace platform
