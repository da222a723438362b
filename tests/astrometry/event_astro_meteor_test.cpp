/*
 * Checks ComputeMeteorAstrometry, which turns a meteor's pixel track into sky positions, angular
 * speed, peak magnitude and shower fields. A test seeds a calibration store with a synthetic
 * wide-field snapshot, builds a meteor in pixels, runs the function and reads the fields written
 * back into the meteor. Expected positions come from an independent sky-to-pixel model, inverted
 * numerically, so the code's own pixel-to-sky path is not used to judge itself. The snapshot must
 * be seeded before the call, and its camera id and image size must agree with the meteor and the
 * image. The refusal cases break those conditions and others one at a time.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "astrometry/meteor_astrometry.h"
#include "event_astro_test_util.h"

namespace {

using namespace event_astro_test;
using Meteor = Simd::Motion::Meteor;
using Image = Simd::View<Simd::MiAllocator>;

constexpr int kCamera = 3;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The optical centre is taken as half the image size, (960, 540). The snapshot, the forward model
// and the magnitude radii all measure from it and must keep using the same point.
constexpr double kCx = kWidth / 2.0;
constexpr double kCy = kHeight / 2.0;
constexpr double kEventTime = 1723491000.0;  // 2024-08-12 19:30 UTC

// The time is a parameter because two contexts are needed: one at the calibration's reference time
// and one at the event, where the sky has turned.
ProjectionContext StationContext(const StationCfg& station, double unix) {
    ProjectionContext ctx;
    ctx.lat_rad = station.latitude * kDeg;
    ctx.lon_rad = station.longitude * kDeg;
    ctx.jd = UnixToJD(unix);
    ctx.refraction = true;
    return ctx;
}

// A compact poly3+radial lens: both axes in one list, no forward fit.
DistortionModel CompactPolynomialLens() {
    DistortionModel lens;
    lens.type = 3;
    // The first 12 entries are the x axis and the next 12 the y axis, so coefficient i of y sits
    // at 12 + i.
    lens.params.assign(24, 0.0);
    const double x[12] = {0.5,   2e-3,   -1e-3, 1e-7,   -2e-7, 1e-7,
                          3e-10, -1e-10, 2e-10, -1e-10, 4e-7,  -2e-7};
    const double y[12] = {-0.4,   1e-3,  1.5e-3, -1e-7, 1e-7, 2e-7,
                          -1e-10, 2e-10, -3e-10, 1e-10, 3e-7, 1e-7};
    for (int i = 0; i < 12; ++i) {
        lens.params[i] = x[i];
        lens.params[12 + i] = y[i];
    }
    return lens;
}

// A wide camera at 180 arcsec per pixel, calibrated half an hour before the
// event with its centre high in the east.
CalibrationSnapshot WideSnapshot(const DistortionModel& lens, const StationCfg& station) {
    CalibrationSnapshot snapshot;
    // The store finds a calibration by camera, so this must equal the id that TrackedMeteor sets.
    snapshot.camera_id = kCamera;
    snapshot.calibration_id = 11;
    snapshot.image_width = kWidth;
    snapshot.image_height = kHeight;
    PlateCalibSolution& solution = snapshot.solution;
    const double refTime = kEventTime - 1800.0;
    const ProjectionContext ctx = StationContext(station, refTime);
    double ra = 0.0, dec = 0.0;
    // The direction is chosen as altitude 55 and azimuth 80 degrees and converted at the reference
    // time. This call gives the true position, and the next one puts refraction back in, so the
    // pointing centre holds the refracted coordinates.
    ApparentAltAzToTrueRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, true, 55.0 * kDeg, 80.0 * kDeg, ra,
                             dec);
    ApplyRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
    solution.pointing.ra0_rad = ra;
    solution.pointing.dec0_rad = dec;
    // The roll and its reference angle start out equal, before the pointing is normalised.
    solution.pointing.roll_rad = solution.pointing.pos_angle_ref_rad = 0.4;
    solution.pointing.scale_x = solution.pointing.scale_y = 180.0;
    solution.pointing.ref_time_unix = refTime;
    solution.distortion = lens;
    // The lens is an input here, so the distortion has to be assigned before this call.
    NormalizePointingModel(solution.pointing, &ctx, kCx, kCy, &solution.distortion);
    solution.converged = true;
    // These photometric values matter to the magnitude tests, which pass the same two numbers to
    // ComputeMagnitude to get their expected results.
    solution.mag_lev = 14.0;
    solution.vignetting_coeff = 0.0004;
    solution.photom_valid = true;
    return snapshot;
}

// The full camera model, sky to pixel, at the event's time.
struct ForwardModel {
    PlatePointingModel pointing;
    DistortionModel lens;
    ProjectionContext ctx;

    ForwardModel(const CalibrationSnapshot& snapshot, const StationCfg& station)
        : lens(snapshot.solution.distortion), ctx(StationContext(station, kEventTime)) {
        // Carries the pointing from its reference time to the event. The lens and context are set
        // in the initialiser list, so they are ready when this call uses them.
        CorrectedPointingModel(snapshot.solution.pointing, ctx, kCx, kCy, pointing, &lens);
    }

    void Project(double ra, double dec, double& x, double& y) const {
        // The first step gives the pixel without lens distortion. The distortion then works in
        // place on the offset from the centre, so the centre is subtracted before and added back
        // after.
        SkyToPixelCorrected(pointing, ctx, ra, dec, kCx, kCy, x, y);
        double dx = x - kCx, dy = y - kCy;
        ApplyDistortion(lens, kCx, kCy, dx, dy);
        x = kCx + dx;
        y = kCy + dy;
    }

    // The sky position whose image is exactly (px, py), by Newton steps on
    // the forward model alone.
    void SkyAt(double px, double py, double& ra, double& dec) const {
        // The search starts at the camera centre, which lies inside the field and so gives
        // Newton's method a sensible first guess for any pixel in the image.
        ra = pointing.ra0_rad;
        dec = pointing.dec0_rad;
        // The step count is fixed and nothing here tests for convergence. A caller that needs
        // proof must project the result again, as the sky track test does.
        for (int i = 0; i < 30; ++i) {
            double x = 0, y = 0, xa = 0, ya = 0, xd = 0, yd = 0;
            // The step is in radians: 1e-7 is about 0.02 arcsec, or roughly 1e-4 px at this scale.
            // That is small against the curvature of the model, yet well above rounding noise in
            // the pixel values.
            const double h = 1e-7;
            Project(ra, dec, x, y);
            Project(ra + h, dec, xa, ya);
            Project(ra, dec + h, xd, yd);
            // Forward differences give the 2 by 2 matrix of pixel change per radian of RA and Dec.
            const double j11 = (xa - x) / h, j12 = (xd - x) / h, j21 = (ya - y) / h,
                         j22 = (yd - y) / h;
            const double det = j11 * j22 - j12 * j21;
            // Solves that matrix for the remaining pixel error by its explicit inverse, which
            // needs a non-zero determinant. RA is not wrapped, so it may leave the range 0 to 2
            // pi.
            ra += (j22 * (px - x) - j12 * (py - y)) / det;
            dec += (-j21 * (px - x) + j11 * (py - y)) / det;
        }
    }
};

// Holds what one call needs. Each test or case makes its own, so a calibration seeded in one
// cannot reach another, and the image has exactly the size the snapshot declares.
struct Fixture {
    StationCfg station;
    CalibrationStore store;
    Config cfg;
    Image image{static_cast<std::size_t>(kWidth), static_cast<std::size_t>(kHeight), Image::Gray8};
};

// The track of samples stays empty and the magnitude is not set here, so tests about brightness
// add their own samples.
Meteor TrackedMeteor(int bx, int by, int ex, int ey) {
    Meteor meteor;
    meteor.camid = kCamera;
    meteor.beginX = bx;
    meteor.beginY = by;
    meteor.endX = ex;
    meteor.endY = ey;
    meteor.eventTime = kEventTime;
    meteor.duration = 1.5;
    // A value that the astrometry must replace with an angular speed, or leave as it is when the
    // duration is zero.
    meteor.speed = 412.0;  // pixels per second, as the detector leaves it
    return meteor;
}

// Every field the astrometry may write, bit for bit.
std::vector<std::uint64_t> SkyFields(const Meteor& m) {
    std::vector<std::uint64_t> bits;
    for (double v : {m.beginRa, m.beginDec, m.endRa, m.endDec, m.speed, m.magnitude, m.showerScore,
                     m.showerSol, m.showerRadiantSep, m.showerRadiantRa, m.showerRadiantDec})
        bits.push_back(std::bit_cast<std::uint64_t>(v));
    bits.push_back(static_cast<std::uint64_t>(m.showerState));
    bits.push_back(static_cast<std::uint64_t>(m.showerIauNo));
    for (char c : m.showerCode) bits.push_back(static_cast<unsigned char>(c));
    return bits;
}

// The parameter selects the lens: 0 for none and any other value for the compact polynomial.
class MeteorSkyTrack : public ::testing::TestWithParam<int> {};

TEST_P(MeteorSkyTrack, RecoversSkyPositionsOfTheFullModel) {
    Fixture f;
    const DistortionModel lens = GetParam() == 0 ? DistortionModel{} : CompactPolynomialLens();
    const CalibrationSnapshot snapshot = WideSnapshot(lens, f.station);
    f.store.Seed(snapshot);
    const ForwardModel model(snapshot, f.station);

    // The two points lie on opposite sides of the centre and well away from it, where an error in
    // roll, scale or distortion shows most.
    const int pixels[2][2] = {{412, 288}, {1507, 861}};
    double ra[2], dec[2];
    for (int i = 0; i < 2; ++i) {
        model.SkyAt(pixels[i][0], pixels[i][1], ra[i], dec[i]);
        double x = 0, y = 0;
        model.Project(ra[i], dec[i], x, y);
        // Proves that the Newton search converged before its result serves as the truth.
        ASSERT_NEAR(x, pixels[i][0], 1e-6);
        ASSERT_NEAR(y, pixels[i][1], 1e-6);
    }

    Meteor meteor = TrackedMeteor(pixels[0][0], pixels[0][1], pixels[1][0], pixels[1][1]);
    ASSERT_TRUE(ComputeMeteorAstrometry(meteor, &f.store, f.cfg, f.image));
    // One arcsecond is 1/180 of a pixel here, so the inverse has to be far finer than the pixel
    // grid.
    EXPECT_LT(Separation(meteor.beginRa, meteor.beginDec, ra[0], dec[0]), 1.0 * kArcsec);
    EXPECT_LT(Separation(meteor.endRa, meteor.endDec, ra[1], dec[1]), 1.0 * kArcsec);
    // A value of -1 means that no shower classification was made.
    EXPECT_NE(meteor.showerState, -1);
    EXPECT_NEAR(meteor.showerSol, SolarLongitudeDeg(UnixToJD(kEventTime)), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Lenses, MeteorSkyTrack, ::testing::Values(0, 3));

// The flat-sky speed formula agrees with the great-circle arc to the order of
// the square of a short track's length, also across RA 0, where the RA
// difference must be taken the short way round.
TEST(MeteorAstrometry, SpeedIsTheAngularArcOverTheDuration) {
    Fixture f;
    const CalibrationSnapshot snapshot = WideSnapshot({}, f.station);
    f.store.Seed(snapshot);
    // The track is 12 by 7 px, about 13.9 px long, which is roughly 2500 arcsec or 0.7 degrees. It
    // must stay short for the flat-sky formula to hold within the tolerance.
    Meteor meteor = TrackedMeteor(950, 530, 962, 537);
    ASSERT_TRUE(ComputeMeteorAstrometry(meteor, &f.store, f.cfg, f.image));
    const double arc =
        Separation(meteor.beginRa, meteor.beginDec, meteor.endRa, meteor.endDec) / kArcsec;
    // The speed comes out in arcseconds per second, and the tolerance is relative to it.
    EXPECT_NEAR(meteor.speed, arc / meteor.duration, 1e-4 * meteor.speed);

    // The same pixels some hours later, when RA 0 has turned into the track.
    const ForwardModel model(snapshot, f.station);
    double raMid = 0, decMid = 0;
    model.SkyAt(956, 533, raMid, decMid);
    Meteor across = TrackedMeteor(950, 530, 962, 537);
    // The camera is fixed to the ground, so the RA behind a pixel grows by a full turn per
    // sidereal day of about 86164 s. Waiting for the missing part of the turn brings RA 0 to the
    // middle of the track: a raMid of three quarters of a turn needs a quarter day, about 21541 s.
    across.eventTime += (2.0 * kPi - raMid) / (2.0 * kPi) * 86164.0905;
    ASSERT_TRUE(ComputeMeteorAstrometry(across, &f.store, f.cfg, f.image));
    // Confirms that the ends really lie on either side of RA 0, where the plain difference exceeds
    // half a turn. Without this the second half could pass without testing the wrap.
    ASSERT_GT(std::fabs(across.endRa - across.beginRa), kPi);
    const double acrossArc =
        Separation(across.beginRa, across.beginDec, across.endRa, across.endDec) / kArcsec;
    EXPECT_NEAR(across.speed, acrossArc / across.duration, 1e-4 * across.speed);
}

TEST(MeteorAstrometry, RefusesWithoutUsableCalibrationAndLeavesTheMeteorAlone) {
    struct Case {
        const char* name;
        // The image is passed as a reference to a pointer, so a case can swap in another image
        // without copying one.
        std::function<void(Fixture&, Meteor&, const Image*&)> spoil;
    };
    // Static storage lets the lambdas below name these images without capturing them.
    static Image empty;
    static Image wider(kWidth + 1, kHeight, Image::Gray8);
    static Image narrower(kWidth - 1, kHeight, Image::Gray8);
    static Image taller(kWidth, kHeight + 1, Image::Gray8);
    static Image shorter(kWidth, kHeight - 1, Image::Gray8);
    // Edits a copy of the stored snapshot and seeds it again, so a case states just the one field
    // it breaks.
    const auto reseed = [](Fixture& f, const std::function<void(CalibrationSnapshot&)>& change) {
        CalibrationSnapshot s = *f.store.Get(kCamera);
        change(s);
        f.store.Seed(s);
    };
    const Case cases[] = {
        {"no image pixels", [](Fixture&, Meteor&, const Image*& image) { image = &empty; }},
        {"image one column wider", [](Fixture&, Meteor&, const Image*& image) { image = &wider; }},
        {"image one column narrower",
         [](Fixture&, Meteor&, const Image*& image) { image = &narrower; }},
        {"image one row taller", [](Fixture&, Meteor&, const Image*& image) { image = &taller; }},
        {"image one row shorter", [](Fixture&, Meteor&, const Image*& image) { image = &shorter; }},
        {"unknown camera", [](Fixture&, Meteor& m, const Image*&) { m.camid = -1; }},
        {"camera without calibration",
         [](Fixture&, Meteor& m, const Image*&) { m.camid = kCamera + 1; }},
        {"zero time", [](Fixture&, Meteor& m, const Image*&) { m.eventTime = 0.0; }},
        {"negative time", [](Fixture&, Meteor& m, const Image*&) { m.eventTime = -5.0; }},
        {"infinite time",
         [](Fixture&, Meteor& m, const Image*&) {
             // Infinity passes a plain greater-than-zero test, so it needs its own case.
             m.eventTime = std::numeric_limits<double>::infinity();
         }},
        {"time not a number",
         [](Fixture&, Meteor& m, const Image*&) {
             // Comparisons with NaN are false, so a check written as "reject if not above zero"
             // and one written as "reject if zero or below" differ here.
             m.eventTime = std::numeric_limits<double>::quiet_NaN();
         }},
        {"not converged",
         [&](Fixture& f, Meteor&, const Image*&) {
             reseed(f, [](auto& s) { s.solution.converged = false; });
         }},
        {"zero scale",
         [&](Fixture& f, Meteor&, const Image*&) {
             // One bad axis is enough to refuse. This case breaks y and the next one breaks x.
             reseed(f, [](auto& s) { s.solution.pointing.scale_y = 0.0; });
         }},
        {"scale not a number",
         [&](Fixture& f, Meteor&, const Image*&) {
             reseed(f, [](auto& s) {
                 s.solution.pointing.scale_x = std::numeric_limits<double>::quiet_NaN();
             });
         }},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.store.Seed(WideSnapshot({}, f.station));
        Meteor meteor = TrackedMeteor(400, 300, 500, 350);
        const Image* image = &f.image;
        c.spoil(f, meteor, image);
        // Taken after the case has been applied, so the comparison covers what the call itself
        // does.
        const std::vector<std::uint64_t> before = SkyFields(meteor);
        EXPECT_FALSE(ComputeMeteorAstrometry(meteor, &f.store, f.cfg, *image)) << c.name;
        EXPECT_EQ(SkyFields(meteor), before) << c.name;
    }

    Fixture f;
    f.store.Seed(WideSnapshot({}, f.station));
    Meteor meteor = TrackedMeteor(400, 300, 500, 350);
    // A null store is an accepted argument and gives a plain refusal.
    EXPECT_FALSE(ComputeMeteorAstrometry(meteor, nullptr, f.cfg, f.image));
}

Simd::Motion::TPoint Sample(long x, long y, std::int32_t bsum) {
    Simd::Motion::TPoint p;
    p.centre = Simd::Point<long>(x, y);
    p.bsum = bsum;
    return p;
}

TEST(MeteorAstrometry, PeakMagnitudeFromTheEarliestBrightestSample) {
    Fixture f;
    const CalibrationSnapshot snapshot = WideSnapshot({}, f.station);
    f.store.Seed(snapshot);
    const PlateCalibSolution& s = snapshot.solution;

    Meteor meteor = TrackedMeteor(400, 300, 700, 500);
    // Two samples share the peak sum of 4000 and lie about 494 and 376 px from the centre.
    // Vignetting depends on that radius, so the magnitude reveals which of them was used.
    meteor.track = {Sample(400, 300, 900), Sample(500, 360, 4000), Sample(600, 430, 4000),
                    Sample(700, 500, 100)};
    ASSERT_TRUE(ComputeMeteorAstrometry(meteor, &f.store, f.cfg, f.image));
    const double earlier =
        ComputeMagnitude(4000, std::hypot(500 - kCx, 360 - kCy), s.mag_lev, s.vignetting_coeff);
    const double later =
        ComputeMagnitude(4000, std::hypot(600 - kCx, 430 - kCy), s.mag_lev, s.vignetting_coeff);
    // If the two candidates gave the same magnitude, the next check could not tell the earliest
    // sample from the later one.
    ASSERT_NE(earlier, later);
    EXPECT_EQ(meteor.magnitude, earlier);
}

TEST(MeteorAstrometry, MagnitudeStaysUnmeasuredWithoutBrightnessOrPhotometry) {
    struct Case {
        const char* name;
        std::vector<Simd::Motion::TPoint> track;
        bool photometry;
    };
    // The third case has a bright sample but no valid photometry, while the first two have
    // photometry but nothing to measure.
    const Case cases[] = {
        {"no samples", {}, true},
        {"dark samples", {Sample(400, 300, 0), Sample(500, 350, 0)}, true},
        {"no photometry", {Sample(400, 300, 800)}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        CalibrationSnapshot snapshot = WideSnapshot({}, f.station);
        snapshot.solution.photom_valid = c.photometry;
        f.store.Seed(snapshot);
        Meteor meteor = TrackedMeteor(400, 300, 500, 350);
        meteor.track = c.track;
        // A missing magnitude is not a failure: the call succeeds and the positions and shower
        // fields are still filled in.
        ASSERT_TRUE(ComputeMeteorAstrometry(meteor, &f.store, f.cfg, f.image)) << c.name;
        EXPECT_EQ(meteor.magnitude, 99.0) << c.name;
        EXPECT_NE(meteor.beginRa, 0.0) << c.name;
        EXPECT_NE(meteor.showerState, -1) << c.name;
    }
}

TEST(MeteorAstrometry, ZeroDurationKeepsThePixelSpeedButWritesTheRest) {
    Fixture f;
    f.store.Seed(WideSnapshot({}, f.station));
    Meteor meteor = TrackedMeteor(400, 300, 500, 350);
    meteor.duration = 0.0;
    meteor.track = {Sample(450, 320, 700)};
    ASSERT_TRUE(ComputeMeteorAstrometry(meteor, &f.store, f.cfg, f.image));
    // No angular speed can be formed by dividing by zero, so the field still holds the detector's
    // value in pixels per second. Code that reads speed has to allow for this other unit.
    EXPECT_EQ(meteor.speed, 412.0);
    EXPECT_NE(meteor.endRa, 0.0);
    EXPECT_NE(meteor.magnitude, 99.0);
    EXPECT_NE(meteor.showerState, -1);
}

TEST(MeteorAstrometry, SinglePixelTrackHasNoSpeedAndNoShower) {
    Fixture f;
    f.store.Seed(WideSnapshot({}, f.station));
    Meteor meteor = TrackedMeteor(640, 480, 640, 480);
    ASSERT_TRUE(ComputeMeteorAstrometry(meteor, &f.store, f.cfg, f.image));
    // Both ends come from the same pixel at the same time, so exact equality is expected and not
    // just closeness.
    EXPECT_EQ(meteor.beginRa, meteor.endRa);
    EXPECT_EQ(meteor.beginDec, meteor.endDec);
    // The duration is positive here, so the 412 is overwritten with a true zero, unlike in the
    // zero-duration case.
    EXPECT_EQ(meteor.speed, 0.0);
    // A single point defines no direction of motion to compare with a radiant. The solar longitude
    // depends on time alone and is still written.
    EXPECT_EQ(meteor.showerState, -1);
    EXPECT_EQ(meteor.showerCode, "");
    EXPECT_GT(meteor.showerSol, 0.0);
}

}  // namespace
