// The manual calibration page end to end on a synthetic sky: the image is
// loaded from a file, "Auto Solve" runs the plate solve against the installed
// Astrometry.net index files with the stand-in solver plug-in, the collected
// solution is saved (calibration row, calibration store, recalibration
// service told), and the session exported and imported back byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "astrometry/diduvu_solver_backend.h"
#include "calibration_fixture.h"
#include "plugin_host/plugin_manager.h"
#include "recalibration/event_recalibration_service.h"
#include "storage/calibration_store.h"
#include "tests/astrometry/plate_solving_scene.h"
#include "tests/support/cancel_bound.h"
#include "ui/calibration/manual_page_logic.h"

namespace calibration_test {
namespace {

// Drives the manual page's logic functions in the order a user would press its buttons, using a
// rendered star field, the loaded solver plug-in, a database, a store and the recalibration
// service. A fixture finds the solver's registry entry before a test body runs. One page state
// carries a session: the actions read and change it, and its status line says how they ended. An
// automatic solve has a fixed order: build the arguments, start the run, wait for auto_solve_done,
// then collect the result into the page. The pointing and distortion fits go through a page solver
// and end within the call.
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
        // Lines are compared without their newline, so "x" and "x\n" end here as "no difference"
        // although the two texts are not equal.
        if (!more_a && !more_b) return "no difference";
        // The comparison of the two flags is needed because getline leaves the string alone once
        // its stream has already hit the end. For "x" against "x\nx" both strings hold "x" in
        // round 2, and only the flags differ.
        if (la != lb || more_a != more_b)
            return "line " + std::to_string(line) + ": " + la + " | " + lb;
    }
}

// The scene with the stand-in solver plug-in loaded.
class SyntheticSkyPage : public CalibrationScene {
  protected:
    void SetUp() override {
        CalibrationScene::SetUp();
        // The result of the load is not looked at here; the entry lookup that follows shows
        // whether a solver was registered.
        plugins.LoadFile(TW_STANDIN_SOLVER_PATH);
        entry = plugins.diduvu_solvers.Get("DEFAULT");
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // entry without a check of their own.
        ASSERT_NE(entry, nullptr);
    }

    // The frame as a PNG file named `name` in the test's folder; its path.
    std::string SaveFrame(const synthetic_sky::SyntheticFrame& frame, const std::string& name) {
        const std::string path = dir.File(name);
        const GuiImage gray =
            WrapCopiedGuiImage(frame.image.data, static_cast<int>(frame.image.stride),
                               static_cast<int>(frame.image.width),
                               static_cast<int>(frame.image.height), GuiImageFormat::Gray8);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failed write is only
        // recorded and the test goes on to the load, which has to succeed there.
        EXPECT_TRUE(SaveGuiImage(path, gray, SimdImageFileUndefined, 100, nullptr)) << path;
        return path;
    }

    PluginManager plugins;
    const DidUvuSolverRegistry::Entry* entry = nullptr;
};

