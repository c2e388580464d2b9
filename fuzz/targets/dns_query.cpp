// Datagrams from any local process: the forwarder's query check, and the answer reader that
// looks up the DNS-over-HTTPS server's own address.
#include "FuzzSupport.h"
#include "webfilter/MacDnsProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string d = qvfuzz::text(data, size);
    if (MacDnsProxy::isQuery(d)) {
        QVFUZZ_CHECK(d.size() >= 17 && d.size() <= MacDnsProxy::maxQuerySize);
        QVFUZZ_CHECK(!(static_cast<unsigned char>(d[2]) & 0x80));
        QVFUZZ_CHECK(d[4] == 0 && d[5] == 1);
    }
    const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
    if (auto a = MacDnsProxy::firstAddress(d, id)) QVFUZZ_CHECK(a->first.size() >= 7 && a->first.size() <= 15);
    return 0;
}
