#pragma once
#include "platform/Crypto.h"
#include "platform/Paths.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qvtest {

// The whole file; empty when it cannot be read. For texts: a program can be larger than
// readFile()'s bound (a build with full debug information is), so programs are copied
// (std::filesystem::copy_file) and compared by digestOf().
inline std::string readAll(const std::string& file) {
    std::string s;
    platform::readFile(file, s);
    return s;
}

// The file's length and SHA-256, read through a descriptor whatever its size; empty when it
// cannot be read.
inline std::string digestOf(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const auto d = platform::crypto::sha256OfDescriptor(fd);
    ::close(fd);
    return d ? std::to_string(d->size) + " bytes, SHA-256 " + d->sha256 : "";
}

} // namespace qvtest
