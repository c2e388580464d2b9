#pragma once
// The JSON dictionary and its never-failing accessors. Every body and reply is a JSON object.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using JsonDict = nlohmann::json;  // holds an object

namespace Json {

std::string str(const JsonDict& d, std::string_view key);
int64_t asInt(const JsonDict& d, std::string_view key);
double num(const JsonDict& d, std::string_view key);
bool asBool(const JsonDict& d, std::string_view key);
std::optional<JsonDict> obj(const JsonDict& d, std::string_view key);
std::vector<JsonDict> arr(const JsonDict& d, std::string_view key);
std::vector<std::string> strArr(const JsonDict& d, std::string_view key);
std::string idStr(const JsonDict& d, std::string_view key);

// Parses text; nothing unless the top level is an object.
std::optional<JsonDict> parseObject(std::string_view text);
// Compact serialisation; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const JsonDict& value);

} // namespace Json
