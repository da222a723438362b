// The manual calibration page end to end on a synthetic sky: the image is
// loaded from a file, "Auto Solve" runs the plate solve against the installed
// Astrometry.net index files with the stand-in solver plug-in, the collected
// solution is saved (calibration row, calibration store, recalibration
// service told), and the session exported and imported back byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "calibration_fixture.h"
#include "plugin_host/plugin_manager.h"
#include "recalibration/event_recalibration_service.h"
#include "storage/calibration_store.h"
#include "tests/astrometry/plate_solving_scene.h"
#include "ui/calibration/manual_page_logic.h"

namespace calibration_test {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line where two texts first differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool more_a = static_cast<bool>(std::getline(sa, la));
        const bool more_b = static_cast<bool>(std::getline(sb, lb));
        if (!more_a && !more_b) return "no difference";
        if (la != lb || more_a != more_b)
            return "line " + std::to_string(line) + ": " + la + " | " + lb;
    }
}

class SyntheticSkyPage : public CalibrationScene {};

TEST_F(SyntheticSkyPage, AutoSolveSaveExportImport) {
    using namespace plate_solving_scene;
    const synthetic_sky::CameraTruth truth = SolvingCamera();
    const synthetic_sky::SyntheticFrame frame = synthetic_sky::RenderFrame(truth, kMaxMag);
    const std::string sky = dir.File("synthetic_sky.png");
    {
        const GuiImage gray =
            WrapCopiedGuiImage(frame.image.data, static_cast<int>(frame.image.stride),
                               static_cast<int>(frame.image.width),
                               static_cast<int>(frame.image.height), GuiImageFormat::Gray8);
        ASSERT_TRUE(SaveGuiImage(sky, gray, SimdImageFileUndefined, 100, nullptr));
    }
    PluginManager plugins;
    plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
    const DidUvuSolverRegistry::Entry* entry = plugins.diduvu_solvers.Get("DEFAULT");
    ASSERT_NE(entry, nullptr);

    AddRuntimeCamera();
    cfg.cameras[0].fovHorizDeg = 0.0;  // nothing known of the lens
    CalibrationPageEnv env = Env();
    env.lat_deg = kLatDeg;
    env.lon_deg = kLonDeg;
    DidUvuState page;
    InitManualPage(page, GetBsc5Catalog(), env.now_unix);
    ASSERT_TRUE(LoadImageFromFile(page, sky, env.now_unix));
    page.obs_time_unix = kTimeUnix;  // typed into the guess section
    SetIndexPath(page, TW_INDEX_DIR);

    AutoSolveArgs args;
    ASSERT_TRUE(BuildAutoSolveArgs(page, env, entry, args)) << page.status;
    EXPECT_EQ(args.az_deg, -1000.0);
    StartAutoSolve(page, std::move(args), *entry, "{}", DefaultAutoSolveRunner());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!page.auto_solve_done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(page.auto_solve_done.load()) << "the solve did not finish";
    CollectAutoSolve(page, env);
    ASSERT_TRUE(page.solution.converged) << page.status;
    EXPECT_EQ(page.status.rfind("Auto Solve: Distortion OK", 0), 0u) << page.status;
    EXPECT_NEAR(page.fov_horiz_deg, kFovDeg, 0.01 * kFovDeg);
    EXPECT_NEAR(cfg.cameras[0].fovHorizDeg, kFovDeg, 0.01 * kFovDeg);
    EXPECT_EQ(page.matches.size(), page.residuals.size());

    // Save: the row, the store and the service.
    cfg.cameras[0].autoRecalibrationEnabled = true;
    db->UpdateCamera(cfg.cameras[0]);
    CalibrationStore store;
    EventRecalibrationService service(*repository, store, cfg.station, cfg.cameras, *entry, "{}");
    std::string reason;
    ASSERT_TRUE(service.Start(&reason)) << reason;
    std::vector<int> told;
    SaveAction(page, camera_id, &store, repository.get(), [&](int id) {
        told.push_back(id);
        service.OnManualCalibrationChanged(id);
    });
    ASSERT_EQ(page.status, "Saved calibration");
    const std::vector<CameraCalibration> rows = db->GetCalibrations(camera_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model, "poly3+radial3");
    ASSERT_TRUE(store.Get(camera_id));
    EXPECT_EQ(store.Get(camera_id)->calibration_id, rows[0].id);
    EXPECT_EQ(told, std::vector<int>{camera_id});
    EXPECT_EQ(service.GetStatus(camera_id).base_calibration_id, rows[0].id);
    service.Stop(std::chrono::milliseconds(1000));

    // Export, import into a fresh page, export again: the same bytes.
    const std::string first = dir.File("calibration.json");
    ExportAction(page, first);
    ASSERT_EQ(page.status, "Exported");
    DidUvuState imported;
    InitManualPage(imported, GetBsc5Catalog(), env.now_unix);
    ImportAction(imported, first);
    ASSERT_EQ(imported.status, "Imported debug session");
    const std::string second = dir.File("again.json");
    ExportAction(imported, second);
    ASSERT_EQ(imported.status, "Exported");
    const std::string a = ReadFile(first), b = ReadFile(second);
    EXPECT_TRUE(a == b) << FirstDifference(a, b);
}

}  // namespace
}  // namespace calibration_test
