// The stand-in solver plug-in through its exported entry points and table:
// the handshake, argument checks, and its fits on exact synthetic matches,
// whose predictions must be the host's own to the last bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "astrometry/diduvu_solver_plugin_codec.h"
#include "plugin_host/dyn_lib.h"
#include "plugin_host/plugin_api/sfsolve_plugin_api.h"
#include "synthetic_sky.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kCx = 960.0;
constexpr double kCy = 540.0;

// Loads the library once for the whole suite, while each test gets its own table and solver
// context. The static pointers lead into the loaded library, so they must not be used after it has
// been deleted.
class StandinPlugin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        library_ = new DynLib(DynLib::Load(TW_STANDIN_SOLVER_PATH));
        info_ = reinterpret_cast<PluginInfoFn>(library_->Symbol("plugin_info"));
        getter_ = reinterpret_cast<SfsolvePluginGetApiV1Fn>(
            library_->Symbol("sfsolve_plugin_get_api_v1"));
    }
    static void TearDownTestSuite() {
        delete library_;
        library_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(getter_, nullptr);
        // The getter reads this size to learn how much room the caller has, so it must be set
        // before the call.
        api_.struct_size = sizeof api_;
        ASSERT_EQ(getter_(2, &api_), 0);
        ASSERT_EQ(api_.create(&ctx_), 0);
    }
    void TearDown() override { api_.destroy(ctx_); }

    std::string Error() const { return api_.get_last_error(ctx_); }

    static DynLib* library_;
    static PluginInfoFn info_;
    static SfsolvePluginGetApiV1Fn getter_;
    SfsolvePluginApiV1 api_{};
    SfsolvePluginCtx* ctx_ = nullptr;
};

DynLib* StandinPlugin::library_ = nullptr;
PluginInfoFn StandinPlugin::info_ = nullptr;
SfsolvePluginGetApiV1Fn StandinPlugin::getter_ = nullptr;

// Stars of a field, with observations exactly where the truth puts them.
struct ExactField {
    PlateCalibSolution truth;
    ProjectionContext ctx;
    std::vector<SfsolveStarObs> observations;
    std::vector<SfsolveCatalogStar> catalog;
    std::vector<SfsolveMatch> matches;
    SfsolveProjection projection{};

    // Builds the three lists in step: element i of each describes the same star, with observation
    // id i + 1 and catalogue id 5001 + i. Tests rely on this when they use one index for all
    // three. Without a time the Julian date is zero and the pointing is normalised again with no
    // context, so that it fits that case.
    ExactField(const DistortionModel& lens, bool with_time) {
        synthetic_sky::CameraTruth camera = synthetic_sky::StandardCamera(lens);
        truth = camera.solution;
        ctx = camera.ctx;
        if (!with_time) {
            ctx.jd = 0.0;
            NormalizePointingModel(truth.pointing, nullptr, kCx, kCy, &truth.distortion);
        }
        projection = {ctx.lat_rad,
                      ctx.lon_rad,
                      ctx.jd,
                      static_cast<std::uint8_t>(ctx.refraction ? 1 : 0),
                      {}};
        // A grid of sky positions over the field, as catalogue stars.
        int id = 1;
        // The grid has 13 by 9 positions, 117 at most, and stays 60 px from the left and right
        // edges and 40 px from the top and bottom.
        for (double gx = -900.0; gx <= 900.0; gx += 150.0) {
            for (double gy = -500.0; gy <= 500.0; gy += 125.0) {
                double ra = 0.0;
                double dec = 0.0;
                // This step knows only the pointing, not the lens, so the star's image is not
                // simply the grid point. The observation therefore takes the position that
                // `PredictPixel` gives for the star, which makes it exact for the truth.
                PixelToSky(truth.pointing, kCx + gx, kCy + gy, kCx, kCy, ra, dec);
                double x = 0.0;
                double y = 0.0;
                if (!synthetic_sky::PredictPixel(truth, ctx, ra, dec, kCx, kCy, x, y)) continue;
                SfsolveCatalogStar c{};
                c.id = 5000 + id;
                c.ra_rad = ra;
                c.dec_rad = dec;
                // Magnitudes rise by 0.05 per star, so each star has its own flux: magnitude 5
                // gives 1000.
                c.mag = static_cast<float>(2.0 + 0.05 * id);
                c.bv = 0.5f;
                catalog.push_back(c);
                SfsolveStarObs o{};
                o.id = id;
                o.x = x;
                o.y = y;
                o.raw_x = x;
                o.raw_y = y;
                o.flux = 1e5 * std::pow(10.0, -0.4 * c.mag);
                o.peak = 100.0;
                o.snr = 50.0;
                o.mag = 99.0;
                observations.push_back(o);
                matches.push_back({id, c.id, 1.0, 0.0, 0.0});
                // Advanced only for a star that was kept, so the ids stay in step with the
                // indexes.
                ++id;
            }
        }
    }

    std::int32_t N() const { return static_cast<std::int32_t>(matches.size()); }
};

// The truth moved off by a fraction of a degree, a per cent of scale and a
// little roll, with the lens of the truth's type seeded afresh.
PlateCalibSolution Start(const ExactField& f, bool reseed_lens) {
    PlateCalibSolution start = f.truth;
    start.pointing.ra0_rad += 0.3 * kDeg;
    start.pointing.dec0_rad -= 0.2 * kDeg;
    // The two roll fields are moved together, as the fits are expected to return them equal.
    start.pointing.roll_rad = start.pointing.pos_angle_ref_rad = f.truth.pointing.roll_rad + 0.01;
    start.pointing.scale_x *= 1.01;
    start.pointing.scale_y *= 1.01;
    // Clears the reference time, so a fit that reports the observation's time must have set it
    // itself.
    start.pointing.ref_time_unix = 0.0;
    // Reseeding throws away the true coefficients, so that a distortion fit has to find them;
    // without it the start already has the right lens.
    if (reseed_lens) InitializeDistortionModel(start.distortion, kCx, kCy, false);
    return start;
}

