// The night selection: its checks in their order, the clustering with its
// tie rules (against a plain reference of the rules), the cluster tests, the
// choice within the leading cluster, and that the order of the candidates
// does not matter.

#include "recalibration/night_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "astrometry/diduvu_projection.h"
#include "night_selection_oracle.h"
#include "recal_sky_scene.h"
#include "recalibration/night_selection_steps.h"

using tw::night_selection::BuildClusters;
using tw::night_selection::Cluster;
using tw::night_selection::DistanceMatrix;
namespace oracle = tw::recalibration_test::oracle;

namespace {

const double kNan = std::nan("");
constexpr double kStart = tw::recalibration_test::kFirstEventTime;

// The matrix is taken by value, so the caller's copy can go to the plain reference afterwards,
// whatever the clustering does with its own.
std::vector<std::vector<std::size_t>> Clustered(DistanceMatrix d, double radius) {
    // A leftover cluster goes in on purpose: the output must be replaced, not appended to, or
    // member 99 would show up in the comparison.
    std::vector<Cluster> clusters = {Cluster{{99}}};
    BuildClusters(d, radius, &clusters);
    std::vector<std::vector<std::size_t>> members;
    for (const Cluster& c : clusters) {
        members.push_back(c.members);
    }
    return members;
}

// Builds a symmetric matrix with a zero diagonal. Pairs not listed get `others`, whose default of
// 100 lies far beyond the radius of 3 used by the cases.
DistanceMatrix Matrix(std::size_t n, std::initializer_list<std::tuple<int, int, double>> entries,
                      double others = 100.0) {
    DistanceMatrix d(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            d.At(i, j) = i == j ? 0.0 : others;
        }
    }
    // The listed pairs overwrite the fill, so they have to come after it, and each is written to
    // both halves.
    for (const auto& [i, j, v] : entries) {
        d.At(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = v;
        d.At(static_cast<std::size_t>(j), static_cast<std::size_t>(i)) = v;
    }
    return d;
}

using Clusters = std::vector<std::vector<std::size_t>>;

}  // namespace

// Both forms are held to clusters worked out by hand, so a mistake they had in common would still
// show.
TEST(NightSelectionClusters, MergeAtTheRadiusAndFollowTheTieRules) {
    struct Case {
        const char* name;
        DistanceMatrix d;
        double radius;
        Clusters expected;
    };
    // In the three tie cases candidate 1 can join 0 or 2, but not both, because 0 and 2 are 5
    // apart. Equal distances of 1.0 go to the pair (0, 1). If (0, 1) is farther by 0.9e-9, that is
    // inside the 1e-9 tolerance and it still wins; at 1.1e-9 the pair (1, 2) is taken first.
    // Either merge leaves a linkage of 5, above the radius of 3, so the clustering stops there.
    const std::vector<Case> cases = {
        {"exactly at the radius", Matrix(2, {{0, 1, 3.0}}), 3.0, {{0, 1}}},
        {"a hair above", Matrix(2, {{0, 1, std::nextafter(3.0, 4.0)}}), 3.0, {{0}, {1}}},
        // Complete linkage: once 0 and 1 are together, 2 is 5 away from 0.
        {"a full tie goes to the smaller ids",
         Matrix(3, {{0, 1, 1.0}, {1, 2, 1.0}, {0, 2, 5.0}}),
         3.0,
         {{0, 1}, {2}}},
        {"lower by less than 1e-9 is a tie",
         Matrix(3, {{0, 1, 1.0 + 0.9e-9}, {1, 2, 1.0}, {0, 2, 5.0}}),
         3.0,
         {{0, 1}, {2}}},
        {"lower by more than 1e-9 wins",
         Matrix(3, {{0, 1, 1.0 + 1.1e-9}, {1, 2, 1.0}, {0, 2, 5.0}}),
         3.0,
         {{0}, {1, 2}}},
        {"everything within the radius", Matrix(4, {}, 2.0), 3.0, {{0, 1, 2, 3}}},
        {"nothing within the radius", Matrix(3, {}, 4.0), 3.0, {{0}, {1}, {2}}},
        {"one candidate", Matrix(1, {}), 3.0, {{0}}},
        {"none", Matrix(0, {}), 3.0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Clustered(c.d, c.radius), c.expected);
        EXPECT_EQ(oracle::BuildClusters(c.d, c.radius), c.expected);
    }
}

