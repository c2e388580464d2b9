#include "platform/Plist.h"
#include "platform/Paths.h"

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

std::string bundleVersion(const std::string& bundlePath) {
    constexpr size_t kMaxSize = size_t(16) << 20;  // an Info.plist is a few kilobytes
    const auto data = readRegularFile(bundlePath + "/Contents/Info.plist", kMaxSize);
    if (!data || data->empty()) return "";
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
    if (!root) return "";
    std::string version;
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
        plist_t item = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, key) : nullptr;
        if (!item || plist_get_node_type(item) != PLIST_STRING) continue;
        version = plistString(item).value_or("");
        break;
    }
    plist_free(root);
    return version;
}

} // namespace platform
