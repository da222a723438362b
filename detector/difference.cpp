// The thresholded (0 or 255) difference between the current and the previous
// frame, with optional accumulation over a few frames, adaptive block
// thresholds and suppression of pixels that fire frame after frame.
//
// The stages work a row at a time (difference_rows.h) in one sweep down the
// image, so that a row passes through all of them while it is in the cache:
// the raw difference of a row (and its accumulation) waits in a ring of three
// rows until the median of the row above can be taken. Bands of rows are
// swept at the same time (row_bands.h); a band works out for itself the raw
// rows just outside it, from a copy of their accumulation taken before the
// sweep, so that no band reads what another writes. A frame whose block
// statistics are due sweeps twice: the statistics need the whole raw
// difference before any row is binarised.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "detector.h"
#include "difference_rows.h"
#include "image_ops.h"
#include "row_bands.h"

namespace Simd::Motion {

namespace {

// Rows of scratch per band: the ring of three raw rows and the copies of the
// accumulation just above and below the band.
constexpr size_t kBandScratchRows = 5;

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

void Detector::EstimateDifference() {
    const View& current = scene.frame->gray;
    View& diff = scene.diff;
    // A frame without pixels leaves nothing to compare.
    if (!diff.data) return;
    if (!scene.lastFrameValid) {
        RememberLastFrame();
        tw::motion::Fill(diff, 0);
        return;
    }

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
    // The raw difference of row y into `out`, accumulated with `accumRow`
    // (the accumulation's own row, or a copy of it) when that comes first.
    const auto rawRow = [&](size_t y, uint8_t* out, uint8_t* accumRow) {
        tw::motion::AbsDifferenceRow(current.Row(y), scene.lastFrame.Row(y),
                                     roi ? roi->Row(y) : nullptr, out, width);
        if (accumulateBefore) tw::motion::AccumulateRow(accumRow, out, width, restartAccum);
    };

    const bool blockBinarize = options.AdaptiveThreshK > 0 && !scene.blockThresholds.empty();
    const uint8_t threshold = ByteThreshold(options.brightThreshold);
    const auto increment = static_cast<uint8_t>(std::min(options.HitAccumIncrement, 255));
    const auto suppressAbove =
        static_cast<uint8_t>(std::clamp(options.HitSuppressThreshold, 1, 255) - 1);
    // Row y of the difference from the raw rows above, at and below it.
    const auto finishRow = [&](size_t y, const uint8_t* up, const uint8_t* mid,
                               const uint8_t* down) {
        uint8_t* row = diff.Row(y);
        tw::motion::MedianRhombRow(up, mid, down, row, width);
        if (blockBinarize) {
            for (size_t j = 0; j < blocks.size(); ++j) {
                const Rect& rect = blocks[j].rect;
                const auto top = static_cast<size_t>(std::max(rect.top, 0L));
                const auto bottom = static_cast<size_t>(std::max(rect.bottom, 0L));
                const auto left = static_cast<size_t>(std::max(rect.left, 0L));
                const auto right = std::min(static_cast<size_t>(std::max(rect.right, 0L)), width);
                if (y < top || y >= bottom || left >= right) continue;
                tw::motion::BinarizeRow(row + left, right - left,
                                        ByteThreshold(scene.blockThresholds[j]));
            }
        } else {
            tw::motion::BinarizeRow(row, width, threshold);
        }
        if (accumulateAfter)
            tw::motion::AccumulateRow(scene.accum.Row(y), row, width, restartAccum);
        // A row without counts stays without while nothing fires in it, so
        // the counts of quiet rows are not even read.
        if (suppressHits && (scene.hitRows[y] || tw::motion::AnyAboveZero(row, width))) {
            scene.hitRows[y] = tw::motion::SuppressRepeatedHitsRow(
                row, scene.hitAccum.Row(y), decayHits ? scene.hitDecay.Row(y) : nullptr, width,
                increment, suppressAbove);
        }
    };

    const size_t bands = tw::motion::BandsFor(height, tw::motion::kMinBandRows,
                                              static_cast<size_t>(std::max(options.PixelBands, 0)));
    if (takeStatistics) {
        // The raw difference goes into the work buffer, whole, before the
        // statistics; the accumulation waits for them.
        View& raw = scene.workBuffer[0];
        tw::motion::ForEachRowBand(height, bands, [&](size_t, size_t begin, size_t end) {
            for (size_t y = begin; y < end; ++y)
                tw::motion::AbsDifferenceRow(current.Row(y), scene.lastFrame.Row(y),
                                             roi ? roi->Row(y) : nullptr, raw.Row(y), width);
        });
        UpdateBlockThresholds(raw);
        if (accumulateBefore) {
            tw::motion::ForEachRowBand(height, bands, [&](size_t, size_t begin, size_t end) {
                for (size_t y = begin; y < end; ++y)
                    tw::motion::AccumulateRow(scene.accum.Row(y), raw.Row(y), width, restartAccum);
            });
        }
        tw::motion::ForEachRowBand(height, bands, [&](size_t, size_t begin, size_t end) {
            for (size_t y = begin; y < end; ++y)
                finishRow(y, raw.Row(y > 0 ? y - 1 : 0), raw.Row(y),
                          raw.Row(std::min(y + 1, height - 1)));
        });
    } else {
        scene.bandScratch.resize(bands * kBandScratchRows * width);
        const auto scratchOf = [&](size_t band) {
            return scene.bandScratch.data() + band * kBandScratchRows * width;
        };
        // Each band's copies of the accumulation just outside it, taken
        // before any band changes it.
        if (accumulateBefore && !restartAccum) {
            for (size_t band = 0; band < bands; ++band) {
                const size_t begin = tw::motion::BandStart(height, bands, band);
                const size_t end = tw::motion::BandStart(height, bands, band + 1);
                uint8_t* copies = scratchOf(band) + 3 * width;
                if (begin > 0) std::memcpy(copies, scene.accum.Row(begin - 1), width);
                if (end < height) std::memcpy(copies + width, scene.accum.Row(end), width);
            }
        }
        tw::motion::ForEachRowBand(height, bands, [&](size_t band, size_t begin, size_t end) {
            uint8_t* scratch = scratchOf(band);
            uint8_t* above = scratch + 3 * width;
            uint8_t* below = scratch + 4 * width;
            // The raw row y waits in the ring, at the place of row y - 3.
            const auto ring = [&](size_t y) { return scratch + (y + 1 - begin) % 3 * width; };
            if (begin > 0) rawRow(begin - 1, ring(begin - 1), above);
            rawRow(begin, ring(begin), scene.accum.Row(begin));
            for (size_t y = begin; y < end; ++y) {
                if (y + 1 < height)
                    rawRow(y + 1, ring(y + 1), y + 1 < end ? scene.accum.Row(y + 1) : below);
                finishRow(y, ring(y > 0 ? y - 1 : y), ring(y), ring(y + 1 < height ? y + 1 : y));
            }
        });
    }

    if (scene.metadata)
        scene.metadata->difference = tw::motion::CopyOfRect(
            diff, Rect(0, 0, static_cast<long>(diff.width), static_cast<long>(diff.height)));
}

}  // namespace Simd::Motion
