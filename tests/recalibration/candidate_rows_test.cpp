// The candidate row of one evaluated event, its JSON texts, the reader of the
// solution text and the exact comparisons of solutions.

#include "recalibration/candidate_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "reason_tokens.h"
#include "repository_fixture.h"

using namespace candidate_rows;
using nlohmann::json;
using recal_test::AcceptedResult;
using recal_test::RootSolution;

namespace {

// NaN compares unequal to everything, itself included, so the tests check it with std::isnan or
// use it to make a comparison fail.
const double kNan = std::nan("");

// The image matters here only for its size: BuildRow takes image_width and image_height from it,
// so 640 by 480 must come back in the row. The other values are distinct so that a swapped id
// shows up.
EventRecalibrationTask SmallTask() {
    EventRecalibrationTask task;
    task.camera_id = 3;
    task.event_id = 17;
    task.event_time = 1710000000.5;
    task.image_path = "/events/e.png";
    task.image.Recreate(640, 480, Simd::View<Simd::MiAllocator>::Gray8);
    return task;
}

// The fingerprint set here is the one expected inside solution_json, which ties a stored solution
// to the calibration it started from.
CalibrationSnapshot Base() {
    CalibrationSnapshot base;
    base.camera_id = 3;
    base.calibration_id = 5;
    base.root_fingerprint = "0123456789abcdef";
    return base;
}

// The plainest solution: every default, no distortion.
PlateCalibSolution PlainSolution() {
    PlateCalibSolution s;
    // The only field set by hand. The exact text test below therefore also pins the defaults of
    // the rest, such as scales of 1.0 and a vignetting coefficient of 0.001.
    s.converged = true;
    return s;
}

}  // namespace

// A row is Qualified only if the candidate was accepted and the last argument of BuildRow is None.
// The expected doubles are sums of powers of two, such as 0.875, so they are represented exactly
// and plain equality is enough.
TEST(CandidateRows, AnAcceptedCandidateIsQualifiedWithAllThreeTexts) {
    const EventRecalibrationProcessResult result = AcceptedResult(RootSolution(), 1710000000.5);
    const CameraAutoCalibrationCandidate row =
        BuildRow(SmallTask(), Base(), 9, result, CandidateRejectReason::None);
    // BuildRow gives no id, cluster or creation time: it leaves -1, -1 and an empty text.
    EXPECT_EQ(row.id, -1);
    EXPECT_EQ(row.night_id, 9);
    EXPECT_EQ(row.camera_id, 3);
    EXPECT_EQ(row.event_id, 17);
    EXPECT_EQ(row.event_time, 1710000000.5);
    EXPECT_EQ(row.image_path, "/events/e.png");
    EXPECT_EQ(row.image_width, 640);
    EXPECT_EQ(row.image_height, 480);
    EXPECT_EQ(row.masked_fraction, 0.125);
    EXPECT_EQ(row.background_median, 21.0);
    EXPECT_EQ(row.background_mad, 1.5);
    EXPECT_EQ(row.detected_star_count, 3);
    EXPECT_EQ(row.match_count, 3);
    EXPECT_EQ(row.inlier_count, 3);
    EXPECT_EQ(row.inlier_ratio, 1.0);
    EXPECT_EQ(row.grid_cell_count, 3);
    EXPECT_EQ(row.base_validation_rms_px, 1.5);
    EXPECT_EQ(row.train_rms_px, 0.5);
    EXPECT_EQ(row.validation_rms_px, 0.75);
    EXPECT_EQ(row.validation_p90_px, 0.875);
    EXPECT_EQ(row.validation_max_px, 1.0);
    EXPECT_EQ(row.center_shift_px, 2.0);
    EXPECT_EQ(row.edge_shift_px, 3.0);
    EXPECT_EQ(row.rank_score, 0.75);
    EXPECT_EQ(row.cluster_id, -1);
    EXPECT_EQ(row.status, "Qualified");
    EXPECT_EQ(row.reject_reason, "");
    EXPECT_EQ(row.created_at, "");
    // Compared as text, not parsed: keys come out in alphabetical order, and a whole-numbered
    // double keeps its fraction, as in 21.0.
    EXPECT_EQ(row.quality_json,
              R"({"accepted":true,"background_mad":1.5,"background_median":21.0,)"
              R"("masked_fraction":0.125,"reason":"none","saturated_fraction":0.0})");
    // The fingerprint sits beside the solution object, not in it, and ParseSolution returns only
    // the solution, so it has to be looked up in the JSON itself.
    EXPECT_EQ(json::parse(row.solution_json)["root_fingerprint"], "0123456789abcdef");
    EXPECT_TRUE(CompleteSolutionEqual(ParseSolution(row.solution_json), result.candidate.solution));
    EXPECT_EQ(json::parse(row.details_json)["validation_flags"], json::parse("[0,0,1]"));
}

