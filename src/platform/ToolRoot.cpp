#include "platform/ToolRoot.h"

#include <cstdlib>

namespace platform {

std::string toolPath(const std::string& path) {
    const char* env = std::getenv("QV_TOOL_ROOT");
    if (!env || !*env || path.empty() || path[0] != '/') return path;
    std::string root(env);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/'))
        return path;  // already placed under the root
    return root + path;
}

} // namespace platform
