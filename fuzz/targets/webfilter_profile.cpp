// The web-filter configuration profile from the server (XML or binary property list): reading its
// block-page certificate never ends the process, whatever the strings hold, and a certificate
// comes only from a payload that names one of the certificate types.
#include "FuzzSupport.h"
#include "webfilter/MacWebfilterProfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string profile = qvfuzz::text(data, size);
    const auto der = MacWebfilterProfile::extractCaDer(profile);
    if (der) {
        QVFUZZ_CHECK(!der->empty());
        QVFUZZ_CHECK(profile.find("com.apple.security.") != std::string::npos || profile.rfind("bplist", 0) == 0);
    }
    return 0;
}
