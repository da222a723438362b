// The plate-solving worker on its thread: the texts of the runs that end
// before any crop is solved, the done flag, cancelling, the status line and
// the choice of the best candidate.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "astrometry/diduvu_auto_solve.h"
#include "catalog/diduvu_catalog.h"
#include "scripted_solver.h"
#include "synthetic_sky.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace {

namespace fs = std::filesystem;
using synthetic_sky::GreyImage;

constexpr int kCameraId = 4;

// `count` well separated Gaussian stars on a 400 x 300 grey sky.
GreyImage StarImage(int count) {
    // The stars stand in rows of four, 80 px apart across and 70 px down, starting at (40, 40).
    // Sixteen fit; a seventeenth would be centred at y = 320, outside the 300 px image, and the
    // pixel writes are not clipped.
    GreyImage image = synthetic_sky::FlatImage(400, 300, 10);
    for (int i = 0; i < count; ++i) {
        const int cx = 40 + 80 * (i % 4);
        const int cy = 40 + 70 * (i / 4);
        for (int dy = -4; dy <= 4; ++dy) {
            for (int dx = -4; dx <= 4; ++dx) {
                // The peak is 10 + 180 = 190, below saturation at 255. Four pixels out the value
                // is about 10.9, which truncates to the sky level of 10, so the 9 x 9 patch leaves
                // no visible edge.
                const double v = 10.0 + 180.0 * std::exp(-(dx * dx + dy * dy) / 3.0);
                image.At<std::uint8_t>(static_cast<std::size_t>(cx + dx),
                                       static_cast<std::size_t>(cy + dy)) =
                    static_cast<std::uint8_t>(v);
            }
        }
    }
    return image;
}

// The image has the same size and sky level as the grey ones but no stars, so the refusal has to
// come from the pixel format and not from a star count.
GreyImage ColourImage() {
    GreyImage image(400, 300, GreyImage::Bgr24);
    for (std::size_t y = 0; y < image.height; ++y) {
        // The count is in bytes, three for each pixel.
        std::fill_n(image.Row<std::uint8_t>(y), image.width * 3, std::uint8_t{10});
    }
    return image;
}

// The worker thread writes to `result` and `done` by reference, so a run must outlive its thread;
// Solve ensures this by joining before it returns. The atomic member also makes the struct
// non-copyable, so it is passed by reference.
struct WorkerRun {
    AutoSolveResult result;
    std::atomic<bool> done{false};
    std::string log;
};

// Runs the worker on a thread of its own and joins it.
void Solve(WorkerRun& run, GreyImage image, const std::string& indexDir,
           const std::atomic<bool>* cancel = nullptr) {
    LogCapture log;
    // A stale reason is planted here. ExpectFailure compares the whole text, so a worker that
    // appended to the old reason or left it in place would be caught.
    run.result.reason = "left over from an earlier run";
    // std::thread copies or moves its arguments into storage of its own, so the result and the
    // flag need std::ref to reach the caller's objects. The image is moved in, and `cancel` stays
    // a plain pointer to a flag the caller keeps alive.
    std::thread worker(AutoSolveWorker, std::ref(run.result), std::ref(run.done), std::move(image),
                       indexDir, GetBsc5Catalog(), 6.5f, 0.0, 23.0, 110.0, 0.0, -1000.0, -1000.0,
                       kCameraId, ScriptedSolverEntry(), std::string("{}"), DistortionModel{},
                       cancel);
    // The result and the log are complete once the thread has ended, so neither is read before
    // this join.
    worker.join();
    run.log = log.Text();
}

// A run that ends early still has to fill in its camera id, build its status from the reason and
// raise the done flag, while the closing "done:" log line stays out.
void ExpectFailure(const WorkerRun& run, const std::string& reason) {
    EXPECT_TRUE(run.done.load());
    EXPECT_EQ(run.result.reason, reason);
    EXPECT_EQ(run.result.status, "Auto Solve failed | " + reason);
    EXPECT_EQ(run.result.outcome, 0);
    EXPECT_FALSE(run.result.ok);
    EXPECT_FALSE(run.result.has_solution);
    EXPECT_EQ(run.result.camera_id, kCameraId);
    EXPECT_EQ(run.log.find("[AutoSolve] done:"), std::string::npos);
}

// The backend's own error text is appended to the reason, so the cause is visible to whoever reads
// the status.
TEST(AutoSolveWorker, SolverThatCannotBeConfigured) {
    ResetScript();
    Script().configure_fails = true;
    Script().error_text = "options rejected";
    WorkerRun run;
    Solve(run, StarImage(12), TW_INDEX_DIR);
    ExpectFailure(run, "DidUvu solver backend unavailable: options rejected");
}

// An exception that leaves a thread's function ends the whole process through std::terminate. The
// worker therefore has to catch it, put its text into the reason and still raise the flag.
TEST(AutoSolveWorker, ErrorInsideTheRunStillSetsDone) {
    ResetScript();
    Script().configure_throws = true;
    WorkerRun run;
    Solve(run, StarImage(12), TW_INDEX_DIR);
    ExpectFailure(run, "Auto Solve stopped by an error: boom");
}

