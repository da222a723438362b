#include "neutral_grey.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "bgr_decoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tw::cam_avstream {

namespace {

constexpr std::uint8_t kNeutralChroma = 128;
constexpr int kFractionBits = 16;
// How far from the slope of the table's end points the fit looks; the
// scalers' fixed-point slopes lie within a few units of it.
constexpr std::int64_t kSlopeSearch = 4096;
// Larger factors could overflow 32 bits in the vector code.
constexpr std::int64_t kLargestFactor = std::int64_t{1} << 22;
// The 16-bit form: shifts of 1 to 7 bits (a shift of 8 would need a scale
// of 1 << 16 for the slope of 1 of a full-range picture), and how far from
// the fitted slope it looks.
constexpr int kLargestNarrowShift = 7;
constexpr std::int64_t kNarrowSlopeSearch = 64;

// 8-bit samples, luma one byte per pixel in plane 0, chroma (if any) in
// other planes; no palette, alpha, float or big-endian layout.
bool HasLumaPlane(const AVPixFmtDescriptor* layout) {
    if (layout == nullptr) return false;
    constexpr std::uint64_t kExcluded = AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
                                        AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                                        AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA |
                                        AV_PIX_FMT_FLAG_FLOAT;
    if ((layout->flags & kExcluded) != 0) return false;
    if (layout->nb_components != 1 && layout->nb_components != 3) return false;
    for (int i = 0; i < layout->nb_components; ++i) {
        if (layout->comp[i].depth != 8 || layout->comp[i].shift != 0) return false;
        if (i > 0 && layout->comp[i].plane == 0) return false;
    }
    const AVComponentDescriptor& luma = layout->comp[0];
    return luma.plane == 0 && luma.step == 1 && luma.offset == 0;
}

// The last plane that holds chroma; 0 for a grey-only format.
int LastChromaPlane(const AVPixFmtDescriptor& layout) {
    return layout.nb_components == 1 ? 0 : std::max(layout.comp[1].plane, layout.comp[2].plane);
}

bool AllNeutralScalar(const std::uint8_t* row, std::size_t bytes) {
    constexpr std::uint64_t kNeutralWord = 0x8080808080808080ULL;
    std::uint64_t difference = 0;
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= bytes; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, row + i, sizeof word);
        difference |= word ^ kNeutralWord;
    }
    for (; i < bytes; ++i) difference |= row[i] ^ kNeutralChroma;
    return difference == 0;
}

// Every picture of a scan goes through this check whole, and the compiler
// leaves the word loop above unvectorised: 32 bytes a step take half of its
// time on a 1280 x 720 picture alone, three quarters in a scan, where most
// of it is reading planes that the decoder's cores wrote.
__attribute__((target("avx2"))) bool AllNeutralAvx2(const std::uint8_t* row, std::size_t bytes) {
    const __m256i neutral = _mm256_set1_epi8(static_cast<char>(kNeutralChroma));
    __m256i difference = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + sizeof(__m256i) <= bytes; i += sizeof(__m256i)) {
        const __m256i chroma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
        difference = _mm256_or_si256(difference, _mm256_xor_si256(chroma, neutral));
    }
    return _mm256_testz_si256(difference, difference) && AllNeutralScalar(row + i, bytes - i);
}

bool AllNeutral(const std::uint8_t* row, std::size_t bytes) {
    static const bool vector = __builtin_cpu_supports("avx2");
    return vector ? AllNeutralAvx2(row, bytes) : AllNeutralScalar(row, bytes);
}

// Frees what av_image_alloc allocated.
struct ImageAllocation {
    std::uint8_t* planes[4] = {};
    int line_sizes[4] = {};
    ~ImageAllocation() { av_freep(&planes[0]); }
};

void MapRowScalar(const std::uint8_t* luma, std::uint8_t* grey, int width,
                  const std::array<std::uint8_t, 256>& table) {
    for (int x = 0; x < width; ++x) grey[x] = table[luma[x]];
}

// 16 pixels per step in 32-bit lanes; the rest of the row from the table,
// which the fit made agree with the formula on every value.
__attribute__((target("avx2"))) void MapRowAvx2(const std::uint8_t* luma, std::uint8_t* grey,
                                                int width, std::int32_t scale, std::int32_t offset,
                                                const std::array<std::uint8_t, 256>& table) {
    const __m256i factor = _mm256_set1_epi32(scale);
    const __m256i addend = _mm256_set1_epi32(offset);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
        const __m256i low = _mm256_srai_epi32(
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvtepu8_epi32(bytes), factor), addend),
            kFractionBits);
        const __m256i high = _mm256_srai_epi32(
            _mm256_add_epi32(
                _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), factor), addend),
            kFractionBits);
        // packs works within 128-bit lanes; the permute puts the 16 words
        // back in pixel order before the final clamp to bytes.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(grey + x),
            _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
    }
    MapRowScalar(luma + x, grey + x, width - x, table);
}

