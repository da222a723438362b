/*
 * Shrinks a box to the mask pixels equal to an index by clipping it to the mask and scanning each
 * row inside; right and bottom are exclusive, and a box with left <= right but no match collapses
 * to its clipped top-left corner.
 */
#include <algorithm>

#include "Simd/Pixels.h"

void SimdSegmentationShrinkRegion(const uint8_t* mask, size_t stride, size_t width, size_t height,
                                  uint8_t index, ptrdiff_t* left, ptrdiff_t* top, ptrdiff_t* right,
                                  ptrdiff_t* bottom) {
    const auto clip = [](ptrdiff_t v, size_t size) {
        return std::clamp<ptrdiff_t>(v, 0, static_cast<ptrdiff_t>(size));
    };
    const ptrdiff_t l = clip(*left, width);
    const ptrdiff_t t = clip(*top, height);
    const ptrdiff_t r = clip(*right, width);
    const ptrdiff_t b = clip(*bottom, height);
    // The bounds start crossed over, so the first match sets all four.
    ptrdiff_t foundLeft = r;
    ptrdiff_t foundTop = b;
    ptrdiff_t foundRight = l;
    ptrdiff_t foundBottom = t;
    for (ptrdiff_t y = t; y < b; ++y) {
        const uint8_t* row = mask + y * static_cast<ptrdiff_t>(stride);
        for (ptrdiff_t x = l; x < r; ++x) {
            if (row[x] != index) continue;
            foundLeft = std::min(foundLeft, x);
            foundRight = std::max(foundRight, x + 1);
            foundTop = std::min(foundTop, y);
            // Rows are visited downwards, so the latest match is the lowest.
            foundBottom = y + 1;
        }
    }
    if (foundRight <= foundLeft) {
        *right = *left = l;
        *bottom = *top = t;
        return;
    }
    *left = foundLeft;
    *top = foundTop;
    *right = foundRight;
    *bottom = foundBottom;
}
