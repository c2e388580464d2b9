// Replays every fuzz target's seed corpus (fuzz/corpus/<target>/*) once, so that the normal
// test run (g++, and the sanitizer pass) keeps each target building and its seeds passing.
//
//   fuzz_replay <corpus-folder> [target ...]
//
// A target without seeds fails the run: every target comes with a few.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

struct QvFuzzTarget {
    const char* name;
    int (*run)(const uint8_t*, size_t);
};
extern const QvFuzzTarget qvFuzzTargets[];
extern const size_t qvFuzzTargetCount;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus-folder> [target ...]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    const std::set<std::string> only(argv + 2, argv + argc);
    int failures = 0;
    for (size_t t = 0; t < qvFuzzTargetCount; ++t) {
        const QvFuzzTarget& target = qvFuzzTargets[t];
        if (!only.empty() && !only.count(target.name)) continue;
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(corpus / target.name, ec))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        if (files.empty()) {
            std::fprintf(stderr, "%s: no seeds in %s\n", target.name, (corpus / target.name).c_str());
            ++failures;
            continue;
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            target.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        std::printf("%s: %zu seeds\n", target.name, files.size());
    }
    return failures == 0 ? 0 : 1;
}
