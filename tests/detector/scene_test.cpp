// Calibration: the region-of-interest mask, scanlines, threshold blocks and
// working images made when the frame size changes.
#include <gtest/gtest.h>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Model;
using Simd::Motion::Options;

// Calibration has no call of its own here: NextFrame does it when a frame arrives with a size the
// detector is not set up for. A second call with the same size just feeds another frame.
void Calibrate(Detector& detector, size_t width, size_t height) {
    auto frame = BlankFrame(width, height, 10);
    detector.NextFrame(frame, 1.0, nullptr, nullptr);
}

// Number of non-zero pixels of the mask inside `rect`.
long CountInside(const View& mask, const Rect& rect) {
    long count = 0;
    // The bounds are half-open and not clipped, so the rectangle must lie within the mask.
    for (long y = rect.top; y < rect.bottom; ++y)
        for (long x = rect.left; x < rect.right; ++x) count += mask.data[y * mask.stride + x] != 0;
    return count;
}

TEST(DetectorScene, WholeFramePolygonLeavesOutTheLastColumnAndRow) {
    Detector detector;
    Calibrate(detector, 64, 48);
    const View& mask = detector.scene.model.roiMask.at(0);
    // The far edges of the default polygon fall on the last column and row, which the fill leaves
    // out: a 64 x 48 frame gets 63 x 47 pixels.
    EXPECT_EQ(CountInside(mask, Rect(0, 0, 63, 47)), 63 * 47);
    EXPECT_EQ(CountInside(mask, Rect(63, 0, 64, 48)), 0);
    EXPECT_EQ(CountInside(mask, Rect(0, 47, 64, 48)), 0);
    EXPECT_EQ(mask.data[0], 255);

    const auto& areas = detector.scene.model.searchRegion;
    ASSERT_EQ(areas.size(), 1u);
    // The search area stays one pixel away from each image border. The next test gets the same
    // rectangle from a completely filled mask, so the margin does not come from the polygon.
    EXPECT_EQ(areas[0].rect, Rect(1, 1, 63, 47));
}

TEST(DetectorScene, PolygonWithoutAreaCoversTheWholeImage) {
    Detector detector;
    // Clearing the field directly goes round the Model constructor, which would have put the
    // whole-frame polygon in place of an empty one.
    detector.roiModel.roi.clear();
    Calibrate(detector, 64, 48);
    EXPECT_EQ(CountInside(detector.scene.model.roiMask.at(0), Rect(0, 0, 64, 48)), 64 * 48);
    EXPECT_EQ(detector.scene.model.searchRegion.at(0).rect, Rect(1, 1, 63, 47));
}

TEST(DetectorScene, PolygonIsScanConvertedEvenOdd) {
    Detector detector;
    // Coordinates count from the frame's centre in halves of its size: on 100 pixels, -0.5 lands
    // on 50 - 25 = 25 and 0.5 on 50 + 25 = 75.
    detector.roiModel =
        Model(Simd::Point<double>(), {{-0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}, {-0.5, -0.5}});
    Calibrate(detector, 100, 100);
    const View& mask = detector.scene.model.roiMask.at(0);
    EXPECT_EQ(CountInside(mask, Rect(25, 25, 75, 75)), 50 * 50);
    // The same count over the whole image as inside the square means that no pixel outside it is
    // set.
    EXPECT_EQ(CountInside(mask, Rect(0, 0, 100, 100)), 50 * 50);

    // Each row of the square is one scanline of the search area.
    const auto& area = detector.scene.model.searchRegion.at(0);
    ASSERT_EQ(area.scanlines.size(), 50u);
    // A scanline holds offsets into the mask data, row times stride plus column, with the end
    // exclusive. They fit only images with the same stride as the mask.
    EXPECT_EQ(area.scanlines[0].begin, 25 * mask.stride + 25);
    EXPECT_EQ(area.scanlines[0].end, 25 * mask.stride + 75);
}

