// End to end on a synthetic sky: a 1920x1080 frame of the catalogue stars to
// magnitude 5.5, rendered through a known camera (pointing, refraction,
// distortion, vignetting, PSF sigma 1.2 px, noise sigma 2), is measured by
// star extraction, matched from a perturbed pointing, and fitted back through
// the stand-in solver plug-in loaded like any other.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_matcher.h"
#include "astrometry/diduvu_projection.h"
#include "astrometry/diduvu_solver_backend.h"
#include "astrometry/diduvu_star_extractor.h"
#include "plugin_host/plugin_manager.h"
#include "synthetic_sky.h"

namespace {

using namespace synthetic_sky;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kArcsec = kDeg / 3600.0;
// Within this distance an extracted star is the rendered star.
constexpr double kSameStarPx = 1.5;
constexpr double kMatchRadiusPx = 25.0;
// The perturbed start predicts stars up to about 25 px from where they are,
// and a pair's score lets a bright, clear, central pair win over one up to
// 0.46 of the radius (11.5 px) nearer. Stars with a neighbour closer than the
// sum can be swapped by any single matching pass from such a start; the
// refinement that follows matching rejects such pairs.
constexpr double kIsolationPx = 40.0;

// The centroid's own signal-to-noise formula for a rendered flux, with about
// half of the radius-10 disk lit by noise.
double ExpectedSnr(const CameraTruth& truth, double flux) {
    const double noise = truth.noise_sigma * truth.noise_sigma + truth.background;
    return flux / std::sqrt(157.0 * noise + flux);
}

bool CloserThan(double x0, double y0, double x1, double y1, double limit) {
    return std::hypot(x1 - x0, y1 - y0) < limit;
}

// The catalogue ids of the rendered stars within kSameStarPx of an
// observation: those a pair with it may name.
std::set<int> TrueIdsNear(const SyntheticFrame& frame, const ImageStarObs& o) {
    std::set<int> ids;
    for (const RenderedStar& s : frame.stars) {
        if (CloserThan(s.x, s.y, o.x, o.y, kSameStarPx)) {
            ids.insert(frame.catalog[static_cast<std::size_t>(s.cat_index)].id);
        }
    }
    return ids;
}

std::vector<StarMatch> ToMatches(const std::vector<CandidateMatch>& pairs,
                                 const std::vector<ImageStarObs>& obs,
                                 const std::vector<CatalogStar>& catalog) {
    std::vector<StarMatch> matches;
    for (const CandidateMatch& p : pairs) {
        matches.push_back(MakeMatch(obs[static_cast<std::size_t>(p.obs_index)].id,
                                    catalog[static_cast<std::size_t>(p.cat_index)].id, 1.0));
    }
    return matches;
}

// The truth moved by 0.5 degrees on the sky and scaled by 1 %, with the
// truth's lens type seeded afresh.
PlateCalibSolution PerturbedStart(const CameraTruth& truth) {
    PlateCalibSolution start;
    start.pointing = truth.solution.pointing;
    start.pointing.dec0_rad += 0.3 * kDeg;
    start.pointing.ra0_rad += 0.4 * kDeg / std::cos(start.pointing.dec0_rad);
    start.pointing.scale_x *= 1.01;
    start.pointing.scale_y *= 1.01;
    start.pointing.ref_time_unix = 0.0;
    start.pointing.f_scale_px_per_deg = 0.0;
    NormalizePointingModel(start.pointing, &truth.ctx, truth.Cx(), truth.Cy(), nullptr);
    start.distortion.type = truth.solution.distortion.type;
    start.distortion.equal_aspect = truth.solution.distortion.equal_aspect;
    start.distortion.force_distortion_centre = truth.solution.distortion.force_distortion_centre;
    start.distortion.asymmetry_corr = truth.solution.distortion.asymmetry_corr;
    InitializeDistortionModel(start.distortion, truth.Cx(), truth.Cy(), false);
    start.vignetting_coeff = truth.vignetting;
    return start;
}

// One scene with everything the checks share: the frame, its stars, the
// matches from the perturbed start, and the loaded solver. Matching takes the
// stars measured with a signal-to-noise ratio above 10: the library's
// detector also reports noise peaks, which measure at about 6.
struct Scene {
    CameraTruth truth;
    SyntheticFrame frame;
    StarExtractionResult extraction;
    std::vector<ImageStarObs> bright;
    std::vector<CandidateMatch> pairs;
    std::vector<StarMatch> matches;
    PluginManager plugins;

