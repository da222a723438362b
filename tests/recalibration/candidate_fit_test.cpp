// The candidate fit's chain of tests with a scripted solver: the gates in
// their order, what a rejection keeps, the refit loop, and the acceptance
// tests at their limits. The observations sit exactly where the base
// calibration predicts the catalogue stars at the event, so the scripted
// fits (which keep the pointing unless told otherwise) match them all.

#include "recalibration/candidate_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "astrometry/angle_wrap.h"
#include "recal_sky_scene.h"
#include "recalibration/candidate_fit_steps.h"
#include "scripted_fixed_scale_solver.h"

namespace {

using tw::recalibration_test::FixedScaleScript;
using tw::recalibration_test::RadialResidual;
using tw::recalibration_test::Script;

const double kNan = std::nan("");

// Everything one run needs, held by value, so that a case can break a single input without
// affecting other cases. Changes count from the next Run call, which reads the fields as they are
// then.
struct Inputs {
    tw::recalibration_test::Scene scene = tw::recalibration_test::MakeScene(0.0, 0.0);
    ImageQualityResult quality;
    double event_time = tw::recalibration_test::kFirstEventTime;
    EventRecalibrationConfig settings;
    std::vector<CatalogStar> catalogue;
    // False gives the backend a solver entry without the fixed-scale fit, which the chain must
    // reject as UnsupportedSolver.
    bool fixed_scale = true;

    // Builds the observations with the same seed and projection steps the fit uses, so predicted
    // and observed positions agree. They are computed once: changing event_time or the station
    // afterwards does not move them.
    Inputs() {
        const CatalogView bsc = GetBsc5Catalog();
        // Copied out of the shared catalogue so that a case can clear it or spoil a single star
        // without affecting other tests.
        catalogue.assign(bsc.data, bsc.data + bsc.count);
        const ProjectionContext context = tw::recalibration_test::EventContext(
            scene.station, tw::recalibration_test::kFirstEventTime);
        PlateCalibSolution seed;
        tw::candidate_fit::BuildSeed(scene.base, event_time, context, &seed);
        const tw::candidate_fit::ProjectedCatalog projected = tw::candidate_fit::ProjectCatalog(
            bsc, seed, context, tw::recalibration_test::kWidth, tw::recalibration_test::kHeight);
        for (const PredictedCatalogStar& p : projected.predicted) {
            // Leaves out predictions within 20 px of the left, right and top edges and within 60
            // px of the bottom one, so some catalogue stars inside the image have no observation.
            if (p.x < 20.0 || p.x > tw::recalibration_test::kWidth - 20.0 || p.y < 20.0 ||
                p.y > tw::recalibration_test::kHeight - 60.0) {
                continue;
            }
            ImageStarObs o;
            // Ids run from 1 without gaps, as the size is read before the push: the first star
            // gets 0 + 1 = 1. The refit table later picks residuals by the remainder of this id.
            o.id = static_cast<std::int32_t>(quality.observations.size()) + 1;
            o.x = o.raw_x = p.x;
            o.y = o.raw_y = p.y;
            // Brightness, width and quality are the same for each star, so position and id are all
            // that tells two observations apart.
            o.flux = 1000.0;
            o.peak = 100.0;
            o.fwhm = 3.0;
            o.snr = 20.0;
            o.quality = 1.0f;
            o.manual = false;
            quality.observations.push_back(o);
        }
        quality.accepted = true;
        quality.reason = CandidateRejectReason::None;
        // One byte per pixel, width times height in all, with 1 for usable. The size must match
        // exactly: the gate test removes one byte and expects ResolutionMismatch.
        quality.valid_pixels.assign(
            tw::recalibration_test::kWidth * tw::recalibration_test::kHeight, 1);
    }

