#pragma once
// Per-pixel operations and small filters on raw buffers. Sizes are in
// pixels, strides in bytes. Where a call writes into `dst`, `dst` may be one
// of the sources (in place) unless said otherwise.

#include <cstddef>
#include <cstdint>

#include "Simd/Types.h"

// c = |a - b| per byte of grey images.
void SimdAbsDifference(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride,
                       uint8_t* c, size_t cStride, size_t width, size_t height);

// dst = a (op) b per byte over width × channelCount bytes of each row.
void SimdOperationBinary8u(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride,
                           size_t width, size_t height, size_t channelCount, uint8_t* dst,
                           size_t dstStride, SimdOperationBinary8uType type);

void SimdCopy(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t pixelSize,
              uint8_t* dst, size_t dstStride);

// Sets width × pixelSize bytes of every row to `value`.
void SimdFill(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize,
              uint8_t value);

// Sets every pixel outside [frameLeft, frameRight) × [frameTop, frameBottom)
// to `value`; the inner rectangle is clipped to the image, and an empty one
// leaves the whole image to fill.
void SimdFillFrame(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize,
                   size_t frameLeft, size_t frameTop, size_t frameRight, size_t frameBottom,
                   uint8_t value);

// Sum and sum of squares of the pixels of a grey image.
void SimdValueSquareSum(const uint8_t* src, size_t stride, size_t width, size_t height,
                        uint64_t* valueSum, uint64_t* squareSum);

// Median of each pixel and its four direct neighbours (the 3x3 rhombus),
// per channel, with the edge pixels repeated beyond the border. In place is
// allowed and gives the median of the unmodified input.
void SimdMedianFilterRhomb3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height,
                              size_t channelCount, uint8_t* dst, size_t dstStride);

// dst = (src compare value) ? positive : negative, for grey images.
void SimdBinarization(const uint8_t* src, size_t srcStride, size_t width, size_t height,
                      uint8_t value, uint8_t positive, uint8_t negative, uint8_t* dst,
                      size_t dstStride, SimdCompareType compareType);

// Shrinks the rectangle (clipped to the image first) to the bounding box of
// the mask pixels equal to `index`; with none the rectangle becomes empty
// (right = left, bottom = top).
void SimdSegmentationShrinkRegion(const uint8_t* mask, size_t stride, size_t width, size_t height,
                                  uint8_t index, ptrdiff_t* left, ptrdiff_t* top, ptrdiff_t* right,
                                  ptrdiff_t* bottom);

// Halves a grey image with a 4x4 smoothing kernel (weights 1 3 3 1 on both
// axes, edge pixels repeated). The destination must be ((w + 1) / 2) ×
// ((h + 1) / 2); any other size leaves it untouched. Not in place.
void SimdReduceGray4x4(const uint8_t* src, size_t srcWidth, size_t srcHeight, size_t srcStride,
                       uint8_t* dst, size_t dstWidth, size_t dstHeight, size_t dstStride);
