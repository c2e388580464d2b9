#include "platform/BundleLinks.h"

#include <vector>

namespace platform {
namespace {

constexpr int kMaxLinkHops = 40;         // as many as the kernel follows for one path
constexpr size_t kMaxLinkSteps = 4096;  // path components walked for one link, hops included

// A folder below the top as its path ("a/b") and the lengths to cut back to for "..".
struct LinkFolder {
    std::string path;
    std::vector<size_t> cuts;
    bool up() {
        if (cuts.empty()) return false;
        path.resize(cuts.back());
        cuts.pop_back();
        return true;
    }
    void down(const std::string& name) {
        cuts.push_back(path.size());
        if (!path.empty()) path += '/';
        path += name;
    }
};

// The components of a "/"-separated path in order, empty ones included; stops at the first
// for which `take` returns false, and says whether it went to the end.
template <typename Take>
bool eachPart(const std::string& path, Take take) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (!take(path.substr(i, j - i))) return false;
        i = j + 1;
    }
    return true;
}

struct LinkWalk {
    const std::map<std::string, std::string>& links;
    int hops = 0;
    size_t steps = 0;

    // Walks `path` from the folder `at`, following every recorded link on the way; false when it
    // climbs above the top or takes too long.
    bool follow(LinkFolder& at, const std::string& path) {
        if (!path.empty() && path[0] == '/') return false;
        return eachPart(path, [&](const std::string& part) {
            if (++steps > kMaxLinkSteps) return false;
            if (part.empty() || part == ".") return true;
            if (part == "..") return at.up();
            at.down(part);
            const auto link = links.find(at.path);
            if (link == links.end()) return true;
            if (++hops > kMaxLinkHops) return false;
            at.up();
            return !link->second.empty() && follow(at, link->second);
        });
    }
};

std::string linkNormalPath(const std::string& path) {
    LinkFolder out;
    eachPart(path, [&](const std::string& part) {
        if (!part.empty() && part != ".") out.down(part);
        return true;
    });
    return out.path;
}

std::string linkParent(const std::string& normal) {
    const size_t slash = normal.rfind('/');
    return slash == std::string::npos ? std::string() : normal.substr(0, slash);
}

} // namespace

void LinkTree::add(const std::string& path, const std::string& target) { links_[linkNormalPath(path)] = target; }

bool LinkTree::staysInside(const std::string& path, const std::string& target) const {
    if (target.empty() || target[0] == '/') return false;
    LinkWalk walk{links_};
    LinkFolder at;
    return walk.follow(at, linkParent(linkNormalPath(path))) && walk.follow(at, target);
}

std::string LinkTree::leadingOut() const {
    for (const auto& [path, target] : links_)
        if (!staysInside(path, target)) return path;
    return "";
}

} // namespace platform
