#include "support/UpdateBundles.h"
#include "platform/CodeSignature.h"
#include "platform/Paths.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <filesystem>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>
#include <sys/stat.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace qvtest {

std::string makeBundle(const std::string& dir, const std::string& name, const std::string& version,
                       const std::string& exeText, const std::string& exe) {
    const std::string app = dir + "/" + name + ".app";
    fs::create_directories(app + "/Contents/MacOS");
    platform::writeFileAtomic(app + "/Contents/Info.plist",
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                              "<key>CFBundleShortVersionString</key><string>" + version +
                                  "</string><key>CFBundleExecutable</key><string>" + exe +
                                  "</string></dict></plist>\n");
    platform::writeFileAtomic(app + "/Contents/MacOS/" + exe, exeText, 0755);
    return app;
}

void signBundle(const std::string& bundle, const std::string& keyFile) {
    fs::remove(bundle + "/" + platform::manifest::file);
    fs::remove(bundle + "/" + platform::manifest::signature);
    const std::string text = platform::manifest::build(bundle);
    if (text.empty()) throw std::runtime_error("bundle cannot be described");
    const std::string path =
        keyFile.rfind('/', 0) == 0 ? keyFile : std::string(QV_SOURCE_DIR) + "/tests/fixtures/update/" + keyFile;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) throw std::runtime_error("no key " + keyFile);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    platform::writeFileAtomic(bundle + "/" + platform::manifest::file, text);
    platform::writeFileAtomic(bundle + "/" + platform::manifest::signature, sig);
}

namespace {
la_ssize_t appendOut(struct archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return la_ssize_t(n);
}
} // namespace

std::string zipEntries(const std::vector<ZipEntry>& entries) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, appendOut, nullptr);
    for (const auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        // A folder of 0644 could be entered by root alone: the tests run as other users too.
        archive_entry_set_perm(en, e.mode ? e.mode : e.type == ZipEntry::Dir ? 0755 : 0644);
        switch (e.type) {
        case ZipEntry::File:
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_size(en, la_int64_t(e.data.size()));
            break;
        case ZipEntry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
        case ZipEntry::Link:
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.data.c_str());
            break;
        }
        archive_write_header(a, en);
        if (e.type == ZipEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

namespace {
void putLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}
} // namespace

namespace {

// What a local header and its central entry share, from "version needed" to the extra field's
// length: stored, no flags, a fixed time, the CRC, the sizes (the stated one as declared) and the
// name's length.
void putShared(std::string& out, const RawZipFile& f, uint32_t crc) {
    putLe(out, 20, 2);
    putLe(out, 0, 2);
    putLe(out, 0, 2);
    putLe(out, 0, 2);
    putLe(out, 0x21, 2);
    putLe(out, crc, 4);
    putLe(out, f.data.size(), 4);
    putLe(out, f.declaredSize, 4);
    putLe(out, f.name.size(), 2);
    putLe(out, 0, 2);
}

} // namespace

std::string zipDeclaring(const std::vector<RawZipFile>& files) {
    std::string out, central;
    for (const auto& f : files) {
        const uint32_t crc = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(f.data.data()), uInt(f.data.size())));
        const uint64_t offset = out.size();
        // Local header: version 2.0, no flags, stored, a fixed time, CRC, sizes, name.
        putLe(out, 0x04034b50, 4);
        putShared(out, f, crc);
        out += f.name + f.data;
        // Central directory entry, made on Unix so that the mode says "regular file, 0644".
        putLe(central, 0x02014b50, 4);
        putLe(central, 0x0314, 2);
        putShared(central, f, crc);
        putLe(central, 0, 2);
        putLe(central, 0, 2);
        putLe(central, 0, 2);
        putLe(central, uint64_t(0100644) << 16, 4);
        putLe(central, offset, 4);
        central += f.name;
    }
    const uint64_t centralAt = out.size();
    out += central;
    putLe(out, 0x06054b50, 4);
    putLe(out, 0, 2);
    putLe(out, 0, 2);
    putLe(out, files.size(), 2);
    putLe(out, files.size(), 2);
    putLe(out, central.size(), 4);
    putLe(out, centralAt, 4);
    putLe(out, 0, 2);
    return out;
}

std::string zipFolder(const std::string& dir) {
    std::vector<ZipEntry> entries;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        struct stat st {};
        lstat(it->path().c_str(), &st);
        ZipEntry e;
        e.name = rel;
        e.mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            e.type = ZipEntry::Link;
            e.data = fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            e.type = ZipEntry::Dir;
        } else {
            // Whatever its size (a program with full debug information is larger than readFile()'s
            // bound), and never silently empty.
            auto data = platform::readRegularFile(it->path().string(), SIZE_MAX, false);
            if (!data) throw std::runtime_error("cannot read " + it->path().string());
            e.data = std::move(*data);
        }
        entries.push_back(e);
    }
    return zipEntries(entries);
}

} // namespace qvtest
