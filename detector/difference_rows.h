// One row of each pixel stage of the thresholded difference, so that a
// frame's difference is made in a single sweep down the image while its rows
// are still in the cache. Each gives exactly what the same stage gives over
// a whole image. Rows are grey 8-bit; `width` is in pixels; single-threaded
// functions without state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::motion {

// out = |current - previous|, and with `roi` (not null) out & roi. Returns
// the largest value of out (0 for an empty row).
uint8_t AbsDifferenceRow(const uint8_t* current, const uint8_t* previous, const uint8_t* roi,
                         uint8_t* out, std::size_t width);

// The running maximum of a few frames: accum = restart ? row : max(accum, row),
// then row = accum. Returns the largest value of row as it is left.
uint8_t AccumulateRow(uint8_t* accum, uint8_t* row, std::size_t width, bool restart);

// The median of each pixel with its four neighbours (the rhombus of 3 x 3)
// from the rows above, at and below; pixels beyond the ends of the row
// repeat the end pixel. At the top or bottom of an image, pass the row
// itself for the missing one.
void MedianRhombRow(const uint8_t* up, const uint8_t* mid, const uint8_t* down, uint8_t* out,
                    std::size_t width);

// row = row > threshold ? 255 : 0.
void BinarizeRow(uint8_t* row, std::size_t width, uint8_t threshold);

// Counts the pixels that fire again and again and silences them: where row
// is on, hits gains `increment` (saturating); with `decay` (not null) hits
// then loses decay (saturating at 0); a pixel whose hits exceed
// `suppressAbove` is turned off in row. True when any count is left above 0.
bool SuppressRepeatedHitsRow(uint8_t* row, uint8_t* hits, const uint8_t* decay, std::size_t width,
                             uint8_t increment, uint8_t suppressAbove);

// True when any pixel of the row is above 0.
bool AnyAboveZero(const uint8_t* row, std::size_t width);

}  // namespace tw::motion
