#pragma once
// A real other process that makes a private folder (with a file in it) and holds it until the
// test ends it, as a running tray holds its job folder while it waits at an administrator prompt.
//
//     FolderHolder holder("qvrmm-7-");
//     ASSERT_FALSE(holder.path().empty());
//     ... a sweep leaves holder.path() alone ...
//     holder.kill();   // ended as a killed app is: its folder stays behind, its lock goes
#include "platform/Paths.h"
#include "support/ForkedChild.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

class FolderHolder {
public:
    explicit FolderHolder(const std::string& prefix);
    // Lets a process still running go (it removes its folder) and reaps it.
    ~FolderHolder();
    FolderHolder(const FolderHolder&) = delete;
    FolderHolder& operator=(const FolderHolder&) = delete;

    // The folder, "" when the process could not make it.
    const std::string& path() const { return path_; }
    // Ends the process with SIGKILL and reaps it: it removes nothing.
    void kill();

private:
    pid_t pid_ = -1;
    int go_ = -1;  // the barrier: the process waits until this closes
    std::string path_;
};

inline FolderHolder::FolderHolder(const std::string& prefix) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(go, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    // No alarm: the process ends when the test lets it go, or when the test process is gone.
    pid_ = qvtest::forkChild(
        [&] {
            ::close(ready[0]);
            ::close(go[1]);
            platform::PrivateFolder folder(prefix);
            if (folder.write("secret", "held")) platform::writeAll(ready[1], folder.path() + "\n");
            ::close(ready[1]);
            char c;
            while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            return 0;
        },
        0);
    ::close(ready[1]);
    ::close(go[0]);
    if (pid_ < 0) {
        ::close(ready[0]);
        ::close(go[1]);
        return;
    }
    go_ = go[1];
    std::string line;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(ready[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, size_t(n));
    }
    ::close(ready[0]);
    if (!line.empty() && line.back() == '\n') path_ = line.substr(0, line.size() - 1);
}

inline FolderHolder::~FolderHolder() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) qvtest::waitChild(pid_);
}

inline void FolderHolder::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    qvtest::waitChild(pid_);
    pid_ = -1;
}
