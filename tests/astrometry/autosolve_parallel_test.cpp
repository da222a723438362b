// Automatic plate solving on several threads gives the one-thread search's
// result bit for bit, whatever order its attempts run and finish in; a
// cancel stops every attempt at once; the progress record follows
// the search. Frames are synthetic skies solved against the installed
// Astrometry.net index files with the stand-in solver plug-in.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "astrometry/diduvu_auto_solve.h"
#include "autosolve_compare.h"
#include "catalog/diduvu_catalog.h"
#include "plate_solving_scene.h"
#include "plugin_host/plugin_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_cpu_time.h"

using tw::test::LogCapture;

namespace {

using namespace plate_solving_scene;
using Clock = std::chrono::steady_clock;

constexpr double kNoHint = -1000.0;
constexpr int kThreads = 4;  // more than a small machine's cores, on purpose

struct Scene {
    const char* name;
    synthetic_sky::GreyImage image;
    double fov_guess_deg;
    float max_catalog_mag;
};

struct SolveRun {
    AutoSolveResult result;
    std::string log;
};

class AutoSolveParallel : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        plugins_ = new PluginManager();
        plugins_->LoadFile(TW_STANDIN_SOLVER_PATH);
    }
    static void TearDownTestSuite() { delete plugins_; }

    static SolveRun Solve(const Scene& scene, AutoSolveControl control) {
        const DidUvuSolverRegistry::Entry* entry = plugins_->diduvu_solvers.Get("DEFAULT");
        EXPECT_NE(entry, nullptr);
        SolveRun run;
        if (entry == nullptr) return run;
        LogCapture log;
        std::atomic<bool> done{false};
        std::thread worker(AutoSolveWorker, std::ref(run.result), std::ref(done),
                           scene.image.Clone(), std::string(TW_INDEX_DIR), GetBsc5Catalog(),
                           scene.max_catalog_mag, kTimeUnix, kLatDeg, kLonDeg, scene.fov_guess_deg,
                           kNoHint, kNoHint, 3, *entry, std::string("{}"), RequestedModel(),
                           control);
        worker.join();
        EXPECT_TRUE(done.load());
        run.log = log.Text();
        return run;
    }

    static AutoSolveControl Threads(int threads) {
        AutoSolveControl control;
        control.threads = threads;
        return control;
    }

    static void ExpectSame(const Scene& scene, const SolveRun& serial, const SolveRun& parallel) {
        std::string difference;
        EXPECT_TRUE(SameAutoSolveResult(serial.result, parallel.result, &difference))
            << scene.name << ": " << difference << "\n"
            << AutoSolveResultsSideBySide(serial.result, parallel.result, "one thread", "parallel");
    }

    static PluginManager* plugins_;
};

PluginManager* AutoSolveParallel::plugins_ = nullptr;

TEST_F(AutoSolveParallel, GivesTheOneThreadResultOnEveryFrame) {
    const Scene scenes[] = {
        // Blind: the first crop of the first band solves.
        {"60-degree camera, blind", synthetic_sky::RenderFrame(SolvingCamera(), kMaxMag).image, 0.0,
         kMaxMag},
        // The page's default guess on a fisheye.
        {"120-degree fisheye, 90-degree guess",
         synthetic_sky::RenderFrame(AllSkyCamera(), kMaxMag).image, 90.0, kMaxMag},
        // An 80-degree camera with a stronger radial lens, high in the north,
        // whose field of view is known.
        {"80-degree camera, field of view known",
         synthetic_sky::RenderFrame(
             synthetic_sky::StandardCamera(synthetic_sky::Radial5Lens(960.0, 540.0)), kMaxMag)
             .image,
         80.0, kMaxMag},
    };
    for (const Scene& scene : scenes) {
        const SolveRun serial = Solve(scene, Threads(1));
        const SolveRun parallel = Solve(scene, Threads(kThreads));
        EXPECT_TRUE(serial.result.has_solution) << scene.name << ": " << serial.result.status;
        ExpectSame(scene, serial, parallel);
    }
}

TEST_F(AutoSolveParallel, AttemptsRunAheadTakeTheIdsOfTheirTurn) {
    // No catalogue star is bright enough to refine on, so no attempt is
    // accepted: every attempt runs, and the result is the best anchor fit of
    // them all. The ids of its synthetic stars count on from those that the
    // solved attempts before it took, which the attempts running ahead of
    // their turn cannot know when they start.
    const Scene scene{"60-degree camera, nothing to refine on",
                      synthetic_sky::RenderFrame(SolvingCamera(), kMaxMag).image, 60.0, -5.0f};
    const SolveRun serial = Solve(scene, Threads(1));
    ASSERT_EQ(serial.result.outcome, AutoSolvePointing) << serial.result.status;
    ASSERT_FALSE(serial.result.catalog_stars.empty());
    // An attempt takes at most 24 synthetic ids, so the winner came after
    // other solved attempts.
    EXPECT_LT(serial.result.catalog_stars.front().id, -24);
    ExpectSame(scene, serial, Solve(scene, Threads(kThreads)));
}

