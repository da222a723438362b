/*
 * Rasterises lines, triangles, circles, squares and bitmap text straight into the canvas memory. A
 * shape is first cut down by ClipLine or ClipRasterBounds, then its candidate pixels are tested
 * one by one and written. Lines, triangles and circles mix their colour in through BlendPixel,
 * while filled squares and text overwrite through SetPixel; both drop pixels outside the canvas.
 * The functions share no state but the canvas, so the order of calls decides what ends up on top.
 */
#include "astrometry_report_raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace tw::astrometry_report {

namespace {

bool Finite(const Point& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// Halves go away from zero: 2.5 gives 3 and -0.5 gives -1. The value must fit in a long.
long RoundHalfAway(double value) {
    return static_cast<long>(std::round(value));
}

// The stride is the distance between rows in bytes and may exceed width * 3. Nothing is checked
// here, so callers test Inside first.
std::uint8_t* PixelAt(Canvas& canvas, long x, long y) {
    return canvas.data + y * canvas.stride + x * 3;
}

// The sign tests come before the casts, so that only non-negative values are converted to size_t.
bool Inside(const Canvas& canvas, long x, long y) {
    return x >= 0 && y >= 0 && static_cast<std::size_t>(x) < canvas.width &&
           static_cast<std::size_t>(y) < canvas.height;
}

void SetPixel(Canvas& canvas, long x, long y, Color color) {
    if (!Inside(canvas, x, y)) return;
    std::uint8_t* p = PixelAt(canvas, x, y);
    p[0] = color.blue;
    p[1] = color.green;
    p[2] = color.red;
}

struct Glyph {
    char character;
    std::array<std::uint8_t, 7> rows;  // top to bottom; bit 4 is the leftmost column
};

constexpr Glyph kFont[] = {
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x01, 0x02, 0x04, 0x08, 0x10, 0x00, 0x00}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x1E}},
    {'6', {0x0E, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}},
    // The summary's "ROLL" needs an O.
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
};

// Null for a character that isn't in the table; lower case must already have been turned into
// capitals.
const Glyph* FindGlyph(char character) {
    for (const Glyph& glyph : kFont) {
        if (glyph.character == character) return &glyph;
    }
    return nullptr;
}

// Narrows one axis of a Liang-Barsky clip; false when nothing remains.
bool ClipAxis(double start, double delta, double high, double& t0, double& t1) {
    // A segment parallel to this axis' borders never crosses them, so it is kept or dropped by its
    // start alone, which also avoids dividing by almost zero.
    if (std::fabs(delta) < 1e-12) return start >= 0.0 && start <= high;
    double ta = (0.0 - start) / delta;
    double tb = (high - start) / delta;
    // With a negative delta the high border is crossed first; the swap makes ta the entry and tb
    // the exit. For start -10, delta 20 and high 99, ta is 0.5 and tb is 5.45, so a range of 0..1
    // shrinks to 0.5..1.
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    return t0 <= t1;
}

}  // namespace

void BlendPixel(Canvas& canvas, long x, long y, Color color, std::uint8_t alpha) {
    if (!Inside(canvas, x, y)) return;
    std::uint8_t* p = PixelAt(canvas, x, y);
    const unsigned a = alpha;
    const auto mix = [a](unsigned c, unsigned old) {
        // Adding 127 rounds to the nearest value instead of down. Colour 200 over 100 at alpha 128
        // gives (25600 + 12700 + 127) / 255 = 150, and alpha 0 leaves the old value unchanged.
        return static_cast<std::uint8_t>((c * a + old * (255u - a) + 127u) / 255u);
    };
    p[0] = mix(color.blue, p[0]);
    p[1] = mix(color.green, p[1]);
    p[2] = mix(color.red, p[2]);
}

