#pragma once

// Raster primitives of the report image, drawn in place on a 24-bit BGR
// canvas. Every primitive visits only the candidate pixels of its clipped
// bounding box, writes only pixels inside the canvas and draws nothing when a
// coordinate it is given is not finite.

#include <Simd/Simd.h>

#include <cstdint>
#include <string_view>

#include "astrometry_report_types.h"

namespace tw::astrometry_report {

using Canvas = Simd::View<Simd::MiAllocator>;

struct Color {
    std::uint8_t blue;
    std::uint8_t green;
    std::uint8_t red;
};

// Each channel becomes (c a + p (255 - a) + 127) / 255; alpha 255 gives the
// colour exactly.
void BlendPixel(Canvas& canvas, long x, long y, Color color, std::uint8_t alpha);

// Clips the segment to [0, W-1] x [0, H-1]; false when nothing remains.
bool ClipLine(double width, double height, Point& p0, Point& p1);

// The inclusive integer pixel ranges of a real box inside the canvas; false
// when empty.
bool ClipRasterBounds(const Canvas& canvas, double x0, double y0, double x1, double y1, long& ix0,
                      long& iy0, long& ix1, long& iy1);

void DrawLine(Canvas& canvas, Point p0, Point p1, Color color, std::uint8_t alpha);
// A segment `thickness` wide with flat ends; a zero-length one is a disc.
void DrawThickLine(Canvas& canvas, Point p0, Point p1, double thickness, Color color,
                   std::uint8_t alpha);
// Either winding; pixels on an edge are inside.
void DrawFilledTriangle(Canvas& canvas, Point a, Point b, Point c, Color color, std::uint8_t alpha);
void DrawThickCircle(Canvas& canvas, Point centre, double radius, double thickness, Color color,
                     std::uint8_t alpha);
void DrawThickRectangleOutline(Canvas& canvas, Point centre, double halfSize, double thickness,
                               Color color, std::uint8_t alpha);
// Copies the colour into the box centre +- halfSize.
void DrawFilledSquare(Canvas& canvas, Point centre, double halfSize, Color color);
// 5x7 bitmap text, copied; (x, y) is the top-left of the first glyph. Lower
// case draws as capitals, a space advances 4 pixels, any other character 6
// (a character without a glyph draws nothing); drawing stops once x reaches
// the canvas width.
void DrawText(Canvas& canvas, long x, long y, std::string_view text, Color color);

}  // namespace tw::astrometry_report
