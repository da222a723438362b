// Automatic plate solving end to end: a 1920x1080 frame of the catalogue
// stars to magnitude 5.5, rendered through a 60-degree camera with a mild
// radial lens from a station at 23 N 110 E, is solved blind (no pointing
// hint, no field of view) against the installed Astrometry.net index files
// with the stand-in solver plug-in, on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <numbers>
#include <string>
#include <thread>

#include "DidUvuCatalog.h"
#include "astrometry/DidUvuAstrometry.h"
#include "astrometry/DidUvuAutoSolve.h"
#include "log_capture.h"
#include "plate_solving_scene.h"
#include "plugin_manager.h"

namespace {

using namespace plate_solving_scene;

constexpr double kDeg = std::numbers::pi / 180.0;

TEST(AutoSolveSynthetic, SolvesTheFrameBlind) {
    const synthetic_sky::CameraTruth truth = SolvingCamera();
    synthetic_sky::SyntheticFrame frame = synthetic_sky::RenderFrame(truth, kMaxMag);
    PluginManager plugins;
    plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
    const DidUvuSolverRegistry::Entry* entry = plugins.diduvu_solvers.Get("DEFAULT");
    ASSERT_NE(entry, nullptr);

    LogCapture log;
    AutoSolveResult result;
    std::atomic<bool> done{false};
    std::thread worker(AutoSolveWorker, std::ref(result), std::ref(done), std::move(frame.image),
                       std::string(TW_INDEX_DIR), GetBsc5Catalog(), kMaxMag, kTimeUnix, kLatDeg,
                       kLonDeg, 0.0, -1000.0, -1000.0, 7, *entry, std::string("{}"),
                       RequestedModel(), nullptr);
    worker.join();

    ASSERT_TRUE(done.load());
    EXPECT_EQ(result.camera_id, 7);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.has_solution);
    EXPECT_EQ(result.outcome, 3) << result.status;
    EXPECT_LE(result.final_rms_px, 1.0);
    const PlatePointingModel& fit = result.solution.pointing;
    const PlatePointingModel& real = truth.solution.pointing;
    EXPECT_LT(AngularSep(fit.ra0_rad, fit.dec0_rad, real.ra0_rad, real.dec0_rad), 0.2 * kDeg);
    EXPECT_NEAR(result.fov_horiz_deg, kFovDeg, 0.01 * kFovDeg);
    EXPECT_EQ(result.status.rfind("Auto Solve: Distortion OK | crop=", 0), 0u) << result.status;
    EXPECT_EQ(result.matches.size(), result.residuals.size());
    EXPECT_DOUBLE_EQ(result.proj_ctx.jd, UnixToJD(kTimeUnix));

    const std::string text = log.Text();
    EXPECT_NE(text.find("[AutoSolve] loaded index:"), std::string::npos);
    EXPECT_NE(text.find("blind solve with"), std::string::npos);
    EXPECT_NE(text.find("[AutoSolve] done:"), std::string::npos);
}

}  // namespace
