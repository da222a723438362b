// End to end on a synthetic sky: the catalogue rendered through a known
// calibration at the event time, the base calibration the same but pointing
// a few pixels away; the quality check accepts the event image and the
// candidate fit through the stand-in solver plug-in recovers the pointing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/diduvu_catalog.h"
#include "recal_sky_scene.h"
#include "recalibration/candidate_fit.h"
#include "recalibration/event_stack_quality.h"
#include "recalibration/night_selection.h"

namespace {

using namespace tw::recalibration_test;

class CandidateSky : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        solver_ = LoadStandinSolver(TW_STANDIN_SOLVER_PATH, &error);
        ASSERT_NE(solver_, nullptr) << error;
    }
    std::unique_ptr<StandinSolver> solver_;
};

// The candidate must show the stars where the truth shows them, to a small
// fraction of a pixel: the few hundredths that the centroids' noise leaves,
// not the refraction of the field centre (0.4 px here) nor a lens that folds
// far-off stars into the picture.
TEST_F(CandidateSky, CandidateRecoversTheInjectedPointingOffset) {
    struct Case {
        const char* name;
        SceneLens lens;
    };
    for (const Case& c : {Case{"pincushion", SceneLens::Pincushion},
                          Case{"barrel that folds far-off stars", SceneLens::Barrel}}) {
        SCOPED_TRACE(c.name);
        const Scene scene = MakeScene(3.0, -2.0, c.lens);
        const SkyEvent event = RenderEvent(scene, kFirstEventTime, 11);
        const EventRecalibrationConfig settings;

        const ImageQualityResult quality =
            EvaluateEventStackQuality(event.image, nullptr, event.geometry, settings);
        ASSERT_TRUE(quality.accepted) << CandidateRejectReasonToken(quality.reason);

        const EventRecalibrationCandidateResult result =
            BuildEventRecalibrationCandidate(quality, scene.base, event.event_time, scene.station,
                                             settings, GetBsc5Catalog(), solver_->backend);
        const CandidateMetrics& m = result.metrics;
        const double true_shift = TrueCentreShiftPx(scene, event.event_time);
        ASSERT_TRUE(result.accepted) << CandidateRejectReasonToken(result.reason);
        EXPECT_EQ(result.reason, CandidateRejectReason::None);
        EXPECT_GT(true_shift, 3.0);
        EXPECT_NEAR(m.center_shift_px, true_shift, 0.05);
        EXPECT_LT(WorstMappingErrorPx(scene, result.solution, event.event_time), 0.05);
        EXPECT_LE(m.validation_rms_px, (1.0 - 0.1) * m.base_validation_rms_px);
        EXPECT_EQ(result.residuals.size(), result.matches.size());
        EXPECT_EQ(result.validation_flags.size(), result.matches.size());
        EXPECT_EQ(result.solution.inliers, m.inlier_count);
        EXPECT_EQ(result.solution.total, m.match_count);
        EXPECT_TRUE(result.solution.converged);
    }
}

TEST_F(CandidateSky, NightOfCandidatesSelectsOneWhateverTheOrder) {
    const Scene scene = MakeScene(-2.5, 3.0);
    const EventRecalibrationConfig settings;  // 3 candidates over 10 minutes, 3 px, 60 %
    std::vector<SelectionCandidate> night;
    // Six events, three minutes apart: the sky turns 3.75 degrees meanwhile.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const SkyEvent event = RenderEvent(scene, kFirstEventTime + 180.0 * i, 100 + i);
        const ImageQualityResult quality =
            EvaluateEventStackQuality(event.image, nullptr, event.geometry, settings);
        ASSERT_TRUE(quality.accepted) << CandidateRejectReasonToken(quality.reason);
        EventRecalibrationCandidateResult result =
            BuildEventRecalibrationCandidate(quality, scene.base, event.event_time, scene.station,
                                             settings, GetBsc5Catalog(), solver_->backend);
        ASSERT_TRUE(result.accepted) << CandidateRejectReasonToken(result.reason);
        SelectionCandidate candidate;
        candidate.candidate_id = 40 + i;
        candidate.event_id = 900 + i;
        candidate.event_time = event.event_time;
        candidate.image_width = kWidth;
        candidate.image_height = kHeight;
        candidate.solution = std::move(result.solution);
        candidate.metrics = result.metrics;
        candidate.root_fingerprint = scene.base.root_fingerprint;
        night.push_back(std::move(candidate));
    }

    const CandidateSelectionResult chosen =
        SelectConsistentCandidate(night, scene.base, scene.station, settings);
    ASSERT_EQ(chosen.reason, "selected");
    EXPECT_GE(chosen.selected_candidate_id, 40);
    EXPECT_LE(chosen.selected_candidate_id, 45);
    ASSERT_EQ(chosen.cluster_ids.size(), night.size());
    for (const auto& [id, cluster] : chosen.cluster_ids) {
        EXPECT_EQ(cluster, 0) << id;  // one consistent pointing all night
    }

    std::mt19937 random(3);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(night.begin(), night.end(), random);
        const CandidateSelectionResult again =
            SelectConsistentCandidate(night, scene.base, scene.station, settings);
        EXPECT_EQ(again.selected_candidate_id, chosen.selected_candidate_id);
        EXPECT_EQ(again.reason, chosen.reason);
        EXPECT_EQ(again.cluster_ids, chosen.cluster_ids);
    }
}

}  // namespace
