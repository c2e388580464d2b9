#pragma once
// Ordering of dotted version texts ("1.37.66"), shared by the update offer and the updater.
// Each piece between dots is read as an optional sign and decimal digits; a piece that is
// anything else (or too large for a 64-bit integer) counts as 0; empty pieces are dropped and
// the shorter list is padded with zeros. So "1.2" equals "1.2.0" and "1.2.beta", "1.10" is
// newer than "1.9", "1..38" reads as "1.38", and "1.37.67a" or " 2.0" count their odd piece as 0.
#include <string>

namespace Versions {

// True when `a` is a later version than `b`.
bool isNewer(const std::string& a, const std::string& b);
// True when `a` is an earlier version than `b`; isOlder(a, b) == isNewer(b, a).
bool isOlder(const std::string& a, const std::string& b);

} // namespace Versions
