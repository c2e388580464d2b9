#include "support/TileViewer.h"

#include "platform/Jpeg.h"

#include <algorithm>
#include <cstdlib>

namespace qvtest {

std::optional<TileBundle> parseBundle(const std::string& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(static_cast<uint8_t>(bytes[i])) << (8 * i);
    if (bytes.size() < 4 + size_t(n)) return std::nullopt;
    TileBundle b;
    b.headerText = bytes.substr(4, n);
    b.header = nlohmann::json::parse(b.headerText, nullptr, false);
    if (!b.header.is_object() || !b.header["tiles"].is_array()) return std::nullopt;
    size_t at = 4 + n;
    for (const auto& t : b.header["tiles"]) {
        if (!t.is_array() || t.size() != 2) return std::nullopt;
        size_t len = t[1].get<size_t>();
        if (at + len > bytes.size()) return std::nullopt;
        b.images.push_back(bytes.substr(at, len));
        at += len;
    }
    if (at != bytes.size()) return std::nullopt;
    return b;
}

bool TileViewer::apply(const std::string& bundleBytes) {
    auto b = parseBundle(bundleBytes);
    if (!b) return false;
    int w = b->header["w"].get<int>(), h = b->header["h"].get<int>(), t = b->header["t"].get<int>();
    bool full = b->header["full"].get<bool>(), whole = b->header["whole"].get<bool>();
    if (w != width_ || h != height_) {
        if (!full) return false;  // a new size starts with a full picture
        width_ = w;
        height_ = h;
        rgba_.assign(size_t(w) * h * 4, 0);
    }
    const int cols = (w + t - 1) / t;
    for (size_t i = 0; i < b->images.size(); ++i) {
        auto img = platform::jpeg::decode(b->images[i]);
        if (!img) return false;
        int index = b->header["tiles"][i][0].get<int>();
        int x0 = whole ? 0 : (index % cols) * t, y0 = whole ? 0 : (index / cols) * t;
        int tw = whole ? w : std::min(t, w - x0), th = whole ? h : std::min(t, h - y0);
        if (img->width != tw || img->height != th) return false;
        for (int y = 0; y < th; ++y)
            std::copy_n(img->rgba.data() + size_t(y) * tw * 4, size_t(tw) * 4,
                        rgba_.data() + (size_t(y0 + y) * w + x0) * 4);
    }
    return true;
}

double TileViewer::worstBlockMean(const uint8_t* bgra, int width, int height, size_t stride) const {
    if (width != width_ || height != height_) return -1;
    const int block = 32;
    double worst = 0;
    for (int by = 0; by < height; by += block)
        for (int bx = 0; bx < width; bx += block) {
            double sum = 0;
            int n = 0;
            for (int y = by; y < std::min(by + block, height); ++y)
                for (int x = bx; x < std::min(bx + block, width); ++x)
                    for (int c = 0; c < 3; ++c, ++n)
                        sum += std::abs(int(bgra[size_t(y) * stride + size_t(x) * 4 + (2 - c)]) -
                                        int(rgba_[(size_t(y) * width + x) * 4 + c]));
            worst = std::max(worst, n ? sum / n : 0);
        }
    return worst;
}

} // namespace qvtest
