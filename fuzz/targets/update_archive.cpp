// An update's ZIP archive, as bytes from the download, through the unpacker into a private folder:
// whatever it holds, nothing is written beside the folder, and after a success no link in it
// leads out or loops and the files in it add up to no more than the size cap.
#include "FuzzSupport.h"
#include "platform/Archive.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& top, const fs::path& p) {
    const std::string t = top.string(), s = p.string();
    return s == t || s.rfind(t + "/", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A folder of its own for each input, gone when the input is done (nothing stays behind when
    // the fuzzer stops between inputs).
    char made[] = "/tmp/qv-fuzz-archive-XXXXXX";
    QVFUZZ_CHECK(::mkdtemp(made) != nullptr);
    const fs::path place = made, dest = place / "out";
    std::error_code ec;
    QVFUZZ_CHECK(fs::create_directory(dest));
    platform::ArchiveLimits limits;
    limits.maxBytes = 1 << 16;
    limits.maxEntries = 64;
    const std::atomic<bool> go{false};
    const std::string error = platform::makeLibArchive()->unzip(qvfuzz::text(data, size), dest.string(), limits, go);

    size_t besides = 0;
    for (const auto& e : fs::directory_iterator(place)) besides += e.path() != dest;
    QVFUZZ_CHECK(besides == 0);
    if (error.empty()) {
        const fs::path top = fs::canonical(dest);
        uint64_t bytes = 0;
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st {};
            QVFUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
            if (S_ISLNK(st.st_mode)) {
                const fs::path to = fs::weakly_canonical(it->path(), ec);
                QVFUZZ_CHECK(!ec && inside(top, to));
            } else if (S_ISREG(st.st_mode)) {
                bytes += uint64_t(st.st_size);
            } else {
                QVFUZZ_CHECK(S_ISDIR(st.st_mode));
            }
        }
        QVFUZZ_CHECK(bytes <= limits.maxBytes);
    }
    fs::remove_all(place, ec);
    return 0;
}
