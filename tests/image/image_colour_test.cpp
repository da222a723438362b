/*
 * Checks the Simd library's colour conversions against slow floating-point references. FloatLuma
 * and FloatYuvToBgr give the expected value of a pixel, and RoundToByte brings their results into
 * byte range. The tests build input bytes, convert them in one call and then compare pixel by
 * pixel. A difference of one level is allowed against the floating-point formulas, while pure
 * channel moves, and two routes to the same colour, have to agree exactly. Tests on padded images
 * also check that the bytes after the row's pixels survive.
 */
#include <Simd/Simd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "test_images.h"

namespace {

using tw::test::BlankLike;
using tw::test::Describe;
using tw::test::MakeImage;
using tw::test::Shapes;
using tw::test::TestImage;

int RoundToByte(double v) {
    return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// The weights add up to 1, so equal channels give the same grey back. Arguments go red first,
// while the image bytes lie blue first, so callers have to pass channels 2, 1, 0.
int FloatLuma(int r, int g, int b) {
    return RoundToByte(0.299 * r + 0.587 * g + 0.114 * b);
}

// Video-range BT.601 straight from its definition.
void FloatYuvToBgr(int y, int u, int v, int bgr[3]) {
    // Maps 16 to 0 and 235 to 255. Luma outside that range goes below 0 or above 255 here and is
    // only cut off in RoundToByte, after the chroma has been added, so a low luma with strong
    // chroma can still give a visible channel.
    const double luma = (y - 16) * 255.0 / 219.0;
    const double cb = (u - 128) * 255.0 / 224.0;
    const double cr = (v - 128) * 255.0 / 224.0;
    bgr[0] = RoundToByte(luma + 1.772 * cb);
    // Green follows from solving the luma equation for it once blue and red are known. The factors
    // come to about 0.344 for cb and 0.714 for cr.
    bgr[1] = RoundToByte(luma - 0.114 * 1.772 / 0.587 * cb - 0.299 * 1.402 / 0.587 * cr);
    bgr[2] = RoundToByte(luma + 1.402 * cr);
}

TEST(ImageColour, GreyFromBgrAndRgbIsBt601WithinOne) {
    // Every colour on a 5-step grid plus the extremes, in one long row.
    std::vector<uint8_t> bgr;
    std::vector<int> expected;
    // Each channel takes 52 values, which gives 52 * 52 * 52 = 140608 pixels. Blue changes fastest
    // and all three channels start at 0 and end at 255, so the first pixel is black and the last
    // one white, as the checks at the end of the test assume.
    for (int r = 0; r <= 255; r = r == 250 ? 255 : r + 5) {
        for (int g = 0; g <= 255; g = g == 250 ? 255 : g + 5) {
            for (int b = 0; b <= 255; b = b == 250 ? 255 : b + 5) {
                bgr.insert(bgr.end(), {static_cast<uint8_t>(b), static_cast<uint8_t>(g),
                                       static_cast<uint8_t>(r)});
                expected.push_back(FloatLuma(r, g, b));
            }
        }
    }
    const size_t n = expected.size();
    std::vector<uint8_t> rgb(bgr.size());
    // The RGB input is made by the library's own reorder, so the RGB half of this test relies on
    // ReordersMoveChannelsExactly passing. With a height of 1, the stride is simply the byte
    // length of the whole row.
    SimdBgrToRgb(bgr.data(), n, 1, bgr.size(), rgb.data(), rgb.size());
    std::vector<uint8_t> fromBgr(n), fromRgb(n);
    SimdBgrToGray(bgr.data(), n, 1, bgr.size(), fromBgr.data(), n);
    SimdRgbToGray(rgb.data(), n, 1, rgb.size(), fromRgb.data(), n);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NEAR(fromBgr[i], expected[i], 1) << "pixel " << i;
        // Both channel orders describe the same colour, so no tolerance is given here. A
        // difference would mean that the weights are applied to the wrong bytes or rounded
        // differently.
        ASSERT_EQ(fromRgb[i], fromBgr[i]) << "pixel " << i;
    }
    EXPECT_EQ(fromBgr.front(), 0);
    EXPECT_EQ(fromBgr.back(), 255);  // white stays white
}

// Wide rows go through the vector path, a single pixel through the plain
// one; the two must agree on every colour, so that a frame's grey never
// depends on where a pixel lies in its row.
TEST(ImageColour, GreyOfWideRowsEqualsGreyOfSinglePixelsForEveryColour) {
    constexpr size_t kColours = size_t{1} << 24;
    constexpr size_t kWidth = 4099;  // odd: every row ends with a plain tail
    // Rounds up so that the last colours get a row of their own: 4093 full rows hold 16777207
    // colours, and the remaining 9 go into row 4094. The rest of that row stays zero and is
    // converted but not compared.
    const size_t rows = (kColours + kWidth - 1) / kWidth;
    std::vector<uint8_t> bgr(rows * kWidth * 3, 0);
    for (size_t colour = 0; colour < kColours; ++colour) {
        bgr[3 * colour] = static_cast<uint8_t>(colour);
        bgr[3 * colour + 1] = static_cast<uint8_t>(colour >> 8);
        bgr[3 * colour + 2] = static_cast<uint8_t>(colour >> 16);
    }
    // One buffer serves both converters because it holds all byte triples. Reading it as RGB only
    // changes which colour a triple stands for, not the set of colours covered.
    for (const auto convert : {SimdBgrToGray, SimdRgbToGray}) {
        std::vector<uint8_t> wide(rows * kWidth);
        convert(bgr.data(), kWidth, rows, kWidth * 3, wide.data(), kWidth);
        std::vector<uint8_t> single(kColours);
        for (size_t i = 0; i < kColours; ++i) convert(&bgr[3 * i], 1, 1, 3, &single[i], 1);
        for (size_t i = 0; i < kColours; ++i)
            ASSERT_EQ(wide[i], single[i]) << "colour " << std::hex << i;
    }
}

TEST(ImageColour, GreyConversionRespectsStridesAndOddWidths) {
    for (const auto& shape : Shapes()) {
        SCOPED_TRACE(Describe(shape));
        const TestImage bgr = MakeImage(shape.width, shape.height, 3, shape.padding, 3);
        // The grey image has one byte per pixel, so its stride has to be passed separately from
        // the source stride. Mixing the two up would show from the second row on.
        TestImage gray = BlankLike(bgr, 1);
        SimdBgrToGray(bgr.Data(), shape.width, shape.height, bgr.stride, gray.Data(), gray.stride);
        for (size_t y = 0; y < shape.height; ++y) {
            for (size_t x = 0; x < shape.width; ++x) {
                ASSERT_NEAR(gray.At(x, y),
                            FloatLuma(bgr.At(x, y, 2), bgr.At(x, y, 1), bgr.At(x, y, 0)), 1);
            }
        }
        EXPECT_TRUE(gray.PaddingIntact());
    }
}

// These conversions only copy bytes, so the comparison is exact. For the four-channel sources no
// destination channel is fed from source channel 3, which means alpha is dropped rather than
// blended in.
TEST(ImageColour, ReordersMoveChannelsExactly) {
    using Convert = void (*)(const uint8_t*, size_t, size_t, size_t, uint8_t*, size_t);
    const struct {
        const char* name;
        Convert convert;
        size_t srcChannels;
        int source[3];  // source channel feeding destination channel 0, 1, 2
    } cases[] = {
        {"grey to bgr", SimdGrayToBgr, 1, {0, 0, 0}}, {"bgr to rgb", SimdBgrToRgb, 3, {2, 1, 0}},
        {"rgb to bgr", SimdRgbToBgr, 3, {2, 1, 0}},   {"bgra to bgr", SimdBgraToBgr, 4, {0, 1, 2}},
        {"rgba to bgr", SimdRgbaToBgr, 4, {2, 1, 0}},
    };
    for (const auto& c : cases) {
        for (const auto& shape : Shapes()) {
            SCOPED_TRACE(std::string(c.name) + " " + Describe(shape));
            const TestImage src =
                MakeImage(shape.width, shape.height, c.srcChannels, shape.padding, 11);
            TestImage dst = BlankLike(src, 3);
            c.convert(src.Data(), shape.width, shape.height, src.stride, dst.Data(), dst.stride);
            for (size_t y = 0; y < shape.height; ++y) {
                for (size_t x = 0; x < shape.width; ++x) {
                    for (size_t ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(dst.At(x, y, ch), src.At(x, y, c.source[ch]));
                }
            }
            EXPECT_TRUE(dst.PaddingIntact());
        }
    }
}

// Pixel pairs covering every Y with chroma on a grid, as UYVY, YUYV and
// planes, with the expected colour of each pixel.
struct YuvSamples {
    // Counts pixels, not bytes, and is even because the samples are made in pairs. The packed
    // vectors hold 2 * width bytes, y holds width, u and v hold width / 2 each, and expectedBgr
    // holds 3 * width values in blue, green, red order.
    size_t width = 0;
    std::vector<uint8_t> uyvy, yuyv, y, u, v;
    std::vector<int> expectedBgr;
};

YuvSamples MakeYuvSamples() {
    YuvSamples s;
    for (int cb = 0; cb <= 255; cb = cb == 250 ? 255 : cb + 5) {
        for (int cr = 0; cr <= 255; cr = cr == 250 ? 255 : cr + 5) {
            // Two neighbouring luma values share one chroma pair, so steps of 2 reach all 256
            // values, ending with 254 and 255. With 52 * 52 chroma pairs this makes 346112 pixel
            // pairs, or 692224 pixels.
            for (int luma = 0; luma < 256; luma += 2) {
                const uint8_t y0 = static_cast<uint8_t>(luma), y1 = static_cast<uint8_t>(luma + 1);
                const uint8_t u = static_cast<uint8_t>(cb), v = static_cast<uint8_t>(cr);
                s.uyvy.insert(s.uyvy.end(), {u, y0, v, y1});
                s.yuyv.insert(s.yuyv.end(), {y0, u, y1, v});
                s.y.insert(s.y.end(), {y0, y1});
                s.u.push_back(u);
                s.v.push_back(v);
                for (int yy : {luma, luma + 1}) {
                    int bgr[3];
                    FloatYuvToBgr(yy, cb, cr, bgr);
                    s.expectedBgr.insert(s.expectedBgr.end(), bgr, bgr + 3);
                }
            }
        }
    }
    s.width = s.y.size();
    return s;
}

TEST(ImageColour, YuvToBgrIsVideoRangeBt601WithinOne) {
    const YuvSamples s = MakeYuvSamples();
    const size_t n = s.width;
    std::vector<uint8_t> fromUyvy(3 * n), fromYuyv(3 * n), fromPlanes(3 * n);
    SimdUyvy422ToBgr(s.uyvy.data(), s.uyvy.size(), n, 1, fromUyvy.data(), 3 * n, SimdYuvBt601);
    SimdYuyv422ToBgr(s.yuyv.data(), s.yuyv.size(), n, 1, fromYuyv.data(), 3 * n, SimdYuvBt601);
    SimdYuv422pToBgr(s.y.data(), n, s.u.data(), n / 2, s.v.data(), n / 2, n, 1, fromPlanes.data(),
                     3 * n);
    for (size_t i = 0; i < 3 * n; ++i) {
        // Only the UYVY result is measured against the reference. The other two layouts carry the
        // same samples and must equal it exactly, which keeps them within one level as well.
        ASSERT_NEAR(fromUyvy[i], s.expectedBgr[i], 1) << "pixel " << i / 3 << " channel " << i % 3;
        ASSERT_EQ(fromYuyv[i], fromUyvy[i]) << "pixel " << i / 3;
        ASSERT_EQ(fromPlanes[i], fromUyvy[i]) << "pixel " << i / 3;
    }
}

TEST(ImageColour, YuvToBgrHandlesOddWidthsAndStrides) {
    for (const auto& shape : Shapes()) {
        SCOPED_TRACE(Describe(shape));
        // An odd width still needs a whole pair for its last pixel: width 5 takes 3 pairs, or 12
        // bytes per row. The source image is therefore made pairs * 2 wide, with two bytes per
        // pixel.
        const size_t pairs = (shape.width + 1) / 2;
        TestImage uyvy = MakeImage(pairs * 2, shape.height, 2, shape.padding, 21);
        TestImage yuyv = uyvy;
        for (size_t y = 0; y < shape.height; ++y) {
            for (size_t p = 0; p < pairs; ++p) {
                uint8_t* q = &yuyv.At(2 * p, y);
                const uint8_t* s = &uyvy.At(2 * p, y);
                // Swaps the bytes within each half of the pair, turning U Y0 V Y1 into Y0 U Y1 V,
                // so both images describe the same picture.
                q[0] = s[1], q[1] = s[0], q[2] = s[3], q[3] = s[2];
            }
        }
        // One more byte of padding than in the source, so the two images do not share a padding
        // width. The copy below gives both conversions identical starting bytes.
        TestImage fromUyvy = MakeImage(shape.width, shape.height, 3, shape.padding + 1, 0);
        TestImage fromYuyv = fromUyvy;
        SimdUyvy422ToBgr(uyvy.Data(), uyvy.stride, shape.width, shape.height, fromUyvy.Data(),
                         fromUyvy.stride, SimdYuvBt601);
        SimdYuyv422ToBgr(yuyv.Data(), yuyv.stride, shape.width, shape.height, fromYuyv.Data(),
                         fromYuyv.stride, SimdYuvBt601);
        for (size_t y = 0; y < shape.height; ++y) {
            for (size_t x = 0; x < shape.width; ++x) {
                // Clearing the lowest bit finds the start of the pair: x = 5 gives 4. Pixel 5 then
                // takes its luma from byte 3 of that pair and shares the chroma in bytes 0 and 2
                // with pixel 4.
                const uint8_t* pair = &uyvy.At(x & ~size_t{1}, y);
                int expected[3];
                FloatYuvToBgr(pair[x % 2 == 0 ? 1 : 3], pair[0], pair[2], expected);
                for (size_t c = 0; c < 3; ++c) {
                    ASSERT_NEAR(fromUyvy.At(x, y, c), expected[c], 1) << x << "," << y;
                    ASSERT_EQ(fromYuyv.At(x, y, c), fromUyvy.At(x, y, c));
                }
            }
        }
        EXPECT_TRUE(fromUyvy.PaddingIntact());
    }
}

TEST(ImageColour, YuvLimitsMapToBlackAndWhite) {
    // Chroma of 128 is neutral, so both colour terms vanish and only the luma counts. The two ends
    // of the video range must then be hit exactly, without the usual tolerance of one.
    const uint8_t black[4] = {128, 16, 128, 16};
    const uint8_t white[4] = {128, 235, 128, 235};
    uint8_t out[6];
    SimdUyvy422ToBgr(black, 4, 2, 1, out, 6, SimdYuvBt601);
    EXPECT_TRUE(std::all_of(out, out + 6, [](uint8_t v) { return v == 0; }));
    SimdUyvy422ToBgr(white, 4, 2, 1, out, 6, SimdYuvBt601);
    EXPECT_TRUE(std::all_of(out, out + 6, [](uint8_t v) { return v == 255; }));
}

TEST(ImageColour, LumaIsExpandedFromVideoRange) {
    const struct {
        uint8_t y, grey;
    } known[] = {{0, 0}, {16, 0}, {126, 128}, {235, 255}, {255, 255}};
    for (const auto& k : known) {
        // The chroma is deliberately far from neutral and unequal. If a converter took its grey
        // from the chroma bytes, it would give about 86 and 214 instead of the values in the
        // table.
        const uint8_t uyvy[4] = {90, k.y, 200, k.y};
        const uint8_t yuyv[4] = {k.y, 90, k.y, 200};
        uint8_t out[2];
        SimdUyvy422ToGray(uyvy, 4, 2, 1, out, 2);
        EXPECT_EQ(out[0], k.grey) << int(k.y);
        EXPECT_EQ(out[1], k.grey) << int(k.y);
        SimdYuyv422ToGray(yuyv, 4, 2, 1, out, 2);
        EXPECT_EQ(out[0], k.grey) << int(k.y);
    }
    for (const auto& shape : Shapes()) {
        SCOPED_TRACE(Describe(shape));
        const TestImage uyvy =
            MakeImage(shape.width + shape.width % 2, shape.height, 2, shape.padding, 8);
        TestImage fromUyvy = MakeImage(shape.width, shape.height, 1, shape.padding, 0);
        TestImage fromYuyv = fromUyvy;
        SimdUyvy422ToGray(uyvy.Data(), uyvy.stride, shape.width, shape.height, fromUyvy.Data(),
                          fromUyvy.stride);
        // The same bytes read as YUYV take their luma from the even positions.
        SimdYuyv422ToGray(uyvy.Data(), uyvy.stride, shape.width, shape.height, fromYuyv.Data(),
                          fromYuyv.stride);
        for (size_t y = 0; y < shape.height; ++y) {
            for (size_t x = 0; x < shape.width; ++x) {
                const auto expand = [](int v) {
                    return RoundToByte((std::clamp(v, 16, 235) - 16) * 255.0 / 219.0);
                };
                // Byte 1 of a pixel's two bytes is luma in UYVY and byte 0 is luma in YUYV, so the
                // two results come from different bytes of one buffer and cannot be compared with
                // each other.
                ASSERT_NEAR(fromUyvy.At(x, y), expand(uyvy.At(x, y, 1)), 1);
                ASSERT_NEAR(fromYuyv.At(x, y), expand(uyvy.At(x, y, 0)), 1);
            }
        }
        EXPECT_TRUE(fromUyvy.PaddingIntact());
    }
}

}  // namespace
