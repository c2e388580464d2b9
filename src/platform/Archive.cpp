#include "platform/Archive.h"
#include "platform/Slot.h"

#include <archive.h>
#include <archive_entry.h>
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

// A link target that, read from the link's folder, stays below the destination's top.
bool linkInside(const std::string& name, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    int depth = 0;
    for (const auto& part : fs::path(name).parent_path() / target) {
        const std::string p = part.string();
        if (p == "..") {
            if (--depth < 0) return false;
        } else if (p != "." && !p.empty()) {
            ++depth;
        }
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
        for (;;) {
            if (cancel.load()) return "unpacking was stopped";
            struct archive_entry* entry = nullptr;
            int r = archive_read_next_header(in, &entry);
            if (r == ARCHIVE_EOF) return "";
            if (r != ARCHIVE_OK) return std::string("damaged archive: ") + errorText(in);
            if (++entries > limits.maxEntries) return "the archive holds too many entries";
            const char* rawName = archive_entry_pathname(entry);
            const std::string name = rawName ? rawName : "";
            if (!plainRelative(name)) return "the archive names a path outside its folder: " + name;
            const mode_t type = archive_entry_filetype(entry);
            if (archive_entry_hardlink(entry)) return "the archive holds a hard link: " + name;
            if (type == AE_IFLNK) {
                const char* t = archive_entry_symlink(entry);
                if (!linkInside(name, t ? t : "")) return "the archive holds a link leading out: " + name;
            } else if (type != AE_IFREG && type != AE_IFDIR) {
                return "the archive holds a special file: " + name;
            }
            if (archive_entry_size_is_set(entry) && uint64_t(archive_entry_size(entry)) > limits.maxBytes - bytes)
                return "the archive unpacks to more than the allowed size";
            archive_entry_set_pathname(entry, (fs::path(dest) / name).c_str());
            archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
            if (archive_write_header(out, entry) != ARCHIVE_OK)
                return "could not unpack " + name + ": " + errorText(out);
            if (type == AE_IFREG) {
                const void* buf;
                size_t size;
                la_int64_t offset;
                for (;;) {
                    if (cancel.load()) return "unpacking was stopped";
                    r = archive_read_data_block(in, &buf, &size, &offset);
                    if (r == ARCHIVE_EOF) break;
                    if (r != ARCHIVE_OK) return std::string("damaged archive: ") + errorText(in);
                    bytes += size;
                    if (bytes > limits.maxBytes) return "the archive unpacks to more than the allowed size";
                    if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK)
                        return "could not unpack " + name + ": " + errorText(out);
                }
            }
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
