#pragma once
// Unpacks an update's ZIP archive (a Mac build runs ditto -x -k; here libarchive does it).
// Only folders, regular files and links that stay inside the destination are written: an
// absolute path, a ".." component, a link leading out, a write through a link, a hard link, a
// device or a FIFO refuses the whole archive, as do more entries or bytes than the limits, and
// names that a volume ignoring case and Unicode form would take for one entry. Links are
// followed through the links already unpacked, and every file counts as long as its entry
// declares or its data reaches, whichever is longer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

struct ArchiveLimits {
    uint64_t maxBytes = uint64_t(1) << 30;  // unpacked bytes in all
    uint64_t maxEntries = 100000;
};

class Archive {
public:
    virtual ~Archive() = default;
    // Unpacks `zip` into the existing folder `dest`. "" on success, else what went wrong. Stops
    // with an error when `cancel` is set.
    virtual std::string unzip(const std::string& zip, const std::string& dest, const ArchiveLimits& limits,
                              const std::atomic<bool>& cancel) = 0;
};

Archive& archive();
std::shared_ptr<Archive> setArchive(std::shared_ptr<Archive> a);
std::shared_ptr<Archive> makeLibArchive();

} // namespace platform
