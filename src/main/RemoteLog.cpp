#include "main/RemoteLog.h"

#include "platform/Clock.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace RemoteLog {
namespace {

constexpr off_t sizeLimit = 200000;

std::mutex& lock() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& cachedPath() {
    static std::optional<std::string> p;
    return p;
}

// Called with the lock held.
const std::string& pathLocked() {
    auto& p = cachedPath();
    if (!p) {
        std::string dir = platform::home() + "/Library/Logs";
        platform::makeDirs(dir);
        p = dir + "/ZIZODAred-remote.log";
    }
    return *p;
}

std::string stamp() {
    time_t t = static_cast<time_t>(std::floor(platform::clock().now()));
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

void write(const std::string& message) {
    std::lock_guard<std::mutex> g(lock());
    const std::string line = stamp() + " " + message + "\n";
    const std::string& file = pathLocked();

    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size > sizeLimit) ::unlink(file.c_str());

    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    platform::writeAll(fd, line);
    ::close(fd);
}

std::string path() {
    std::lock_guard<std::mutex> g(lock());
    return pathLocked();
}

void resetForTests() {
    std::lock_guard<std::mutex> g(lock());
    cachedPath().reset();
}

} // namespace RemoteLog
