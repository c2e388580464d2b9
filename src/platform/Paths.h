#pragma once
// Absolute macOS paths are placed under a root prefix (QV_ROOT, default empty) and "~" is the
// home folder (HOME). Tests point both at a temp folder.
#include <string>

namespace platform {

// The path as this machine sees it: "/Library/..." becomes root + "/Library/...", "~/x" becomes home + "/x".
std::string path(const std::string& macPath);
std::string home();
std::string root();
void setRoot(const std::string& root);
void setHome(const std::string& home);

// Writes `data` to `file` through a temp file and rename, created with `mode` from the first byte.
bool writeFileAtomic(const std::string& file, const std::string& data, unsigned mode = 0644);
bool readFile(const std::string& file, std::string& out);
bool makeDirs(const std::string& dir, unsigned mode = 0755);
// The running executable's own path ("" when it cannot be read).
std::string executablePath();
// Writes all of `data` to `fd`, retrying short writes and EINTR.
bool writeAll(int fd, const std::string& data);

} // namespace platform