TEST(NightSelectionClusters, AgreeWithThePlainRulesOnRandomDistances) {
    // Small nights in numbers, and some large enough for the linkage to be
    // packed to the live clusters as they merge.
    struct Case {
        // The name and the round number go into the trace, which tells which night failed.
        const char* name;
        int rounds;
        std::size_t smallest;
        std::size_t largest;
    };
    const std::vector<Case> cases = {
        {"small nights", 300, 2, 25},
        {"nights that get packed", 12, 64, 160},
    };
    // The seed is fixed, so runs draw the same numbers. One generator serves both cases: changing
    // the rounds of the first changes the nights of the second.
    std::mt19937 random(5);
    for (const Case& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
            // Both ends are included: for 2 to 25 the remainder runs from 0 to 23.
            const std::size_t n = c.smallest + random() % (c.largest - c.smallest + 1);
            // Few distinct values, some a fraction of 1e-9 apart, so that
            // ties and chains of near-ties are common.
            std::uniform_int_distribution<int> level(0, 12);
            std::uniform_int_distribution<int> nudge(-2, 2);
            DistanceMatrix d(n);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = i + 1; j < n; ++j) {
                    // The levels run from 0.5 to 6.5 in steps of 0.5, with nudges from -1.2e-9 to
                    // 1.2e-9. Nudges one step apart differ by 0.6e-9 and tie, while two steps make
                    // 1.2e-9 and do not. So a can tie with b and b with c without a tying with c,
                    // and the outcome depends on the order in which pairs are looked at.
                    const double v = 0.5 * (level(random) + 1) + 0.6e-9 * nudge(random);
                    d.At(i, j) = v;
                    d.At(j, i) = v;
                }
            }
            // The radius, 1.0 to 4.5, falls on one of the distance levels, so the nudge decides
            // whether a pair is inside: at radius 3.0, a distance of 3.0 + 0.6e-9 is out and 3.0 -
            // 0.6e-9 is in.
            const double radius = 0.5 * (2 + random() % 8);
            EXPECT_EQ(Clustered(d, radius), oracle::BuildClusters(d, radius));
        }
    }
}

namespace {

// A night of candidates whose solutions are the scene's base with the centre
// moved by a few pixels; the selection compares them at the median time.
struct Night {
    tw::recalibration_test::Scene scene = tw::recalibration_test::MakeScene(0.0, 0.0);
    EventRecalibrationConfig config;
    std::vector<SelectionCandidate> candidates;

    // These values put the tests near the limits. With a majority of 0.6, five of seven (0.71) is
    // enough and four of seven (0.57) is not. The zero span keeps the time test out of the way
    // until a case sets one.
    Night() {
        config.min_candidates = 3;
        config.min_span_minutes = 0;
        config.cluster_radius_px = 3.0;
        config.cluster_majority = 0.6;
    }

    // The reference points into the vector and may dangle after the next Add, so callers change
    // the candidate in the same statement.
    SelectionCandidate& Add(int id, double time, double dx_px, double dy_px, double rms = 0.5) {
        candidates.push_back(
            tw::recalibration_test::ShiftedCandidate(scene, id, time, dx_px, dy_px, rms));
        return candidates.back();
    }

    // `count` candidates around a centre offset, a minute apart from `first`.
    void Group(int first_id, int count, double dx_px, double dy_px, double first_time) {
        // The members drift by 0.1 and -0.05 pixels each, so five of them span offsets of about
        // 0.45 pixels, well within the radius of 3, without being identical.
        for (int i = 0; i < count; ++i) {
            Add(first_id + i, first_time + 60.0 * i, dx_px + 0.1 * i, dy_px - 0.05 * i);
        }
    }

    // Reads the candidates, scene and config as they stand at the call, so a test may change any
    // of them first, and may select again after another change.
    CandidateSelectionResult Select() const {
        return SelectConsistentCandidate(candidates, scene.base, scene.station, config);
    }
};

}  // namespace