// Covers both ways to a rejected row. The override is looked at first: with TooFewStars from the
// fit and FinalizationTimeout as override, the row says finalization_timeout. With no override,
// the candidate's own reason is used.
TEST(CandidateRows, AnOverrideOrARefusalMakesARejectedRowWithQualityOnly) {
    struct Case {
        const char* name;
        bool accepted;
        CandidateRejectReason reason;
        CandidateRejectReason override_reason;
        // A refusal whose reason is None is stored as the token "none", while a qualified row has
        // an empty reject_reason. The two must stay distinguishable.
        const char* reject_reason;
    };
    const Case cases[] = {
        {"shutdown overrides an accepted candidate", true, CandidateRejectReason::None,
         CandidateRejectReason::ShutdownCancelled, "shutdown_cancelled"},
        {"timeout overrides a refused candidate", false, CandidateRejectReason::TooFewStars,
         CandidateRejectReason::FinalizationTimeout, "finalization_timeout"},
        {"refused without a reason", false, CandidateRejectReason::None,
         CandidateRejectReason::None, "none"},
        {"refused with a reason", false, CandidateRejectReason::PoorInlierRatio,
         CandidateRejectReason::None, "poor_inlier_ratio"},
    };
    for (const Case& c : cases) {
        EventRecalibrationProcessResult result = AcceptedResult(RootSolution(), 1710000000.5);
        result.candidate.accepted = c.accepted;
        result.candidate.reason = c.reason;
        const CameraAutoCalibrationCandidate row =
            BuildRow(SmallTask(), Base(), 9, result, c.override_reason);
        EXPECT_EQ(row.status, "Rejected") << c.name;
        EXPECT_EQ(row.reject_reason, c.reject_reason) << c.name;
        // The result still holds a full solution and its matches, yet both texts stay empty, so a
        // rejected row cannot be read back as a usable calibration.
        EXPECT_EQ(row.solution_json, "") << c.name;
        EXPECT_EQ(row.details_json, "") << c.name;
        // The quality verdict is separate from the candidate's: only the latter was changed above,
        // so the quality text still says accepted.
        EXPECT_EQ(json::parse(row.quality_json)["accepted"], true) << c.name;
        // The measured numbers are kept for rejected rows too.
        EXPECT_EQ(row.inlier_count, 3) << c.name;
    }
}

TEST(CandidateRows, EveryReasonIsStoredAsItsToken) {
    EventRecalibrationProcessResult result = AcceptedResult(RootSolution(), 1710000000.5);
    result.candidate.accepted = false;
    // Runs one step past each end of the valid range 0 to 25: both -1 and 26 must fall back to
    // "solver_failed" instead of indexing outside the token table.
    for (int value = -1; value <= 26; ++value) {
        const auto reason = static_cast<CandidateRejectReason>(value);
        const char* token =
            value >= 0 && value <= 25 ? recal_test::kReasonTokens[value] : "solver_failed";
        result.candidate.reason = reason;
        // Both copies are set because the row's reject_reason comes from the candidate and the
        // "reason" in the quality text from the quality result. The latter is written even though
        // quality.accepted is still true.
        result.quality.reason = reason;
        const CameraAutoCalibrationCandidate row =
            BuildRow(SmallTask(), Base(), 9, result, CandidateRejectReason::None);
        EXPECT_EQ(row.reject_reason, token) << value;
        EXPECT_EQ(json::parse(row.quality_json)["reason"], token) << value;
    }
}

