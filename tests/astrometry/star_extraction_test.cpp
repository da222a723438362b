// Star extraction: detection by the Astrometry.net detector on drawn star
// fields, and the acceptance rules for measured candidates with chosen
// measurements.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "astrometry/diduvu_star_candidates.h"
#include "astrometry/diduvu_star_extractor.h"
#include "synthetic_sky.h"

namespace {

using synthetic_sky::DrawStar;
using synthetic_sky::FlatImage;
using synthetic_sky::GreyImage;

// Tests star extraction at two levels. The StarExtraction tests draw stars at known positions, run
// the whole extraction and pair each drawn star with the nearest result. The CandidateAcceptance
// tests leave the detector out: a fixture supplies candidates and a lookup table in place of the
// measurement, so border, duplicate, SNR and limit rules can be probed at exact values. Memory use
// and concurrent calls are covered by repeating extractions and comparing with an earlier run.
struct Point {
    double x;
    double y;
};

// The stars lie at least 50 pixels from the edges and far apart, so neither the border nor the
// duplicate rule removes one.
const std::vector<Point> kStars = {{100.0, 80.0}, {300.25, 200.5}, {500.7, 400.2}, {60.4, 420.9},
                                   {580.0, 50.0}, {320.0, 300.0},  {210.6, 333.3}, {450.1, 120.8}};

GreyImage StarField(std::uint8_t sky = 10) {
    GreyImage image = FlatImage(640, 480, sky);
    for (std::size_t i = 0; i < kStars.size(); ++i) {
        // Fluxes rise from 1500 to 4300, so the stars differ in brightness as well as position.
        DrawStar(image, kStars[i].x, kStars[i].y, 1500.0 + 400.0 * i, 1.2);
    }
    return image;
}

// Returns a pointer into the given vector, or null when it is empty. Callers dereference it at
// once, so they first assert the number of stars.
const ImageStarObs* Nearest(const std::vector<ImageStarObs>& stars, Point p) {
    const ImageStarObs* best = nullptr;
    for (const ImageStarObs& s : stars) {
        if (!best || std::hypot(s.x - p.x, s.y - p.y) < std::hypot(best->x - p.x, best->y - p.y)) {
            best = &s;
        }
    }
    return best;
}

TEST(StarExtraction, FindsEveryDrawnStarWithDetectorPositionsInOurConvention) {
    const StarExtractionResult result = ExtractImageStars(StarField(), StarExtractionOptions{});
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.stars.size(), kStars.size());
    for (const Point& p : kStars) {
        const ImageStarObs* s = Nearest(result.stars, p);
        EXPECT_NEAR(s->x, p.x, 0.05);
        EXPECT_NEAR(s->y, p.y, 0.05);
        // The detector's own estimate, 1-based as it comes, is moved to ours.
        EXPECT_NEAR(s->raw_x, p.x, 0.3);
        EXPECT_NEAR(s->raw_y, p.y, 0.3);
        EXPECT_FALSE(s->manual);
        EXPECT_FALSE(s->locked);
        EXPECT_EQ(s->mag, 99.0);
    }
    std::vector<int> ids;
    for (const ImageStarObs& s : result.stars) ids.push_back(s.id);
    // The stars come ordered by SNR, not by id, so the ids are sorted before checking that they
    // run from 1 without gap or repeat.
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int>(i) + 1);
    EXPECT_TRUE(
        std::is_sorted(result.stars.begin(), result.stars.end(),
                       [](const ImageStarObs& a, const ImageStarObs& b) { return a.snr > b.snr; }));
}

TEST(StarExtraction, ImagesItCannotUseAreReportedWithoutStars) {
    const StarExtractionResult flat =
        ExtractImageStars(FlatImage(320, 240, 30), StarExtractionOptions{});
    EXPECT_EQ(flat.error, "simplexy star detection failed");
    EXPECT_TRUE(flat.stars.empty());
    const GreyImage colour(320, 240, GreyImage::Bgr24);
    EXPECT_EQ(ExtractImageStars(colour, StarExtractionOptions{}).error, "invalid grayscale image");
    EXPECT_EQ(ExtractImageStars(GreyImage(), StarExtractionOptions{}).error,
              "invalid grayscale image");
}

TEST(StarExtraction, SoftStarsAreFoundByAFurtherHalving) {
    // Six faint, soft stars on a sky without noise: the detector finds no
    // peak in the frame downsampled by 2, nor by 4, and all six at 8.
    GreyImage image = FlatImage(640, 480, 40);
    const std::vector<Point> soft = {{120.0, 140.0}, {320.0, 140.0}, {520.0, 140.0},
                                     {120.0, 340.0}, {320.0, 340.0}, {520.0, 340.0}};
    // A flux of 250 spread with a sigma of 2 peaks at about 250 / (2 pi * 4), or 10 grey levels
    // above the sky of 40.
    for (const Point& p : soft) DrawStar(image, p.x, p.y, 250.0, 2.0);
    const StarExtractionResult result = ExtractImageStars(image, StarExtractionOptions{});
    ASSERT_EQ(result.error, "");
    ASSERT_EQ(result.stars.size(), soft.size());
    for (const Point& p : soft) {
        const ImageStarObs* s = Nearest(result.stars, p);
        EXPECT_NEAR(s->x, p.x, 0.5);
        EXPECT_NEAR(s->y, p.y, 0.5);
    }
}

