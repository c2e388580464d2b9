#include "platform/Jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>

using platform::jpeg::PixelOrder;

namespace {

TEST(Jpeg, RoundTripKeepsThePictureWithinTolerance) {
    // 40 × 24 with a gradient, rows padded to 48 pixels; both pixel orders.
    const int w = 40, h = 24;
    const size_t stride = 48 * 4;
    std::vector<uint8_t> px(stride * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = px.data() + y * stride + x * 4;
            p[0] = static_cast<uint8_t>(x * 6);
            p[1] = static_cast<uint8_t>(y * 10);
            p[2] = 128;
            p[3] = 255;
        }
    for (auto order : {PixelOrder::RGBA, PixelOrder::BGRA}) {
        auto jpeg = platform::jpeg::encode(px.data(), w, h, stride, order, 90);
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(static_cast<uint8_t>((*jpeg)[0]), 0xff);
        EXPECT_EQ(static_cast<uint8_t>((*jpeg)[1]), 0xd8);
        auto back = platform::jpeg::decode(*jpeg);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->width, w);
        ASSERT_EQ(back->height, h);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    int src = px[y * stride + x * 4 + (order == PixelOrder::RGBA ? c : 2 - c)];
                    worst = std::max(worst, std::abs(src - back->rgba[(y * w + x) * 4 + c]));
                }
        EXPECT_LE(worst, 16);
    }
}

TEST(Jpeg, RefusesWhatCannotBeEncodedOrDecoded) {
    std::vector<uint8_t> px(16, 0);
    EXPECT_FALSE(platform::jpeg::encode(px.data(), 0, 1, 4, PixelOrder::RGBA, 80));
    EXPECT_FALSE(platform::jpeg::encode(px.data(), 2, 2, 4, PixelOrder::RGBA, 80));  // rows overlap
    EXPECT_FALSE(platform::jpeg::encode(nullptr, 1, 1, 4, PixelOrder::RGBA, 80));
    EXPECT_FALSE(platform::jpeg::decode(""));
    EXPECT_FALSE(platform::jpeg::decode("not a jpeg at all"));
}

} // namespace
