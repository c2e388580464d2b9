#include "platform/Jpeg.h"

#include <turbojpeg.h>

#include <memory>

namespace platform::jpeg {
namespace {

struct HandleFree {
    void operator()(void* h) const {
        if (h) tjDestroy(h);
    }
};
using Handle = std::unique_ptr<void, HandleFree>;

// One compressor and one decompressor per thread: making them costs more than a small tile.
tjhandle compressor() {
    thread_local Handle h(tjInitCompress());
    return h.get();
}

tjhandle decompressor() {
    thread_local Handle h(tjInitDecompress());
    return h.get();
}

} // namespace

std::optional<std::string> encode(const uint8_t* pixels, int width, int height, size_t stride, PixelOrder order,
                                  int quality) {
    tjhandle h = compressor();
    if (!h || !pixels || width < 1 || height < 1 || stride < static_cast<size_t>(width) * 4) return std::nullopt;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int format = order == PixelOrder::RGBA ? TJPF_RGBA : TJPF_BGRA;
    int rc = tjCompress2(h, pixels, width, static_cast<int>(stride), height, format, &out, &size, TJSAMP_420,
                         quality < 1 ? 1 : (quality > 100 ? 100 : quality), 0);
    std::optional<std::string> result;
    if (rc == 0 && out && size > 0) result.emplace(reinterpret_cast<const char*>(out), size);
    if (out) tjFree(out);
    return result;
}

std::optional<Decoded> decode(const std::string& jpeg) {
    tjhandle h = decompressor();
    if (!h || jpeg.empty()) return std::nullopt;
    int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
    auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(h, src, jpeg.size(), &w, &hgt, &subsamp, &colorspace) != 0 || w < 1 || hgt < 1)
        return std::nullopt;
    Decoded d;
    d.width = w;
    d.height = hgt;
    d.rgba.resize(static_cast<size_t>(w) * hgt * 4);
    if (tjDecompress2(h, src, jpeg.size(), d.rgba.data(), w, w * 4, hgt, TJPF_RGBA, 0) != 0) return std::nullopt;
    return d;
}

} // namespace platform::jpeg
