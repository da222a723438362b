// A camera's recalibration settings brought into range, and the reason tokens.

#include "config/recalibration_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reason_tokens.h"

namespace {

// Neither value can be brought into range by clamping: every ordered comparison with NaN is false,
// and an infinity carries no usable magnitude. The cases that use these two therefore expect the
// member's default and not the nearest bound, for example 0.6 and not 1.0 for an inlier ratio of
// +inf.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// Doubles are compared exactly, because the expected values are copied or assigned and never
// computed. A NaN left in any of them fails too, since NaN is unequal to itself. A member added to
// the record has to be added here as well, or these tests will not notice when normalization
// changes it.
void ExpectSame(const EventRecalibrationConfig& a, const EventRecalibrationConfig& b) {
    EXPECT_EQ(a.enabled, b.enabled);
    EXPECT_EQ(a.min_stars, b.min_stars);
    EXPECT_EQ(a.min_inliers, b.min_inliers);
    EXPECT_EQ(a.min_inlier_ratio, b.min_inlier_ratio);
    EXPECT_EQ(a.min_grid_cells, b.min_grid_cells);
    EXPECT_EQ(a.initial_radius_px, b.initial_radius_px);
    EXPECT_EQ(a.final_radius_px, b.final_radius_px);
    EXPECT_EQ(a.min_improvement, b.min_improvement);
    EXPECT_EQ(a.max_center_shift_px, b.max_center_shift_px);
    EXPECT_EQ(a.max_edge_shift_px, b.max_edge_shift_px);
    EXPECT_EQ(a.max_masked_fraction, b.max_masked_fraction);
    EXPECT_EQ(a.min_candidates, b.min_candidates);
    EXPECT_EQ(a.min_span_minutes, b.min_span_minutes);
    EXPECT_EQ(a.cluster_radius_px, b.cluster_radius_px);
    EXPECT_EQ(a.cluster_majority, b.cluster_majority);
    EXPECT_EQ(a.queue_capacity, b.queue_capacity);
}

}  // namespace

TEST(RecalibrationSettings, DefaultsAreTheDocumentedOnesAndAlreadyNormal) {
    const EventRecalibrationConfig defaults;
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.min_stars, 20);
    EXPECT_EQ(defaults.min_inliers, 15);
    EXPECT_EQ(defaults.min_inlier_ratio, 0.6);
    EXPECT_EQ(defaults.min_grid_cells, 4);
    EXPECT_EQ(defaults.initial_radius_px, 12.0);
    EXPECT_EQ(defaults.final_radius_px, 4.0);
    EXPECT_EQ(defaults.min_improvement, 0.1);
    EXPECT_EQ(defaults.max_center_shift_px, 20.0);
    EXPECT_EQ(defaults.max_edge_shift_px, 20.0);
    EXPECT_EQ(defaults.max_masked_fraction, 0.2);
    EXPECT_EQ(defaults.min_candidates, 3);
    EXPECT_EQ(defaults.min_span_minutes, 10);
    EXPECT_EQ(defaults.cluster_radius_px, 3.0);
    EXPECT_EQ(defaults.cluster_majority, 0.6);
    EXPECT_EQ(defaults.queue_capacity, 2);
    // The fallbacks and the defaults are the same numbers, so a default outside its own range, or
    // a final radius above the initial one, would show up here as a change.
    ExpectSame(NormalizeEventRecalibrationConfig(defaults), defaults);
}

