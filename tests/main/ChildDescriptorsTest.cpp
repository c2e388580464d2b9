// A program the agent starts holds 0–2 and nothing else of the agent's: not a descriptor a library
// opened without close-on-exec (libcurl's multi handle makes a socket pair so), nor one the agent
// was handed or opened plainly. Through the command runner, and root's shell through MacAdmin::run.
#include "main/MacAdmin.h"
#include "main/Shell.h"
#include "platform/CommandRunner.h"
#include "platform/HttpTransport.h"
#include "support/Descriptors.h"
#include "support/FakeSystemInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Descriptors without close-on-exec in this process for the life of the object, as a library or
// a parent leaves them, and a real transport (its multi handle's socket pair).
class PlainDescriptors {
public:
    PlainDescriptors() {
        add(::open("/dev/null", O_RDONLY));
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) add(pair[0]), add(pair[1]);
        int pipeEnds[2];
        if (::pipe(pipeEnds) == 0) add(pipeEnds[0]), add(pipeEnds[1]);
        transport_ = platform::makeCurlTransport();
    }
    ~PlainDescriptors() {
        transport_.reset();
        for (int fd : fds_) ::close(fd);
    }
    PlainDescriptors(const PlainDescriptors&) = delete;
    PlainDescriptors& operator=(const PlainDescriptors&) = delete;

    // All were made, and none is marked close-on-exec.
    bool held() const {
        if (fds_.size() != 5) return false;
        for (int fd : fds_)
            if (::fcntl(fd, F_GETFD) != 0) return false;
        return true;
    }

private:
    void add(int fd) {
        if (fd >= 0) fds_.push_back(fd);
    }
    std::vector<int> fds_;
    std::shared_ptr<platform::HttpTransport> transport_;
};

// The shell lists its own descriptors from a child (`ls` is not the last command, so the shell
// does not become it): the listing's own handle on the folder is not among them.
constexpr const char* kListOwn = "ls -l /proc/$$/fd\nexit";

class StartedProgram : public ::testing::Test {
protected:
    void SetUp() override { previous_ = platform::setCommandRunner(platform::makeRealCommandRunner()); }
    void TearDown() override { platform::setCommandRunner(previous_); }

private:
    std::shared_ptr<platform::CommandRunner> previous_;
};

TEST_F(StartedProgram, HoldsOnlyTheRunnersPipesAtZeroToTwo) {
    PlainDescriptors plain;
    ASSERT_TRUE(plain.held()) << std::strerror(errno);
    const auto r = Shell::run("/bin/sh", {"-c", kListOwn}, 30, std::string());
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto held = qvtest::descriptors(r.out);
    for (int fd : {0, 1, 2}) {
        ASSERT_TRUE(held.count(fd)) << r.out;
        EXPECT_EQ(held.at(fd).rfind("pipe:[", 0), 0u) << fd << " -> " << held.at(fd);
    }
    EXPECT_EQ(qvtest::descriptorsAbove2(r.out), "");
}

// As root the agent starts root's shell itself (/bin/sh, no osascript).
TEST_F(StartedProgram, RootsShellHoldsNothingOfTheAgents) {
    PlainDescriptors plain;
    ASSERT_TRUE(plain.held()) << std::strerror(errno);
    auto root = std::make_shared<FixedSystemInfo>();
    root->euidValue = 0;
    const auto previous = platform::setSystemInfo(root);
    const auto r = MacAdmin::run(kListOwn, 30);
    platform::setSystemInfo(previous);
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto held = qvtest::descriptors(r.out);
    EXPECT_TRUE(held.count(1) && held.count(2)) << r.out;
    EXPECT_EQ(qvtest::descriptorsAbove2(r.out), "");
}

} // namespace