    // Makes a new backend on each call, but the solver behind it follows the shared Script(). Call
    // ResetScript() and install any scripted functions before this, or the previous test's script
    // and call counts carry over.
    EventRecalibrationCandidateResult Run() const {
        DidUvuSolverBackend backend;
        backend.SetBackend(tw::recalibration_test::ScriptedFixedScaleEntry(fixed_scale));
        backend.Configure("{}");
        // The view points into the catalogue vector and does not own it, so the vector must stay
        // as it is while the call runs.
        return BuildEventRecalibrationCandidate(
            quality, scene.base, event_time, scene.station, settings,
            CatalogView{catalogue.data(), catalogue.size()}, backend);
    }
};

// Tells the solutions apart by their reference time: the seed carries the event time and the fits
// keep it, while the stored base has its own. A scripted fit that changed the reference time, or a
// scene whose base was taken at the event time, would break this.
bool IsBaseSolution(const SfsolveSolution& solution) {
    return solution.pointing.ref_time_unix != tw::recalibration_test::kFirstEventTime;
}

// Residuals of `base_px` under the stored base and `candidate_px` under any
// fitted solution, whatever the call.
void ResidualsOf(double base_px, double candidate_px) {
    // The two numbers are captured by value because the function runs long after ResidualsOf has
    // returned. Install it after ResetScript().
    Script().residual = [=](int, int, int, const SfsolveSolution& solution) {
        return RadialResidual(IsBaseSolution(solution) ? base_px : candidate_px);
    };
}

}  // namespace

TEST(CandidateFit, AcceptsTheEventWhenTheScriptedFitKeepsThePointing) {
    tw::recalibration_test::ResetScript();
    const Inputs inputs;
    // Guards against a scene with hardly any stars, in which the checks below could pass without
    // showing much.
    ASSERT_GT(inputs.quality.observations.size(), 100u);
    const EventRecalibrationCandidateResult result = inputs.Run();
    ASSERT_TRUE(result.accepted) << CandidateRejectReasonToken(result.reason);
    EXPECT_EQ(Script().fit_calls, 2);  // the first pass and one refit
    const CandidateMetrics& m = result.metrics;
    EXPECT_EQ(m.match_count, static_cast<int>(result.matches.size()));
    EXPECT_EQ(m.inlier_count, m.match_count);
    EXPECT_EQ(m.inlier_ratio, 1.0);
    EXPECT_EQ(m.center_shift_px, 0.0);
    EXPECT_EQ(m.base_validation_rms_px, 0.0);  // only a candidate of 0 passes then
    EXPECT_EQ(result.solution.inliers, m.inlier_count);
    EXPECT_EQ(result.solution.total, m.match_count);
    EXPECT_TRUE(result.solution.converged);
    // One flag and one residual for each match, fit and validation matches alike. The sizes are
    // asserted so that the test stops here if the lists do not line up.
    ASSERT_EQ(result.validation_flags.size(), result.matches.size());
    ASSERT_EQ(result.residuals.size(), result.matches.size());
    for (std::size_t i = 1; i < result.matches.size(); ++i) {
        // Strictly less, so this checks two things at once: the matches are sorted by catalogue id
        // and no star is matched twice.
        EXPECT_LT(result.matches[i - 1].cat_id, result.matches[i].cat_id);
    }
    for (std::size_t i = 1; i < result.catalog.size(); ++i) {
        EXPECT_LT(result.catalog[i - 1].id, result.catalog[i].id);
    }
    // The full input list comes back, including observations that found no match.
    EXPECT_EQ(result.observations.size(), inputs.quality.observations.size());
}