// One session goes through solve, save, export and import. A later part works on what an earlier
// one left in the page, so the steps that others rest on use ASSERT and end the test when they
// fail.
TEST_F(SyntheticSkyPage, AutoSolveSaveExportImport) {
    using namespace plate_solving_scene;
    const synthetic_sky::SyntheticFrame frame =
        synthetic_sky::RenderFrame(SolvingCamera(), kMaxMag);
    const std::string sky = SaveFrame(frame, "synthetic_sky.png");

    AddRuntimeCamera();
    // Zero lies far outside the 1 % band around kFovDeg checked below, so the camera's field can
    // only pass if CollectAutoSolve wrote the solved one back.
    cfg.cameras[0].fovHorizDeg = 0.0;  // nothing known of the lens
    CalibrationPageEnv env = Env();
    env.lat_deg = kLatDeg;
    env.lon_deg = kLonDeg;
    DidUvuState page;
    InitManualPage(page, GetBsc5Catalog(), env.now_unix);
    ASSERT_TRUE(LoadImageFromFile(page, sky, env.now_unix));
    // This has to come after InitManualPage, which puts its own time, here env.now_unix, into the
    // same field. The frame shows the sky of the scene's time.
    page.obs_time_unix = kTimeUnix;  // typed into the guess section
    SetIndexPath(page, TW_INDEX_DIR);

    AutoSolveArgs args;
    ASSERT_TRUE(BuildAutoSolveArgs(page, env, entry, args)) << page.status;
    // -1000 means no direction hint. The guess was never touched, so the solve is not told where
    // the camera looks.
    EXPECT_EQ(args.az_deg, -1000.0);
    StartAutoSolve(page, std::move(args), *entry, "{}", DefaultAutoSolveRunner());
    // The limit turns a solve that never ends into a failed assertion instead of a test that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!page.auto_solve_done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(page.auto_solve_done.load()) << "the solve did not finish";
    // The page takes over solution, field of view and matches at this point, so none of them may
    // be checked earlier.
    CollectAutoSolve(page, env);
    ASSERT_TRUE(page.solution.converged) << page.status;
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // rest of the status may vary.
    EXPECT_EQ(page.status.rfind("Auto Solve: Distortion OK", 0), 0u) << page.status;
    EXPECT_NEAR(page.fov_horiz_deg, kFovDeg, 0.01 * kFovDeg);
    EXPECT_NEAR(cfg.cameras[0].fovHorizDeg, kFovDeg, 0.01 * kFovDeg);
    EXPECT_EQ(page.matches.size(), page.residuals.size());

    // Save: the row, the store and the service.
    cfg.cameras[0].autoRecalibrationEnabled = true;
    // The flag is set before the service is built from cfg.cameras, and written to the row as
    // well, so configuration and database agree.
    db->UpdateCamera(cfg.cameras[0]);
    // Declared before the service that is built on it, so it is destroyed after it.
    CalibrationStore store;
    EventRecalibrationService service(*repository, store, cfg.station, cfg.cameras, *entry, "{}");
    std::string reason;
    ASSERT_TRUE(service.Start(&reason)) << reason;
    std::vector<int> told;
    // The callback notes the id and passes it on to the service. Without the second step the
    // service would not learn of the new base calibration that is checked below.
    SaveAction(page, camera_id, &store, repository.get(), [&](int id) {
        told.push_back(id);
        service.OnManualCalibrationChanged(id);
    });
    ASSERT_EQ(page.status, "Saved calibration");
    const std::vector<CameraCalibration> rows = db->GetCalibrations(camera_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].model, "poly3+radial3");
    ASSERT_TRUE(store.Get(camera_id));
    // Row and store entry must carry the same calibration id, otherwise the two places would
    // describe different solutions.
    EXPECT_EQ(store.Get(camera_id)->calibration_id, rows[0].id);
    EXPECT_EQ(told, std::vector<int>{camera_id});
    EXPECT_EQ(service.GetStatus(camera_id).base_calibration_id, rows[0].id);
    service.Stop(std::chrono::milliseconds(1000));

    // Export, import into a fresh page, export again: the same bytes.
    const std::string first = dir.File("calibration.json");
    ExportAction(page, first);
    ASSERT_EQ(page.status, "Exported");
    // Starting from a fresh page means that a value which the export writes but the import does
    // not restore shows up as a difference in the second file.
    DidUvuState imported;
    InitManualPage(imported, GetBsc5Catalog(), env.now_unix);
    ImportAction(imported, first);
    ASSERT_EQ(imported.status, "Imported debug session");
    const std::string second = dir.File("again.json");
    ExportAction(imported, second);
    ASSERT_EQ(imported.status, "Exported");
    const std::string a = ReadFile(first), b = ReadFile(second);
    // EXPECT_EQ would print both files in full on a failure; this form shows just the first line
    // that differs.
    EXPECT_TRUE(a == b) << FirstDifference(a, b);
}

