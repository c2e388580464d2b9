#pragma once
// Counting text the way the user sees it: in grapheme clusters (ICU), not bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Number of user-perceived characters in UTF-8 text (invalid bytes count one each).
size_t graphemeCount(std::string_view text);
// The first `n` user-perceived characters of the text (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, size_t n);
// The text without white space and line breaks at both ends, Unicode spaces included
// (U+0009...U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000...U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). The one trim for settings, codes and keys typed or stored by people.
std::string trimWhitespace(const std::string& text);
// True when the text shows nothing: empty, or only white space, line breaks and invisible
// characters (zero-width spaces and joiners, byte-order marks, soft hyphens, direction marks).
// Text that is not valid UTF-8 is not blank.
bool isBlankText(const std::string& text);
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