    explicit Scene(const CameraTruth& camera) : truth(camera) {
        frame = RenderFrame(truth, 5.5f);
        extraction = ExtractImageStars(frame.image, StarExtractionOptions{600, 400, 2.5, 10, 40});
        std::copy_if(extraction.stars.begin(), extraction.stars.end(), std::back_inserter(bright),
                     [](const ImageStarObs& o) { return o.snr > 10.0; });
        PlateCalibSolution start = PerturbedStart(truth);
        start.distortion = truth.solution.distortion;
        const std::vector<PredictedCatalogStar> predicted =
            PredictCatalog(start, truth.ctx, frame.catalog, truth.width, truth.height);
        pairs = BuildUniqueMatches(bright, frame.catalog, predicted, {}, 0.0, 1.01, kMatchRadiusPx,
                                   300);
        matches = ToMatches(pairs, bright, frame.catalog);
        plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
    }

    // A back-end bound to the stand-in through its registry entry.
    void Bind(DidUvuSolverBackend& backend) const {
        const DidUvuSolverRegistry::Entry* entry = plugins.diduvu_solvers.Get("DEFAULT");
        ASSERT_NE(entry, nullptr) << (plugins.errors.empty() ? "" : plugins.errors.front());
        ASSERT_TRUE(backend.SetBackend(*entry)) << backend.LastError();
        ASSERT_TRUE(backend.Configure("{}")) << backend.LastError();
    }
};

// Catalogue stars with another catalogue star within `radius` pixels of
// their true image position.
std::set<int> AmbiguousIds(const Scene& s, double radius) {
    struct Position {
        int id;
        double x;
        double y;
    };
    std::vector<Position> positions;
    for (const CatalogStar& c : s.frame.catalog) {
        double x = 0.0;
        double y = 0.0;
        if (PredictPixel(s.truth.solution, s.truth.ctx, c.ra_rad, c.dec_rad, s.truth.Cx(),
                         s.truth.Cy(), x, y)) {
            positions.push_back({c.id, x, y});
        }
    }
    std::set<int> ids;
    for (const Position& a : positions) {
        for (const Position& b : positions) {
            if (a.id != b.id && CloserThan(a.x, a.y, b.x, b.y, radius)) ids.insert(a.id);
        }
    }
    return ids;
}

class SyntheticFit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const CameraTruth probe;
        scene_ = new Scene(StandardCamera(Radial5Lens(probe.Cx(), probe.Cy())));
    }
    static void TearDownTestSuite() {
        delete scene_;
        scene_ = nullptr;
    }
    static Scene* scene_;
};

Scene* SyntheticFit::scene_ = nullptr;

TEST_F(SyntheticFit, ExtractionRecoversTheBrightRenderedStarsPrecisely) {
    const Scene& s = *scene_;
    ASSERT_TRUE(s.extraction.error.empty()) << s.extraction.error;
    int expected = 0;
    std::vector<double> errors;
    for (const RenderedStar& star : s.frame.stars) {
        if (ExpectedSnr(s.truth, star.flux) <= 10.0) continue;
        if (star.x < 12 || star.y < 12 || star.x > s.truth.width - 13 ||
            star.y > s.truth.height - 13) {
            continue;
        }
        // A pair closer than the measurement can tell apart is one blob.
        const bool blended =
            std::any_of(s.frame.stars.begin(), s.frame.stars.end(), [&](const RenderedStar& other) {
                return &other != &star && CloserThan(other.x, other.y, star.x, star.y, 6.0);
            });
        if (blended) continue;
        ++expected;
        double best = 1e9;
        for (const ImageStarObs& o : s.extraction.stars) {
            best = std::min(best, std::hypot(o.x - star.x, o.y - star.y));
        }
        if (best < kSameStarPx) errors.push_back(best);
    }
    ASSERT_GT(expected, 100);
    EXPECT_GE(static_cast<double>(errors.size()), 0.8 * expected)
        << errors.size() << " of " << expected << " recovered";
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LE(errors[errors.size() / 2], 0.1);
}

