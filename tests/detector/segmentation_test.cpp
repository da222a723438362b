// Segmentation of the difference image into moving regions: size tests,
// merging of nearby pieces, brightness statistics and the region cap.
#include <gtest/gtest.h>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Options;

// A detector calibrated on a frame whose grey value at (x, y) is
// (x + y) % 200, with an empty difference image ready to be painted.
class Segmentation : public ::testing::Test {
  protected:
    void SetUpDetector(const Options& options = Options(), size_t width = 200,
                       size_t height = 150) {
        detector.SetOptions(options);
        auto frame = BlankFrame(width, height, 0);
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x)
                frame->gray.data[y * frame->gray.stride + x] = static_cast<uint8_t>((x + y) % 200);
        detector.NextFrame(frame, 1.0, nullptr, nullptr);
        FillRect(detector.scene.diff,
                 Rect(0, 0, static_cast<long>(width), static_cast<long>(height)), 0);
    }

    void Paint(const Rect& rect) { FillRect(detector.scene.diff, rect, 255); }

    const std::vector<Detector::MovingRegionPtr>& Segment() {
        detector.PerformSegmentation();
        return detector.scene.regions;
    }

    Detector detector;
};

TEST_F(Segmentation, RegionsNarrowerThanTheWidthThresholdOnBothAxesAreDropped) {
    const struct {
        Rect blob;
        bool kept;
    } cases[] = {
        {Rect(10, 10, 13, 13), false},  // 3 x 3
        {Rect(10, 10, 15, 15), false},  // 5 x 5
        {Rect(10, 10, 16, 11), true},   // 6 x 1
        {Rect(10, 10, 11, 16), true},   // 1 x 6
    };
    for (const auto& c : cases) {
        SetUpDetector();
        Paint(c.blob);
        const auto& regions = Segment();
        ASSERT_EQ(regions.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(regions[0]->rect, c.blob);
        }
    }
}

TEST_F(Segmentation, RoundAndOversizedBlobsAreDropped) {
    const struct {
        float minAspect;
        int maxSize;
        Rect blob;
        bool kept;
    } cases[] = {
        {2, 1000, Rect(10, 10, 40, 30), false},  // 30 x 20: ratio 1.5 is too round
        {2, 1000, Rect(10, 10, 30, 30), true},   // 20 x 20 is too small to be tested
        {2, 1000, Rect(10, 10, 52, 30), true},   // 42 x 20: ratio 2.1
        {0, 40, Rect(10, 10, 50, 13), false},    // 40 wide reaches the size limit
        {0, 40, Rect(10, 10, 49, 13), true},
        {0, 0, Rect(0, 0, 200, 150), true},  // no size limit
    };
    for (const auto& c : cases) {
        Options options;
        options.MinAspectRatio = c.minAspect;
        options.MaxDetectSize = c.maxSize;
        SetUpDetector(options);
        Paint(c.blob);
        EXPECT_EQ(Segment().size(), c.kept ? 1u : 0u)
            << c.blob.right - c.blob.left << "x" << c.blob.bottom - c.blob.top;
    }
}

TEST_F(Segmentation, StatisticsCountEveryPixelOnceAndComeFromTheCurrentFrame) {
    SetUpDetector();
    const Rect blob(30, 40, 50, 52);
    Paint(blob);
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 1u);
    const auto& r = *regions[0];
    int64_t sum = 0;
    int maximum = 0;
    for (long y = blob.top; y < blob.bottom; ++y)
        for (long x = blob.left; x < blob.right; ++x) {
            sum += (x + y) % 200;
            maximum = std::max<int>(maximum, (x + y) % 200);
        }
    EXPECT_EQ(r.bcnt, 20 * 12);
    EXPECT_EQ(r.bsum, sum);
    EXPECT_EQ(r.bmax, maximum);
    EXPECT_EQ(r.bavg, r.bsum / r.bcnt);
    EXPECT_EQ(r.label, 3);
    EXPECT_EQ(r.centre, Point(40, 46));
    EXPECT_EQ(r.levelRects.size(), 1u);
    ASSERT_TRUE(r.image);
    EXPECT_EQ(r.image->width, 20u);
    EXPECT_EQ(r.image->height, 12u);
}

