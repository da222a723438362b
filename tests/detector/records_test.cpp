// The records the detector shares with the rest of the program, and the two
// rules that belong to the settings themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Model;
using Simd::Motion::Options;

// The values pinned here are what a reader sees for any field that detection has not filled in: -1
// stands in the id, shower state and shower number.
TEST(DetectorRecords, FreshMeteorCarriesItsDefaults) {
    const Meteor meteor;
    EXPECT_EQ(meteor.magnitude, 99.0);
    EXPECT_EQ(meteor.id, -1);
    EXPECT_EQ(meteor.showerState, -1);
    EXPECT_EQ(meteor.showerIauNo, -1);
    EXPECT_TRUE(meteor.monotonic);
    EXPECT_FALSE(meteor.bboxCompact);
    // The box starts inside out, left above right and top above bottom, so it holds no pixel.
    // Growing it by minimum and maximum replaces these extremes with the first rectangle's own
    // edges; a start of 0 would pull the box to the image corner.
    EXPECT_GT(meteor.box.left, meteor.box.right);
    EXPECT_GT(meteor.box.top, meteor.box.bottom);
    EXPECT_EQ(meteor.box.left, 2147483647L);
    EXPECT_EQ(meteor.box.right, -2147483647L);
}

TEST(DetectorRecords, FrameOwnsAnAlignedImage) {
    const auto fromSizes = std::make_shared<twFrame>(size_t(101), size_t(7), View::Gray8);
    const auto fromInts = std::make_shared<twFrame>(101, 7, View::Gray8);
    // The size_t and int constructors must build the same frame, so both go through one set of
    // checks.
    for (const auto& frame : {fromSizes, fromInts}) {
        EXPECT_EQ(frame->gray.width, 101u);
        EXPECT_EQ(frame->gray.height, 7u);
        // Rows are padded to the SIMD alignment, so code must step by stride and not by width:
        // with an alignment of 32, for example, 101 bytes of pixels take a stride of 128.
        EXPECT_EQ(frame->gray.stride % static_cast<ptrdiff_t>(SimdAlignment()), 0);
        EXPECT_GE(frame->gray.stride, 101);
        EXPECT_NE(frame->gray.data, nullptr);
        EXPECT_EQ(frame->time, 0);
        EXPECT_FALSE(frame->color);
        EXPECT_FALSE(frame->bundle);
    }
    // 99 is cast in to get a format the image cannot lay out. Construction still succeeds, but
    // leaves a zero stride and null data, so the data pointer tells whether there are pixels.
    const auto unknown = std::make_shared<twFrame>(8, 8, static_cast<View::Format>(99));
    EXPECT_EQ(unknown->gray.stride, 0);
    EXPECT_EQ(unknown->gray.data, nullptr);
}

TEST(DetectorRecords, ShortPolygonMeansWholeFrame) {
    const std::vector<Simd::Point<double>> whole = Model::WholeFrame();
    // Zero, one or two points enclose no area, so the constructor puts the whole-frame polygon in
    // their place; three points are the first count kept as given.
    for (size_t points = 0; points < 3; ++points) {
        const std::vector<Simd::Point<double>> roi(points, Simd::Point<double>(0.5, 0.5));
        const Model model(Simd::Point<double>(0.005, 0.005), roi);
        EXPECT_EQ(model.roi, whole) << points << " points";
        EXPECT_EQ(model.mask.data, nullptr);
    }
    const std::vector<Simd::Point<double>> triangle{{0, 0}, {1, 0}, {0, 1}};
    EXPECT_EQ(Model(Simd::Point<double>(), triangle).roi, triangle);
}

TEST(DetectorRecords, OnlyAGreyMaskIsKept) {
    View grey(4, 3, View::Gray8);
    FillRect(grey, Rect(0, 0, 4, 3), 7);
    const Model fromGrey(Simd::Point<double>(), grey);
    EXPECT_TRUE(fromGrey.roi.empty());
    ASSERT_NE(fromGrey.mask.data, nullptr);
    // A different data pointer shows that the model holds its own copy of the pixels, so later
    // changes to the caller's mask do not reach it.
    EXPECT_NE(fromGrey.mask.data, grey.data);
    EXPECT_EQ(fromGrey.mask.width, 4u);
    // This is the last pixel, row 2 and column 3, addressed with the copy's own stride.
    EXPECT_EQ(fromGrey.mask.data[2 * fromGrey.mask.stride + 3], 7);

    const View colour(4, 3, View::Bgr24);
    const View empty;
    for (const View* mask : {&colour, &empty}) {
        const Model model(Simd::Point<double>(), *mask);
        EXPECT_EQ(model.roi, Model::WholeFrame());
        EXPECT_EQ(model.mask.data, nullptr);
    }
}