TEST_F(StandinPlugin, DescribesItselfAndServesItsTableToAnyHostSize) {
    const nlohmann::json info = nlohmann::json::parse(info_());
    EXPECT_EQ(info["category"], "diduvu_solver");
    EXPECT_EQ(info["type"], "DEFAULT");
    EXPECT_EQ(info["api_major"], 1);
    EXPECT_EQ(info["api_minor"], 2);
    EXPECT_EQ(info["min_host_minor"], 0);

    // A fixed number rather than `sizeof` pins the table's binary size, so a change of its layout
    // fails here.
    EXPECT_EQ(api_.struct_size, 96u);
    EXPECT_EQ(api_.api_minor, 2u);
    EXPECT_NE(api_.solve_pointing_fixed_scale, nullptr);
    EXPECT_EQ(api_.describe_options, nullptr);

    // With no table there is no context either, so the text of this failure is read through a null
    // context.
    EXPECT_EQ(getter_(2, nullptr), 1);
    EXPECT_STRNE(api_.get_last_error(nullptr), "");
    SfsolvePluginApiV1 tiny{};
    // Four bytes cannot hold a usable table. The call must fail and leave the other fields
    // untouched, which the null `create` shows.
    tiny.struct_size = 4;
    EXPECT_EQ(getter_(2, &tiny), 1);
    EXPECT_EQ(tiny.create, nullptr);

    // An older host's smaller table gets only what it has room for.
    SfsolvePluginApiV1 small;
    // The fill pattern marks memory the plug-in must not touch: any byte from 48 on that differs
    // afterwards was written beyond the size the host declared.
    std::memset(&small, 0xAB, sizeof small);
    small.struct_size = 48;
    ASSERT_EQ(getter_(2, &small), 0);
    EXPECT_NE(small.solve_pointing, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&small);
    for (std::size_t i = 48; i < sizeof small; ++i) EXPECT_EQ(bytes[i], 0xAB) << i;
    // The failures above left a text behind; the successful call must have cleared it.
    EXPECT_STREQ(api_.get_last_error(nullptr), "");
}

TEST_F(StandinPlugin, ConfigureAcceptsAnyJsonObjectOnly) {
    // Unknown keys and nested values are accepted, so a host may pass options this solver does not
    // have. Success must also leave the error text empty.
    for (const char* good : {"{}", R"({"unknown":[1,2],"x":{"y":null}})"}) {
        EXPECT_EQ(api_.configure(ctx_, good), 0) << good;
        EXPECT_EQ(Error(), "");
    }
    // An array and a number are valid JSON but not objects, and the empty string is not JSON at
    // all; all are refused with a text.
    for (const char* bad : {"nonsense", "[1]", "3", ""}) {
        EXPECT_EQ(api_.configure(ctx_, bad), 1) << bad;
        EXPECT_NE(Error(), "");
    }
    EXPECT_EQ(api_.configure(nullptr, "{}"), 1);
    EXPECT_STREQ(api_.get_last_error(nullptr), "null solver context");
}

// Status 1 stands here for arguments that are wrong in themselves, and status 4 for well-formed
// matches that are too few for the fit.
TEST_F(StandinPlugin, ArgumentsItCannotUseAreRefusedWithAText) {
    const ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), false);
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(Start(f, false));
    const SfsolveSolution before = record;
    // Leaves open only what the cases below vary: the matches, their count, the centre's x and the
    // record.
    const auto solve = [&](const SfsolveMatch* matches, std::int32_t n, double cx,
                           SfsolveSolution* solution) {
        return api_.solve_distortion(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                     matches, cx, kCy, n, &f.projection, solution);
    };
    EXPECT_EQ(solve(f.matches.data(), 2, kCx, &record), 4);
    EXPECT_NE(Error().find("too few matches"), std::string::npos) << Error();
    EXPECT_EQ(solve(f.matches.data(), f.N(), kCx, nullptr), 1);
    EXPECT_EQ(solve(nullptr, 3, kCx, &record), 1);
    EXPECT_EQ(solve(f.matches.data(), -1, kCx, &record), 1);
    EXPECT_EQ(solve(f.matches.data(), f.N(), 0.0, &record), 1);  // a lens needs the centre
    std::vector<SfsolveMatch> unknown = f.matches;
    // The field's ids end at 117 at the latest, so 999 names no observation. The text must name
    // the id it could not find.
    unknown[3].obs_id = 999;
    EXPECT_EQ(solve(unknown.data(), f.N(), kCx, &record), 1);
    EXPECT_EQ(Error(), "match names unknown observation id 999");
    // The unknown lens type goes into a copy, so that the comparison below still sees the record
    // the other calls shared.
    SfsolveSolution odd = record;
    odd.distortion.type = 7;
    EXPECT_EQ(solve(f.matches.data(), f.N(), kCx, &odd), 1);
    // All the refused calls that were given this record are covered by one comparison, since a
    // change made by any of them would remain.
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

