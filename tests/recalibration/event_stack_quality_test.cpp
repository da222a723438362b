// The quality check of an event's stacked image: masks, background
// statistics, the image tests and their boundaries, the star shape filter,
// the star order and the grid coverage.

#include "recalibration/event_stack_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "recalibration/event_stack_quality_steps.h"
#include "tests/astrometry/synthetic_sky.h"

namespace {

using synthetic_sky::DrawStar;
using synthetic_sky::FlatImage;
using tw::stack_quality::GreyView;

// A comparison with NaN is false whichever way it is written, so both uses below, a settings limit
// and a star coordinate, check that the code handles it before comparing.
const double kNan = std::nan("");

// The default settings with as few demands as the small scenes can meet.
EventRecalibrationConfig LenientSettings() {
    // With a single star and a single cell demanded, an image that passes the image tests but
    // shows no star ends as TooFewStars. The boundary tests rely on that: there TooFewStars means
    // the image tests were passed.
    EventRecalibrationConfig settings;
    settings.min_stars = 1;
    settings.min_grid_cells = 1;
    // At 1.0 even an image masked completely is not rejected for its masked fraction, since a
    // fraction equal to the limit passes.
    settings.max_masked_fraction = 1.0;
    return settings;
}

// x1 and y1 are exclusive. Nothing is clipped here, so callers must keep the rectangle inside the
// image.
void Fill(GreyView& image, int x0, int y0, int x1, int y1, std::uint8_t value) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            image.At<std::uint8_t>(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) =
                value;
        }
    }
}

// The masks hold one byte per pixel, row after row without padding, so the step between rows is
// the image width and not the stride of a view. The index is not checked.
std::uint8_t MaskAt(const std::vector<std::uint8_t>& mask, int width, int x, int y) {
    return mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)];
}

// A star field over the whole usable area: a 6 x 4 lattice of Gaussian stars
// on a noisy background of 20.
GreyView StarField(int width, int height, double sigma, std::uint32_t seed = 3) {
    // The fixed seed gives the same noise on each run. The noise has to be written before the
    // stars are drawn, because the loop overwrites every pixel.
    GreyView image = FlatImage(width, height, 0);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(20.0, 2.0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The mean lies ten standard deviations above 0, so a negative value that would wrap
            // in the cast is not to be expected.
            image.At<std::uint8_t>(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) =
                static_cast<std::uint8_t>(std::lround(noise(random)));
        }
    }
    // The lattice stays inside the usable area. At 360 x 300 the columns stand 60 apart from x =
    // 30 to 330 and the rows start at y = 25, 92.3, 159.7 and 227, clear of the masked bottom that
    // begins at 252. The 0.3 and 0.2 shifts vary the stars' positions within a pixel. Each cell of
    // the 3 x 3 grid receives at least two stars.
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 6; ++col) {
            const double x = 30.0 + col * (width - 60.0) / 5.0 + 0.3 * row;
            const double y = 25.0 + row * (height - 48.0 - 50.0) / 3.0 + 0.2 * col;
            DrawStar(image, x, y, 1500.0, sigma);
        }
    }
    return image;
}

// The finite position and the peak of 100 pass the shape filter by themselves, so a star built
// here can fail only through the width, flux or snr a case gives it, unless the case changes
// another field.
ImageStarObs Star(double fwhm, double flux, double snr) {
    ImageStarObs s;
    s.x = 10.0;
    s.y = 10.0;
    s.flux = flux;
    s.peak = 100.0;
    s.fwhm = fwhm;
    s.snr = snr;
    return s;
}

}  // namespace

