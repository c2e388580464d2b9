#pragma once
// Where the links of an unpacked or installed bundle lead once every link on the way is
// followed. Checking a link's own text is not enough: a link to "." makes "h/h/../../x" climb
// two folders through it while its text stays inside.
#include <map>
#include <string>

namespace platform {

class LinkTree {
public:
    // Records the link at `path` (relative to the top, a plain path without "..") to `target`.
    void add(const std::string& path, const std::string& target);
    // True when a link at `path` to `target`, followed through the links recorded so far, stays
    // below the top. An absolute or empty target, a loop and a path of more than 40 links do not.
    bool staysInside(const std::string& path, const std::string& target) const;
    // The first recorded link that, followed through all the others, leads out ("" when none).
    std::string leadingOut() const;
    bool empty() const { return links_.empty(); }

private:
    std::map<std::string, std::string> links_;  // by normalised path
};

} // namespace platform
