#pragma once
// The median of the rhombus of five pixels, without branches so that the
// vectoriser takes the loops that use it.

#include <algorithm>
#include <cstdint>

namespace simd_median {

inline uint8_t Median3(uint8_t a, uint8_t b, uint8_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The centre value against the larger of the two pair minima and the smaller
// of the two pair maxima.
inline uint8_t Median5(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t centre) {
    return Median3(centre, std::max(std::min(a, b), std::min(c, d)),
                   std::min(std::max(a, b), std::max(c, d)));
}

}  // namespace simd_median