// The end points are changed only on success. Both axes narrow the same t0..t1, so what is left is
// the part of the segment inside both ranges.
bool ClipLine(double width, double height, Point& p0, Point& p1) {
    if (!Finite(p0) || !Finite(p1)) return false;
    const double dx = p1.x - p0.x;
    const double dy = p1.y - p0.y;
    double t0 = 0.0;
    double t1 = 1.0;
    if (!ClipAxis(p0.x, dx, width - 1.0, t0, t1) || !ClipAxis(p0.y, dy, height - 1.0, t0, t1))
        return false;
    // p0 is overwritten before p1 is worked out, so the original start has to be kept.
    const Point start = p0;
    p0 = {start.x + t0 * dx, start.y + t0 * dy};
    p1 = {start.x + t1 * dx, start.y + t1 * dy};
    return true;
}

bool ClipRasterBounds(const Canvas& canvas, double x0, double y0, double x1, double y1, long& ix0,
                      long& iy0, long& ix1, long& iy1) {
    // Keeps the conversions to long below in range even where long has 32 bits.
    constexpr std::size_t kMaxExtent = std::numeric_limits<std::int32_t>::max();
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
        return false;
    if (x0 > x1 || y0 > y1) return false;
    if (canvas.width == 0 || canvas.height == 0 || canvas.width > kMaxExtent ||
        canvas.height > kMaxExtent)
        return false;
    const double maxX = static_cast<double>(canvas.width) - 1.0;
    const double maxY = static_cast<double>(canvas.height) - 1.0;
    if (x1 < 0.0 || y1 < 0.0 || x0 > maxX || y0 > maxY) return false;
    // Rounding inwards keeps only pixel centres that lie in the box: 2.3..5.7 gives 3..5, while
    // 2.3..2.8 gives 3..2, which the final test reports as empty.
    ix0 = static_cast<long>(std::ceil(std::max(x0, 0.0)));
    ix1 = static_cast<long>(std::floor(std::min(x1, maxX)));
    iy0 = static_cast<long>(std::ceil(std::max(y0, 0.0)));
    iy1 = static_cast<long>(std::floor(std::min(y1, maxY)));
    return ix0 <= ix1 && iy0 <= iy1;
}

void DrawLine(Canvas& canvas, Point p0, Point p1, Color color, std::uint8_t alpha) {
    if (!ClipLine(static_cast<double>(canvas.width), static_cast<double>(canvas.height), p0, p1))
        return;
    const long x0 = RoundHalfAway(p0.x);
    const long y0 = RoundHalfAway(p0.y);
    const long x1 = RoundHalfAway(p1.x);
    const long y1 = RoundHalfAway(p1.y);
    // Stepping along the longer axis leaves no gaps and visits each pixel once, so alpha isn't
    // applied twice. From (0,0) to (4,2), n is 4 and y runs 0, 1, 1, 2, 2.
    const long n = std::max(std::labs(x1 - x0), std::labs(y1 - y0));
    if (n == 0) {
        BlendPixel(canvas, x0, y0, color, alpha);
        return;
    }
    const double spanX = static_cast<double>(x1 - x0);
    const double spanY = static_cast<double>(y1 - y0);
    const double steps = static_cast<double>(n);
    for (long i = 0; i <= n; ++i) {
        BlendPixel(canvas, RoundHalfAway(x0 + spanX * i / steps),
                   RoundHalfAway(y0 + spanY * i / steps), color, alpha);
    }
}