// Adding, renaming or dropping a field, or changing a default, fails here. Empty lists are written
// as [] and not left out, which matters because the reader insists on its fields being present.
TEST(CandidateRows, SolutionTextsAreExact) {
    EXPECT_EQ(
        SolutionJson(PlainSolution(), "0123456789abcdef").dump(),
        R"({"root_fingerprint":"0123456789abcdef","solution":{"color_term":0.0,"converged":true,)"
        R"("distortion":{"asymmetry_corr":false,"equal_aspect":true,"force_distortion_centre":false,)"
        R"("params":[],"params_fwd_x":[],"params_fwd_y":[],"params_rev_x":[],"params_rev_y":[],)"
        R"("type":0},"gamma_est":1.0,"inliers":0,"mag_lev":0.0,"mag_lev_stddev":0.0,)"
        R"("photom_valid":false,"pointing":{"alt_center_rad":0.0,"az_center_rad":0.0,)"
        R"("dec0_rad":0.0,"f_scale_px_per_deg":0.0,"hour_angle_ref_rad":0.0,"pos_angle_ref_rad":0.0,)"
        R"("ra0_rad":0.0,"ref_time_unix":0.0,"roll_rad":0.0,"rotation_from_horiz_rad":0.0,)"
        R"("scale_x":1.0,"scale_y":1.0},"rms_arcsec":0.0,"rms_px":0.0,"total":0,)"
        R"("vignetting_coeff":0.001}})");
}

TEST(CandidateRows, DetailTextsAreExact) {
    // Filled by hand instead of through AcceptedResult, so that each value in the expected text
    // can be found in the lines below.
    EventRecalibrationProcessResult result;
    result.quality.accepted = true;
    result.quality.reason = CandidateRejectReason::None;
    EventRecalibrationCandidateResult& c = result.candidate;
    c.accepted = true;
    c.solution = PlainSolution();
    ImageStarObs obs;
    obs.id = 4;
    obs.x = 10.5;
    obs.y = 20.0;
    obs.raw_x = 10.0;
    obs.raw_y = 20.25;
    obs.flux = 1500.0;
    obs.peak = 99.0;  // not written
    obs.fwhm = 2.0;
    obs.snr = 12.5;
    obs.manual = false;
    obs.locked = true;
    // Neither exact in binary nor a double: widened from float, 0.1f is written as
    // 0.10000000149011612. The star's -1.5f is exact and stays -1.5.
    obs.quality = 0.1f;
    obs.mag = 4.0;  // not written
    c.observations = {obs};
    CatalogStar star;
    star.id = 2491;
    star.name = "α CMa";
    star.ra_rad = 1.75;
    star.dec_rad = -0.25;
    star.mag = -1.5f;
    star.bv = 0.0f;
    // Written as a decimal number: 0xFFFFFF becomes 16777215.
    star.color = 0xFFFFFFu;
    c.catalog = {star};
    // The same pair three times, told apart only by weight: matches are written in order and
    // repeats are kept.
    c.matches = {StarMatch{4, 2491, 0.5}, StarMatch{4, 2491, 2.0}, StarMatch{4, 2491, 1.0}};
    // One residual fewer than matches. They are joined by index, so the match of weight 0.5 gets
    // the 30.0 arcsec residual, the one of weight 2.0 gets 60.0, and the third is written with
    // zeros instead of reading past the end.
    c.residuals = {ResidualSample{0.5, -0.5, 0.75, 30.0}, ResidualSample{1.0, 1.0, 1.5, 60.0}};
    c.validation_flags = {0, 1, 0};
    const CameraAutoCalibrationCandidate row =
        BuildRow(SmallTask(), Base(), 9, result, CandidateRejectReason::None);
    EXPECT_EQ(
        row.details_json,
        R"({"catalog":[{"bv":0.0,"color":16777215,"dec":-0.25,"id":2491,"mag":-1.5,)"
        R"("name":"α CMa","ra":1.75}],"matches":[{"catalog_id":2491,"obs_id":4,)"
        R"("residual_arcsec":30.0,"residual_dx":0.5,"residual_dy":-0.5,"residual_px":0.75,)"
        R"("weight":0.5},{"catalog_id":2491,"obs_id":4,"residual_arcsec":60.0,"residual_dx":1.0,)"
        R"("residual_dy":1.0,"residual_px":1.5,"weight":2.0},{"catalog_id":2491,"obs_id":4,)"
        R"("residual_arcsec":0.0,"residual_dx":0.0,"residual_dy":0.0,"residual_px":0.0,)"
        R"("weight":1.0}],"observations":[{"flux":1500.0,"fwhm":2.0,"id":4,"locked":true,)"
        R"("manual":false,"quality":0.10000000149011612,"raw_x":10.0,"raw_y":20.25,"snr":12.5,)"
        R"("x":10.5,"y":20.0}],"validation_flags":[0,1,0]})");
}