TEST(RecalibrationSettings, AllZeroRecordNormalizesToItsFloorsAndFallbacks) {
    // The values are positional, in the order that ExpectSame lists the members. A 0.0 that lands
    // on an int member does not compile, but two neighbours of the same type can be swapped
    // unnoticed.
    const EventRecalibrationConfig zero{false, 0,   0,   0.0, 0, 0.0, 0.0, 0.0,
                                        0.0,   0.0, 0.0, 0,   0, 0.0, 0.0, 0};
    // Zero is treated in three ways. Counts rise to their floor, which is 1 for most and 3 for the
    // candidates. The inlier ratio, improvement, masked fraction and span keep zero as a legal
    // value. Radii, shifts and the cluster majority have to be positive, so zero gives their
    // default.
    EventRecalibrationConfig expected;
    expected.enabled = false;
    expected.min_stars = 1;
    expected.min_inliers = 1;
    expected.min_inlier_ratio = 0.0;
    expected.min_grid_cells = 1;
    expected.initial_radius_px = 12.0;
    expected.final_radius_px = 4.0;
    expected.min_improvement = 0.0;
    expected.max_center_shift_px = 20.0;
    expected.max_edge_shift_px = 20.0;
    expected.max_masked_fraction = 0.0;
    expected.min_candidates = 3;
    expected.min_span_minutes = 0;
    expected.cluster_radius_px = 3.0;
    expected.cluster_majority = 0.6;
    expected.queue_capacity = 1;
    ExpectSame(NormalizeEventRecalibrationConfig(zero), expected);
}

