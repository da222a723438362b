// The candidate fit's consistency checks on solutions and metrics.

#include "recalibration/candidate_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "astrometry/angle_wrap.h"

using tw::candidate_fit::FiniteMetrics;
using tw::candidate_fit::FiniteSolution;
using tw::candidate_fit::FiniteVector;
using tw::candidate_fit::FixedFieldsEqual;

namespace {

// NaN compares false with every number, itself included, so a check written as "reject if below or
// above" would let it through. The tables below therefore give NaN cases of their own beside the
// infinite ones.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// The baseline for both solution tables: a case starts from a fresh copy and changes one aspect,
// so the result can be put down to that change. It has to pass FiniteSolution unchanged, which the
// "good" row confirms; otherwise the rejecting rows would prove nothing.
PlateCalibSolution GoodSolution() {
    PlateCalibSolution s;
    s.pointing.ra0_rad = 1.0;
    s.pointing.dec0_rad = 0.5;
    s.pointing.roll_rad = 0.1;
    s.pointing.scale_x = 120.0;
    s.pointing.scale_y = 120.0;
    s.pointing.ref_time_unix = 1.7e9;
    s.pointing.f_scale_px_per_deg = 30.0;
    s.distortion.type = 1;
    // One coefficient is enough for the length comparison further down: pushing a 0.0 onto one
    // copy gives lengths 1 and 2, which must count as different although the added value is zero.
    s.distortion.params = {1e-7};
    s.converged = true;
    return s;
}

// Five detectable stars and four matches spread over three cells.
CandidateMetrics GoodMetrics() {
    // The counts have to agree with the per-cell arrays, because FiniteMetrics compares their
    // sums. Change a count here and the matching array must change with it.
    CandidateMetrics m;
    m.detectable_star_count = 5;
    m.match_count = 4;
    m.inlier_count = 4;
    m.grid_cell_count = 2;
    // 4 inliers of 4 matches give 1.0, the top of the allowed range, so the row with 1.0000001
    // tests the step just past the limit.
    m.inlier_ratio = 1.0;
    m.train_rms_px = 0.3;
    m.base_validation_rms_px = 1.2;
    m.validation_rms_px = 0.4;
    // Equal to the maximum on purpose: equality passes, and raising this value alone to 0.6 puts
    // it above the maximum of 0.5 and fails.
    m.validation_p90_px = 0.5;
    m.validation_max_px = 0.5;
    m.center_shift_px = 2.0;
    m.edge_shift_px = 3.0;
    m.rank_score = 0.3;
    // The detectable cells add up to 2 + 2 + 1 = 5 and the matched ones to 2 + 1 + 1 = 4. The
    // ratio is matched over detectable, so the middle cell holds 1 / 2 = 0.5, and cells without
    // detectable stars hold 0.
    m.cell_detectable = {2, 0, 0, 0, 2, 0, 0, 0, 1};
    m.cell_matched = {2, 0, 0, 0, 1, 0, 0, 0, 1};
    m.cell_match_ratio = {1.0, 0, 0, 0, 0.5, 0, 0, 0, 1.0};
    return m;
}

}  // namespace

TEST(CandidateChecks, FiniteVectorRejectsAnyNonFiniteValue) {
    // An empty list holds no bad value and passes. The row after it shows that sign and size do
    // not matter, as -1e300 is still finite.
    EXPECT_TRUE(FiniteVector({}));
    EXPECT_TRUE(FiniteVector({0.0, -1e300, 3.5}));
    // The bad value comes last, so a check that stopped after the first element would miss it.
    EXPECT_FALSE(FiniteVector({0.0, kNan}));
    EXPECT_FALSE(FiniteVector({-kInf}));
}

