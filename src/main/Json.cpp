// Never-failing readers of reply fields. Integers arrive as int64/uint64 and reals as
// double; every conversion to int64 is clamped so no input can cause undefined behaviour.
#include "main/Json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace Json {
namespace {

const JsonDict* find(const JsonDict& d, std::string_view key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return nullptr;
    return &*it;
}

int64_t clampReal(double v) {
    if (std::isnan(v)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (v >= limit) return std::numeric_limits<int64_t>::max();
    if (v < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(v));
}

// The value of a number or Boolean, truncated toward zero and clamped; nothing otherwise.
std::optional<int64_t> numberValue(const JsonDict& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        constexpr auto maxI = uint64_t(std::numeric_limits<int64_t>::max());
        return u > maxI ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return clampReal(v.get<double>());
    return std::nullopt;
}

// "+7", "-007", "42": an optional sign and digits only, within the 64-bit range.
int64_t parseDecimal(const std::string& s) {
    std::string_view text(s);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    // Parse the magnitude as unsigned so INT64_MIN is reachable.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
    constexpr auto maxI = uint64_t(std::numeric_limits<int64_t>::max());
    if (!negative) return magnitude > maxI ? 0 : int64_t(magnitude);
    if (magnitude > maxI + 1) return 0;
    return magnitude == maxI + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

} // namespace

std::string str(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t asInt(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    if (!v) return 0;
    if (auto n = numberValue(*v)) return *n;
    if (v->is_string()) return parseDecimal(v->get_ref<const std::string&>());
    return 0;
}

double num(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    if (v && v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v && v->is_number()) return v->get<double>();
    return double(asInt(d, key));
}

bool asBool(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    if (v && v->is_boolean()) return v->get<bool>();
    // Numbers 0 and 1 read as themselves; everything else is true exactly when it reads as 1.
    return asInt(d, key) == 1;
}

std::optional<JsonDict> obj(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    if (v && v->is_object()) return *v;
    return std::nullopt;
}

std::vector<JsonDict> arr(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    if (!v || !v->is_array()) return {};
    for (const auto& e : *v)
        if (!e.is_object()) return {};
    return std::vector<JsonDict>(v->begin(), v->end());
}

std::vector<std::string> strArr(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    if (!v || !v->is_array()) return {};
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string()) return {};
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string idStr(const JsonDict& d, std::string_view key) {
    const JsonDict* v = find(d, key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
    if (auto n = numberValue(*v)) return std::to_string(*n);
    return "";
}

std::optional<JsonDict> parseObject(std::string_view text) {
    JsonDict parsed = JsonDict::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::string dump(const JsonDict& value) {
    try {
        return value.dump(-1, ' ', false, JsonDict::error_handler_t::replace);
    } catch (...) {
        return std::string();  // only on allocation failure
    }
}

} // namespace Json
