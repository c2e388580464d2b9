// The launchd stand-in the VPN tests use: at load, every 10 s, after a finished write of a
// watched file, at most one start per 10 s, and the job's children keep running.
#include "VpnScriptBench.h"
#include "support/Descriptors.h"
#include "support/JobRunner.h"
#include "support/VirtualTime.h"

#include <gmock/gmock.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using ::testing::ElementsAre;

namespace {

TEST(JobRunner, RunsAtLoadOnItsIntervalAndAfterWatchedWritesThrottled) {
    VirtualTime vt;
    TempDir dir;
    const std::string script = dir.file("job.sh"), watched = dir.file("state"), child = dir.file("child");
    vpntest::writeFile(script, "#!/bin/sh\nsleep 30 &\necho $! >> \"" + child + "\"\n", 0755);
    vpntest::writeFile(watched, "up");
    JobRunner job({.argv = {"/bin/sh", script}, .watchPaths = {watched}});
    const double t0 = vt.now();
    job.load();
    vt.advance(10);
    EXPECT_THAT(job.starts(), ElementsAre(t0, t0 + 10));

    vt.advance(2);
    vpntest::writeFile(watched, "down");                      // at +12: waits for +20
    vpntest::writeFile(dir.file("other"), "not watched");     // starts nothing
    vt.advance(9);                                             // +21
    EXPECT_THAT(job.starts(), ElementsAre(t0, t0 + 10, t0 + 20));
    vt.advance(4);
    vpntest::writeFile(watched, "up");                         // at +25: the interval run at +30 covers it
    vt.advance(10);
    EXPECT_THAT(job.starts(), ElementsAre(t0, t0 + 10, t0 + 20, t0 + 30));
    EXPECT_THAT(job.exits(), ElementsAre(0, 0, 0, 0));

    // The jobs' background children outlived their runs.
    std::istringstream pids(vpntest::readFile(child));
    int n = 0;
    for (int pid; pids >> pid; ++n) {
        EXPECT_EQ(::kill(pid, 0), 0);
        ::kill(pid, SIGKILL);
    }
    EXPECT_EQ(n, 4);

    job.unload();
    vt.advance(60);
    EXPECT_EQ(job.runs(), 4);
}

// As launchd starts a job: with 0–2 and nothing of the process that loaded it, whatever that
// process holds without close-on-exec.
TEST(JobRunner, AJobHoldsNothingOfTheTestRun) {
    VirtualTime vt;
    TempDir dir;
    const std::string listing = dir.file("fds");
    const int plain = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(plain, 0);
    JobRunner job({.argv = {"/bin/sh", "-c", "exec > \"$0\"\nls -l /proc/$$/fd\nexit", listing}, .watchPaths = {}});
    job.load();
    job.unload();
    ::close(plain);
    EXPECT_THAT(job.exits(), ElementsAre(0));
    const std::string fds = vpntest::readFile(listing);
    EXPECT_TRUE(qvtest::descriptors(fds).count(2)) << fds;
    EXPECT_EQ(qvtest::descriptorsAbove2(fds), "");
}

} // namespace
