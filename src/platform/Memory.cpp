#include "platform/Memory.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void mapLargeBlocks(size_t bytes) {
#if defined(__GLIBC__)
    // A fixed threshold also stops glibc from adjusting it (and the trim threshold) by itself.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
    (void)bytes;
#endif
}

void limitHeaps(int count) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, count);
#else
    (void)count;
#endif
}

namespace {
std::atomic<size_t> releases{0};
} // namespace

void releaseFreeMemory() {
    releases.fetch_add(1);
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

size_t memoryReleases() { return releases.load(); }

} // namespace platform