// Starts from a pointing that is off in centre, roll and scale but has the true lens, so the exact
// matches must lead back to the truth. The parts that do not belong to a pointing fit must come
// back byte for byte.
TEST_F(StandinPlugin, PointingFitRecoversTheTruthAndKeepsLensAndPhotometry) {
    const ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), true);
    PlateCalibSolution start = Start(f, false);
    // Recognisable photometry values, so that a fit which reset the block would be noticed.
    start.mag_lev = 12.5;
    start.photom_valid = true;
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
    const SfsolveSolution before = record;
    ASSERT_EQ(api_.solve_pointing(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                  f.matches.data(), kCx, kCy, f.N(), &f.projection, &record),
              0)
        << Error();
    EXPECT_EQ(std::memcmp(&record.distortion, &before.distortion, sizeof record.distortion), 0);
    EXPECT_EQ(std::memcmp(&record.mag_lev, &before.mag_lev, 41), 0);  // photometry block
    const PlatePointingModel& fit = DidUvuSolverPluginCodec::ToInternal(record).pointing;
    const PlatePointingModel& truth = f.truth.pointing;
    EXPECT_NEAR(fit.ra0_rad, truth.ra0_rad, 1e-9);
    EXPECT_NEAR(fit.dec0_rad, truth.dec0_rad, 1e-9);
    EXPECT_NEAR(fit.roll_rad, truth.roll_rad, 1e-9);
    EXPECT_NEAR(fit.scale_x, truth.scale_x, 1e-6);
    // The fit has one scale for both axes, and the reference angle follows the roll.
    EXPECT_EQ(fit.scale_x, fit.scale_y);
    EXPECT_EQ(fit.pos_angle_ref_rad, fit.roll_rad);
    // 2440587.5 is the Julian date of the Unix epoch, so this is the observation's time in
    // seconds. The start had zero here.
    EXPECT_DOUBLE_EQ(fit.ref_time_unix, (f.ctx.jd - 2440587.5) * 86400.0);
    // The scale in pixels per degree must be derived anew from the fitted arcseconds per pixel:
    // 120 arcseconds would give 30 pixels.
    EXPECT_DOUBLE_EQ(fit.f_scale_px_per_deg, 3600.0 / fit.scale_x);
    // The field has a time and a place, so the fit must also fill in the horizontal direction of
    // the centre.
    EXPECT_NE(fit.alt_center_rad, 0.0);
    EXPECT_LT(record.rms_px, 1e-5);
    EXPECT_DOUBLE_EQ(record.rms_arcsec, record.rms_px * fit.scale_x);
    EXPECT_EQ(record.inliers, f.N());
    EXPECT_EQ(record.total, f.N());
    EXPECT_EQ(record.converged, 1);
}

// Each lens is fitted from a fresh seed together with a displaced pointing. The result must
// reproduce the stars, keep the lens type, come back already normalised, and have forward and
// reverse lists that undo each other across the image.
TEST_F(StandinPlugin, DistortionFitRecoversEveryLensTypeWithAnInverseThatUndoesIt) {
    // How closely the fitted forward list can undo the reverse one: a radial3
    // forward list lacks the fifth-order term that the inverse of a third-order
    // lens needs, about a tenth of a pixel at the corners of this lens.
    struct Lens {
        const char* name;
        DistortionModel model;
        double inverse_px = 0.05;
    };
    std::vector<Lens> lenses;
    lenses.push_back({"radial5 fixed centre", synthetic_sky::Radial5Lens(kCx, kCy)});
    {
        DistortionModel radial3;
        radial3.type = 1;
        radial3.equal_aspect = false;
        radial3.asymmetry_corr = true;
        InitializeDistortionModel(radial3, kCx, kCy, false);
        radial3.params_rev_x = {0.5 / kCx, 0.5 / kCy, 0.002, 0.001, 0.1, 0.01};
        radial3.params_fwd_x = radial3.params_rev_x;
        NormalizeDistortionModel(radial3, kCx, kCy);
        lenses.push_back({"radial3 with aspect and asymmetry", radial3, 0.2});
    }
    // The three polynomial types share the lower coefficients; type 4 and up gets one more term
    // and type 5 another, so each type is tried with a term the one before lacks.
    for (const int type : {3, 4, 5}) {
        DistortionModel poly;
        poly.type = type;
        InitializeDistortionModel(poly, kCx, kCy, false);
        poly.params_rev_x[1] = 2e-4;  // stretch x against y
        poly.params_rev_y[2] = -2e-4;
        poly.params_rev_x[4] = 3e-7;
        poly.params_rev_y[6] = -1e-9;
        poly.params_rev_x[10] = 4e-6;
        poly.params_rev_y[10] = 4e-6;
        if (type >= 4) poly.params_rev_x[12] = 1e-12;
        if (type == 5) poly.params_rev_y[13] = -1e-18;
        poly.params_fwd_x = poly.params_rev_x;
        poly.params_fwd_y = poly.params_rev_y;
        NormalizeDistortionModel(poly, kCx, kCy);
        lenses.push_back({"polynomial", poly});
    }
    for (const Lens& lens : lenses) {
        SCOPED_TRACE(std::string(lens.name) + " type " + std::to_string(lens.model.type));
        const ExactField f(lens.model, true);
        SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(Start(f, true));
        ASSERT_EQ(api_.solve_distortion(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                        f.matches.data(), kCx, kCy, f.N(), &f.projection, &record),
                  0)
            << Error();
        // Looser than the limit of the pointing fits, because many more coefficients are free
        // here.
        EXPECT_LT(record.rms_px, 0.01);
        const DistortionModel fitted = DidUvuSolverPluginCodec::ToInternal(record.distortion);
        EXPECT_EQ(fitted.type, lens.model.type);
        // Normalising a second time must change nothing. Otherwise the host would alter the fitted
        // lens when it normalises the solution itself.
        DistortionModel renormalised = fitted;
        NormalizeDistortionModel(renormalised, kCx, kCy);
        EXPECT_EQ(renormalised.params, fitted.params);
        EXPECT_EQ(renormalised.params_fwd_x, fitted.params_fwd_x);
        double worst = 0.0;
        // Offsets from the centre on a 13 by 13 grid that includes the edges and corners of the
        // image, where the distortion is strongest.
        for (double px = -960.0; px <= 960.0; px += 160.0) {
            for (double py = -540.0; py <= 540.0; py += 90.0) {
                double x = px;
                double y = py;
                // Applying and then removing the lens should return to the starting offset; the
                // largest miss over the grid is held against the limit of this lens.
                ApplyDistortion(fitted, kCx, kCy, x, y);
                RemoveDistortion(fitted, kCx, kCy, x, y);
                worst = std::max(worst, std::hypot(x - px, y - py));
            }
        }
        EXPECT_LT(worst, lens.inverse_px);
    }
}

