#pragma once
// Where macOS tools live on this machine. With QV_TOOL_ROOT set (tests and benchmarks that put
// small stand-ins for the macOS tools in a folder), an absolute tool path is looked up under it.
#include <string>

namespace platform {

// "/usr/sbin/networksetup" -> "$QV_TOOL_ROOT/usr/sbin/networksetup" when QV_TOOL_ROOT is set and
// not empty; unchanged otherwise, for relative paths, and for paths already under the root.
std::string toolPath(const std::string& path);

} // namespace platform
