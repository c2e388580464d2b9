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

} // namespace platform
