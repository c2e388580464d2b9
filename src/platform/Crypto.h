#pragma once
// Cryptography through OpenSSL 3. Never hand-written.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::crypto {

std::string sha256(const std::string& data);      // 32 raw bytes
std::string sha256Hex(const std::string& data);   // lower-case hex
std::string hex(const std::string& bytes);         // lower-case hex of any bytes
std::string base64Encode(const std::string& data);
// Strict: standard alphabet, padding required, no white space; nothing on any fault.
std::optional<std::string> base64Decode(const std::string& text);
std::string randomBytes(size_t n);
// PBKDF2 with HMAC-SHA-256: `length` bytes derived from the password's bytes, the salt and
// `iterations` rounds; nothing when the derivation fails.
std::optional<std::string> pbkdf2Sha256(const std::string& password, const std::string& salt, unsigned iterations,
                                        size_t length);
std::string uuid();  // upper-case RFC 4122 version 4 text, 36 characters

// SHA-256 over data given piece by piece (a file read in blocks, never whole).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const void* data, size_t size);
    // The lower-case hex digest of everything given; call once.
    std::string finishHex();

private:
    void* ctx_;
};

// The digest (lower-case hex) and the length of what the descriptor `fd` holds from its start,
// read block by block without moving its offset; nothing when a read fails or `cancel` is set.
struct DescriptorDigest {
    std::string sha256;
    uint64_t size = 0;
};
std::optional<DescriptorDigest> sha256OfDescriptor(int fd, const std::atomic<bool>* cancel = nullptr);

} // namespace platform::crypto

// RSA (CryptoRsa.cpp). A public key is given as PKCS #1 RSAPublicKey DER, SubjectPublicKeyInfo DER or PEM.
namespace platform::crypto {
// True when `publicKey` is a usable RSA public key.
bool rsaPublicKeyValid(const std::string& publicKey);
// RSA PKCS #1 v1.5 verification of `signature` over the SHA-256 digest of `data`.
bool rsaSha256Verify(const std::string& publicKey, const std::string& data, const std::string& signature);
} // namespace platform::crypto

// RSA private keys for one-off exchanges (CryptoRsa.cpp): made in memory, never stored.
namespace platform::crypto {
class RsaPrivateKey {
public:
    virtual ~RsaPrivateKey() = default;
    // The public half as PKCS #1 RSAPublicKey DER.
    virtual std::string publicPkcs1() const = 0;
    // The public half as SubjectPublicKeyInfo DER.
    virtual std::string publicSpki() const = 0;
    // RSA-OAEP with SHA-256 (MGF1 with SHA-256); nothing when it does not decrypt.
    virtual std::optional<std::string> decryptOaepSha256(const std::string& cipher) const = 0;
};
// A fresh random key of `bits` bits; nothing on failure.
std::shared_ptr<RsaPrivateKey> rsaGenerate(int bits);
// RSA-OAEP with SHA-256 to a public key (PKCS #1, SubjectPublicKeyInfo or PEM); nothing on failure.
std::optional<std::string> rsaEncryptOaepSha256(const std::string& publicKey, const std::string& plain);
// Overwrites the text's bytes before emptying it.
void wipe(std::string& secret);
} // namespace platform::crypto
