#pragma once
// The web filter's plain-text logs in the user's home folder: one line per event,
// "[<date>] <text>", appended and never rotated. Nothing in the system reads them; they are for
// support staff, so no secret goes into them.
#include <string>

namespace WebfilterLog {

inline constexpr const char* dnsLog = "~/qv-webfilter-dns.txt";
inline constexpr const char* pauseLog = "~/qv-webfilter-pause.txt";
inline constexpr const char* installLog = "~/qv-webfilter-install.txt";
inline constexpr const char* debugFile = "~/qv-webfilter-debug.txt";

// The platform's default date description, in UTC: "2026-01-31 09:05:00 +0000".
std::string dateDescription(double unixSeconds);
// Appends "[" + now + "] " + text + "\n" to the file ("~/..." paths); errors are ignored.
void append(const std::string& file, const std::string& text);
// The address without user information, query or fragment: what may be logged of a DoH URL.
std::string redactUrl(const std::string& url);

} // namespace WebfilterLog
