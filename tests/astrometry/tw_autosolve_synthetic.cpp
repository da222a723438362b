// Automatic plate solving end to end: a 1920x1080 frame of the catalogue
// stars to magnitude 5.5, rendered through a 60-degree camera with a mild
// radial lens from a station at 23 N 110 E, is solved blind (no pointing
// hint, no field of view) against the installed Astrometry.net index files
// with the stand-in solver plug-in, on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>

#include "DidUvuCatalog.h"
#include "astrometry/DidUvuAstrometry.h"
#include "astrometry/DidUvuAutoSolve.h"
#include "astrometry/DidUvuDistortion.h"
#include "astrometry/DidUvuProjection.h"
#include "log_capture.h"
#include "plugin_manager.h"
#include "synthetic_sky.h"

namespace {

using namespace synthetic_sky;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kFovDeg = 60.0;
constexpr double kTimeUnix = 1710079200.0;  // 2024-03-10 14:00 UT, evening at 110 E

// A radial3 lens about the image centre: some 6 pixels at the corners.
DistortionModel MildRadial3(double cx, double cy) {
    DistortionModel lens;
    lens.type = 1;
    lens.equal_aspect = true;
    lens.force_distortion_centre = true;
    lens.asymmetry_corr = false;
    InitializeDistortionModel(lens, cx, cy, false);
    lens.params_rev_x = {0.004};
    lens.params_fwd_x = {0.004};
    NormalizeDistortionModel(lens, cx, cy);
    return lens;
}

CameraTruth SolvingCamera() {
    CameraTruth truth;
    truth.ctx = {23.0 * kDeg, 110.0 * kDeg, UnixToJD(kTimeUnix), true};
    double ra0 = 0.0;
    double dec0 = 0.0;
    ApparentAltAzToTrueRaDec(truth.ctx.jd, truth.ctx.lat_rad, truth.ctx.lon_rad, true,
                             55.0 * kDeg, 200.0 * kDeg, ra0, dec0);
    PlatePointingModel& p = truth.solution.pointing;
    p.ra0_rad = ra0;
    p.dec0_rad = dec0;
    p.roll_rad = p.pos_angle_ref_rad = 0.3;
    p.scale_x = p.scale_y = kFovDeg * 3600.0 / truth.width;
    p.ref_time_unix = kTimeUnix;
    truth.solution.distortion = MildRadial3(truth.Cx(), truth.Cy());
    NormalizePointingModel(p, &truth.ctx, truth.Cx(), truth.Cy(), &truth.solution.distortion);
    truth.zero_point = 5.5 + 2.5 * std::log10(1000.0);
    truth.vignetting = 0.0003;
    return truth;
}

DistortionModel Poly3Radial() {
    DistortionModel model;
    model.type = 3;
    return model;
}

TEST(AutoSolveSynthetic, SolvesTheFrameBlind) {
    const CameraTruth truth = SolvingCamera();
    SyntheticFrame frame = RenderFrame(truth, 5.5f);
    PluginManager plugins;
    plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
    const DidUvuSolverRegistry::Entry* entry = plugins.diduvu_solvers.Get("DEFAULT");
    ASSERT_NE(entry, nullptr);

    LogCapture log;
    AutoSolveResult result;
    std::atomic<bool> done{false};
    std::thread worker(AutoSolveWorker, std::ref(result), std::ref(done), std::move(frame.image),
                       std::string(TW_INDEX_DIR), GetBsc5Catalog(), 5.5f, kTimeUnix, 23.0, 110.0,
                       0.0, -1000.0, -1000.0, 7, *entry, std::string("{}"), Poly3Radial(),
                       nullptr);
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
