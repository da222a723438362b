// The merge test of split tracks, the merge itself and the shape test.
#include <gtest/gtest.h>

#include <cmath>

#include "camera/meteor_post_process.h"
#include "camera_test_support.h"

namespace {

using MeteorPostProcess::ContinuesTrack;
using MeteorPostProcess::MeteorMergeInto;
using MeteorPostProcess::MeteorShapeReject;
using tw::camera_test::MakeMeteor;
using tw::camera_test::MeteorPtr;

// A held meteor from (0, 100) to (40, 100), 9.5 s to 10.0 s.
MeteorPtr Held() {
    return MakeMeteor(9.5, 0.5, 0, 100, 40, 100);
}

struct MergeCase {
    const char* name;
    double start;  // of the new meteor
    int x0, y0, x1, y1;
    bool merges;
};

TEST(MergeWindow, DecidesByGapBoxesAndContinuation) {
    // The held track ends at 10.0 s at (40, 100), moving along +x, so a start of 10.8 is a gap of
    // 0.8 s. At that gap the boxes no longer decide, and the new track must begin ahead and move
    // the same way: 100 px ahead passes, 200 px does not. A begin within 2 px of the end merges
    // even at a right angle, but touching does not help once the gap is 1.2 s.
    const MergeCase cases[] = {
        {"overlapping boxes 0.3 s later", 10.3, 44, 101, 60, 101, true},
        {"boxes 5 px apart 0.3 s later", 10.3, 50, 100, 70, 100, true},
        {"1.2 s later, even touching", 11.2, 41, 100, 60, 100, false},
        {"0.8 s later, 100 px along the direction", 10.8, 140, 100, 180, 100, true},
        {"0.8 s later, 200 px along the direction", 10.8, 240, 100, 280, 100, false},
        {"0.8 s later, 50 px away at a right angle", 10.8, 40, 150, 40, 190, false},
        {"0.8 s later, continuing but moving backwards", 10.8, 140, 100, 100, 100, false},
        {"begin within 2 px of the end, moving across", 10.9, 42, 100, 42, 160, true},
        {"began before the held one", 9.4, 41, 100, 60, 100, false},
    };
    for (const MergeCase& c : cases) {
        // The duration stays at 0.4 s, so the cases differ only in start time and end points.
        const MeteorPtr next = MakeMeteor(c.start, 0.4, c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(ContinuesTrack(*Held(), *next), c.merges) << c.name;
    }
}

TEST(MergeWindow, BoxesAreComparedOnlyWithinHalfASecond) {
    // Boxes that overlap, but the new track starts 0.6 s later at right angles
    // 30 px away: only the continuation test applies, and it refuses.
    MeteorPtr held = Held();
    // Only the box is widened; the end point stays at (40, 100), which keeps the new track's begin
    // 30 px away while its box lies inside this one.
    held->box = Simd::Rectangle<long>(0, 0, 200, 200);
    const MeteorPtr next = MakeMeteor(10.6, 0.4, 40, 130, 40, 180);
    EXPECT_FALSE(ContinuesTrack(*held, *next));
    // Moving the start alone cuts the gap from 0.6 s to 0.4 s. The overlapping boxes now suffice,
    // although direction and distance are unchanged.
    next->eventTime = 10.4;
    EXPECT_TRUE(ContinuesTrack(*held, *next));
}

TEST(MergeInto, ExtendsTheHeldMeteor) {
    MeteorPtr dst = Held();
    dst->frames = {
        std::make_shared<Simd::Motion::twFrame>(4, 4, Simd::Motion::twFrame::View::Gray8)};
    MeteorPtr src = MakeMeteor(10.3, 0.7, 44, 101, 80, 130);
    src->frames = {
        std::make_shared<Simd::Motion::twFrame>(4, 4, Simd::Motion::twFrame::View::Gray8)};
    // Kept so that the check below can compare pointers: the merged meteor must share this very
    // frame, not hold a copy of it.
    const auto src_frame = src->frames[0];

    MeteorMergeInto(*dst, *src);

    EXPECT_EQ(dst->beginX, 0);
    EXPECT_EQ(dst->beginY, 100);
    EXPECT_EQ(dst->endX, 80);
    EXPECT_EQ(dst->endY, 130);
    EXPECT_DOUBLE_EQ(dst->eventTime, 9.5);
    // The new end is 10.3 + 0.7 = 11.0 s, and 11.0 - 9.5 = 1.5 s. The 0.3 s gap counts as part of
    // the duration, so adding 0.5 and 0.7 would be wrong.
    EXPECT_DOUBLE_EQ(dst->duration, 1.5);
    // Two samples from each meteor, with those of the source appended; index 2 is therefore the
    // source's first sample.
    ASSERT_EQ(dst->track.size(), 4u);
    EXPECT_EQ(dst->track[2].centre.x, 44);
    ASSERT_EQ(dst->frames.size(), 2u);
    EXPECT_EQ(dst->frames[1], src_frame);
    // The union of both boxes: 2 px before the smallest coordinates (0, 100) and 3 px past the
    // largest (80, 130).
    EXPECT_EQ(dst->box, Simd::Rectangle<long>(-2, 98, 83, 133));
    // Length is measured straight from the first begin (0, 100) to the last end (80, 130), not as
    // the sum of the two parts.
    EXPECT_DOUBLE_EQ(dst->length, std::hypot(80.0, 30.0));
    EXPECT_DOUBLE_EQ(dst->speed, dst->length / 1.5);
    // The source must keep its samples and frame, since merging only reads from it.
    EXPECT_EQ(src->track.size(), 2u);
    EXPECT_EQ(src->frames.size(), 1u);
}

TEST(MergeInto, ZeroDurationGivesZeroSpeed) {
    MeteorPtr dst = MakeMeteor(5.0, 0.0, 0, 0, 0, 0);
    // This meteor ends at 4.0 + 1.0 = 5.0 s, exactly when the other one starts, so the merged
    // duration is 0 although the end has moved by 10 px. Dividing by it would give an infinite
    // speed; 0 is expected instead.
    MeteorPtr src = MakeMeteor(4.0, 1.0, 0, 0, 10, 0);
    MeteorMergeInto(*dst, *src);
    EXPECT_DOUBLE_EQ(dst->duration, 0.0);
    EXPECT_DOUBLE_EQ(dst->speed, 0.0);
}

// A track through the given centres.
MeteorPtr Track(const std::vector<std::pair<long, long>>& centres) {
    // The list must not be empty, as front() and back() are read here. They set the begin and end
    // points to match the first and last sample.
    MeteorPtr meteor = MakeMeteor(
        0.0, 1.0, static_cast<int>(centres.front().first), static_cast<int>(centres.front().second),
        static_cast<int>(centres.back().first), static_cast<int>(centres.back().second));
    // MakeMeteor supplies samples of its own, which would otherwise precede the given centres.
    meteor->track.clear();
    for (const auto& [x, y] : centres) {
        Simd::Motion::TPoint point;
        point.centre = Simd::Point<long>(x, y);
        meteor->track.push_back(point);
    }
    return meteor;
}

std::vector<std::pair<long, long>> Straight(int n, long step) {
    std::vector<std::pair<long, long>> centres;
    for (int i = 0; i < n; ++i) centres.emplace_back(i * step, 0);
    return centres;
}

// Out and back along x in steps of `step`: a path of 6 steps, three times its
// displacement of 2 steps.
std::vector<std::pair<long, long>> Winding(long step) {
    // The repeated last point adds no path but brings the count to eight samples; the seven-sample
    // case below is too short to be judged at all.
    return {{0, 0},        {step, 0}, {2 * step, 0}, {3 * step, 0},
            {2 * step, 0}, {step, 0}, {2 * step, 0}, {2 * step, 0}};
}

struct ShapeCase {
    const char* name;
    std::vector<std::pair<long, long>> centres;
    bool rejected;
};

TEST(ShapeTest, RejectsWindingAndZigzagTracks) {
    // Most shapes come in pairs on either side of a limit. Winding needs a long enough path: steps
    // of 10 px give 60 px and are rejected, steps of 9 px give 54 px and pass. A bow is judged by
    // its sideways deviation, where 20 px exceeds the limit of 12 px and 10 px does not. The
    // closed track has zero displacement, so path divided by displacement has no finite value, and
    // it must be kept.
    const ShapeCase cases[] = {
        {"a straight track", Straight(10, 30), false},
        {"7 winding samples are too few to judge",
         {{0, 0}, {20, 0}, {40, 0}, {60, 0}, {40, 0}, {20, 0}, {40, 0}},
         false},
        {"winding 3 over a path of 60 px", Winding(10), true},
        {"winding 3 over a path of 54 px", Winding(9), false},
        {"zigzag of 10 px to both sides over 200 px",
         {{0, 0}, {25, 10}, {50, -10}, {75, 10}, {100, -10}, {125, 10}, {150, -10}, {200, 0}},
         true},
        {"zigzag of 10 px to both sides over 90 px",
         {{0, 0}, {10, 10}, {20, -10}, {30, 10}, {40, -10}, {50, 10}, {60, -10}, {90, 0}},
         false},
        {"one-sided bow of 20 px over 300 px",
         {{0, 0}, {40, 10}, {80, 15}, {120, 20}, {160, 20}, {200, 15}, {250, 10}, {300, 0}},
         true},
        {"one-sided bow of 10 px over 300 px",
         {{0, 0}, {40, 5}, {80, 8}, {120, 10}, {160, 10}, {200, 8}, {250, 5}, {300, 0}},
         false},
        {"ending where it began (no displacement)",
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {2, 1}, {1, 1}, {0, 0}},
         false},
    };
    for (const ShapeCase& c : cases)
        EXPECT_EQ(MeteorShapeReject(*Track(c.centres)), c.rejected) << c.name;
}

TEST(ShapeTest, LimitsScaleWithTheFrameDiagonal) {
    // A bow of 20 px over 300 px is rejected at 1920 × 1080; on a 3840 × 2160
    // frame the limits double (lateral limit 24 px, displacement threshold
    // 560 px) and the same track passes.
    const std::vector<std::pair<long, long>> bow = {{0, 0},    {40, 10},  {80, 15},  {120, 20},
                                                    {160, 20}, {200, 15}, {250, 10}, {300, 0}};
    const MeteorPtr small = Track(bow);
    // The leading null entry checks that the size is taken from a frame that exists. This frame is
    // below the 1920 × 1080 reference, and the bow already exceeds the limits there, 12 px and 280
    // px.
    small->frames = {nullptr, std::make_shared<Simd::Motion::twFrame>(
                                  640, 360, Simd::Motion::twFrame::View::Gray8)};
    EXPECT_TRUE(MeteorShapeReject(*small));
    const MeteorPtr large = Track(bow);
    large->frames = {nullptr, std::make_shared<Simd::Motion::twFrame>(
                                  3840, 2160, Simd::Motion::twFrame::View::Gray8)};
    // Both doubled limits now spare the track: 20 px is under 24 px, and 300 px is under 560 px.
    EXPECT_FALSE(MeteorShapeReject(*large));
    // Winding 3 over 60 px passes at scale 2, which asks for 120 px.
    const MeteorPtr winding = Track(Winding(10));
    winding->frames = {
        std::make_shared<Simd::Motion::twFrame>(3840, 2160, Simd::Motion::twFrame::View::Gray8)};
    EXPECT_FALSE(MeteorShapeReject(*winding));
}

}  // namespace