TEST(DetectorRecords, AssignmentKeepsTheTargetMaskWhenTheSourceHasNone) {
    View grey(4, 3, View::Gray8);
    FillRect(grey, Rect(0, 0, 4, 3), 9);
    Model target(Simd::Point<double>(), grey);
    // The source has a polygon but no mask. Assignment takes over its size and polygon and leaves
    // the target's mask alone, so the target ends up with both the whole-frame polygon and the old
    // pixels of value 9.
    target = Model(Simd::Point<double>(0.2, 0.3), std::vector<Simd::Point<double>>());
    EXPECT_EQ(target.size.x, 0.2);
    EXPECT_EQ(target.roi, Model::WholeFrame());
    ASSERT_NE(target.mask.data, nullptr);
    EXPECT_EQ(target.mask.data[0], 9);

    View other(2, 2, View::Gray8);
    FillRect(other, Rect(0, 0, 2, 2), 5);
    // A source that has a mask does replace the target's, dimensions included: 4 x 3 becomes 2 x
    // 2.
    target = Model(Simd::Point<double>(), other);
    EXPECT_EQ(target.mask.width, 2u);
    EXPECT_EQ(target.mask.data[0], 5);
}

TEST(DetectorRecords, SetOptionsDerivesTheLinkAngleCosine) {
    const struct {
        float degrees;
        float cos2;
    } cases[] = {{30, 0.75f}, {90, 0}, {0, 1}, {60, 0.25f}};
    for (const auto& c : cases) {
        Detector detector;
        Options options;
        options.LinkAngleThreshold = c.degrees;
        // No squared cosine can be 123, so the check below passes only if SetOptions works the
        // value out from the angle, as in cos(30°)² = 0.75.
        options.LinkAngleCos2 = 123;
        EXPECT_TRUE(detector.SetOptions(options));
        EXPECT_NEAR(detector.options.LinkAngleCos2, c.cos2, 1e-6) << c.degrees;
    }
}

TEST(DetectorRecords, PendingLimitClampsThePositiveFiniteDuration) {
    // Positive finite durations are clamped to 1..60 seconds, so 0.5 gives 1 and 100 gives 60.
    // Zero, negative, infinite and NaN durations give 0.
    const struct {
        double duration;
        double limit;
    } cases[] = {{0.5, 1},
                 {0, 0},
                 {-3, 0},
                 {std::numeric_limits<double>::infinity(), 0},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {100, 60},
                 {10, 10}};
    for (const auto& c : cases) {
        Options options;
        options.DurationLimit = c.duration;
        EXPECT_EQ(Simd::Motion::PendingTimeLimit(options), c.limit) << c.duration;
    }
}

TEST(DetectorRecords, SetOptionsWarnsAboutAClampedPendingLimitButKeepsTheSetting) {
    const struct {
        double duration;
        const char* warning;
    } cases[] = {
        {std::numeric_limits<double>::infinity(),
         "Builtin pending disabled because timeLimit is non-finite"},
        {std::numeric_limits<double>::quiet_NaN(),
         "Builtin pending disabled because timeLimit is non-finite"},
        {0.5, "Builtin pending timeLimit 0.500s clamped to 1s"},
        {75, "Builtin pending timeLimit 75.000s clamped to 60s"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Detector detector;
        Options options;
        options.DurationLimit = c.duration;
        detector.SetOptions(options);
        EXPECT_EQ(log.Count(c.warning), 1u) << c.warning;
        // The clamp goes into the log, not into the stored setting. NaN is unequal even to itself,
        // so its row passes through the isnan test instead.
        EXPECT_TRUE(detector.options.DurationLimit == c.duration || std::isnan(c.duration));
    }
    LogCapture quiet;
    Detector detector;
    detector.SetOptions(Options());
    // The two warnings above share this prefix, so a count of zero rules out both.
    EXPECT_EQ(quiet.Count("Builtin pending"), 0u);
}

}  // namespace
