#pragma once
// A technician's viewer for the tile transport, as a test would need it: reads frame bundles
// (little-endian header length, JSON header, JPEG images) and rebuilds the picture.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

struct TileBundle {
    nlohmann::json header;            // {"w","h","t","full","whole","tiles"}
    std::string headerText;           // exactly as sent
    std::vector<std::string> images;  // in header order
};

// Splits a bundle; nothing when it is malformed.
std::optional<TileBundle> parseBundle(const std::string& bytes);

class TileViewer {
public:
    // Applies a bundle to the picture; false when it does not fit (bad JPEG, wrong size, a
    // partial bundle before any full one).
    bool apply(const std::string& bundleBytes);
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<uint8_t>& rgba() const { return rgba_; }
    // Against a picture in blue, green, red, pad order (rows `stride` bytes apart) of the same
    // size: the largest mean difference of a colour channel over any 32 × 32 block (JPEG
    // smooths sharp colour edges, so single pixels may differ a lot; a stale or missing tile
    // shows as a block far off); -1 when the sizes differ.
    double worstBlockMean(const uint8_t* bgra, int width, int height, size_t stride) const;

private:
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> rgba_;
};

} // namespace qvtest