TEST_F(StandinPlugin, ResidualsAreTheHostsPredictionsMinusTheMeasurements) {
    DistortionModel poly;
    poly.type = 4;
    InitializeDistortionModel(poly, kCx, kCy, false);
    poly.params_rev_x[10] = 4e-6;
    poly.params_rev_y[10] = 4e-6;
    NormalizeDistortionModel(poly, kCx, kCy);
    ExactField f(poly, true);
    // Moves the measurements 0.25 px to the right, so the expected residual is -0.25 in x. That
    // fixes the sign: with measurement minus prediction it would be +0.25.
    for (SfsolveStarObs& o : f.observations) o.x += 0.25;
    const PlateCalibSolution solution = f.truth;
    const SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(solution);
    std::vector<SfsolveResidual> out(f.matches.size());
    std::int32_t count = 0;
    ASSERT_EQ(api_.compute_residuals(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                     f.matches.data(), kCx, kCy, f.N(), &record, &f.projection,
                                     out.data(), f.N(), &count),
              0)
        << Error();
    ASSERT_EQ(count, f.N());
    // The angular error uses the mean of the two axis scales.
    const double mean_scale = (solution.pointing.scale_x + solution.pointing.scale_y) / 2.0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        double x = 0.0;
        double y = 0.0;
        ASSERT_TRUE(synthetic_sky::PredictPixel(solution, f.ctx, f.catalog[k].ra_rad,
                                                f.catalog[k].dec_rad, kCx, kCy, x, y));
        // Compared exactly and not within a tolerance, so the plug-in must compute a position with
        // the same arithmetic as the host.
        EXPECT_EQ(out[k].dx, x - f.observations[k].x);
        EXPECT_EQ(out[k].dy, y - f.observations[k].y);
        EXPECT_EQ(out[k].radial_err_px, std::hypot(out[k].dx, out[k].dy));
        EXPECT_EQ(out[k].angular_err_arcsec, out[k].radial_err_px * mean_scale);
        // A tolerance is needed here because adding 0.25 to a position and subtracting it again
        // may round.
        EXPECT_NEAR(out[k].dx, -0.25, 1e-6);
    }

    // Room for one residual fewer than there are matches: the call must refuse the array as too
    // small.
    EXPECT_EQ(api_.compute_residuals(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                     f.matches.data(), kCx, kCy, f.N(), &record, &f.projection,
                                     out.data(), f.N() - 1, &count),
              1);
    // A star opposite the field centre does not project.
    ExactField far = f;
    // Turning the right ascension by half a circle and negating the declination gives the point
    // opposite the field centre. One such star among the matches is enough to fail the whole call
    // with status 4.
    far.catalog[0].ra_rad = solution.pointing.ra0_rad + std::numbers::pi;
    far.catalog[0].dec_rad = -solution.pointing.dec0_rad;
    EXPECT_EQ(api_.compute_residuals(ctx_, far.observations.data(), far.N(), far.catalog.data(),
                                     far.N(), far.matches.data(), kCx, kCy, far.N(), &record,
                                     &far.projection, out.data(), far.N(), &count),
              4);
    EXPECT_NE(Error().find("does not project"), std::string::npos);
}

// The truth as the host re-points it to the observation: the pointing in
// force then, which a fixed-scale fit refines.
PlatePointingModel InForce(const ExactField& f, const PlatePointingModel& stored) {
    PlatePointingModel in_force;
    CorrectedPointingModel(stored, f.ctx, kCx, kCy, in_force, &f.truth.distortion);
    return in_force;
}

// The start has the scale, lens and reference time in force and is displaced only in right
// ascension and roll, so the truth can be reached without touching the scale.
TEST_F(StandinPlugin, FixedScaleFitChangesOnlyCentreRollAndStatistics) {
    const ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), true);
    const PlatePointingModel truth = InForce(f, f.truth.pointing);
    PlateCalibSolution start = f.truth;
    start.pointing = truth;
    start.pointing.ra0_rad += 0.1 * kDeg;
    // Both roll fields move by -0.004 rad, or about -0.23 degrees.
    start.pointing.roll_rad = start.pointing.pos_angle_ref_rad = start.pointing.roll_rad - 0.004;
    start.pointing.f_scale_px_per_deg = 17.0;  // deliberately inconsistent: must stay
    start.mag_lev = 14.0;
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
    const SfsolveSolution before = record;
    ASSERT_EQ(
        api_.solve_pointing_fixed_scale(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                        f.matches.data(), kCx, kCy, f.N(), &f.projection, &record),
        0)
        << Error();
    // Takes the record from before the call and copies over only the fields the fit may write.
    // Comparing the whole record then proves that nothing else changed, including fields that have
    // no check of their own.
    SfsolveSolution expected = before;
    expected.pointing.ra0_rad = record.pointing.ra0_rad;
    expected.pointing.dec0_rad = record.pointing.dec0_rad;
    expected.pointing.roll_rad = record.pointing.roll_rad;
    expected.pointing.pos_angle_ref_rad = record.pointing.pos_angle_ref_rad;
    expected.rms_px = record.rms_px;
    expected.rms_arcsec = record.rms_arcsec;
    expected.inliers = record.inliers;
    expected.total = record.total;
    expected.converged = record.converged;
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);
    EXPECT_NEAR(record.pointing.ra0_rad, truth.ra0_rad, 1e-9);
    EXPECT_NEAR(record.pointing.dec0_rad, truth.dec0_rad, 1e-9);
    EXPECT_NEAR(record.pointing.roll_rad, truth.roll_rad, 1e-9);
    EXPECT_EQ(record.pointing.pos_angle_ref_rad, record.pointing.roll_rad);
    EXPECT_LT(record.rms_px, 1e-5);
}