// An event image that cannot be read gives an empty valid_pixels and a masked fraction of 0. A
// readable image whose camera mask does not fit gives a full-size mask of zeros and a fraction of
// 1 instead.
TEST(EventStackQuality, UnusableEventImageGivesTheEmptyDefault) {
    struct Case {
        const char* name;
        std::function<GreyView()> make;
    };
    const std::vector<Case> cases = {
        {"no pixels", [] { return GreyView(); }},
        {"colour", [] { return GreyView(64, 96, GreyView::Bgr24); }},
        {"stride below width",
         [] {
             // The view only points at this buffer, which must outlive the lambda's return; being
             // static keeps it alive. The stride of 32 is half the width of 64.
             static std::vector<std::uint8_t> pixels(64 * 96, 20);
             return GreyView(64, 96, 32, GreyView::Gray8, pixels.data());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GreyView image = c.make();
        const ImageQualityResult result =
            EvaluateEventStackQuality(image, nullptr, {}, LenientSettings());
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.reason, CandidateRejectReason::TooFewStars);
        EXPECT_TRUE(result.valid_pixels.empty());
        EXPECT_TRUE(result.observations.empty());
        EXPECT_EQ(result.masked_fraction, 0.0);
        EXPECT_EQ(result.background_median, 0.0);
        EXPECT_EQ(result.background_mad, 0.0);
        EXPECT_EQ(result.saturated_fraction, 0.0);
    }
}

TEST(EventStackQuality, CameraMaskOfAnotherSizeMasksEverything) {
    // The image holds stars and a background near 20, so the missing observations and the median
    // of 0 below can come only from the mask.
    const GreyView image = StarField(200, 160, 1.2);
    struct Case {
        const char* name;
        GreyView mask;
    };
    Case cases[] = {
        {"one pixel narrower", FlatImage(199, 160, 255)},
        {"no pixels", GreyView()},
        {"colour", GreyView(200, 160, GreyView::Bgra32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageQualityResult result =
            EvaluateEventStackQuality(image, &c.mask, {}, LenientSettings());
        EXPECT_FALSE(result.accepted);
        // The lenient limit of 1.0 would let a fraction of 1.0 through, as the test of images
        // without usable pixels shows. A camera mask that does not fit is therefore rejected
        // whatever the limit.
        EXPECT_EQ(result.reason, CandidateRejectReason::MaskedFraction);
        EXPECT_EQ(result.masked_fraction, 1.0);
        EXPECT_EQ(result.valid_pixels, std::vector<std::uint8_t>(200 * 160, 0));
        EXPECT_TRUE(result.observations.empty());
        EXPECT_EQ(result.background_median, 0.0);
    }
}

TEST(EventStackQuality, BorderLeavesTenPixelsAndTheBottomFortyEightRows) {
    // The margin of 12 has no effect here, because it widens only the meteor's geometry and none
    // is given. The border has its own fixed widths.
    const GreyView image = FlatImage(40, 80, 30);
    const tw::stack_quality::MaskData mask = tw::stack_quality::BuildMask(image, nullptr, {}, 12);
    struct Probe {
        int x;
        int y;
        std::uint8_t in;
    };
    // The probes stand on both sides of each edge: columns 10 to 29 are usable in a width of 40,
    // and rows 10 to 31 in a height of 80, since 80 - 48 = 32 is the first masked row at the
    // bottom.
    for (const Probe& p :
         {Probe{9, 20, 0}, Probe{10, 20, 1}, Probe{29, 20, 1}, Probe{30, 20, 0}, Probe{15, 9, 0},
          Probe{15, 10, 1}, Probe{15, 31, 1}, Probe{15, 32, 0}, Probe{15, 79, 0}}) {
        EXPECT_EQ(MaskAt(mask.unmasked_pixels, 40, p.x, p.y), p.in) << p.x << "," << p.y;
    }
}

TEST(EventStackQuality, CameraMaskExcludesBelow128AndSaturationOnlyLeavesValidPixels) {
    GreyView image = FlatImage(60, 100, 30);
    // 250 is the lowest saturated level and 249 the highest that is not.
    image.At<std::uint8_t>(20, 20) = 250;
    image.At<std::uint8_t>(21, 20) = 249;
    GreyView camera = FlatImage(60, 100, 255);
    camera.At<std::uint8_t>(30, 30) = 127;
    camera.At<std::uint8_t>(31, 30) = 128;
    const tw::stack_quality::MaskData mask = tw::stack_quality::BuildMask(image, &camera, {}, 12);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 60, 30, 30), 0);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 60, 31, 30), 1);
    // A saturated pixel stays in unmasked_pixels, where the statistics count it, and is missing
    // only from valid_pixels. Dropping it from both would make the saturated fraction 0.
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 60, 20, 20), 1);
    EXPECT_EQ(MaskAt(mask.valid_pixels, 60, 20, 20), 0);
    EXPECT_EQ(MaskAt(mask.valid_pixels, 60, 21, 20), 1);

    ImageQualityResult result;
    tw::stack_quality::ComputeImageStatistics(image, mask, result);
    // 40 x 42 usable pixels, one of them camera-masked, one saturated.
    EXPECT_DOUBLE_EQ(result.saturated_fraction, 1.0 / (40 * 42 - 1));
    // The two fractions have different denominators: the masked one divides by all 6,000 pixels,
    // the saturated one by the 1,679 unmasked. The saturated pixel does not raise the masked
    // fraction.
    EXPECT_DOUBLE_EQ(result.masked_fraction, 1.0 - (40.0 * 42 - 1) / 6000.0);
}