// Each row expects the reason of the first gate that fails. Where a row breaks two inputs, the
// reason shows which gate comes first, so such rows fix the order and must keep both faults.
TEST(CandidateFit, GatesRejectInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        CandidateRejectReason reason;
    };
    // Serves as a stop just past the station test. If the reason is CatalogUnavailable, the
    // station was accepted; if it is SolverInvariantViolation, the station test ran before the
    // catalogue was looked at.
    const auto no_catalogue = [](Inputs& in) { in.catalogue.clear(); };
    const std::vector<Case> cases = {
        {"quality rejected with reason none", [](Inputs& in) { in.quality.accepted = false; },
         CandidateRejectReason::TooFewStars},
        {"quality rejected for its mask",
         [](Inputs& in) {
             // The reason given by the quality step is passed on unchanged. TooFewStars stands in
             // when that step rejected the image but left the reason at None, as in the row above.
             in.quality.accepted = false;
             in.quality.reason = CandidateRejectReason::MaskedFraction;
         },
         CandidateRejectReason::MaskedFraction},
        {"mask a byte short, before the base test",
         [](Inputs& in) {
             // The missing byte alone gives ResolutionMismatch and the id of -1 alone gives
             // NoBaseCalibration, so the expected reason proves that the size is checked first.
             in.quality.valid_pixels.pop_back();
             in.scene.base.calibration_id = -1;
         },
         CandidateRejectReason::ResolutionMismatch},
        {"no image size", [](Inputs& in) { in.scene.base.image_height = 0; },
         CandidateRejectReason::ResolutionMismatch},
        {"base id -1", [](Inputs& in) { in.scene.base.calibration_id = -1; },
         CandidateRejectReason::NoBaseCalibration},
        {"no root fingerprint", [](Inputs& in) { in.scene.base.root_fingerprint.clear(); },
         CandidateRejectReason::NoBaseCalibration},
        {"base not converged", [](Inputs& in) { in.scene.base.solution.converged = false; },
         CandidateRejectReason::NoBaseCalibration},
        {"base not finite", [](Inputs& in) { in.scene.base.solution.rms_px = kNan; },
         CandidateRejectReason::NoBaseCalibration},
        {"event time 0", [](Inputs& in) { in.event_time = 0.0; },
         CandidateRejectReason::SolverInvariantViolation},
        {"event time NaN", [](Inputs& in) { in.event_time = kNan; },
         CandidateRejectReason::SolverInvariantViolation},
        {"altitude NaN", [](Inputs& in) { in.scene.station.altitude = std::nanf(""); },
         CandidateRejectReason::SolverInvariantViolation},
        {"longitude 361",
         [&](Inputs& in) {
             in.scene.station.longitude = 361.0f;
             no_catalogue(in);
         },
         CandidateRejectReason::SolverInvariantViolation},
        // Past the station test, the empty catalogue stops the fit.
        {"longitude 200 passes",
         [&](Inputs& in) {
             // Beyond 180 degrees and still accepted, so longitudes counted from 0 to 360 work as
             // well; 361 in the row above is refused.
             in.scene.station.longitude = 200.0f;
             no_catalogue(in);
         },
         CandidateRejectReason::CatalogUnavailable},
        {"latitude 90 passes",
         [&](Inputs& in) {
             in.scene.station.latitude = 90.0f;
             no_catalogue(in);
         },
         CandidateRejectReason::CatalogUnavailable},
        {"latitude -90.5",
         [&](Inputs& in) {
             // Half a degree past the pole. With the row for 90 it shows that the limit itself is
             // allowed.
             in.scene.station.latitude = -90.5f;
             no_catalogue(in);
         },
         CandidateRejectReason::SolverInvariantViolation},
        {"empty catalogue", no_catalogue, CandidateRejectReason::CatalogUnavailable},
        {"repeated catalogue id", [](Inputs& in) { in.catalogue[5].id = in.catalogue[2].id; },
         CandidateRejectReason::CatalogUnavailable},
        {"right ascension exactly 2 pi",
         [](Inputs& in) { in.catalogue[7].ra_rad = astro_detail::kTwoPi; },
         CandidateRejectReason::CatalogUnavailable},
        {"colour index NaN", [](Inputs& in) { in.catalogue[7].bv = std::nanf(""); },
         CandidateRejectReason::CatalogUnavailable},
        {"no fixed-scale fit, bad observations too",
         [](Inputs& in) {
             // A repeated id alone gives TooFewMatches, as the next row shows. UnsupportedSolver
             // here means the solver is checked before the observations.
             in.fixed_scale = false;
             in.quality.observations[1].id = in.quality.observations[0].id;
         },
         CandidateRejectReason::UnsupportedSolver},
        {"repeated observation id",
         [](Inputs& in) { in.quality.observations[1].id = in.quality.observations[0].id; },
         CandidateRejectReason::TooFewMatches},
        {"observation outside the image",
         [](Inputs& in) { in.quality.observations[1].x = tw::recalibration_test::kWidth; },
         CandidateRejectReason::TooFewStars},
        {"observation on an excluded pixel",
         [](Inputs& in) {
             const ImageStarObs& o = in.quality.observations[3];
             // The mask is stored row by row, and a position belongs to its nearest pixel: x =
             // 10.6 and y = 3.2 would give row 3, column 11, at index 3 * kWidth + 11.
             in.quality.valid_pixels[static_cast<std::size_t>(std::lround(o.y)) *
                                         tw::recalibration_test::kWidth +
                                     static_cast<std::size_t>(std::lround(o.x))] = 0;
         },
         CandidateRejectReason::TooFewStars},
        {"three observations", [](Inputs& in) { in.quality.observations.resize(3); },
         CandidateRejectReason::TooFewStars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::recalibration_test::ResetScript();
        Inputs inputs;
        c.change(inputs);
        const EventRecalibrationCandidateResult result = inputs.Run();
        EXPECT_FALSE(result.accepted);
        // Compared as text, so that a failure prints the names of both reasons.
        EXPECT_EQ(CandidateRejectReasonToken(result.reason),
                  std::string(CandidateRejectReasonToken(c.reason)));
        if (result.reason != CandidateRejectReason::CatalogUnavailable) {
            EXPECT_EQ(Script().fit_calls, 0);
        }
        // What a rejection before the seed holds.
        EXPECT_EQ(result.observations.size(), inputs.quality.observations.size());
        // A gate that fails before the seed is built leaves the base solution in the result. Later
        // rejections hold the seed, which the next test recognises by its reference time.
        EXPECT_EQ(result.solution.pointing.ra0_rad, inputs.scene.base.solution.pointing.ra0_rad);
        EXPECT_TRUE(result.catalog.empty() && result.matches.empty() &&
                    result.validation_flags.empty() && result.residuals.empty());
        EXPECT_EQ(result.metrics.match_count, 0);
    }
}

