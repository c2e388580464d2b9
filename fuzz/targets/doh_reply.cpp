// The DNS-over-HTTPS server's reply: its framing (status line, Content-Length, chunked coding)
// as the forwarder reads it.
#include "FuzzSupport.h"
#include "webfilter/MacDnsProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply = qvfuzz::text(data, size);
    (void)MacDnsProxy::httpComplete(reply);
    if (const auto body = MacDnsProxy::httpBody(reply)) {
        QVFUZZ_CHECK(!body->empty());
        QVFUZZ_CHECK(reply.rfind("HTTP/1.1 200", 0) == 0 || reply.rfind("HTTP/1.0 200", 0) == 0);
        QVFUZZ_CHECK(body->size() < reply.size());
    }
    return 0;
}
