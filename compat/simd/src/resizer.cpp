// Separable resampling with fixed-point weights. Each destination column and
// row is a short list of source taps whose weights add up to exactly
// kWeightOne, so constant images stay constant and exact copies stay exact.

#include "Simd/Resizer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Simd/Pixels.h"
#include "context.h"
#include "vectorise.h"

namespace {

constexpr int kWeightBits = 12;
constexpr uint32_t kWeightOne = 1u << kWeightBits;

// The taps of every destination index along one axis.
struct AxisTaps {
    std::vector<uint32_t> first;   // first source index per destination index
    std::vector<uint32_t> offset;  // start of its weights in `weights`
    std::vector<uint32_t> weights;

    void Add(size_t source, const std::vector<uint32_t>& w) {
        first.push_back(static_cast<uint32_t>(source));
        offset.push_back(static_cast<uint32_t>(weights.size()));
        weights.insert(weights.end(), w.begin(), w.end());
    }
    size_t Count(size_t i) const {
        const size_t end = i + 1 < offset.size() ? offset[i + 1] : weights.size();
        return end - offset[i];
    }
};

// Rounds exact fractions num[i] / den to fixed point and gives the rounding
// remainder to the largest weight, so the weights add up to kWeightOne.
std::vector<uint32_t> FixedWeights(const std::vector<uint64_t>& num, uint64_t den) {
    std::vector<uint32_t> w(num.size());
    int64_t total = 0;
    for (size_t i = 0; i < num.size(); ++i) {
        w[i] = static_cast<uint32_t>((num[i] * kWeightOne + den / 2) / den);
        total += w[i];
    }
    auto largest = std::max_element(w.begin(), w.end());
    *largest = static_cast<uint32_t>(*largest + (static_cast<int64_t>(kWeightOne) - total));
    return w;
}

AxisTaps NearestTaps(size_t src, size_t dst) {
    AxisTaps taps;
    for (size_t i = 0; i < dst; ++i)
        taps.Add(std::min((2 * i + 1) * src / (2 * dst), src - 1), {kWeightOne});
    return taps;
}

AxisTaps BilinearTaps(size_t src, size_t dst) {
    AxisTaps taps;
    const double scale = static_cast<double>(src) / static_cast<double>(dst);
    for (size_t i = 0; i < dst; ++i) {
        const double centre = std::clamp((static_cast<double>(i) + 0.5) * scale - 0.5, 0.0,
                                         static_cast<double>(src - 1));
        const auto low = static_cast<size_t>(centre);
        const auto high =
            static_cast<uint32_t>(std::lround((centre - static_cast<double>(low)) * kWeightOne));
        if (low + 1 < src && high > 0) {
            taps.Add(low, {kWeightOne - high, high});
        } else {
            taps.Add(low, {kWeightOne});
        }
    }
    return taps;
}

// In units where a source pixel is `dst` wide and a destination pixel `src`
// wide, destination pixel i covers [i * src, (i + 1) * src) and source pixel
// j covers [j * dst, (j + 1) * dst); the weights are the exact overlaps.
AxisTaps AreaTaps(size_t src, size_t dst) {
    AxisTaps taps;
    std::vector<uint64_t> overlaps;
    for (size_t i = 0; i < dst; ++i) {
        const uint64_t begin = uint64_t{i} * src;
        const uint64_t end = begin + src;
        const size_t firstSource = begin / dst;
        overlaps.clear();
        for (size_t j = firstSource; j < src && uint64_t{j} * dst < end; ++j) {
            const uint64_t lo = std::max<uint64_t>(begin, uint64_t{j} * dst);
            const uint64_t hi = std::min<uint64_t>(end, uint64_t{j + 1} * dst);
            overlaps.push_back(hi - lo);
        }
        taps.Add(firstSource, FixedWeights(overlaps, src));
    }
    return taps;
}

// acc[k] = sum of weight * row[k] over the taps of one destination row.
TW_SIMD_VECTORISED void AccumulateRow(const uint8_t* __restrict row, uint32_t weight,
                                      uint32_t* __restrict acc, size_t n) {
    for (size_t k = 0; k < n; ++k) acc[k] += weight * row[k];
}

// Exact halving, where area and pixel-centre bilinear both give the rounded
// mean of each 2 x 2 block (the general path computes the same numbers, more
// slowly).
template <size_t C>
TW_SIMD_VECTORISED void HalveRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                                 uint8_t* __restrict out, size_t width) {
    for (size_t x = 0; x < width; ++x) {
        for (size_t c = 0; c < C; ++c) {
            const size_t left = 2 * x * C + c;
            out[x * C + c] = static_cast<uint8_t>(
                (top[left] + top[left + C] + bottom[left] + bottom[left + C] + 2) >> 2);
        }
    }
}

