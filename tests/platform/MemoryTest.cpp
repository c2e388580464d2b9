// The allocator gives a remote session's memory back: pictures of megabytes are unmapped when
// freed (also after the first one, when glibc would raise its threshold), and the free pages of
// smaller blocks go back on release.
#include "platform/Memory.h"
#include "support/ForkedChild.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// These tests are about glibc's allocator, which the address sanitizer replaces with its own.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif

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
    if (!kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator";
    // In a child of its own: the allocator's settings stay with it instead of changing every
    // later test of this executable.
    qvtest::inChild([] {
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
    });
}

// The heaps the allocator holds now (malloc_info lists each).
int heapCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    int heaps = 0;
    for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++heaps;
    return heaps;
}

// A session's many media threads allocating at once add no heap beyond the limit. In a child of
// its own, which starts with the heaps it inherits (other tests' threads made them).
TEST(Memory, ThreadsAllocatingAtOnceShareTheLimitedHeaps) {
    if (!kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator";
    qvtest::inChild([] {
        const int inherited = heapCount();
        platform::limitHeaps(2);
        constexpr int kThreads = 16;
        std::barrier together(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                std::unique_ptr<char[]> held(new char[4096]);
                std::memset(held.get(), 1, 4096);
                together.arrive_and_wait();  // every thread holds its block at once
            });
        for (auto& t : threads) t.join();
        EXPECT_LE(heapCount(), std::max(inherited, 2))
            << "threads allocating at once made heaps beyond the limit (" << inherited << " inherited)";
    });
}

} // namespace
