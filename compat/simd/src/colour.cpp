// Conversions between the interleaved pixel formats.

#include "Simd/Colour.h"

#include <cstddef>
#include <cstdint>

#include "convert.h"
#include "vectorise.h"

namespace {

// Where each colour lies in a pixel; alpha < 0 means none, and grey has one
// channel that stands for all three colours.
struct Layout {
    int channels;
    int r;
    int g;
    int b;
    int a;
};
constexpr Layout kGray{1, 0, 0, 0, -1};
constexpr Layout kBgr{3, 2, 1, 0, -1};
constexpr Layout kBgra{4, 2, 1, 0, 3};
constexpr Layout kRgb{3, 0, 1, 2, -1};
constexpr Layout kRgba{4, 0, 1, 2, 3};

// BT.601 weights in 16-bit fixed point; they add up to exactly 65536 so
// that white stays 255.
inline uint8_t Luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

template <Layout S, Layout D>
TW_SIMD_VECTORISED void ConvertRows(const uint8_t* src, size_t srcStride, size_t width,
                                    size_t height, uint8_t* dst, size_t dstStride) {
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStride;
        uint8_t* d = dst + y * dstStride;
        for (size_t x = 0; x < width; ++x, s += S.channels, d += D.channels) {
            if constexpr (D.channels == 1) {
                d[0] = S.channels == 1 ? s[0] : Luma(s[S.r], s[S.g], s[S.b]);
            } else {
                d[D.r] = s[S.r];
                d[D.g] = s[S.g];
                d[D.b] = s[S.b];
                if constexpr (D.a >= 0) d[D.a] = S.a >= 0 ? s[S.a] : 255;
            }
        }
    }
}

template <Layout S>
bool ConvertFrom(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                 size_t dstStride, SimdPixelFormatType dstFormat) {
    switch (dstFormat) {
        case SimdPixelFormatGray8:
            ConvertRows<S, kGray>(src, srcStride, width, height, dst, dstStride);
            return true;
        case SimdPixelFormatBgr24:
            ConvertRows<S, kBgr>(src, srcStride, width, height, dst, dstStride);
            return true;
        case SimdPixelFormatBgra32:
            ConvertRows<S, kBgra>(src, srcStride, width, height, dst, dstStride);
            return true;
        case SimdPixelFormatRgb24:
            ConvertRows<S, kRgb>(src, srcStride, width, height, dst, dstStride);
            return true;
        case SimdPixelFormatRgba32:
            ConvertRows<S, kRgba>(src, srcStride, width, height, dst, dstStride);
            return true;
        default:
            return false;
    }
}

}  // namespace

namespace Simd::Detail {

bool ConvertPixels(const uint8_t* src, size_t srcStride, SimdPixelFormatType srcFormat,
                   size_t width, size_t height, uint8_t* dst, size_t dstStride,
                   SimdPixelFormatType dstFormat) {
    switch (srcFormat) {
        case SimdPixelFormatGray8:
            return ConvertFrom<kGray>(src, srcStride, width, height, dst, dstStride, dstFormat);
        case SimdPixelFormatBgr24:
            return ConvertFrom<kBgr>(src, srcStride, width, height, dst, dstStride, dstFormat);
        case SimdPixelFormatBgra32:
            return ConvertFrom<kBgra>(src, srcStride, width, height, dst, dstStride, dstFormat);
        case SimdPixelFormatRgb24:
            return ConvertFrom<kRgb>(src, srcStride, width, height, dst, dstStride, dstFormat);
        case SimdPixelFormatRgba32:
            return ConvertFrom<kRgba>(src, srcStride, width, height, dst, dstStride, dstFormat);
        default:
            return false;
    }
}

}  // namespace Simd::Detail

void SimdBgrToGray(const uint8_t* bgr, size_t width, size_t height, size_t bgrStride, uint8_t* gray,
                   size_t grayStride) {
    ConvertRows<kBgr, kGray>(bgr, bgrStride, width, height, gray, grayStride);
}

void SimdRgbToGray(const uint8_t* rgb, size_t width, size_t height, size_t rgbStride, uint8_t* gray,
                   size_t grayStride) {
    ConvertRows<kRgb, kGray>(rgb, rgbStride, width, height, gray, grayStride);
}

void SimdGrayToBgr(const uint8_t* gray, size_t width, size_t height, size_t grayStride,
                   uint8_t* bgr, size_t bgrStride) {
    ConvertRows<kGray, kBgr>(gray, grayStride, width, height, bgr, bgrStride);
}

void SimdBgrToRgb(const uint8_t* bgr, size_t width, size_t height, size_t bgrStride, uint8_t* rgb,
                  size_t rgbStride) {
    ConvertRows<kBgr, kRgb>(bgr, bgrStride, width, height, rgb, rgbStride);
}

void SimdRgbToBgr(const uint8_t* rgb, size_t width, size_t height, size_t rgbStride, uint8_t* bgr,
                  size_t bgrStride) {
    ConvertRows<kRgb, kBgr>(rgb, rgbStride, width, height, bgr, bgrStride);
}

void SimdBgraToBgr(const uint8_t* bgra, size_t width, size_t height, size_t bgraStride,
                   uint8_t* bgr, size_t bgrStride) {
    ConvertRows<kBgra, kBgr>(bgra, bgraStride, width, height, bgr, bgrStride);
}

void SimdRgbaToBgr(const uint8_t* rgba, size_t width, size_t height, size_t rgbaStride,
                   uint8_t* bgr, size_t bgrStride) {
    ConvertRows<kRgba, kBgr>(rgba, rgbaStride, width, height, bgr, bgrStride);
}
