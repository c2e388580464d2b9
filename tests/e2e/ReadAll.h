#pragma once
#include "platform/Paths.h"

#include <string>

namespace qvtest {

// The whole file; empty when it cannot be read.
inline std::string readAll(const std::string& file) {
    std::string s;
    platform::readFile(file, s);
    return s;
}

} // namespace qvtest
