#include "support/JobRunner.h"

#include "platform/ChildDescriptors.h"
#include "platform/ChildSignals.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string dirOf(const std::string& p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}
std::string nameOf(const std::string& p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

} // namespace

JobRunner::JobRunner(Options options)
    : options_(std::move(options)), queue_(platform::dispatch().serialQueue("test.jobrunner")) {}

JobRunner::~JobRunner() {
    unload();
    if (inotify_ >= 0) ::close(inotify_);
}

void JobRunner::load() {
    if (loaded_) return;
    loaded_ = true;
    if (inotify_ < 0) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const auto& p : options_.watchPaths) {
            watches_.push_back(::inotify_add_watch(inotify_, dirOf(p).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO));
            names_.push_back(nameOf(p));
        }
    }
    if (inotify_ >= 0) {  // writes made while unloaded start nothing
        alignas(inotify_event) char buf[4096];
        while (::read(inotify_, buf, sizeof buf) > 0) {
        }
    }
    std::weak_ptr<bool> alive = alive_;
    interval_ = platform::dispatch().timer(*queue_, options_.interval, options_.interval, [this, alive] {
        if (alive.lock()) ask();
    });
    watchTimer_ = platform::dispatch().timer(*queue_, 1, 1, [this, alive] {
        if (alive.lock()) readWatch();
    });
    runNow();
}

void JobRunner::unload() {
    loaded_ = false;
    alive_ = std::make_shared<bool>(true);  // drops pending throttled starts
    if (interval_) interval_->cancel();
    if (watchTimer_) watchTimer_->cancel();
    interval_.reset();
    watchTimer_.reset();
}

void JobRunner::ask() {
    if (!loaded_ || waiting_) return;
    const double now = platform::clock().now();
    if (now - lastStart_ >= options_.throttle) {
        runNow();
        return;
    }
    waiting_ = true;
    std::weak_ptr<bool> alive = alive_;
    const uint64_t gen = generation_;
    queue_->after(lastStart_ + options_.throttle - now, [this, alive, gen] {
        if (!alive.lock() || gen != generation_) return;  // a run started meanwhile
        waiting_ = false;
        ask();
    });
}

void JobRunner::readWatch() {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buf[4096];
    bool wanted = false;
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<inotify_event*>(buf + off);
            const std::string name = ev->len ? std::string(ev->name) : "";
            for (size_t i = 0; i < watches_.size(); ++i)
                if (watches_[i] == ev->wd && names_[i] == name) wanted = true;
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    if (wanted) ask();
}

void JobRunner::runNow() {
    ++generation_;
    waiting_ = false;
    lastStart_ = platform::clock().now();
    {
        std::lock_guard<std::mutex> g(m_);
        starts_.push_back(lastStart_);
    }
    std::map<std::string, std::string> extra;
    if (options_.environment) extra = options_.environment();
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string k = kv.substr(0, kv.find('='));
        if (!extra.count(k)) envText.push_back(kv);
    }
    for (const auto& [k, v] : extra) envText.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options_.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string err = options_.stderrPath.empty() ? "/dev/null" : options_.stderrPath;
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // As launchd starts a job, not as this test run was started: no other descriptor, ...
    const int closing = platform::closeOthersAtSpawn(fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    platform::defaultSignalsAtSpawn(attr);  // ... each signal at its default
    pid_t pid = -1;
    const int rc = closing != 0 ? closing : ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    int code = -1;
    if (rc == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.realTimeout);
        int status = 0;
        for (;;) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    {
        std::lock_guard<std::mutex> g(m_);
        exits_.push_back(code);
    }
    readWatch();
}

int JobRunner::runs() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(starts_.size());
}

std::vector<double> JobRunner::starts() const {
    std::lock_guard<std::mutex> g(m_);
    return starts_;
}

std::vector<int> JobRunner::exits() const {
    std::lock_guard<std::mutex> g(m_);
    return exits_;
}
