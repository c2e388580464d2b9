#include "platform/CodeSignature.h"
#include "platform/Slot.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

struct Entry {
    std::string kind;  // "dir", "file", "link"
    std::string digest;
};

bool isSignatureFile(const std::string& rel) { return rel == manifest::file || rel == manifest::signature; }

// A link stays inside the bundle when its target, read relative to the link's folder, never
// climbs above the bundle's top.
bool linkStaysInside(const std::string& rel, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    fs::path joined = fs::path(rel).parent_path() / target;
    int depth = 0;
    for (const auto& part : joined) {
        std::string p = part.string();
        if (p == "..") {
            if (--depth < 0) return false;
        } else if (p != "." && !p.empty()) {
            ++depth;
        }
    }
    return true;
}

// Walks the bundle; false when it holds something a manifest cannot describe.
bool collect(const std::string& bundle, std::map<std::string, Entry>& out, const std::atomic<bool>* cancel) {
    std::error_code ec;
    fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec || (cancel && cancel->load())) return false;
        const fs::path p = it->path();
        std::string rel = fs::relative(p, bundle, ec).generic_string();
        if (ec || rel.empty() || rel.find('\n') != std::string::npos || rel.find('\r') != std::string::npos)
            return false;
        if (isSignatureFile(rel)) continue;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) {
            std::string target = fs::read_symlink(p, ec).string();
            if (ec) return false;
            out[rel] = {"link", crypto::sha256Hex(target)};
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = {"dir", ""};
        } else if (S_ISREG(st.st_mode)) {
            std::string data;
            if (!readFile(p.string(), data)) return false;
            out[rel] = {"file", crypto::sha256Hex(data)};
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
        if (!readFile(bundle + "/" + manifest::file, text) || !readFile(bundle + "/" + manifest::signature, sig))
            return 1;  // unsigned
        if (!crypto::rsaSha256Verify(key_, text, sig)) return 3;
        std::map<std::string, Entry> now;
        if (!collect(bundle, now, &cancel)) return 1;
        // The signed text must describe the bundle exactly: nothing added, changed or missing.
        if (render(now) != text) return 1;
        for (const auto& [rel, e] : now)
            if (e.kind == "link") {
                std::error_code ec;
                std::string target = fs::read_symlink(fs::path(bundle) / rel, ec).string();
                if (ec || !linkStaysInside(rel, target)) return 1;
            }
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
