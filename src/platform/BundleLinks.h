#pragma once
// Where the links of an unpacked or installed bundle lead once every link on the way is
// followed. Checking a link's own text is not enough: a link to "." makes "h/h/../../x" climb
// two folders through it while its text stays inside.
//
// A Mac volume may ignore case and Unicode form: there "h" opens the link "H". Every name is
// therefore compared once folded as well, with a fold at least as coarse as any such volume's
// (NFKC with case folding, ignorable characters dropped). Two names that fold alike but differ
// in bytes are refused, never resolved one way or the other: the walk below then looks up each
// name as a volume of either kind would.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform {

// `name` folded as above; nothing when it is not UTF-8 (no Mac volume holds such a name).
std::optional<std::string> foldedName(const std::string& name);

class LinkTree {
public:
    // Records a file or folder of the tree at `path` (relative to the top, a plain path without
    // ".."). False when it, or a folder on its way, names the same entry as a path recorded
    // before in other bytes once folded, or is not UTF-8; clash() then names it.
    bool addName(const std::string& path);
    // Records the link at `path` to `target` (its name as addName does).
    bool add(const std::string& path, const std::string& target);
    // True when a link at `path` to `target`, followed through the links recorded so far, stays
    // below the top. An absolute or empty target, a loop, a path of more than 40 links and a name
    // on the way that folds like a recorded link's but differs in bytes do not.
    bool staysInside(const std::string& path, const std::string& target) const;
    // The first recorded name that clashes, else the first recorded link that, followed through
    // all the others, leads out ("" when none).
    std::string leadingOut() const;
    const std::string& clash() const { return clash_; }
    bool empty() const { return links_.empty(); }

    struct Link {
        std::string path;  // normalised, as recorded
        std::string target;
    };

private:
    std::map<std::string, Link> links_;                   // by folded normalised path
    std::unordered_map<std::string, std::string> names_;  // every path and folder on its way, folded -> bytes
    std::string clash_;
};

} // namespace platform
