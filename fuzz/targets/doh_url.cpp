// The DNS-over-HTTPS address from state.json, a file the console user writes: whatever it holds,
// the request the forwarder builds from it has exactly the fixed head lines.
#include "FuzzSupport.h"
#include "webfilter/MacDnsProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto t = MacDnsProxy::parseDohUrl(qvfuzz::text(data, size));
    if (!t) return 0;
    QVFUZZ_CHECK(!t->host.empty() && t->port >= 1 && t->port <= 65535);
    QVFUZZ_CHECK(!t->target.empty());
    for (unsigned char c : t->target) QVFUZZ_CHECK(c > 0x20 && c != 0x7F);
    for (unsigned char c : t->host) QVFUZZ_CHECK(c > 0x20 && c != 0x7F);
    const std::string request = MacDnsProxy::dohRequest(*t, "Q");
    size_t lines = 0;
    for (size_t p = request.find("\r\n"); p != std::string::npos; p = request.find("\r\n", p + 2)) ++lines;
    QVFUZZ_CHECK(lines == 7);  // six head lines and the empty line; nothing smuggled in
    QVFUZZ_CHECK(request.find('\n') == request.find("\r\n") + 1);
    return 0;
}
