// The thresholded difference image: thresholds, accumulation over frames,
// adaptive block thresholds, the region of interest, and suppression of
// pixels that fire frame after frame.
#include <gtest/gtest.h>

#include <set>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Model;
using Simd::Motion::Options;

const Rect kBlock(20, 20, 25, 25);

bool BlockFires(const Detector& detector) {
    const View& diff = detector.scene.diff;
    return diff.data[22 * diff.stride + 22] != 0;
}

Stream SmallStream(std::function<void(int, View&)> draw) {
    Stream stream;
    stream.width = 64;
    stream.height = 48;
    stream.background = 0;
    stream.draw = std::move(draw);
    return stream;
}

TEST(DetectorDifference, ThresholdIsExclusiveAndClampedToTheByteRange) {
    const struct {
        int change;
        int threshold;
        bool fires;
    } cases[] = {
        {16, 15, true},    {15, 15, false},
        {100, 300, false},  // a threshold above 255 passes nothing
        {1, -5, true},      // a negative one passes every change
        {255, 255, false},
    };
    for (const auto& c : cases) {
        Detector detector;
        Options options;
        options.brightThreshold = c.threshold;
        detector.SetOptions(options);
        const Stream stream = SmallStream([&](int frame, View& view) {
            if (frame == 1) FillRect(view, kBlock, static_cast<uint8_t>(c.change));
        });
        Feed(detector, stream, 0);
        Feed(detector, stream, 1);
        EXPECT_EQ(BlockFires(detector), c.fires) << c.change << " vs " << c.threshold;
    }
}

TEST(DetectorDifference, AccumulationKeepsAChangeForTheRestOfItsCycle) {
    const struct {
        int accumFrames;
        bool beforeBinarize;
        int appears;
        std::set<int> firing;
    } cases[] = {
        {2, true, 3, {3, 4}}, {2, true, 4, {4}},    {2, false, 3, {3, 4}},
        {1, true, 3, {3}},    {3, true, 2, {2, 3}},
    };
    for (const auto& c : cases) {
        Detector detector;
        Options options;
        options.AccumFrames = c.accumFrames;
        options.AccumBeforeBinarize = c.beforeBinarize;
        detector.SetOptions(options);
        const Stream stream = SmallStream([&](int frame, View& view) {
            if (frame >= c.appears) FillRect(view, kBlock, 200);
        });
        std::set<int> firing;
        for (int k = 0; k < 8; ++k) {
            Feed(detector, stream, k);
            if (BlockFires(detector)) firing.insert(k);
        }
        EXPECT_EQ(firing, c.firing) << "accumFrames " << c.accumFrames << " appears " << c.appears;
    }
}

TEST(DetectorDifference, PixelsOutsideTheRegionOfInterestNeverFire) {
    View mask(64, 48, View::Gray8);
    FillRect(mask, Rect(0, 0, 64, 48), 0);
    FillRect(mask, Rect(0, 0, 32, 48), 255);
    Detector detector;
    detector.roiModel = Model(Simd::Point<double>(), mask);
    const Stream stream = SmallStream([](int frame, View& view) {
        if (frame == 1) {
            FillRect(view, Rect(10, 10, 15, 15), 200);
            FillRect(view, Rect(40, 10, 45, 15), 200);
        }
    });
    Feed(detector, stream, 0);
    Feed(detector, stream, 1);
    const View& diff = detector.scene.diff;
    EXPECT_EQ(diff.data[12 * diff.stride + 12], 255);
    EXPECT_EQ(diff.data[12 * diff.stride + 42], 0);
}

TEST(DetectorDifference, AdaptiveThresholdsFollowTheBlockStatisticsEveryTenthFrame) {
    Detector detector;
    Options options;
    options.AdaptiveThreshK = 3;
    options.HitAccumIncrement = 0;
    detector.SetOptions(options);
    // The whole picture flickers by 50: a uniform difference whose block
    // threshold becomes 50 once the statistics are taken.
    const Stream stream = SmallStream(
        [](int frame, View& view) { FillRect(view, Rect(0, 0, 64, 48), frame % 2 ? 60 : 10); });
    Feed(detector, stream, 0);
    for (int k = 1; k <= 9; ++k) {
        Feed(detector, stream, k);
        EXPECT_TRUE(BlockFires(detector)) << k;
        EXPECT_EQ(detector.scene.blockThresholds.at(0), 15);
    }
    Feed(detector, stream, 10);
    EXPECT_EQ(detector.scene.blockThresholds.at(0), 50);
    EXPECT_FALSE(BlockFires(detector));
}

TEST(DetectorDifference, PixelFiringEveryFrameIsSuppressedOnceItsHitsReachTheLimit) {
    const struct {
        int start;               // frame of the first firing
        int suppressedAtFiring;  // 1-based
    } cases[] = {
        {1, 12},   // 12 x 8 = 96 reaches the limit
        {20, 13},  // the decay at frame 25 costs one more firing
    };
    for (const auto& c : cases) {
        Detector detector;
        const Stream stream = SmallStream([&](int frame, View& view) {
            if (frame >= c.start && (frame - c.start) % 2 == 0) FillRect(view, kBlock, 200);
        });
        for (int k = 0; k < c.start; ++k) Feed(detector, stream, k);
        for (int firing = 1; firing <= c.suppressedAtFiring; ++firing) {
            Feed(detector, stream, c.start + firing - 1);
            EXPECT_EQ(BlockFires(detector), firing < c.suppressedAtFiring)
                << "start " << c.start << " firing " << firing;
        }
    }
}

TEST(DetectorDifference, DecayIntervalBelowOneDecaysEveryFrame) {
    for (int interval : {0, -3}) {
        Detector detector;
        Options options;
        options.HitAccumDecay = 8;
        options.HitAccumDecayInterval = interval;
        detector.SetOptions(options);
        const Stream stream = SmallStream([](int frame, View& view) {
            if (frame % 2) FillRect(view, kBlock, 200);
        });
        Feed(detector, stream, 0);
        for (int k = 1; k <= 30; ++k) {
            Feed(detector, stream, k);
            EXPECT_TRUE(BlockFires(detector)) << "interval " << interval << " frame " << k;
        }
    }
}

}  // namespace
