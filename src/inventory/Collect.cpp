#include "inventory/Collect.h"

#include <ctime>
#include <dirent.h>

namespace collect {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool readNumber(const std::string& text, size_t& i, size_t maxDigits, int& out) {
    size_t n = 0;
    int v = 0;
    while (n < maxDigits && i + n < text.size() && isDigit(text[i + n])) v = v * 10 + (text[i + n++] - '0');
    if (n == 0) return false;
    i += n;
    out = v;
    return true;
}

int daysIn(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

std::optional<double> parseDate(const std::string& text, const std::string& pattern) {
    int year = -1, month = -1, day = -1, hour = 0, minute = 0, second = 0;
    std::optional<int> offset;  // seconds east of UTC
    size_t i = 0, p = 0;
    while (p < pattern.size()) {
        const char c = pattern[p];
        size_t run = 1;
        while (p + run < pattern.size() && pattern[p + run] == c) ++run;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter) {
            if (i >= text.size() || text[i] != c) return std::nullopt;
            ++i;
            ++p;
            continue;
        }
        p += run;
        bool ok = true;
        switch (c) {
        case 'y': ok = readNumber(text, i, 4, year); break;
        case 'M':
            if (run >= 3) {
                static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                              "jul", "aug", "sep", "oct", "nov", "dec"};
                ok = false;
                if (i + 3 <= text.size())
                    for (int m = 0; m < 12; ++m)
                        if (lower(text.substr(i, 3)) == names[m]) {
                            month = m + 1;
                            i += 3;
                            ok = true;
                            break;
                        }
            } else {
                ok = readNumber(text, i, 2, month);
            }
            break;
        case 'd': ok = readNumber(text, i, 2, day); break;
        case 'H': ok = readNumber(text, i, 2, hour); break;
        case 'm': ok = readNumber(text, i, 2, minute); break;
        case 's': ok = readNumber(text, i, 2, second); break;
        case 'Z': {
            if (i >= text.size() || (text[i] != '+' && text[i] != '-')) return std::nullopt;
            const int sign = text[i] == '-' ? -1 : 1;
            ++i;
            int hh = 0, mm = 0;
            size_t start = i;
            if (!readNumber(text, i, 2, hh) || i - start != 2) return std::nullopt;
            if (i < text.size() && text[i] == ':') ++i;
            start = i;
            if (!readNumber(text, i, 2, mm) || i - start != 2) return std::nullopt;
            offset = sign * (hh * 3600 + mm * 60);
            break;
        }
        case 'z': {
            if (text.compare(i, 3, "GMT") == 0 || text.compare(i, 3, "UTC") == 0) {
                i += 3;
                offset = 0;
            } else {
                ok = false;
            }
            break;
        }
        default: return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    if (offset) return double(::timegm(&tm) - *offset);
    tm.tm_isdst = -1;
    const time_t t = std::mktime(&tm);
    if (t == time_t(-1)) return std::nullopt;
    return double(t);
}

std::vector<std::string> listing(const std::string& folder, bool* ok) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (ok) *ok = dir != nullptr;
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(dir);
    return out;
}

} // namespace collect
