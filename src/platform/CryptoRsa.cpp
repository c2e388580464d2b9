// RSA public-key operations through OpenSSL 3.
#include "platform/Crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace platform::crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey loadRsaPublic(const std::string& text) {
    if (text.empty()) return nullptr;
    Pkey key;
    if (text.rfind("-----BEGIN", 0) == 0) {
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        if (!bio) return nullptr;
        key.reset(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const long len = static_cast<long>(text.size());
        // SubjectPublicKeyInfo first, then the bare PKCS #1 RSAPublicKey sequence.
        const unsigned char* q = p;
        key.reset(d2i_PUBKEY(nullptr, &q, len));
        if (!key || q != p + len) {
            key.reset();
            q = p;
            key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &q, len));
            if (key && q != p + len) key.reset();
        }
    }
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
    // A parsable sequence is not yet a key: reject a zero, even or tiny modulus and a bad exponent.
    if (key && EVP_PKEY_get_bits(key.get()) < 1024) key.reset();
    if (key) {
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
        if (!check || EVP_PKEY_public_check(check) != 1) key.reset();
        EVP_PKEY_CTX_free(check);
    }
    return key;
}

} // namespace

bool rsaPublicKeyValid(const std::string& publicKey) { return loadRsaPublic(publicKey) != nullptr; }

bool rsaSha256Verify(const std::string& publicKey, const std::string& data, const std::string& signature) {
    Pkey key = loadRsaPublic(publicKey);
    if (!key || signature.empty()) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    bool ok = false;
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx, &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1) {
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace platform::crypto

namespace platform::crypto {
namespace {

std::string derOf(EVP_PKEY* key, int (*encode)(const EVP_PKEY*, unsigned char**)) {
    unsigned char* out = nullptr;
    int n = encode(key, &out);
    std::string der;
    if (n > 0 && out) der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
}

int pkcs1Of(const EVP_PKEY* key, unsigned char** out) { return i2d_PublicKey(key, out); }
int spkiOf(const EVP_PKEY* key, unsigned char** out) { return i2d_PUBKEY(key, out); }

std::optional<std::string> oaep(EVP_PKEY* key, const std::string& in, bool encrypt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!ctx) return std::nullopt;
    std::optional<std::string> result;
    if ((encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA256", nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA256", nullptr) == 1) {
        auto* src = reinterpret_cast<const unsigned char*>(in.data());
        size_t len = 0;
        int rc = encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &len, src, in.size())
                         : EVP_PKEY_decrypt(ctx, nullptr, &len, src, in.size());
        if (rc == 1) {
            std::string out(len, '\0');
            auto* dst = reinterpret_cast<unsigned char*>(out.data());
            rc = encrypt ? EVP_PKEY_encrypt(ctx, dst, &len, src, in.size())
                         : EVP_PKEY_decrypt(ctx, dst, &len, src, in.size());
            if (rc == 1) {
                out.resize(len);
                result = std::move(out);
            } else {
                wipe(out);
            }
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

class OpenSslRsaKey : public RsaPrivateKey {
public:
    explicit OpenSslRsaKey(Pkey key) : key_(std::move(key)) {}
    std::string publicPkcs1() const override { return derOf(key_.get(), pkcs1Of); }
    std::string publicSpki() const override { return derOf(key_.get(), spkiOf); }
    std::optional<std::string> decryptOaepSha256(const std::string& cipher) const override {
        if (cipher.empty()) return std::nullopt;
        return oaep(key_.get(), cipher, false);
    }

private:
    Pkey key_;  // freeing it clears the private numbers
};

} // namespace

std::shared_ptr<RsaPrivateKey> rsaGenerate(int bits) {
    EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!raw) return nullptr;
    return std::make_shared<OpenSslRsaKey>(Pkey(raw));
}

std::optional<std::string> rsaEncryptOaepSha256(const std::string& publicKey, const std::string& plain) {
    Pkey key = loadRsaPublic(publicKey);
    if (!key) return std::nullopt;
    return oaep(key.get(), plain, true);
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace platform::crypto