TEST_F(AutoSolveParallel, AnEarlierSuccessWinsOverOneThatFinishedFirst) {
    const Scene scene{"60-degree camera, blind",
                      synthetic_sky::RenderFrame(SolvingCamera(), kMaxMag).image, 0.0, kMaxMag};
    const SolveRun serial = Solve(scene, Threads(1));
    ASSERT_EQ(serial.result.crop_fraction, 0.5) << serial.result.status;
    // Crop 3 (0.85) starts first and is refined while crop 0 has not yet
    // begun; crop 0 is refined too and wins.
    AutoSolveControl control = Threads(2);
    control.start_at = 3;
    const SolveRun parallel = Solve(scene, control);
    EXPECT_NE(parallel.log.find("[AutoSolve] pass 0 band 0 crop 0.85: refined, waits for"),
              std::string::npos)
        << parallel.log;
    EXPECT_NE(parallel.log.find("[AutoSolve] pass 0 band 0 crop 0.50: accepted"),
              std::string::npos);
    EXPECT_EQ(parallel.log.find("crop 0.85: accepted"), std::string::npos);
    ExpectSame(scene, serial, parallel);
}

TEST_F(AutoSolveParallel, CancelStopsEveryAttemptAtOnce) {
    // Every cheap attempt fails on this frame and the dear ones search for
    // many seconds each. The run is cancelled once its first attempts are
    // under way: cheap ones in the usual order, and dear ones when the
    // attempts start from the first of the dear pass (with a 90-degree guess
    // and no hint, the cheap pass has four bands of eight crops, so the dear
    // one starts at attempt 32).
    //
    // A cancel that reaches the work ends the run within milliseconds, and
    // some tens of milliseconds of processor time; one that does not leaves
    // the four attempts searching on to the run's end: about a minute of
    // processor time, and some 14 s on the clock with a core for each
    // attempt. The processor time the process uses after the cancel tells
    // the two apart however busy the machine is, since waiting for a core
    // costs none; the time on the clock has a bound of its own, below the
    // run's end on a quick machine and far above a late wake-up on a loaded
    // one.
    constexpr auto kWorkAfterCancel = std::chrono::seconds(2);
    constexpr auto kEndAfterCancel = std::chrono::seconds(10);
    const Scene scene{"120-degree fisheye over a town", RenderAllSkyFrame().image, 90.0, kMaxMag};
    const DidUvuSolverRegistry::Entry* entry = plugins_->diduvu_solvers.Get("DEFAULT");
    ASSERT_NE(entry, nullptr);
    for (const int start_at : {-1, 32}) {
        AutoSolveResult result;
        std::atomic<bool> done{false};
        std::atomic<bool> cancel{false};
        AutoSolveProgress progress;
        AutoSolveControl control(&cancel);
        control.threads = kThreads;
        control.progress = &progress;
        control.start_at = start_at;
        const LogCapture log;
        std::thread worker(AutoSolveWorker, std::ref(result), std::ref(done), scene.image.Clone(),
                           std::string(TW_INDEX_DIR), GetBsc5Catalog(), kMaxMag, kTimeUnix, kLatDeg,
                           kLonDeg, scene.fov_guess_deg, kNoHint, kNoHint, 3, *entry,
                           std::string("{}"), RequestedModel(), control);
        while (!done.load() && progress.Read().running == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const AutoSolveProgress::Snapshot at = progress.Read();
        const Clock::time_point cancelled = Clock::now();
        const std::chrono::nanoseconds work_at_cancel = tw::test::ProcessCpuTime();
        cancel.store(true);
        while (!done.load() && Clock::now() - cancelled < kEndAfterCancel) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto latency = Clock::now() - cancelled;
        worker.join();
        const std::chrono::nanoseconds work = tw::test::ProcessCpuTime() - work_at_cancel;
        EXPECT_LT(work, kWorkAfterCancel)
            << "attempts started from " << start_at << ", " << at.running << " running";
        EXPECT_LT(latency, kEndAfterCancel)
            << "attempts started from " << start_at << ", " << at.running << " running";
        EXPECT_GT(at.running, 0);
        EXPECT_EQ(result.status, "Auto Solve failed | cancelled");
        EXPECT_FALSE(result.has_solution);
    }
}

TEST_F(AutoSolveParallel, ProgressFollowsTheSearch) {
    const Scene scene{"60-degree camera, blind",
                      synthetic_sky::RenderFrame(SolvingCamera(), kMaxMag).image, 0.0, kMaxMag};
    const DidUvuSolverRegistry::Entry* entry = plugins_->diduvu_solvers.Get("DEFAULT");
    ASSERT_NE(entry, nullptr);
    AutoSolveProgress progress;
    EXPECT_EQ(progress.Read().elapsed_s, 0.0);
    AutoSolveControl control = Threads(kThreads);
    control.progress = &progress;
    AutoSolveResult result;
    std::atomic<bool> done{false};
    const LogCapture log;
    std::thread worker(AutoSolveWorker, std::ref(result), std::ref(done), scene.image.Clone(),
                       std::string(TW_INDEX_DIR), GetBsc5Catalog(), kMaxMag, kTimeUnix, kLatDeg,
                       kLonDeg, 0.0, kNoHint, kNoHint, 3, *entry, std::string("{}"),
                       RequestedModel(), control);
    bool saw_first_crop = false;
    while (!done.load()) {
        const AutoSolveProgress::Snapshot now = progress.Read();
        saw_first_crop = saw_first_crop || (now.pass == 0 && now.band == 0 && now.crop == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    ASSERT_TRUE(result.has_solution) << result.status;
    // The result waits for crop 0 of the first band until it is refined.
    EXPECT_TRUE(saw_first_crop);
    const AutoSolveProgress::Snapshot end = progress.Read();
    // Without a hint or a field of view: two passes of three bands, eight
    // crops each.
    EXPECT_EQ(end.total, 48);
    EXPECT_EQ(end.pass, -1);
    EXPECT_EQ(end.running, 0);
    EXPECT_GT(end.elapsed_s, 0.0);
    // The clock stops with the run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(progress.Read().elapsed_s, end.elapsed_s);
}

}  // namespace