TEST_F(SyntheticFit, MatchingFromAPerturbedPointingPairsEveryIsolatedStarRightly) {
    const Scene& s = *scene_;
    const std::set<int> ambiguous = AmbiguousIds(s, kIsolationPx);
    const auto clear = [&](const std::set<int>& ids) {
        return !ids.empty() && std::none_of(ids.begin(), ids.end(),
                                            [&](int id) { return ambiguous.count(id) != 0; });
    };
    int with_truth = 0;
    for (const ImageStarObs& o : s.bright) {
        if (clear(TrueIdsNear(s.frame, o))) ++with_truth;
    }
    int right = 0;
    int wrong = 0;
    for (const CandidateMatch& p : s.pairs) {
        const ImageStarObs& o = s.bright[static_cast<std::size_t>(p.obs_index)];
        const int id = s.frame.catalog[static_cast<std::size_t>(p.cat_index)].id;
        const std::set<int> truth = TrueIdsNear(s.frame, o);
        if (!clear(truth) || ambiguous.count(id) != 0) continue;
        if (truth.count(id) != 0) {
            ++right;
        } else {
            ++wrong;
            ADD_FAILURE() << "observation at (" << o.x << ", " << o.y << ") paired with HR " << id;
        }
    }
    ASSERT_GT(with_truth, 100);
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(static_cast<double>(right), 0.95 * with_truth) << right << " of " << with_truth;
}

TEST_F(SyntheticFit, RefinementThroughTheStandInSolverFitsTheCameraBack) {
    const Scene& s = *scene_;
    DidUvuSolverBackend backend;
    s.Bind(backend);
    PlateCalibSolution solution = PerturbedStart(s.truth);
    ASSERT_TRUE(backend.RefinePointingAndDistortion(
        s.bright, s.frame.catalog, s.matches, s.truth.Cx(), s.truth.Cy(), solution, s.truth.ctx))
        << backend.LastError();
    const PlatePointingModel& fit = solution.pointing;
    const PlatePointingModel& truth = s.truth.solution.pointing;
    EXPECT_LT(AngularSep(fit.ra0_rad, fit.dec0_rad, truth.ra0_rad, truth.dec0_rad), 10.0 * kArcsec);
    EXPECT_LT(std::fabs(std::remainder(fit.roll_rad - truth.roll_rad, 2.0 * std::numbers::pi)),
              30.0 * kArcsec);
    const double fit_scale = (fit.scale_x + fit.scale_y) / 2.0;
    const double true_scale = (truth.scale_x + truth.scale_y) / 2.0;
    EXPECT_LT(std::fabs(fit_scale / true_scale - 1.0), 2e-4);
    EXPECT_LE(solution.rms_px, 0.3);
    EXPECT_TRUE(solution.converged);
    // The few swapped pairs of the matching pass are left out of the fit.
    EXPECT_EQ(solution.total, static_cast<int>(s.matches.size()));
    EXPECT_LT(solution.inliers, solution.total);
    EXPECT_GE(solution.inliers, 0.9 * solution.total);
    EXPECT_EQ(solution.distortion.type, 2);
}

TEST_F(SyntheticFit, ResidualsFollowTheMatchesOneForOne) {
    const Scene& s = *scene_;
    DidUvuSolverBackend backend;
    s.Bind(backend);
    const PlateCalibSolution& solution = s.truth.solution;
    std::vector<ResidualSample> residuals;
    ASSERT_TRUE(backend.ComputeResiduals(s.bright, s.frame.catalog, s.matches, solution,
                                         s.truth.Cx(), s.truth.Cy(), residuals, s.truth.ctx))
        << backend.LastError();
    ASSERT_EQ(residuals.size(), s.matches.size());
    const double mean_scale = (solution.pointing.scale_x + solution.pointing.scale_y) / 2.0;
    for (std::size_t k = 0; k < residuals.size(); ++k) {
        const ResidualSample& r = residuals[k];
        EXPECT_NEAR(r.radial_err_px, std::hypot(r.dx, r.dy), 1e-9);
        EXPECT_DOUBLE_EQ(r.angular_err_arcsec, r.radial_err_px * mean_scale);
        // The host's own prediction for the pair, to the last bit.
        const CandidateMatch& p = s.pairs[k];
        const ImageStarObs& o = s.bright[static_cast<std::size_t>(p.obs_index)];
        const CatalogStar& c = s.frame.catalog[static_cast<std::size_t>(p.cat_index)];
        double x = 0.0;
        double y = 0.0;
        ASSERT_TRUE(PredictPixel(solution, s.truth.ctx, c.ra_rad, c.dec_rad, s.truth.Cx(),
                                 s.truth.Cy(), x, y));
        EXPECT_EQ(r.dx, x - o.x);
        EXPECT_EQ(r.dy, y - o.y);
    }
}