// Each case starts from the defaults and spoils one member, or two where they depend on each
// other. Whole numbers are raised to a floor, and only the grid cells show an upper bound, 9.
// Finite fractions are clamped to 0..1, so 7.0 becomes 1.0, while non-finite ones fall back to the
// default. Cases marked "stays" guard against a rule that is too strict.
TEST(RecalibrationSettings, EachMemberFollowsItsRule) {
    using Config = EventRecalibrationConfig;
    struct Case {
        const char* name;
        // Edits a default record in place; `holds` then looks only at the members the case is
        // about.
        std::function<void(Config&)> set;
        std::function<bool(const Config&)> holds;
    };
    const std::vector<Case> cases = {
        {"enabled stays", [](Config& c) { c.enabled = true; },
         [](const Config& c) { return c.enabled; }},
        {"min_stars -7", [](Config& c) { c.min_stars = -7; },
         [](const Config& c) { return c.min_stars == 1; }},
        {"min_stars 250 stays", [](Config& c) { c.min_stars = 250; },
         [](const Config& c) { return c.min_stars == 250; }},
        {"min_inliers 0", [](Config& c) { c.min_inliers = 0; },
         [](const Config& c) { return c.min_inliers == 1; }},
        {"ratio NaN", [](Config& c) { c.min_inlier_ratio = kNan; },
         [](const Config& c) { return c.min_inlier_ratio == 0.6; }},
        {"ratio +inf", [](Config& c) { c.min_inlier_ratio = kInf; },
         [](const Config& c) { return c.min_inlier_ratio == 0.6; }},
        {"ratio 7", [](Config& c) { c.min_inlier_ratio = 7.0; },
         [](const Config& c) { return c.min_inlier_ratio == 1.0; }},
        {"ratio -0.5", [](Config& c) { c.min_inlier_ratio = -0.5; },
         [](const Config& c) { return c.min_inlier_ratio == 0.0; }},
        {"grid 12", [](Config& c) { c.min_grid_cells = 12; },
         [](const Config& c) { return c.min_grid_cells == 9; }},
        {"grid -4", [](Config& c) { c.min_grid_cells = -4; },
         [](const Config& c) { return c.min_grid_cells == 1; }},
        {"final 8 above initial 5",
         [](Config& c) {
             // The final radius may not exceed the initial one: both values are valid alone, yet 8
             // is cut to 5.
             c.initial_radius_px = 5.0;
             c.final_radius_px = 8.0;
         },
         [](const Config& c) { return c.initial_radius_px == 5.0 && c.final_radius_px == 5.0; }},
        {"initial -1 and final 30",
         [](Config& c) {
             // This case fixes the order of the steps. The initial radius is repaired first, from
             // -1 to 12, and only then limits the final one, from 30 to 12. A limit taken from the
             // raw -1 could not give this result.
             c.initial_radius_px = -1.0;
             c.final_radius_px = 30.0;
         },
         [](const Config& c) { return c.initial_radius_px == 12.0 && c.final_radius_px == 12.0; }},
        {"final NaN", [](Config& c) { c.final_radius_px = kNan; },
         [](const Config& c) { return c.final_radius_px == 4.0; }},
        {"tiny radius stays", [](Config& c) { c.final_radius_px = 1e-300; },
         [](const Config& c) { return c.final_radius_px == 1e-300; }},
        {"improvement -inf", [](Config& c) { c.min_improvement = -kInf; },
         [](const Config& c) { return c.min_improvement == 0.1; }},
        {"improvement 1.5", [](Config& c) { c.min_improvement = 1.5; },
         [](const Config& c) { return c.min_improvement == 1.0; }},
        {"centre shift 0", [](Config& c) { c.max_center_shift_px = 0.0; },
         [](const Config& c) { return c.max_center_shift_px == 20.0; }},
        {"edge shift NaN", [](Config& c) { c.max_edge_shift_px = kNan; },
         [](const Config& c) { return c.max_edge_shift_px == 20.0; }},
        {"edge shift 55 stays", [](Config& c) { c.max_edge_shift_px = 55.0; },
         [](const Config& c) { return c.max_edge_shift_px == 55.0; }},
        {"masked NaN", [](Config& c) { c.max_masked_fraction = kNan; },
         [](const Config& c) { return c.max_masked_fraction == 0.2; }},
        {"masked 1.5", [](Config& c) { c.max_masked_fraction = 1.5; },
         [](const Config& c) { return c.max_masked_fraction == 1.0; }},
        {"candidates 2", [](Config& c) { c.min_candidates = 2; },
         [](const Config& c) { return c.min_candidates == 3; }},
        {"span -1", [](Config& c) { c.min_span_minutes = -1; },
         [](const Config& c) { return c.min_span_minutes == 0; }},
        {"cluster radius -3", [](Config& c) { c.cluster_radius_px = -3.0; },
         [](const Config& c) { return c.cluster_radius_px == 3.0; }},
        {"majority 2.5", [](Config& c) { c.cluster_majority = 2.5; },
         [](const Config& c) { return c.cluster_majority == 1.0; }},
        {"majority 0", [](Config& c) { c.cluster_majority = 0.0; },
         [](const Config& c) { return c.cluster_majority == 0.6; }},
        {"majority +inf", [](Config& c) { c.cluster_majority = kInf; },
         [](const Config& c) { return c.cluster_majority == 0.6; }},
        {"majority 0.3 stays", [](Config& c) { c.cluster_majority = 0.3; },
         [](const Config& c) { return c.cluster_majority == 0.3; }},
        {"queue 500 stays", [](Config& c) { c.queue_capacity = 500; },
         [](const Config& c) { return c.queue_capacity == 500; }},
        {"queue -2", [](Config& c) { c.queue_capacity = -2; },
         [](const Config& c) { return c.queue_capacity == 1; }},
    };
    for (const Case& c : cases) {
        // Failures inside ExpectSame would otherwise point at the helper alone, without saying
        // which case was running.
        SCOPED_TRACE(c.name);
        Config config;
        c.set(config);
        const Config once = NormalizeEventRecalibrationConfig(config);
        EXPECT_TRUE(c.holds(once));
        // A second pass must find nothing left to do, so a record can be normalized again without
        // drifting. The pair -1 and 30, for instance, becomes 12 and 12 and has to stay so.
        ExpectSame(NormalizeEventRecalibrationConfig(once), once);  // idempotent
    }
}

// A token's position in the list is the numeric value of its reason, so reordering either side
// breaks the match.
TEST(RecalibrationSettings, ReasonTokensFollowTheClosedList) {
    const auto& tokens = recal_test::kReasonTokens;
    for (int value = 0; value < static_cast<int>(tokens.size()); ++value) {
        EXPECT_STREQ(CandidateRejectReasonToken(static_cast<CandidateRejectReason>(value)),
                     tokens[value])
            << "value " << value;
    }
    // The loop above goes by number alone; this check ties one reason, by its name, to its text.
    EXPECT_STREQ(CandidateRejectReasonToken(CandidateRejectReason::ShutdownCancelled),
                 "shutdown_cancelled");
}

TEST(RecalibrationSettings, ValuesOutsideTheListReadAsSolverFailed) {
    // Negative values stand beside the large ones because a lookup that tested only the upper end
    // would index in front of its table.
    for (int value : {26, -1, 1000, std::numeric_limits<int>::min()}) {
        EXPECT_STREQ(CandidateRejectReasonToken(static_cast<CandidateRejectReason>(value)),
                     "solver_failed")
            << "value " << value;
    }
}
