// Measuring one star near a pixel: peak search, sky, aperture centroid and
// photometry, on small images drawn for each case.

#include <gtest/gtest.h>

#include <cmath>

#include "astrometry/diduvu_star_measure.h"
#include "synthetic_sky.h"

namespace {

using synthetic_sky::DrawStar;
using synthetic_sky::FlatImage;
using synthetic_sky::GreyImage;

void Set(GreyImage& image, int x, int y, std::uint8_t value) {
    image.At<std::uint8_t>(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) = value;
}

// An observation with values the measurement must not touch.
ImageStarObs Untouched() {
    ImageStarObs o;
    o.id = 42;
    o.locked = true;
    o.manual = false;
    o.mag = 7.5;
    return o;
}

TEST(StarCentroid, AGaussianStarIsCentredToAFewHundredthsOfAPixel) {
    GreyImage image = FlatImage(200, 120, 10);
    DrawStar(image, 100.3, 50.7, 3000.0, 1.2);
    ImageStarObs o = Untouched();
    ASSERT_TRUE(RefineStarCentroid(image, 99.0, 52.0, 40, o, 1.0f));
    EXPECT_NEAR(o.x, 100.3, 0.05);
    EXPECT_NEAR(o.y, 50.7, 0.05);
    EXPECT_EQ(o.raw_x, 99.0);
    EXPECT_EQ(o.raw_y, 52.0);
    EXPECT_NEAR(o.flux, 3000.0, 0.05 * 3000.0);  // the faintest wing pixels round to the sky
    // From the star's second moment about the centre: both axes plus the
    // pixel's own width.
    EXPECT_NEAR(o.fwhm, 2.3548 * std::sqrt(2.0 * 1.2 * 1.2 + 2.0 / 12.0), 0.2);
    EXPECT_GT(o.snr, 20.0);
    EXPECT_GT(o.quality, 0.0f);
    EXPECT_TRUE(o.manual);
    EXPECT_EQ(o.id, 42);
    EXPECT_TRUE(o.locked);
    EXPECT_EQ(o.mag, 7.5);
}

TEST(StarCentroid, ASingleBrightPixelOnAFlatSky) {
    GreyImage image = FlatImage(100, 100, 10);
    Set(image, 50, 40, 255);
    ImageStarObs o = Untouched();
    ASSERT_TRUE(RefineStarCentroid(image, 50.0, 40.0, 40, o, 1.0f));
    EXPECT_EQ(o.x, 50.0);
    EXPECT_EQ(o.y, 40.0);
    EXPECT_EQ(o.flux, 245.0);
    EXPECT_EQ(o.peak, 255.0);
    EXPECT_EQ(o.fwhm, 0.0);
    EXPECT_DOUBLE_EQ(o.snr, 245.0 / std::sqrt(255.25));
    EXPECT_EQ(o.quality, 0.0f);
}

TEST(StarCentroid, NothingIsMeasuredWithoutAStarOrAGreyImage) {
    ImageStarObs o = Untouched();
    const GreyImage flat = FlatImage(100, 100, 10);
    EXPECT_FALSE(RefineStarCentroid(flat, 50.0, 50.0, 40, o, 1.0f));
    GreyImage star = FlatImage(100, 100, 10);
    Set(star, 50, 50, 200);
    for (const double far : {-8.0, 107.0, 1e12, std::nan("")}) {
        EXPECT_FALSE(RefineStarCentroid(star, far, 50.0, 40, o, 1.0f)) << far;
    }
    GreyImage colour(100, 100, GreyImage::Bgr24);
    EXPECT_FALSE(RefineStarCentroid(colour, 50.0, 50.0, 40, o, 1.0f));
    EXPECT_FALSE(RefineStarCentroid(GreyImage(), 50.0, 50.0, 40, o, 1.0f));
    EXPECT_EQ(o.x, 0.0);  // never written
    EXPECT_EQ(o.id, 42);
}

TEST(StarCentroid, TheSearchReachesFivePixelsWithWindow40AndThreeWithWindow10) {
    GreyImage image = FlatImage(120, 100, 10);
    Set(image, 50, 50, 255);
    ImageStarObs o;
    ASSERT_TRUE(RefineStarCentroid(image, 53.0, 50.0, 40, o, 1.0f));
    EXPECT_EQ(o.x, 50.0);
    ASSERT_TRUE(RefineStarCentroid(image, 55.0, 50.0, 40, o, 1.0f));
    EXPECT_EQ(o.x, 50.0);
    EXPECT_EQ(o.y, 50.0);
    EXPECT_FALSE(RefineStarCentroid(image, 55.0, 50.0, 10, o, 1.0f));
    // From the first column the search still starts at column 1.
    GreyImage edge = FlatImage(60, 60, 10);
    DrawStar(edge, 2.0, 30.0, 2000.0, 1.0);
    ASSERT_TRUE(RefineStarCentroid(edge, 0.0, 30.0, 40, o, 1.0f));
    EXPECT_NEAR(o.x, 2.0, 0.05);
}

TEST(StarCentroid, TheCentroidStaysWithinTheMaximumShiftOfThePeak) {
    // A faint 3x3 core with a bright bar 4 to 5 pixels to its right: the
    // weighted centre lies beyond the 3-pixel limit and is held on it.
    GreyImage image = FlatImage(100, 100, 10);
    for (int y = 39; y <= 41; ++y) {
        for (int x = 39; x <= 41; ++x) Set(image, x, y, 60);
    }
    for (int y = 35; y <= 45; ++y) {
        Set(image, 44, y, 255);
        Set(image, 45, y, 255);
    }
    ImageStarObs o;
    ASSERT_TRUE(RefineStarCentroid(image, 37.0, 40.0, 40, o, 1.0f));
    EXPECT_FLOAT_EQ(static_cast<float>(std::hypot(o.x - 40.0, o.y - 40.0)), 3.0f);
    EXPECT_NEAR(o.y, 40.0, 1e-5);
}

TEST(StarCentroid, GammaLinearisesThePixelValues) {
    struct Case {
        float gamma;
        std::uint8_t value;
        double flux;
    };
    for (const Case c : {Case{2.0f, 64, 127.75}, Case{2.0f, 128, 180.67}, Case{1.005f, 64, 64.0},
                         Case{0.0f, 64, 64.0}, Case{-1.0f, 64, 64.0}}) {
        GreyImage image = FlatImage(60, 60, 0);
        Set(image, 30, 30, c.value);
        ImageStarObs o;
        ASSERT_TRUE(RefineStarCentroid(image, 30.0, 30.0, 40, o, c.gamma)) << c.gamma;
        EXPECT_NEAR(o.flux, c.flux, 0.01) << c.gamma;
    }
}

TEST(StarCentroid, QualityNeedsAWindowLargerThanTheStarAndSaturationIsKept) {
    GreyImage image = FlatImage(100, 100, 10);
    DrawStar(image, 50.0, 50.0, 20000.0, 1.5);
    ImageStarObs o;
    ASSERT_TRUE(RefineStarCentroid(image, 50.0, 50.0, 40, o, 1.0f));
    EXPECT_EQ(o.peak, 255.0);
    EXPECT_EQ(o.quality, 1.0f);
    EXPECT_NEAR(o.x, 50.0, 1e-3);
    // Window 0 measures with the smallest radii, and no FWHM is below 0.
    ASSERT_TRUE(RefineStarCentroid(image, 50.0, 50.0, 0, o, 1.0f));
    EXPECT_EQ(o.quality, 0.0f);
}

}  // namespace