TEST(EventStackQuality, MeteorBoxAndTrackDiscsAreMaskedWithTheirMargin) {
    const GreyView image = FlatImage(200, 200, 30);
    EventMaskGeometry geometry;
    // With the margin of 5 the box covers columns 75 to 94 and rows 55 to 74. Its corners stay
    // square, which the probes at (75, 55) and (94, 74) check.
    geometry.box = Simd::Rectangle<long>(80, 60, 90, 70);
    // The disc lies well clear of the widened box, so a probe answers for one shape alone.
    geometry.track_points = {Simd::Point<long>(140, 100)};
    const tw::stack_quality::MaskData mask =
        tw::stack_quality::BuildMask(image, nullptr, geometry, 5);
    // The box grows by the margin on every side; right and bottom stay exclusive.
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 75, 55), 0);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 74, 60), 1);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 94, 74), 0);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 95, 65), 1);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 85, 75), 1);
    // The disc's rim is in; offsets (margin, 1) are out.
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 145, 100), 0);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 140, 95), 0);
    // 25 + 1 = 26 exceeds the squared radius of 25.
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 145, 101), 1);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 143, 104), 0);  // 9 + 16 = 25: on the rim
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 144, 104), 1);
}

TEST(EventStackQuality, EmptyBoxMasksNothingWhileTrackDiscsStillApply) {
    const GreyView image = FlatImage(200, 200, 30);
    EventMaskGeometry geometry;
    // Emptiness has to be judged before the margin is added: widened by 12, this box would run
    // from 78 to 92 and mask the probe at (85, 65).
    geometry.box = Simd::Rectangle<long>(90, 60, 80, 70);  // right <= left
    geometry.track_points = {Simd::Point<long>(40, 40)};
    const tw::stack_quality::MaskData mask =
        tw::stack_quality::BuildMask(image, nullptr, geometry, 12);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 85, 65), 1);
    // 40 + 12 = 52 is on the disc's rim and still masked; 53 is the first column outside it.
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 52, 40), 0);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 200, 53, 40), 1);
}

TEST(EventStackQuality, FarAwayGeometryIsClippedWithoutOverflow) {
    const GreyView image = FlatImage(100, 100, 30);
    EventMaskGeometry geometry;
    // Adding the margin to these extremes, or taking it away, would overflow a signed long, which
    // is undefined behaviour. Coordinates must be limited before such arithmetic.
    const long big = std::numeric_limits<long>::max();
    const long small = std::numeric_limits<long>::min();
    geometry.box = Simd::Rectangle<long>(small, small, big, 0);
    geometry.track_points = {Simd::Point<long>(big, big), Simd::Point<long>(small, 50),
                             Simd::Point<long>(-12, 50)};
    const tw::stack_quality::MaskData mask =
        tw::stack_quality::BuildMask(image, nullptr, geometry, 12);
    // The box reaches row 11 (0 + margin); the disc at x = -12 touches column 0 only.
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 100, 50, 11), 0);
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 100, 50, 12), 1);
    // This is the first usable column in the row of two of the discs. Column 0 would tell nothing,
    // as the border masks it anyway.
    EXPECT_EQ(MaskAt(mask.unmasked_pixels, 100, 10, 50), 1);
}

