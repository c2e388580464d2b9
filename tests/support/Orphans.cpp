#include "support/Orphans.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvtest {
namespace {

// The parent process id in /proc/<pid>/stat, or 0.
pid_t parentOf(pid_t pid) {
    // A plain read: the process may end while it is read, and the stream would throw then.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    const std::string text(buf, static_cast<size_t>(n));
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return 0;
    return static_cast<pid_t>(std::atol(text.c_str() + close + 4));  // ") S <ppid>"
}

std::set<pid_t> childrenNow() {
    std::set<pid_t> out;
    const pid_t self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        if (parentOf(static_cast<pid_t>(pid)) == self) out.insert(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// A descriptor of the process that has `pid` now, or -1 (glibc may lack the wrappers).
int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool signalProcess(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

} // namespace

OrphanScope::OrphanScope() : before_(childrenNow()) {
    ::prctl(PR_GET_CHILD_SUBREAPER, &previous_, 0, 0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

OrphanScope::~OrphanScope() {
    end();
    ::prctl(PR_SET_CHILD_SUBREAPER, previous_, 0, 0, 0);
}

int OrphanScope::end() {
    int ended = 0;
    bool quiet = false;  // one more look after a round with nothing to end
    // Only a tree that forks without end is given up on; a busy machine may take seconds over a
    // few processes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        bool any = false;
        const pid_t self = ::getpid();
        for (pid_t pid : childrenNow()) {
            if (before_.count(pid)) continue;
            any = true;
            if (beforeEnding_) beforeEnding_(pid);
            // The descriptor holds on to one process; only then is it confirmed as a child (a
            // child's pid is not reused before it is reaped), and only that process is ended.
            const int pidfd = openProcess(pid);
            if (pidfd < 0) continue;  // gone already
            if (parentOf(pid) == self) {
                signalProcess(pidfd, SIGKILL);  // fails only for one that has ended already
                siginfo_t info{};
                if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0) ++ended;
            }
            ::close(pidfd);
        }
        if (!any && quiet) break;
        quiet = !any;
        // Ending one may hand its own children over a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ended;
}

} // namespace qvtest