// "Solve Pointing" and "Solve Distortion" through the stand-in solver: with
// matches that cannot determine the fit the solver's own text ends up in the
// status line and the solution stays as it was; with enough matches both
// fit.
TEST_F(SyntheticSkyPage, SolveButtonsShowTheSolversTextWhenTheMatchesCannotFit) {
    using namespace plate_solving_scene;
    const synthetic_sky::CameraTruth truth = SolvingCamera();
    const synthetic_sky::SyntheticFrame frame = synthetic_sky::RenderFrame(truth, kMaxMag);
    const std::string sky = SaveFrame(frame, "synthetic_sky.png");
    DidUvuSolverBackend backend;
    // The && keeps the order: Configure runs only once SetBackend has accepted the entry.
    ASSERT_TRUE(backend.SetBackend(*entry) && backend.Configure("{}")) << backend.LastError();
    BackendPageSolver solver(backend);
    CalibrationPageEnv env = Env();
    env.lat_deg = kLatDeg;
    env.lon_deg = kLonDeg;

    // Every rendered star measured where the truth puts it, paired with its
    // catalogue star.
    std::vector<ImageStarObs> observations;
    std::vector<CatalogStar> stars;
    std::vector<StarMatch> pairs;
    for (const synthetic_sky::RenderedStar& rendered : frame.stars) {
        ImageStarObs o;
        // The id is taken before the push, so ids start at 1. Observations, stars and pairs grow
        // together and share their index.
        o.id = static_cast<std::int32_t>(observations.size()) + 1;
        o.x = o.raw_x = rendered.x;
        o.y = o.raw_y = rendered.y;
        o.flux = rendered.flux;
        o.peak = 100.0;
        o.snr = 30.0;
        observations.push_back(o);
        stars.push_back(frame.catalog[rendered.cat_index]);
        pairs.push_back(StarMatch{o.id, stars.back().id, 1.0, 0.0, 0.0});
    }
    // The copy below takes the first ten pairs by iterator, which would be undefined with fewer.
    ASSERT_GE(pairs.size(), 30u);
    std::vector<StarMatch> one_star(pairs.begin(), pairs.begin() + 10);
    // Ten matches pass the check of the count against 4 parameters, so here the solver has to
    // notice that they all name one place.
    for (StarMatch& m : one_star) m.cat_id = pairs[0].cat_id;

    const std::string pointing_failed = "Pointing solve failed — restored previous solution: ";
    const std::string distortion_failed = "Distortion solve failed — restored previous solution: ";
    const std::string one_place = "the matched catalogue stars all lie at one place on the sky";
    struct Case {
        const char* name;
        std::vector<StarMatch> matches;
        std::string pointing, distortion;  // the start of the status
    };
    // Two matches are refused too, although their x and y make four numbers for four parameters.
    const std::vector<Case> cases = {
        {"no match",
         {},
         pointing_failed + "too few matches: 0 for 4 parameters",
         distortion_failed + "too few matches: 0 for 4 parameters"},
        {"one match",
         {pairs[0]},
         pointing_failed + "too few matches: 1 for 4 parameters",
         distortion_failed + "too few matches: 1 for 4 parameters"},
        {"two matches",
         {pairs[0], pairs[1]},
         pointing_failed + "too few matches: 2 for 4 parameters",
         distortion_failed + "too few matches: 2 for 4 parameters"},
        {"all paired with one star", one_star, pointing_failed + one_place,
         distortion_failed + one_place},
        {"every star", pairs, "Pointing OK! RA=", "Distortion OK! RMS="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new page for each press keeps the distortion fit from starting at what the pointing
        // fit left behind. A failed ASSERT in here leaves only the lambda.
        const auto press = [&](void (*action)(DidUvuState&, const CalibrationPageEnv&, PageSolver&),
                               const std::string& expected) {
            DidUvuState page;
            InitManualPage(page, GetBsc5Catalog(), env.now_unix);
            ASSERT_TRUE(LoadImageFromFile(page, sky, env.now_unix));
            page.obs_time_unix = kTimeUnix;
            page.observations = observations;
            page.catalog_stars = stars;
            page.matches = c.matches;
            // A guess near the truth, as "Apply & Load Stars" leaves it.
            page.solution.pointing = truth.solution.pointing;
            // 0.004 rad is about 0.23 degrees, and the scale is set 2 % too large, so a successful
            // fit has something to correct.
            page.solution.pointing.ra0_rad += 0.004;
            page.solution.pointing.scale_x = page.solution.pointing.scale_y *= 1.02;
            page.has_initial_guess = true;
            // Copied after the guess was shifted, so a failed fit is measured against the guess
            // and not against the truth.
            const PlateCalibSolution before = page.solution;
            action(page, env, solver);
            EXPECT_EQ(page.status.rfind(expected, 0), 0u) << page.status;
            if (expected.rfind("Pointing OK!", 0) == 0 ||
                expected.rfind("Distortion OK!", 0) == 0) {
                EXPECT_TRUE(page.solution.converged);
                EXPECT_LT(page.solution.rms_px, 1.0);
                return;
            }
            // Comparing the bytes shows even the smallest change in a field of the pointing, which
            // a tolerance would let through.
            EXPECT_EQ(
                std::memcmp(&page.solution.pointing, &before.pointing, sizeof before.pointing), 0);
            EXPECT_EQ(page.solution.distortion.type, before.distortion.type);
            EXPECT_EQ(page.solution.distortion.params_rev_x, before.distortion.params_rev_x);
            EXPECT_FALSE(page.solution.converged);
        };
        press(SolvePointingAction, c.pointing);
        press(SolveDistortionAction, c.distortion);
    }
}

// Auto Solve on an all-sky frame whose attempts search for many seconds
// each: the page shows where the search stands while it runs, and "Cancel"
// ends the run at once.
TEST_F(SyntheticSkyPage, CancelEndsAnAutoSolveAtOnce) {
    using namespace plate_solving_scene;
    using Clock = std::chrono::steady_clock;
    const synthetic_sky::SyntheticFrame frame = RenderAllSkyFrame();
    const std::string sky = SaveFrame(frame, "all_sky.png");
    AddRuntimeCamera();
    cfg.cameras[0].fovHorizDeg = 90.0;  // the default initial field
    DidUvuState page;
    InitManualPage(page, GetBsc5Catalog(), kTimeUnix);
    ASSERT_TRUE(LoadImageFromFile(page, sky, kTimeUnix));
    page.obs_time_unix = kTimeUnix;
    SetIndexPath(page, TW_INDEX_DIR);
    CalibrationPageEnv env = Env();
    env.lat_deg = kLatDeg;
    env.lon_deg = kLonDeg;
    AutoSolveArgs args;
    ASSERT_TRUE(BuildAutoSolveArgs(page, env, entry, args)) << page.status;
    StartAutoSolve(page, std::move(args), *entry, "{}", DefaultAutoSolveRunner());

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    // Waits until attempts are running, so that the cancel meets a search in progress. A run that
    // ends early or a minute without progress also leaves the loop.
    while (!page.auto_solve_done.load() && page.auto_solve_progress.Read().running == 0 &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const AutoSolveProgressText shown =
        DescribeAutoSolveProgress(page.auto_solve_progress.Read(), false);
    EXPECT_EQ(shown.stage.rfind("Pass 1, scale band ", 0), 0u) << shown.stage;
    EXPECT_NE(shown.attempts.find(" running"), std::string::npos) << shown.attempts;

    // Taken before the call, so the time CancelAutoSolve itself needs counts as well.
    const Clock::time_point cancelled = Clock::now();
    CancelAutoSolve(page);
    // The ten seconds keep a cancel without effect from hanging the test; the bound below then
    // judges the time.
    while (!page.auto_solve_done.load() && Clock::now() - cancelled < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Measured before the result is collected, so the latency covers only the time until the
    // worker reports done.
    const auto latency = Clock::now() - cancelled;
    CollectAutoSolve(page, env);
    EXPECT_LT(latency, tw::test::kSolveStopBound);
    EXPECT_EQ(page.status, "Auto Solve cancelled");
    EXPECT_FALSE(page.auto_solve_running.load());
    EXPECT_FALSE(page.solution.converged);
}

}  // namespace
}  // namespace calibration_test
