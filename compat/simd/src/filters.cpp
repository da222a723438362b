// Neighbourhood filters: the rhombus median and the 2x grey reduction.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Simd/Pixels.h"
#include "median5.h"
#include "vectorise.h"

namespace {

using simd_median::Median5;

// One row of bytes; neighbours left and right are `channels` bytes away and
// repeat the edge pixel beyond the row's ends.
TW_SIMD_VECTORISED void MedianRow(const uint8_t* up, const uint8_t* mid, const uint8_t* down,
                                  uint8_t* dst, size_t rowBytes, size_t channels) {
    // The bounds-checked form, for the first and last pixel of the row. With 3 channels and 9 row
    // bytes, byte 1 has no left neighbour and uses itself, and byte 7 does the same on the right.
    const auto edge = [&](size_t i) {
        const size_t left = i >= channels ? i - channels : i;
        const size_t right = i + channels < rowBytes ? i + channels : i;
        dst[i] = Median5(up[i], down[i], mid[left], mid[right], mid[i]);
    };
    // Between the two edge pixels both neighbours exist, so the middle loop needs no bounds
    // checks. A row of one pixel has no interior; the subtraction is guarded because it is
    // unsigned.
    const size_t interiorEnd = rowBytes > channels ? rowBytes - channels : 0;
    for (size_t i = 0; i < std::min(channels, rowBytes); ++i) edge(i);
    for (size_t i = channels; i < interiorEnd; ++i) {
        dst[i] = Median5(up[i], down[i], mid[i - channels], mid[i + channels], mid[i]);
    }
    // Starting no earlier than `channels` keeps a one-pixel row from being filtered twice: the
    // first loop has already done it.
    for (size_t i = std::max(interiorEnd, channels); i < rowBytes; ++i) edge(i);
}

// Compares the whole byte spans from first to last pixel, gaps between rows included, so two areas
// side by side in one larger image also count as overlapping. The height must not be zero, or
// `height - 1` wraps; the caller returns early in that case.
bool Overlap(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, size_t rowBytes,
             size_t height) {
    const auto begin = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
    const uintptr_t aEnd = begin(a) + (height - 1) * aStride + rowBytes;
    const uintptr_t bEnd = begin(b) + (height - 1) * bStride + rowBytes;
    return begin(a) < bEnd && begin(b) < aEnd;
}

}  // namespace

void SimdMedianFilterRhomb3x3(const uint8_t* src, size_t srcStride, size_t width, size_t height,
                              size_t channelCount, uint8_t* dst, size_t dstStride) {
    const size_t rowBytes = width * channelCount;
    if (rowBytes == 0 || height == 0) return;
    if (src == dst && srcStride == dstStride) {
        // In place: only the rows above and at the current one are overwritten
        // before they are read again, so keeping their originals is enough. The
        // buffer is kept per thread so a per-frame filter allocates once.
        thread_local std::vector<uint8_t> saved;
        // Two rows, the originals of the row above and of the current one; they trade places as
        // the loop moves down.
        saved.resize(2 * rowBytes);
        uint8_t* above = saved.data();
        uint8_t* current = saved.data() + rowBytes;
        std::copy_n(src, rowBytes, current);
        // The first row stands in for the missing row above it.
        std::copy_n(src, rowBytes, above);
        for (size_t y = 0; y < height; ++y) {
            // The row below has not been overwritten yet and is read straight from the image. The
            // last row has none and repeats itself.
            const uint8_t* down = y + 1 < height ? src + (y + 1) * srcStride : current;
            MedianRow(above, current, down, dst + y * dstStride, rowBytes, channelCount);
            // The original of row y becomes the row above, and the older one is replaced by row y
            // + 1, saved before the next turn overwrites it.
            std::swap(above, current);
            if (y + 1 < height) std::copy_n(src + (y + 1) * srcStride, rowBytes, current);
        }
        return;
    }
    std::vector<uint8_t> copy;
    // With any other overlap, output rows may land on source rows still to be read, so the filter
    // works from a packed copy of the whole source.
    if (Overlap(src, srcStride, dst, dstStride, rowBytes, height)) {
        copy.resize(rowBytes * height);
        SimdCopy(src, srcStride, width, height, channelCount, copy.data(), rowBytes);
        src = copy.data();
        srcStride = rowBytes;
    }
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* up = src + (y > 0 ? y - 1 : 0) * srcStride;
        const uint8_t* down = src + std::min(y + 1, height - 1) * srcStride;
        MedianRow(up, src + y * srcStride, down, dst + y * dstStride, rowBytes, channelCount);
    }
}

// Each output pixel weighs a 4x4 block of the source, first down the columns and then along the
// row. Output sizes must be half the source rounded up; otherwise the output is left untouched.
void SimdReduceGray4x4(const uint8_t* src, size_t srcWidth, size_t srcHeight, size_t srcStride,
                       uint8_t* dst, size_t dstWidth, size_t dstHeight, size_t dstStride) {
    if (srcWidth == 0 || srcHeight == 0 || dstWidth != (srcWidth + 1) / 2 ||
        dstHeight != (srcHeight + 1) / 2)
        return;
    // Taps 2i-1 .. 2i+2 with weights 1 3 3 1 (sum 8 per axis, 64 in all).
    const auto tap = [](size_t i, int k, size_t size) {
        // Signed, because the first tap of pixel 0 is at -1. Positions outside are clamped to the
        // edge: for size 5, output 2 asks for 3, 4, 5, 6 and gets 3, 4, 4, 4.
        const ptrdiff_t p = static_cast<ptrdiff_t>(2 * i) + k;
        return static_cast<size_t>(std::clamp<ptrdiff_t>(p, 0, static_cast<ptrdiff_t>(size) - 1));
    };
    // Vertical sums for one output row, at most 8 * 255 = 2040, which 16 bits hold.
    std::vector<uint16_t> column(srcWidth);
    for (size_t dy = 0; dy < dstHeight; ++dy) {
        const uint8_t* r0 = src + tap(dy, -1, srcHeight) * srcStride;
        const uint8_t* r1 = src + tap(dy, 0, srcHeight) * srcStride;
        const uint8_t* r2 = src + tap(dy, 1, srcHeight) * srcStride;
        const uint8_t* r3 = src + tap(dy, 2, srcHeight) * srcStride;
        for (size_t x = 0; x < srcWidth; ++x)
            column[x] = static_cast<uint16_t>(r0[x] + 3 * (r1[x] + r2[x]) + r3[x]);
        uint8_t* d = dst + dy * dstStride;
        for (size_t dx = 0; dx < dstWidth; ++dx) {
            const unsigned sum =
                column[tap(dx, -1, srcWidth)] +
                3u * (column[tap(dx, 0, srcWidth)] + column[tap(dx, 1, srcWidth)]) +
                column[tap(dx, 2, srcWidth)];
            // Adding 32, half of 64, rounds to nearest. The largest sum, 64 * 255 = 16320, still
            // gives 255.
            d[dx] = static_cast<uint8_t>((sum + 32) >> 6);
        }
    }
}