TEST_F(SyntheticFit, FixedScalePointingLeavesEveryFixedFieldBitIdentical) {
    const Scene& s = *scene_;
    DidUvuSolverBackend backend;
    s.Bind(backend);
    ASSERT_TRUE(backend.SupportsFixedScalePointing());
    // The pointing in force at the frame's time, as the host re-points a
    // calibration to an observation, is what a fixed-scale fit refines.
    PlatePointingModel in_force;
    CorrectedPointingModel(s.truth.solution.pointing, s.truth.ctx, s.truth.Cx(), s.truth.Cy(),
                           in_force, &s.truth.solution.distortion);
    PlateCalibSolution start = s.truth.solution;
    start.pointing = in_force;
    start.pointing.ra0_rad += 0.2 * kDeg;
    start.pointing.roll_rad = start.pointing.pos_angle_ref_rad = start.pointing.roll_rad - 0.003;
    start.mag_lev = 17.25;
    start.photom_valid = true;
    PlateCalibSolution solution = start;
    ASSERT_TRUE(backend.SolvePointingFixedScale(s.bright, s.frame.catalog, s.matches, s.truth.Cx(),
                                                s.truth.Cy(), solution, s.truth.ctx))
        << backend.LastError();
    const auto bits_equal = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    EXPECT_TRUE(bits_equal(solution.pointing.scale_x, start.pointing.scale_x));
    EXPECT_TRUE(bits_equal(solution.pointing.scale_y, start.pointing.scale_y));
    EXPECT_TRUE(
        bits_equal(solution.pointing.f_scale_px_per_deg, start.pointing.f_scale_px_per_deg));
    EXPECT_TRUE(bits_equal(solution.pointing.ref_time_unix, start.pointing.ref_time_unix));
    const DistortionModel& d0 = start.distortion;
    const DistortionModel& d1 = solution.distortion;
    EXPECT_EQ(d1.type, d0.type);
    EXPECT_EQ(d1.params, d0.params);
    EXPECT_EQ(d1.params_fwd_x, d0.params_fwd_x);
    EXPECT_EQ(d1.params_fwd_y, d0.params_fwd_y);
    EXPECT_EQ(d1.params_rev_x, d0.params_rev_x);
    EXPECT_EQ(d1.params_rev_y, d0.params_rev_y);
    for (const auto& [after, before] :
         {std::pair{solution.mag_lev, start.mag_lev},
          std::pair{solution.vignetting_coeff, start.vignetting_coeff},
          std::pair{solution.mag_lev_stddev, start.mag_lev_stddev},
          std::pair{solution.gamma_est, start.gamma_est},
          std::pair{solution.color_term, start.color_term}}) {
        EXPECT_TRUE(bits_equal(after, before));
    }
    EXPECT_TRUE(solution.photom_valid);
    // The free fields moved back to the truth.
    EXPECT_LT(AngularSep(solution.pointing.ra0_rad, solution.pointing.dec0_rad, in_force.ra0_rad,
                         in_force.dec0_rad),
              10.0 * kArcsec);
    EXPECT_LE(solution.rms_px, 0.3);
}

TEST_F(SyntheticFit, PhotometryRecoversTheRenderedZeroPoint) {
    const Scene& s = *scene_;
    DidUvuSolverBackend backend;
    s.Bind(backend);
    PlateCalibSolution solution = s.truth.solution;
    solution.vignetting_coeff = s.truth.vignetting;
    std::vector<ImageStarObs> observations = s.bright;
    ASSERT_TRUE(backend.SolvePhotometry(s.frame.catalog, s.matches, s.truth.Cx(), s.truth.Cy(),
                                        observations, solution, s.truth.ctx))
        << backend.LastError();
    EXPECT_TRUE(solution.photom_valid);
    EXPECT_NEAR(solution.mag_lev, s.truth.zero_point, 0.05);
    EXPECT_NEAR(solution.vignetting_coeff, s.truth.vignetting, 2e-5);
    ASSERT_EQ(observations.size(), s.bright.size());
    for (const ImageStarObs& o : observations) EXPECT_LT(o.mag, 90.0) << o.id;
}

