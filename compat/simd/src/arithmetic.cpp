// Byte-wise arithmetic, comparison and sums over whole images.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "Simd/Pixels.h"
#include "vectorise.h"

namespace {

// Runs per-byte operations over strided 8-bit images: a two-operand combination, a threshold to
// two values, and sums of values and squares. Each small operation struct supplies one Apply,
// which ApplyBinary takes as a template argument, so the operation is picked once per image and
// not for each byte. The public functions turn an enumerator into the matching template instance,
// and the loops then walk row by row, leaving any bytes between row end and stride untouched. No
// state is kept between calls.
struct AbsDifferenceOp {
    // Subtracts the smaller from the larger, so 10 and 250 give 240; a plain a - b cut to a byte
    // would wrap to 16.
    static uint8_t Apply(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }
};
struct AndOp {
    static uint8_t Apply(uint8_t a, uint8_t b) { return a & b; }
};
struct MaximumOp {
    static uint8_t Apply(uint8_t a, uint8_t b) { return std::max(a, b); }
};
struct SaturatedSubtractionOp {
    // Clamps at zero: 30 - 50 gives 0, not the wrapped 236.
    static uint8_t Apply(uint8_t a, uint8_t b) { return a > b ? a - b : 0; }
};
struct SaturatedAdditionOp {
    static uint8_t Apply(uint8_t a, uint8_t b) {
        // The operands are promoted to int, so the sum can pass 255 before it is clamped: 200 +
        // 100 is 300 and becomes 255. The cast then loses nothing.
        return static_cast<uint8_t>(std::min(a + b, 255));
    }
};

// `dst` may be `a` or `b`: every byte is read before it is written.
template <class Op>
TW_SIMD_VECTORISED void ApplyBinary(const uint8_t* a, size_t aStride, const uint8_t* b,
                                    size_t bStride, uint8_t* dst, size_t dstStride, size_t rowBytes,
                                    size_t height) {
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* ra = a + y * aStride;
        const uint8_t* rb = b + y * bStride;
        uint8_t* rd = dst + y * dstStride;
        for (size_t x = 0; x < rowBytes; ++x) rd[x] = Op::Apply(ra[x], rb[x]);
    }
}

// Compare is a transparent functor with the pixel on the left, so the order of its arguments
// matters: with std::greater and value 127, a pixel of 127 gives negative and 128 gives positive.
template <class Compare>
TW_SIMD_VECTORISED void Binarize(const uint8_t* src, size_t srcStride, size_t width, size_t height,
                                 uint8_t value, uint8_t positive, uint8_t negative, uint8_t* dst,
                                 size_t dstStride) {
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStride;
        uint8_t* d = dst + y * dstStride;
        for (size_t x = 0; x < width; ++x) d[x] = Compare{}(s[x], value) ? positive : negative;
    }
}

// Squares of a run this long still fit the 32-bit row accumulator.
constexpr size_t kSquareSumRun = 65536;

// Adds to the caller's totals without resetting them. n must not exceed kSquareSumRun: 65536 * 255
// * 255 is 4261478400, just under the 32-bit limit of 4294967295.
TW_SIMD_VECTORISED void SumRun(const uint8_t* s, size_t n, uint64_t& valueSum,
                               uint64_t& squareSum) {
    uint32_t values = 0;
    uint32_t squares = 0;
    for (size_t x = 0; x < n; ++x) {
        const uint32_t v = s[x];
        values += v;
        squares += v * v;
    }
    // Widening to 64 bits happens once per run, which keeps the inner loop in 32-bit arithmetic.
    valueSum += values;
    squareSum += squares;
}

}  // namespace

// Width serves directly as the row's byte count, so this treats an image as one byte per pixel.
void SimdAbsDifference(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride,
                       uint8_t* c, size_t cStride, size_t width, size_t height) {
    ApplyBinary<AbsDifferenceOp>(a, aStride, b, bStride, c, cStride, width, height);
}

void SimdOperationBinary8u(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride,
                           size_t width, size_t height, size_t channelCount, uint8_t* dst,
                           size_t dstStride, SimdOperationBinary8uType type) {
    // Channels are handled alike, so a row is just a run of bytes: 10 pixels of 3 channels are 30
    // bytes.
    const size_t rowBytes = width * channelCount;
    // A type outside the enumerators matches no case and leaves dst unwritten.
    switch (type) {
        case SimdOperationBinary8uAnd:
            return ApplyBinary<AndOp>(a, aStride, b, bStride, dst, dstStride, rowBytes, height);
        case SimdOperationBinary8uMaximum:
            return ApplyBinary<MaximumOp>(a, aStride, b, bStride, dst, dstStride, rowBytes, height);
        case SimdOperationBinary8uSaturatedSubtraction:
            return ApplyBinary<SaturatedSubtractionOp>(a, aStride, b, bStride, dst, dstStride,
                                                       rowBytes, height);
        case SimdOperationBinary8uSaturatedAddition:
            return ApplyBinary<SaturatedAdditionOp>(a, aStride, b, bStride, dst, dstStride,
                                                    rowBytes, height);
    }
}

void SimdBinarization(const uint8_t* src, size_t srcStride, size_t width, size_t height,
                      uint8_t value, uint8_t positive, uint8_t negative, uint8_t* dst,
                      size_t dstStride, SimdCompareType compareType) {
    // As above, an unlisted comparison writes nothing.
    switch (compareType) {
        case SimdCompareEqual:
            return Binarize<std::equal_to<>>(src, srcStride, width, height, value, positive,
                                             negative, dst, dstStride);
        case SimdCompareNotEqual:
            return Binarize<std::not_equal_to<>>(src, srcStride, width, height, value, positive,
                                                 negative, dst, dstStride);
        case SimdCompareGreater:
            return Binarize<std::greater<>>(src, srcStride, width, height, value, positive,
                                            negative, dst, dstStride);
        case SimdCompareGreaterOrEqual:
            return Binarize<std::greater_equal<>>(src, srcStride, width, height, value, positive,
                                                  negative, dst, dstStride);
        case SimdCompareLesser:
            return Binarize<std::less<>>(src, srcStride, width, height, value, positive, negative,
                                         dst, dstStride);
        case SimdCompareLesserOrEqual:
            return Binarize<std::less_equal<>>(src, srcStride, width, height, value, positive,
                                               negative, dst, dstStride);
    }
}

void SimdValueSquareSum(const uint8_t* src, size_t stride, size_t width, size_t height,
                        uint64_t* valueSum, uint64_t* squareSum) {
    // Totals gather in locals and overwrite the outputs at the end, so an image of zero width or
    // height reports 0 for both.
    uint64_t values = 0;
    uint64_t squares = 0;
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* row = src + y * stride;
        // Splits long rows to respect SumRun's limit: a width of 100000 becomes runs of 65536 and
        // 34464. Each row starts a new run.
        for (size_t x = 0; x < width; x += kSquareSumRun) {
            SumRun(row + x, std::min(kSquareSumRun, width - x), values, squares);
        }
    }
    *valueSum = values;
    *squareSum = squares;
}
