// The thresholded difference image: thresholds, accumulation over frames,
// adaptive block thresholds, the region of interest, and suppression of
// pixels that fire frame after frame; and the row-by-row sweep against the
// same stages done one whole image after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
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

// The difference as a chain of whole-image stages, one after the other: the
// plain form of what the detector does row by row. It keeps its own counts
// and images and reads only the calibration (blocks, region of interest) of
// the detector it follows.
class WholeImageDifference {
  public:
    WholeImageDifference(const Options& options, size_t width, size_t height)
        : options_(options),
          width_(width),
          height_(height),
          accum_(width * height, 0),
          hits_(width * height, 0) {}

    // The difference of `current` against `previous` (both packed, `width`
    // bytes a row); empty for the first frame.
    std::vector<uint8_t> Next(const Detector& detector, const std::vector<uint8_t>& previous,
                              const std::vector<uint8_t>& current) {
        const size_t size = width_ * height_;
        std::vector<uint8_t> diff(size, 0);
        const auto& roiMask = detector.scene.model.roiMask;
        for (size_t i = 0; i < size; ++i) {
            diff[i] = static_cast<uint8_t>(std::abs(current[i] - previous[i]));
            if (options_.DifferenceRoiMaskEnable && !roiMask.empty())
                diff[i] &= roiMask[0].data[i / width_ * roiMask[0].stride + i % width_];
        }
        const auto& blocks = detector.scene.model.thresholdBlocks;
        if (options_.AdaptiveThreshK > 0 && !blocks.empty()) {
            if (thresholds_.size() != blocks.size())
                thresholds_.assign(blocks.size(), options_.brightThreshold);
            if (blockCount_++ >= 9) {
                blockCount_ = 0;
                for (size_t j = 0; j < blocks.size(); ++j)
                    thresholds_[j] = Threshold(diff, blocks[j]);
            }
        }
        const bool accumulate = options_.AccumFrames >= 2;
        if (accumulate && options_.AccumBeforeBinarize) Accumulate(diff);
        std::vector<uint8_t> median(size);
        SimdMedianFilterRhomb3x3(diff.data(), width_, width_, height_, 1, median.data(), width_);
        diff.swap(median);
        if (!thresholds_.empty()) {
            for (size_t j = 0; j < blocks.size(); ++j)
                Binarize(diff, blocks[j].rect,
                         static_cast<uint8_t>(std::clamp(thresholds_[j], 0, 255)));
        } else {
            Binarize(diff, Rect(0, 0, static_cast<long>(width_), static_cast<long>(height_)),
                     static_cast<uint8_t>(std::clamp(options_.brightThreshold, 0, 255)));
        }
        if (accumulate && !options_.AccumBeforeBinarize) Accumulate(diff);
        if (options_.HitAccumIncrement > 0) {
            const int increment = std::min(options_.HitAccumIncrement, 255);
            const bool decay = ++decayCount_ >= std::max(options_.HitAccumDecayInterval, 1);
            if (decay) decayCount_ = 0;
            const int suppress = std::clamp(options_.HitSuppressThreshold, 1, 255);
            for (size_t i = 0; i < size; ++i) {
                int count = std::min(hits_[i] + (diff[i] > 0 ? increment : 0), 255);
                if (decay) count = std::max(count - std::clamp(options_.HitAccumDecay, 0, 255), 0);
                hits_[i] = static_cast<uint8_t>(count);
                if (count > suppress - 1) diff[i] = 0;
            }
        }
        return diff;
    }

  private:
    int Threshold(const std::vector<uint8_t>& diff, const Detector::ThresholdBlock& block) const {
        if (block.roiPixels == 0) return 255;
        double sum = 0;
        double squareSum = 0;
        ForEachIn(block.rect, [&](size_t i) {
            sum += diff[i];
            squareSum += static_cast<double>(diff[i]) * diff[i];
        });
        const double n = block.roiPixels;
        const double mean = sum / n;
        const double t =
            options_.AdaptiveThreshK * std::sqrt(std::max(squareSum / n - mean * mean, 0.0)) + mean;
        const auto rounded = static_cast<int32_t>(t >= 0 ? t + 0.5 : t - 0.5);
        return std::max(std::min(rounded, 255), options_.brightThreshold);
    }

    void Accumulate(std::vector<uint8_t>& diff) {
        for (size_t i = 0; i < diff.size(); ++i) {
            accum_[i] = accumCount_ == 0 ? diff[i] : std::max(accum_[i], diff[i]);
            diff[i] = accum_[i];
        }
        accumCount_ = accumCount_ + 1 >= options_.AccumFrames ? 0 : accumCount_ + 1;
    }

