// The assistant's Markdown renderer on server text: it never throws, renders the same input the
// same way, shows only well-formed UTF-8 in non-empty runs that add up to the shown text, and
// links nothing but http and https addresses.
#include "FuzzSupport.h"
#include "conversations/Markdown.h"
#include "platform/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = qvfuzz::text(data, size);
    platform::StyledText first, second;
    try {
        first = Markdown::render(input);
        second = Markdown::render(input);
    } catch (...) {
        qvfuzz::fail("render threw");
    }
    QVFUZZ_CHECK(first == second);
    QVFUZZ_CHECK(platform::isValidUtf8(first.plain()));
    std::string joined;
    for (const auto& run : first.runs()) {
        QVFUZZ_CHECK(!run.text.empty());
        QVFUZZ_CHECK(platform::isValidUtf8(run.text));
        const std::string& link = run.attrs.link;
        QVFUZZ_CHECK(link.empty() || link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0);
        joined += run.text;
    }
    QVFUZZ_CHECK(joined == first.plain());
    return 0;
}
