#pragma once
// Regular-expression helpers (PCRE2, UTF mode). A pattern that does not compile gives the empty result.
#include <optional>
#include <string>
#include <vector>

namespace Regex {
std::optional<std::string> first(const std::string& pattern, const std::string& text, int group = 1);
std::vector<std::string> all(const std::string& pattern, const std::string& text, int group = 1);
std::optional<std::vector<std::string>> groups(const std::string& pattern, const std::string& text);
} // namespace Regex