    void Binarize(std::vector<uint8_t>& diff, const Rect& rect, uint8_t threshold) const {
        ForEachIn(rect, [&](size_t i) { diff[i] = diff[i] > threshold ? 255 : 0; });
    }

    template <class Visit>
    void ForEachIn(const Rect& rect, Visit visit) const {
        const auto clip = [](long v, size_t bound) {
            return static_cast<size_t>(std::clamp(v, 0L, static_cast<long>(bound)));
        };
        for (size_t y = clip(rect.top, height_); y < clip(rect.bottom, height_); ++y)
            for (size_t x = clip(rect.left, width_); x < clip(rect.right, width_); ++x)
                visit(y * width_ + x);
    }

    Options options_;
    size_t width_;
    size_t height_;
    std::vector<uint8_t> accum_;
    std::vector<uint8_t> hits_;
    std::vector<int32_t> thresholds_;
    int accumCount_ = 0;
    int blockCount_ = 0;
    int decayCount_ = 0;
};

std::vector<uint8_t> Packed(const View& view) {
    std::vector<uint8_t> pixels(view.width * view.height);
    for (size_t y = 0; y < view.height; ++y)
        std::copy_n(view.Row(y), view.width, pixels.data() + y * view.width);
    return pixels;
}

TEST(DetectorDifference, RowSweepMatchesTheWholeImageStagesFrameByFrame) {
    constexpr size_t kWidth = 150;
    constexpr size_t kHeight = 300;
    constexpr int kFrames = 45;
    const auto noise = [](int frame, View& view, int largest) {
        std::mt19937 generator(static_cast<unsigned>(frame));
        std::uniform_int_distribution<int> value(0, largest);
        for (size_t y = 0; y < view.height; ++y)
            for (size_t x = 0; x < view.width; ++x)
                view.Row(y)[x] = static_cast<uint8_t>(value(generator));
    };
    const struct {
        const char* name;
        std::function<void(int, View&)> draw;
    } scenes[] = {
        // The noise crosses the thresholds all over, a flickering patch runs
        // the hit counts up to their limit, and a blob runs off the image.
        {"noise over the threshold",
         [&](int frame, View& view) {
             noise(frame, view, 60);
             if (frame % 2) FillRect(view, Rect(60, 120, 90, 190), 250);
             FillRect(view, Around(10 + 3 * frame, 60 + 5 * frame, 4), 220);
         }},
        // A sky whose noise never reaches the threshold, crossed by lines one
        // and two rows high, one changing by just over the default threshold,
        // and a pixel here and there: the rows next to them, and the edges of
        // the image, decide between quiet and not.
        {"quiet sky with thin lines",
         [&](int frame, View& view) {
             noise(frame, view, 7);
             FillRect(view, Rect(10, 60, 60, 61), frame % 2 ? 16 : 0);
             FillRect(view, Rect(20, 100 + frame, 130, 101 + frame), frame % 3 ? 200 : 0);
             FillRect(view, Rect(0, 0, kWidth, 2), frame % 2 ? 90 : 0);
             FillRect(view, Rect(5, 298, 40, 300), frame % 4 ? 0 : 255);
             FillRect(view, Rect(75, 220, 76, 221), frame % 2 ? 255 : 0);
             FillRect(view, Rect(140, 250, 142, 253), frame % 5 ? 0 : 30);
         }},
    };
    View mask(kWidth, kHeight, View::Gray8);
    FillRect(mask, Rect(0, 0, kWidth, kHeight), 255);
    FillRect(mask, Rect(100, 0, kWidth, 150), 0);

    for (const auto& scene : scenes) {
        for (const OptionsCase& c : DifferenceOptionCases()) {
            Options options;
            c.set(options);
            Detector detector;
            detector.roiModel = Model(Simd::Point<double>(), mask);
            detector.SetOptions(options);
            WholeImageDifference reference(options, kWidth, kHeight);
            std::vector<uint8_t> previous;
            for (int frame = 0; frame < kFrames; ++frame) {
                auto image = BlankFrame(kWidth, kHeight, 0);
                scene.draw(frame, image->gray);
                const std::vector<uint8_t> current = Packed(image->gray);
                detector.NextFrame(image, 1.7e9 + frame * 0.04, nullptr, nullptr);
                if (frame > 0) {
                    ASSERT_EQ(Packed(detector.scene.diff),
                              reference.Next(detector, previous, current))
                        << scene.name << ", " << c.name << ", frame " << frame;
                }
                previous = current;
            }
        }
    }
}

}  // namespace