void DrawThickLine(Canvas& canvas, Point p0, Point p1, double thickness, Color color,
                   std::uint8_t alpha) {
    if (!(std::isfinite(thickness) && thickness > 0.0)) return;
    // Clipping first puts both ends on the canvas, so a far-away end point can't lengthen the walk
    // below.
    if (!ClipLine(static_cast<double>(canvas.width), static_cast<double>(canvas.height), p0, p1))
        return;
    const double h = thickness / 2.0;
    const Point d{p1.x - p0.x, p1.y - p0.y};
    const double length2 = d.x * d.x + d.y * d.y;

    const auto blendIfOnSegment = [&](long x, long y) {
        // u is the position of the pixel's foot point along the segment, 0 at p0 and 1 at p1.
        // Refusing values outside 0..1 makes the ends flat. A zero-length segment uses u = 0,
        // which leaves the plain distance to p0 and so a disc.
        const double u = length2 > 0.0 ? ((x - p0.x) * d.x + (y - p0.y) * d.y) / length2 : 0.0;
        if (u < 0.0 || u > 1.0) return;
        if (std::hypot(x - (p0.x + u * d.x), y - (p0.y + u * d.y)) <= h)
            BlendPixel(canvas, x, y, color, alpha);
    };

    long ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    if (length2 == 0.0) {
        if (!ClipRasterBounds(canvas, p0.x - h, p0.y - h, p0.x + h, p0.y + h, ix0, iy0, ix1, iy1))
            return;
        for (long y = iy0; y <= iy1; ++y)
            for (long x = ix0; x <= ix1; ++x) blendIfOnSegment(x, y);
        return;
    }

    // Walk the major axis; across it only the band the segment covers.
    const double length = std::sqrt(length2);
    const bool alongX = std::fabs(d.x) >= std::fabs(d.y);
    const double major0 = alongX ? p0.x : p0.y;
    const double major1 = alongX ? p1.x : p1.y;
    const double minor0 = alongX ? p0.y : p0.x;
    const double dMajor = alongX ? d.x : d.y;
    const double dMinor = alongX ? d.y : d.x;
    // Half the width of the slanted strip measured along the minor axis. For d = (30, 40) and
    // thickness 4, the length is 50 and the band 2 * 50 / 40 = 2.5. The major axis is the longer
    // one, so dMajor isn't zero here and the band stays within about 1.42 h.
    const double band = h * length / std::fabs(dMajor);
    // The corners of a slanted flat end reach past the end point by at most h along the major
    // axis.
    const double lo = std::min(major0, major1) - h;
    const double hi = std::max(major0, major1) + h;
    const double minorMax = static_cast<double>(alongX ? canvas.height : canvas.width) - 1.0;
    // Only the major range is taken from this box. The minor side spans the whole canvas, because
    // the loop narrows it at every step.
    const bool boxed = alongX ? ClipRasterBounds(canvas, lo, 0.0, hi, minorMax, ix0, iy0, ix1, iy1)
                              : ClipRasterBounds(canvas, 0.0, lo, minorMax, hi, ix0, iy0, ix1, iy1);
    if (!boxed) return;
    const long first = alongX ? ix0 : iy0;
    const long last = alongX ? ix1 : iy1;
    for (long major = first; major <= last; ++major) {
        // Where the centre line crosses this row or column. The band around it only picks
        // candidates; blendIfOnSegment makes the exact decision.
        const double centre = minor0 + (major - major0) * dMinor / dMajor;
        const long from = static_cast<long>(std::ceil(std::max(centre - band, 0.0)));
        const long to = static_cast<long>(std::floor(std::min(centre + band, minorMax)));
        for (long minor = from; minor <= to; ++minor) {
            if (alongX)
                blendIfOnSegment(major, minor);
            else
                blendIfOnSegment(minor, major);
        }
    }
}

void DrawFilledTriangle(Canvas& canvas, Point a, Point b, Point c, Color color,
                        std::uint8_t alpha) {
    long ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    if (!ClipRasterBounds(canvas, std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}),
                          std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), ix0, iy0, ix1, iy1))
        return;
    const auto edge = [](const Point& from, const Point& to, double x, double y) {
        return (y - from.y) * (to.x - from.x) - (x - from.x) * (to.y - from.y);
    };
    for (long y = iy0; y <= iy1; ++y) {
        for (long x = ix0; x <= ix1; ++x) {
            const double px = static_cast<double>(x);
            const double py = static_cast<double>(y);
            const double e0 = edge(c, a, px, py);
            const double e1 = edge(b, c, px, py);
            const double e2 = edge(a, b, px, py);
            // Each edge value tells by its sign on which side of an edge the pixel lies, and
            // accepting all positive or all negative serves both windings. For (0,0), (4,0), (0,4)
            // and pixel (1,1) the values are 4, 8 and 4, so it is inside. A NaN corner fails both
            // tests.
            if ((e0 >= 0.0 && e1 >= 0.0 && e2 >= 0.0) || (e0 <= 0.0 && e1 <= 0.0 && e2 <= 0.0))
                BlendPixel(canvas, x, y, color, alpha);
        }
    }
}