// The host hands the fit a pointing re-pointed to the observation, and from
// the second fit of an event on one whose horizontal fields its own
// normalisation derived as if the centre were refraction-free. The fit must
// refine the centre where the refracted stars centre in every case; taking
// the fields as a sign of the stored form would move it by the refraction.
TEST_F(StandinPlugin, FixedScaleFitRefinesThePointingInForceWhateverItsHorizontalFields) {
    const ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), true);
    const PlatePointingModel truth = InForce(f, f.truth.pointing);
    // The displacement is made in the stored form and then re-pointed, the same path the truth
    // takes, so start and truth are of the same kind and can be compared.
    PlatePointingModel moved = f.truth.pointing;
    moved.ra0_rad += 0.1 * kDeg;
    moved.dec0_rad -= 0.05 * kDeg;
    moved.roll_rad = moved.pos_angle_ref_rad = moved.roll_rad - 0.004;
    const PlatePointingModel repointed = InForce(f, moved);

    struct Case {
        const char* name;
        PlatePointingModel start;
    };
    std::vector<Case> cases{{"as re-pointed, fields leading back to the centre", repointed}};
    cases.push_back({"fields derived as for a refraction-free centre", repointed});
    // Rewrites the horizontal fields from the re-pointed centre as if there were no refraction,
    // which is the state the host leaves after a first fit.
    NormalizePointingModel(cases.back().start, &f.ctx, kCx, kCy, &f.truth.distortion);
    cases.push_back({"no horizontal fields", repointed});
    // Zeroed fields must not be read as a pointing that still needs converting.
    cases.back().start.alt_center_rad = cases.back().start.az_center_rad = 0.0;
    cases.back().start.rotation_from_horiz_rad = cases.back().start.hour_angle_ref_rad = 0.0;

    // The starts differ in their horizontal fields, yet each must reach the same truth.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlateCalibSolution start = f.truth;
        start.pointing = c.start;
        SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
        ASSERT_EQ(api_.solve_pointing_fixed_scale(ctx_, f.observations.data(), f.N(),
                                                  f.catalog.data(), f.N(), f.matches.data(), kCx,
                                                  kCy, f.N(), &f.projection, &record),
                  0)
            << Error();
        EXPECT_NEAR(record.pointing.ra0_rad, truth.ra0_rad, 1e-9);
        EXPECT_NEAR(record.pointing.dec0_rad, truth.dec0_rad, 1e-9);
        EXPECT_NEAR(record.pointing.roll_rad, truth.roll_rad, 1e-9);
        EXPECT_LT(record.rms_px, 1e-5);
    }
}

// In an hour the sky turns by about 15 degrees, so a pointing that old is refused rather than used
// as a starting point.
TEST_F(StandinPlugin, FixedScaleFitRefusesAPointingOfAnotherTime) {
    const ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), true);
    PlateCalibSolution start = f.truth;
    start.pointing.ref_time_unix -= 3600.0;
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
    const SfsolveSolution before = record;
    EXPECT_EQ(
        api_.solve_pointing_fixed_scale(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                        f.matches.data(), kCx, kCy, f.N(), &f.projection, &record),
        1);
    EXPECT_EQ(Error(), "the fixed-scale pointing fit needs the pointing at the observation time");
    // The refusal must come before anything is written to the record.
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

TEST_F(StandinPlugin, AWrongPairIsLeftOutOfTheFit) {
    ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), false);
    // Swapping two catalogue ids makes both pairs wrong while each id still exists, so the call is
    // valid and only the fit can find them out.
    std::swap(f.matches[5].cat_id, f.matches[40].cat_id);
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(Start(f, false));
    ASSERT_EQ(api_.solve_pointing(ctx_, f.observations.data(), f.N(), f.catalog.data(), f.N(),
                                  f.matches.data(), kCx, kCy, f.N(), &f.projection, &record),
              0)
        << Error();
    // Both swapped pairs are left out of the inliers but still counted in the total. The tiny rms
    // shows that they enter neither the fit nor its error.
    EXPECT_EQ(record.inliers, f.N() - 2);
    EXPECT_EQ(record.total, f.N());
    EXPECT_LT(record.rms_px, 1e-5);
}

// The arrays of one call: the stars it names and the pairs made of them.
struct MatchSet {
    std::vector<SfsolveStarObs> observations;
    std::vector<SfsolveCatalogStar> catalog;
    std::vector<SfsolveMatch> matches;

    const SfsolveStarObs* Observations() const {
        return observations.empty() ? nullptr : observations.data();
    }
    const SfsolveCatalogStar* Catalog() const { return catalog.empty() ? nullptr : catalog.data(); }
    const SfsolveMatch* Matches() const { return matches.empty() ? nullptr : matches.data(); }
    std::int32_t ObservationCount() const { return static_cast<std::int32_t>(observations.size()); }
    std::int32_t CatalogCount() const { return static_cast<std::int32_t>(catalog.size()); }
    std::int32_t MatchCount() const { return static_cast<std::int32_t>(matches.size()); }
};

