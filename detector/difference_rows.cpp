#include "difference_rows.h"

#include <algorithm>
#include <cstring>

#include "compat/simd/src/median5.h"
#include "compat/simd/src/vectorise.h"

namespace tw::motion {

using simd_median::Median5;

TW_SIMD_VECTORISED uint8_t AbsDifferenceRow(const uint8_t* current, const uint8_t* previous,
                                            const uint8_t* roi, uint8_t* out, std::size_t width) {
    uint8_t largest = 0;
    if (roi == nullptr) {
        for (std::size_t x = 0; x < width; ++x) {
            const uint8_t a = current[x];
            const uint8_t b = previous[x];
            const uint8_t value = a > b ? a - b : b - a;
            out[x] = value;
            largest = std::max(largest, value);
        }
        return largest;
    }
    for (std::size_t x = 0; x < width; ++x) {
        const uint8_t a = current[x];
        const uint8_t b = previous[x];
        const uint8_t value = (a > b ? a - b : b - a) & roi[x];
        out[x] = value;
        largest = std::max(largest, value);
    }
    return largest;
}

TW_SIMD_VECTORISED uint8_t AccumulateRow(uint8_t* accum, uint8_t* row, std::size_t width,
                                         bool restart) {
    uint8_t largest = 0;
    if (restart) {
        for (std::size_t x = 0; x < width; ++x) {
            accum[x] = row[x];
            largest = std::max(largest, row[x]);
        }
        return largest;
    }
    for (std::size_t x = 0; x < width; ++x) {
        const uint8_t value = std::max(accum[x], row[x]);
        accum[x] = value;
        row[x] = value;
        largest = std::max(largest, value);
    }
    return largest;
}

TW_SIMD_VECTORISED void MedianRhombRow(const uint8_t* up, const uint8_t* mid, const uint8_t* down,
                                       uint8_t* out, std::size_t width) {
    if (width == 0) return;
    if (width == 1) {
        out[0] = Median5(up[0], down[0], mid[0], mid[0], mid[0]);
        return;
    }
    out[0] = Median5(up[0], down[0], mid[0], mid[1], mid[0]);
    for (std::size_t x = 1; x + 1 < width; ++x)
        out[x] = Median5(up[x], down[x], mid[x - 1], mid[x + 1], mid[x]);
    const std::size_t last = width - 1;
    out[last] = Median5(up[last], down[last], mid[last - 1], mid[last], mid[last]);
}

TW_SIMD_VECTORISED void BinarizeRow(uint8_t* row, std::size_t width, uint8_t threshold) {
    for (std::size_t x = 0; x < width; ++x) row[x] = row[x] > threshold ? 255 : 0;
}

namespace {

// Without branches, so that the vectoriser takes them.
inline uint8_t SaturatedAdd(uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(std::min<uint8_t>(a, static_cast<uint8_t>(255 - b)) + b);
}

inline uint8_t SaturatedSubtract(uint8_t a, uint8_t b) {
    return static_cast<uint8_t>(a - std::min(a, b));
}

}  // namespace

TW_SIMD_VECTORISED bool SuppressRepeatedHitsRow(uint8_t* row, uint8_t* hits, const uint8_t* decay,
                                                std::size_t width, uint8_t increment,
                                                uint8_t suppressAbove) {
    unsigned left = 0;
    if (decay == nullptr) {
        for (std::size_t x = 0; x < width; ++x) {
            const uint8_t count = SaturatedAdd(hits[x], row[x] > 0 ? increment : 0);
            hits[x] = count;
            left |= count;
            row[x] = count > suppressAbove ? 0 : row[x];
        }
        return left != 0;
    }
    for (std::size_t x = 0; x < width; ++x) {
        const uint8_t gained = SaturatedAdd(hits[x], row[x] > 0 ? increment : 0);
        const uint8_t count = SaturatedSubtract(gained, decay[x]);
        hits[x] = count;
        left |= count;
        row[x] = count > suppressAbove ? 0 : row[x];
    }
    return left != 0;
}

TW_SIMD_VECTORISED bool AnyAboveZero(const uint8_t* row, std::size_t width) {
    uint8_t any = 0;
    for (std::size_t x = 0; x < width; ++x) any |= row[x];
    return any != 0;
}

}  // namespace tw::motion
