#pragma once
// Plays launchd for one root job in tests, on virtual time: the job runs at load, every
// `interval` seconds and after a finished write (close after writing, or a rename into place)
// of a watched file; one run at a time and at most one start per `throttle` seconds, a start
// asked earlier waits for that. Each run is a real child process: standard input and output
// are /dev/null, standard error is appended to `stderrPath`, it holds no other descriptor of the
// test run's, and whatever the job leaves running in the background keeps running (its process
// group is not ended).
//
//     VirtualTime vt;
//     JobRunner job({.argv = {"/bin/sh", base + "/reconcile.sh"}, .watchPaths = {base + "/state"}});
//     job.load();          // first run at once
//     vt.advance(10);      // the interval run
//     writeState("down");  // a watched write: the run follows within a virtual second
//     vt.advance(1);
//
// Watches are read once a virtual second and after every run, so a run's own writes to a
// watched file start another run, as with launchd.
#include "platform/Dispatch.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class JobRunner {
public:
    struct Options {
        std::vector<std::string> argv;
        std::vector<std::string> watchPaths;
        double interval = 10;
        double throttle = 10;
        std::string stderrPath{};  // empty: /dev/null
        // Extra environment of each run, asked afresh before it starts.
        std::function<std::map<std::string, std::string>()> environment{};
        double realTimeout = 60;  // a run still going after this (real) time is killed
    };

    explicit JobRunner(Options options);
    ~JobRunner();
    JobRunner(const JobRunner&) = delete;
    JobRunner& operator=(const JobRunner&) = delete;

    // Loads the job: runs it at once and starts the interval and the watch.
    void load();
    // Stops every further run (the job's children keep running); load() starts it again.
    void unload();

    int runs() const;
    // Virtual start times of the runs, in order.
    std::vector<double> starts() const;
    // Exit statuses of the runs, in order (-1: killed at the real time-out).
    std::vector<int> exits() const;

private:
    void ask();        // a start is wanted: now, or once the throttle allows
    void runNow();
    void readWatch();  // marks a start wanted after a finished write

    Options options_;
    std::shared_ptr<platform::Queue> queue_;
    std::shared_ptr<platform::Timer> interval_, watchTimer_;
    int inotify_ = -1;
    std::vector<int> watches_;
    std::vector<std::string> names_;  // file names watched, by watch index
    bool loaded_ = false;
    bool waiting_ = false;  // a start is scheduled for when the throttle allows
    uint64_t generation_ = 0;
    double lastStart_ = -1e300;
    mutable std::mutex m_;
    std::vector<double> starts_;
    std::vector<int> exits_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