// The field's pairs with these indexes.
MatchSet PairsOf(const ExactField& f, std::initializer_list<std::size_t> indexes) {
    MatchSet set;
    for (const std::size_t i : indexes) {
        set.observations.push_back(f.observations[i]);
        set.catalog.push_back(f.catalog[i]);
        set.matches.push_back(f.matches[i]);
    }
    return set;
}

// Twenty stars whose images lie exactly on one slanted line across the
// image (a field without lens and time, so that the plate is the image).
MatchSet OnOneLine(const ExactField& f) {
    MatchSet set;
    // The x positions run from 60 to 1865 and the y positions from 370 to 911.5, so the line stays
    // inside the 1920x1080 image. It passes 100 px below the centre at mid-width.
    for (int i = 0; i < 20; ++i) {
        const double px = kCx - 900.0 + 95.0 * i;
        const double py = kCy + 100.0 + 0.3 * (px - kCx);
        SfsolveCatalogStar star{};
        star.id = 7000 + i;
        PixelToSky(f.truth.pointing, px, py, kCx, kCy, star.ra_rad, star.dec_rad);
        star.mag = static_cast<float>(2.0 + 0.1 * i);
        // Copies the remaining measurement fields, such as peak and signal-to-noise ratio, from a
        // normal star; the id, position and flux are replaced.
        SfsolveStarObs o = f.observations[0];
        o.id = 1 + i;
        // The position is predicted back from the sky instead of using px and py directly, so that
        // it agrees with the solver to the last bit.
        EXPECT_TRUE(synthetic_sky::PredictPixel(f.truth, f.ctx, star.ra_rad, star.dec_rad, kCx, kCy,
                                                o.x, o.y));
        o.raw_x = o.x;
        o.raw_y = o.y;
        o.flux = 1e5 * std::pow(10.0, -0.4 * star.mag);
        set.catalog.push_back(star);
        set.observations.push_back(o);
        set.matches.push_back({o.id, star.id, 1.0, 0.0, 0.0});
    }
    return set;
}

