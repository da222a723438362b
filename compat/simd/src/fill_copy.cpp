// Copying and filling rectangles of pixels.

#include <algorithm>
#include <cstring>

#include "Simd/Pixels.h"

namespace {

// Offsets and lengths are in bytes and rowEnd is exclusive. Only the given span of each row is
// written, so bytes outside it, row padding included, keep their values.
void FillRows(uint8_t* dst, size_t stride, size_t firstByte, size_t bytes, size_t rowBegin,
              size_t rowEnd, uint8_t value) {
    if (bytes == 0) return;
    for (size_t y = rowBegin; y < rowEnd; ++y)
        std::memset(dst + y * stride + firstByte, value, bytes);
}

}  // namespace

void SimdCopy(const uint8_t* src, size_t srcStride, size_t width, size_t height, size_t pixelSize,
              uint8_t* dst, size_t dstStride) {
    const size_t rowBytes = width * pixelSize;
    // The same pointer on both sides counts as already copied, whatever the strides.
    if (src == dst || rowBytes == 0) return;
    // One block copy needs both images unpadded; otherwise each row is copied alone, so that the
    // target's padding stays untouched.
    if (srcStride == rowBytes && dstStride == rowBytes) {
        std::memcpy(dst, src, rowBytes * height);
        return;
    }
    for (size_t y = 0; y < height; ++y)
        std::memcpy(dst + y * dstStride, src + y * srcStride, rowBytes);
}

void SimdFill(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize,
              uint8_t value) {
    FillRows(dst, stride, 0, width * pixelSize, 0, height, value);
}

void SimdFillFrame(uint8_t* dst, size_t stride, size_t width, size_t height, size_t pixelSize,
                   size_t frameLeft, size_t frameTop, size_t frameRight, size_t frameBottom,
                   uint8_t value) {
    const size_t left = std::min(frameLeft, width);
    const size_t right = std::min(frameRight, width);
    const size_t top = std::min(frameTop, height);
    const size_t bottom = std::min(frameBottom, height);
    // An empty or inverted frame protects nothing, so the whole image is filled.
    if (left >= right || top >= bottom) {
        SimdFill(dst, stride, width, height, pixelSize, value);
        return;
    }
    FillRows(dst, stride, 0, width * pixelSize, 0, top, value);
    // Beside the frame only its own rows are filled: with width 10, pixelSize 3 and a frame from 2
    // to 8, bytes 0-5 here and 24-29 next.
    FillRows(dst, stride, 0, left * pixelSize, top, bottom, value);
    FillRows(dst, stride, right * pixelSize, (width - right) * pixelSize, top, bottom, value);
    FillRows(dst, stride, 0, width * pixelSize, bottom, height, value);
}
