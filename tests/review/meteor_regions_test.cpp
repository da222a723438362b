// The detector's region of a meteor and the region the preview outlines.
#include "ui/review/meteor_regions.h"

#include <gtest/gtest.h>

namespace {

using Meteor = Simd::Motion::Meteor;

// A meteor with only its track end points (its box stays the empty union).
Meteor Track(int x0, int y0, int x1, int y1) {
    Meteor m;
    m.beginX = x0;
    m.beginY = y0;
    m.endX = x1;
    m.endY = y1;
    return m;
}

Meteor Boxed(long left, long top, long right, long bottom) {
    // The 5 by 5 track is a decoy: grown by 20 and clamped at 0 it would give {0, 0, 25, 25}, so a
    // case that expects the box cannot pass by way of the track.
    Meteor m = Track(0, 0, 5, 5);
    m.box = Simd::Rectangle<long>(left, top, right, bottom);
    return m;
}

TEST(MeteorRegions, DetectorRegionGrowsTheTrackAndFitsItIntoThePicture) {
    struct Case {
        const char* name;
        Meteor meteor;
        int width, height;
        MeteorRect expected;
    };
    // The track's bounds grow by 20 pixels on each side, whichever end comes first: 100 - 20 = 80,
    // 150 + 20 = 170, 130 + 20 = 150. A track without extent on one axis yields the whole picture
    // instead. Clamping holds left and top to at most width - 1 and height - 1, so a box wholly
    // outside still gives {639, 479, 640, 480} and not an empty region.
    const Case cases[] = {
        {"track in a large picture", Track(100, 100, 150, 130), 640, 480, {80, 80, 170, 150}},
        {"track in a small picture", Track(100, 100, 150, 130), 120, 120, {80, 80, 120, 120}},
        {"reversed track", Track(150, 130, 100, 100), 640, 480, {80, 80, 170, 150}},
        {"track along a row: the whole picture", Track(10, 50, 90, 50), 640, 480, {0, 0, 640, 480}},
        {"track along a column: the whole picture", Track(50, 10, 50, 90), 64, 48, {0, 0, 64, 48}},
        {"near the corner: clamped at 0", Track(5, 5, 30, 40), 640, 480, {0, 0, 50, 60}},
        {"a valid box wins over the track", Boxed(10, 20, 30, 40), 640, 480, {10, 20, 30, 40}},
        {"no picture size: not clamped", Track(5, 5, 30, 40), 0, 0, {-15, -15, 50, 60}},
        {"box beyond the picture keeps one pixel",
         Boxed(700, 500, 800, 600),
         640,
         480,
         {639, 479, 640, 480}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compute_detector_rect_from_meteor(c.meteor, c.width, c.height), c.expected)
            << c.name;
}

TEST(MeteorRegions, PreviewTakesTheClassifierBoxOnlyWhenItAgreesWithTheDetector) {
    const Meteor meteor = Boxed(100, 100, 200, 200);
    // The edges go in as left, top, right, bottom; tests with label 1 are the ones where the
    // classifier box may win.
    const auto extra = [](int label, int l, int t, int r, int b) {
        MeteorExtra e;
        e.yolo_label = label;
        e.rect_left = l;
        e.rect_top = t;
        e.rect_right = r;
        e.rect_bottom = b;
        return e;
    };
    struct Case {
        const char* name;
        MeteorExtra extra;
        MeteorRect expected;
    };
    // The expected {100, 100, 200, 200} is the fallback to the detector's box. Overlap needs a
    // shared area, so a box starting at x = 200, where the detector's ends, does not count. An
    // accepted box is cut to the picture only, not to the detector's region: 900 becomes 640 and
    // 480 although the detector's box ends at 200.
    const Case cases[] = {
        {"meteor box inside the detector region",
         extra(1, 120, 130, 150, 160),
         {120, 130, 150, 160}},
        {"meteor box apart from it", extra(1, 300, 300, 350, 350), {100, 100, 200, 200}},
        {"only touching counts as apart", extra(1, 200, 100, 250, 200), {100, 100, 200, 200}},
        {"not a meteor", extra(0, 120, 130, 150, 160), {100, 100, 200, 200}},
        {"unclassified", extra(-1, 120, 130, 150, 160), {100, 100, 200, 200}},
        {"empty classifier box", extra(1, 150, 150, 150, 160), {100, 100, 200, 200}},
        {"classifier box clamped to the picture",
         extra(1, 150, 150, 900, 900),
         {150, 150, 640, 480}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compute_rect_from_meteor(meteor, &c.extra, 640, 480), c.expected) << c.name;
    // A meteor that has no classification row at all is passed as a null pointer and falls back in
    // the same way.
    EXPECT_EQ(compute_rect_from_meteor(meteor, nullptr, 640, 480),
              (MeteorRect{100, 100, 200, 200}));
}

}  // namespace
