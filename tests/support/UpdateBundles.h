#pragma once
// Application bundles and ZIP archives for the self-update tests: a bundle tree with an
// Info.plist, signed with a key from tests/fixtures/update, zipped in memory with libarchive;
// hostile archives entry by entry.
#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

// <dir>/<name>.app with Contents/Info.plist (version, executable) and Contents/MacOS/<exe>
// holding `exeText` (mode 0755). Returns the bundle's path.
std::string makeBundle(const std::string& dir, const std::string& name, const std::string& version,
                       const std::string& exeText = "#!/bin/sh\nexit 0\n", const std::string& exe = "qvagent");
// Writes the manifest and its signature with the private key in tests/fixtures/update/<keyFile>
// (or at <keyFile> when it is a full path).
void signBundle(const std::string& bundle, const std::string& keyFile = "test-signing-key.pem");

struct ZipEntry {
    enum Type { File, Dir, Link } type = File;
    std::string name{};
    std::string data{};  // file content or link target
    unsigned mode = 0;  // 0: as an unzipped bundle has it, 0755 for a folder and 0644 otherwise
};
std::string zipEntries(const std::vector<ZipEntry>& entries);
// Stored (uncompressed) regular files whose headers declare `declaredSize` whatever data follows:
// the sizes a hostile archive may claim.
struct RawZipFile {
    std::string name;
    std::string data;
    uint32_t declaredSize = 0;
};
std::string zipDeclaring(const std::vector<RawZipFile>& files);
// Every entry under `dir`, named relative to it (a bundle folder at the top); throws when a file
// cannot be read.
std::string zipFolder(const std::string& dir);

} // namespace qvtest
