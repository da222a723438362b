/*
 * Checks the report's drawing primitives, text and layout formulas against hand-worked pixel sets
 * and figures. The drawing tests make a zeroed canvas with Blank, draw on it, and read it back
 * through At, Touched or TouchedPixels. Ink is recognised as a pixel with a non-zero channel, so
 * those tests need a zero background and a colour that does not blend down to black. The tests
 * share no canvas and can run in any order.
 */
#include <Simd/Simd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "astrometry/astrometry_report_image.h"
#include "astrometry/astrometry_report_raster.h"

namespace {

using namespace tw::astrometry_report;

// No channel is zero, so an opaque pixel of this colour counts as touched whichever channel is
// read.
constexpr Color kInk{10, 20, 30};

// Fills row by row because the stride may be larger than width * 3; the padding bytes are not set,
// so helpers must not read them.
Canvas Blank(std::size_t width, std::size_t height, std::uint8_t value = 0) {
    Canvas canvas(width, height, Canvas::Bgr24);
    for (std::size_t y = 0; y < height; ++y)
        std::fill_n(canvas.data + y * canvas.stride, width * 3, value);
    return canvas;
}

// Does no bounds check: the caller keeps x and y inside the canvas.
const std::uint8_t* At(const Canvas& canvas, long x, long y) {
    return canvas.data + y * canvas.stride + x * 3;
}

bool Touched(const Canvas& canvas, long x, long y) {
    const std::uint8_t* p = At(canvas, x, y);
    return p[0] != 0 || p[1] != 0 || p[2] != 0;
}

// Pixels are listed row by row, so two lists are equal exactly when the same pixels were touched,
// whatever the drawing order.
std::vector<std::pair<long, long>> TouchedPixels(const Canvas& canvas) {
    std::vector<std::pair<long, long>> pixels;
    for (long y = 0; y < static_cast<long>(canvas.height); ++y)
        for (long x = 0; x < static_cast<long>(canvas.width); ++x)
            if (Touched(canvas, x, y)) pixels.emplace_back(x, y);
    return pixels;
}

// The glyph cells of `text` as DrawText lays them out.
std::string Rendered(const Canvas& canvas, long x0, long y0, std::size_t cells) {
    std::string rows;
    for (long y = y0; y < y0 + 7; ++y) {
        // A cell is 6 columns by 7 rows. Columns past the right edge read as '.', and the width
        // test comes first so that Touched stays in bounds. Rows are not tested: y0 + 7 must fit
        // the height.
        for (long x = x0; x < x0 + static_cast<long>(cells) * 6; ++x)
            rows += x < static_cast<long>(canvas.width) && Touched(canvas, x, y) ? '#' : '.';
        rows += '\n';
    }
    return rows;
}

TEST(ReportRaster, BlendRoundsDownAfterHalfAStepAndOpaqueCopies) {
    struct Case {
        std::uint8_t alpha;
        std::uint8_t expected;  // colour 200 over pixel 100
    };
    // Alpha 55 gives (200 * 55 + 100 * 200) / 255 = 121.57, so the expected 122 rules out plain
    // truncation, while alpha 128 gives 150.2 and must stay at 150.
    const Case cases[] = {{255, 200}, {0, 100}, {128, 150}, {55, 122}, {180, 171}};
    for (const Case& c : cases) {
        Canvas canvas = Blank(4, 4, 100);
        BlendPixel(canvas, 1, 2, {200, 200, 200}, c.alpha);
        EXPECT_EQ(At(canvas, 1, 2)[0], c.expected) << int(c.alpha);
        EXPECT_EQ(At(canvas, 2, 2)[0], 100);
    }
    Canvas canvas = Blank(4, 4);
    // One step outside at the left, right and bottom: each call must be dropped and not wrap into
    // a neighbouring row.
    BlendPixel(canvas, -1, 0, kInk, 255);
    BlendPixel(canvas, 4, 0, kInk, 255);
    BlendPixel(canvas, 0, 4, kInk, 255);
    EXPECT_TRUE(TouchedPixels(canvas).empty());
}

TEST(ReportRaster, LinesAreClippedToTheCanvas) {
    Canvas canvas = Blank(20, 10);
    DrawLine(canvas, {-10, 5}, {30, 5}, kInk, 255);
    // The segment runs from x = -10 to 30, and only columns 0 to 19 of row 5 remain.
    EXPECT_EQ(TouchedPixels(canvas).size(), 20u);

    // Lies wholly left of the canvas although its y range crosses it; the next segment lies wholly
    // below.
    Point p0{-5, -5}, p1{-1, 30};
    EXPECT_FALSE(ClipLine(20, 10, p0, p1));
    Point q0{3, 20}, q1{15, 20};
    EXPECT_FALSE(ClipLine(20, 10, q0, q1));
    // ClipLine moves the end points in place. x = 0 is halfway from -10 to 10, so y becomes 5.
    Point r0{-10, 0}, r1{10, 10};
    ASSERT_TRUE(ClipLine(20, 10, r0, r1));
    EXPECT_DOUBLE_EQ(r0.x, 0.0);
    EXPECT_DOUBLE_EQ(r0.y, 5.0);
    Point n0{std::numeric_limits<double>::quiet_NaN(), 0}, n1{3, 3};
    EXPECT_FALSE(ClipLine(20, 10, n0, n1));

    long x0, y0, x1, y1;
    EXPECT_FALSE(
        ClipRasterBounds(canvas, 0, 0, std::numeric_limits<double>::infinity(), 3, x0, y0, x1, y1));
    EXPECT_FALSE(ClipRasterBounds(canvas, 20.5, 0, 30, 3, x0, y0, x1, y1));
    // No whole column lies between 2.2 and 2.8, so the box is empty even though it is inside the
    // canvas.
    EXPECT_FALSE(ClipRasterBounds(canvas, 2.2, 1, 2.8, 3, x0, y0, x1, y1));
    // Bounds are inclusive: the low side rounds up (2.5 to 3), the high side rounds down (7.5 to
    // 7), and the result is held to 0 and to the last row, 9.
    ASSERT_TRUE(ClipRasterBounds(canvas, -3, 2.5, 7.5, 40, x0, y0, x1, y1));
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(y0, 3);
    EXPECT_EQ(x1, 7);
    EXPECT_EQ(y1, 9);
}

TEST(ReportRaster, ThickShapesCoverWhatTheirGeometrySays) {
    Canvas dot = Blank(20, 20);
    DrawThickLine(dot, {10, 10}, {10, 10}, 1.5, kInk, 255);  // a disc of radius 0.75
    // The neighbouring pixel centres are 1 away, beyond the radius of 0.75.
    EXPECT_EQ(TouchedPixels(dot), (std::vector<std::pair<long, long>>{{10, 10}}));

    Canvas bar = Blank(20, 20);
    DrawThickLine(bar, {4, 10}, {12, 10}, 3.0, kInk, 255);  // flat ends: columns 4..12, rows 9..11
    EXPECT_EQ(TouchedPixels(bar).size(), 9u * 3u);
    EXPECT_FALSE(Touched(bar, 3, 10));
    EXPECT_FALSE(Touched(bar, 13, 10));

    Canvas square = Blank(20, 20);
    DrawFilledSquare(square, {7, 8}, 2.5, kInk);
    // 7 - 2.5 to 7 + 2.5 holds columns 5 to 9, and 8 - 2.5 to 8 + 2.5 holds rows 6 to 10.
    EXPECT_EQ(TouchedPixels(square).size(), 25u);
    EXPECT_TRUE(Touched(square, 5, 6));
    EXPECT_TRUE(Touched(square, 9, 10));

    Canvas ring = Blank(30, 30);
    DrawThickCircle(ring, {15, 15}, 5.0, 1.5, kInk, 255);
    // Every inked pixel lies within half the thickness of radius 5. An empty canvas would pass
    // this loop, hence the check of (20, 15) after it.
    for (const auto& [x, y] : TouchedPixels(ring))
        EXPECT_LE(std::fabs(std::hypot(x - 15.0, y - 15.0) - 5.0), 0.75) << x << "," << y;
    EXPECT_TRUE(Touched(ring, 20, 15));
    EXPECT_FALSE(Touched(ring, 15, 15));

    Canvas triangle = Blank(20, 20);
    DrawFilledTriangle(triangle, {2, 2}, {2, 12}, {12, 2}, kInk, 255);
    EXPECT_EQ(TouchedPixels(triangle).size(), 66u);  // 11 + 10 + ... + 1, edges included
    Canvas reversed = Blank(20, 20);
    // The same corners in the opposite winding must fill the same pixels.
    DrawFilledTriangle(reversed, {12, 2}, {2, 12}, {2, 2}, kInk, 255);
    EXPECT_EQ(TouchedPixels(reversed), TouchedPixels(triangle));
}

// An arrowhead only for a connector longer than 12 pixels; (c.x - 7, c.y + 3)
// lies inside the head and off the connector and the ring.
TEST(ReportRaster, ArrowheadOnlyOnLongConnectors) {
    struct Case {
        double length;
        bool head;
    };
    // 12.0 itself gets no head: the limit is exclusive.
    const Case cases[] = {{12.0, false}, {13.0, true}, {40.0, true}};
    for (const Case& c : cases) {
        Canvas canvas = Blank(100, 100);
        const Point o{20, 50};
        const Point target{20 + c.length, 50};
        DrawMatchConnector(canvas, o, target);
        EXPECT_EQ(Touched(canvas, static_cast<long>(target.x) - 7, 53), c.head) << c.length;
        // This point on the connector's row is inked at each length, so a missing head cannot come
        // from nothing having been drawn.
        EXPECT_TRUE(Touched(canvas, static_cast<long>(target.x) - 5, 50)) << c.length;
    }
}

TEST(ReportText, GlyphsIncludingOAndTheRightEdge) {
    Canvas canvas = Blank(64, 10);
    DrawText(canvas, 1, 1, "ROLL", kInk);
    EXPECT_EQ(Rendered(canvas, 1, 1, 4),
              "####...###..#.....#.....\n"
              "#...#.#...#.#.....#.....\n"
              "#...#.#...#.#.....#.....\n"
              "####..#...#.#.....#.....\n"
              "#.#...#...#.#.....#.....\n"
              "#..#..#...#.#.....#.....\n"
              "#...#..###..#####.#####.\n");
    Canvas lower = Blank(64, 10);
    DrawText(lower, 1, 1, "roll", kInk);
    // Lower-case letters are drawn with the capital glyphs.
    EXPECT_EQ(TouchedPixels(lower), TouchedPixels(canvas));

    // A space advances four pixels, an unknown character six without ink.
    Canvas spaced = Blank(64, 10);
    DrawText(spaced, 0, 0, "1 1?1", kInk);
    EXPECT_TRUE(Touched(spaced, 2, 0));  // "1" top row: 04
    EXPECT_TRUE(Touched(spaced, 6 + 4 + 2, 0));
    // The third "1" starts at 6 + 4 + 6 + 6 = 22, and its top pixel is in column 2 of the cell, so
    // x = 24.
    EXPECT_TRUE(Touched(spaced, 6 + 4 + 6 + 6 + 2, 0));

    // Drawing stops once x reaches the width: 14 pixels hold two whole 8s
    // (17 pixels each) and the first two columns of a third (7 pixels).
    Canvas narrow = Blank(14, 8);
    // The 8s start at x = 0, 6 and 12; the fourth would start at 18 and is not drawn.
    DrawText(narrow, 0, 0, "8888", kInk);
    EXPECT_TRUE(Touched(narrow, 13, 0));
    EXPECT_EQ(TouchedPixels(narrow).size(), 2u * 17u + 7u);
}

TEST(ReportLayout, RingRadiusFollowsBrightness) {
    struct Case {
        float brighter;
        float radius;
    };
    // A smaller magnitude is brighter. The radius starts at 3 for a star at the first argument's
    // magnitude and stays at 24 from a difference of 6 to one of 9.
    const Case cases[] = {{0.0f, 3.0f}, {2.0f, 7.9f}, {6.0f, 24.0f}, {9.0f, 24.0f}};
    for (const Case& c : cases)
        EXPECT_NEAR(CatalogRingRadius(6.0f, 6.0f - c.brighter), c.radius, 0.05f) << c.brighter;
}

TEST(ReportLayout, ObservationSquareFollowsWidth) {
    // Width 20 gives half of it, 4 is raised to 5 and 80 is held at 25. Widths 0 and 0.5 give 6,
    // more than width 4 does.
    const double cases[][2] = {{0.0, 6.0}, {0.5, 6.0}, {4.0, 5.0}, {20.0, 10.0}, {80.0, 25.0}};
    for (const auto& c : cases) EXPECT_EQ(ObservationHalfSize(c[0]), c[1]) << c[0];
}

TEST(ReportLayout, GridStepFollowsTheFieldSize) {
    struct Case {
        double radius;
        double usedRadius;
        double step;
    };
    // The radius used is held between 0.05 and 180 degrees, and the step follows from that value
    // and not from the one passed in.
    const Case cases[] = {{10.0, 10.0, 5.0}, {30.0, 30.0, 10.0},   {120.0, 120.0, 15.0},
                          {0.01, 0.05, 0.1}, {400.0, 180.0, 15.0}, {1.0, 1.0, 0.5}};
    for (const Case& c : cases) {
        const GridLayout grid = ComputeGridLayout(c.radius);
        EXPECT_EQ(grid.radiusDeg, c.usedRadius) << c.radius;
        EXPECT_DOUBLE_EQ(grid.stepDeg, c.step) << c.radius;
        EXPECT_GE(grid.sampleDeg, 0.001);
        // Sampling must be fine against both radius and step, but not below 0.001. For radius
        // 0.05, 0.05 / 200 = 0.00025 is under that floor, so the sample must be exactly 0.001.
        EXPECT_LE(grid.sampleDeg,
                  std::max(0.001, std::min(grid.radiusDeg / 200.0, grid.stepDeg / 100.0)));
    }
}

}  // namespace