// Five of seven candidates share one pointing and the other two sit 12 pixels away, four times the
// radius. Which of the five wins is left open here, because the choice within the cluster has its
// own test.
TEST(NightSelection, SelectsFromTheLeadingCluster) {
    Night night;
    night.Group(1, 5, 0.0, 0.0, kStart);
    night.Group(10, 2, 12.0, 0.0, kStart);
    const CandidateSelectionResult result = night.Select();
    EXPECT_EQ(result.reason, "selected");
    EXPECT_GE(result.selected_candidate_id, 1);
    EXPECT_LE(result.selected_candidate_id, 5);
    ASSERT_EQ(result.cluster_ids.size(), 7u);
    // The leading cluster is numbered 0 and the next one 1, and candidates outside the winning
    // cluster are listed too.
    for (int id = 1; id <= 5; ++id) {
        EXPECT_EQ(result.cluster_ids.at(id), 0);
    }
    EXPECT_EQ(result.cluster_ids.at(10), 1);
    EXPECT_EQ(result.cluster_ids.at(11), 1);
}

// Each case starts from five candidates that agree and makes its change to that night, so the
// reason can be traced to the change.
TEST(NightSelection, ChecksInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(Night&)> change;
        std::string reason;
    };
    // Some neighbouring cases mark out a limit: longitude 200 is accepted while -361 is not, and a
    // majority of exactly 1 is accepted while 1.01 is not. The repeated id clashes with
    // candidates[0], which Group numbered 1. The case with both a NaN metric and a different width
    // expects the candidate's reason, which fixes the order of those two checks. A changed
    // reference time alone must not count as a different fixed solution.
    const std::vector<Case> cases = {
        {"empty night", [](Night& n) { n.candidates.clear(); }, "insufficient_candidates"},
        {"no base fingerprint", [](Night& n) { n.scene.base.root_fingerprint.clear(); },
         "invalid_base"},
        {"base not converged", [](Night& n) { n.scene.base.solution.converged = false; },
         "invalid_base"},
        {"base without focal scale",
         [](Night& n) { n.scene.base.solution.pointing.f_scale_px_per_deg = 0.0; }, "invalid_base"},
        {"latitude 91", [](Night& n) { n.scene.station.latitude = 91.0f; }, "invalid_station"},
        {"longitude 200", [](Night& n) { n.scene.station.longitude = 200.0f; }, "selected"},
        {"longitude -361", [](Night& n) { n.scene.station.longitude = -361.0f; },
         "invalid_station"},
        {"min candidates 2", [](Night& n) { n.config.min_candidates = 2; }, "invalid_config"},
        {"negative span", [](Night& n) { n.config.min_span_minutes = -1; }, "invalid_config"},
        {"radius 0", [](Night& n) { n.config.cluster_radius_px = 0.0; }, "invalid_config"},
        {"majority above 1", [](Night& n) { n.config.cluster_majority = 1.01; }, "invalid_config"},
        {"majority exactly 1", [](Night& n) { n.config.cluster_majority = 1.0; }, "selected"},
        {"negative event id", [](Night& n) { n.candidates[2].event_id = -1; }, "invalid_candidate"},
        {"repeated candidate id", [](Night& n) { n.candidates[2].candidate_id = 1; },
         "invalid_candidate"},
        {"candidate not converged", [](Night& n) { n.candidates[1].solution.converged = false; },
         "invalid_candidate"},
        {"candidate with negative rms", [](Night& n) { n.candidates[1].solution.rms_px = -0.1; },
         "invalid_candidate"},
        {"cell sums differ", [](Night& n) { n.candidates[3].metrics.cell_matched[0] = 5; },
         "invalid_candidate"},
        {"cell ratio above 1 is allowed here",
         [](Night& n) { n.candidates[3].metrics.cell_match_ratio[0] = 1.5; }, "selected"},
        {"event time 0", [](Night& n) { n.candidates[0].event_time = 0.0; }, "invalid_candidate"},
        {"bad candidate before a bad size",
         [](Night& n) {
             n.candidates[4].image_width = 640;
             n.candidates[0].metrics.validation_max_px = kNan;
         },
         "invalid_candidate"},
        {"other image size", [](Night& n) { n.candidates[4].image_width = 640; },
         "resolution_mismatch"},
        {"other lineage", [](Night& n) { n.candidates[4].root_fingerprint = "ffff"; },
         "root_fingerprint_mismatch"},
        {"other scale", [](Night& n) { n.candidates[4].solution.pointing.scale_x *= 1.0001; },
         "fixed_solution_mismatch"},
        {"other reference time passes",
         [](Night& n) { n.candidates[4].solution.pointing.ref_time_unix += 60.0; }, "selected"},
        {"two candidates", [](Night& n) { n.candidates.resize(2); }, "insufficient_candidates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Night night;
        night.Group(1, 5, 0.0, 0.0, kStart);
        c.change(night);
        const CandidateSelectionResult result = night.Select();
        EXPECT_EQ(result.reason, c.reason);
        // These refusals come without any cluster ids, unlike a failure of the clusters
        // themselves, which keeps them.
        if (c.reason != "selected") {
            EXPECT_EQ(result.selected_candidate_id, -1);
            EXPECT_TRUE(result.cluster_ids.empty());
        }
    }
}

