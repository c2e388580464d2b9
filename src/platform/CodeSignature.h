#pragma once
// Accepts or refuses an application bundle by its code signature. A Mac build runs codesign
// against the provider's requirement; here a bundle carries a signed manifest instead:
// <bundle>/Contents/CodeManifest lists every folder, file and link of the bundle (files and link
// targets by SHA-256), and Contents/CodeManifest.sig is the RSA-SHA-256 signature of that file
// under the update key pinned into the executable. Both are read only up to a cap before the
// signature is checked; files are hashed block by block; every link, followed through the other
// links, must stay inside the bundle.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The public key (PEM) that update bundles must be signed with. One small translation unit per
// build defines it (the release one from a build setting; tests link a test key). Empty: no
// bundle is accepted.
extern const std::string_view pinnedUpdateKey;

class CodeSignature {
public:
    virtual ~CodeSignature() = default;
    // 0 when the bundle is accepted, else a non-zero status like codesign's (1: the bundle does
    // not match its signature or is unsigned, 3: not signed by the required key). Stops early
    // with status 1 when `cancel` is set.
    virtual int verify(const std::string& bundle, const std::atomic<bool>& cancel) = 0;
};

CodeSignature& codeSignature();
std::shared_ptr<CodeSignature> setCodeSignature(std::shared_ptr<CodeSignature> c);
// The manifest verifier, checking against `publicKeyPem` (the pinned key by default).
std::shared_ptr<CodeSignature> makeManifestSignature(std::string publicKeyPem = std::string(pinnedUpdateKey));

namespace manifest {
inline constexpr const char* file = "Contents/CodeManifest";
inline constexpr const char* signature = "Contents/CodeManifest.sig";
// The manifest text of the bundle as it is now; "" when the bundle holds something a manifest
// cannot describe (a device, a FIFO, a socket, a name with a line break) or cannot be read.
std::string build(const std::string& bundle);
} // namespace manifest

} // namespace platform
