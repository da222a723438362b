// Pixel-format conversion between the image layer's packed formats, shared
// by its image and file code. Internal to the layer; pure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Simd/Types.h"

namespace Simd::Detail {

// Converts between any two of the five pixel formats (the same format
// copies). Grey is BT.601 luma; a missing alpha becomes 255, alpha is dropped
// where the target has none. False for a format outside the table.
bool ConvertPixels(const uint8_t* src, size_t srcStride, SimdPixelFormatType srcFormat,
                   size_t width, size_t height, uint8_t* dst, size_t dstStride,
                   SimdPixelFormatType dstFormat);

}  // namespace Simd::Detail