// 16 pixels, each luma value in the high byte of its lane, to their grey
// values in the low bytes.
__attribute__((target("avx2"))) inline __m256i MapLanes(__m256i high_bytes, __m256i factor,
                                                        __m256i add, __m256i subtract,
                                                        __m128i shift) {
    const __m256i product = _mm256_mulhi_epu16(high_bytes, factor);
    return _mm256_srl_epi16(_mm256_subs_epu16(_mm256_adds_epu16(product, add), subtract), shift);
}

// 32 pixels per step in 16-bit lanes: (luma × scale) >> 8 from the high half
// of a product with the luma in the high byte, then the offset added and
// taken with unsigned saturation, shifted, and clamped to a byte by the
// signed pack (the shift of at least 1 keeps every lane below 32768).
__attribute__((target("avx2"))) void MapRowNarrowAvx2(const std::uint8_t* luma, std::uint8_t* grey,
                                                      int width, const NarrowLine& line,
                                                      const std::array<std::uint8_t, 256>& table) {
    const __m256i factor = _mm256_set1_epi16(static_cast<std::int16_t>(line.scale));
    const __m256i add = _mm256_set1_epi16(static_cast<std::int16_t>(line.add));
    const __m256i subtract = _mm256_set1_epi16(static_cast<std::int16_t>(line.subtract));
    const __m128i shift = _mm_cvtsi32_si128(line.shift);
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + x));
        // The unpacks and the pack pair up within 128-bit lanes alike, so
        // the pixels come out in the order they went in.
        const __m256i low =
            MapLanes(_mm256_unpacklo_epi8(zero, bytes), factor, add, subtract, shift);
        const __m256i high =
            MapLanes(_mm256_unpackhi_epi8(zero, bytes), factor, add, subtract, shift);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + x), _mm256_packus_epi16(low, high));
    }
    MapRowScalar(luma + x, grey + x, width - x, table);
}

}  // namespace

int NarrowLine::Map(int luma) const {
    const int product = (luma * scale) >> 8;
    const int sum = std::min(product + add, 0xFFFF);
    return std::min(std::max(sum - subtract, 0) >> shift, 255);
}

bool HasNeutralChroma(const AVFrame& picture) {
    const auto format = static_cast<AVPixelFormat>(picture.format);
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(format);
    if (!HasLumaPlane(layout) || picture.data[0] == nullptr) return false;
    const int rows = AV_CEIL_RSHIFT(picture.height, layout->log2_chroma_h);
    for (int plane = 1; plane <= LastChromaPlane(*layout); ++plane) {
        const int bytes = av_image_get_linesize(format, picture.width, plane);
        if (bytes <= 0 || picture.data[plane] == nullptr) return false;
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* row =
                picture.data[plane] + static_cast<std::ptrdiff_t>(y) * picture.linesize[plane];
            if (!AllNeutral(row, static_cast<std::size_t>(bytes))) return false;
        }
    }
    return true;
}

LumaToGrey LumaToGrey::Learn(SwsContext* scaler, AVPixelFormat format, int width, int height) {
    LumaToGrey map;
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(format);
    if (scaler == nullptr || !HasLumaPlane(layout) || width <= 0 || height <= 0 ||
        static_cast<std::int64_t>(width) * height < 256)
        return map;

    ImageAllocation source;
    if (av_image_alloc(source.planes, source.line_sizes, width, height, format, 32) < 0) return map;
    // Each row starts 7 values further on, so over the rows every value
    // meets every position within a 256-pixel stretch, the ends of the row
    // that a vector loop leaves to plain code included.
    const auto luma_at = [](int x, int y) { return static_cast<std::uint8_t>(x + 7 * y); };
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row =
            source.planes[0] + static_cast<std::ptrdiff_t>(y) * source.line_sizes[0];
        for (int x = 0; x < width; ++x) row[x] = luma_at(x, y);
    }
    const int chroma_rows = AV_CEIL_RSHIFT(height, layout->log2_chroma_h);
    for (int plane = 1; plane <= LastChromaPlane(*layout); ++plane) {
        std::memset(source.planes[plane], kNeutralChroma,
                    static_cast<std::size_t>(source.line_sizes[plane]) * chroma_rows);
    }

    PictureBuffer bgr;
    if (!bgr.Reserve(width, height)) return map;
    if (sws_scale(scaler, source.planes, source.line_sizes, 0, height, bgr.planes(),
                  bgr.line_sizes()) != height)
        return map;

    std::array<bool, 256> seen{};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* pixel =
            bgr.planes()[0] + static_cast<std::ptrdiff_t>(y) * bgr.line_sizes()[0];
        for (int x = 0; x < width; ++x, pixel += 3) {
            if (pixel[0] != pixel[1] || pixel[1] != pixel[2]) return map;
            const std::uint8_t luma = luma_at(x, y);
            if (seen[luma] && map.table_[luma] != pixel[0]) return map;
            seen[luma] = true;
            map.table_[luma] = pixel[0];
        }
    }
    if (!std::all_of(seen.begin(), seen.end(), [](bool value) { return value; })) return map;
    map.valid_ = map.Fit();
    if (map.valid_) map.narrow_ = map.FitNarrow();
    return map;
}

