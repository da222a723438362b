// End to end on a synthetic sky: the catalogue rendered through a known
// calibration at the event time, the base calibration the same but pointing
// a few pixels away; the quality check accepts the event image and the
// candidate fit through the stand-in solver plug-in recovers the pointing.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "catalog/diduvu_catalog.h"
#include "recal_sky_scene.h"
#include "recalibration/candidate_fit.h"
#include "recalibration/event_stack_quality.h"

namespace {

using namespace recal_scene;

class CandidateSky : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        solver_ = LoadStandinSolver(TW_STANDIN_SOLVER_PATH, &error);
        ASSERT_NE(solver_, nullptr) << error;
    }
    std::unique_ptr<StandinSolver> solver_;
};

TEST_F(CandidateSky, CandidateRecoversTheInjectedPointingOffset) {
    const Scene scene = MakeScene(3.0, -2.0);
    const SkyEvent event = RenderEvent(scene, kFirstEventTime, 11);
    const EventRecalibrationConfig settings;

    const ImageQualityResult quality =
        EvaluateEventStackQuality(event.image, nullptr, event.geometry, settings);
    ASSERT_TRUE(quality.accepted) << CandidateRejectReasonToken(quality.reason);

    const EventRecalibrationCandidateResult result =
        BuildEventRecalibrationCandidate(quality, scene.base, event.event_time, scene.station,
                                         settings, GetBsc5Catalog(), solver_->backend);
    const CandidateMetrics& m = result.metrics;
    const double injected = InjectedCentreOffset(scene, event.event_time);
    std::printf("injected %.3f centre %.3f edge %.3f base %.3f val %.3f train %.3f matches %d inliers %d cells %d\n",
                injected, m.center_shift_px, m.edge_shift_px, m.base_validation_rms_px,
                m.validation_rms_px, m.train_rms_px, m.match_count, m.inlier_count,
                m.grid_cell_count);
    for (int c = 0; c < 9; ++c) std::printf("cell %d: %d/%d\n", c, m.cell_matched[c], m.cell_detectable[c]);
    std::printf("obs %zu quality cells %d %d %d %d %d %d %d %d %d\n", quality.observations.size(), quality.star_cells[0], quality.star_cells[1], quality.star_cells[2], quality.star_cells[3], quality.star_cells[4], quality.star_cells[5], quality.star_cells[6], quality.star_cells[7], quality.star_cells[8]);
    ASSERT_TRUE(result.accepted) << CandidateRejectReasonToken(result.reason);
    EXPECT_EQ(result.reason, CandidateRejectReason::None);
    EXPECT_GT(injected, 3.0);
    EXPECT_NEAR(m.center_shift_px, injected, 0.5);
    EXPECT_LE(m.validation_rms_px, (1.0 - 0.1) * m.base_validation_rms_px);
    EXPECT_EQ(result.residuals.size(), result.matches.size());
    EXPECT_EQ(result.validation_flags.size(), result.matches.size());
    EXPECT_EQ(result.solution.inliers, m.inlier_count);
    EXPECT_EQ(result.solution.total, m.match_count);
    EXPECT_TRUE(result.solution.converged);
}

}  // namespace
