#pragma once
// Pieces of MacRemote shared between its source files and open to tests.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
struct Image;
}

namespace remote {

// Sends the kill signal to a process; the outcome is not looked at.
void killProcess(int pid);

// 64-bit FNV-1a over `h` rows of `w` pixels of a W-pixel-wide RGBA bitmap, from (x0, y0).
uint64_t tileHash(const uint8_t* rgba, int64_t W, int64_t x0, int64_t y0, int64_t w, int64_t h);

// The picture drawn to fill W × H, as RGBA bytes (W * 4 per row), alpha 255: a straight copy
// at the same size, else an area-weighted resampling.
std::vector<uint8_t> drawScaled(const platform::Image& image, int W, int H);

// The bundle header, written without white space.
std::string bundleHeader(int64_t W, int64_t H, int64_t tile, bool full, bool whole,
                         const std::vector<std::pair<int64_t, size_t>>& tiles);

} // namespace remote
