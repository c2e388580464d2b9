#pragma once
// Small text helpers the self-help tools share.
#include "platform/Text.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace selfhelp {

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
inline bool startsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }
inline bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}
// Trims blanks (spaces and tabs) only.
inline std::string trimBlanks(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
inline std::string trim(const std::string& s) { return platform::trimWhitespace(s); }
// Lines split at line feeds, empty ones dropped (a carriage return stays with its line).
inline std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (nl > start) out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}
// Pieces between runs of `sep`, empty pieces dropped.
inline std::vector<std::string> splitDropEmpty(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == sep) {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(piece);
    return out;
}
inline std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}
// The first `n` characters the user sees (grapheme clusters).
inline std::string firstChars(const std::string& s, size_t n) { return platform::graphemePrefix(s, n); }

} // namespace selfhelp
