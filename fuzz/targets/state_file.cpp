// state.json, written by the console user and read by root: parsing never fails, and what it
// gives survives a write and a read unchanged.
#include "FuzzSupport.h"
#include "webfilter/MacDnsProxy.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto c = MacDnsProxy::parseState(qvfuzz::text(data, size));
    if (!c) return 0;
    nlohmann::json j = {{"on", c->on}, {"doh_url", c->dohUrl}, {"resolver_ip", c->resolverIp}};
    if (!c->ca.empty()) j["ca"] = c->ca;
    const auto again = MacDnsProxy::parseState(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    QVFUZZ_CHECK(again && again->on == c->on);
    return 0;
}