// Resident memory of this process, in bytes.
long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    // The first two numbers in statm are the total and the resident size, both in pages; the first
    // is read only to reach the second.
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(StarExtraction, StarlessFramesLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker watches this under the address sanitizer";
#endif
    // Every pass of the detector that finds nothing would lose about 1.5 MB
    // of working buffers on a frame of this size, and a starless frame goes
    // through all four passes.
    const GreyImage cloudy = FlatImage(1280, 720, 40);
    // This run comes before the first reading, so memory that is allocated once and kept does not
    // count as growth.
    ASSERT_EQ(ExtractImageStars(cloudy, StarExtractionOptions{}).error,
              "simplexy star detection failed");
    const long before = ResidentBytes();
    for (int i = 0; i < 10; ++i) ExtractImageStars(cloudy, StarExtractionOptions{});
    // Losing 1.5 MB in four passes over ten runs would add about 60 MB, and even one losing pass
    // per run about 15 MB, both well above this limit of 5 MiB.
    EXPECT_LT(ResidentBytes() - before, 5L << 20);
}

TEST(StarExtraction, LimitsOfZeroGiveAnEmptySuccess) {
    const GreyImage image = StarField();
    // Either of the first two limits at zero is enough for an empty result, and negative limits
    // act like zero. None of this counts as a failed detection.
    for (const StarExtractionOptions options :
         {StarExtractionOptions{0, 400, 2.5, 10, 40}, StarExtractionOptions{600, 0, 2.5, 10, 40},
          StarExtractionOptions{-5, -5, 2.5, 10, 40}}) {
        const StarExtractionResult result = ExtractImageStars(image, options);
        EXPECT_EQ(result.error, "");
        EXPECT_TRUE(result.stars.empty());
    }
    EXPECT_EQ(ExtractImageStars(image, StarExtractionOptions{600, 3, 2.5, 10, 40}).stars.size(),
              3u);
}

