#include "platform/Plist.h"

namespace platform {

std::optional<std::string> plistString(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return std::nullopt;
    std::string value(text, static_cast<size_t>(length));
    if (value.find('\0') != std::string::npos) return std::nullopt;
    return value;
}

std::optional<std::string> plistDictString(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    return plistString(plist_dict_get_item(dict, key));
}

} // namespace platform