TEST(DetectorScene, ScanlinesFollowHolesInAMask) {
    View mask(32, 8, View::Gray8);
    FillRect(mask, Rect(0, 0, 32, 8), 255);
    FillRect(mask, Rect(10, 0, 12, 8), 0);
    Detector detector;
    detector.roiModel = Model(Simd::Point<double>(), mask);
    Calibrate(detector, 32, 8);
    const auto& area = detector.scene.model.searchRegion.at(0);
    const auto stride = detector.scene.model.roiMask.at(0).stride;
    ASSERT_EQ(area.scanlines.size(), 12u);  // rows 1..6, two runs each
    // In row 1 the hole at columns 10 and 11 splits the line into columns 1..9 and 12..30; columns
    // 0 and 31 fall to the border margin.
    EXPECT_EQ(area.scanlines[0].begin, stride + 1);
    EXPECT_EQ(area.scanlines[0].end, stride + 10);
    EXPECT_EQ(area.scanlines[1].begin, stride + 12);
    EXPECT_EQ(area.scanlines[1].end, stride + 31);
}

TEST(DetectorScene, MaskOfEqualSizeIsCopiedAndOtherSizesAreResized) {
    View same(40, 30, View::Gray8);
    FillRect(same, Rect(0, 0, 40, 30), 0);
    FillRect(same, Rect(0, 0, 20, 30), 7);
    Detector copied;
    copied.roiModel = Model(Simd::Point<double>(), same);
    Calibrate(copied, 40, 30);
    const View& level0 = copied.scene.model.roiMask.at(0);
    // The 7 survives as it is: a mask of equal size is not turned into 0 and 255, so users of the
    // mask must test for non-zero.
    EXPECT_EQ(level0.data[5 * level0.stride + 3], 7);
    EXPECT_EQ(level0.data[5 * level0.stride + 30], 0);

    View half(20, 15, View::Gray8);
    // A uniform mask stays non-zero when it is enlarged, so the count does not depend on how the
    // resize interpolates.
    FillRect(half, Rect(0, 0, 20, 15), 255);
    Detector resized;
    resized.roiModel = Model(Simd::Point<double>(), half);
    Calibrate(resized, 40, 30);
    EXPECT_EQ(CountInside(resized.scene.model.roiMask.at(0), Rect(0, 0, 40, 30)), 40 * 30);
}

TEST(DetectorScene, EmptyGreyMaskLeavesNoPixelInside) {
    Detector detector;
    // The mask has no pixels but does have the grey format, and that makes it count as a mask. The
    // result is an empty region, not the whole frame that a model without a mask would get.
    detector.roiModel.mask.Recreate(0, 0, View::Gray8);
    ASSERT_EQ(detector.roiModel.mask.format, View::Gray8);
    Calibrate(detector, 40, 30);
    EXPECT_EQ(CountInside(detector.scene.model.roiMask.at(0), Rect(0, 0, 40, 30)), 0);
    EXPECT_TRUE(detector.scene.model.searchRegion.at(0).scanlines.empty());
}

TEST(DetectorScene, ThresholdBlockSideFollowsTheImageSize) {
    const struct {
        size_t width, height;
        long side;
        size_t columns, rows;
        long lastRowHeight;
    } cases[] = {
        {1920, 1080, 160, 12, 7, 120},
        {640, 480, 120, 6, 4, 120},
        {320, 240, 96, 4, 3, 48},
    };
    for (const auto& c : cases) {
        Detector detector;
        Calibrate(detector, c.width, c.height);
        const auto& blocks = detector.scene.model.thresholdBlocks;
        ASSERT_EQ(blocks.size(), c.columns * c.rows) << c.width;
        EXPECT_EQ(blocks[0].rect, Rect(0, 0, c.side, c.side));
        EXPECT_EQ(blocks.back().rect.right, static_cast<long>(c.width));
        EXPECT_EQ(blocks.back().rect.bottom - blocks.back().rect.top, c.lastRowHeight);
        EXPECT_EQ(detector.scene.blockThresholds.size(), blocks.size());
    }
}

