// Script signatures: RS256 over the job's body as received, with the service's public key.
#include "rmm/ScriptSig.h"

#include "main/Api.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "rmm/Jobs.h"

#include <limits>
#include <mutex>

namespace ScriptSig {
namespace {

// The key cache. Only the agent's queue uses it, but an abandoned check-in may still be running
// on an old queue, so it is guarded all the same.
struct Cache {
    std::mutex mutex;
    std::optional<PublicKey> key;
    std::string keyId;
    double fetched = -std::numeric_limits<double>::infinity();
};

Cache& cache() {
    static Cache c;
    return c;
}

constexpr double refetchAfter = 600;

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

std::vector<uint8_t> derLength(size_t length) {
    if (length < 128) return {static_cast<uint8_t>(length)};
    size_t count = 0;
    for (size_t n = length; n > 0; n >>= 8) ++count;
    std::vector<uint8_t> out(count + 1);
    out[0] = static_cast<uint8_t>(0x80 + count);
    for (size_t i = 0, n = length; i < count; ++i, n >>= 8) out[count - i] = static_cast<uint8_t>(n & 0xFF);
    return out;
}

std::vector<uint8_t> derInteger(const std::vector<uint8_t>& bytes) {
    size_t start = 0;
    while (start < bytes.size() && bytes[start] == 0) ++start;
    std::vector<uint8_t> content;
    content.reserve(bytes.size() - start + 1);
    if (start == bytes.size() || bytes[start] >= 0x80) content.push_back(0);  // zero, or keep it non-negative
    content.insert(content.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    const auto len = derLength(content.size());
    std::vector<uint8_t> out;
    out.reserve(1 + len.size() + content.size());
    out.push_back(0x02);
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

std::vector<uint8_t> pkcs1(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent) {
    std::vector<uint8_t> body = derInteger(modulus);
    const auto e = derInteger(exponent);
    body.insert(body.end(), e.begin(), e.end());
    std::vector<uint8_t> out{0x30};
    const auto len = derLength(body.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<PublicKey> publicKey(const std::string& keyId, const std::string& apiKey) {
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> g(c.mutex);
        if (c.key && !keyId.empty() && keyId == c.keyId) return c.key;
        const double now = platform::clock().now();
        if (c.key && now - c.fetched < refetchAfter) return c.key;
        // Stamped before the request, so a failing service is asked at most every 600 s while a key is held.
        c.fetched = now;
    }
    const Api::Reply reply = Api::postSync("/qvrmm/agent/script-key", JsonDict::object(), apiKey, 20);
    std::lock_guard<std::mutex> g(c.mutex);
    if (reply.status != 200 || !reply.json) return c.key;
    const auto n = platform::crypto::base64Decode(Json::str(*reply.json, "n"));
    const auto e = platform::crypto::base64Decode(Json::str(*reply.json, "e"));
    if (!n || !e || n->empty() || e->empty()) return c.key;
    const auto der = pkcs1(bytesOf(*n), bytesOf(*e));
    PublicKey made{std::string(der.begin(), der.end())};
    if (!platform::crypto::rsaPublicKeyValid(made.der)) return c.key;
    c.key = made;
    c.keyId = Json::str(*reply.json, "key_id");
    return c.key;
}

bool verify(int64_t id, const JsonDict& job, const std::string& body, const std::string& apiKey) {
    const std::string sig = Json::str(job, "sig");
    const std::string alg = Json::str(job, "sig_alg");
    const std::string keyId = Json::str(job, "key_id");

    const auto key = publicKey(keyId, apiKey);
    if (key && !sig.empty() && alg == "RS256") {
        const auto raw = platform::crypto::base64Decode(sig);
        if (raw && platform::crypto::rsaSha256Verify(key->der, body, *raw)) return true;
    }

    const bool refuse = enforce.load();
    std::string reason;
    if (sig.empty()) reason = "unsigned job";
    else if (alg == "RS256") reason = "signature did not verify";
    else reason = "unexpected alg: " + alg;

    const JsonDict report{{"job", id},
                          {"key_id", keyId},
                          {"reason", reason + (refuse ? " (enforced: refused)" : " (monitor: ran)")}};
    (void)Api::postSync("/qvrmm/agent/script-sig-report", report, apiKey, 20);
    if (!refuse) return true;

    Jobs::postResult(id,
                     {-1, "failed",
                      "[DO DUV] Refused to run: the script's signature did not verify (" + reason +
                          "). Script signing is enforced."},
                     apiKey);
    return false;
}

void resetForTests() {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.mutex);
    c.key.reset();
    c.keyId.clear();
    c.fetched = -std::numeric_limits<double>::infinity();
    enforce = false;
}

} // namespace ScriptSig