TEST(AutoSolveWorker, ColourImageIsRefusedBeforeMeasuring) {
    ResetScript();
    WorkerRun run;
    Solve(run, ColourImage(), TW_INDEX_DIR);
    ExpectFailure(run, "输入图像无效");
    // The missing pool line shows that the format check comes before star detection.
    EXPECT_EQ(run.log.find("observation pool"), std::string::npos);
}

// Seven stars are one short: the runs below with eight get on to the index search. The pool size
// is logged before the run gives up.
TEST(AutoSolveWorker, TooFewStars) {
    ResetScript();
    WorkerRun run;
    Solve(run, StarImage(7), TW_INDEX_DIR);
    ExpectFailure(run, "Star detection failed or too few refined stars");
    EXPECT_NE(run.log.find("[AutoSolve] observation pool: 7 refined stars"), std::string::npos);
}

// Eight stars clear the minimum, so each run fails at the indexes and not earlier. A folder
// without files, one with a broken file and a path to a file all give the same reason, followed by
// the path as it was passed in.
TEST(AutoSolveWorker, NoIndexFiles) {
    TempFolder empty;
    TempFolder junk;
    std::ofstream(junk / "index-4110.fits") << "not an index";
    const std::string notAFolder = std::string(TW_INDEX_DIR) + "/index-tycho2-19.littleendian.fits";
    for (const std::string& dir :
         {empty.PathString(), junk.PathString(), notAFolder, std::string()}) {
        ResetScript();
        // Each folder needs a new run, because `done` must start out false for its check to mean
        // anything.
        WorkerRun run;
        Solve(run, StarImage(8), dir);
        ExpectFailure(run, "No valid index files found in " + dir);
        EXPECT_NE(run.log.find("[AutoSolve] image 400x300, index dir: " + dir), std::string::npos);
        EXPECT_NE(run.log.find("[AutoSolve] observation pool: 8 refined stars"), std::string::npos);
    }
}

// The flag is already set when the thread starts. The run still measures its stars but loads no
// index, which places the check between those two steps.
TEST(AutoSolveWorker, CancelledRunEndsWithoutSolving) {
    ResetScript();
    const std::atomic<bool> cancel{true};
    WorkerRun run;
    Solve(run, StarImage(12), TW_INDEX_DIR, &cancel);
    ExpectFailure(run, "cancelled");
    // The cancel is seen once the star pool is measured.
    EXPECT_NE(run.log.find("[AutoSolve] observation pool: 12 refined stars"), std::string::npos);
    EXPECT_EQ(run.log.find("[AutoSolve] loaded index:"), std::string::npos);
    EXPECT_EQ(run.log.find("blind solve with"), std::string::npos);
}

TEST(AutoSolveWorker, EveryCropFailing) {
    // Twelve stars on a grid match no sky: every crop of both passes fails.
    ResetScript();
    WorkerRun run;
    Solve(run, StarImage(12), TW_INDEX_DIR);
    EXPECT_TRUE(run.done.load());
    EXPECT_EQ(run.result.outcome, 0);
    const std::string& reason = run.result.reason;
    // The reason kept is that of a crop of size 0.55. Either text is accepted, since such a crop
    // can fail for having too few stars or for finding no solution.
    EXPECT_TRUE(reason == "crop 0.550000 星池内星数不足" ||
                reason == "crop 0.550000 blind solve failed")
        << reason;
    // Over a 400 px width the limits are 0.5 x 3600 / 400 = 4.5 and 180 x 3600 / 400 = 1620
    // arcseconds per pixel.
    EXPECT_NE(
        run.log.find("[AutoSolve] FOV search range: 0.5-180.0 deg, scale 4.500-1620.000\"/px"),
        std::string::npos);
    EXPECT_EQ(run.log.find("pointing hint"), std::string::npos);
    EXPECT_NE(run.log.find("pass 1 band 0 crop"), std::string::npos);  // the 400000-quad pass
    // Without a pointing hint there are two passes, numbered 0 and 1; a hinted run would have a
    // third.
    EXPECT_EQ(run.log.find("pass 2 "), std::string::npos);
}