void Halve(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t width,
           size_t height, size_t channels) {
    using HalveRowFn = void (*)(const uint8_t*, const uint8_t*, uint8_t*, size_t);
    constexpr HalveRowFn kByChannels[] = {HalveRow<1>, HalveRow<2>, HalveRow<3>, HalveRow<4>};
    const HalveRowFn halveRow = kByChannels[channels - 1];
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* top = src + 2 * y * srcStride;
        halveRow(top, top + srcStride, dst + y * dstStride, width);
    }
}

class Resizer : public Simd::Detail::Context {
  public:
    Resizer(size_t srcX, size_t srcY, size_t dstX, size_t dstY, size_t channels,
            SimdResizeMethodType method)
        : srcX_(srcX),
          srcY_(srcY),
          dstX_(dstX),
          dstY_(dstY),
          channels_(channels),
          halves_(method != SimdResizeMethodNearest && srcX == 2 * dstX && srcY == 2 * dstY) {
        switch (method) {
            case SimdResizeMethodNearest:
                columns_ = NearestTaps(srcX, dstX);
                rows_ = NearestTaps(srcY, dstY);
                break;
            case SimdResizeMethodBilinear:
                columns_ = BilinearTaps(srcX, dstX);
                rows_ = BilinearTaps(srcY, dstY);
                break;
            case SimdResizeMethodArea:
                columns_ = AreaTaps(srcX, dstX);
                rows_ = AreaTaps(srcY, dstY);
                break;
        }
    }

    void Run(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride) const {
        if (srcX_ == dstX_ && srcY_ == dstY_) {
            SimdCopy(src, srcStride, srcX_, srcY_, channels_, dst, dstStride);
            return;
        }
        if (halves_) {
            Halve(src, srcStride, dst, dstStride, dstX_, dstY_, channels_);
            return;
        }
        const size_t rowValues = srcX_ * channels_;
        std::vector<uint32_t> acc(rowValues);
        constexpr uint32_t kHalf = 1u << (2 * kWeightBits - 1);
        for (size_t y = 0; y < dstY_; ++y) {
            // Vertical pass: the weighted sum of the source rows into `acc`.
            std::fill(acc.begin(), acc.end(), 0u);
            for (size_t t = 0; t < rows_.Count(y); ++t) {
                const uint8_t* row = src + (rows_.first[y] + t) * srcStride;
                AccumulateRow(row, rows_.weights[rows_.offset[y] + t], acc.data(), rowValues);
            }
            // Horizontal pass; 255 * kWeightOne^2 plus the rounding half still fits 32 bits.
            uint8_t* out = dst + y * dstStride;
            for (size_t x = 0; x < dstX_; ++x) {
                const uint32_t* w = &columns_.weights[columns_.offset[x]];
                const uint32_t* a = &acc[columns_.first[x] * channels_];
                for (size_t c = 0; c < channels_; ++c) {
                    uint32_t sum = kHalf;
                    for (size_t t = 0; t < columns_.Count(x); ++t)
                        sum += w[t] * a[t * channels_ + c];
                    out[x * channels_ + c] = static_cast<uint8_t>(sum >> (2 * kWeightBits));
                }
            }
        }
    }

  private:
    size_t srcX_, srcY_, dstX_, dstY_, channels_;
    bool halves_;
    AxisTaps columns_;
    AxisTaps rows_;
};

}  // namespace

void* SimdResizerInit(size_t srcX, size_t srcY, size_t dstX, size_t dstY, size_t channels,
                      SimdResizeChannelType type, SimdResizeMethodType method) {
    const bool knownMethod = method == SimdResizeMethodNearest ||
                             method == SimdResizeMethodBilinear || method == SimdResizeMethodArea;
    if (srcX == 0 || srcY == 0 || dstX == 0 || dstY == 0 || channels < 1 || channels > 4 ||
        type != SimdResizeChannelByte || !knownMethod) {
        return nullptr;
    }
    // Handed out as its Context base, which is what SimdRelease deletes.
    Simd::Detail::Context* context = new Resizer(srcX, srcY, dstX, dstY, channels, method);
    return context;
}

void SimdResizerRun(const void* resizer, const uint8_t* src, size_t srcStride, uint8_t* dst,
                    size_t dstStride) {
    static_cast<const Resizer*>(static_cast<const Simd::Detail::Context*>(resizer))
        ->Run(src, srcStride, dst, dstStride);
}
