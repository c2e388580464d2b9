#include "platform/Archive.h"
#include "platform/BundleLinks.h"
#include "platform/Slot.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// A relative path whose every component is a plain name.
bool plainRelative(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    for (const auto& part : fs::path(name)) {
        const std::string p = part.string();
        if (p == "..") return false;
    }
    return true;
}

class LibArchive : public Archive {
public:
    std::string unzip(const std::string& zip, const std::string& dest, const ArchiveLimits& limits,
                      const std::atomic<bool>& cancel) override {
        struct archive* in = archive_read_new();
        struct archive* out = archive_write_disk_new();
        archive_read_support_format_zip(in);
        // Names and links are checked here; the disk writer also refuses writes through links and
        // "..", and never sets owners. Entries are written under the destination's real path, so
        // that no link above it counts as one the archive made.
        archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
        std::error_code ec;
        const fs::path real = fs::canonical(dest, ec);
        std::string error = ec ? "no folder to unpack into: " + dest : run(in, out, zip, real.string(), limits, cancel);
        archive_read_free(in);
        archive_write_free(out);
        return error;
    }

private:
    static std::string run(struct archive* in, struct archive* out, const std::string& zip, const std::string& dest,
                           const ArchiveLimits& limits, const std::atomic<bool>& cancel) {
        if (archive_read_open_memory(in, zip.data(), zip.size()) != ARCHIVE_OK)
            return std::string("not a ZIP archive: ") + errorText(in);
        uint64_t entries = 0, bytes = 0;
        LinkTree links;
        for (;;) {
            if (cancel.load()) return "unpacking was stopped";
            struct archive_entry* entry = nullptr;
            int r = archive_read_next_header(in, &entry);
            if (r == ARCHIVE_EOF) {
                // A later link can change where an earlier one leads: all are followed once more.
                const std::string leaving = links.leadingOut();
                return leaving.empty() ? "" : "the archive holds a link leading out: " + leaving;
            }
            if (r != ARCHIVE_OK) return std::string("damaged archive: ") + errorText(in);
            if (++entries > limits.maxEntries) return "the archive holds too many entries";
            const char* rawName = archive_entry_pathname(entry);
            const std::string name = rawName ? rawName : "";
            if (!plainRelative(name)) return "the archive names a path outside its folder: " + name;
            // A Mac volume may take names that differ only in case or Unicode form for one entry.
            if (!links.addName(name)) return "the archive names one entry in two ways: " + name;
            const mode_t type = archive_entry_filetype(entry);
            if (archive_entry_hardlink(entry)) return "the archive holds a hard link: " + name;
            if (type == AE_IFLNK) {
                const char* t = archive_entry_symlink(entry);
                const std::string target = t ? t : "";
                if (!links.staysInside(name, target)) return "the archive holds a link leading out: " + name;
                links.add(name, target);
            } else if (type != AE_IFREG && type != AE_IFDIR) {
                return "the archive holds a special file: " + name;
            }
            // The disk writer makes a file as long as its entry declares, data or not: the larger
            // of the declared size and the data counts, and data beyond the declared size is refused.
            const bool declares = type == AE_IFREG && archive_entry_size_is_set(entry);
            if (declares && archive_entry_size(entry) < 0) return "damaged archive: a negative size for " + name;
            const uint64_t declared = declares ? uint64_t(archive_entry_size(entry)) : 0;
            if (declared > limits.maxBytes - bytes) return "the archive unpacks to more than the allowed size";
            archive_entry_set_pathname(entry, (fs::path(dest) / name).c_str());
            archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
            if (archive_write_header(out, entry) != ARCHIVE_OK)
                return "could not unpack " + name + ": " + errorText(out);
            uint64_t reach = 0;  // how far this entry's data goes
            if (type == AE_IFREG) {
                const void* buf;
                size_t size;
                la_int64_t offset;
                for (;;) {
                    if (cancel.load()) return "unpacking was stopped";
                    r = archive_read_data_block(in, &buf, &size, &offset);
                    if (r == ARCHIVE_EOF) break;
                    if (r != ARCHIVE_OK) return std::string("damaged archive: ") + errorText(in);
                    if (offset < 0 || uint64_t(offset) > limits.maxBytes || size > limits.maxBytes - uint64_t(offset))
                        return "the archive unpacks to more than the allowed size";
                    reach = std::max(reach, uint64_t(offset) + size);
                    if (declares && reach > declared) return "the archive holds more data than it declares for " + name;
                    if (reach > limits.maxBytes - bytes) return "the archive unpacks to more than the allowed size";
                    if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK)
                        return "could not unpack " + name + ": " + errorText(out);
                }
            }
            bytes += std::max(declared, reach);
            if (archive_write_finish_entry(out) != ARCHIVE_OK) return "could not unpack " + name + ": " + errorText(out);
        }
    }

    static std::string errorText(struct archive* a) {
        const char* e = archive_error_string(a);
        return e ? e : "unknown error";
    }
};

} // namespace

Archive& archive() {
    return slotOf<Archive>().get([] { return makeLibArchive(); });
}

std::shared_ptr<Archive> setArchive(std::shared_ptr<Archive> a) {
    return slotOf<Archive>().set(std::move(a));
}

std::shared_ptr<Archive> makeLibArchive() { return std::make_shared<LibArchive>(); }

} // namespace platform