// The outcome picks the opening words: 0 and 1 are failures, 2 means pointing alone and 3 means
// pointing with distortion. The details that follow depend on which fields are filled in.
TEST(AutoSolveStatus, Lines) {
    struct Case {
        AutoSolveResult result;
        const char* status;
    };
    std::vector<Case> cases;
    cases.push_back({AutoSolveResult{}, "Auto Solve failed"});
    {
        // Outcome 1 shows the crop, the anchors and the model but no rms, as no fit was reached.
        AutoSolveResult r;
        r.outcome = 1;
        r.crop_fraction = 0.65;
        r.anchor_count = 4;
        r.model = "blind";
        r.reason = "blind solve 成功，但 anchor 过少";
        cases.push_back(
            {r,
             "Auto Solve failed: no stable anchor fit | crop=0.65 anchors=4 model=blind | "
             "blind solve 成功，但 anchor 过少"});
    }
    {
        // The rms values are cut to two decimals, 1.234 to 1.23, while the crop fraction is
        // written without trailing zeros.
        AutoSolveResult r;
        r.outcome = 2;
        r.crop_fraction = 0.5;
        r.anchor_count = 20;
        r.stage1_rms_px = 1.234;
        r.final_rms_px = 1.234;
        r.model = "pointing";
        r.reason = "refine: RMS 过大";
        cases.push_back({r,
                         "Auto Solve: Pointing OK, distortion skipped | crop=0.5 anchors=20 "
                         "stage1=1.23px final=1.23px model=pointing | refine: RMS 过大"});
    }
    {
        // With distortion solved the reason is dropped, and the fall-back note takes its place.
        // The number of stars added in stage 2 appears as well.
        AutoSolveResult r;
        r.outcome = 3;
        r.crop_fraction = 0.85;
        r.anchor_count = 24;
        r.stage1_rms_px = 0.5;
        r.stage2_added = 100;
        r.final_rms_px = 0.7;
        r.model = "poly3";
        r.fell_back = true;
        r.reason = "not shown once distortion is solved";
        cases.push_back({r,
                         "Auto Solve: Distortion OK | crop=0.85 anchors=24 stage1=0.50px "
                         "stage2+=100 final=0.70px model=poly3 | requested distortion model "
                         "failed, fell back to Poly3+Radial"});
    }
    {
        // Crop, anchors and rms values left at their defaults are omitted together with the
        // separator, so the model follows the opening words directly.
        AutoSolveResult r;
        r.outcome = 2;
        r.model = "radial3";
        cases.push_back({r, "Auto Solve: Pointing OK model=radial3"});
    }
    for (const Case& c : cases) EXPECT_EQ(BuildStatusMessage(c.result), c.status);
}

AutoSolveResult Candidate(int outcome, double finalRms, double stage1Rms, int anchors) {
    AutoSolveResult r;
    r.outcome = outcome;
    r.final_rms_px = finalRms;
    r.stage1_rms_px = stage1Rms;
    r.anchor_count = anchors;
    return r;
}

// Candidates are compared by outcome first, then final rms, then stage-1 rms, then anchor count. A
// later step counts when the earlier ones tie, and a full tie keeps the candidate already held.
TEST(AutoSolveBest, CandidateOrder) {
    struct Case {
        AutoSolveResult best;
        AutoSolveResult candidate;
        bool taken;
    };
    // A higher outcome wins whatever its rms: 3 at 5.0 px replaces 1. Within outcome 2, 0.9 px
    // beats 1.0 px although its stage-1 rms is worse. A gap of 0.0000005 px counts as a tie, so
    // there the stage-1 values 0.4 and 0.5 decide.
    const Case cases[] = {
        {AutoSolveResult{}, Candidate(1, 0, 0, 3), true},
        {Candidate(2, 1.0, 1.0, 10), Candidate(1, 0, 0, 30), false},
        {Candidate(1, 0, 0, 3), Candidate(3, 5.0, 1.0, 6), true},
        {Candidate(2, 1.0, 0.5, 10), Candidate(2, 0.9, 0.9, 10), true},
        {Candidate(2, 1.0, 0.5, 10), Candidate(2, 1.0000005, 0.4, 10), true},  // final rms tie
        {Candidate(2, 1.0, 0.5, 10), Candidate(2, 1.0, 0.5, 11), true},
        {Candidate(2, 1.0, 0.5, 10), Candidate(2, 1.0, 0.5, 10),
         false},  // full tie: the earlier stays
        {Candidate(1, 0, 0, 5), Candidate(1, 0, 0, 4), false},
        {Candidate(2, 0.8, 0.8, 12), Candidate(3, 1.1, 0.6, 24), true},
        // An earlier crop whose refinement failed keeps the slot when its
        // stage-1 rms beats the accepted pointing-only crop's final rms.
        {Candidate(2, 0.8, 0.8, 12), Candidate(2, 1.1, 0.6, 24), false},
    };
    for (const Case& c : cases) {
        // The offer may overwrite its first argument, so each case works on a copy and the
        // original stays available for the comparison below.
        AutoSolveResult best = c.best;
        EXPECT_EQ(OfferAutoSolveCandidate(best, c.candidate), c.taken)
            << c.candidate.outcome << " " << c.candidate.final_rms_px << " "
            << c.candidate.anchor_count;
        // The return value has to agree with what happened to the slot: it holds the candidate's
        // anchors after an acceptance and the old ones after a refusal.
        EXPECT_EQ(best.anchor_count, c.taken ? c.candidate.anchor_count : c.best.anchor_count);
    }
}

}  // namespace