TEST(StarExtraction, ConcurrentExtractionsGiveTheirSequentialResults) {
    // Different skies make different images; each thread repeats its own.
    std::vector<GreyImage> images;
    std::vector<StarExtractionResult> expected;
    for (std::uint8_t sky : {5, 10, 20, 40}) {
        images.push_back(StarField(sky));
        expected.push_back(ExtractImageStars(images.back(), StarExtractionOptions{}));
    }
    // Each thread writes only its own element, so no lock is needed, and the counts are read after
    // the joins.
    std::vector<int> mismatches(images.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < images.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. The vectors are
        // captured by reference and must not be resized until the threads are joined.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                const StarExtractionResult r =
                    ExtractImageStars(images[t], StarExtractionOptions{});
                // The sizes are compared before std::equal, which would otherwise read past the
                // end of a shorter expected list. Values are compared exactly, since the same
                // image must give the same numbers.
                const bool same =
                    r.error == expected[t].error && r.stars.size() == expected[t].stars.size() &&
                    std::equal(r.stars.begin(), r.stars.end(), expected[t].stars.begin(),
                               [](const ImageStarObs& a, const ImageStarObs& b) {
                                   return a.id == b.id && a.x == b.x && a.y == b.y &&
                                          a.raw_x == b.raw_x && a.flux == b.flux;
                               });
                if (!same) ++mismatches[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t t = 0; t < images.size(); ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

// Candidate acceptance with measurements chosen per candidate position: a
// candidate at (x, y) measures as the observation stored for it.
class CandidateAcceptance : public ::testing::Test {
  protected:
    // Adds a candidate detected at one position and measured at another. Call order matters,
    // because candidates are accepted in the order they were added. The position is an exact map
    // key, so a second call for the same position would replace the first measurement but still
    // add a candidate.
    void Measures(Point at, Point measured, double snr, double flux = 100.0) {
        ImageStarObs o;
        o.x = measured.x;
        o.y = measured.y;
        o.snr = snr;
        o.flux = flux;
        // Set here so that a later check can show that acceptance clears it.
        o.manual = true;
        measurements_[{at.x, at.y}] = o;
        candidates_.push_back({at.x, at.y});
    }

    std::vector<ImageStarObs> Accept(const StarExtractionOptions& options = {}) {
        measured_ = 0;
        return AcceptStarCandidates(candidates_, 640, 480, options,
                                    [&](double x, double y, ImageStarObs& star) {
                                        // Counts attempts, including those that find no
                                        // measurement, so tests can tell a candidate rejected
                                        // before measuring from one rejected after.
                                        ++measured_;
                                        const auto it = measurements_.find({x, y});
                                        if (it == measurements_.end()) return false;
                                        star = it->second;
                                        return true;
                                    });
    }

    std::vector<StarCandidate> candidates_;
    std::map<std::pair<double, double>, ImageStarObs> measurements_;
    int measured_ = 0;
};

TEST_F(CandidateAcceptance, TheBorderIsInclusiveForDetectedAndMeasuredPositions) {
    // With a border of 10 on a 640 by 480 image, columns 10 to 629 and rows 10 to 469 are inside,
    // since 640 - 1 - 10 = 629.
    Measures({10.0, 100.0}, {10.0, 100.0}, 50.0);     // kept
    Measures({629.0, 100.0}, {629.0, 100.0}, 50.0);   // kept
    Measures({9.99, 200.0}, {20.0, 200.0}, 50.0);     // detected outside
    Measures({629.01, 200.0}, {600.0, 200.0}, 50.0);  // detected outside
    Measures({20.0, 300.0}, {9.99, 300.0}, 50.0);     // measured outside
    Measures({600.0, 300.0}, {629.01, 300.0}, 50.0);  // measured outside
    Measures({100.0, 10.0}, {100.0, 469.0}, 50.0);    // kept, both rows on the line
    Measures({200.0, 469.01}, {200.0, 400.0}, 50.0);  // detected outside
    const std::vector<ImageStarObs> stars = Accept();
    ASSERT_EQ(stars.size(), 3u);
    // Three of the eight candidates are detected outside, which leaves five to measure, and two of
    // those measure outside, which leaves three stars.
    EXPECT_EQ(measured_, 5);  // nothing detected outside is measured
    std::vector<double> xs;
    for (const ImageStarObs& s : stars) xs.push_back(s.x);
    std::sort(xs.begin(), xs.end());
    EXPECT_EQ(xs, (std::vector<double>{10.0, 100.0, 629.0}));
}

TEST_F(CandidateAcceptance, ALaterStarWithinTwoPixelsIsADuplicateAndAnEqualSnrPasses) {
    Measures({100.0, 100.0}, {100.0, 100.0}, 50.0);
    // The distance is taken between measured positions, as the detections are 3 pixels apart. The
    // earlier star stays although this one has the higher SNR.
    Measures({103.0, 100.0}, {102.0, 100.0}, 60.0);  // exactly 2.0 from the first: dropped
    Measures({200.0, 100.0}, {200.0, 100.0}, 50.0);
    Measures({203.0, 100.0}, {202.01, 100.0}, 60.0);  // 2.01 apart: kept
    Measures({300.0, 100.0}, {300.0, 100.0}, 2.5);    // equal to min_snr: kept
    Measures({400.0, 100.0}, {400.0, 100.0}, 2.49);   // below: dropped
    const std::vector<ImageStarObs> stars = Accept();
    ASSERT_EQ(stars.size(), 4u);
    for (const ImageStarObs& s : stars) EXPECT_NE(s.x, 102.0);
}

TEST_F(CandidateAcceptance, IdsFollowAcceptanceWhileTheOrderFollowsSnrThenFlux) {
    Measures({100.0, 100.0}, {100.0, 100.0}, 20.0, 500.0);
    Measures({200.0, 100.0}, {200.0, 100.0}, 40.0, 300.0);
    Measures({300.0, 100.0}, {300.0, 100.0}, 40.0, 900.0);
    const std::vector<ImageStarObs> stars = Accept();
    ASSERT_EQ(stars.size(), 3u);
    // SNR 40 with flux 900 comes before SNR 40 with flux 300, and SNR 20 comes last despite its
    // flux of 500.
    EXPECT_EQ(stars[0].x, 300.0);
    EXPECT_EQ(stars[0].id, 3);
    EXPECT_EQ(stars[1].x, 200.0);
    EXPECT_EQ(stars[1].id, 2);
    EXPECT_EQ(stars[2].id, 1);  // accepted first, sorted last
    for (const ImageStarObs& s : stars) EXPECT_FALSE(s.manual);
}

TEST_F(CandidateAcceptance, MeasuringStopsOnceEnoughStarsAreKept) {
    for (int i = 0; i < 10; ++i) {
        const double x = 50.0 + 50.0 * i;
        Measures({x, 100.0}, {x, 100.0}, 30.0);
    }
    const std::vector<ImageStarObs> stars = Accept(StarExtractionOptions{600, 4, 2.5, 10, 40});
    EXPECT_EQ(stars.size(), 4u);
    // All ten candidates would pass, so a count of 4 shows that the limit ends the measuring and
    // does not just trim the result.
    EXPECT_EQ(measured_, 4);
}

}  // namespace
