#pragma once
// Image resampling. A resizer is made once for a pair of sizes and run on
// any number of images; it is freed with SimdRelease.
//
// Methods: Nearest takes the source pixel under each destination pixel's
// centre; Bilinear interpolates between the four source pixels around the
// destination pixel's centre (pixel-centre alignment, edges repeated); Area
// averages the source pixels each destination pixel covers, weighted by the
// covered fraction. Equal sizes copy. A constant image stays constant.

#include <cstddef>
#include <cstdint>

#include "Simd/Types.h"

// Null only for a zero size, a channel count outside 1..4, or a channel
// type or method outside the enumerations.
void* SimdResizerInit(size_t srcX, size_t srcY, size_t dstX, size_t dstY, size_t channels,
                      SimdResizeChannelType type, SimdResizeMethodType method);

void SimdResizerRun(const void* resizer, const uint8_t* src, size_t srcStride, uint8_t* dst,
                    size_t dstStride);
