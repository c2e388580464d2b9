// What a test runs in a child is the test's: a child that fails, throws or is killed fails it.
#include "support/ForkedChild.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace {

TEST(ForkedChild, AChildThatFailsFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(qvtest::inChild([] { ::_exit(3); }), "the child failed");
    EXPECT_NONFATAL_FAILURE(qvtest::inChild([] { throw std::runtime_error("thrown"); }), "the child failed");
    EXPECT_NONFATAL_FAILURE(qvtest::inChild([] { ::raise(SIGTERM); }), "ended by signal 15");
    qvtest::inChild([] {});
}

// An assertion that fails in the child reaches the test only through the child's exit status.
// EXPECT_NONFATAL_FAILURE cannot show that: its catcher is copied into the child and takes the
// failure there. So the test that calls inChild runs in a process of its own (a death test's,
// started afresh), which ends with 1 when that test failed.
TEST(ForkedChild, AnAssertionThatFailsInTheChildFailsTheTest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> body;
        int status;
    } cases[] = {
        {"a failed EXPECT", [] { EXPECT_EQ(1 + 1, 3); }, 1},
        {"a failed ASSERT", [] { ASSERT_EQ(1 + 1, 3); }, 1},
        {"nothing failed", [] { EXPECT_EQ(1 + 1, 2); }, 0},  // the status is the child's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                qvtest::inChild(c.body);
                std::fflush(nullptr);
                ::_exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(c.status), "");
    }
}

} // namespace
