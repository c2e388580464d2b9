#pragma once
// Small helpers shared by the forwarder's tests.
#include "platform/Paths.h"
#include "webfilter/MacDnsProxy.h"

#include <fstream>
#include <sstream>
#include <string>

namespace dnstest {

inline std::string local(const std::string& macPath) { return platform::path(macPath); }

inline void put(const std::string& macPath, const std::string& text) {
    const std::string file = local(macPath);
    platform::makeDirs(file.substr(0, file.find_last_of('/')), 0755);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string get(const std::string& macPath) {
    std::ifstream f(local(macPath), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool present(const std::string& macPath) { return std::ifstream(local(macPath)).good(); }

inline void makeBase() { platform::makeDirs(local(MacDnsProxy::base()), 0755); }

inline std::string logText() { return get(MacDnsProxy::base() + "/proxy.log"); }

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

} // namespace dnstest