// A fit refuses matches that cannot determine it with a status and a text,
// and fits what they do determine: every operation of the table with no,
// one and two matches, with stars all at one place in the image or on the
// sky, and with stars all on one line. The record starts as the page sends
// it for "Solve Pointing": the page's lens type with its lists emptied.
TEST_F(StandinPlugin, EveryOperationEndsWithAStatusWhateverTheMatches) {
    const ExactField f(DistortionModel{}, false);
    const MatchSet nothing;
    const MatchSet all{f.observations, f.catalog, f.matches};
    MatchSet no_match = all;
    no_match.matches.clear();
    MatchSet one_place_in_image = all;
    // Fourteen pairs give 28 coordinates, more than the 26 parameters of the type 4 lens. The
    // count is therefore no reason to refuse, and the common place must be what the solver
    // reports.
    one_place_in_image.matches.resize(14);
    for (SfsolveStarObs& o : one_place_in_image.observations) {
        // Only the measured positions are merged. The catalogue stars stay apart on the sky, which
        // is the reverse of the next set.
        o.x = o.raw_x = f.observations[20].x;
        o.y = o.raw_y = f.observations[20].y;
    }
    MatchSet one_star = all;
    one_star.matches.resize(14);
    // Here the images stay apart but all name one catalogue star, so the sky side has a single
    // place.
    for (SfsolveMatch& m : one_star.matches) m.cat_id = f.catalog[20].id;

    const std::string too_few = "too few matches: ";
    const std::string image_place = "the matched stars all lie at one place in the image";
    const std::string sky_place = "the matched catalogue stars all lie at one place on the sky";
    const std::string line = "the matched stars lie on one line in the image";
    const std::string photometry = "photometry needs at least 5 matched stars";
    // One set of matches with the outcome expected of each of the four fits.
    struct Case {
        const char* name;
        MatchSet set;
        // The start of the error text of each operation; empty: success.
        std::string pointing, fixed_scale, distortion, photometry;
    };
    // A line of stars still fixes the centre, roll and scale, so both pointing fits succeed on it,
    // while a lens needs stars spread in two directions. Photometry does not depend on where the
    // stars lie, so it accepts the sets with a single place.
    const std::vector<Case> cases = {
        {"nothing at all", nothing, too_few + "0 for 4 parameters", too_few + "0 for 3 parameters",
         too_few + "0 for 26 parameters", photometry},
        {"stars but no match", no_match, too_few + "0 for 4 parameters",
         too_few + "0 for 3 parameters", too_few + "0 for 26 parameters", photometry},
        {"one match", PairsOf(f, {20}), too_few + "1 for 4 parameters",
         too_few + "1 for 3 parameters", too_few + "1 for 26 parameters", photometry},
        {"two matches", PairsOf(f, {20, 60}), too_few + "2 for 4 parameters",
         too_few + "2 for 3 parameters", too_few + "2 for 26 parameters", photometry},
        {"all at one place in the image", one_place_in_image, image_place, image_place, image_place,
         ""},
        {"all paired with one star", one_star, sky_place, sky_place, sky_place, ""},
        {"all on one line", OnOneLine(f), "", "", line, ""},
        {"spread over the image", all, "", "", "", ""},
    };

    PlateCalibSolution start = Start(f, false);
    start.distortion = DistortionModel{};
    // Type 4 with empty coefficient lists is what gives the 26 parameters in the messages above.
    start.distortion.type = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MatchSet& s = c.set;
        using SolveFn = decltype(api_.solve_pointing);
        // Runs one fit from a fresh copy of the start, so that no operation profits from the one
        // before, and returns the record for further checks. On success it must be finite and
        // converged; on refusal it must be unchanged.
        const auto solve = [&](const char* operation, SolveFn slot, const std::string& expected) {
            SCOPED_TRACE(operation);
            SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
            const SfsolveSolution before = record;
            const std::int32_t status =
                slot(ctx_, s.Observations(), s.ObservationCount(), s.Catalog(), s.CatalogCount(),
                     s.Matches(), kCx, kCy, s.MatchCount(), &f.projection, &record);
            if (expected.empty()) {
                EXPECT_EQ(status, 0) << Error();
                EXPECT_TRUE(std::isfinite(record.rms_px));
                EXPECT_EQ(record.converged, 1);
                return record;
            }
            EXPECT_EQ(status, 4);
            // Searching backwards from position 0 can match only at the beginning, so this tests
            // that the text starts with the expected words.
            EXPECT_EQ(Error().rfind(expected, 0), 0u) << Error();
            EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
            return record;
        };
        const SfsolveSolution pointing = solve("pointing", api_.solve_pointing, c.pointing);
        // Exact stars give the truth back wherever they determine it.
        if (c.pointing.empty()) {
            // Only the fit with a free scale is held to this limit. The start's scale is one per
            // cent off and the fixed-scale fit keeps it, so its rms cannot become this small.
            EXPECT_LT(pointing.rms_px, 1e-5);
        }
        solve("fixed-scale pointing", api_.solve_pointing_fixed_scale, c.fixed_scale);
        solve("distortion", api_.solve_distortion, c.distortion);

        // Residuals need no fit: one per match, whatever the matches.
        const SfsolveSolution truth = DidUvuSolverPluginCodec::ToPlugin(f.truth);
        // At least one element, so that the output pointer is valid even when there are no matches
        // and the stated capacity is zero.
        std::vector<SfsolveResidual> residuals(std::max<std::size_t>(1, s.matches.size()));
        // Starts at a value the call cannot mean, so that a count of zero is known to have been
        // written.
        std::int32_t count = -1;
        ASSERT_EQ(
            api_.compute_residuals(ctx_, s.Observations(), s.ObservationCount(), s.Catalog(),
                                   s.CatalogCount(), s.Matches(), kCx, kCy, s.MatchCount(), &truth,
                                   &f.projection, residuals.data(), s.MatchCount(), &count),
            0)
            << Error();
        EXPECT_EQ(count, s.MatchCount());
        for (std::int32_t k = 0; k < count; ++k) EXPECT_TRUE(std::isfinite(residuals[k].dx));

        // Photometry writes magnitudes into the observations, so it works on a copy that can be
        // compared with the original.
        MatchSet measured = s;
        SfsolveSolution record = truth;
        const std::int32_t status = api_.solve_photometry(
            ctx_, s.Catalog(), s.CatalogCount(), s.Matches(), s.MatchCount(),
            measured.observations.empty() ? nullptr : measured.observations.data(), kCx, kCy,
            s.ObservationCount(), &record, &f.projection);
        if (c.photometry.empty()) {
            EXPECT_EQ(status, 0) << Error();
            EXPECT_TRUE(std::isfinite(record.mag_lev));
        } else {
            EXPECT_EQ(status, 4);
            EXPECT_EQ(Error().rfind(c.photometry, 0), 0u) << Error();
            EXPECT_EQ(std::memcmp(&record, &truth, sizeof record), 0);
            // Without observations there are no bytes to compare and the pointers may be null,
            // which `memcmp` must not be given.
            if (!s.observations.empty()) {
                EXPECT_EQ(std::memcmp(measured.observations.data(), s.observations.data(),
                                      s.observations.size() * sizeof s.observations[0]),
                          0);
            }
        }
    }
}

// The field's fluxes under the magnitude law with vignetting k, plus the
// sky's share `offset` that an aperture sum carries.
void SetFluxes(ExactField& f, double zero_point, double k, double offset) {
    for (std::size_t i = 0; i < f.observations.size(); ++i) {
        SfsolveStarObs& o = f.observations[i];
        const double r = std::hypot(o.x - kCx, o.y - kCy);
        o.flux =
            std::pow(10.0, 0.4 * (zero_point - f.catalog[i].mag)) / CorrectVignetting(1.0, r, k) +
            offset;
    }
}

// Every observation's magnitude is the host's law under the record's fit.
void ExpectMagnitudesOf(const ExactField& f, const SfsolveSolution& record, std::size_t first) {
    for (std::size_t i = first; i < f.observations.size(); ++i) {
        const SfsolveStarObs& o = f.observations[i];
        const double r = std::hypot(o.x - kCx, o.y - kCy);
        EXPECT_EQ(o.mag, ComputeMagnitude(o.flux, r, record.mag_lev, record.vignetting_coeff));
    }
}

