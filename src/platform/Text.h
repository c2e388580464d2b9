#pragma once
// Counting text the way the user sees it: in grapheme clusters (ICU), not bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Number of user-perceived characters in UTF-8 text (invalid bytes count one each).
size_t graphemeCount(std::string_view text);
// The first `n` user-perceived characters of the text (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, size_t n);
// UTF-8 to UTF-16 and back for ICU's C interface; ill-formed input becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);
// The text without white space and line breaks at both ends, Unicode spaces included
// (U+0009...U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000...U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). The one trim for settings, codes and keys typed or stored by people.
// An integer in decimal (what the wire formats and log lines write).
inline std::string dec(int64_t n) { return std::to_string(n); }

std::string trimWhitespace(const std::string& text);
// True when the text shows nothing: empty, or only white space, line breaks and invisible
// characters (zero-width spaces and joiners, byte-order marks, soft hyphens, direction marks).
// Text that is not valid UTF-8 is not blank.
bool isBlankText(const std::string& text);
// Byte length of the white-space character (ASCII, or a Unicode space or line separator of the
// set above) at text[i]; 0 when there is none. Inline: the Markdown scanner asks at every byte.
inline size_t whitespaceLength(std::string_view text, size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
    if (b < 0xC2) return 0;
    auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (b == 0xE2 && at(1) == 0x80) {
        const auto c = at(2);
        if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;
    }
    if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}
// The text as the inside of an AppleScript string literal: backslashes doubled, then double
// quotes escaped.
std::string appleScriptEscape(const std::string& text);
// The text with every CR LF pair made a lone LF.
std::string crlfToLf(const std::string& text);
// The text escaped for XML 1.0 content or attribute values, always well-formed: tab, line feed
// and carriage return become character references (so the text can never end a here-document
// or a line that carries it); what XML cannot carry at all (other control characters, U+FFFE,
// U+FFFF, ill-formed UTF-8) becomes U+FFFD. Callers that must not alter the text check
// xmlCanCarry first.
std::string xmlEscape(const std::string& text);
// True when the text is valid UTF-8 made only of characters that XML 1.0 can carry.
bool xmlCanCarry(const std::string& text);
// True when the text holds a C0 control character or DEL.
bool hasControlCharacters(const std::string& text);

} // namespace platform
