#pragma once
// Regular-expression helpers (PCRE2, UTF mode). A pattern that does not compile gives the empty
// result, and so does a search cut short by its bounds (see Regex.cpp).
#include <optional>
#include <string>
#include <vector>

namespace Regex {
std::optional<std::string> first(const std::string& pattern, const std::string& text, int group = 1);
std::vector<std::string> all(const std::string& pattern, const std::string& text, int group = 1);
std::optional<std::vector<std::string>> groups(const std::string& pattern, const std::string& text);

// Each helper call searches for at most 3 s, then gives its empty result. Tests shorten it
// (0 or less puts the 3 s back).
void setSearchBudgetForTests(double seconds);
} // namespace Regex
