// What a script's signature check takes from the RMM service: the key's modulus and exponent
// (Base64), the job's signature (Base64) and the script body.
#include "FuzzSupport.h"
#include "platform/Crypto.h"
#include "rmm/ScriptSig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto f = qvfuzz::fields(data, size, 4);
    const auto n = platform::crypto::base64Decode(f[0]);
    const auto e = platform::crypto::base64Decode(f[1]);
    const auto sig = platform::crypto::base64Decode(f[2]);
    if (!n || !e) return 0;
    const std::vector<uint8_t> der =
        ScriptSig::pkcs1(std::vector<uint8_t>(n->begin(), n->end()), std::vector<uint8_t>(e->begin(), e->end()));
    const std::string key(der.begin(), der.end());
    // The DER is always one well-formed SEQUENCE of two INTEGERs, whatever the bytes.
    QVFUZZ_CHECK(der.size() >= 2 && der[0] == 0x30);
    if (platform::crypto::rsaPublicKeyValid(key) && sig)
        (void)platform::crypto::rsaSha256Verify(key, f[3], *sig);
    return 0;
}
