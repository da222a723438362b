/*
 * Checks the Simd library's pixel operations by comparing their output with simple per-byte rules
 * written out here. ForEachShape drives the tests that need many sizes: it builds a source image
 * for a shape and channel count and hands it to a lambda, which runs the operation and works out
 * the expected bytes. Several operations run twice, once into a blank image and once over one of
 * their own inputs, with the expected values taken from an unchanged copy. The remaining tests use
 * small handmade images whose results can be worked out by hand. Padding checks catch writes past
 * the end of a row's pixels.
 */
#include <Simd/Simd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "test_images.h"

namespace {

using tw::test::BlankLike;
using tw::test::Describe;
using tw::test::MakeImage;
using tw::test::Shapes;
using tw::test::TestImage;

// Runs `check` on every test shape with every channel count in `channels`.
void ForEachShape(std::initializer_list<size_t> channels,
                  const std::function<void(const TestImage&)>& check) {
    // Starts again at 1 in each call and grows with each image, so shapes get different seeds
    // within a run while the same image keeps its seed from one run to the next.
    uint32_t seed = 1;
    for (const auto& shape : Shapes()) {
        for (size_t c : channels) {
            SCOPED_TRACE(Describe(shape) + " channels " + std::to_string(c));
            // A failed ASSERT inside the lambda returns from the lambda only, so the loop goes on
            // with the next shape. The trace above is what tells the failing shapes apart in the
            // output.
            check(MakeImage(shape.width, shape.height, c, shape.padding, seed++));
        }
    }
}

TEST(ImagePixels, BinaryOperationsMatchTheirByteRule) {
    const struct {
        const char* name;
        SimdOperationBinary8uType type;
        // The operands arrive as int, so a rule can go below 0 or above 255 before it is limited:
        // 50 - 80 gives 0 and 200 + 100 gives 255. The result has to fit a byte by the time it is
        // returned.
        std::function<uint8_t(int, int)> rule;
    } cases[] = {
        {"and", SimdOperationBinary8uAnd, [](int a, int b) { return a & b; }},
        {"maximum", SimdOperationBinary8uMaximum, [](int a, int b) { return std::max(a, b); }},
        {"saturated subtraction", SimdOperationBinary8uSaturatedSubtraction,
         [](int a, int b) { return std::max(a - b, 0); }},
        {"saturated addition", SimdOperationBinary8uSaturatedAddition,
         [](int a, int b) { return std::min(a + b, 255); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForEachShape({1, 3, 4}, [&](const TestImage& a) {
            // The second operand has no padding, whatever the first one has, so on padded shapes
            // the two strides differ and each has to be applied to its own image.
            TestImage b = MakeImage(a.width, a.height, a.channels, 0, 77);
            TestImage out = BlankLike(a, a.channels);
            SimdOperationBinary8u(a.Data(), a.stride, b.Data(), b.stride, a.width, a.height,
                                  a.channels, out.Data(), out.stride, c.type);
            // Here the destination is the first operand itself. The expected values below are read
            // from a, which stays unchanged, since inPlace no longer holds its input after the
            // call.
            TestImage inPlace = a;
            SimdOperationBinary8u(inPlace.Data(), inPlace.stride, b.Data(), b.stride, a.width,
                                  a.height, a.channels, inPlace.Data(), inPlace.stride, c.type);
            for (size_t y = 0; y < a.height; ++y) {
                for (size_t x = 0; x < a.width; ++x) {
                    for (size_t ch = 0; ch < a.channels; ++ch) {
                        const uint8_t expected = c.rule(a.At(x, y, ch), b.At(x, y, ch));
                        ASSERT_EQ(out.At(x, y, ch), expected) << x << "," << y;
                        ASSERT_EQ(inPlace.At(x, y, ch), expected) << x << "," << y;
                    }
                }
            }
            EXPECT_TRUE(out.PaddingIntact());
        });
    }
}

TEST(ImagePixels, AbsDifferenceInAndOutOfPlace) {
    ForEachShape({1}, [](const TestImage& a) {
        const TestImage b = MakeImage(a.width, a.height, 1, 3, 5);
        TestImage out = BlankLike(a, 1);
        SimdAbsDifference(a.Data(), a.stride, b.Data(), b.stride, out.Data(), out.stride, a.width,
                          a.height);
        // The in-place run writes over the second operand, whereas the binary operations above
        // write over the first. Its padding also differs from that of most outputs made from a, so
        // strides are tested in another combination.
        TestImage inPlace = b;
        SimdAbsDifference(a.Data(), a.stride, inPlace.Data(), inPlace.stride, inPlace.Data(),
                          inPlace.stride, a.width, a.height);
        for (size_t y = 0; y < a.height; ++y) {
            for (size_t x = 0; x < a.width; ++x) {
                // Both bytes are widened to int before the subtraction, so the difference may be
                // negative: 10 - 200 is -190, and the expected value is 190.
                const int expected = std::abs(a.At(x, y) - b.At(x, y));
                ASSERT_EQ(out.At(x, y), expected);
                ASSERT_EQ(inPlace.At(x, y), expected);
            }
        }
        EXPECT_TRUE(out.PaddingIntact());
    });
}

TEST(ImagePixels, BinarizationAppliesEveryComparison) {
    const struct {
        SimdCompareType type;
        std::function<bool(int, int)> holds;
    } cases[] = {
        {SimdCompareEqual, std::equal_to<>()},  {SimdCompareNotEqual, std::not_equal_to<>()},
        {SimdCompareGreater, std::greater<>()}, {SimdCompareGreaterOrEqual, std::greater_equal<>()},
        {SimdCompareLesser, std::less<>()},     {SimdCompareLesserOrEqual, std::less_equal<>()},
    };
    for (const auto& c : cases) {
        ForEachShape({1}, [&](const TestImage& src) {
            // The values 0 and 255 are the ends of the range, where some comparisons hold for all
            // pixels or for none. Taking the first pixel's own value makes sure that at least one
            // pixel is equal to the threshold, which separates the strict comparisons from the
            // others.
            for (int value : {0, 127, int{src.At(0, 0)}, 255}) {
                TestImage out = BlankLike(src, 1);
                SimdBinarization(src.Data(), src.stride, src.width, src.height,
                                 static_cast<uint8_t>(value), 255, 3, out.Data(), out.stride,
                                 c.type);
                TestImage inPlace = src;
                SimdBinarization(inPlace.Data(), inPlace.stride, src.width, src.height,
                                 static_cast<uint8_t>(value), 255, 3, inPlace.Data(),
                                 inPlace.stride, c.type);
                for (size_t y = 0; y < src.height; ++y) {
                    for (size_t x = 0; x < src.width; ++x) {
                        // The pixel is the left operand and the threshold the right one. With a
                        // threshold of 127, a pixel of 200 gives 255 under "greater" and 3 under
                        // "lesser". The negative result is 3 rather than 0 to show that the value
                        // passed in is really used.
                        const uint8_t expected = c.holds(src.At(x, y), value) ? 255 : 3;
                        ASSERT_EQ(out.At(x, y), expected)
                            << "compare " << c.type << " value " << value;
                        ASSERT_EQ(inPlace.At(x, y), expected);
                    }
                }
                EXPECT_TRUE(out.PaddingIntact());
            }
        });
    }
}

TEST(ImagePixels, CopyAndFillTouchOnlyThePixels) {
    ForEachShape({1, 3}, [](const TestImage& src) {
        TestImage copy = BlankLike(src, src.channels);
        SimdCopy(src.Data(), src.stride, src.width, src.height, src.channels, copy.Data(),
                 copy.stride);
        EXPECT_EQ(copy.bytes, src.bytes);  // same stride and padding marker: identical buffers

        TestImage filled = src;
        SimdFill(filled.Data(), filled.stride, src.width, src.height, src.channels, 9);
        for (size_t y = 0; y < src.height; ++y) {
            // Walks the raw bytes of the row instead of single channels, and stops at width *
            // channels so that padding is left to the check below.
            for (size_t i = 0; i < src.width * src.channels; ++i)
                ASSERT_EQ(filled.bytes[y * src.stride + i], 9);
        }
        EXPECT_TRUE(filled.PaddingIntact());
    });
}

TEST(ImagePixels, FillFrameFillsOutsideTheInnerRectangle) {
    // The right and bottom edges are exclusive: 1, 1, 4, 3 keeps columns 1 to 3 and rows 1 to 2.
    // Edges beyond the image are cut to it, as with 99, and when left equals right nothing is
    // kept, so the whole image is filled.
    const struct {
        size_t left, top, right, bottom;
        const char* expected;  // 5 x 4 image, '#' filled
    } cases[] = {
        {1, 1, 4, 3,
         "#####"
         "#...#"
         "#...#"
         "#####"},
        {0, 0, 5, 4,
         "....."
         "....."
         "....."
         "....."},
        {2, 1, 99, 99,
         "#####"
         "##..."
         "##..."
         "##..."},
        {3, 2, 3, 4,
         "#####"
         "#####"
         "#####"
         "#####"},  // empty inner rectangle
    };
    for (size_t channels : {1, 3}) {
        for (const auto& c : cases) {
            TestImage image = MakeImage(5, 4, channels, 6, 1);
            for (size_t y = 0; y < 4; ++y) {
                // Gives all pixels the known value 1 but leaves the padding bytes as MakeImage set
                // them, because PaddingIntact still has to recognise them at the end.
                for (size_t i = 0; i < 5 * channels; ++i) image.bytes[y * image.stride + i] = 1;
            }
            SimdFillFrame(image.Data(), image.stride, 5, 4, channels, c.left, c.top, c.right,
                          c.bottom, 200);
            for (size_t y = 0; y < 4; ++y) {
                for (size_t x = 0; x < 5; ++x) {
                    for (size_t ch = 0; ch < channels; ++ch) {
                        // The picture is one string of 20 characters without separators, so row y
                        // starts at y * 5. All channels of a pixel share its character.
                        EXPECT_EQ(image.At(x, y, ch), c.expected[y * 5 + x] == '#' ? 200 : 1)
                            << "frame " << c.left << "," << c.top << "," << c.right << ","
                            << c.bottom << " at " << x << "," << y;
                    }
                }
            }
            EXPECT_TRUE(image.PaddingIntact());
        }
    }
}

TEST(ImagePixels, ValueSquareSumIsExactBeyondThirtyTwoBits) {
    ForEachShape({1}, [](const TestImage& src) {
        uint64_t sum = 0;
        uint64_t squares = 0;
        for (size_t y = 0; y < src.height; ++y) {
            for (size_t x = 0; x < src.width; ++x) {
                sum += src.At(x, y);
                squares += src.At(x, y) * src.At(x, y);
            }
        }
        // Starting from 1 makes the test fail if the routine adds to its outputs or leaves them
        // unset, which a start from 0 could hide.
        uint64_t gotSum = 1;
        uint64_t gotSquares = 1;
        SimdValueSquareSum(src.Data(), src.stride, src.width, src.height, &gotSum, &gotSquares);
        EXPECT_EQ(gotSum, sum);
        EXPECT_EQ(gotSquares, squares);
    });
    // One very long white row: its squares pass 2^32.
    const std::vector<uint8_t> row(70000, 255);
    uint64_t sum = 0;
    uint64_t squares = 0;
    SimdValueSquareSum(row.data(), row.size(), row.size(), 1, &sum, &squares);
    EXPECT_EQ(sum, 70000u * 255u);
    // The first factor is made 64-bit so that the whole product is worked out in 64 bits. In 32
    // bits the expected value itself would wrap.
    EXPECT_EQ(squares, uint64_t{70000} * 255u * 255u);
}

// Takes the pixel and its four direct neighbours, sorts the five values and returns the third.
// Positions outside the image are moved to the nearest edge pixel. At a corner the pixel is
// therefore counted three times, so it is its own median.
uint8_t ReferenceRhombMedian(const TestImage& src, size_t x, size_t y, size_t c) {
    const auto at = [&](long px, long py) {
        px = std::clamp<long>(px, 0, static_cast<long>(src.width) - 1);
        py = std::clamp<long>(py, 0, static_cast<long>(src.height) - 1);
        return src.At(px, py, c);
    };
    // Signed copies are needed because ix - 1 and iy - 1 reach -1 at the edges. In size_t that
    // would wrap to a huge number and no longer stand for the pixel before the first.
    const long ix = static_cast<long>(x);
    const long iy = static_cast<long>(y);
    uint8_t v[5] = {at(ix, iy), at(ix - 1, iy), at(ix + 1, iy), at(ix, iy - 1), at(ix, iy + 1)};
    std::sort(v, v + 5);
    return v[2];
}

TEST(ImagePixels, RhombMedianMatchesSortingWithRepeatedEdges) {
    ForEachShape({1, 3}, [](const TestImage& src) {
        TestImage out = BlankLike(src, src.channels);
        SimdMedianFilterRhomb3x3(src.Data(), src.stride, src.width, src.height, src.channels,
                                 out.Data(), out.stride);
        // Filtering in place is the harder case: a simple loop would read neighbours above and to
        // the left that it had already replaced. Comparing with medians taken from src shows that
        // the original values were used.
        TestImage inPlace = src;
        SimdMedianFilterRhomb3x3(inPlace.Data(), inPlace.stride, src.width, src.height,
                                 src.channels, inPlace.Data(), inPlace.stride);
        for (size_t y = 0; y < src.height; ++y) {
            for (size_t x = 0; x < src.width; ++x) {
                for (size_t c = 0; c < src.channels; ++c) {
                    const uint8_t expected = ReferenceRhombMedian(src, x, y, c);
                    ASSERT_EQ(out.At(x, y, c), expected) << x << "," << y << "," << c;
                    ASSERT_EQ(inPlace.At(x, y, c), expected)
                        << "in place " << x << "," << y << "," << c;
                }
            }
        }
        EXPECT_TRUE(out.PaddingIntact());
        EXPECT_TRUE(inPlace.PaddingIntact());
    });
}

TEST(ImagePixels, RhombMedianRemovesIsolatedSpecksAndKeepsLines) {
    // A lone hot pixel vanishes; a one-pixel-wide vertical line survives
    // because the cross holds three of its pixels.
    uint8_t image[5 * 5] = {};
    // The speck's cross holds 0, 0, 0, 0 and 250, so its median is 0. For the line, 180 appears
    // three times, also in the top and bottom rows, where the missing neighbour is replaced by the
    // pixel itself.
    image[1 * 5 + 1] = 250;
    for (size_t y = 0; y < 5; ++y) image[y * 5 + 3] = 180;
    uint8_t out[5 * 5];
    SimdMedianFilterRhomb3x3(image, 5, 5, 5, 1, out, 5);
    EXPECT_EQ(out[1 * 5 + 1], 0);
    for (size_t y = 0; y < 5; ++y) EXPECT_EQ(out[y * 5 + 3], 180) << y;
}

TEST(ImagePixels, ShrinkRegionFindsTheBoundingBoxOfOneLabel) {
    // 8 x 6 label image.
    const char* labels =
        "........"
        ".3....4."
        "...3...."
        "........"
        "..3....."
        "........";
    std::vector<uint8_t> mask(8 * 6);
    // Dots become 0 and digits their own value. Label 3 then lies at column and row (1, 1), (3, 2)
    // and (2, 4), which gives the box 1, 1, 4, 5 with exclusive right and bottom edges.
    for (size_t i = 0; i < mask.size(); ++i)
        mask[i] = labels[i] == '.' ? 0 : static_cast<uint8_t>(labels[i] - '0');
    const struct {
        uint8_t index;
        ptrdiff_t in[4];
        ptrdiff_t out[4];
        bool empty;
    } cases[] = {
        {3, {0, 0, 8, 6}, {1, 1, 4, 5}, false},
        {4, {0, 0, 8, 6}, {6, 1, 7, 2}, false},
        {3, {2, 0, 8, 6}, {2, 2, 4, 5}, false},  // only the label pixels inside the rectangle count
        {3, {-5, -5, 50, 50}, {1, 1, 4, 5}, false},  // clipped to the image first
        {9, {0, 0, 8, 6}, {}, true},
        {4, {0, 2, 8, 6}, {}, true},
    };
    for (const auto& c : cases) {
        // The four edges are both input and output: they hold the search rectangle before the call
        // and the found box after it. Local copies keep the table unchanged.
        ptrdiff_t l = c.in[0], t = c.in[1], r = c.in[2], b = c.in[3];
        SimdSegmentationShrinkRegion(mask.data(), 8, 8, 6, c.index, &l, &t, &r, &b);
        const Simd::Rectangle<long> result(l, t, r, b);
        // When the label does not occur in the rectangle, only emptiness is checked. The exact
        // edges are left open, so callers should test Empty() and not compare with a particular
        // rectangle.
        if (c.empty) {
            EXPECT_TRUE(result.Empty()) << int(c.index);
        } else {
            EXPECT_EQ(result, Simd::Rectangle<long>(c.out[0], c.out[1], c.out[2], c.out[3]))
                << int(c.index);
        }
    }
}

TEST(ImagePixels, ReduceGray4x4HalvesWithRoundedSmoothing) {
    const struct { size_t width, height; } sizes[] = {{1, 1}, {2, 2}, {5, 3}, {64, 33}, {129, 2}};
    for (const auto& s : sizes) {
        // Odd sizes round up, so the last column or row keeps an output pixel: 5 x 3 becomes 3 x 2
        // and 129 x 2 becomes 65 x 1.
        const size_t dw = (s.width + 1) / 2;
        const size_t dh = (s.height + 1) / 2;
        // The weights add up to 64, so a flat image must keep its value exactly: (77 * 64 + 32) >>
        // 6 is 77. Sizes down to 1 x 1 show that this also holds where edge pixels are repeated.
        std::vector<uint8_t> flat(s.width * s.height, 77);
        std::vector<uint8_t> out(dw * dh, 0);
        SimdReduceGray4x4(flat.data(), s.width, s.height, s.width, out.data(), dw, dh, dw);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 77; }))
            << s.width << "x" << s.height;
    }
    // A vertical step from 0 to 255 between columns 1 and 2 (four columns):
    // output column 0 weighs source columns 0, 0, 1, 2 as 1, 3, 3, 1, so one
    // eighth of it is white; column 1 weighs 1, 2, 3, 3, so seven eighths.
    const uint8_t step[4 * 2] = {0, 0, 255, 255, 0, 0, 255, 255};
    uint8_t reduced[2] = {};
    SimdReduceGray4x4(step, 4, 2, 4, reduced, 2, 1, 2);
    EXPECT_EQ(reduced[0], 32);   // (255 * 8 + 32) >> 6
    EXPECT_EQ(reduced[1], 223);  // (255 * 56 + 32) >> 6
    // A destination of the wrong size is left alone.
    uint8_t untouched[4] = {1, 2, 3, 4};
    // A 4 x 2 source calls for a 2 x 1 destination, so a width of 3 does not match.
    SimdReduceGray4x4(step, 4, 2, 4, untouched, 3, 1, 3);
    EXPECT_EQ(untouched[0], 1);
}

}  // namespace
