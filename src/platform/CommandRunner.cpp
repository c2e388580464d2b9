// The real process runner: posix_spawn, one poll() loop over the pipes and the child, and one
// deadline that covers writing standard input, reading the output and the child's exit.
#include "platform/CommandRunner.h"
#include "platform/ChildDescriptors.h"
#include "platform/ChildSignals.h"
#include "platform/ToolRoot.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr Seconds kGrace{0.5};
// After SIGKILL of the group, how long to keep draining pipes that a process outside the group
// (one that called setsid) may still hold open.
constexpr Seconds kAfterKill{0.2};
// Without a pidfd the child's exit is noticed by polling at this interval.
constexpr Seconds kExitPoll{0.005};

// A write to a pipe whose reader is gone must not kill the agent: ignore SIGPIPE process-wide
// (only when nobody installed a handler) and give children the default back at spawn.
void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            signal(SIGPIPE, SIG_IGN);
        }
    });
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& given, bool givenOnly) {
    std::vector<std::string> env;
    for (char** e = givenOnly ? nullptr : environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (given.count(name)) continue;
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : given) {
        // A name holding "=" or nothing cannot be expressed in an environment block.
        if (name.empty() || name.find('=') != std::string::npos) continue;
        env.push_back(name + "=" + value);
    }
    return env;
}

// One output stream as it is read: its first bytes, a window of its latest ones, and a count of
// what fell out between them, so a child that prints without end costs bounded memory.
class KeptOutput {
public:
    explicit KeptOutput(OutputKeep keep) : keep_(keep) {}

    void append(const char* data, size_t n) {
        if (!keep_.cut) {
            if (!over_ && head_.size() + n <= keep_.cap) {
                head_.append(data, n);
                return;
            }
            // Past the cap: what was kept goes, the run fails.
            over_ = true;
            dropped_ += head_.size() + n;
            head_.clear();
            head_.shrink_to_fit();
            return;
        }
        if (head_.size() < keep_.head) {
            const size_t take = std::min(n, keep_.head - head_.size());
            head_.append(data, take);
            data += take;
            n -= take;
        }
        if (n == 0) return;
        if (keep_.tail == 0) {
            dropped_ += n;
            return;
        }
        tail_.append(data, n);
        // Trimmed once it holds twice the window, so that each byte is moved a bounded number of times.
        if (tail_.size() > 2 * keep_.tail) trimTail(keep_.tail);
    }

    // The stream went past the cap of a whole output.
    bool over() const { return over_; }

    // The kept text (start and end joined) and, in `dropped`, how many bytes were left out.
    std::string take(uint64_t& dropped) {
        if (!keep_.cut) {
            dropped = dropped_;
            return std::move(head_);
        }
        trimTail(keep_.tail);
        if (dropped_ > 0) {
            // No line made of two halves: the start ends at a line end and the end starts after
            // one when one is near; otherwise the cut falls between characters.
            size_t keepHead = head_.size();
            if (size_t nl = head_.rfind('\n'); nl != std::string::npos && head_.size() - (nl + 1) <= kNearLineEnd)
                keepHead = nl + 1;
            else
                keepHead = characterStart(head_, keepHead);
            dropped_ += head_.size() - keepHead;
            head_.resize(keepHead);
            size_t skip = 0;
            if (size_t nl = tail_.find('\n'); nl != std::string::npos && nl < kNearLineEnd)
                skip = nl + 1;
            else
                while (skip < tail_.size() && skip < 3 && isContinuation(tail_[skip])) ++skip;
            dropped_ += skip;
            tail_.erase(0, skip);
        }
        dropped = dropped_;
        head_ += tail_;
        tail_.clear();
        return std::move(head_);
    }

private:
    static constexpr size_t kNearLineEnd = 4096;