TEST(CandidateFit, FirstPassRejectionsKeepTheFirstMatches) {
    struct Case {
        const char* name;
        std::function<bool(const ImageStarObs&)> keep;
        CandidateRejectReason reason;
        // True if the rejection comes after the matches were split into fit and validation ones,
        // so that the flags are already filled in.
        bool flags;
    };
    // Counts the observations offered to the first row's filter: kept++ < 7 is true for 0 to 6, so
    // seven stay. It lives outside the table because the lambda refers to it, and it is not reset,
    // so a second row must not share it.
    int kept = 0;
    const std::vector<Case> cases = {
        {"seven matches", [&](const ImageStarObs&) { return kept++ < 7; },
         CandidateRejectReason::TooFewMatches, false},
        {"validation in one grid row",
         [](const ImageStarObs& o) { return o.y < tw::recalibration_test::kHeight / 3.0; },
         CandidateRejectReason::PoorGridCoverage, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::recalibration_test::ResetScript();
        Inputs inputs;
        // The filtered list keeps the original ids. The second filter leaves stars from the top
        // third of the image, one row of the grid, so the validation matches cannot spread over
        // several rows however they are chosen.
        std::vector<ImageStarObs> observations;
        for (const ImageStarObs& o : inputs.quality.observations) {
            if (c.keep(o)) {
                observations.push_back(o);
            }
        }
        inputs.quality.observations = observations;
        const EventRecalibrationCandidateResult result = inputs.Run();
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(Script().fit_calls, 0);
        EXPECT_FALSE(result.catalog.empty());
        // Each kept observation lies exactly on its predicted star and finds its match, so the
        // number of matches equals the number kept.
        EXPECT_EQ(result.matches.size(), c.flags ? observations.size() : 7u);
        EXPECT_EQ(result.validation_flags.size(), c.flags ? result.matches.size() : 0u);
        EXPECT_EQ(result.solution.pointing.ref_time_unix, inputs.event_time);  // the seed
    }
}

TEST(CandidateFit, FailedFirstFitKeepsNoLists) {
    tw::recalibration_test::ResetScript();
    // The fit reports failure through a nonzero return value; the scripted fit that succeeds,
    // further down, returns 0.
    Script().fit = [](SfsolveSolution&) { return 4; };
    const EventRecalibrationCandidateResult result = Inputs().Run();
    EXPECT_EQ(result.reason, CandidateRejectReason::SolverFailed);
    // A failed first fit is not tried again, and the matches that led to it are dropped, unlike in
    // the rejections of the previous test.
    EXPECT_EQ(Script().fit_calls, 1);
    EXPECT_TRUE(result.catalog.empty() && result.matches.empty());
}

TEST(CandidateFit, RefitLoopDropsOutliersUntilStable) {
    struct Case {
        const char* name;
        // The residual of fit match `index` (of observation `obs_id`) in loop
        // iteration `call`.
        std::function<double(int call, int index, int obs_id)> loop_residual;
        CandidateRejectReason reason;
        // The first pass plus one fit for each loop iteration. An iteration refits, measures the
        // fit matches and drops outliers, and the loop ends when nothing was dropped.
        int fit_calls;
    };
    // One outlier in iteration 1 needs a second iteration to find the set stable: 1 + 2 = 3 fits.
    // If the third iteration still drops a match, the loop gives up after 1 + 3 = 4 fits instead
    // of accepting an unsettled set.
    const std::vector<Case> cases = {
        {"stable at once", [](int, int, int) { return 0.1; }, CandidateRejectReason::None, 2},
        {"one outlier, then stable",
         [](int call, int index, int) { return call == 1 && index == 0 ? 3.0 : 0.1; },
         CandidateRejectReason::None, 3},
        {"still losing matches in the third iteration",
         [](int call, int index, int) { return call <= 3 && index == 0 ? 3.0 : 0.1; },
         CandidateRejectReason::SolverInvariantViolation, 4},
        // A real stack's residuals: a few hundredths of a pixel, and in each
        // refit another star a tenth of a pixel out. Limits drawn from that
        // spread alone would drop a star at every refit.
        {"centroid noise is no outlier",
         [](int call, int index, int obs_id) {
             // In iteration 1 match 0 lies at 0.12 px and the others between 0.030 and 0.034. The
             // expected two fits mean that nothing was dropped, so the star that a second
             // iteration would have put out is not reached.
             return index == call - 1 ? 0.12 : 0.03 + 0.001 * (obs_id % 5);
         },
         CandidateRejectReason::None, 2},
        // The median of 5 px is capped at the final radius of 4 px.
        {"three inliers", [](int, int index, int) { return index < 3 ? 0.1 : 5.0; },
         CandidateRejectReason::TooFewInliers, 2},
        // Errors of 1, 2.5 and 4 px: median 2.5 and deviation 1.5 would allow 9.2 px; the cap is
        // the final radius of 4 px, which itself still passes.
        {"threshold capped at the final radius",
         [](int call, int index, int obs_id) {
             // The id's remainder gives errors of 1.0, 2.5 and 4.0 px. Match 0 at 4.5 px is under
             // 9.2 but over the cap, so iteration 1 drops it; iteration 2 keeps the matches at
             // exactly 4.0 and the loop ends after the third fit.
             return call == 1 && index == 0 ? 4.5 : 1.0 + 1.5 * (obs_id % 3);
         },
         CandidateRejectReason::None, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::recalibration_test::ResetScript();
        const Inputs inputs;
        std::vector<int> loop_sizes;
        int loop_calls = 0;
        // The function refers to locals of this pass of the loop and stays in the shared script
        // afterwards, so the script must be reset before another run, as the next pass does.
        Script().residual = [&](int call, int index, int obs_id, const SfsolveSolution& solution) {
            // Every loop iteration makes one residual call; after the loop the
            // candidate's residuals are 0 and the base's 1.
            if (call == loop_calls + 1 &&
                static_cast<int>(loop_sizes.size()) < Script().fit_calls - 1) {
                // Opens a new iteration at the first match of a call. The number of fits less the
                // first pass is the number of iterations begun: after fit 2, call 1 is accepted
                // since 0 < 1; a call 2 without a third fit is refused since 1 < 1 is false, so it
                // belongs to the final measurements.
                loop_calls = call;
                loop_sizes.push_back(0);
            }
            if (call <= loop_calls) {
                ++loop_sizes.back();
                return RadialResidual(c.loop_residual(call, index, obs_id));
            }
            // With 1 px for the base and 0 for the candidate the improvement test passes easily,
            // which leaves the refit loop to decide the outcome.
            return RadialResidual(IsBaseSolution(solution) ? 1.0 : 0.0);
        };
        const EventRecalibrationCandidateResult result = inputs.Run();
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(Script().fit_calls, c.fit_calls);
        if (result.reason != CandidateRejectReason::None) {
            EXPECT_TRUE(result.catalog.empty() && result.matches.empty());
        } else {
            // Dropped outliers stay in the match list as fit matches.
            EXPECT_EQ(result.metrics.inlier_count, result.metrics.match_count - (c.fit_calls - 2));
        }
    }
}

TEST(CandidateFit, AcceptanceTestsPassAtTheirLimits) {
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        CandidateRejectReason reason;
    };
    // Apart from the two inlier rows, each row sets the validation error of base and candidate.
    // The candidate may reach base times (1 - min_improvement), that value included.
    const std::vector<Case> cases = {
        {"validation exactly (1 - 0.5) x base",
         [](Inputs& in) {
             // The limit is 2.0 * (1 - 0.5) = 1.0, and all of these numbers are exact in binary,
             // so the comparison is a true equality. The next row moves the candidate to 1.0000001
             // and fails.
             in.settings.min_improvement = 0.5;
             ResidualsOf(2.0, 1.0);
         },
         CandidateRejectReason::None},
        {"validation a hair above",
         [](Inputs& in) {
             in.settings.min_improvement = 0.5;
             ResidualsOf(2.0, 1.0000001);
         },
         CandidateRejectReason::InsufficientImprovement},
        {"no improvement asked, none made",
         [](Inputs& in) {
             // With no improvement asked the limit is the base error itself, and 1.5 against 1.5
             // passes. With a base error of 0, as in the row below, the limit is 0 and a candidate
             // at 0.1 px fails.
             in.settings.min_improvement = 0.0;
             ResidualsOf(1.5, 1.5);
         },
         CandidateRejectReason::None},
        {"base of 0, candidate above", [](Inputs&) { ResidualsOf(0.0, 0.1); },
         CandidateRejectReason::InsufficientImprovement},
        {"too few inliers", [](Inputs& in) { in.settings.min_inliers = 100000; },
         CandidateRejectReason::TooFewInliers},
        // Validation matches beyond the final radius are no inliers.
        {"poor inlier ratio",
         [](Inputs& in) {
             // At 5 px the validation matches lie beyond the final radius of 4 px, while the fit
             // matches stay inliers through the refit loop. The ratio therefore drops only partly,
             // and the limit is raised to 0.95 to catch it.
             in.settings.min_inlier_ratio = 0.95;
             ResidualsOf(9.0, 5.0);
         },
         CandidateRejectReason::PoorInlierRatio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::recalibration_test::ResetScript();
        Inputs inputs;
        // Has to follow ResetScript(), because a case may install its residual function in the
        // shared script here.
        c.change(inputs);
        // The refit loop sees the candidate residuals only while they are
        // below the final radius; larger ones would drop every fit match.
        if (Script().residual) {
            // Keeps a copy of the case's function. Calling Script().residual from inside the new
            // one would call itself without end.
            auto after = Script().residual;
            Script().residual = [after](int call, int index, int obs, const SfsolveSolution& s) {
                // Call 1 is the loop's first iteration. With zero residuals nothing is dropped, so
                // it is also the last one, and the calls after it measure the finished candidate
                // with the case's values.
                return call == 1 ? RadialResidual(0.0) : after(call, index, obs, s);
            };
        }
        const EventRecalibrationCandidateResult result = inputs.Run();
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.accepted, c.reason == CandidateRejectReason::None);
        // From the consistency checks on the result holds the whole candidate.
        EXPECT_EQ(result.solution.inliers, result.metrics.inlier_count);
        EXPECT_EQ(result.solution.total, result.metrics.match_count);
        EXPECT_TRUE(result.solution.converged);
        EXPECT_EQ(result.residuals.size(), result.matches.size());
    }
}

TEST(CandidateFit, ShiftLimitsPassAtEquality) {
    // Each fit turns the pointing a little, so the candidate moves the image.
    const auto turning_fit = [](SfsolveSolution& solution) {
        // Adds to the angle the solver was handed instead of setting a fixed value, so the final
        // shift depends on how many fits run. The number of fits must be the same in each run for
        // the comparisons below.
        solution.pointing.ra0_rad += 2e-5;
        solution.pointing.roll_rad += 1e-5;
        // This function replaces the scripted solver's own fit, so it has to report success
        // itself, through the flag as well as the return value.
        solution.converged = 1;
        return 0;
    };
    tw::recalibration_test::ResetScript();
    Script().fit = turning_fit;
    Inputs inputs;
    // The first run uses the default limits and measures the shifts; the runs below then take
    // those exact numbers as their limits.
    const EventRecalibrationCandidateResult measured = inputs.Run();
    ASSERT_TRUE(measured.accepted) << CandidateRejectReasonToken(measured.reason);
    const double centre = measured.metrics.center_shift_px;
    const double edge = measured.metrics.edge_shift_px;
    // A shift of 0 would empty the test, because nextafter(0.0, 0.0) is 0.0 again and the limit
    // "just below" would not be below at all.
    ASSERT_GT(centre, 0.0);
    ASSERT_GT(edge, 0.0);

    struct Case {
        const char* name;
        double max_centre;
        double max_edge;
        CandidateRejectReason reason;
    };
    // The limits are the measured value and the next smaller double, so the rows leave no room for
    // a tolerance. Each rejecting row keeps the other limit at equality, which passes, so the
    // reason points to a single test.
    const std::vector<Case> cases = {
        {"both equal", centre, edge, CandidateRejectReason::None},
        {"centre just below", std::nextafter(centre, 0.0), edge,
         CandidateRejectReason::CenterShiftExceeded},
        {"edge just below", centre, std::nextafter(edge, 0.0),
         CandidateRejectReason::EdgeShiftExceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::recalibration_test::ResetScript();
        Script().fit = turning_fit;
        // The inputs are shared by all rows, so both limits are set each time; otherwise a row
        // would inherit one from the row before.
        inputs.settings.max_center_shift_px = c.max_centre;
        inputs.settings.max_edge_shift_px = c.max_edge;
        const EventRecalibrationCandidateResult result = inputs.Run();
        EXPECT_EQ(result.reason, c.reason);
        // Holds for the rejected rows too: the shift is stored before its limit can reject the
        // candidate. Exact equality also shows that repeated runs give the same result, on which
        // the limits above depend.
        EXPECT_EQ(result.metrics.center_shift_px, centre);
    }
}
