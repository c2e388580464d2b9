#pragma once
// Small text and number helpers the collectors share.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace collect {

inline std::string trimBlanks(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

inline std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
inline bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }
inline bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Split at `sep`, dropping empty pieces.
inline std::vector<std::string> splitNonEmpty(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(sep, start);
        if (at == std::string::npos) at = text.size();
        if (at > start) out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

// Split at every run of blanks (spaces and tabs).
inline std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The whole text as a decimal integer with an optional sign; nothing otherwise.
inline std::optional<int64_t> decimal(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return negative ? -v : v;
}

// Rounded to one decimal, halves away from zero.
inline double round1(double v) { return std::round(v * 10) / 10; }

} // namespace collect

namespace collect {

// A date written in `pattern` (the date-formatter letters yyyy, MM, MMM, dd, d, HH, mm, ss, Z,
// zzz; other characters literal), read in the en_US_POSIX way: the whole text must match and
// name a real date. Without a zone in the pattern it is the Mac's local time. Unix seconds.
std::optional<double> parseDate(const std::string& text, const std::string& pattern);

// The names in a folder, without "." and ".."; `ok` tells whether the folder could be read.
std::vector<std::string> listing(const std::string& folder, bool* ok = nullptr);

} // namespace collect
