#include <Simd/Simd.h>
#include <gtest/gtest.h>

namespace {

using Rect = Simd::Rectangle<long>;
using PointL = Simd::Point<long>;

TEST(ImagePoint, ArithmeticAndComparison) {
    const PointL a(3, -4);
    const PointL b(10, 20);
    EXPECT_EQ(a + b, PointL(13, 16));
    EXPECT_EQ(b - a, PointL(7, 24));
    EXPECT_NE(a, b);
    EXPECT_EQ(Simd::Point<double>(), Simd::Point<double>(0.0, 0.0));
    // Sizes arrive as size_t; points take any arithmetic type.
    const size_t width = 1920;
    EXPECT_EQ(PointL(width, 1080u).x, 1920);
    EXPECT_EQ(PointL(Simd::Point<double>(2.9, -2.9)), PointL(2, -2));
    static_assert(sizeof(PointL::x) == 8, "coordinates are 64-bit");
}

TEST(ImageRectangle, SizeAndEmptiness) {
    const struct {
        Rect rect;
        long width, height;
        bool empty;
    } cases[] = {
        {Rect(0, 0, 10, 5), 10, 5, false},
        {Rect(2, 3, 3, 4), 1, 1, false},
        {Rect(2, 3, 2, 9), 0, 6, true},
        {Rect(2, 3, 9, 3), 7, 0, true},
        {Rect(5, 5, 1, 9), -4, 4, true},
        {Rect(2147483647, 2147483647, -2147483647, -2147483647), -4294967294, -4294967294, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rect.Width(), c.width);
        EXPECT_EQ(c.rect.Height(), c.height);
        EXPECT_EQ(c.rect.Empty(), c.empty);
    }
}

TEST(ImageRectangle, UnionTakesTheOtherWhenEmptyAndIgnoresEmptyOperands) {
    const Rect emptyUnion(2147483647, 2147483647, -2147483647, -2147483647);
    const struct {
        Rect a, b, expected;
    } cases[] = {
        {Rect(0, 0, 2, 2), Rect(5, 1, 7, 9), Rect(0, 0, 7, 9)},
        {emptyUnion, Rect(5, 1, 7, 9), Rect(5, 1, 7, 9)},
        {Rect(0, 0, 2, 2), Rect(8, 8, 8, 20), Rect(0, 0, 2, 2)},  // zero-width operand adds nothing
        {emptyUnion, Rect(8, 8, 8, 20), Rect(8, 8, 8, 20)},  // but starts an empty union unchanged
        {Rect(-5, -5, -1, -1), Rect(1, 1, 3, 3), Rect(-5, -5, 3, 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a | c.b, c.expected);
        Rect accumulated = c.a;
        accumulated |= c.b;
        EXPECT_EQ(accumulated, c.expected);
    }
}

TEST(ImageRectangle, IntersectionWideningAndShift) {
    EXPECT_EQ(Rect(0, 0, 10, 10) & Rect(5, -3, 20, 4), Rect(5, 0, 10, 4));
    EXPECT_EQ(Rect(0, 0, 10, 10) & Rect(10, 0, 20, 10), Rect());  // touching edges do not intersect
    EXPECT_EQ(Rect(4, 5, 6, 7).AddBorder(8), Rect(-4, -3, 14, 15));
    EXPECT_EQ(Rect(4, 5, 6, 7).AddBorder(-1), Rect(5, 6, 5, 6));
    EXPECT_EQ(Rect(4, 5, 6, 7).Shift(-4, 10), Rect(0, 15, 2, 17));
    EXPECT_EQ(Rect(4, 5, 6, 7).Shifted(PointL(1, 1)), Rect(5, 6, 7, 8));
}

TEST(ImageRectangle, OverlapIsTheLiteralComparisonIncludingDegenerateBoxes) {
    const struct {
        Rect a, b;
        bool overlaps;
    } cases[] = {
        {Rect(0, 0, 10, 10), Rect(5, 5, 15, 15), true},
        {Rect(0, 0, 10, 10), Rect(2, 2, 3, 3), true},      // containment
        {Rect(0, 0, 10, 10), Rect(10, 0, 20, 10), false},  // touching on the right
        {Rect(0, 0, 10, 10), Rect(0, 10, 10, 20), false},  // touching below
        {Rect(0, 0, 10, 10), Rect(11, 11, 20, 20), false},
        // Degenerate boxes: an inverted box whose sides lie on either side of
        // the other box makes both comparisons of an axis false, which the
        // literal test counts as agreement. The empty-union sentinel therefore
        // overlaps every box, also after widening.
        {Rect(0, 0, 10, 10), Rect(2147483647, 2147483647, -2147483647, -2147483647), true},
        {Rect(0, 0, 10, 10), Rect(2147483647, 2147483647, -2147483647, -2147483647).AddBorder(8),
         true},
        {Rect(0, 0, 10, 10), Rect(50, 0, -5, 10), true},
        {Rect(0, 0, 10, 10), Rect(50, 50, 40, 40), false},  // inverted but wholly beside
        {Rect(3, 3, 3, 3), Rect(3, 3, 3, 3), true},         // two zero-size boxes at one point
        {Rect(0, 0, 10, 10), Rect(5, 5, 5, 5), true},       // a point inside
        {Rect(0, 0, 10, 10), Rect(10, 5, 10, 6), false},    // a zero-width box on the right edge
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps)
            << c.b.left << "," << c.b.top << "," << c.b.right << "," << c.b.bottom;
        EXPECT_EQ(c.b.Overlaps(c.a), c.overlaps);
    }
}

TEST(ImageRectangle, ContainsIncludesLeftTopAndExcludesRightBottom) {
    const Rect r(10, 20, 30, 40);
    const struct {
        Simd::Point<double> p;
        bool inside;
    } cases[] = {
        {{10, 20}, true},  {{29, 39}, true},   {{29.9, 39.9}, true}, {{30, 20}, false},
        {{10, 40}, false}, {{9.5, 25}, false}, {{-1, -1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(r.Contains(c.p), c.inside) << c.p.x << "," << c.p.y;
    EXPECT_TRUE(r.Contains(PointL(15, 25)));
    EXPECT_FALSE(Rect(5, 5, 5, 5).Contains(PointL(5, 5)));
}

}  // namespace