// The groups are placed at (0, 0), (12, 0) and (0, 12) pixels, so they are at least 12 apart and
// cannot merge at a radius of 3. The group sizes are therefore the cluster sizes.
TEST(NightSelection, ClusterTests) {
    struct Case {
        const char* name;
        std::function<void(Night&)> build;
        std::string reason;
    };
    // The leading shares are 2/5 = 0.4, 3/7 = 0.43, 4/7 = 0.57 and 5/7 = 0.71 against a majority
    // of 0.6. Two clusters of three are expected to conflict, while two clusters of two only lack
    // a majority. In the 5-2 case the five are a minute apart and cover 240 s, short of 10
    // minutes. The span limit itself is enough: 180 s passes for 3 minutes and 179 s does not. In
    // the last case two of four candidates share an event, which leaves three where four are
    // required.
    const std::vector<Case> cases = {
        {"2-2-1",
         [](Night& n) {
             n.Group(1, 2, 0.0, 0.0, kStart);
             n.Group(10, 2, 12.0, 0.0, kStart);
             n.Group(20, 1, 0.0, 12.0, kStart);
         },
         "no_majority_cluster"},
        {"3-3-1",
         [](Night& n) {
             n.Group(1, 3, 0.0, 0.0, kStart);
             n.Group(10, 3, 12.0, 0.0, kStart);
             n.Group(20, 1, 0.0, 12.0, kStart);
         },
         "conflicting_clusters"},
        {"4-2-1: no conflict, but no majority either",
         [](Night& n) {
             n.Group(1, 4, 0.0, 0.0, kStart);
             n.Group(10, 2, 12.0, 0.0, kStart);
             n.Group(20, 1, 0.0, 12.0, kStart);
         },
         "no_majority_cluster"},
        {"5-2 goes on to the time test",
         [](Night& n) {
             n.config.min_span_minutes = 10;
             n.Group(1, 5, 0.0, 0.0, kStart);
             n.Group(10, 2, 12.0, 0.0, kStart);
         },
         "insufficient_time_span"},
        {"span of 179 s against 3 minutes",
         [](Night& n) {
             n.config.min_span_minutes = 3;
             n.Add(1, kStart, 0.0, 0.0);
             n.Add(2, kStart + 100.0, 0.1, 0.0);
             n.Add(3, kStart + 179.0, 0.2, 0.0);
         },
         "insufficient_time_span"},
        {"span of 180 s against 3 minutes",
         [](Night& n) {
             n.config.min_span_minutes = 3;
             n.Add(1, kStart, 0.0, 0.0);
             n.Add(2, kStart + 100.0, 0.1, 0.0);
             n.Add(3, kStart + 180.0, 0.2, 0.0);
         },
         "selected"},
        {"one event repeated: three left",
         [](Night& n) {
             n.Group(1, 4, 0.0, 0.0, kStart);
             n.candidates[3].event_id = n.candidates[0].event_id;
             n.config.min_candidates = 4;
         },
         "insufficient_candidates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Night night;
        c.build(night);
        EXPECT_EQ(night.Select().reason, c.reason);
    }
}

// A conflict still reports which cluster each candidate fell into, with only the selection
// withheld.
TEST(NightSelection, ClusterIdsStayWhenTheClustersFail) {
    Night night;
    night.Group(1, 3, 0.0, 0.0, kStart);
    night.Group(10, 3, 12.0, 0.0, kStart);
    night.Group(20, 1, 0.0, 12.0, kStart);
    // Equal sizes: the cluster with the smaller best RMS leads.
    night.candidates[4].metrics.validation_rms_px = 0.3;
    // candidates[4] has id 11, so the group starting at 10 now holds the best RMS, takes number 0
    // and pushes the group starting at 1 to number 1. The single candidate comes last because size
    // counts before RMS.
    const CandidateSelectionResult result = night.Select();
    EXPECT_EQ(result.reason, "conflicting_clusters");
    EXPECT_EQ(result.selected_candidate_id, -1);
    EXPECT_EQ(result.cluster_ids.at(10), 0);
    EXPECT_EQ(result.cluster_ids.at(1), 1);
    EXPECT_EQ(result.cluster_ids.at(20), 2);
}

// Candidates 6 and 7 are given the same event, and their offsets are close enough to the other
// four for both to join that cluster. A missing cluster id therefore comes from the event rule and
// not from the distance.
TEST(NightSelection, OneCandidatePerEventWithTheSmallerRms) {
    struct Case {
        const char* name;
        double first_rms;
        double second_rms;
        int kept;
        int dropped;
    };
    const std::vector<Case> cases = {
        {"0.8 against 0.5", 0.8, 0.5, 7, 6},
        {"equal: the smaller id", 0.5, 0.5, 6, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Night night;
        night.Group(1, 4, 0.0, 0.0, kStart);
        // The event id is overwritten through the returned reference before the next Add can move
        // the candidates.
        night.Add(6, kStart, 0.0, 0.2, c.first_rms).event_id = 555;
        night.Add(7, kStart, 0.0, 0.3, c.second_rms).event_id = 555;
        const CandidateSelectionResult result = night.Select();
        EXPECT_EQ(result.reason, "selected");
        // The dropped candidate must have no entry at all, which shows that it is removed before
        // the clusters are numbered.
        EXPECT_EQ(result.cluster_ids.count(c.kept), 1u);
        EXPECT_EQ(result.cluster_ids.count(c.dropped), 0u);
    }
}

// The RMS decides who is eligible, and coverage then picks among those. The best RMS of 0.50 sets
// the bound at 0.60, so candidate 2 with 0.58 and six cells beats candidate 1 with 0.50 and five,
// while candidate 3 with 0.61 stays out.
TEST(NightSelection, BestMemberIsEligibleThenBestCovered) {
    Night night;
    night.Add(1, kStart, 0.0, 0.0, 0.50).metrics.grid_cell_count = 5;
    night.Add(2, kStart + 60.0, 0.1, 0.0, 0.58).metrics.grid_cell_count = 6;
    // Not below 0.50 + 0.1, however well covered.
    night.Add(3, kStart + 120.0, 0.2, 0.0, 0.61).metrics.grid_cell_count = 9;
    EXPECT_EQ(night.Select().selected_candidate_id, 2);

    struct Case {
        const char* name;
        std::function<void(Night&)> tweak;
        int selected;
    };
    // Each case evens out one more criterion between candidates 1 and 2, so that the next one
    // decides. The last case copies all metrics and then restores the RMS of 0.50. Without that
    // the best RMS would be 0.58 and the bound 0.68, which would let in candidate 3 with its 0.61
    // and nine cells.
    const std::vector<Case> cases = {
        {"more inliers at equal coverage",
         [](Night& n) { n.candidates[0].metrics.grid_cell_count = 6; }, 1},
        {"smaller p90 at equal coverage and inliers",
         [](Night& n) {
             n.candidates[0].metrics.grid_cell_count = 6;
             n.candidates[0].metrics.inlier_count = 17;
             n.candidates[0].metrics.validation_p90_px = 0.9;
             n.candidates[0].metrics.validation_max_px = 1.0;
         },
         2},
        {"the smaller id when all else is equal",
         [](Night& n) {
             n.candidates[0].metrics = n.candidates[1].metrics;
             n.candidates[0].metrics.validation_rms_px = 0.50;
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one tweak from carrying over into the next.
        Night variant = night;
        // Candidate 2 gets 17 inliers in all the cases, so a tweak can match it by setting the
        // same number or lose the tie by leaving candidate 1 as it was.
        variant.candidates[1].metrics.inlier_count = 17;
        c.tweak(variant);
        EXPECT_EQ(variant.Select().selected_candidate_id, c.selected);
    }
}

// Eight of thirteen is 0.615, just over the majority of 0.6, so there is a winner to compare. The
// two changed metrics set single members apart from the rest of the group.
TEST(NightSelection, OrderOfTheCandidatesDoesNotMatter) {
    Night night;
    night.Group(1, 8, 0.0, 0.0, kStart);
    night.Group(10, 3, 12.0, 0.0, kStart);
    night.Group(20, 2, 0.0, 12.0, kStart);
    night.candidates[3].metrics.validation_rms_px = 0.45;
    night.candidates[5].metrics.grid_cell_count = 7;
    const CandidateSelectionResult first = night.Select();
    // Without a selection the shuffled runs could agree merely by failing for the same reason, so
    // the test stops here.
    ASSERT_EQ(first.reason, "selected");
    std::mt19937 random(17);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(night.candidates.begin(), night.candidates.end(), random);
        const CandidateSelectionResult again = night.Select();
        EXPECT_EQ(again.selected_candidate_id, first.selected_candidate_id);
        EXPECT_EQ(again.reason, first.reason);
        // The whole map is compared, so the numbering of the smaller clusters must not depend on
        // the order either.
        EXPECT_EQ(again.cluster_ids, first.cluster_ids);
    }
}

// Holds the matrix form to the function for a single pair, first without a limit and then with the
// radius as the limit.
TEST(NightSelection, FastDistancesAgreeWithThePlainMapping) {
    Night night;
    night.Group(1, 4, 0.0, 0.0, kStart);
    night.Group(10, 4, 25.0, -30.0, kStart + 1800.0);
    const ProjectionContext context =
        tw::recalibration_test::EventContext(night.scene.station, kStart + 900.0);
    std::vector<PlateCalibSolution> corrected;
    for (const SelectionCandidate& c : night.candidates) {
        PlateCalibSolution s = c.solution;
        // The pointing is read from the candidate and written to the copy, so input and output do
        // not overlap. Both pointing and distortion are brought to the common context before
        // solutions are compared.
        CorrectedPointingModel(c.solution.pointing, context, 640.0, 360.0, s.pointing,
                               &s.distortion);
        corrected.push_back(s);
    }
    DistanceMatrix fast;
    // An infinite limit means that no pair can be beyond it, so the entries can be checked as full
    // distances.
    ASSERT_TRUE(tw::night_selection::MappingDistances(
        corrected, context, tw::recalibration_test::kWidth, tw::recalibration_test::kHeight,
        std::numeric_limits<double>::infinity(), &fast));
    for (std::size_t i = 0; i < corrected.size(); ++i) {
        EXPECT_EQ(fast.At(i, i), 0.0);
        for (std::size_t j = i + 1; j < corrected.size(); ++j) {
            double plain = 0.0;
            ASSERT_TRUE(tw::night_selection::MappingDistance(
                corrected[i], corrected[j], context, tw::recalibration_test::kWidth,
                tw::recalibration_test::kHeight, &plain));
            EXPECT_NEAR(fast.At(i, j), plain, 1e-9) << i << "," << j;
            // The two halves must be equal to the last bit, not just close.
            EXPECT_EQ(fast.At(i, j), fast.At(j, i));
        }
    }
    // Indices 0 and 4 are the first members of the two groups. Their offsets differ by 25 and -30
    // pixels, about 39 in length, while 0 and 1 differ by only about 0.11. The bounds leave room
    // for the distance varying over the image.
    EXPECT_GT(fast.At(0, 4), 30.0);
    EXPECT_LT(fast.At(0, 1), 0.5);

    // With a limit, near pairs keep their distance and far ones stay beyond it.
    DistanceMatrix limited;
    ASSERT_TRUE(
        tw::night_selection::MappingDistances(corrected, context, tw::recalibration_test::kWidth,
                                              tw::recalibration_test::kHeight, 3.0, &limited));
    for (std::size_t i = 0; i < corrected.size(); ++i) {
        for (std::size_t j = 0; j < corrected.size(); ++j) {
            // The unlimited matrix decides which side a pair belongs to. Near pairs must match it
            // exactly, while for far ones any value above 3 will do.
            if (fast.At(i, j) <= 3.0) {
                EXPECT_EQ(limited.At(i, j), fast.At(i, j));
            } else {
                EXPECT_GT(limited.At(i, j), 3.0);
            }
        }
    }
}

TEST(NightSelection, DistancesOfAManyCandidateNightMatchRowByRow) {
    // Enough candidates for the rows to be shared out over several threads.
    Night night;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> offset(-8.0, 8.0);
    for (int id = 1; id <= 200; ++id) {
        // The candidates are 30 s apart, which puts the context at 3000 s near the middle of the
        // 200.
        night.Add(id, kStart + 30.0 * id, offset(random), offset(random));
    }
    const ProjectionContext context =
        tw::recalibration_test::EventContext(night.scene.station, kStart + 3000.0);
    std::vector<PlateCalibSolution> corrected;
    for (const SelectionCandidate& c : night.candidates) {
        PlateCalibSolution s = c.solution;
        CorrectedPointingModel(c.solution.pointing, context, 640.0, 360.0, s.pointing,
                               &s.distortion);
        corrected.push_back(s);
    }
    DistanceMatrix fast;
    ASSERT_TRUE(tw::night_selection::MappingDistances(
        corrected, context, tw::recalibration_test::kWidth, tw::recalibration_test::kHeight,
        std::numeric_limits<double>::infinity(), &fast));
    // Comparing all 40000 entries one by one would be slow. Steps of 7 and 3 take 29 rows by 67
    // columns, 1943 entries, spread over both halves of the matrix.
    for (std::size_t i = 0; i < corrected.size(); i += 7) {
        for (std::size_t j = 0; j < corrected.size(); j += 3) {
            double plain = 0.0;
            ASSERT_TRUE(tw::night_selection::MappingDistance(
                corrected[i], corrected[j], context, tw::recalibration_test::kWidth,
                tw::recalibration_test::kHeight, &plain));
            EXPECT_NEAR(fast.At(i, j), plain, 1e-9) << i << "," << j;
        }
    }
}

namespace {

// A random night re-pointed to its median time as the selection does it:
// most candidates around one pointing, some around another, a few strays,
// and some exact copies of another candidate's solution (distance 0, and
// linkages equal to the last bit).
struct RandomNight {
    std::vector<PlateCalibSolution> corrected;
    ProjectionContext context;
};

// Advances the caller's generator, so successive calls give different nights that repeat from run
// to run. The number of draws depends on the branches taken.
RandomNight MakeRandomNight(std::mt19937& random, std::size_t n,
                            tw::recalibration_test::SceneLens lens) {
    const tw::recalibration_test::Scene scene = tw::recalibration_test::MakeScene(0.0, 0.0, lens);
    std::uniform_real_distribution<double> jitter(-1.5, 1.5);
    std::vector<SelectionCandidate> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        const int id = static_cast<int>(i) + 1;
        const double time = kStart + 20.0 * id;
        // The first candidate has nothing to copy. After that each pass adds exactly one entry, so
        // i is the number already there and the remainder picks an earlier one. Only the candidate
        // id is renewed; time and event stay those of the source.
        if (i > 0 && random() % 8 == 0) {
            candidates.push_back(candidates[random() % i]);
            candidates.back().candidate_id = id;
            continue;
        }
        double dx = jitter(random);
        double dy = jitter(random);
        // With a jitter of up to 1.5 pixels either way, candidates of the two main pointings
        // differ by 3 to 9 pixels in x, which puts some pairs close to the radius of 3. The
        // strays, one in ten of those not moved by 6, go 40 pixels off in y, out of reach of both.
        if (random() % 4 == 0) {
            dx += 6.0;
        } else if (random() % 10 == 0) {
            dy += 40.0;
        }
        candidates.push_back(
            tw::recalibration_test::ShiftedCandidate(scene, id, time, dx, dy, 0.5));
    }
    RandomNight night;
    // Times run from 20 s to 20 n seconds after the start, so 10 n is about the middle: 1000 s for
    // 100 candidates.
    night.context =
        tw::recalibration_test::EventContext(scene.station, kStart + 10.0 * static_cast<double>(n));
    for (const SelectionCandidate& c : candidates) {
        PlateCalibSolution s = c.solution;
        CorrectedPointingModel(c.solution.pointing, night.context,
                               tw::recalibration_test::kWidth * 0.5,
                               tw::recalibration_test::kHeight * 0.5, s.pointing, &s.distortion);
        night.corrected.push_back(s);
    }
    return night;
}

// The number of candidates is drawn between smallest and largest, both included, and the lens
// applies to all candidates of the night.
struct NightCase {
    const char* name;
    int rounds;
    std::size_t smallest;
    std::size_t largest;
    tw::recalibration_test::SceneLens lens;
};

// Small nights, and nights of several tiles shared out over threads.
const std::vector<NightCase> kNightCases = {
    {"small, pincushion", 40, 3, 20, tw::recalibration_test::SceneLens::Pincushion},
    {"small, barrel", 40, 3, 20, tw::recalibration_test::SceneLens::Barrel},
    {"several tiles, pincushion", 2, 130, 150, tw::recalibration_test::SceneLens::Pincushion},
    {"several tiles, barrel", 1, 130, 150, tw::recalibration_test::SceneLens::Barrel},
};

}  // namespace

// Runs both stages in both forms on the same nights: distances first, then the clusters built from
// each form's own matrix. Unlike the tests with a tolerance, near distances must be equal exactly.
TEST(NightSelection, FastStagesEqualThePlainFormsBitForBit) {
    constexpr double kRadius = 3.0;
    std::mt19937 random(23);
    for (const NightCase& c : kNightCases) {
        // Counts near pairs over all rounds of a case, since a single small night might have none.
        std::size_t near_pairs = 0;
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
            const std::size_t n = c.smallest + random() % (c.largest - c.smallest + 1);
            const RandomNight night = MakeRandomNight(random, n, c.lens);
            DistanceMatrix plain;
            ASSERT_TRUE(oracle::MappingDistances(night.corrected, night.context,
                                                 tw::recalibration_test::kWidth,
                                                 tw::recalibration_test::kHeight, &plain));
            DistanceMatrix fast;
            // The fast form is given the radius as its limit while the plain one has none, so
            // beyond the radius the two matrices may hold different numbers.
            ASSERT_TRUE(tw::night_selection::MappingDistances(
                night.corrected, night.context, tw::recalibration_test::kWidth,
                tw::recalibration_test::kHeight, kRadius, &fast));
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    // Within the radius to the last bit; beyond it only beyond.
                    if (plain.At(i, j) <= kRadius) {
                        // The diagonal is left out because its zeros would make the count positive
                        // on any night. Other pairs count twice, once in each half.
                        near_pairs += i == j ? 0 : 1;
                        ASSERT_EQ(fast.At(i, j), plain.At(i, j)) << i << "," << j;
                    } else {
                        ASSERT_GT(fast.At(i, j), kRadius) << i << "," << j;
                    }
                }
            }
            // The clusters must agree even where far distances differ, because a linkage above the
            // radius rules out a merge whatever its size. The fast matrix is moved because nothing
            // reads it after this.
            EXPECT_EQ(Clustered(std::move(fast), kRadius), oracle::BuildClusters(plain, kRadius));
        }
        // If no pair were near, the exact comparison would never have run and the case would pass
        // without testing it.
        EXPECT_GT(near_pairs, 0u) << c.name;
    }
}
