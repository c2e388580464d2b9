#include "platform/BundleLinks.h"
#include "platform/Text.h"

#include <cstdint>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <vector>

namespace platform {
namespace {

constexpr int kMaxLinkHops = 40;         // as many as the kernel follows for one path
constexpr size_t kMaxLinkSteps = 4096;  // path components walked for one link, hops included

// A folder below the top as its path ("a/b"), the same folded, and the lengths to cut both back
// to for "..".
struct LinkFolder {
    std::string path, folded;
    std::vector<std::pair<size_t, size_t>> cuts;
    bool up() {
        if (cuts.empty()) return false;
        path.resize(cuts.back().first);
        folded.resize(cuts.back().second);
        cuts.pop_back();
        return true;
    }
    // False when the name is not UTF-8.
    bool down(const std::string& name) {
        const auto f = foldedName(name);
        if (!f) return false;
        cuts.emplace_back(path.size(), folded.size());
        if (!path.empty()) {
            path += '/';
            folded += '/';
        }
        path += name;
        folded += *f;
        return true;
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
    const std::map<std::string, LinkTree::Link>& links;
    int hops = 0;
    size_t steps = 0;

    // Walks `path` from the folder `at`, following every recorded link on the way; false when it
    // climbs above the top, takes too long, or meets a name that a volume ignoring case and form
    // would take for a link that this walk, by bytes, would not.
    bool follow(LinkFolder& at, const std::string& path) {
        if (!path.empty() && path[0] == '/') return false;
        return eachPart(path, [&](const std::string& part) {
            if (++steps > kMaxLinkSteps) return false;
            if (part.empty() || part == ".") return true;
            if (part == "..") return at.up();
            if (!at.down(part)) return false;
            const auto link = links.find(at.folded);
            if (link == links.end()) return true;
            if (link->second.path != at.path) return false;
            if (++hops > kMaxLinkHops) return false;
            at.up();
            return !link->second.target.empty() && follow(at, link->second.target);
        });
    }
};

std::string linkNormalPath(const std::string& path) {
    std::string out;
    eachPart(path, [&](const std::string& part) {
        if (part.empty() || part == ".") return true;
        if (!out.empty()) out += '/';
        out += part;
        return true;
    });
    return out;
}

// The normalised path as its own folder, names taken as they stand (no link followed).
std::optional<LinkFolder> linkLiteral(const std::string& normal) {
    LinkFolder at;
    if (!eachPart(normal, [&](const std::string& part) { return part.empty() || at.down(part); })) return std::nullopt;
    return at;
}

std::string linkParent(const std::string& normal) {
    const size_t slash = normal.rfind('/');
    return slash == std::string::npos ? std::string() : normal.substr(0, slash);
}

} // namespace

std::optional<std::string> foldedName(const std::string& name) {
    bool ascii = true;
    for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {  // the fold of ASCII is its lower case
        std::string out = name;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    if (name.size() > INT32_MAX / 2) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::u16string wide(name.size(), u'\0');  // never more UTF-16 units than UTF-8 bytes
    int32_t length = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &length, name.data(),
                  static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;  // ill-formed UTF-8
    wide.resize(static_cast<size_t>(length));
    const UNormalizer2* fold = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status)) return std::nullopt;
    const int32_t need = unorm2_normalize(fold, wide.data(), length, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::u16string out(static_cast<size_t>(need), u'\0');
    status = U_ZERO_ERROR;
    unorm2_normalize(fold, wide.data(), length, out.data(), need, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return fromUtf16(out);
}

bool LinkTree::addName(const std::string& path) {
    const std::string normal = linkNormalPath(path);
    LinkFolder at;
    const bool ok = eachPart(normal, [&](const std::string& part) {
        if (part.empty()) return true;
        if (!at.down(part)) return false;
        const auto [seen, added] = names_.emplace(at.folded, at.path);
        return added || seen->second == at.path;
    });
    if (!ok && clash_.empty()) clash_ = normal;
    return ok;
}

bool LinkTree::add(const std::string& path, const std::string& target) {
    if (!addName(path)) return false;
    const auto at = linkLiteral(linkNormalPath(path));  // UTF-8: addName checked
    links_[at->folded] = {at->path, target};
    return true;
}

bool LinkTree::staysInside(const std::string& path, const std::string& target) const {
    if (target.empty() || target[0] == '/') return false;
    const std::string normal = linkNormalPath(path);
    // A name that another entry holds in other bytes would make the two one entry.
    const auto self = linkLiteral(normal);
    if (!self) return false;
    const auto seen = names_.find(self->folded);
    if (seen != names_.end() && seen->second != self->path) return false;
    LinkWalk walk{links_};
    LinkFolder at;
    return walk.follow(at, linkParent(normal)) && walk.follow(at, target);
}

std::string LinkTree::leadingOut() const {
    if (!clash_.empty()) return clash_;
    for (const auto& [folded, link] : links_)
        if (!staysInside(link.path, link.target)) return link.path;
    return "";
}

} // namespace platform