TEST(EventStackQuality, StatisticsComeFromTheUnmaskedPixels) {
    struct Case {
        const char* name;
        std::function<void(GreyView&)> paint;
        double median;
        double mad;
    };
    // The usable area of a 100 x 100 image is x 10..89, y 10..51 (80 x 42).
    const std::vector<Case> cases = {
        {"uniform", [](GreyView&) {}, 30.0, 0.0},
        {"half 0 and half 100",
         [](GreyView& image) {
             // The 80 usable columns split into 40 of each level. The median of an even count is
             // the mean of the middle two, (0 + 100) / 2 = 50, and each pixel deviates from it by
             // 50. In the next case levels 31 and 30 give 30.5 and 0.5 in the same way.
             Fill(image, 0, 0, 50, 100, 0);
             Fill(image, 50, 0, 100, 100, 100);
         },
         50.0, 50.0},
        {"odd levels", [](GreyView& image) { Fill(image, 0, 0, 50, 100, 31); }, 30.5, 0.5},
        {"masked pixels do not count",
         [](GreyView& image) {
             // Both fills stay within the border, rows 0 to 9 and 52 to 99, so statistics taken
             // over the whole image would be upset while the right ones remain 30 and 0.
             Fill(image, 0, 0, 100, 10, 255);
             Fill(image, 0, 52, 100, 100, 0);
         },
         30.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GreyView image = FlatImage(100, 100, 30);
        c.paint(image);
        const tw::stack_quality::MaskData mask =
            tw::stack_quality::BuildMask(image, nullptr, {}, 12);
        ImageQualityResult result;
        tw::stack_quality::ComputeImageStatistics(image, mask, result);
        // Exact comparison is possible because whole numbers and halves have exact double values.
        EXPECT_EQ(result.background_median, c.median);
        EXPECT_EQ(result.background_mad, c.mad);
        EXPECT_DOUBLE_EQ(result.masked_fraction, 1.0 - 80.0 * 42.0 / 10000.0);
    }
}

TEST(EventStackQuality, ImageTestsPassAtTheirLimitsAndFailJustBeyond) {
    struct Case {
        const char* name;
        std::function<void(GreyView&)> paint;
        CandidateRejectReason reason;
    };
    const auto uniform = [](std::uint8_t value) {
        // The level is captured by value, since the returned function outlives this call and its
        // parameter.
        return [value](GreyView& image) { Fill(image, 0, 0, 100, 100, value); };
    };
    const std::vector<Case> cases = {
        {"median exactly 220", uniform(220), CandidateRejectReason::TooFewStars},
        {"uniform 221", uniform(221), CandidateRejectReason::BackgroundTooBright},
        {"mad exactly 35",
         [](GreyView& image) {
             // The median is (0 + 70) / 2 = 35 and each pixel lies 35 from it, so the deviation is
             // exactly at its limit.
             Fill(image, 0, 0, 50, 100, 0);
             Fill(image, 50, 0, 100, 100, 70);
         },
         CandidateRejectReason::TooFewStars},
        {"half 0 and half 100",
         [](GreyView& image) {
             // The median of 50 is far below the brightness limit, so only the deviation of 50 can
             // cause the rejection.
             Fill(image, 0, 0, 50, 100, 0);
             Fill(image, 50, 0, 100, 100, 100);
         },
         CandidateRejectReason::BackgroundUnstable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GreyView image = FlatImage(100, 100, 30);
        c.paint(image);
        const ImageQualityResult result =
            EvaluateEventStackQuality(image, nullptr, {}, LenientSettings());
        EXPECT_EQ(result.reason, c.reason);
        // The mask is filled in for rejected images too.
        EXPECT_EQ(result.valid_pixels.size(), 10000u);
        EXPECT_TRUE(result.observations.empty());
    }
}

TEST(EventStackQuality, SaturatedFractionOfExactlyTwoPercentPasses) {
    // 2 in 100 usable pixels: a 120 x 110 image has 100 x 52 usable ones,
    // 5,200; 104 of them saturated is exactly 0.02.
    for (const int saturated : {104, 105}) {
        SCOPED_TRACE(saturated);
        GreyView image = FlatImage(120, 110, 30);
        // The first 100 saturated pixels fill row 10 from column 10 to 109 and the rest go into
        // row 11, all within the usable area. So few of them leave the median at 30 and the
        // deviation at 0, and the other image tests are not disturbed.
        for (int i = 0; i < saturated; ++i) {
            image.At<std::uint8_t>(static_cast<std::size_t>(10 + i % 100),
                                   static_cast<std::size_t>(10 + i / 100)) = 250;
        }
        const ImageQualityResult result =
            EvaluateEventStackQuality(image, nullptr, {}, LenientSettings());
        EXPECT_EQ(result.reason, saturated == 104 ? CandidateRejectReason::TooFewStars
                                                  : CandidateRejectReason::Saturated);
    }
}

TEST(EventStackQuality, MaskedFractionAtItsLimitPassesAndTheLimitIsClampedOnEntry) {
    const GreyView image = FlatImage(100, 100, 30);
    // This must equal the computed fraction, about 0.664, to the last bit. A result one step
    // higher would fail the case with the equal limit, and one step lower would pass the case just
    // below it.
    const double masked = 1.0 - 80.0 * 42.0 / 10000.0;
    struct Case {
        const char* name;
        double limit;
        CandidateRejectReason reason;
    };
    const std::vector<Case> cases = {
        {"equal", masked, CandidateRejectReason::TooFewStars},
        {"just below", std::nextafter(masked, 0.0), CandidateRejectReason::MaskedFraction},
        {"NaN acts as 0.2", kNan, CandidateRejectReason::MaskedFraction},
        {"1.5 acts as 1", 1.5, CandidateRejectReason::TooFewStars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecalibrationConfig settings = LenientSettings();
        // Used as it stands, a NaN limit would make a test for a greater fraction false and let
        // the image through. Replaced by 0.2, it rejects the 0.664 here.
        settings.max_masked_fraction = c.limit;
        const ImageQualityResult result = EvaluateEventStackQuality(image, nullptr, {}, settings);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_DOUBLE_EQ(result.masked_fraction, masked);
    }
}

// A width of 20 is used up by the two side borders. A height of 58 leaves nothing between the top
// 10 rows and the bottom 48.
TEST(EventStackQuality, ImageWithoutUsablePixels) {
    struct Case {
        const char* name;
        int width;
        int height;
        double limit;
        CandidateRejectReason reason;
    };
    const std::vector<Case> cases = {
        {"20 wide", 20, 200, 0.99, CandidateRejectReason::MaskedFraction},
        {"58 high", 200, 58, 0.99, CandidateRejectReason::MaskedFraction},
        {"20 wide, everything allowed", 20, 200, 1.0, CandidateRejectReason::TooFewStars},
        {"58 high, everything allowed", 200, 58, 1.0, CandidateRejectReason::TooFewStars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GreyView image = FlatImage(c.width, c.height, 30);
        EventRecalibrationConfig settings = LenientSettings();
        settings.max_masked_fraction = c.limit;
        const ImageQualityResult result = EvaluateEventStackQuality(image, nullptr, {}, settings);
        EXPECT_EQ(result.masked_fraction, 1.0);
        EXPECT_EQ(result.reason, c.reason);
        // The pixels are all 30, but with none of them usable the median stays at 0 instead of
        // being taken from an empty set.
        EXPECT_EQ(result.background_median, 0.0);
        EXPECT_EQ(result.valid_pixels,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(c.width * c.height), 0));
    }
}

// Without stars the margin is 12. Otherwise the cases fit three times the median width, rounded
// up: 4.1 gives 12.3 and so 13. An even count takes the mean of the middle two: 4.0 and 4.4 give
// 4.2, then 12.6, then 13.
TEST(EventStackQuality, SecondPassMarginFollowsTheMedianStarWidth) {
    struct Case {
        std::vector<double> fwhm;
        int margin;
    };
    const std::vector<Case> cases = {
        {{}, 12}, {{4.0}, 12}, {{4.1}, 13}, {{12.0}, 36}, {{3.0, 5.0}, 12}, {{4.0, 4.4}, 13},
    };
    for (const Case& c : cases) {
        std::vector<ImageStarObs> stars;
        for (double fwhm : c.fwhm) {
            stars.push_back(Star(fwhm, 100.0, 10.0));
        }
        EXPECT_EQ(tw::stack_quality::SecondPassMargin(stars), c.margin) << c.fwhm.size();
    }
}

TEST(EventStackQuality, ShapeFilterKeepsPlausibleStarsNearTheMedians) {
    struct Case {
        const char* name;
        std::vector<ImageStarObs> stars;
        // These are positions in stars, in the order in which the filter must return them.
        std::vector<std::size_t> kept;
    };
    ImageStarObs saturated_peak = Star(3.0, 500.0, 20.0);
    saturated_peak.peak = 250.0;
    ImageStarObs infinite_x = Star(3.0, 500.0, 20.0);
    infinite_x.x = std::numeric_limits<double>::infinity();
    // Each star of the implausible case breaks one rule, and the filter must cope with none being
    // left. In the flux cases the spread is 0, so a smallest spread of 0.08 sets the tolerance,
    // about 0.3558; without it, tiny differences between equal stars would be fatal. In the last
    // case the median width is 2.05: three stars lie 0.05 from it and the wide one 1.95.
    const std::vector<Case> cases = {
        {"identical stars survive whole",
         {Star(3.0, 500.0, 20.0), Star(3.0, 500.0, 20.0), Star(3.0, 500.0, 20.0)},
         {0, 1, 2}},
        {"implausible stars go",
         {saturated_peak, Star(3.0, 0.0, 20.0), Star(3.0, 500.0, 4.99), Star(0.79, 500.0, 20.0),
          Star(12.01, 500.0, 20.0), infinite_x},
         {}},
        {"fwhm 0.8 and snr 5 stay", {Star(0.8, 500.0, 5.0), Star(0.8, 500.0, 5.0)}, {0, 1}},
        {"fwhm 12 stays", {Star(12.0, 500.0, 20.0)}, {0}},
        {"a flux far from a tight median goes",
         // ln flux spread 0: tolerance 0.08 * 4.4478; the last lies 0.36 away.
         {Star(3.0, 500.0, 20.0), Star(3.0, 500.0, 20.0), Star(3.0, 500.0, 20.0),
          Star(3.0, 500.0 * std::exp(0.36), 20.0)},
         {0, 1, 2}},
        {"a flux just inside stays",
         {Star(3.0, 500.0, 20.0), Star(3.0, 500.0, 20.0), Star(3.0, 500.0, 20.0),
          Star(3.0, 500.0 * std::exp(0.355), 20.0)},
         {0, 1, 2, 3}},
        {"a wide star among sharp ones goes",
         {Star(2.0, 500.0, 20.0), Star(2.1, 500.0, 20.0), Star(2.0, 500.0, 20.0),
          Star(4.0, 500.0, 20.0)},
         {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImageStarObs> stars = c.stars;
        // The id records the position in the input, so that survivors can be recognised
        // afterwards. The filter has to pass it on unchanged.
        for (std::size_t i = 0; i < stars.size(); ++i) {
            stars[i].id = static_cast<std::int32_t>(i);
        }
        const std::vector<ImageStarObs> kept = tw::stack_quality::FilterStarShapes(stars);
        std::vector<std::size_t> ids;
        for (const ImageStarObs& s : kept) {
            ids.push_back(static_cast<std::size_t>(s.id));
        }
        EXPECT_EQ(ids, c.kept);
    }
}

// The centre comes from the caller and is not worked out again. Around 3, the values 1, 2, 4 and
// 10 deviate by 2, 1, 1 and 7, whose middle two average 1.5. An empty list gives 0.
TEST(EventStackQuality, MadValuesIsTheMedianDeviation) {
    EXPECT_EQ(tw::stack_quality::MadValues({}, 3.0), 0.0);
    EXPECT_EQ(tw::stack_quality::MadValues({1.0, 2.0, 4.0}, 2.0), 1.0);
    EXPECT_EQ(tw::stack_quality::MadValues({1.0, 2.0, 4.0, 10.0}, 3.0), 1.5);
}

TEST(EventStackQuality, ObservationsAreSortedByRowThenColumnAndNumbered) {
    std::vector<ImageStarObs> stars = {Star(3, 1, 9), Star(3, 1, 9), Star(3, 1, 9), Star(3, 1, 9)};
    stars[0].y = 50.0;
    stars[0].x = 5.0;
    stars[1].y = 20.0;
    stars[1].x = 80.0;
    stars[2].y = 20.0;
    stars[2].x = 30.0;
    stars[3].y = 20.0;
    stars[3].x = 30.0;
    stars[3].snr = 8.0;  // equal y and x: the smaller snr first
    // Stale values are set first, so the checks below show that sorting also clears manual and
    // replaces the ids.
    for (ImageStarObs& s : stars) {
        s.manual = true;
        s.id = 77;
    }
    tw::stack_quality::SortAndAssignObservationIds(stars);
    // The pairs are x and snr. The star at x = 5 comes last despite its small x, because its row,
    // 50, is compared first.
    const std::vector<std::pair<double, double>> order = {{30, 8}, {30, 9}, {80, 9}, {5, 9}};
    for (std::size_t i = 0; i < stars.size(); ++i) {
        EXPECT_EQ(stars[i].x, order[i].first) << i;
        EXPECT_EQ(stars[i].snr, order[i].second) << i;
        EXPECT_EQ(stars[i].id, static_cast<int>(i + 1));
        EXPECT_FALSE(stars[i].manual);
    }
}

TEST(EventStackQuality, StarCellsAndGridCoverage) {
    const auto cells_of = [](int width, int height, std::vector<std::pair<double, double>> points) {
        std::vector<ImageStarObs> stars;
        for (const auto& [x, y] : points) {
            ImageStarObs s;
            s.x = x;
            s.y = y;
            stars.push_back(s);
        }
        std::array<int, 9> cells{};
        // The array starts with 5 in each cell, so counts are right only if the function resets
        // the cells before counting.
        cells.fill(5);
        tw::stack_quality::PopulateStarCells(width, height, stars, cells);
        return cells;
    };
    // For a width divisible by 3, x = width / 3 lies in column 1.
    EXPECT_EQ(cells_of(300, 300, {{100.0, 0.0}})[1], 1);
    EXPECT_EQ(cells_of(300, 300, {{99.999, 0.0}})[0], 1);
    // Outside and not-a-number coordinates go to the edge cells.
    EXPECT_EQ(cells_of(300, 300, {{-5.0, kNan}})[0], 1);
    // Both coordinates lie beyond the last cell: 300 / 100 would give column 3, which is held at
    // 2, and the row is held likewise, so the index is 2 * 3 + 2 = 8.
    EXPECT_EQ(cells_of(300, 300, {{300.0, 1e9}})[8], 1);
    // Cells are numbered along the rows, so (150, 250) in column 1 and row 2 falls into cell 2 * 3
    // + 1 = 7.
    const std::array<int, 9> counted = cells_of(300, 300, {{10, 10}, {20, 20}, {150, 250}});
    EXPECT_EQ(counted, (std::array<int, 9>{2, 0, 0, 0, 0, 0, 0, 1, 0}));

    using tw::stack_quality::HasSufficientGridCoverage;
    EXPECT_TRUE(HasSufficientGridCoverage({1, 0, 0, 0, 1, 0, 0, 0, 0}, 2));
    EXPECT_FALSE(HasSufficientGridCoverage({1, 0, 0, 0, 1, 0, 0, 0, 0}, 3));
    // Three occupied cells would satisfy a minimum of 1 to 3, yet one full row or one full column
    // fails for all of them: the stars must spread in both directions.
    for (int minimum = 1; minimum <= 9; ++minimum) {
        EXPECT_FALSE(HasSufficientGridCoverage({3, 3, 3, 0, 0, 0, 0, 0, 0}, minimum));
        EXPECT_FALSE(HasSufficientGridCoverage({3, 0, 0, 3, 0, 0, 3, 0, 0}, minimum));
    }
    EXPECT_TRUE(HasSufficientGridCoverage({1, 1, 1, 1, 1, 1, 1, 1, 1}, 9));
}

TEST(EventStackQuality, StarFieldIsAcceptedWithItsStarsMeasured) {
    const GreyView image = StarField(360, 300, 1.2);
    EventMaskGeometry geometry;
    // The lattice star near (150.3, 92.7) is less than 12 pixels from this box and is masked with
    // it. That is one reason why the number of stars is given as a range up to the lattice's 24.
    geometry.box = Simd::Rectangle<long>(150, 100, 160, 110);
    geometry.track_points = {Simd::Point<long>(150, 100), Simd::Point<long>(160, 110)};
    EventRecalibrationConfig settings;
    settings.min_stars = 20;
    settings.min_grid_cells = 12;  // acts as 9
    // The border alone masks 1 - 340 * 242 / 108,000, about 0.24, and the meteor adds to it, so a
    // limit of 0.2 would reject this image.
    settings.max_masked_fraction = 0.5;
    const ImageQualityResult result = EvaluateEventStackQuality(image, nullptr, geometry, settings);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.reason, CandidateRejectReason::None);
    ASSERT_EQ(result.valid_pixels.size(), 360u * 300u);
    EXPECT_EQ(MaskAt(result.valid_pixels, 360, 155, 105), 0);
    EXPECT_NEAR(result.background_median, 20.0, 1.0);
    EXPECT_GE(result.observations.size(), 20u);
    EXPECT_LE(result.observations.size(), 24u);
    int total = 0;
    for (int count : result.star_cells) {
        // With nine cells demanded, one empty cell would already prevent acceptance. The sum below
        // then shows that each star was counted once.
        EXPECT_GT(count, 0);
        total += count;
    }
    EXPECT_EQ(total, static_cast<int>(result.observations.size()));
    for (std::size_t i = 0; i < result.observations.size(); ++i) {
        EXPECT_EQ(result.observations[i].id, static_cast<int>(i + 1));
        if (i > 0) {
            EXPECT_LE(result.observations[i - 1].y, result.observations[i].y);
        }
    }
}

// The number of stars found is tested first, then how many keep a plausible shape, then their
// coverage. A case must pass the earlier steps to reach its own reason: the blobs are numerous
// enough to get as far as the shape test.
TEST(EventStackQuality, StarDecisionsInTheirOrder) {
    struct Case {
        const char* name;
        double sigma;
        int min_stars;
        int min_grid_cells;
        bool top_rows_only;
        CandidateRejectReason reason;
    };
    const std::vector<Case> cases = {
        {"more stars wanted than found", 1.2, 40, 1, false, CandidateRejectReason::TooFewStars},
        // Blobs of fwhm about 14 are found but fail the shape test.
        {"blobs", 6.0, 10, 1, false, CandidateRejectReason::PoorStarShape},
        {"one row of cells", 1.2, 3, 2, true, CandidateRejectReason::PoorGridCoverage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GreyView image = StarField(360, 300, c.sigma);
        if (c.top_rows_only) {
            // The fill wipes out the lower rows and leaves the six stars near y = 25, enough for
            // the minimum of 3. They occupy three cells, more than the 2 demanded, so the
            // rejection comes from their lying in a single row of the grid.
            Fill(image, 0, 90, 360, 300, 20);
        }
        EventRecalibrationConfig settings;
        settings.min_stars = c.min_stars;
        settings.min_grid_cells = c.min_grid_cells;
        settings.max_masked_fraction = 0.5;
        const ImageQualityResult result = EvaluateEventStackQuality(image, nullptr, {}, settings);
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.valid_pixels.size(), 360u * 300u);
    }
}
