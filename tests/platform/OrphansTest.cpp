// The orphan clean-up ends only its own children, even when a pid it read has gone to another
// process by the time it acts.
#include "support/Orphans.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <linux/sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t parentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return 0;
    return static_cast<pid_t>(std::atol(text.c_str() + close + 4));
}

// The state letter in /proc/<pid>/stat ('Z' for ended, not yet reaped), or 0.
char stateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

pid_t startSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

TEST(Orphans, EndsTheChildrenStartedInTheScope) {
    const pid_t before = startSleeper();
    ASSERT_GT(before, 0);
    int ended = 0;
    {
        qvtest::OrphanScope orphans;
        ASSERT_GT(startSleeper(), 0);
        ASSERT_GT(startSleeper(), 0);
        ended = orphans.end();
    }
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(::kill(before, 0), 0) << "a child from before the scope stays";
    ::kill(before, SIGKILL);
    ::waitpid(before, nullptr, 0);
}

// Between reading a child's pid and acting on it, the child is reaped elsewhere and its pid goes
// to a process that is no child of this one: that process lives on.
TEST(Orphans, APidThatChangedHandsIsLeftAlone) {
    qvtest::OrphanScope orphans;
    const pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    pid_t stranger = 0;
    int strangerFd = -1;
    std::string skipped;
    orphans.setBeforeEnding([&](pid_t pid) {
        if (pid != child || stranger) return;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);  // reaped by somebody else
        // The same pid for a process of another parent: made by a helper that leaves at once,
        // while this process takes no orphans, so that it goes to the system's.
        int previous = 0;
        ::prctl(PR_GET_CHILD_SUBREAPER, &previous, 0, 0, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        int report[2];
        if (::pipe(report) != 0) return;
        const pid_t helper = ::fork();
        if (helper == 0) {
            pid_t tid = child;
            clone_args args{};
            args.exit_signal = SIGCHLD;
            args.set_tid = reinterpret_cast<uintptr_t>(&tid);
            args.set_tid_size = 1;
            const long made = ::syscall(SYS_clone3, &args, sizeof args);
            if (made == 0) {
                for (;;) ::pause();
            }
            const int err = made < 0 ? errno : 0;
            [[maybe_unused]] ssize_t w = ::write(report[1], &err, sizeof err);
            ::_exit(0);
        }
        ::close(report[1]);
        int err = -1;
        const bool told = ::read(report[0], &err, sizeof err) == sizeof err;
        ::close(report[0]);
        ::waitpid(helper, nullptr, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, previous, 0, 0, 0);
        if (!told || err != 0) {
            skipped = std::string("cannot choose a pid here: ") + std::strerror(told ? err : EIO);
            return;
        }
        stranger = child;
        strangerFd = static_cast<int>(::syscall(SYS_pidfd_open, stranger, 0));
    });
    orphans.end();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_GT(stranger, 0);
    ASSERT_GE(strangerFd, 0);
    EXPECT_NE(parentOf(stranger), ::getpid());
    const char state = stateOf(stranger);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the other process was ended";
    ::syscall(SYS_pidfd_send_signal, strangerFd, SIGKILL, nullptr, 0);  // its parent reaps it
    ::close(strangerFd);
}

} // namespace