// A frame rendered with the default vignetting of a new calibration and one
// rendered with none, both fitted from that default: the zero point and the
// frame's own k come back, and no rightly paired, unsaturated, unblended star
// strays as far from its catalogue magnitude as the plate solver's 2 mag
// outlier cut.
TEST(SyntheticPhotometry, FitsTheVignettingOfTheFrame) {
    const double default_vignetting = PlateCalibSolution{}.vignetting_coeff;
    const CameraTruth probe;
    struct Case {
        double vignetting;
        double tolerance;
    };
    for (const Case& c : {Case{default_vignetting, 2e-5}, Case{0.0, 1e-5}}) {
        SCOPED_TRACE(c.vignetting);
        CameraTruth camera = StandardCamera(Radial5Lens(probe.Cx(), probe.Cy()));
        camera.vignetting = c.vignetting;
        const Scene scene(camera);
        DidUvuSolverBackend backend;
        scene.Bind(backend);
        PlateCalibSolution solution = scene.truth.solution;
        solution.vignetting_coeff = default_vignetting;
        std::vector<ImageStarObs> observations = scene.bright;
        ASSERT_TRUE(backend.SolvePhotometry(scene.frame.catalog, scene.matches, scene.truth.Cx(),
                                            scene.truth.Cy(), observations, solution,
                                            scene.truth.ctx))
            << backend.LastError();
        EXPECT_NEAR(solution.mag_lev, scene.truth.zero_point, 0.05);
        EXPECT_NEAR(solution.vignetting_coeff, c.vignetting, c.tolerance);
        int clean = 0;
        for (const CandidateMatch& p : scene.pairs) {
            const ImageStarObs& o = observations[static_cast<std::size_t>(p.obs_index)];
            const CatalogStar& star = scene.frame.catalog[static_cast<std::size_t>(p.cat_index)];
            if (o.peak >= 255.0 || TrueIdsNear(scene.frame, o) != std::set<int>{star.id}) continue;
            ++clean;
            EXPECT_LT(std::fabs(o.mag - star.mag), 2.0) << "HR " << star.id;
        }
        EXPECT_GT(clean, 100);
    }
}

TEST(SyntheticPolynomialLens, RefinementFitsAPoly3RadialLensToTheNoise) {
    const CameraTruth probe;
    const Scene scene(StandardCamera(Poly3RadialLens(probe.Cx(), probe.Cy())));
    DidUvuSolverBackend backend;
    scene.Bind(backend);
    PlateCalibSolution solution = PerturbedStart(scene.truth);
    ASSERT_GT(scene.matches.size(), 100u);
    ASSERT_TRUE(backend.RefinePointingAndDistortion(scene.bright, scene.frame.catalog,
                                                    scene.matches, scene.truth.Cx(),
                                                    scene.truth.Cy(), solution, scene.truth.ctx))
        << backend.LastError();
    EXPECT_LE(solution.rms_px, 0.3);
    // Predictions of the fit agree with the truth's over the whole field.
    for (const RenderedStar& star : scene.frame.stars) {
        const CatalogStar& c = scene.frame.catalog[static_cast<std::size_t>(star.cat_index)];
        double x = 0.0;
        double y = 0.0;
        ASSERT_TRUE(PredictPixel(solution, scene.truth.ctx, c.ra_rad, c.dec_rad, scene.truth.Cx(),
                                 scene.truth.Cy(), x, y));
        EXPECT_LT(std::hypot(x - star.x, y - star.y), 0.5) << "HR " << c.id;
    }
    // The forward model undoes the reverse one where the image is.
    for (const auto& [px, py] : {std::pair{-900.0, -500.0}, std::pair{0.0, 0.0},
                                 std::pair{700.0, -300.0}, std::pair{950.0, 530.0}}) {
        double x = px;
        double y = py;
        ApplyDistortion(solution.distortion, scene.truth.Cx(), scene.truth.Cy(), x, y);
        RemoveDistortion(solution.distortion, scene.truth.Cx(), scene.truth.Cy(), x, y);
        EXPECT_NEAR(x, px, 0.05);
        EXPECT_NEAR(y, py, 0.05);
    }
}

}  // namespace
