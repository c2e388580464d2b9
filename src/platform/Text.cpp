// Grapheme clusters through ICU's character break iterator over UTF-8 (no conversion copy).
#include "platform/Text.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace platform {
namespace {

// Calls `step(offset)` with the byte offset after each cluster until it returns false.
template <typename Step>
void eachCluster(std::string_view text, Step step) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        // Without ICU's help, count bytes: never undercounts a limit.
        for (size_t i = 1; i <= text.size(); ++i)
            if (!step(i)) break;
        if (ut) utext_close(ut);
        return;
    }
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
    if (U_FAILURE(status)) {
        for (size_t i = 1; i <= text.size(); ++i)
            if (!step(i)) break;
    } else {
        ubrk_first(bi);
        for (int32_t b = ubrk_next(bi); b != UBRK_DONE; b = ubrk_next(bi))
            if (!step(static_cast<size_t>(b))) break;
    }
    if (bi) ubrk_close(bi);
    utext_close(ut);
}

} // namespace

size_t graphemeCount(std::string_view text) {
    size_t n = 0;
    eachCluster(text, [&](size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string graphemePrefix(std::string_view text, size_t n) {
    if (n == 0) return {};
    size_t seen = 0, end = text.size();
    eachCluster(text, [&](size_t offset) {
        if (++seen == n) {
            end = offset;
            return false;
        }
        return true;
    });
    return std::string(text.substr(0, end));
}

} // namespace platform
