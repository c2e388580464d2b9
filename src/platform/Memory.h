#pragma once
// How the process's allocator holds on to memory. glibc serves a large block by mapping it only
// until the first such block is freed; from then on it raises its threshold and serves later
// ones from its heaps, whose free space it keeps. A remote-support session allocates many
// pictures of several megabytes, so without these calls the tray keeps the session's peak for
// as long as it runs.
#include <cstddef>

namespace platform {

// Blocks of `bytes` or more are mapped for themselves and unmapped when freed, for the rest of
// the process. Call at process start, before other threads.
void mapLargeBlocks(size_t bytes);
// At most `count` heaps for all threads. glibc gives every thread that allocates while the
// others hold theirs a heap of its own, up to eight per core, and keeps each for good with its
// own slack: a session's two dozen short-lived media threads left as many heaps behind.
// Call at process start, before other threads.
void limitHeaps(int count);
// Hands the free pages of every heap back to the system (after a burst of work that is over).
void releaseFreeMemory();
// How many times releaseFreeMemory ran in this process: tests see the end of a burst call it.
size_t memoryReleases();

} // namespace platform
