#pragma once
// Checks the RMM service's RSA signature over each script before it runs, and reports failures.
// Without enforcement a failing job is reported and still runs.
#include "main/Json.h"

#include <atomic>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace ScriptSig {

// Set by every successful check-in to ("signing_enforce" == 1).
inline std::atomic<bool> enforce{false};

// An RSA public key ready for verification (PKCS #1 DER of {modulus, exponent}).
struct PublicKey {
    std::string der;
};

// True when the job may run. A refused job has had its result posted already.
bool verify(int64_t id, const JsonDict& job, const std::string& body, const std::string& apiKey);

// The key to verify with (cached; fetched from the service when needed), or nothing.
std::optional<PublicKey> publicKey(const std::string& keyId, const std::string& apiKey);

// DER helpers.
std::vector<uint8_t> pkcs1(const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent);
std::vector<uint8_t> derInteger(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> derLength(size_t length);

// Forgets the cached key and switches enforcement off (tests).
void resetForTests();

} // namespace ScriptSig
