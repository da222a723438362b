// The thresholded (0 or 255) difference between the current and the previous
// frame, with optional accumulation over a few frames, adaptive block
// thresholds and suppression of pixels that fire frame after frame.
#include <algorithm>
#include <cmath>

#include "detector.h"
#include "image_ops.h"

namespace Simd::Motion {

namespace {

// Thresholds are settings; anything outside the byte range acts as its bound.
uint8_t ByteThreshold(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

void Detector::Accumulate() {
    if (scene.accumCount == 0)
        tw::motion::Copy(scene.diff, scene.accum);
    else
        tw::motion::Maximum(scene.accum, scene.diff, scene.accum);
    scene.accumCount = scene.accumCount + 1 >= options.AccumFrames ? 0 : scene.accumCount + 1;
    tw::motion::Copy(scene.accum, scene.diff);
}

void Detector::EstimateDifference() {
    const View& current = scene.frame->gray;
    View& diff = scene.diff;
    // A frame without pixels leaves nothing to compare.
    if (!diff.data) return;
    if (!scene.lastFrameValid) {
        tw::motion::CopyResized(current, scene.lastFrame);
        scene.lastFrameValid = true;
        tw::motion::Fill(diff, 0);
        return;
    }

    tw::motion::AbsDifference(current, scene.lastFrame, diff);
    const auto& roiMask = scene.model.roiMask;
    if (options.DifferenceRoiMaskEnable && !roiMask.empty())
        tw::motion::And(diff, roiMask[0], diff);

    const auto& blocks = scene.model.thresholdBlocks;
    if (options.AdaptiveThreshK > 0 && !blocks.empty()) {
        auto& thresholds = scene.blockThresholds;
        if (thresholds.size() != blocks.size())
            thresholds.assign(blocks.size(), options.brightThreshold);
        if (scene.blockThresholdCount++ >= 9) {
            scene.blockThresholdCount = 0;
            for (size_t j = 0; j < blocks.size(); ++j) {
                const double n = blocks[j].roiPixels;
                if (n == 0) {
                    thresholds[j] = 255;
                    continue;
                }
                uint64_t sum = 0;
                uint64_t squareSum = 0;
                tw::motion::ValueSquareSum(diff, blocks[j].rect, sum, squareSum);
                const double mean = sum / n;
                const double variance = squareSum / n - mean * mean;
                const double t =
                    options.AdaptiveThreshK * std::sqrt(std::max(variance, 0.0)) + mean;
                const auto rounded = static_cast<int32_t>(t >= 0 ? t + 0.5 : t - 0.5);
                thresholds[j] = std::max(std::min(rounded, 255), options.brightThreshold);
            }
        }
    }

    const bool accumulate = options.AccumFrames >= 2;
    if (accumulate && options.AccumBeforeBinarize) Accumulate();

    // The median goes into the work buffer, which then becomes the difference.
    View& filtered = scene.workBuffer[0];
    tw::motion::MedianRhomb3x3(diff, filtered);
    diff.Swap(filtered);

    if (options.AdaptiveThreshK > 0 && !scene.blockThresholds.empty()) {
        for (size_t j = 0; j < blocks.size(); ++j)
            tw::motion::Binarize(diff, ByteThreshold(scene.blockThresholds[j]), 255, 0, diff,
                                 blocks[j].rect);
    } else {
        tw::motion::Binarize(diff, ByteThreshold(options.brightThreshold), 255, 0, diff);
    }

    if (accumulate && !options.AccumBeforeBinarize) Accumulate();

    if (options.HitAccumIncrement > 0 && scene.hitAccum.data) {
        const auto increment = static_cast<uint8_t>(std::min(options.HitAccumIncrement, 255));
        tw::motion::Binarize(diff, 0, increment, 0, scene.hitScratch);
        tw::motion::SaturatedAdd(scene.hitAccum, scene.hitScratch, scene.hitAccum);
        // An interval below one frame means every frame.
        if (++scene.hitDecayCount >= std::max(options.HitAccumDecayInterval, 1)) {
            scene.hitDecayCount = 0;
            tw::motion::SaturatedSubtract(scene.hitAccum, scene.hitDecay, scene.hitAccum);
        }
        const auto suppress =
            static_cast<uint8_t>(std::clamp(options.HitSuppressThreshold, 1, 255));
        tw::motion::Binarize(scene.hitAccum, suppress - 1, 0, 255, scene.hitScratch);
        tw::motion::And(diff, scene.hitScratch, diff);
    }

    if (scene.metadata)
        scene.metadata->difference = tw::motion::CopyOfRect(
            diff, Rect(0, 0, static_cast<long>(diff.width), static_cast<long>(diff.height)));
}

}  // namespace Simd::Motion
