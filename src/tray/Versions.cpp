#include "tray/Versions.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace Versions {
namespace {

// "+7", "-3" and "42" are numbers; "7a", " 2", "+", "" and anything out of range are not.
int64_t pieceValue(const std::string& piece) {
    size_t start = 0;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) start = 1;
    if (start == piece.size()) return 0;
    for (size_t i = start; i < piece.size(); ++i)
        if (piece[i] < '0' || piece[i] > '9') return 0;
    int64_t value = 0;
    // from_chars takes a leading minus but not a plus.
    const char* first = piece.data() + (piece[0] == '+' ? 1 : 0);
    const char* last = piece.data() + piece.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return 0;
    return value;
}

std::vector<int64_t> pieces(const std::string& version) {
    std::vector<int64_t> out;
    size_t i = 0;
    while (i <= version.size()) {
        size_t dot = version.find('.', i);
        if (dot == std::string::npos) dot = version.size();
        if (dot > i) out.push_back(pieceValue(version.substr(i, dot - i)));
        i = dot + 1;
    }
    return out;
}

// <0, 0 or >0 as a is older than, the same as or newer than b.
int compare(const std::string& a, const std::string& b) {
    auto x = pieces(a), y = pieces(b);
    const size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

} // namespace

bool isNewer(const std::string& a, const std::string& b) { return compare(a, b) > 0; }
bool isOlder(const std::string& a, const std::string& b) { return compare(a, b) < 0; }

} // namespace Versions
