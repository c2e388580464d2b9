// The allocator gives a remote session's memory back: pictures of megabytes are unmapped when
// freed (also after the first one, when glibc would raise its threshold), and the free pages of
// smaller blocks go back on release.
#include "platform/Memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

size_t residentBytes() {
    std::ifstream in("/proc/self/statm");
    size_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// `count` blocks of `bytes`, written whole, each followed by a small block that stays, so that
// freed blocks neither merge nor simply shrink the heap's top.
struct Burst {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<std::unique_ptr<char[]>> pins;
    Burst(size_t count, size_t bytes) {
        for (size_t i = 0; i < count; ++i) {
            blocks.emplace_back(new uint8_t[bytes]);
            std::memset(blocks.back().get(), int(i + 1), bytes);
            pins.emplace_back(new char[1024]);
        }
    }
};

TEST(Memory, ASessionsBuffersGoBackToTheSystem) {
    platform::mapLargeBlocks(256 * 1024);

    // A first picture freed: glibc would now serve later ones from its heap and keep them.
    { Burst first(1, 8 * kMiB); }
    const size_t heldBefore = mallinfo2().fordblks;
    auto pictures = std::make_unique<Burst>(8, 8 * kMiB);
    pictures->blocks.clear();
    EXPECT_LT(mallinfo2().fordblks, heldBefore + 8 * kMiB) << "freed pictures stay in the heap";

    // Blocks under the threshold come from the heap; their free pages go back on release.
    auto tiles = std::make_unique<Burst>(640, 100 * 1024);
    const size_t busy = residentBytes();
    tiles->blocks.clear();
    platform::releaseFreeMemory();
    EXPECT_GT(busy - std::min(busy, residentBytes()), 32 * kMiB) << "the free tiles are still resident";
}

} // namespace
