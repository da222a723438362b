/*
 * Checks how sky coordinates map to pixels around a plate centre, how a pointing model is
 * normalised and carried to another time, and how flux becomes a magnitude. The projection is
 * pinned at points with known answers as well as by round trips, since a round trip alone would
 * also accept a mirrored image. The pointing tests build a model and a station context with the
 * two helpers, then compare the result with the time and altitude/azimuth functions called
 * directly. Angles are radians and scales are arcseconds per pixel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_projection.h"
#include "sky_test_util.h"

namespace {

using namespace sky_test;

constexpr double kCx = 960.0;
constexpr double kCy = 540.0;

// The roll goes into both angle fields because normalisation lets a nonzero position angle win
// over the roll and then makes the two equal. Fields not set here keep their defaults, so
// f_scale_px_per_deg stays 0 until it is derived from the scale.
PlatePointingModel Pointing(double ra0, double dec0, double roll, double scale) {
    PlatePointingModel m;
    m.ra0_rad = ra0;
    m.dec0_rad = dec0;
    m.roll_rad = roll;
    m.pos_angle_ref_rad = roll;
    m.scale_x = m.scale_y = scale;
    return m;
}

// The time is held as a Julian date in a double, whose steps near 2.46 million days are about
// 4.7e-10 days, or 40 microseconds. Tests that read it back as Unix seconds therefore allow 1e-4
// s.
ProjectionContext DefaultStationAt(double unix_seconds, bool refraction) {
    ProjectionContext ctx;
    ctx.lat_rad = 23.0 * kDeg;
    ctx.lon_rad = 110.0 * kDeg;
    ctx.jd = UnixToJD(unix_seconds);
    ctx.refraction = refraction;
    return ctx;
}

TEST(PlateProjection, CentreMapsToTheImageCentreBothWays) {
    for (double dec0 : {-1.2, 0.0, 0.4, 1.5}) {
        const PlatePointingModel m = Pointing(2.1, dec0, 0.3, 37.0);
        double x = -1, y = -1;
        ASSERT_TRUE(SkyToPixel(m, m.ra0_rad, m.dec0_rad, kCx, kCy, x, y));
        EXPECT_EQ(x, kCx);
        EXPECT_EQ(y, kCy);
        double ra = -1, dec = -1;
        PixelToSky(m, kCx, kCy, kCx, kCy, ra, dec);
        EXPECT_EQ(ra, m.ra0_rad);
        EXPECT_EQ(dec, m.dec0_rad);
    }
}

TEST(PlateProjection, NorthIsUpAndEastIsLeftAtRollZero) {
    const double scale = 60.0;
    const PlatePointingModel m = Pointing(1.0, 0.3, 0.0, scale);
    double x = 0, y = 0;
    ASSERT_TRUE(SkyToPixel(m, 1.0, 0.3 + kDeg, kCx, kCy, x, y));
    EXPECT_NEAR(x, kCx, 1e-9);
    // Pixel y grows downwards, so north means a smaller y: one degree is 3600 / 60 = 60 px, which
    // puts y at 480.
    EXPECT_NEAR(y, kCy - 3600.0 / scale, 1e-9);
    // The step east is only 0.01 degree because a circle of constant declination is curved in the
    // image. Here it bends by about 1.5e-5 px; over a full degree it would bend by about 0.15 px
    // and break the tolerance on y.
    ASSERT_TRUE(SkyToPixel(m, 1.0 + 0.01 * kDeg, 0.3, kCx, kCy, x, y));
    EXPECT_LT(x, kCx);
    EXPECT_NEAR(y, kCy, 1e-3);
}

TEST(PlateProjection, RefusesPointsFarBehindTheCentre) {
    // The points at 150 and 160 degrees from the centre bracket the limit without fixing its exact
    // value. A refused point must leave x and y as the caller set them.
    const PlatePointingModel m = Pointing(0.0, 0.0, 0.0, 100.0);
    double x = 123.0, y = 456.0;
    EXPECT_FALSE(SkyToPixel(m, 160.0 * kDeg, 0.0, kCx, kCy, x, y));
    EXPECT_EQ(x, 123.0);
    EXPECT_EQ(y, 456.0);
    EXPECT_TRUE(SkyToPixel(m, 150.0 * kDeg, 0.0, kCx, kCy, x, y));
}

TEST(PlateProjection, RoundTripOverAHundredAndTwentyDegreeField) {
    struct Case {
        double ra0, dec0, roll, scale;
    };
    // The rows include centres near both poles and right ascensions just above 0 and just below 2
    // pi, so the field runs over a pole or across the wrap.
    const Case cases[] = {
        {0.0, 0.0, 0.0, 20.0},   {3.0, 0.7, 1.1, 60.0},  {6.2, -0.5, -2.5, 150.0},
        {1.0, 1.55, 0.4, 300.0}, {4.5, -1.4, 3.0, 90.0}, {0.02, 0.3, -0.7, 20.0},
    };
    for (const Case& c : cases) {
        const PlatePointingModel m = Pointing(c.ra0, c.dec0, c.roll, c.scale);
        const double px_per_rad = 1.0 / (c.scale * kArcsec);
        const double radius_px = 60.0 * kDeg * px_per_rad;
        const double step = radius_px / 23.0;
        for (double dx = -radius_px; dx <= radius_px; dx += step) {
            for (double dy = -radius_px; dy <= radius_px; dy += step) {
                if (std::hypot(dx, dy) > radius_px) continue;
                // A sky point of the field ...
                double ra = 0, dec = 0;
                PixelToSky(m, kCx + dx + 0.37, kCy + dy - 0.61, kCx, kCy, ra, dec);
                // ... projected and taken back.
                double x = 0, y = 0, ra2 = 0, dec2 = 0;
                ASSERT_TRUE(SkyToPixel(m, ra, dec, kCx, kCy, x, y));
                PixelToSky(m, x, y, kCx, kCy, ra2, dec2);
                // The error is taken as an angle on the sky and turned into pixels. Comparing
                // right ascensions directly would fail at the wrap and mean little near a pole.
                ASSERT_LT(PreciseSeparation(ra, dec, ra2, dec2) * px_per_rad, 1e-6)
                    << "scale " << c.scale << " at " << dx << "," << dy;
                ASSERT_LT(std::hypot(x - (kCx + dx + 0.37), y - (kCy + dy - 0.61)), 1e-6);
            }
        }
    }
}

TEST(PlateProjection, CorrectedProjectionAppliesRefractionOnlyWithATime) {
    const PlatePointingModel m = Pointing(5.0, 0.6, 0.2, 80.0);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    ProjectionContext no_time;
    ASSERT_TRUE(SkyToPixelCorrected(m, no_time, 5.05, 0.62, kCx, kCy, x1, y1));
    ASSERT_TRUE(SkyToPixel(m, 5.05, 0.62, kCx, kCy, x2, y2));
    EXPECT_EQ(x1, x2);
    EXPECT_EQ(y1, y2);

    const ProjectionContext ctx = DefaultStationAt(1710079200.0, true);
    // ApplyRefractionRaDec changes ra and dec in place, so SkyToPixel below gets the refracted
    // place while SkyToPixelCorrected gets the true one. Exact equality holds the corrected
    // projection to this order: refract first, then project.
    double ra = 5.05, dec = 0.62;
    ApplyRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
    ASSERT_TRUE(SkyToPixelCorrected(m, ctx, 5.05, 0.62, kCx, kCy, x1, y1));
    ASSERT_TRUE(SkyToPixel(m, ra, dec, kCx, kCy, x2, y2));
    EXPECT_EQ(x1, x2);
    EXPECT_EQ(y1, y2);
}

TEST(PointingModel, NormalisationOfRollAndScale) {
    struct Case {
        const char* label;
        double scale_x, scale_y, f_scale, pos_angle, roll;
        double want_x, want_y, want_f, want_roll;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Scale and f_scale_px_per_deg are tied by 3600 / scale: scales of 2 and 4 have a mean of 3
    // and give 1200. A zero scale is filled from the other one, or from f_scale_px_per_deg when
    // both are zero. A NaN scale is not filled but is left out of the mean, so NaN and 3 also give
    // 1200.
    const Case cases[] = {
        {"one scale set", 2, 0, 0, 0, 0, 2, 2, 1800, 0},
        {"both scales kept", 2, 4, 0, 0, 0, 2, 4, 1200, 0},
        {"scale from f", 0, 0, 1800, 0, 0, 2, 2, 1800, 0},
        {"default model", 1, 1, 0, 0, 0, 1, 1, 3600, 0},
        {"nothing to scale by", 0, -1, 0, 0, 0, 0, -1, 0, 0},
        {"position angle wrapped", 1, 1, 0, 4.0, 0.5, 1, 1, 3600, 4.0 - 2.0 * kPi},
        {"roll when no position angle", 1, 1, 0, 0, 1.0, 1, 1, 3600, 1.0},
        {"NaN scale stays", nan, 3, 0, 0, 0, nan, 3, 1200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PlatePointingModel m;
        m.scale_x = c.scale_x;
        m.scale_y = c.scale_y;
        m.f_scale_px_per_deg = c.f_scale;
        m.pos_angle_ref_rad = c.pos_angle;
        m.roll_rad = c.roll;
        NormalizePointingModel(m, nullptr, 0, 0, nullptr);
        if (std::isnan(c.want_x)) {
            EXPECT_TRUE(std::isnan(m.scale_x));
        } else {
            EXPECT_EQ(m.scale_x, c.want_x);
        }
        EXPECT_EQ(m.scale_y, c.want_y);
        EXPECT_EQ(m.f_scale_px_per_deg, c.want_f);
        EXPECT_DOUBLE_EQ(m.roll_rad, c.want_roll);
        EXPECT_EQ(m.pos_angle_ref_rad, m.roll_rad);
    }
}

TEST(PointingModel, NormalisationWithAContext) {
    const ProjectionContext ctx = DefaultStationAt(1710079200.0, true);
    PlatePointingModel m = Pointing(1.2, 0.5, 0.3, 100.0);
    m.rotation_from_horiz_rad = 0.77;

    PlatePointingModel no_size = m;
    NormalizePointingModel(no_size, &ctx, 0, 0, nullptr);
    EXPECT_NEAR(no_size.ref_time_unix, 1710079200.0, 1e-4);
    EXPECT_DOUBLE_EQ(no_size.hour_angle_ref_rad, GMST(UnixToJD(no_size.ref_time_unix)));
    double alt = 0, az = 0;
    TrueRaDecToApparentAltAz(ctx.jd, ctx.lat_rad, ctx.lon_rad, true, 1.2, 0.5, alt, az);
    EXPECT_EQ(no_size.alt_center_rad, alt);
    EXPECT_EQ(no_size.az_center_rad, az);
    EXPECT_EQ(no_size.rotation_from_horiz_rad, 0.77);  // no image size: kept

    // With an image size the rotation is measured: turning the plate by some
    // angle turns the horizon by the same angle the other way.
    PlatePointingModel a = m;
    PlatePointingModel b = m;
    // Both angle fields move together: the position angle wins, so changing only the roll would
    // turn nothing.
    b.roll_rad = b.pos_angle_ref_rad = m.roll_rad + 0.2;
    NormalizePointingModel(a, &ctx, kCx, kCy, nullptr);
    NormalizePointingModel(b, &ctx, kCx, kCy, nullptr);
    EXPECT_NE(a.rotation_from_horiz_rad, 0.77);
    // The azimuth difference is not scaled by cos(alt), so the change is only
    // roughly the turn of the plate.
    EXPECT_NEAR(b.rotation_from_horiz_rad - a.rotation_from_horiz_rad, 0.2, 0.05);
}

TEST(PointingModel, ReferenceHourAngleFollowsTheStoredTime) {
    PlatePointingModel m = Pointing(0, 0, 0, 10.0);
    m.ref_time_unix = 946728000.0;
    m.hour_angle_ref_rad = 99.0;
    NormalizePointingModel(m, nullptr, 0, 0, nullptr);
    EXPECT_NEAR(m.hour_angle_ref_rad, 280.46061837 * kDeg, 1e-12);

    PlatePointingModel untimed = Pointing(0, 0, 0, 10.0);
    untimed.hour_angle_ref_rad = 7.0;
    NormalizePointingModel(untimed, nullptr, 0, 0, nullptr);
    EXPECT_NEAR(untimed.hour_angle_ref_rad, 7.0 - 2.0 * kPi, 1e-15);
}

TEST(PointingModel, RepointingFollowsTheFixedCamera) {
    const ProjectionContext then = DefaultStationAt(1710079200.0, false);
    PlatePointingModel src = Pointing(2.4, 0.6, 0.35, 120.0);
    // Re-pointing starts from this time, which fixes where the centre stood above the horizon. In
    // 2.5 hours, or 9000 s, the sky turns by about 37.6 degrees, so a centre that was not moved
    // would fail clearly.
    src.ref_time_unix = 1710079200.0;
    const ProjectionContext later = DefaultStationAt(1710079200.0 + 2.5 * 3600.0, false);

    PlatePointingModel out;
    CorrectedPointingModel(src, later, kCx, kCy, out, nullptr);
    EXPECT_EQ(out.scale_x, src.scale_x);
    EXPECT_NEAR(out.ref_time_unix, 1710079200.0 + 9000.0, 1e-4);
    EXPECT_DOUBLE_EQ(out.hour_angle_ref_rad, GMST(later.jd));

    // Every pixel keeps its altitude and azimuth: a pixel seen at the
    // reference time and carried along the horizon lands on the same pixel.
    // The roll comes from a point 10 px off the centre, so the rounding floor
    // of the horizontal conversions (about 1e-8 rad) grows with the distance.
    for (double dx : {-600.0, 0.0, 10.0, 450.0}) {
        // The farthest pixel is about 721 px from the centre. An error of 1e-8 rad over the 10 px
        // baseline (1200 arcsec) tilts the roll by about 1.7e-6 rad, or 0.0012 px at that
        // distance, well inside the 0.05 px allowed.
        for (double dy : {-400.0, 0.0, 300.0}) {
            double ra = 0, dec = 0, alt = 0, az = 0;
            PixelToSky(src, kCx + dx, kCy + dy, kCx, kCy, ra, dec);
            TrueRaDecToApparentAltAz(then.jd, then.lat_rad, then.lon_rad, false, ra, dec, alt, az);
            ApparentAltAzToTrueRaDec(later.jd, later.lat_rad, later.lon_rad, false, alt, az, ra,
                                     dec);
            double x = 0, y = 0;
            ASSERT_TRUE(SkyToPixel(out, ra, dec, kCx, kCy, x, y));
            EXPECT_NEAR(x, kCx + dx, 0.05) << dx << "," << dy;
            EXPECT_NEAR(y, kCy + dy, 0.05) << dx << "," << dy;
        }
    }

    double ra = 0, dec = 0;
    CorrectedPointing(src, later, ra, dec);
    EXPECT_EQ(ra, out.ra0_rad);
    EXPECT_EQ(dec, out.dec0_rad);
}

TEST(PointingModel, RepointingToTheOwnReferenceTimeKeepsItBitExact) {
    PlatePointingModel src = Pointing(0.9, 0.2, -0.4, 45.0);
    src.ref_time_unix = 1710079200.123456789;
    for (bool refraction : {false, true}) {
        ProjectionContext ctx = DefaultStationAt(src.ref_time_unix, refraction);
        // The shift is 0.43 ms, about ten steps of a Julian date, so it survives rounding and a
        // time rebuilt from ctx.jd would differ from the stored one. That close, the stored time
        // has to be kept as it is.
        ctx.jd += 5e-9;  // within 1e-8 days
        PlatePointingModel out;
        CorrectedPointingModel(src, ctx, kCx, kCy, out, nullptr);
        EXPECT_EQ(out.ref_time_unix, src.ref_time_unix);
    }
}

TEST(PointingModel, RepointingWithoutATimeOnlyNormalises) {
    PlatePointingModel src = Pointing(0.9, 0.2, 0.0, 0.0);
    // Only scale_y is set, so scale_x is filled with 30 and 3600 / 30 gives 120 px per degree.
    src.scale_y = 30.0;
    PlatePointingModel out;
    CorrectedPointingModel(src, ProjectionContext{}, kCx, kCy, out, nullptr);
    EXPECT_EQ(out.ra0_rad, 0.9);
    EXPECT_EQ(out.scale_x, 30.0);
    EXPECT_EQ(out.f_scale_px_per_deg, 120.0);
}

TEST(Photometry, MagnitudeWithVignetting) {
    // The magnitude is the zero point minus 2.5 log10 of the corrected flux: 20 - 2.5 * 2 = 15.
    EXPECT_DOUBLE_EQ(ComputeMagnitude(100.0, 0.0, 20.0, 0.001), 15.0);
    // cos^4(pi/4) = 1/4: the corrected flux is four times the measured one.
    EXPECT_DOUBLE_EQ(CorrectVignetting(10.0, 785.3981633974483, 0.001), 40.0);
    EXPECT_NEAR(ComputeMagnitude(25.0, 785.3981633974483, 20.0, 0.001), 15.0, 1e-12);
    // At a right angle the factor is held at 1e-6.
    EXPECT_NEAR(CorrectVignetting(1.0, kPi / 2.0, 1.0), 1e6, 1e-3);
    // A flux with no usable logarithm gives 99.0, the value an ImageStarObs also starts with,
    // instead of NaN or infinity.
    for (double flux : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(ComputeMagnitude(flux, 10.0, 20.0, 0.001), 99.0) << flux;
    }
}

}  // namespace