    static bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // Where the character that `end` may cut in two begins (`end` itself when it cuts none).
    static size_t characterStart(const std::string& s, size_t end) {
        size_t lead = end;
        while (lead > 0 && end - lead < 4 && isContinuation(s[lead - 1])) --lead;
        if (lead == 0) return end;
        const unsigned char c = static_cast<unsigned char>(s[lead - 1]);
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return end - (lead - 1) < length ? lead - 1 : end;
    }

    void trimTail(size_t keep) {
        if (tail_.size() <= keep) return;
        const size_t cut = tail_.size() - keep;
        tail_.erase(0, cut);
        dropped_ += cut;
    }

    OutputKeep keep_;
    std::string head_, tail_;
    uint64_t dropped_ = 0;
    bool over_ = false;
};

CommandResult notStarted(const std::string& path, int error) {
    CommandResult r;
    r.exit = -1;
    r.err = "Could not start " + path + ": " + std::strerror(error);
    return r;
}

class RealCommandRunner final : public CommandRunner {
public:
    CommandResult run(const Command& command) override;
};

CommandResult RealCommandRunner::run(const Command& command) {
    ignoreSigpipeOnce();

    double timeout = command.timeout;
    if (!(timeout > 0)) timeout = 0;  // also NaN
    timeout = std::min(timeout, 1e8);
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(Seconds(timeout));

    Fd outR, outW, errR, errW, inR, inW;
    if (!makePipe(outR, outW) || !makePipe(errR, errW)) return notStarted(command.path, errno);
    const bool withStdin = command.stdinText.has_value();
    if (withStdin && !makePipe(inR, inW)) return notStarted(command.path, errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (withStdin) posix_spawn_file_actions_adddup2(&actions, inR.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outW.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errW.get(), STDERR_FILENO);
    // 0–2 are placed; nothing else of this process's goes on, close-on-exec or not.
    if (const int error = closeOthersAtSpawn(actions); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return notStarted(command.path, error);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out reaches its descendants
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    defaultSignalsAtSpawn(attr);  // SIGPIPE too, ignored here

    std::vector<std::string> argvStore;
    argvStore.reserve(command.args.size() + 1);
    argvStore.push_back(command.path);
    argvStore.insert(argvStore.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** childEnv = environ;
    if (command.environment || command.environmentOnly) {
        envStore = mergedEnvironment(command.environment.value_or(std::map<std::string, std::string>{}),
                                     command.environmentOnly);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        childEnv = envp.data();
    }

    // Stand-ins for the macOS tools (QV_TOOL_ROOT) take the place of a tool only where one exists.
    std::string exe = toolPath(command.path);
    if (exe != command.path && ::access(exe.c_str(), X_OK) != 0) exe = command.path;

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), childEnv);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawnError != 0) return notStarted(command.path, spawnError);

    // Only the child keeps these ends; end of file comes when it (and its descendants) close them.
    outW.reset();
    errW.reset();
    inR.reset();
    setNonBlocking(outR.get());
    setNonBlocking(errR.get());

    static const std::string kNoInput;
    const std::string& input = withStdin ? *command.stdinText : kNoInput;
    size_t written = 0;
    if (withStdin) {
        if (input.empty()) inW.reset();
        else setNonBlocking(inW.get());
    }

    Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    KeptOutput out(command.keep), err(command.keep);
    bool exited = false;
    bool timedOut = false;
    bool overflowed = false;
    bool terminating = false, killed = false;
    SteadyClock::time_point graceEnd{}, killTime{};

    auto checkExited = [&] {
        if (exited) return;
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie, so its process group id cannot be reused while we
        // may still signal the group.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            exited = true;
            pidFd.reset();
        }
    };
    auto drain = [](Fd& fd, KeptOutput& buffer) {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
            if (got > 0) {
                buffer.append(chunk, static_cast<size_t>(got));
                if (buffer.over()) return;  // stopped next, not read to its end
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // end of file or a read error
            return;
        }
    };

    for (;;) {
        checkExited();
        const auto now = SteadyClock::now();
        const bool pipesOpen = outR.open() || errR.open();
        if (exited && !pipesOpen) break;
        if (killed && exited && now >= killTime + kAfterKill) break;

        if (!terminating) {
            // Output past the cap: the caller would get only part of it, so the run fails now
            // rather than at its time-out. Past the deadline: the child, or a descendant still
            // holding the pipes open; either way the call was cut short and its output may be
            // incomplete. Both stop the whole group the same way.
            if (out.over() || err.over()) overflowed = true;
            else if (now > deadline) timedOut = true;
            if (overflowed || timedOut) {
                ::kill(-pid, SIGTERM);
                terminating = true;
                graceEnd = now + std::chrono::duration_cast<SteadyClock::duration>(kGrace);
                inW.reset();
            }
        }
        if (terminating && !killed && now >= graceEnd) {
            ::kill(-pid, SIGKILL);
            killed = true;
            killTime = now;
        }

        // Sleep until something happens or the next point in time that matters.
        SteadyClock::time_point wake = killed ? killTime + std::chrono::duration_cast<SteadyClock::duration>(kAfterKill)
                                       : terminating ? graceEnd
                                                     : deadline + std::chrono::milliseconds(1);
        if (!exited && !pidFd.open()) {
            wake = std::min(wake, now + std::chrono::duration_cast<SteadyClock::duration>(kExitPoll));
        }
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        waitMs = std::clamp<long long>(waitMs, 0, 1000);

        pollfd fds[4];
        int count = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (outR.open()) outIdx = count, fds[count++] = {outR.get(), POLLIN, 0};
        if (errR.open()) errIdx = count, fds[count++] = {errR.get(), POLLIN, 0};
        if (inW.open()) inIdx = count, fds[count++] = {inW.get(), POLLOUT, 0};
        if (pidFd.open()) fds[count++] = {pidFd.get(), POLLIN, 0};
        const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(waitMs));
        if (ready <= 0) continue;

        if (outIdx >= 0 && fds[outIdx].revents) drain(outR, out);
        if (errIdx >= 0 && fds[errIdx].revents) drain(errR, err);
        if (inIdx >= 0 && fds[inIdx].revents) {
            if (fds[inIdx].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                inW.reset();  // the child closed its end; the rest of the input is not wanted
            } else {
                while (written < input.size()) {
                    const ssize_t n = ::write(inW.get(), input.data() + written, input.size() - written);
                    if (n > 0) {
                        written += static_cast<size_t>(n);
                    } else if (n < 0 && errno == EINTR) {
                        continue;
                    } else {
                        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) inW.reset();  // EPIPE
                        break;
                    }
                }
                if (inW.open() && written == input.size()) inW.reset();
            }
        }
    }

    // Members of the group that outlived the child's own exit during the grace period go too.
    if (terminating && !killed) ::kill(-pid, SIGKILL);

    // Anything still in the pipes after a forced stop is kept.
    if (outR.open()) drain(outR, out);
    if (errR.open()) drain(errR, err);
    outR.reset();
    errR.reset();
    inW.reset();

    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);

    CommandResult result;
    if (reaped == pid) {
        if (WIFEXITED(status)) result.exit = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) result.exit = WTERMSIG(status);
    } else {
        result.exit = -1;  // someone else reaped it; its status is lost
    }
    result.out = utf8Repair(out.take(result.outDropped));
    result.err = utf8Repair(err.take(result.errDropped));
    result.timedOut = timedOut;
    if (overflowed) {
        result.exit = -1;
        result.out.clear();
        result.err = command.path + " wrote more than " + std::to_string(command.keep.cap >> 20) +
                     " MiB of output: stopped";
    }
    return result;
}

} // namespace

std::shared_ptr<CommandRunner> makeRealCommandRunner() { return std::make_shared<RealCommandRunner>(); }

} // namespace platform
