#pragma once
// Baseline JPEG through libjpeg-turbo.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::jpeg {

enum class PixelOrder { RGBA, BGRA };

// Encodes a width × height picture of 4-byte pixels (rows `stride` bytes apart) at `quality`
// (1–100) with 4:2:0 chroma; nothing when it cannot be encoded.
std::optional<std::string> encode(const uint8_t* pixels, int width, int height, size_t stride, PixelOrder order,
                                  int quality);

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // width * 4 bytes per row
};
// Decodes a JPEG into RGBA; nothing when it is not a JPEG.
std::optional<Decoded> decode(const std::string& jpeg);

} // namespace platform::jpeg
