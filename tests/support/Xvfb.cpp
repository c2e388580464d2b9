#include "support/Xvfb.h"
#include "platform/ChildDescriptors.h"
#include "platform/ChildSignals.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        platform::defaultSignalsAfterFork();
        // The server gets /dev/null at 0–2 and the pipe's end at 3, nothing else of this process's.
        const int out = fcntl(fds[1], F_DUPFD, 3);  // above 0–2, whatever of them is open
        const int devnull = open("/dev/null", O_RDWR);
        if (out < 0 || devnull < 0) _exit(127);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        if (out != 3 && dup2(out, 3) != 3) _exit(127);  // a copy without close-on-exec
        platform::closeOthersAfterFork(4);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
               "+extension", "RANDR", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::unique_ptr<XvfbServer> x(new XvfbServer());
    x->pid_ = pid;
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
        char c = 0;
        ssize_t r = read(fds[0], &c, 1);
        if (r <= 0 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) return nullptr;  // the destructor stops the child
    x->display_ = ":" + number;
    return x;
}

void XvfbServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

XvfbServer::~XvfbServer() { kill(); }

namespace {
int errors = 0;
int countError(Display*, XErrorEvent*) {
    ++errors;
    return 0;
}
} // namespace

bool XvfbServer::setMonitors(const std::vector<MonitorLayout>& monitors) {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy) return false;
    // Errors are counted, not fatal; the process's own handler comes back afterwards.
    auto previous = XSetErrorHandler(countError);
    errors = 0;
    Window root = DefaultRootWindow(dpy);
    int n = 0;
    XRRMonitorInfo* old = XRRGetMonitors(dpy, root, False, &n);
    for (int i = 0; old && i < n; ++i)
        if (!old[i].automatic) XRRDeleteMonitor(dpy, root, old[i].name);
    if (old) XRRFreeMonitors(old);
    // The first monitor takes the screen's output, so the server's automatic monitor for it
    // gives way; the others stand alone.
    XRRScreenResources* res = XRRGetScreenResources(dpy, root);
    for (size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        XRRMonitorInfo* info = XRRAllocateMonitor(dpy, i == 0 && res && res->noutput > 0 ? 1 : 0);
        info->name = XInternAtom(dpy, m.name.c_str(), False);
        info->primary = m.primary;
        info->automatic = False;
        info->x = m.x;
        info->y = m.y;
        info->width = m.width;
        info->height = m.height;
        info->mwidth = m.width / 4;
        info->mheight = m.height / 4;
        if (info->noutput == 1) info->outputs[0] = res->outputs[0];
        XRRSetMonitor(dpy, root, info);
        XFree(info);
    }
    if (res) XRRFreeScreenResources(res);
    XSync(dpy, False);
    n = 0;
    XRRMonitorInfo* now = XRRGetMonitors(dpy, root, True, &n);
    if (now) XRRFreeMonitors(now);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return errors == 0 && n == static_cast<int>(monitors.size());
}

} // namespace qvtest
