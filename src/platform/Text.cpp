// Grapheme clusters through ICU's character break iterator over UTF-8 (no conversion copy).
#include "platform/Text.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "platform/Utf8.h"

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

std::u16string toUtf16(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT32_MAX) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::u16string out(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                         &status);
    return U_FAILURE(status) ? std::u16string() : out;
}

std::string fromUtf16(std::u16string_view utf16) {
    if (utf16.empty() || utf16.size() > INT32_MAX) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8WithSub(nullptr, 0, &length, utf16.data(), static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::string out(static_cast<size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length, nullptr, utf16.data(), static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr,
                       &status);
    return U_FAILURE(status) ? std::string() : out;
}

// Trims white space and line breaks at both ends, Unicode spaces included.
std::string trimWhitespace(const std::string& t) {
    size_t begin = 0;
    while (begin < t.size()) {
        const size_t n = whitespaceLength(t, begin);
        if (!n) break;
        begin += n;
    }
    size_t end = t.size();
    while (end > begin) {
        // Step back to the start of the last character and test it.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const size_t n = whitespaceLength(t, start);
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return t.substr(begin, end - begin);
}

bool isBlankText(const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    if (static_cast<size_t>(length) != text.size()) return false;
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;  // not UTF-8
        if (u_isUWhiteSpace(c) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
        return false;
    }
    return true;
}

std::string appleScriptEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}

std::string crlfToLf(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

namespace {

// The code points of UTF-8 text after repair (every ill-formed part is one U+FFFD).
template <typename Each>
void eachCodePoint(const std::string& repaired, Each each) {
    for (size_t i = 0; i < repaired.size();) {
        const auto b = static_cast<unsigned char>(repaired[i]);
        const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; k < n && i + k < repaired.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(repaired[i + k]) & 0x3F);
        each(cp, std::string_view(repaired).substr(i, n));
        i += n;
    }
}

bool isXmlChar(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
}

} // namespace

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    eachCodePoint(utf8Repair(text), [&](uint32_t cp, std::string_view bytes) {
        switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
            if (isXmlChar(cp)) out += bytes;
            else out += "\xEF\xBF\xBD";  // XML has no way to carry it, not even as a reference
        }
    });
    return out;
}

bool xmlCanCarry(const std::string& text) {
    if (!isValidUtf8(text)) return false;
    bool ok = true;
    eachCodePoint(text, [&](uint32_t cp, std::string_view) { ok = ok && isXmlChar(cp); });
    return ok;
}

bool hasControlCharacters(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

} // namespace platform
