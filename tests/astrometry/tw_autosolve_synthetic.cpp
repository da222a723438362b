// Automatic plate solving end to end: a 1920x1080 frame of the catalogue
// stars to magnitude 5.5, rendered through a 60-degree camera with a mild
// radial lens from a station at 23 N 110 E, is solved blind (no pointing
// hint, no field of view) against the installed Astrometry.net index files
// with the stand-in solver plug-in, on a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <numbers>
#include <string>
#include <thread>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_auto_solve.h"
#include "catalog/diduvu_catalog.h"
#include "plate_solving_scene.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/log_capture.h"

using tw::test::LogCapture;

namespace {

using namespace plate_solving_scene;

constexpr double kDeg = std::numbers::pi / 180.0;

// The frame is rendered and the stand-in loaded once for every check.
class AutoSolveSynthetic : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        truth_ = new synthetic_sky::CameraTruth(SolvingCamera());
        frame_ = new synthetic_sky::SyntheticFrame(synthetic_sky::RenderFrame(*truth_, kMaxMag));
        plugins_ = new PluginManager();
        plugins_->LoadFile(TW_STANDIN_SOLVER_PATH);
    }
    static void TearDownTestSuite() {
        delete plugins_;
        delete frame_;
        delete truth_;
    }

    // Runs the worker on a thread of its own over a copy of the frame.
    void Solve(double timeUnix, double fovDeg, double azDeg, double elDeg) {
        const DidUvuSolverRegistry::Entry* entry = plugins_->diduvu_solvers.Get("DEFAULT");
        ASSERT_NE(entry, nullptr);
        LogCapture log;
        std::atomic<bool> done{false};
        std::thread worker(AutoSolveWorker, std::ref(result_), std::ref(done),
                           frame_->image.Clone(), std::string(TW_INDEX_DIR), GetBsc5Catalog(),
                           kMaxMag, timeUnix, kLatDeg, kLonDeg, fovDeg, azDeg, elDeg, 7, *entry,
                           std::string("{}"), RequestedModel(), nullptr);
        worker.join();
        ASSERT_TRUE(done.load());
        log_ = log.Text();
    }

    void ExpectSolved() const {
        EXPECT_EQ(result_.camera_id, 7);
        EXPECT_TRUE(result_.ok);
        EXPECT_TRUE(result_.has_solution);
        EXPECT_EQ(result_.outcome, 3) << result_.status;
        EXPECT_LE(result_.final_rms_px, 1.0);
        const PlatePointingModel& fit = result_.solution.pointing;
        const PlatePointingModel& real = truth_->solution.pointing;
        EXPECT_LT(AngularSep(fit.ra0_rad, fit.dec0_rad, real.ra0_rad, real.dec0_rad), 0.2 * kDeg);
        EXPECT_NEAR(result_.fov_horiz_deg, kFovDeg, 0.01 * kFovDeg);
        EXPECT_EQ(result_.status.rfind("Auto Solve: Distortion OK | crop=", 0), 0u)
            << result_.status;
        EXPECT_EQ(result_.matches.size(), result_.residuals.size());
        EXPECT_NE(log_.find("[AutoSolve] loaded index:"), std::string::npos);
        EXPECT_NE(log_.find("[AutoSolve] done: " + result_.status), std::string::npos);
    }

    static synthetic_sky::CameraTruth* truth_;
    static synthetic_sky::SyntheticFrame* frame_;
    static PluginManager* plugins_;
    AutoSolveResult result_;
    std::string log_;
};

synthetic_sky::CameraTruth* AutoSolveSynthetic::truth_ = nullptr;
synthetic_sky::SyntheticFrame* AutoSolveSynthetic::frame_ = nullptr;
PluginManager* AutoSolveSynthetic::plugins_ = nullptr;

TEST_F(AutoSolveSynthetic, SolvesTheFrameBlind) {
    Solve(kTimeUnix, 0.0, -1000.0, -1000.0);
    ExpectSolved();
    EXPECT_DOUBLE_EQ(result_.proj_ctx.jd, UnixToJD(kTimeUnix));
    EXPECT_EQ(log_.find("pointing hint"), std::string::npos);
    EXPECT_NE(log_.find("[AutoSolve] pass 0 band 0 crop 0.50: blind solve with"),
              std::string::npos);
    // The centre seen from the station: 55 degrees up, towards azimuth 200.
    EXPECT_NEAR(result_.center_alt_deg, 55.0, 0.3);
    EXPECT_NEAR(result_.center_az_deg, 200.0, 0.5);
}

TEST_F(AutoSolveSynthetic, SolvesAroundAPointingHint) {
    Solve(kTimeUnix, kFovDeg, 200.0, 55.0);
    ExpectSolved();
    EXPECT_NE(log_.find("[AutoSolve] pointing hint az=200.0 el=55.0 -> RA="), std::string::npos);
    // The hinted pass on the field-of-view band {33, 96}.
    EXPECT_NE(log_.find("[AutoSolve] pass 0 band 0 crop 0.50: blind solve with 30 stars, 10 "
                        "indexes, scale=[61.9,180.0]\"/px"),
              std::string::npos)
        << log_;
}

TEST_F(AutoSolveSynthetic, UnknownTimeMeansNow) {
    const double before = std::floor(static_cast<double>(std::time(nullptr)));
    Solve(0.0, 0.0, -1000.0, -1000.0);
    const double after = static_cast<double>(std::time(nullptr));
    EXPECT_TRUE(result_.ok) << result_.status;
    EXPECT_GE(result_.proj_ctx.jd, UnixToJD(before));
    EXPECT_LE(result_.proj_ctx.jd, UnixToJD(after));
    EXPECT_GE(result_.solution.pointing.ref_time_unix, before);
}

}  // namespace
