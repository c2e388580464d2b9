// The window list of an X11 display: the window manager's stacking list when there is one,
// else the root's mapped children; owners from _NET_WM_PID (the process's name) or WM_CLASS.
#include "platform/WindowList.h"
#include "platform/X11Display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fstream>

namespace platform {
namespace {

using x11::Connection;
using x11::ErrorTrap;

class X11WindowList : public WindowList {
public:
    explicit X11WindowList(std::string name) : name_(std::move(name)) {}

    std::optional<std::vector<WindowInfo>> onScreenWindows() override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c) return std::nullopt;
        ErrorTrap trap;
        auto list = x11::monitors(c->dpy(), c->root());
        const auto* main = x11::mainMonitor(list);
        const int ox = main ? main->x : 0, oy = main ? main->y : 0;
        std::vector<WindowInfo> out;
        auto stack = stackingLocked();
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) {  // front to back
            Window w = *it;
            XWindowAttributes a{};
            if (!XGetWindowAttributes(c->dpy(), w, &a) || a.map_state != IsViewable) continue;
            if (isDesktopLocked(w)) continue;
            WindowInfo info;
            info.number = static_cast<uint32_t>(w);
            int64_t pid = pidLocked(w);
            info.ownerPid = pid;
            info.ownerName = ownerNameLocked(w, pid);
            info.name = titleLocked(w);
            info.layer = a.override_redirect ? 101 : 0;
            int rx = 0, ry = 0;
            Window child = 0;
            XTranslateCoordinates(c->dpy(), w, c->root(), 0, 0, &rx, &ry, &child);
            info.bounds = WindowBounds{double(rx - ox), double(ry - oy), double(a.width), double(a.height)};
            out.push_back(std::move(info));
        }
        XSync(c->dpy(), False);
        return out;
    }

    std::string frontmostApplicationName() override {
        std::lock_guard g(lock_);
        Connection* c = connectionLocked();
        if (!c) return {};
        ErrorTrap trap;
        Window w = 0;
        auto active = windowsPropertyLocked(c->root(), "_NET_ACTIVE_WINDOW");
        if (!active.empty()) {
            w = active.front();
        } else {
            int revert = 0;
            XGetInputFocus(c->dpy(), &w, &revert);
            // Up to the top-level window.
            while (w && w != c->root() && w != PointerRoot) {
                Window root = 0, parent = 0, *kids = nullptr;
                unsigned n = 0;
                if (!XQueryTree(c->dpy(), w, &root, &parent, &kids, &n)) break;
                if (kids) XFree(kids);
                if (parent == root) break;
                w = parent;
            }
        }
        if (!w || w == c->root() || w == PointerRoot) return {};
        return ownerNameLocked(w, pidLocked(w));
    }

private:
    Connection* connectionLocked() {
        if (c_ && !c_->alive()) c_.reset();
        if (!c_) c_ = Connection::open(name_);
        return c_.get();
    }

    Atom atom(const char* name) { return XInternAtom(c_->dpy(), name, False); }

    std::vector<Window> windowsPropertyLocked(Window w, const char* name) {
        std::vector<Window> out;
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(c_->dpy(), w, atom(name), 0, 65536, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            data && format == 32) {
            auto* ids = reinterpret_cast<unsigned long*>(data);
            for (unsigned long i = 0; i < n; ++i)
                if (ids[i]) out.push_back(static_cast<Window>(ids[i]));
        }
        if (data) XFree(data);
        return out;
    }

    // Bottom to top.
    std::vector<Window> stackingLocked() {
        auto clients = windowsPropertyLocked(c_->root(), "_NET_CLIENT_LIST_STACKING");
        if (!clients.empty()) return clients;
        std::vector<Window> out;
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(c_->dpy(), c_->root(), &root, &parent, &kids, &n) && kids) {
            out.assign(kids, kids + n);
            XFree(kids);
        }
        return out;
    }

    bool isDesktopLocked(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        bool desktop = false;
        if (XGetWindowProperty(c_->dpy(), w, atom("_NET_WM_WINDOW_TYPE"), 0, 32, False, XA_ATOM, &type, &format, &n,
                               &after, &data) == Success &&
            data && format == 32) {
            auto* atoms = reinterpret_cast<unsigned long*>(data);
            Atom d = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
            for (unsigned long i = 0; i < n; ++i) desktop = desktop || atoms[i] == d;
        }
        if (data) XFree(data);
        return desktop;
    }

    int64_t pidLocked(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        int64_t pid = 0;
        if (XGetWindowProperty(c_->dpy(), w, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                               &data) == Success &&
            data && format == 32 && n == 1)
            pid = static_cast<int64_t>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }

    std::string ownerNameLocked(Window w, int64_t pid) {
        if (pid > 0) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(f, name) && !name.empty()) return name;
        }
        XClassHint hint{};
        std::string name;
        if (XGetClassHint(c_->dpy(), w, &hint)) {
            if (hint.res_class) name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return name;
    }

    std::string titleLocked(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(c_->dpy(), w, atom("_NET_WM_NAME"), 0, 4096, False, atom("UTF8_STRING"), &type, &format,
                               &n, &after, &data) == Success &&
            data && format == 8)
            title.assign(reinterpret_cast<char*>(data), n);
        if (data) XFree(data);
        if (!title.empty()) return title;
        char* name = nullptr;
        if (XFetchName(c_->dpy(), w, &name) && name) {
            title = name;
            XFree(name);
        }
        return title;
    }

    const std::string name_;
    std::mutex lock_;
    std::unique_ptr<Connection> c_;
};

} // namespace

std::shared_ptr<WindowList> makeX11WindowList(const std::string& display) {
    return std::make_shared<X11WindowList>(display);
}

} // namespace platform
