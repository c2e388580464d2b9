#pragma once
// For tests whose processes start processes of their own (a browser's crash handlers, a daemon's
// tools): while an OrphanScope lives, a process started below this one whose parent ends is
// handed to this process (a child subreaper) instead of to init, and end() — or the scope's end —
// ends and reaps every child that came after the scope, so nothing outlives the test.
//
//   qvtest::OrphanScope orphans;   // before starting the process
//   ... start it, use it, kill it and reap it ...
//   orphans.end();                 // what it left behind goes too
#include <functional>
#include <set>
#include <sys/types.h>

namespace qvtest {

class OrphanScope {
public:
    OrphanScope();
    ~OrphanScope();
    OrphanScope(const OrphanScope&) = delete;
    OrphanScope& operator=(const OrphanScope&) = delete;

    // Ends (SIGKILL) and reaps every child of this process that was not there when the scope
    // began, and those that ending them hands over, for at most 30 seconds; how many it ended.
    // A pid is acted on through a descriptor of its process, opened before the process is
    // confirmed as a child: by then the pid may have gone to somebody else's process.
    int end();

    // Called with each pid end() has read, before it acts on it: a test changes what stands
    // behind the pid there.
    void setBeforeEnding(std::function<void(pid_t)> hook) { beforeEnding_ = std::move(hook); }

private:
    std::function<void(pid_t)> beforeEnding_;
    std::set<pid_t> before_;
    int previous_ = 0;
};

} // namespace qvtest