void DrawThickCircle(Canvas& canvas, Point centre, double radius, double thickness, Color color,
                     std::uint8_t alpha) {
    if (!(std::isfinite(radius) && radius >= 0.0) || !std::isfinite(thickness) || !Finite(centre))
        return;
    const double half = thickness / 2.0;
    const double reach = radius + half;
    long ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    if (!ClipRasterBounds(canvas, centre.x - reach, centre.y - reach, centre.x + reach,
                          centre.y + reach, ix0, iy0, ix1, iy1))
        return;
    for (long y = iy0; y <= iy1; ++y) {
        for (long x = ix0; x <= ix1; ++x) {
            // Half the thickness lies on each side of the radius: radius 10 and thickness 2 cover
            // distances 9 to 11. Radius 0 gives a disc, and a negative thickness matches no pixel.
            if (std::fabs(std::hypot(x - centre.x, y - centre.y) - radius) <= half)
                BlendPixel(canvas, x, y, color, alpha);
        }
    }
}

void DrawThickRectangleOutline(Canvas& canvas, Point centre, double halfSize, double thickness,
                               Color color, std::uint8_t alpha) {
    // A centre or size that isn't finite carries over into the corners, and ClipLine then rejects
    // the sides.
    const double left = centre.x - halfSize;
    const double right = centre.x + halfSize;
    const double top = centre.y - halfSize;
    const double bottom = centre.y + halfSize;
    DrawThickLine(canvas, {left, top}, {right, top}, thickness, color, alpha);
    DrawThickLine(canvas, {right, top}, {right, bottom}, thickness, color, alpha);
    DrawThickLine(canvas, {right, bottom}, {left, bottom}, thickness, color, alpha);
    DrawThickLine(canvas, {left, bottom}, {left, top}, thickness, color, alpha);
}

void DrawFilledSquare(Canvas& canvas, Point centre, double halfSize, Color color) {
    long ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    // Centre 10 and half-size 2 cover 8 to 12, five pixels. A negative half-size turns the box
    // inside out, which is rejected.
    if (!ClipRasterBounds(canvas, centre.x - halfSize, centre.y - halfSize, centre.x + halfSize,
                          centre.y + halfSize, ix0, iy0, ix1, iy1))
        return;
    for (long y = iy0; y <= iy1; ++y)
        for (long x = ix0; x <= ix1; ++x) SetPixel(canvas, x, y, color);
}

void DrawText(Canvas& canvas, long x, long y, std::string_view text, Color color) {
    for (char character : text) {
        // Text that starts left of the canvas goes on, since later glyphs may still come into
        // view; SetPixel drops the hidden part.
        if (x >= 0 && static_cast<std::size_t>(x) >= canvas.width) return;
        if (character >= 'a' && character <= 'z')
            character = static_cast<char>(character - 'a' + 'A');
        if (character == ' ') {
            x += 4;
            continue;
        }
        if (const Glyph* glyph = FindGlyph(character)) {
            for (long row = 0; row < 7; ++row) {
                for (long column = 0; column < 5; ++column) {
                    if (glyph->rows[row] & (0x10 >> column))
                        SetPixel(canvas, x + column, y + row, color);
                }
            }
        }
        // Five columns and one blank. In "A 1" the digit starts 6 + 4 = 10 pixels after the A.
        x += 6;
    }
}

}  // namespace tw::astrometry_report
