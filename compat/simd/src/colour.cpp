// Conversions between the interleaved pixel formats.

#include "Simd/Colour.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
// Packed 3-byte pixels to grey, by hand for AVX2: the vectoriser makes slow
// code of the 3-byte stride, and a camera frame is converted on every frame.
// The result is exactly that of Luma().

// Shuffle masks that gather one channel of 16 pixels from the three 16-byte
// pieces of their 48 bytes: output byte p takes byte 3p + channel - 16 piece
// of that piece, or 0 when that byte lies in another piece. The same for both
// 128-bit lanes.
struct ChannelMasks {
    alignas(32) int8_t piece[3][32];
};

constexpr ChannelMasks MakeChannelMasks(int channel) {
    ChannelMasks masks{};
    for (int piece = 0; piece < 3; ++piece) {
        for (int p = 0; p < 16; ++p) {
            const int index = 3 * p + channel - 16 * piece;
            const auto value = static_cast<int8_t>(index >= 0 && index < 16 ? index : -1);
            masks.piece[piece][p] = value;
            masks.piece[piece][16 + p] = value;
        }
    }
    return masks;
}

constexpr ChannelMasks kChannelMasks[3] = {MakeChannelMasks(0), MakeChannelMasks(1),
                                           MakeChannelMasks(2)};

__attribute__((target("avx2"))) inline __m256i GatherChannel(__m256i a, __m256i b, __m256i c,
                                                             int channel) {
    const auto* masks = reinterpret_cast<const __m256i*>(kChannelMasks[channel].piece);
    return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, _mm256_load_si256(masks)),
                                           _mm256_shuffle_epi8(b, _mm256_load_si256(masks + 1))),
                           _mm256_shuffle_epi8(c, _mm256_load_si256(masks + 2)));
}

// Luma() of four pixels per lane from 16-bit (r, g) pairs, (b, 2) pairs and
// g in the high half of each 32-bit word: the pair multiply-add takes signed
// 16-bit factors, so 38470 g is summed as -27066 g + 65536 g and the rounding
// 32768 as 2 x 16384.
__attribute__((target("avx2"))) inline __m256i LumaOfPairs(__m256i rg, __m256i b2, __m256i g_high) {
    const __m256i weights_rg = _mm256_set1_epi32(
        static_cast<int>(19595u | (static_cast<uint32_t>(static_cast<uint16_t>(-27066)) << 16)));
    const __m256i weights_b = _mm256_set1_epi32(static_cast<int>(7471u | (16384u << 16)));
    const __m256i sum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(rg, weights_rg), _mm256_madd_epi16(b2, weights_b)),
        g_high);
    return _mm256_srli_epi32(sum, 16);
}

// Luma() of eight pixels per lane given as 16-bit channel values.
__attribute__((target("avx2"))) inline __m256i LumaOfWords(__m256i r, __m256i g, __m256i b) {
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = LumaOfPairs(_mm256_unpacklo_epi16(r, g), _mm256_unpacklo_epi16(b, two),
                                    _mm256_unpacklo_epi16(zero, g));
    const __m256i high = LumaOfPairs(_mm256_unpackhi_epi16(r, g), _mm256_unpackhi_epi16(b, two),
                                     _mm256_unpackhi_epi16(zero, g));
    return _mm256_packus_epi32(low, high);
}

// 32 pixels per step, 16 in each lane; the rest of a row goes through Luma().
template <Layout S>
__attribute__((target("avx2"))) void PackedToGrayAvx2(const uint8_t* src, size_t srcStride,
                                                      size_t width, size_t height, uint8_t* dst,
                                                      size_t dstStride) {
    static_assert(S.channels == 3);
    const __m256i zero = _mm256_setzero_si256();
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStride;
        uint8_t* d = dst + y * dstStride;
        size_t x = 0;
        for (; x + 32 <= width; x += 32, s += 96) {
            // Lane 0 takes the first 16 pixels, lane 1 the next 16.
            const auto* p = reinterpret_cast<const __m128i*>(s);
            const __m256i a = _mm256_loadu2_m128i(p + 3, p);
            const __m256i b = _mm256_loadu2_m128i(p + 4, p + 1);
            const __m256i c = _mm256_loadu2_m128i(p + 5, p + 2);
            const __m256i red = GatherChannel(a, b, c, S.r);
            const __m256i green = GatherChannel(a, b, c, S.g);
            const __m256i blue = GatherChannel(a, b, c, S.b);
            const __m256i low =
                LumaOfWords(_mm256_unpacklo_epi8(red, zero), _mm256_unpacklo_epi8(green, zero),
                            _mm256_unpacklo_epi8(blue, zero));
            const __m256i high =
                LumaOfWords(_mm256_unpackhi_epi8(red, zero), _mm256_unpackhi_epi8(green, zero),
                            _mm256_unpackhi_epi8(blue, zero));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_packus_epi16(low, high));
        }
        for (; x < width; ++x, s += 3) d[x] = Luma(s[S.r], s[S.g], s[S.b]);
    }
}

template <Layout S>
void PackedToGray(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                  size_t dstStride) {
    if (__builtin_cpu_supports("avx2")) {
        PackedToGrayAvx2<S>(src, srcStride, width, height, dst, dstStride);
    } else {
        ConvertRows<S, kGray>(src, srcStride, width, height, dst, dstStride);
    }
}
#else
template <Layout S>
void PackedToGray(const uint8_t* src, size_t srcStride, size_t width, size_t height, uint8_t* dst,
                  size_t dstStride) {
    ConvertRows<S, kGray>(src, srcStride, width, height, dst, dstStride);
}
#endif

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
    PackedToGray<kBgr>(bgr, bgrStride, width, height, gray, grayStride);
}

void SimdRgbToGray(const uint8_t* rgb, size_t width, size_t height, size_t rgbStride, uint8_t* gray,
                   size_t grayStride) {
    PackedToGray<kRgb>(rgb, rgbStride, width, height, gray, grayStride);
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