TEST_F(Segmentation, DiagonalNeighboursJoinOneRegion) {
    SetUpDetector();
    for (long i = 0; i < 10; ++i) Paint(Rect(20 + i, 20 + i, 21 + i, 21 + i));
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->rect, Rect(20, 20, 30, 30));
    EXPECT_EQ(regions[0]->bcnt, 10);
}

TEST_F(Segmentation, NearbyBlobsMergeKeepingTheFirstBlobsStatistics) {
    SetUpDetector();
    Paint(Rect(20, 20, 30, 23));    // 10 x 3
    Paint(Rect(45, 20, 55, 24));    // 10 x 4, 15 pixels to the right
    Paint(Rect(120, 20, 130, 23));  // far away: its own region
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0]->rect, Rect(20, 20, 55, 24));
    EXPECT_EQ(regions[0]->centre, Point(38, 22));
    EXPECT_EQ(regions[0]->bcnt, 30);
    EXPECT_EQ(regions[0]->image->width, 35u);
    EXPECT_EQ(regions[1]->label, 4);
}

TEST_F(Segmentation, FillStopsAtTheImageBorder) {
    SetUpDetector();
    Paint(Rect(0, 0, 200, 3));  // touches the outermost row
    const auto& regions = Segment();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0]->rect, Rect(1, 1, 199, 3));
}

// The mask is cleared only where the previous frame wrote labels: frame after
// frame it must hold what a mask cleared whole would hold.
TEST_F(Segmentation, EachFrameSeesAMaskAsCleanAsAFreshOne) {
    // Weak pixels (1) only grow regions that a strong one (255) started, so
    // labels reach beyond the seeds.
    struct Blob {
        Rect rect;
        uint8_t value;
    };
    const std::vector<std::vector<Blob>> frames = {
        {{Rect(10, 10, 40, 12), 255}, {Rect(44, 11, 60, 13), 255}, {Rect(100, 100, 103, 103), 255}},
        {{Rect(150, 20, 152, 90), 1}, {Rect(150, 50, 152, 52), 255}},
        {},
        {{Rect(0, 140, 200, 143), 1}, {Rect(90, 141, 92, 142), 255}, {Rect(20, 30, 50, 31), 255}},
        {{Rect(21, 30, 49, 31), 255}},
    };
    const auto mask = [](const Detector& d) {
        const auto& level = d.scene.segMask[0];
        std::vector<uint8_t> bytes;
        for (size_t y = 0; y < level.height; ++y)
            bytes.insert(bytes.end(), level.Row(y), level.Row(y) + level.width);
        return bytes;
    };
    const auto segment = [&](const std::vector<Blob>& blobs) {
        FillRect(detector.scene.diff, Rect(0, 0, 200, 150), 0);
        for (const Blob& blob : blobs) FillRect(detector.scene.diff, blob.rect, blob.value);
        std::vector<Rect> rects;
        for (const auto& region : Segment()) rects.push_back(region->rect);
        return std::make_pair(rects, mask(detector));
    };
    std::vector<std::pair<std::vector<Rect>, std::vector<uint8_t>>> fresh;
    for (const auto& blobs : frames) {
        SetUpDetector();
        fresh.push_back(segment(blobs));
    }
    SetUpDetector();
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const auto reused = segment(frames[i]);
        EXPECT_EQ(reused.first, fresh[i].first);
        EXPECT_TRUE(reused.second == fresh[i].second);
    }
}

TEST_F(Segmentation, RegionCapStopsTheFrameAndWarnsAtFirstThenEveryFiftieth) {
    SetUpDetector(Options(), 640, 480);
    // 300 separate 7 x 1 bars, far enough apart not to merge.
    for (long i = 0; i < 300; ++i)
        Paint(Rect(30 * (i % 20) + 5, 25 * (i / 20) + 5, 30 * (i % 20) + 12, 25 * (i / 20) + 6));
    LogCapture log;
    for (int frame = 1; frame <= 100; ++frame) {
        const auto& regions = Segment();
        ASSERT_EQ(regions.size(), Detector::RegionLimit);
        EXPECT_EQ(regions.back()->label, 255);
    }
    EXPECT_EQ(detector.regionCapHits, 100u);
    EXPECT_EQ(log.Count("[SEG] moving region cap reached"), 12u);  // hits 1..10, 50 and 100
    EXPECT_EQ(log.Count("regions=253 limit=252 hit_count=50"), 1u);
    EXPECT_EQ(log.Count("total_regions="), 0u);
}

}  // namespace