// JSON has no NaN or infinity, and the library writes both as null. The numeric columns of the row
// keep the value as it is; the solution text loses it.
TEST(CandidateRows, NonFiniteValuesGoInUnchangedAndCannotBeReadBack) {
    EventRecalibrationProcessResult result = AcceptedResult(RootSolution(), 1710000000.5);
    result.candidate.metrics.rank_score = kNan;
    result.candidate.solution.rms_px = std::numeric_limits<double>::infinity();
    const CameraAutoCalibrationCandidate row =
        BuildRow(SmallTask(), Base(), 9, result, CandidateRejectReason::None);
    EXPECT_TRUE(std::isnan(row.rank_score));
    EXPECT_NE(row.solution_json.find(R"("rms_px":null)"), std::string::npos);
    // A null is not a number, so the reader throws instead of returning a solution with a made-up
    // value.
    EXPECT_THROW(ParseSolution(row.solution_json), json::exception);
}

// Doubles are written with enough digits to give back the same bits, so no tolerance is needed
// after the round trip.
TEST(CandidateRows, SolutionsSurviveTheirTextExactly) {
    std::vector<PlateCalibSolution> solutions{PlainSolution(), RootSolution()};
    PlateCalibSolution awkward = RootSolution();
    // Gives 0.30000000000000004, which would turn into 0.3 if the text were rounded to 15 digits.
    awkward.pointing.ra0_rad = 0.1 + 0.2;
    awkward.pointing.dec0_rad = -0.0;
    awkward.pointing.hour_angle_ref_rad = 1e-300;
    awkward.pointing.f_scale_px_per_deg = 58.536585365853654;
    // The first value is the next double above 1.0, so losing the last bit would show.
    awkward.distortion.params = {std::nextafter(1.0, 2.0), -3.0e-9};
    awkward.mag_lev = 123456789.123456789;
    awkward.inliers = -5;
    // The largest 32-bit signed integer.
    awkward.total = 2147483647;
    awkward.photom_valid = false;
    awkward.converged = false;
    solutions.push_back(awkward);
    for (const PlateCalibSolution& solution : solutions) {
        const PlateCalibSolution read = ParseSolution(SolutionJson(solution, "").dump());
        EXPECT_TRUE(CompleteSolutionEqual(read, solution));
        // Checked directly as well, so that the list's round trip does not rest on the comparison
        // function alone.
        EXPECT_EQ(read.distortion.params, solution.distortion.params);
    }
}

TEST(CandidateRows, TheSolutionReaderAcceptsOnlyItsTypes) {
    struct Case {
        const char* name;
        // Gets the whole document by reference, so it can change one field or replace the root.
        std::function<void(json&)> edit;
        bool throws;
        std::function<bool(const PlateCalibSolution&)> check;
    };
    // For cases that throw, where it is never called, and for those where reading without an
    // exception is all that is asked.
    const auto none = [](const PlateCalibSolution&) { return true; };
    const Case cases[] = {
        {"inliers 12.9 reads 12", [](json& j) { j["solution"]["inliers"] = 12.9; }, false,
         [](const PlateCalibSolution& s) { return s.inliers == 12; }},
        {"total -3.7 reads -3", [](json& j) { j["solution"]["total"] = -3.7; }, false,
         [](const PlateCalibSolution& s) { return s.total == -3; }},
        {"type true reads 1", [](json& j) { j["solution"]["distortion"]["type"] = true; }, false,
         [](const PlateCalibSolution& s) { return s.distortion.type == 1; }},
        {"an integer where a double goes", [](json& j) { j["solution"]["rms_px"] = 2; }, false,
         [](const PlateCalibSolution& s) { return s.rms_px == 2.0; }},
        {"no root fingerprint, extra keys",
         [](json& j) {
             // The reader neither needs the fingerprint nor minds unknown keys.
             j.erase("root_fingerprint");
             j["solution"]["extra"] = "x";
             j["other"] = 1;
         },
         false, none},
        {"no converged", [](json& j) { j["solution"].erase("converged"); }, true, none},
        {"photom_valid 1", [](json& j) { j["solution"]["photom_valid"] = 1; }, true, none},
        {"a flag as text", [](json& j) { j["solution"]["distortion"]["equal_aspect"] = "true"; },
         true, none},
        {"a boolean scale", [](json& j) { j["solution"]["pointing"]["scale_x"] = true; }, true,
         none},
        {"a null residual", [](json& j) { j["solution"]["rms_arcsec"] = nullptr; }, true, none},
        {"a text in a list",
         [](json& j) {
             // The braces make a JSON array. Its first element is valid, so the exception has to
             // come from the second: list elements are checked one by one.
             j["solution"]["distortion"]["params"] = {1.0, "a"};
         },
         true, none},
        {"a list that is a number",
         [](json& j) { j["solution"]["distortion"]["params_fwd_x"] = 1; }, true, none},
        {"no pointing", [](json& j) { j["solution"].erase("pointing"); }, true, none},
        {"pointing not an object", [](json& j) { j["solution"]["pointing"] = json::array(); }, true,
         none},
        {"no solution", [](json& j) { j.erase("solution"); }, true, none},
        {"not an object", [](json& j) { j = json::array(); }, true, none},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since the edit changes it in place.
        json document = SolutionJson(PlainSolution(), "0123456789abcdef");
        c.edit(document);
        if (c.throws) {
            EXPECT_THROW(ParseSolution(document.dump()), json::exception) << c.name;
            continue;
        }
        EXPECT_TRUE(c.check(ParseSolution(document.dump()))) << c.name;
    }
    // Broken syntax ends in the same exception base as a wrong type, so one catch covers both.
    EXPECT_THROW(ParseSolution("{"), json::exception);
    EXPECT_THROW(ParseSolution("{} // comment"), json::exception);
}

