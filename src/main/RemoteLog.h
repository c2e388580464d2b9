#pragma once
// The shared diagnostic log ~/Library/Logs/ZIZODAred-remote.log.
#include <string>

namespace RemoteLog {
void write(const std::string& message);
std::string path();
// Forget the path worked out at the first write (tests change HOME).
void resetForTests();
} // namespace RemoteLog
