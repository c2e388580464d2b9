#pragma once
// Shared by the fuzz targets: splitting one input into fields, and a private place on disk.
//
// A target is one file fuzz/targets/<name>.cpp that defines LLVMFuzzerTestOneInput and keeps
// any one-time set-up in a function-local static (no LLVMFuzzerInitialize: the replay driver
// links every target into one program). Its seeds live in fuzz/corpus/<name>/.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qvfuzz {

// The input cut at every "\n====\n" into at most `count` fields (the last takes the rest);
// missing fields are empty.
inline std::vector<std::string> fields(const uint8_t* data, size_t size, size_t count) {
    static const std::string cut = "\n====\n";
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        size_t at = in.find(cut);
        if (at == std::string_view::npos) break;
        out.emplace_back(in.substr(0, at));
        in.remove_prefix(at + cut.size());
    }
    out.emplace_back(in);
    out.resize(count);
    return out;
}

inline std::string text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// Stops the run with a message when an invariant breaks (libFuzzer and the replay driver both
// report the abort and keep the input).
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
#define QVFUZZ_CHECK(cond)                 \
    do {                                   \
        if (!(cond)) ::qvfuzz::fail(#cond); \
    } while (0)

} // namespace qvfuzz