// FixedFieldsEqual ignores where the camera points, the reference time, the fit statistics and the
// converged flag, but covers scale, distortion and photometry. CompleteSolutionEqual must notice
// every change listed. Neither has a tolerance: one step of nextafter in scale_x already counts as
// different.
TEST(CandidateRows, ComparisonsAreExactAndCoverTheirFields) {
    struct Case {
        const char* name;
        std::function<void(PlateCalibSolution&)> change;
        bool fixed_equal;
    };
    const Case cases[] = {
        {"pointing direction", [](auto& s) { s.pointing.ra0_rad += 0.1; }, true},
        {"reference time", [](auto& s) { s.pointing.ref_time_unix += 1.0; }, true},
        {"fit statistics",
         [](auto& s) {
             s.rms_px += 1.0;
             s.inliers += 1;
         },
         true},
        {"converged flag", [](auto& s) { s.converged = !s.converged; }, true},
        {"scale in the last bit",
         [](auto& s) { s.pointing.scale_x = std::nextafter(s.pointing.scale_x, 100.0); }, false},
        {"pixels per degree", [](auto& s) { s.pointing.f_scale_px_per_deg += 1.0; }, false},
        {"distortion type", [](auto& s) { s.distortion.type = 2; }, false},
        {"a longer list", [](auto& s) { s.distortion.params_rev_y.push_back(0.0); }, false},
        {"a flag", [](auto& s) { s.distortion.asymmetry_corr = true; }, false},
        {"photometry", [](auto& s) { s.color_term = 0.5; }, false},
        {"photometry flag", [](auto& s) { s.photom_valid = !s.photom_valid; }, false},
    };
    // Each change must really alter this base: its distortion type must not be 2, its asymmetry
    // flag must be off and its colour term must not be 0.5, or the case would compare equal
    // solutions.
    const PlateCalibSolution base = RootSolution();
    for (const Case& c : cases) {
        PlateCalibSolution changed = base;
        c.change(changed);
        EXPECT_EQ(FixedFieldsEqual(base, changed), c.fixed_equal) << c.name;
        EXPECT_FALSE(CompleteSolutionEqual(base, changed)) << c.name;
    }
    EXPECT_TRUE(CompleteSolutionEqual(base, base));

    // Values are compared, not bytes: -0.0 equals 0.0. This needs a base whose az_center_rad is
    // zero.
    PlateCalibSolution signed_zero = base;
    signed_zero.pointing.az_center_rad = -0.0;
    EXPECT_TRUE(CompleteSolutionEqual(base, signed_zero));
    PlateCalibSolution with_nan = base;
    with_nan.pointing.alt_center_rad = kNan;
    // A solution with a NaN is not even equal to itself, so it can never pass as unchanged.
    EXPECT_FALSE(CompleteSolutionEqual(with_nan, with_nan));
    // Starts from the base again, so that the NaN in the list is the only one left and must cause
    // the inequality by itself.
    with_nan = base;
    // Stops the test here if the list is empty, since front() on an empty vector is undefined.
    ASSERT_FALSE(with_nan.distortion.params_fwd_x.empty());
    with_nan.distortion.params_fwd_x.front() = kNan;
    EXPECT_FALSE(FixedFieldsEqual(with_nan, with_nan));
}
