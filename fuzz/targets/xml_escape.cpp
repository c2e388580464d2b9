// The escaping of text placed in property lists, checked by parsing the result back with
// libplist: it always parses, and text that XML can carry comes back unchanged.
#include "FuzzSupport.h"
#include "platform/Plist.h"
#include "platform/Text.h"
#include "webfilter/MacDnsProxy.h"

#include <plist/plist.h>

namespace {

// The string at the top of the parsed document, or the first item of ProgramArguments.
bool parse(const std::string& xml, std::string& value, bool programArguments) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    if (!root) return false;
    plist_t node = root;
    if (programArguments) {
        node = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "ProgramArguments") : nullptr;
        node = node && plist_get_node_type(node) == PLIST_ARRAY ? plist_array_get_item(node, 0) : nullptr;
    }
    const auto s = platform::plistString(node);
    if (s) value = *s;
    plist_free(root);
    return s.has_value();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = qvfuzz::text(data, size);
    const std::string escaped = platform::xmlEscape(in);
    for (unsigned char c : escaped) QVFUZZ_CHECK(c >= 0x20);  // one line, whatever came

    std::string value;
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><string>" + escaped +
                            "</string></plist>";
    QVFUZZ_CHECK(parse(doc, value, false));
    if (platform::xmlCanCarry(in)) QVFUZZ_CHECK(value == in);

    const std::string plist = MacDnsProxy::launchdPlist("com.quorvell.qvdns", in, "--dns-proxy");
    QVFUZZ_CHECK(parse(plist, value, true));
    if (platform::xmlCanCarry(in)) QVFUZZ_CHECK(value == in);
    return 0;
}
