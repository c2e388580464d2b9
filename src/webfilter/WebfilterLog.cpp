#include "webfilter/WebfilterLog.h"

#include "platform/Clock.h"
#include "platform/Paths.h"

#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace WebfilterLog {

std::string dateDescription(double unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return stamp;
}

void append(const std::string& file, const std::string& text) {
    const std::string line = "[" + dateDescription(platform::clock().now()) + "] " + text + "\n";
    const std::string where = platform::path(file);
    int fd = ::open(where.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    platform::writeAll(fd, line);
    ::close(fd);
}

std::string redactUrl(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    const size_t scheme = out.find("://");
    const size_t authStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t authEnd = std::min(out.find('/', authStart), out.size());
    const size_t at = out.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
    if (at != std::string::npos && at >= authStart && at < authEnd) out.erase(authStart, at + 1 - authStart);
    return out;
}

} // namespace WebfilterLog
