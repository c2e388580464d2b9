// A program this process starts gets every signal's default and none blocked, whatever this
// process was handed: started by spawn or by fork and exec.
#include "platform/ChildSignals.h"
#include "support/ForkedChild.h"
#include "support/SignalState.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

char cat[] = "/bin/cat", status[] = "/proc/self/status";
char* const kArgv[] = {cat, status, nullptr};

// Spawns the program with the defaults added to attributes that set a process group already.
pid_t bySpawn(int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    platform::defaultSignalsAtSpawn(attr);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, kArgv[0], &fa, &attr, kArgv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (error != 0) return -1;
    EXPECT_EQ(::getpgid(pid), pid) << "the flags set before were kept";
    return pid;
}

pid_t byFork(int out) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::dup2(out, STDOUT_FILENO);
    platform::defaultSignalsAfterFork();
    ::execv(kArgv[0], kArgv);
    ::_exit(127);
}

TEST(ChildSignals, AProgramStartsWithEverySignalAtItsDefaultAndNoneBlocked) {
    const struct {
        const char* way;
        std::function<pid_t(int)> start;
    } cases[] = {{"spawn", bySpawn}, {"fork and exec", byFork}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        // From a process that ignores what `nohup` or `&` in a script ignore, and blocks one.
        qvtest::inChild([&] {
            for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) ASSERT_NE(::signal(sig, SIG_IGN), SIG_ERR);
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            ASSERT_EQ(::sigprocmask(SIG_BLOCK, &usr1, nullptr), 0);
            int out[2];
            ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
            const pid_t pid = c.start(out[1]);
            ::close(out[1]);
            ASSERT_GT(pid, 0) << std::strerror(errno);
            std::string said;
            char buf[4096];
            for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
            ::close(out[0]);
            EXPECT_EQ(qvtest::waitChild(pid), 0);
            EXPECT_EQ(qvtest::signalState(said), (qvtest::SignalState{0, 0}));
        });
    }
}

} // namespace
