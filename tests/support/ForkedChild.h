#pragma once
// A child process that runs a body without exec: for a test that changes what lasts for the whole
// process (the allocator's settings, its descriptors, its limits), or that needs a real other
// process to hold something.
//
//     qvtest::inChild([] {            // waits for the child; a failure there fails the test
//         platform::limitHeaps(2);
//         EXPECT_LE(heapCount(), 2);
//     });
//
// The test executable has threads of its own (the dispatch's, a transport's), and only the forking
// thread goes on in the child: what is buffered for output is written out first, so that it is not
// written twice, and the child never goes back into the test runner: it ends with _exit when the
// body returns or throws, or when an alarm of `seconds` (0: none) goes off.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

// Forks a child that runs `body` and ends with what it returns (2 when it throws). The parent
// gets the child's pid (-1 when fork failed) and waits for it with waitChild().
pid_t forkChild(const std::function<int()>& body, unsigned seconds = 60);
// The child's wait status once it ended (waiting through EINTR); -1 when there is no such child.
int waitChild(pid_t child);
// forkChild() and waitChild() in one: runs `body` in a child, whose gtest failures, exit status
// or signal fail the calling test.
void inChild(const std::function<void()>& body, unsigned seconds = 60);

inline pid_t forkChild(const std::function<int()>& body, unsigned seconds) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (seconds) ::alarm(seconds);
    int status = 2;
    try {
        status = body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the child threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "the child threw\n");
    }
    std::fflush(nullptr);
    ::_exit(status);
}

inline int waitChild(pid_t child) {
    int status = 0;
    for (;;) {
        if (::waitpid(child, &status, 0) == child) return status;
        if (errno != EINTR) return -1;
    }
}

inline void inChild(const std::function<void()>& body, unsigned seconds) {
    const pid_t child = forkChild(
        [&] {
            body();
            return ::testing::Test::HasFailure() ? 1 : 0;
        },
        seconds);
    ASSERT_GT(child, 0) << "fork: " << std::strerror(errno);
    const int status = waitChild(child);
    ASSERT_NE(status, -1) << "waitpid: " << std::strerror(errno);
    if (WIFSIGNALED(status))
        ADD_FAILURE() << "the child was ended by signal " << WTERMSIG(status)
                      << (WTERMSIG(status) == SIGALRM ? " (its time ran out)" : "");
    else
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed (above)";
}

} // namespace qvtest
