/*
 * Runs the Simd library's byte resizer on small synthetic images and compares the result with
 * expectations worked out independently. A test builds its source with MakeImage or Row and passes
 * it to Resize, which allocates the target, creates a resizer for exactly those two sizes, runs it
 * once and frees it. Expected values come from hand-worked rows, a floating point area average,
 * two-by-two block means or a separate resize of one channel. Several tests give rows spare bytes,
 * so the stride differs from the pixel width and stray writes show up.
 */
#include <Simd/Simd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "test_images.h"

namespace {

using tw::test::MakeImage;
using tw::test::TestImage;

// A unique_ptr skips its deleter when it holds null, so a refused SimdResizerInit needs no special
// case here.
struct ResizerDeleter {
    void operator()(void* resizer) const { SimdRelease(resizer); }
};
using ResizerPtr = std::unique_ptr<void, ResizerDeleter>;

// Owns the context that SimdResizerInit returns. A refusal arrives as an empty pointer, which
// callers can compare with nullptr.
ResizerPtr MakeResizer(size_t sw, size_t sh, size_t dw, size_t dh, size_t channels,
                       SimdResizeMethodType method) {
    return ResizerPtr(SimdResizerInit(sw, sh, dw, dh, channels, SimdResizeChannelByte, method));
}

TestImage Resize(const TestImage& src, size_t dw, size_t dh, SimdResizeMethodType method,
                 size_t padding = 0) {
    // Seed 0 fills the target with random pixels, not zeros, so pixels the resizer fails to write
    // are likely to fail the caller's comparison.
    TestImage dst = MakeImage(dw, dh, src.channels, padding, 0);
    const ResizerPtr resizer = MakeResizer(src.width, src.height, dw, dh, src.channels, method);
    // A fatal ASSERT needs a function returning void, so the failure is only recorded here and the
    // null check below keeps the run from being reached.
    EXPECT_NE(resizer, nullptr);
    if (resizer) SimdResizerRun(resizer.get(), src.Data(), src.stride, dst.Data(), dst.stride);
    return dst;
}

// One grey row without padding, so its bytes are exactly the given values and whole vectors can be
// compared.
TestImage Row(std::initializer_list<uint8_t> values) {
    TestImage image = MakeImage(values.size(), 1, 1, 0, 0);
    std::copy(values.begin(), values.end(), image.bytes.begin());
    return image;
}

const SimdResizeMethodType kMethods[] = {SimdResizeMethodNearest, SimdResizeMethodBilinear,
                                         SimdResizeMethodArea};

TEST(ImageResizer, InitRefusesOnlyImpossibleRequests) {
    // Each call spoils a single argument: source width, target height, no channels, five channels,
    // then an unknown method.
    EXPECT_EQ(SimdResizerInit(0, 5, 5, 5, 1, SimdResizeChannelByte, SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 0, 1, SimdResizeChannelByte, SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 5, 0, SimdResizeChannelByte, SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 5, 5, SimdResizeChannelByte, SimdResizeMethodArea), nullptr);
    EXPECT_EQ(SimdResizerInit(5, 5, 5, 5, 1, SimdResizeChannelByte,
                              static_cast<SimdResizeMethodType>(42)),
              nullptr);
    // Extreme ratios are still valid requests: one pixel stretched to 4000 columns, and 4000
    // columns squeezed into one.
    for (auto method : kMethods) {
        for (size_t channels : {1, 3}) {
            EXPECT_NE(MakeResizer(1, 1, 4000, 3, channels, method), nullptr);
            EXPECT_NE(MakeResizer(4000, 3, 1, 1, channels, method), nullptr);
        }
    }
}

TEST(ImageResizer, ConstantImagesStayConstantAtEverySize) {
    // Mixes growing, shrinking, exact halving, a ratio just above three (640 to 213), a change of
    // height alone and single rows. Weights that do not add up to one would shift a constant
    // image, for example turning 255 into 254.
    const struct {
        size_t sw, sh, dw, dh;
    } sizes[] = {
        {1, 1, 7, 5},         {7, 5, 1, 1},    {13, 7, 5, 3}, {5, 3, 13, 7},  {640, 480, 320, 240},
        {640, 480, 213, 160}, {31, 17, 31, 9}, {3, 3, 2, 2},  {100, 1, 7, 1},
    };
    for (auto method : kMethods) {
        for (size_t channels : {1, 3}) {
            for (const auto& s : sizes) {
                for (uint8_t value : {0, 1, 128, 254, 255}) {
                    // The nine spare bytes a row keep the marker 0xA5, which is 165 and not among
                    // the tested values, so a read past the row's pixels would disturb the result.
                    TestImage src = MakeImage(s.sw, s.sh, channels, 9, 0);
                    for (size_t y = 0; y < s.sh; ++y)
                        std::fill_n(&src.At(0, y), s.sw * channels, value);
                    const TestImage dst = Resize(src, s.dw, s.dh, method, 5);
                    for (size_t y = 0; y < s.dh; ++y) {
                        for (size_t i = 0; i < s.dw * channels; ++i) {
                            ASSERT_EQ(dst.bytes[y * dst.stride + i], value)
                                << "method " << method << " " << s.sw << "x" << s.sh << " -> "
                                << s.dw << "x" << s.dh;
                        }
                    }
                    ASSERT_TRUE(dst.PaddingIntact());
                }
            }
        }
    }
}

TEST(ImageResizer, EqualSizesCopy) {
    // Source and target both have 4 spare bytes a row, giving a stride of 17 * 3 + 4 = 55, so the
    // byte vectors can be compared whole, padding included.
    const TestImage src = MakeImage(17, 5, 3, 4, 9);
    for (auto method : kMethods) {
        const TestImage dst = Resize(src, 17, 5, method, 4);
        EXPECT_EQ(dst.bytes, src.bytes) << method;
    }
}

TEST(ImageResizer, SamplesFollowTheMethodOnARow) {
    // Target pixel i has its centre at (i + 0.5) * source / target in the source. Nearest from 4
    // to 2 has centres 1 and 3, hence pixels 1 and 3. Bilinear subtracts another 0.5 to count from
    // pixel centres: 0.5 lies midway between 0 and 40 and gives 20. Area from 3 to 2 gives (0 + 90
    // / 2) / 1.5 = 30.
    const struct {
        SimdResizeMethodType method;
        TestImage src;
        std::vector<uint8_t> expected;
    } cases[] = {
        {SimdResizeMethodNearest, Row({10, 20}), {10, 10, 20, 20}},
        {SimdResizeMethodNearest, Row({10, 20, 30, 40}), {20, 40}},  // the pixel under each centre
        {SimdResizeMethodNearest, Row({10, 20, 30}), {10, 10, 20, 20, 30, 30}},
        {SimdResizeMethodBilinear,
         Row({0, 100}),
         {0, 25, 75, 100}},  // centres at -0.25, 0.25, 0.75, 1.25
        {SimdResizeMethodBilinear, Row({0, 40, 80, 120}), {20, 100}},
        {SimdResizeMethodArea, Row({0, 40, 80, 120}), {20, 100}},
        {SimdResizeMethodArea, Row({0, 90, 180}), {30, 150}},  // each covers one and a half pixels
        {SimdResizeMethodArea, Row({10, 20}), {10, 10, 10, 20, 20, 20}},
    };
    for (const auto& c : cases) {
        // The number of expected values sets the target width, and the height stays 1, so only
        // horizontal sampling matters.
        const TestImage dst = Resize(c.src, c.expected.size(), 1, c.method);
        EXPECT_EQ(dst.bytes, c.expected) << "method " << c.method << " from " << c.src.width;
    }
}

// The exact area average in floating point.
double AreaReference(const TestImage& src, size_t dw, size_t dh, size_t x, size_t y, size_t c) {
    // Source pixels per target pixel on each axis, usually fractional: 9 columns to 4 gives 2.25.
    const double sx = static_cast<double>(src.width) / dw;
    const double sy = static_cast<double>(src.height) / dh;
    double sum = 0;
    for (size_t j = 0; j < src.height; ++j) {
        // Length of source row j that lies inside the target row's span, zero when they do not
        // meet. From 7 rows to 3, target row 1 spans 2.33 to 4.67, so rows 2, 3 and 4 weigh 0.67,
        // 1 and 0.67.
        const double wy =
            std::max(0.0, std::min(j + 1.0, (y + 1) * sy) - std::max<double>(j, y * sy));
        for (size_t i = 0; wy > 0 && i < src.width; ++i) {
            const double wx =
                std::max(0.0, std::min(i + 1.0, (x + 1) * sx) - std::max<double>(i, x * sx));
            sum += wx * wy * src.At(i, j, c);
        }
    }
    // The weights add up to the covered area sx * sy, so this division turns the sum into a mean.
    return sum / (sx * sy);
}

TEST(ImageResizer, AreaAveragesTheCoveredPixels) {
    const struct {
        // Whole ratios, a ratio fractional on one axis only, one fractional on both, and an
        // enlargement where a target pixel covers less than one source pixel.
        size_t sw, sh, dw, dh;
    } sizes[] = {{8, 6, 4, 3}, {9, 6, 4, 3}, {13, 7, 5, 3}, {10, 10, 3, 7}, {3, 2, 5, 5}};
    for (const auto& s : sizes) {
        const TestImage src = MakeImage(s.sw, s.sh, 3, 2, 31);
        const TestImage dst = Resize(src, s.dw, s.dh, SimdResizeMethodArea);
        for (size_t y = 0; y < s.dh; ++y) {
            for (size_t x = 0; x < s.dw; ++x) {
                for (size_t c = 0; c < 3; ++c) {
                    // Rounding to a byte may move the exact mean by up to one half; the extra 1e-6
                    // absorbs floating point error in the reference.
                    ASSERT_NEAR(dst.At(x, y, c), AreaReference(src, s.dw, s.dh, x, y, c),
                                0.5 + 1e-6)
                        << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " at " << x
                        << "," << y;
                }
            }
        }
    }
}

// At exactly half size a bilinear centre falls at 2x + 0.5 on both axes, equally far from four
// pixels, so both methods must give the same block mean.
TEST(ImageResizer, ExactHalvingIsTheRoundedBlockMeanForAreaAndBilinear) {
    for (auto method : {SimdResizeMethodArea, SimdResizeMethodBilinear}) {
        for (size_t channels : {1, 2, 3, 4}) {
            // Halves to 33 by 17, odd on both axes, so a loop that handles several pixels at a
            // time has a remainder to finish.
            const TestImage src = MakeImage(66, 34, channels, 5, 4);
            const TestImage half = Resize(src, 33, 17, method, 3);
            for (size_t y = 0; y < 17; ++y) {
                for (size_t x = 0; x < 33; ++x) {
                    for (size_t c = 0; c < channels; ++c) {
                        const int sum = src.At(2 * x, 2 * y, c) + src.At(2 * x + 1, 2 * y, c) +
                                        src.At(2 * x, 2 * y + 1, c) +
                                        src.At(2 * x + 1, 2 * y + 1, c);
                        // Adding 2 before the integer division rounds to nearest with halves
                        // upward: a sum of 6 gives 8 / 4 = 2, a sum of 5 gives 7 / 4 = 1.
                        ASSERT_EQ(half.At(x, y, c), (sum + 2) / 4)
                            << "method " << method << " channels " << channels;
                    }
                }
            }
            EXPECT_TRUE(half.PaddingIntact());
        }
    }
}

TEST(ImageResizer, ChannelsAreResampledIndependently) {
    const TestImage colour = MakeImage(23, 11, 3, 3, 12);
    for (auto method : kMethods) {
        // Width shrinks from 23 to 9 while height grows from 11 to 17, so both directions are
        // exercised in one pass.
        const TestImage resized = Resize(colour, 9, 17, method);
        for (size_t c = 0; c < 3; ++c) {
            // Pulls one channel out into an image of its own. Resizing it must match that channel
            // of the colour result byte for byte, so neither mixing between channels nor different
            // rounding per channel count is tolerated.
            TestImage plane = MakeImage(23, 11, 1, 0, 0);
            for (size_t y = 0; y < 11; ++y) {
                for (size_t x = 0; x < 23; ++x) plane.At(x, y) = colour.At(x, y, c);
            }
            const TestImage planeResized = Resize(plane, 9, 17, method);
            for (size_t y = 0; y < 17; ++y) {
                for (size_t x = 0; x < 9; ++x)
                    ASSERT_EQ(resized.At(x, y, c), planeResized.At(x, y)) << method;
            }
        }
    }
}

}  // namespace
