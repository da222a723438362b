/*
 * Checks how an observation time is chosen and stored, how a starting guess is derived from a
 * solved plate, and which defaults the calibration records begin with. A chosen time goes into the
 * session as Unix seconds and into the projection context as a Julian date, and the guess can fall
 * back on that context when the solution has no reference time. Invalid input is refused without
 * touching the outputs, so the tests fill them with marker values first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_calibration_workflow.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ObservationTime, FirstValidCandidateWins) {
    struct Case {
        double primary, secondary, fallback, want;
    };
    // A candidate counts when it is finite and above zero, and the argument order is the priority.
    // When none qualifies the result is 0, which the other functions take as no time.
    const Case cases[] = {
        {0, 1700000000, 1800000000, 1700000000},
        {-5, kNaN, 1800000000, 1800000000},
        {0, 0, -1, 0},
        {kInf, 0, 0, 0},
        {5e-324, 1, 1, 5e-324},  // the tiniest positive value is a valid time
        {1600000000, 1700000000, 1800000000, 1600000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolveDidUvuObservationTime(c.primary, c.secondary, c.fallback), c.want)
            << c.primary << " " << c.secondary << " " << c.fallback;
    }
}

TEST(ObservationTime, ApplyStoresTimeAndStation) {
    CalibSessionData session;
    session.timestamp_unix = 42.0;
    ProjectionContext ctx;
    ctx.refraction = false;
    // An invalid time blocks the whole update: the station stays at 0 too, although its latitude
    // and longitude are good. The refraction flag is no part of the update and keeps the false set
    // above.
    for (double invalid : {0.0, -1.0, kNaN, kInf}) {
        ApplyDidUvuObservationTime(invalid, 23.0, 110.0, session, ctx);
        EXPECT_EQ(session.timestamp_unix, 42.0);
        EXPECT_EQ(ctx.jd, 0.0);
        EXPECT_EQ(ctx.lat_rad, 0.0);
    }
    ApplyDidUvuObservationTime(1710079200.0, 23.0, 110.0, session, ctx);
    EXPECT_EQ(session.timestamp_unix, 1710079200.0);
    EXPECT_EQ(ctx.lat_rad, 23.0 * 0.017453292519943295);
    EXPECT_EQ(ctx.lon_rad, 110.0 * 0.017453292519943295);
    EXPECT_EQ(ctx.jd, UnixToJD(1710079200.0));
    EXPECT_FALSE(ctx.refraction);
}

PlateCalibSolution Solved(double ra0, double dec0, double scale_x, double ref_time) {
    PlateCalibSolution s;
    s.pointing.ra0_rad = ra0;
    s.pointing.dec0_rad = dec0;
    s.pointing.scale_x = scale_x;
    s.pointing.ref_time_unix = ref_time;
    return s;
}

TEST(InitialGuess, DerivedFromTheSolvedCentre) {
    ProjectionContext ctx;
    ctx.lat_rad = 23.0 * 0.017453292519943295;
    ctx.lon_rad = 110.0 * 0.017453292519943295;
    ctx.jd = UnixToJD(1710000000.0);
    const PlateCalibSolution solution = Solved(1.1, 0.9, 90.0, 0.0);

    DidUvuInitialGuessValues out{};
    ASSERT_TRUE(DeriveDidUvuInitialGuessValues(solution, ctx, 1920, out));
    // No reference time in the pointing: the context's time is used.
    EXPECT_NEAR(out.time_unix, 1710000000.0, 1e-4);
    // The field of view comes from the width and scale_x: 1920 px * 90 arcsec / 3600 = 48 degrees.
    EXPECT_DOUBLE_EQ(out.fov_horiz_deg, 48.0);
    // The expected angles use the returned time, not ctx.jd, because the trip through Unix seconds
    // can shift it by a few tens of microseconds. They are apparent angles, with refraction on.
    double alt = 0, az = 0;
    TrueRaDecToApparentAltAz(UnixToJD(out.time_unix), ctx.lat_rad, ctx.lon_rad, true, 1.1, 0.9, alt,
                             az);
    EXPECT_DOUBLE_EQ(out.el_deg, alt * 57.29577951308232);
    EXPECT_DOUBLE_EQ(out.az_deg, az * 57.29577951308232);
    EXPECT_GE(out.az_deg, 0.0);
    EXPECT_LT(out.az_deg, 360.0);

    // The pointing's own reference time wins over the context's.
    ASSERT_TRUE(
        DeriveDidUvuInitialGuessValues(Solved(1.1, 0.9, 90.0, 1600000000.0), ctx, 1920, out));
    EXPECT_EQ(out.time_unix, 1600000000.0);
}

TEST(InitialGuess, RefusedWithoutWhatItNeeds) {
    ProjectionContext timed;
    timed.jd = 2460000.5;
    ProjectionContext untimed;
    struct Case {
        const char* label;
        PlateCalibSolution solution;
        ProjectionContext ctx;
        int width;
    };
    ProjectionContext bad_station = timed;
    bad_station.lon_rad = kNaN;
    // Each row spoils one input and keeps the rest usable, so a refusal can only come from that
    // input. The last row has neither a reference time nor a jd.
    const Case cases[] = {
        {"zero width", Solved(1, 0.5, 90, 0), timed, 0},
        {"non-positive scale", Solved(1, 0.5, 0, 0), timed, 1920},
        {"infinite scale", Solved(1, 0.5, kInf, 0), timed, 1920},
        {"NaN centre", Solved(kNaN, 0.5, 90, 0), timed, 1920},
        {"station not finite", Solved(1, 0.5, 90, 0), bad_station, 1920},
        {"no time anywhere", Solved(1, 0.5, 90, 0), untimed, 1920},
    };
    for (const Case& c : cases) {
        DidUvuInitialGuessValues out{7, 7, 7, 7};
        EXPECT_FALSE(DeriveDidUvuInitialGuessValues(c.solution, c.ctx, c.width, out)) << c.label;
        EXPECT_EQ(out.time_unix, 7);
        EXPECT_EQ(out.az_deg, 7);
    }
}

TEST(CalibrationRecords, Defaults) {
    const ImageStarObs obs;
    // Observation ids are handed out from 1, as next_obs_id below shows, so -1 cannot be mistaken
    // for an assigned one.
    EXPECT_EQ(obs.id, -1);
    EXPECT_TRUE(obs.manual);
    EXPECT_FALSE(obs.locked);
    EXPECT_EQ(obs.mag, 99.0);

    PlatePointingModel pointing;
    EXPECT_EQ(pointing.scale_x, 1.0);
    EXPECT_EQ(pointing.f_scale_px_per_deg, 0.0);

    const DistortionModel distortion;
    EXPECT_EQ(distortion.type, 0);
    EXPECT_TRUE(distortion.equal_aspect);
    EXPECT_FALSE(distortion.force_distortion_centre || distortion.asymmetry_corr);

    const PlateCalibSolution solution;
    EXPECT_EQ(solution.vignetting_coeff, 0.001);
    EXPECT_EQ(solution.gamma_est, 1.0);
    EXPECT_FALSE(solution.converged || solution.photom_valid);

    const CalibSessionData session;
    // The default is File although Live has the value 0, so a session that was merely zeroed would
    // report the wrong source.
    EXPECT_EQ(session.src_type, CalibImageInfo::Source::File);
    EXPECT_EQ(session.next_obs_id, 1);
    EXPECT_EQ(session.next_match_id, 1);
    EXPECT_EQ(static_cast<int>(CalibImageInfo::Source::Live), 0);
}

}  // namespace
