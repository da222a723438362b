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
