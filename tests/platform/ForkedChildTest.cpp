// What a test runs in a child is the test's: a child that fails, throws or is killed fails it.
#include "support/ForkedChild.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace {

TEST(ForkedChild, AChildThatFailsFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(qvtest::inChild([] { ::_exit(3); }), "the child failed");
    EXPECT_NONFATAL_FAILURE(qvtest::inChild([] { throw std::runtime_error("thrown"); }), "the child failed");
    EXPECT_NONFATAL_FAILURE(qvtest::inChild([] { ::raise(SIGTERM); }), "ended by signal 15");
    qvtest::inChild([] {});
}

} // namespace
