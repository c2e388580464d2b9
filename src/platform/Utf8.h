#pragma once
// UTF-8 clean-up for text that comes from outside (child output, files).
#include <string>
#include <string_view>

namespace platform {

// The bytes as valid UTF-8: every ill-formed sequence (stray continuation byte, truncated or
// overlong sequence, surrogate, code point above U+10FFFF) becomes U+FFFD, one per maximal
// ill-formed subpart, as the Unicode standard recommends. Valid input comes back unchanged.
std::string utf8Repair(std::string_view bytes);
// True when the bytes are well-formed UTF-8 (utf8Repair would leave them unchanged).
bool isValidUtf8(std::string_view bytes);

} // namespace platform