bool LumaToGrey::Fit() {
    int first = -1;
    int last = -1;
    for (int luma = 0; luma < 256; ++luma) {
        if (table_[luma] == 0 || table_[luma] == 255) continue;
        if (first < 0) first = luma;
        last = luma;
    }
    if (first < 0 || first == last) return false;
    const std::int64_t estimate =
        (static_cast<std::int64_t>(table_[last] - table_[first]) << kFractionBits) / (last - first);
    for (std::int64_t scale = estimate - kSlopeSearch; scale <= estimate + kSlopeSearch; ++scale) {
        if (scale <= -kLargestFactor || scale >= kLargestFactor) continue;
        // (scale × luma + offset) >> 16 must land on the table's value, or
        // beyond the clamp for the values at its ends.
        std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
        std::int64_t highest = std::numeric_limits<std::int64_t>::max();
        for (int luma = 0; luma < 256 && lowest <= highest; ++luma) {
            const std::int64_t value = table_[luma];
            const std::int64_t product = scale * luma;
            if (value > 0) lowest = std::max(lowest, (value << kFractionBits) - product);
            if (value < 255)
                highest = std::min(highest, ((value + 1) << kFractionBits) - 1 - product);
        }
        if (lowest > highest || lowest <= -kLargestFactor * 256 || lowest >= kLargestFactor * 256)
            continue;
        scale_ = static_cast<std::int32_t>(scale);
        offset_ = static_cast<std::int32_t>(lowest);
        return true;
    }
    return false;
}

NarrowLine LumaToGrey::FitNarrow() const {
    const auto matches = [this](const NarrowLine& line) {
        for (int luma = 0; luma < 256; ++luma)
            if (line.Map(luma) != table_[luma]) return false;
        return true;
    };
    // The finest shift first; scales at or above 65536 do not fit a lane.
    for (int shift = kLargestNarrowShift; shift >= 1; --shift) {
        const std::int64_t estimate = (static_cast<std::int64_t>(scale_) << (shift + 8)) >> 16;
        for (std::int64_t scale = estimate - kNarrowSlopeSearch;
             scale <= estimate + kNarrowSlopeSearch; ++scale) {
            if (scale <= 0 || scale > 0xFFFF) continue;
            // As in Fit: the offsets that put every value where the table
            // has it, the clamped ends beyond their bounds.
            std::int64_t lowest = -0xFFFF;
            std::int64_t highest = 0xFFFF;
            for (int luma = 0; luma < 256 && lowest <= highest; ++luma) {
                const std::int64_t value = table_[luma];
                const std::int64_t product = (luma * scale) >> 8;
                if (value > 0) lowest = std::max(lowest, (value << shift) - product);
                if (value < 255) highest = std::min(highest, ((value + 1) << shift) - 1 - product);
            }
            if (lowest > highest) continue;
            NarrowLine line;
            line.scale = static_cast<int>(scale);
            line.add = static_cast<int>(std::max<std::int64_t>(lowest, 0));
            line.subtract = static_cast<int>(std::max<std::int64_t>(-lowest, 0));
            line.shift = shift;
            // The saturation at either end is not in the bounds: the line
            // is taken only when it gives the table's every value.
            if (matches(line)) return line;
        }
    }
    return {};
}

void LumaToGrey::Apply(const AVFrame& picture, std::uint8_t* grey, int grey_stride) const {
    static const bool vector = __builtin_cpu_supports("avx2");
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* luma =
            picture.data[0] + static_cast<std::ptrdiff_t>(y) * picture.linesize[0];
        std::uint8_t* out = grey + static_cast<std::ptrdiff_t>(y) * grey_stride;
        if (vector && narrow_.valid()) {
            MapRowNarrowAvx2(luma, out, picture.width, narrow_, table_);
        } else if (vector) {
            MapRowAvx2(luma, out, picture.width, scale_, offset_, table_);
        } else {
            MapRowScalar(luma, out, picture.width, table_);
        }
    }
}

}  // namespace tw::cam_avstream
