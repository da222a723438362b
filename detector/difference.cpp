// The thresholded (0 or 255) difference between the current and the previous
// frame, with optional accumulation over a few frames, adaptive block
// thresholds and suppression of pixels that fire frame after frame.
//
// The stages work a row at a time (difference_rows.h) in one sweep down the
// image, so that a row passes through all of them while it is in the cache:
// the raw difference of a row (and its accumulation) waits in a ring of three
// rows until the median of the row above can be taken. A frame whose block
// statistics are due sweeps twice: the statistics need the whole raw
// difference before any row is binarised. Cutting the sweep into bands of
// rows on helper threads was tried and lost: with the decoder's threads
// busy, the helpers came late and cost more than they saved.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "detector.h"
#include "difference_rows.h"
#include "image_ops.h"

namespace Simd::Motion {

namespace {

// Thresholds are settings; anything outside the byte range acts as its bound.
uint8_t ByteThreshold(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

void Detector::UpdateBlockThresholds(const View& difference) {
    const auto& blocks = scene.model.thresholdBlocks;
    auto& thresholds = scene.blockThresholds;
    for (size_t j = 0; j < blocks.size(); ++j) {
        const double n = blocks[j].roiPixels;
        if (n == 0) {
            thresholds[j] = 255;
            continue;
        }
        uint64_t sum = 0;
        uint64_t squareSum = 0;
        tw::motion::ValueSquareSum(difference, blocks[j].rect, sum, squareSum);
        const double mean = sum / n;
        const double variance = squareSum / n - mean * mean;
        const double t = options.AdaptiveThreshK * std::sqrt(std::max(variance, 0.0)) + mean;
        const auto rounded = static_cast<int32_t>(t >= 0 ? t + 0.5 : t - 0.5);
        thresholds[j] = std::max(std::min(rounded, 255), options.brightThreshold);
    }
}

void Detector::EstimateDifference(FrameWork& work, Metadata* metadata) {
    work.follows = scene.lastFrameValid;
    tw::motion::Reallocate(work.diff, static_cast<size_t>(scene.model.size.x),
                           static_cast<size_t>(scene.model.size.y));
    work.rowsOn.clear();
    // A frame without pixels leaves nothing to compare.
    if (work.diff.data) ThresholdedDifference(work, metadata);
    if (work.frame->gray.format != View::None) RememberLastFrame(work.frame);
}

void Detector::ThresholdedDifference(FrameWork& work, Metadata* metadata) {
    View& diff = work.diff;
    if (!work.follows) {
        tw::motion::Fill(diff, 0);
        work.rowsOn.assign(diff.height, 0);
        return;
    }
    const View& current = work.frame->gray;

    const size_t width = diff.width;
    const size_t height = diff.height;
    const auto& blocks = scene.model.thresholdBlocks;
    bool takeStatistics = false;
    if (options.AdaptiveThreshK > 0 && !blocks.empty()) {
        if (scene.blockThresholds.size() != blocks.size())
            scene.blockThresholds.assign(blocks.size(), options.brightThreshold);
        if (scene.blockThresholdCount++ >= 9) {
            scene.blockThresholdCount = 0;
            takeStatistics = true;
        }
    }

    const bool accumulate = options.AccumFrames >= 2;
    const bool restartAccum = scene.accumCount == 0;
    if (accumulate)
        scene.accumCount = scene.accumCount + 1 >= options.AccumFrames ? 0 : scene.accumCount + 1;
    const bool accumulateBefore = accumulate && options.AccumBeforeBinarize;
    const bool accumulateAfter = accumulate && !options.AccumBeforeBinarize;

    const bool suppressHits = options.HitAccumIncrement > 0 && scene.hitAccum.data;
    bool decayHits = false;
    // An interval below one frame means every frame.
    if (suppressHits && ++scene.hitDecayCount >= std::max(options.HitAccumDecayInterval, 1)) {
        scene.hitDecayCount = 0;
        decayHits = true;
    }
    if (suppressHits) scene.hitRows.resize(height, 1);

    const auto& roiMask = scene.model.roiMask;
    const View* roi = options.DifferenceRoiMaskEnable && !roiMask.empty() ? &roiMask[0] : nullptr;
    // The raw difference of row y into `out`, accumulated when that comes
    // first; returns its largest value.
    const auto rawRow = [&](size_t y, uint8_t* out) {
        const uint8_t largest = tw::motion::AbsDifferenceRow(
            current.Row(y), scene.lastFrame.Row(y), roi ? roi->Row(y) : nullptr, out, width);
        return accumulateBefore
                   ? tw::motion::AccumulateRow(scene.accum.Row(y), out, width, restartAccum)
                   : largest;
    };

    const bool blockBinarize = options.AdaptiveThreshK > 0 && !scene.blockThresholds.empty();
    const uint8_t threshold = ByteThreshold(options.brightThreshold);
    const auto increment = static_cast<uint8_t>(std::min(options.HitAccumIncrement, 255));
    const auto suppressAbove =
        static_cast<uint8_t>(std::clamp(options.HitSuppressThreshold, 1, 255) - 1);
    work.rowsOn.resize(height);
    // Row y of the difference from the raw rows above, at and below it. A
    // `quiet` row, whose raw row is nowhere above the one threshold, is all
    // off: three of the five values of each median are from that row.
    const auto finishRow = [&](size_t y, const uint8_t* up, const uint8_t* mid, const uint8_t* down,
                               bool quiet) {
        uint8_t* row = diff.Row(y);
        if (quiet) {
            std::memset(row, 0, width);
        } else {
            tw::motion::MedianRhombRow(up, mid, down, row, width);
            if (blockBinarize) {
                for (size_t j = 0; j < blocks.size(); ++j) {
                    const Rect& rect = blocks[j].rect;
                    const auto top = static_cast<size_t>(std::max(rect.top, 0L));
                    const auto bottom = static_cast<size_t>(std::max(rect.bottom, 0L));
                    const auto left = static_cast<size_t>(std::max(rect.left, 0L));
                    const auto right =
                        std::min(static_cast<size_t>(std::max(rect.right, 0L)), width);
                    if (y < top || y >= bottom || left >= right) continue;
                    tw::motion::BinarizeRow(row + left, right - left,
                                            ByteThreshold(scene.blockThresholds[j]));
                }
            } else {
                tw::motion::BinarizeRow(row, width, threshold);
            }
        }
        // Suppression only turns pixels off, so a row without any before it
        // has none after it either.
        const bool on = accumulateAfter ? tw::motion::AccumulateRow(scene.accum.Row(y), row, width,
                                                                    restartAccum) > 0
                                        : !quiet && tw::motion::AnyAboveZero(row, width);
        work.rowsOn[y] = on ? 1 : 0;
        // A row without counts stays without while nothing fires in it, so
        // the counts of quiet rows are not even read.
        if (suppressHits && (scene.hitRows[y] || on)) {
            scene.hitRows[y] = tw::motion::SuppressRepeatedHitsRow(
                row, scene.hitAccum.Row(y), decayHits ? scene.hitDecay.Row(y) : nullptr, width,
                increment, suppressAbove);
        }
    };

    if (takeStatistics) {
        // The raw difference goes into the work buffer, whole, before the
        // statistics; the accumulation waits for them.
        View& raw = scene.workBuffer[0];
        for (size_t y = 0; y < height; ++y)
            tw::motion::AbsDifferenceRow(current.Row(y), scene.lastFrame.Row(y),
                                         roi ? roi->Row(y) : nullptr, raw.Row(y), width);
        UpdateBlockThresholds(raw);
        for (size_t y = 0; accumulateBefore && y < height; ++y)
            tw::motion::AccumulateRow(scene.accum.Row(y), raw.Row(y), width, restartAccum);
        for (size_t y = 0; y < height; ++y)
            finishRow(y, raw.Row(y > 0 ? y - 1 : 0), raw.Row(y),
                      raw.Row(std::min(y + 1, height - 1)), false);
    } else {
        scene.rowRing.resize(3 * width);
        // Row y waits at the place of row y - 3, which is done with by then.
        const auto ring = [&](size_t y) { return scene.rowRing.data() + y % 3 * width; };
        // The largest raw value of each row in the ring, at the same place.
        uint8_t largest[3] = {};
        largest[0] = rawRow(0, ring(0));
        for (size_t y = 0; y < height; ++y) {
            if (y + 1 < height) largest[(y + 1) % 3] = rawRow(y + 1, ring(y + 1));
            finishRow(y, ring(y > 0 ? y - 1 : y), ring(y), ring(y + 1 < height ? y + 1 : y),
                      !blockBinarize && largest[y % 3] <= threshold);
        }
    }

    if (metadata)
        metadata->difference = tw::motion::CopyOfRect(
            diff, Rect(0, 0, static_cast<long>(diff.width), static_cast<long>(diff.height)));
}

}  // namespace Simd::Motion
