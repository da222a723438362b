// YUV 4:2:2 to BGR and grey. Rows are taken apart into planes, converted
// with full-precision fixed-point arithmetic in loops the compiler
// vectorises, and interleaved again by libyuv.

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Simd/Colour.h"
#include "vectorise.h"

namespace {

// Video-range BT.601 (Y 16..235, chroma 16..240) in 16-bit fixed point:
// 255/219 for luma and 255/224 times the chroma factors 1.402, 0.344136,
// 0.714136 and 1.772.
constexpr int kLuma = 76309;
constexpr int kRedFromV = 104597;
constexpr int kGreenFromU = 25675;
constexpr int kGreenFromV = 53279;
constexpr int kBlueFromU = 132201;

inline uint8_t Saturate(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// The planes never overlap; saying so lets the compiler vectorise without
// run-time alias checks.
TW_SIMD_VECTORISED void YuvToBgrPlanes(const uint8_t* __restrict y, const uint8_t* __restrict u,
                                       const uint8_t* __restrict v, uint8_t* __restrict b,
                                       uint8_t* __restrict g, uint8_t* __restrict r, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        const int luma = (y[x] - 16) * kLuma + 32768;
        const int cb = u[x] - 128;
        const int cr = v[x] - 128;
        b[x] = Saturate((luma + kBlueFromU * cb) >> 16);
        g[x] = Saturate((luma - kGreenFromU * cb - kGreenFromV * cr) >> 16);
        r[x] = Saturate((luma + kRedFromV * cr) >> 16);
    }
}

// One chroma sample per pixel pair becomes one per pixel.
TW_SIMD_VECTORISED void WidenChroma(const uint8_t* __restrict half, uint8_t* __restrict full,
                                    size_t width) {
    for (size_t p = 0; p < width / 2; ++p) {
        full[2 * p] = half[p];
        full[2 * p + 1] = half[p];
    }
    if (width % 2 != 0) full[width - 1] = half[width / 2];
}

// Byte offsets of Y0, U and V inside a four-byte pixel pair (Y1 is Y0 + 2).
template <int kY0, int kU, int kV>
TW_SIMD_VECTORISED void SplitPackedRow(const uint8_t* __restrict src, size_t width,
                                       uint8_t* __restrict y, uint8_t* __restrict u,
                                       uint8_t* __restrict v) {
    for (size_t p = 0; p < width / 2; ++p) {
        y[2 * p] = src[4 * p + kY0];
        y[2 * p + 1] = src[4 * p + kY0 + 2];
        u[p] = src[4 * p + kU];
        v[p] = src[4 * p + kV];
    }
    if (width % 2 != 0) {
        const size_t p = width / 2;
        y[2 * p] = src[4 * p + kY0];
        u[p] = src[4 * p + kU];
        v[p] = src[4 * p + kV];
    }
}

// Scratch rows for one conversion call.
class RowPlanes {
  public:
    explicit RowPlanes(size_t width) : width_(width), buffer_(8 * width + 2) {}

    uint8_t* Y() { return buffer_.data(); }
    uint8_t* HalfU() { return Y() + width_; }
    uint8_t* HalfV() { return HalfU() + width_ / 2 + 1; }

    // Converts one row given as full-width Y and half-width U and V.
    void ToBgr(const uint8_t* y, const uint8_t* halfU, const uint8_t* halfV, uint8_t* bgr) {
        uint8_t* u = HalfV() + width_ / 2 + 1;
        uint8_t* v = u + width_;
        uint8_t* b = v + width_;
        uint8_t* g = b + width_;
        uint8_t* r = g + width_;
        WidenChroma(halfU, u, width_);
        WidenChroma(halfV, v, width_);
        YuvToBgrPlanes(y, u, v, b, g, r, width_);
        const int w = static_cast<int>(width_);
        // libyuv writes its first plane first in memory: blue, green, red.
        libyuv::MergeRGBPlane(b, w, g, w, r, w, bgr, 3 * w, w, 1);
    }

  private:
    size_t width_;
    std::vector<uint8_t> buffer_;
};

template <int kY0, int kU, int kV>
void PackedToBgr(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* bgr,
                 size_t bgrStride) {
    if (width == 0) return;
    RowPlanes planes(width);
    for (size_t row = 0; row < height; ++row) {
        SplitPackedRow<kY0, kU, kV>(src + row * srcStride, width, planes.Y(), planes.HalfU(),
                                    planes.HalfV());
        planes.ToBgr(planes.Y(), planes.HalfU(), planes.HalfV(), bgr + row * bgrStride);
    }
}

template <int kYOffset>
TW_SIMD_VECTORISED void PackedLuma(const uint8_t* src, size_t srcStride, size_t width,
                                   size_t height, uint8_t* gray, size_t grayStride) {
    for (size_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * srcStride;
        uint8_t* d = gray + row * grayStride;
        for (size_t x = 0; x < width; ++x) {
            const int luma = std::clamp<int>(s[2 * x + kYOffset], 16, 235) - 16;
            d[x] = static_cast<uint8_t>((luma * 298 + 128) >> 8);
        }
    }
}

}  // namespace

void SimdUyvy422ToBgr(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height,
                      uint8_t* bgr, size_t bgrStride, SimdYuvType) {
    PackedToBgr<1, 0, 2>(uyvy, uyvyStride, width, height, bgr, bgrStride);
}

void SimdYuyv422ToBgr(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height,
                      uint8_t* bgr, size_t bgrStride, SimdYuvType) {
    PackedToBgr<0, 1, 3>(yuyv, yuyvStride, width, height, bgr, bgrStride);
}

void SimdYuv422pToBgr(const uint8_t* y, size_t yStride, const uint8_t* u, size_t uStride,
                      const uint8_t* v, size_t vStride, size_t width, size_t height, uint8_t* bgr,
                      size_t bgrStride, SimdYuvType) {
    if (width == 0) return;
    RowPlanes planes(width);
    for (size_t row = 0; row < height; ++row) {
        planes.ToBgr(y + row * yStride, u + row * uStride, v + row * vStride,
                     bgr + row * bgrStride);
    }
}

void SimdUyvy422ToGray(const uint8_t* uyvy, size_t uyvyStride, size_t width, size_t height,
                       uint8_t* gray, size_t grayStride) {
    PackedLuma<1>(uyvy, uyvyStride, width, height, gray, grayStride);
}

void SimdYuyv422ToGray(const uint8_t* yuyv, size_t yuyvStride, size_t width, size_t height,
                       uint8_t* gray, size_t grayStride) {
    PackedLuma<0>(yuyv, yuyvStride, width, height, gray, grayStride);
}
