#pragma once
// Colour conversions on raw buffers. Grey is BT.601 luma of the stored
// values, 0.299 R + 0.587 G + 0.114 B, rounded. YUV input is video-range
// BT.601. Not in place.

#include <cstddef>
#include <cstdint>

#include "Simd/Types.h"

void SimdBgrToGray(const uint8_t* bgr, size_t width, size_t height, size_t bgrStride, uint8_t* gray,
                   size_t grayStride);
void SimdRgbToGray(const uint8_t* rgb, size_t width, size_t height, size_t rgbStride, uint8_t* gray,
                   size_t grayStride);
// Grey into all three channels (so the result is also valid RGB).
void SimdGrayToBgr(const uint8_t* gray, size_t width, size_t height, size_t grayStride,
                   uint8_t* bgr, size_t bgrStride);
// Swaps the first and third channel (so it also turns RGB into BGR).
void SimdBgrToRgb(const uint8_t* bgr, size_t width, size_t height, size_t bgrStride, uint8_t* rgb,
                  size_t rgbStride);
void SimdRgbToBgr(const uint8_t* rgb, size_t width, size_t height, size_t rgbStride, uint8_t* bgr,
                  size_t bgrStride);
void SimdBgraToBgr(const uint8_t* bgra, size_t width, size_t height, size_t bgraStride,
                   uint8_t* bgr, size_t bgrStride);
void SimdRgbaToBgr(const uint8_t* rgba, size_t width, size_t height, size_t rgbaStride,
                   uint8_t* bgr, size_t bgrStride);

// Packed 4:2:2, each pixel pair stored as U Y0 V Y1 (UYVY) or Y0 U Y1 V
// (YUYV). An odd width uses the chroma of its last, half-used pair.
void SimdUyvy422ToBgr(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height,
                      uint8_t* bgr, size_t bgrStride, SimdYuvType yuvType);
void SimdYuyv422ToBgr(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height,
                      uint8_t* bgr, size_t bgrStride, SimdYuvType yuvType);

// Planar 4:2:2: full-width Y, half-width (rounded up) U and V planes.
void SimdYuv422pToBgr(const uint8_t* y, size_t yStride, const uint8_t* u, size_t uStride,
                      const uint8_t* v, size_t vStride, size_t width, size_t height, uint8_t* bgr,
                      size_t bgrStride, SimdYuvType yuvType = SimdYuvBt601);

// Luma of packed 4:2:2 expanded from video range to full range:
// grey = ((clamp(Y, 16, 235) - 16) * 298 + 128) >> 8.
void SimdUyvy422ToGray(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height,
                       uint8_t* gray, size_t grayStride);
void SimdYuyv422ToGray(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height,
                       uint8_t* gray, size_t grayStride);