TEST_F(StandinPlugin, PhotometryFitsTheZeroPointAndWritesEveryMagnitude) {
    ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), false);
    const double zero_point = 12.5;
    const double k = 0.0004;
    SetFluxes(f, zero_point, k, 40.0);
    f.observations[0].peak = 255.0;  // saturated: its flux says nothing
    // Leaves 30 per cent of the flux, 1.3 magnitudes too faint, so the zero point would visibly
    // shift if this star were used.
    f.observations[0].flux *= 0.3;
    f.observations[1].flux = 0.0;  // not measured
    // The observation itself is still good: the star cannot help the fit, but it must get a
    // magnitude like the others.
    f.catalog[2].mag = 99.0f;      // no catalogue magnitude
    // A new calibration's k, which the stars correct.
    PlateCalibSolution start = f.truth;
    // Values the fit does not keep: it must return a gamma of 1 and a colour term of 0, whatever
    // the record held.
    start.gamma_est = 2.0;
    start.color_term = 0.3;
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
    ASSERT_EQ(api_.solve_photometry(ctx_, f.catalog.data(), f.N(), f.matches.data(), f.N(),
                                    f.observations.data(), kCx, kCy, f.N(), &record, &f.projection),
              0)
        << Error();
    // The fluxes carry an offset of 40 that the law does not contain, so the zero point and k come
    // back this closely only if the fit separates that offset from the starlight.
    EXPECT_NEAR(record.mag_lev, zero_point, 1e-6);
    EXPECT_LT(record.mag_lev_stddev, 1e-6);
    EXPECT_NEAR(record.vignetting_coeff, k, 1e-9);
    EXPECT_EQ(record.gamma_est, 1.0);
    EXPECT_EQ(record.color_term, 0.0);
    EXPECT_EQ(record.photom_valid, 1);
    // A flux of zero has no logarithm, so the star gets 99 as the mark for no magnitude.
    EXPECT_EQ(f.observations[1].mag, 99.0);
    // Begins at 2 to pass over the two altered fluxes. Star 2, which had no catalogue magnitude,
    // is included.
    ExpectMagnitudesOf(f, record, 2);

    // Fewer than five usable stars: refused, nothing written.
    std::vector<SfsolveStarObs> few(f.observations.begin() + 3, f.observations.begin() + 7);
    const std::vector<SfsolveStarObs> few_before = few;
    // Four good pairs, one short of the minimum; the spoiled stars 0 to 2 are avoided so that the
    // count alone is the reason.
    std::vector<SfsolveMatch> few_matches(f.matches.begin() + 3, f.matches.begin() + 7);
    EXPECT_EQ(api_.solve_photometry(ctx_, f.catalog.data(), f.N(), few_matches.data(), 4,
                                    few.data(), kCx, kCy, 4, &record, &f.projection),
              4);
    EXPECT_EQ(std::memcmp(few.data(), few_before.data(), few.size() * sizeof few[0]), 0);
}

// k needs twenty usable stars: with fewer it stays as the host sent it, and
// every magnitude is computed with it.
TEST_F(StandinPlugin, PhotometryFitsVignettingFromTwentyStarsOn) {
    ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), false);
    const double zero_point = 12.5;
    const double k = 0.0004;
    // Differs from the true k, so the result shows whether k was fitted or kept.
    const double given = 0.0007;
    SetFluxes(f, zero_point, k, 40.0);
    // The two counts lie on either side of the limit, so a shift of the limit by one star fails
    // one of them.
    for (const std::size_t stars : {19u, 20u}) {
        SCOPED_TRACE(stars);
        // Stars spread over the whole field.
        std::vector<SfsolveMatch> matches;
        for (std::size_t i = 0; i < stars; ++i) {
            // Integer steps through the whole list: with 117 pairs and 20 stars the indexes run 0,
            // 5, 11 up to 111. Taking the first 20 instead would cover only one side of the image
            // and leave k poorly determined.
            matches.push_back(f.matches[i * f.matches.size() / stars]);
        }
        PlateCalibSolution start = f.truth;
        start.vignetting_coeff = given;
        SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(start);
        ASSERT_EQ(api_.solve_photometry(ctx_, f.catalog.data(), f.N(), matches.data(),
                                        static_cast<std::int32_t>(stars), f.observations.data(),
                                        kCx, kCy, f.N(), &record, &f.projection),
                  0)
            << Error();
        if (stars < 20) {
            // The given k must come back exactly, not merely close, since nothing may have fitted
            // it.
            EXPECT_EQ(record.vignetting_coeff, given);
        } else {
            EXPECT_NEAR(record.vignetting_coeff, k, 1e-9);
            EXPECT_NEAR(record.mag_lev, zero_point, 1e-6);
        }
        // Starts at 0 because the call must also write magnitudes for the observations no match
        // names.
        ExpectMagnitudesOf(f, record, 0);
    }
}

// Light falling off faster than any k in range can explain pins k at the
// range's end, where r k at the farthest star is 1.2 rad: cos stays well
// above zero and every magnitude stays finite.
TEST_F(StandinPlugin, FittedVignettingStaysWhereItsLawHolds) {
    ExactField f(synthetic_sky::Radial5Lens(kCx, kCy), false);
    // The farthest grid point is about 1030 px from the centre, where this k gives about 1.44 rad,
    // beyond the limit of 1.2. The fit must then stop at a k near 0.00117.
    SetFluxes(f, 12.5, 0.0014, 0.0);
    // Measured from the observations themselves, because the lens moves the stars away from the
    // grid points.
    double max_radius = 0.0;
    for (const SfsolveStarObs& o : f.observations) {
        max_radius = std::max(max_radius, std::hypot(o.x - kCx, o.y - kCy));
    }
    SfsolveSolution record = DidUvuSolverPluginCodec::ToPlugin(f.truth);
    ASSERT_EQ(api_.solve_photometry(ctx_, f.catalog.data(), f.N(), f.matches.data(), f.N(),
                                    f.observations.data(), kCx, kCy, f.N(), &record, &f.projection),
              0)
        << Error();
    // The limit is on the product of k and the largest radius, so the greatest k allowed depends
    // on how far out the stars lie.
    EXPECT_NEAR(record.vignetting_coeff * max_radius, 1.2, 1e-6);
    for (const SfsolveStarObs& o : f.observations) {
        EXPECT_TRUE(std::isfinite(o.mag));
        // Keeps real magnitudes apart from 99, the value written for a star without one.
        EXPECT_LT(o.mag, 90.0);
    }
    ExpectMagnitudesOf(f, record, 0);
}

}  // namespace
