#include "platform/CodeSignature.h"
#include "platform/BundleLinks.h"
#include "platform/Slot.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// The manifest and its signature are read before the signature is checked: only this much.
constexpr size_t kMaxManifestBytes = size_t(8) << 20;

struct Entry {
    std::string kind;  // "dir", "file", "link"
    std::string digest;
    std::string target;  // links only
};

bool isSignatureFile(const std::string& rel) { return rel == manifest::file || rel == manifest::signature; }

// A regular file (not through a link) of at most `max` bytes, read whole.
bool readManifestFile(const std::string& file, size_t max, std::string& out) {
    auto data = readRegularFile(file, max, false);
    if (data) out = std::move(*data);
    return data.has_value();
}

// The SHA-256 of a regular file (not through a link), read block by block; nothing when it cannot
// be read.
std::optional<std::string> fileDigest(const std::string& file, const std::atomic<bool>* cancel) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<crypto::DescriptorDigest> digest;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) digest = crypto::sha256OfDescriptor(fd, cancel);
    ::close(fd);
    if (!digest) return std::nullopt;
    return digest->sha256;
}

// Walks the bundle; false when it holds something a manifest cannot describe.
bool collect(const std::string& bundle, std::map<std::string, Entry>& out, const std::atomic<bool>* cancel) {
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec || (cancel && cancel->load())) return false;
        const fs::path p = it->path();
        // By the entry's own name: fs::relative would follow a link and name what it leads to.
        std::string rel = p.lexically_relative(bundle).generic_string();
        if (rel.empty() || rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos)
            return false;
        if (isSignatureFile(rel)) continue;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            std::string target = fs::read_symlink(p, ec).string();
            if (ec) return false;
            out[rel] = {"link", crypto::sha256Hex(target), target};
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = {"dir", "", ""};
        } else if (S_ISREG(st.st_mode)) {
            auto digest = fileDigest(p.string(), cancel);
            if (!digest) return false;
            out[rel] = {"file", std::move(*digest), ""};
        } else {
            return false;  // devices, FIFOs, sockets
        }
    }
    return !ec;
}

std::string render(const std::map<std::string, Entry>& entries) {
    std::string text = "qv-manifest 1\n";
    for (const auto& [rel, e] : entries)
        text += e.kind + " " + (e.digest.empty() ? "-" : e.digest) + " " + rel + "\n";
    return text;
}

class ManifestSignature : public CodeSignature {
public:
    explicit ManifestSignature(std::string key) : key_(std::move(key)) {}

    int verify(const std::string& bundle, const std::atomic<bool>& cancel) override {
        if (key_.empty() || !crypto::rsaPublicKeyValid(key_)) return 3;
        std::string text, sig;
        if (!readManifestFile(bundle + "/" + manifest::file, kMaxManifestBytes, text) ||
            !readManifestFile(bundle + "/" + manifest::signature, kMaxManifestBytes, sig))
            return 1;  // unsigned, or more than any manifest
        if (!crypto::rsaSha256Verify(key_, text, sig)) return 3;
        std::map<std::string, Entry> now;
        if (!collect(bundle, now, &cancel)) return 1;
        // The signed text must describe the bundle exactly: nothing added, changed or missing.
        if (render(now) != text) return 1;
        // No two names that a volume ignoring case and Unicode form takes for one entry, and
        // every link, followed through the others, stays inside the bundle.
        LinkTree links;
        for (const auto& [rel, e] : now)
            if (!(e.kind == "link" ? links.add(rel, e.target) : links.addName(rel))) return 1;
        if (!links.leadingOut().empty()) return 1;
        return cancel.load() ? 1 : 0;
    }

private:
    std::string key_;
};

} // namespace

CodeSignature& codeSignature() {
    return slotOf<CodeSignature>().get([] { return makeManifestSignature(); });
}

std::shared_ptr<CodeSignature> setCodeSignature(std::shared_ptr<CodeSignature> c) {
    return slotOf<CodeSignature>().set(std::move(c));
}

std::shared_ptr<CodeSignature> makeManifestSignature(std::string publicKeyPem) {
    return std::make_shared<ManifestSignature>(std::move(publicKeyPem));
}

std::string manifest::build(const std::string& bundle) {
    std::map<std::string, Entry> entries;
    if (!collect(bundle, entries, nullptr)) return "";
    return render(entries);
}

} // namespace platform