TEST(CandidateChecks, FiniteSolutionTestsRangesButNotCountsOrFlags) {
    struct Case {
        const char* name;
        std::function<void(PlateCalibSolution&)> change;
        bool passes;
    };
    // Limits come in pairs, one value that passes and one that fails, to fix which ends are
    // included: declination may equal pi/2, right ascension may not equal 2 pi. Being finite is
    // enough for some fields, such as an f scale of 0 or a negative rms, while a scale_y of 0
    // fails.
    const std::vector<Case> cases = {
        {"good", [](PlateCalibSolution&) {}, true},
        {"not converged", [](PlateCalibSolution& s) { s.converged = false; }, true},
        {"negative counts",
         [](PlateCalibSolution& s) {
             // Both counts may be negative and the solution still passes, so a caller cannot take
             // a passing result as proof that the counts make sense.
             s.inliers = -3;
             s.total = -1;
         },
         true},
        {"ra exactly 2 pi",
         [](PlateCalibSolution& s) { s.pointing.ra0_rad = astro_detail::kTwoPi; }, false},
        {"ra just below 2 pi",
         [](PlateCalibSolution& s) {
             // The largest double below 2 pi. Together with the exact 2 pi row it shows that the
             // upper end is open with no tolerance around it.
             s.pointing.ra0_rad = std::nextafter(astro_detail::kTwoPi, 0.0);
         },
         true},
        {"ra negative", [](PlateCalibSolution& s) { s.pointing.ra0_rad = -1e-9; }, false},
        {"dec exactly pi/2",
         [](PlateCalibSolution& s) { s.pointing.dec0_rad = astro_detail::kHalfPi; }, true},
        {"dec above pi/2",
         [](PlateCalibSolution& s) { s.pointing.dec0_rad = astro_detail::kHalfPi + 1e-9; }, false},
        {"roll NaN", [](PlateCalibSolution& s) { s.pointing.roll_rad = kNan; }, false},
        {"scale_y 0", [](PlateCalibSolution& s) { s.pointing.scale_y = 0.0; }, false},
        {"scale_x infinite", [](PlateCalibSolution& s) { s.pointing.scale_x = kInf; }, false},
        {"hour angle NaN", [](PlateCalibSolution& s) { s.pointing.hour_angle_ref_rad = kNan; },
         false},
        {"f scale infinite", [](PlateCalibSolution& s) { s.pointing.f_scale_px_per_deg = kInf; },
         false},
        {"f scale 0 is finite", [](PlateCalibSolution& s) { s.pointing.f_scale_px_per_deg = 0.0; },
         true},
        {"distortion type 6", [](PlateCalibSolution& s) { s.distortion.type = 6; }, false},
        {"distortion type -1", [](PlateCalibSolution& s) { s.distortion.type = -1; }, false},
        {"reverse coefficient NaN",
         [](PlateCalibSolution& s) {
             // The NaN is the second coefficient of a reverse list, so the check has to reach past
             // the forward terms and past the first element.
             s.distortion.params_rev_y = {0.0, kNan};
         },
         false},
        {"rms NaN", [](PlateCalibSolution& s) { s.rms_px = kNan; }, false},
        {"negative rms is finite", [](PlateCalibSolution& s) { s.rms_arcsec = -1.0; }, true},
        {"colour term infinite", [](PlateCalibSolution& s) { s.color_term = -kInf; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row so that changes do not add up from one case to the next.
        PlateCalibSolution solution = GoodSolution();
        c.change(solution);
        EXPECT_EQ(FiniteSolution(solution), c.passes);
    }
}

TEST(CandidateChecks, DefaultSolutionHasTheExplicitDefaults) {
    // The default scales have to be 1.0 and not 0, since a scale_y of 0 is rejected and the last
    // expectation here needs a default solution to pass.
    const PlateCalibSolution s;
    EXPECT_EQ(s.pointing.scale_x, 1.0);
    EXPECT_EQ(s.pointing.scale_y, 1.0);
    EXPECT_TRUE(s.distortion.equal_aspect);
    EXPECT_EQ(s.vignetting_coeff, 0.001);
    EXPECT_EQ(s.gamma_est, 1.0);
    EXPECT_FALSE(s.converged);
    EXPECT_TRUE(FiniteSolution(s));
}

TEST(CandidateChecks, FixedFieldsCompareWhatAPointingFitKeeps) {
    struct Case {
        const char* name;
        std::function<void(PlateCalibSolution&, PlateCalibSolution&)> change;
        bool equal;
    };
    // Rows expected equal change what a pointing fit may move or what it reports; rows expected
    // unequal change one field it must carry over from its starting solution.
    const std::vector<Case> cases = {
        {"identical", [](PlateCalibSolution&, PlateCalibSolution&) {}, true},
        {"centre, roll and fit statistics differ",
         [](PlateCalibSolution&, PlateCalibSolution& b) {
             b.pointing.ra0_rad += 0.1;
             b.pointing.dec0_rad -= 0.1;
             b.pointing.roll_rad = 2.0;
             b.pointing.pos_angle_ref_rad = 2.0;
             b.pointing.alt_center_rad = 0.7;
             b.rms_px = 9.0;
             b.inliers = 77;
             b.converged = false;
         },
         true},
        {"zero against minus zero",
         [](PlateCalibSolution& a, PlateCalibSolution& b) {
             // The two zeros differ in their sign bit but compare equal as numbers, so a bytewise
             // comparison would fail this row.
             a.color_term = 0.0;
             b.color_term = -0.0;
         },
         true},
        {"ref time differs",
         [](PlateCalibSolution&, PlateCalibSolution& b) { b.pointing.ref_time_unix += 1.0; },
         false},
        {"same NaN coefficient",
         [](PlateCalibSolution& a, PlateCalibSolution& b) {
             // NaN is unequal to itself, so two lists with NaN in the same place count as
             // different. A solution holding such a coefficient does not even match its own copy.
             a.distortion.params_fwd_x = {kNan};
             b.distortion.params_fwd_x = {kNan};
         },
         false},
        {"coefficient lengths differ",
         [](PlateCalibSolution&, PlateCalibSolution& b) { b.distortion.params.push_back(0.0); },
         false},
        {"scale_y differs",
         [](PlateCalibSolution&, PlateCalibSolution& b) { b.pointing.scale_y = 121.0; }, false},
        {"f scale differs",
         [](PlateCalibSolution&, PlateCalibSolution& b) { b.pointing.f_scale_px_per_deg = 31.0; },
         false},
        {"distortion flag differs",
         [](PlateCalibSolution&, PlateCalibSolution& b) { b.distortion.asymmetry_corr = true; },
         false},
        {"photometry flag differs",
         [](PlateCalibSolution&, PlateCalibSolution& b) { b.photom_valid = true; }, false},
        {"gamma differs", [](PlateCalibSolution&, PlateCalibSolution& b) { b.gamma_est = 2.2; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlateCalibSolution a = GoodSolution();
        PlateCalibSolution b = GoodSolution();
        c.change(a, b);
        EXPECT_EQ(FixedFieldsEqual(a, b), c.equal);
        // The swapped call checks that the order of the arguments does not matter, which counts
        // most for rows that change one side.
        EXPECT_EQ(FixedFieldsEqual(b, a), c.equal);
    }
}

TEST(CandidateChecks, FiniteMetricsChecksRangesAndSums) {
    struct Case {
        const char* name;
        std::function<void(CandidateMetrics&)> change;
        bool passes;
    };
    // A minus zero passes because -0.0 is not below 0, and the rank score may be negative as long
    // as it is finite. Two rows break a sum by one: detectable becomes 6 against a count of 5,
    // matched 5 against 4.
    const std::vector<Case> cases = {
        {"good", [](CandidateMetrics&) {}, true},
        {"all zero", [](CandidateMetrics& m) { m = CandidateMetrics{}; }, true},
        {"minus zero rms", [](CandidateMetrics& m) { m.validation_rms_px = -0.0; }, true},
        {"p90 above max", [](CandidateMetrics& m) { m.validation_p90_px = 0.6; }, false},
        {"grid cells 10", [](CandidateMetrics& m) { m.grid_cell_count = 10; }, false},
        {"negative inliers", [](CandidateMetrics& m) { m.inlier_count = -1; }, false},
        {"inliers above matches", [](CandidateMetrics& m) { m.inlier_count = 5; }, false},
        {"negative grid cells", [](CandidateMetrics& m) { m.grid_cell_count = -1; }, false},
        {"ratio above 1", [](CandidateMetrics& m) { m.inlier_ratio = 1.0000001; }, false},
        {"cell ratio 1.5", [](CandidateMetrics& m) { m.cell_match_ratio[4] = 1.5; }, false},
        {"cell ratio NaN", [](CandidateMetrics& m) { m.cell_match_ratio[0] = kNan; }, false},
        {"negative train rms", [](CandidateMetrics& m) { m.train_rms_px = -0.1; }, false},
        {"base rms infinite", [](CandidateMetrics& m) { m.base_validation_rms_px = kInf; }, false},
        {"negative edge shift", [](CandidateMetrics& m) { m.edge_shift_px = -1.0; }, false},
        {"rank NaN", [](CandidateMetrics& m) { m.rank_score = kNan; }, false},
        {"negative rank", [](CandidateMetrics& m) { m.rank_score = -5.0; }, true},
        {"detectable sum differs", [](CandidateMetrics& m) { m.cell_detectable[8] = 2; }, false},
        {"matched sum differs", [](CandidateMetrics& m) { m.cell_matched[1] = 1; }, false},
        {"negative cell count with same sum",
         [](CandidateMetrics& m) {
             // The -1 and +1 cancel, so the sum stays 5 and agrees with the star count. A sign
             // test on the single cells is what rejects this row.
             m.cell_detectable[1] = -1;
             m.cell_detectable[2] = 1;
         },
         false},
        {"negative detectable", [](CandidateMetrics& m) { m.detectable_star_count = -1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CandidateMetrics metrics = GoodMetrics();
        c.change(metrics);
        EXPECT_EQ(FiniteMetrics(metrics), c.passes);
    }
}

TEST(CandidateChecks, DefaultResultIsRejectedWithReasonNone) {
    // A reason of None does not mean success by itself: an untouched result has it too, so callers
    // must look at the accepted flag.
    const EventRecalibrationCandidateResult result;
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.reason, CandidateRejectReason::None);
    EXPECT_EQ(result.metrics.match_count, 0);
    EXPECT_TRUE(result.matches.empty() && result.residuals.empty() &&
                result.validation_flags.empty());
}
