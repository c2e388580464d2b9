// Every reply of the provider's servers: parsed as an object and read through the accessors,
// which never fail whatever the types.
#include "FuzzSupport.h"
#include "main/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto d = Json::parseObject(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!d) return 0;
    QVFUZZ_CHECK(d->is_object());
    for (const auto& [key, value] : d->items()) {
        (void)Json::str(*d, key);
        (void)Json::asInt(*d, key);
        (void)Json::num(*d, key);
        (void)Json::asBool(*d, key);
        (void)Json::idStr(*d, key);
        (void)Json::strArr(*d, key);
        for (const auto& o : Json::arr(*d, key)) QVFUZZ_CHECK(o.is_object());
        if (auto o = Json::obj(*d, key)) QVFUZZ_CHECK(o->is_object());
    }
    (void)Json::dump(*d);
    return 0;
}