TEST(DetectorScene, BlockOutsideTheRegionCountsItsWholeArea) {
    View mask(400, 300, View::Gray8);
    FillRect(mask, Rect(0, 0, 400, 300), 0);
    FillRect(mask, Rect(0, 0, 10, 10), 255);
    Detector detector;
    detector.roiModel = Model(Simd::Point<double>(), mask);
    Calibrate(detector, 400, 300);
    const auto& blocks = detector.scene.model.thresholdBlocks;
    ASSERT_GE(blocks.size(), 2u);
    // The first block counts its 10 x 10 pixels inside the region. The second has none inside and
    // reports its full 96 x 96 = 9216 instead of zero.
    EXPECT_EQ(blocks[0].roiPixels, 100);
    EXPECT_EQ(blocks[1].roiPixels, 96 * 96);
}

TEST(DetectorScene, HitImagesExistOnlyWithAnIncrement) {
    for (int increment : {8, 0}) {
        Detector detector;
        Options options;
        options.HitAccumIncrement = increment;
        detector.SetOptions(options);
        Calibrate(detector, 64, 48);
        // Both hit images are allocated together or not at all, so code that uses them must allow
        // for null data when the increment is 0.
        EXPECT_EQ(detector.scene.hitAccum.data != nullptr, increment > 0);
        EXPECT_EQ(detector.scene.hitDecay.data != nullptr, increment > 0);
    }
}

TEST(DetectorScene, DerivedThresholdsComeFromSettingsAndSize) {
    Detector detector;
    Options options;
    options.ClassificationShiftMin = 0.01;
    detector.SetOptions(options);
    Calibrate(detector, 1280, 720);
    EXPECT_EQ(detector.scene.createThreshold, 25);
    // This is the squared length of 1% of the frame diagonal, cut to an integer: 2156800 * 0.0001
    // = 215.68 becomes 215. Keeping it squared lets shifts be compared without a root.
    EXPECT_EQ(detector.scene.minShift2,
              static_cast<int64_t>((1280.0 * 1280 + 720 * 720) * 0.01 * 0.01));
    EXPECT_EQ(detector.scene.frameInterval, 0.04);
}

TEST(DetectorScene, ScaleLevelNeverLeavesTheFrameSize) {
    // Positive, zero and negative maxima must all end at level 0 with scale 1, so coordinates in
    // the model are frame pixels.
    for (int maximum : {3, 0, -2, -64}) {
        Detector detector;
        Options options;
        options.CalibrationScaleLevelMax = maximum;
        detector.SetOptions(options);
        Calibrate(detector, 64, 48);
        const auto& model = detector.scene.model;
        EXPECT_EQ(model.scaleLevel, 0) << maximum;
        EXPECT_EQ(model.scale, 1);
        EXPECT_EQ(model.levelCount, 1);
        EXPECT_EQ(model.size, Simd::Point<long>(64, 48));
        EXPECT_EQ(detector.scene.segMask.size(), 1u);
    }
}

TEST(DetectorScene, OnlyANewSizeRecalibrates) {
    Detector detector;
    Calibrate(detector, 64, 48);
    const uint8_t* mask = detector.scene.model.roiMask.at(0).data;
    // 0.5 serves as a marker: calibration sets the interval to 0.04, so the marker survives only
    // if the second frame does not recalibrate. The unchanged mask pointer shows the same for the
    // buffers.
    detector.scene.frameInterval = 0.5;
    Calibrate(detector, 64, 48);
    EXPECT_EQ(detector.scene.model.roiMask.at(0).data, mask);
    EXPECT_EQ(detector.scene.frameInterval, 0.5);

    Calibrate(detector, 80, 40);
    EXPECT_EQ(detector.scene.model.frameSize, Simd::Point<long>(80, 40));
    EXPECT_EQ(detector.scene.diff.width, 80u);
    EXPECT_EQ(detector.scene.frameInterval, 0.04);
}

}  // namespace
