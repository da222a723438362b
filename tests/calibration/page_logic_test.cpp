// The calibration pages' logic without a window: frame layout, image source,
// guess, solving and its hand-off, the automatic tab's confirmations, the
// configuration fragment, the canvas geometry and the pick-and-match machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "astrometry/diduvu_astrometry.h"
#include "calibration_fixture.h"
#include "tests/support/image_bombs.h"
#include "tests/support/temp_folder.h"
#include "ui/calibration/automatic_tab_logic.h"
#include "ui/calibration/canvas_logic.h"
#include "ui/calibration/diduvu_persistence.h"
#include "ui/calibration/manual_page_logic.h"
#include "ui/calibration/page_text.h"
#include "ui/calibration/session_ranges.h"
#include "ui/calibration/solution_fragment.h"

namespace calibration_test {
namespace {

// Calls the logic of the manual and automatic calibration pages directly and checks the state and
// the texts it leaves. The page fixture gives a test a fresh page at a fixed time; LoadImage adds
// the star field and FillSession a ready session where one is needed. Scripted solvers and canned
// runners replace the real fits, so a test chooses the outcome. An automatic run still goes the
// real way: start, worker thread, join, collect. Steps within a test build on the page left by the
// steps before, so their order matters, while table tests that need independent rows make a page
// per row or reset what they changed.
constexpr double kPi = 3.141592653589793;

// A page with the scene's star field loaded and the catalogue at hand.
class PageTest : public CalibrationScene {
  protected:
    // The base scene comes first, then the page. The fixed time becomes the page's observation
    // time, so results do not depend on the day the test runs.
    void SetUp() override {
        CalibrationScene::SetUp();
        InitManualPage(state, GetBsc5Catalog(), 1710000000.0);
    }
    // A failed ASSERT in this helper leaves only the helper; the calling test goes on with a page
    // that has no image.
    void LoadImage() { ASSERT_TRUE(LoadImageFromFile(state, image_path, 1710000000.0)); }
    DidUvuState state;
};

TEST(PageText, CutsAtACharacterBoundary) {
    EXPECT_EQ(CutAtCharBoundary("abc", 5), "abc");
    // The text has five bytes, so a limit of 4 would keep two of the three bytes of the last
    // character. The whole character goes instead, leaving "ab".
    EXPECT_EQ(CutAtCharBoundary("ab中", 4), "ab");  // 中 is three bytes
    EXPECT_EQ(CutAtCharBoundary("ab中", 5), "ab中");
    // The same limit of 5 that kept the character above drops it here: the bound counts the
    // closing zero as well, so four bytes are left for text.
    EXPECT_EQ(FormatBounded(5, "%s", "ab中d"), "ab");
}

// The parts add up to the area given: 160 + 840 = 1000 across, and 571 + 25 + 4 = 600 down. In an
// area of 100 by 20 the fixed parts leave nothing over, and the remainder stops at 0 instead of
// turning negative.
TEST(PageFrame, LayoutNeverGoesNegative) {
    const PanelLayout wide = ComputePanelLayout(10.0f, 1000.0f, 600.0f, 4.0f);
    EXPECT_FLOAT_EQ(wide.left_width, 160.0f);
    EXPECT_FLOAT_EQ(wide.centre_width, 840.0f);
    EXPECT_FLOAT_EQ(wide.panel_height, 571.0f);
    EXPECT_FLOAT_EQ(wide.bottom_height, 25.0f);
    const PanelLayout tiny = ComputePanelLayout(10.0f, 100.0f, 20.0f, 4.0f);
    EXPECT_EQ(tiny.centre_width, 0.0f);
    EXPECT_EQ(tiny.panel_height, 0.0f);
}

TEST_F(PageTest, FirstDrawSetsCatalogueStatusAndModel) {
    EXPECT_EQ(state.status, "Catalog: 9096 stars");
    EXPECT_EQ(state.solution.distortion.type, DistortionPoly3Radial3);
    EXPECT_EQ(state.obs_time_unix, 1710000000.0);
    // Zoom is a factor, so 1.0 is shown as 100%. It is set here so that the text does not rest on
    // the page's initial zoom.
    state.zoom = 1.0f;
    EXPECT_EQ(BottomBarCounters(state), "Obs: 0  Matches: 0  Zoom: 100%");
}

TEST_F(PageTest, ImageLoadAndItsFailures) {
    EXPECT_FALSE(LoadImageFromFile(state, dir.File("missing.png"), 1.0));
    EXPECT_EQ(state.status, "Failed to load: " + dir.File("missing.png"));
    std::string error;
    // The setter takes only BGR pixels. A gray image is refused with a reason in the error text,
    // not converted.
    EXPECT_FALSE(
        SetDidUvuImageBgr(state, MakeSolidGuiImage(4, 4, GuiImageFormat::Gray8, 0, 0, 0), &error));
    EXPECT_EQ(error, "invalid BGR image");
    // Loaded after the failures, which shows that a failed load does not stop the page from taking
    // a good picture. From the file the page keeps a gray and a colour copy.
    LoadImage();
    EXPECT_EQ(state.width, kWidth);
    EXPECT_EQ(state.image_gray.Format(), GuiImageFormat::Gray8);
    EXPECT_EQ(state.image_rgb.Format(), GuiImageFormat::Rgb24);
    // Both flags are requests to the drawing code; FitView clears fit_view once it has fitted the
    // picture.
    EXPECT_TRUE(state.texture_dirty && state.fit_view);
    // 0 stands for an unknown image time: a picture opened from a file brings none.
    EXPECT_EQ(state.timestamp_unix, 0.0);
}

TEST_F(PageTest, SeedingRotatesThePointingWithTheSkyWhenBothTimesAreKnown) {
    AddRuntimeCamera();
    CamCfg& camera = cfg.cameras[0];
    camera.embeddedCalibration.solved = true;
    camera.embeddedCalibration.solution = ConvergedSolution();
    const double ref = camera.embeddedCalibration.solution.pointing.ref_time_unix;
    // Seeding can rotate the pointing only when it knows both the solution's reference time and
    // the image's time, here one hour apart.
    state.timestamp_unix = ref + 3600.0;
    SeedFromActiveCalibration(state, Env());
    EXPECT_TRUE(state.has_initial_guess);
    EXPECT_FALSE(state.solution.converged);
    // A fixed camera sees right ascension grow with sidereal time: the hour adds about 15.04
    // degrees to the stored 1.25 rad. The 4 pi keep the argument of fmod positive, because fmod
    // keeps the sign and a negative result would lie outside 0 to 2 pi.
    const double expected =
        std::fmod(GMST(UnixToJD(ref + 3600.0)) + 1.25 - GMST(UnixToJD(ref)) + 4 * kPi, 2 * kPi);
    EXPECT_NEAR(state.solution.pointing.ra0_rad, expected, 1e-12);
    // The reference time moves along with the right ascension. If only one of them changed, the
    // next rotation would count the hour twice or not at all.
    EXPECT_EQ(state.solution.pointing.ref_time_unix, ref + 3600.0);
    EXPECT_EQ(state.status, "Inherited active calibration (distortion + pointing, time-rotated)");
    EXPECT_FALSE(state.catalog_stars.empty());

    // Seeding happens only once: a guess now exists.
    state.solution.pointing.ra0_rad = 0.1;
    SeedFromActiveCalibration(state, Env());
    EXPECT_EQ(state.solution.pointing.ra0_rad, 0.1);
}

TEST_F(PageTest, CaptureWithoutFrameSaysSoAndStillSeeds) {
    AddRuntimeCamera();
    cfg.cameras[0].embeddedCalibration.solved = true;
    cfg.cameras[0].embeddedCalibration.solution = ConvergedSolution();
    // An empty image is a capture that brought no frame. The image time stays unknown, so the seed
    // cannot rotate the pointing and its message has to say so.
    ApplyCapturedFrame(state, Env(), GuiImage());
    // The seed's message replaces the capture's.
    EXPECT_TRUE(state.has_initial_guess);
    EXPECT_NE(state.status.find("image time unknown"), std::string::npos) << state.status;
}

TEST_F(PageTest, FromDbOffersTheNewestHundredNewestFirst) {
    for (int i = 0; i < 150; ++i) {
        Simd::Motion::Meteor meteor;
        meteor.camid = camera_id;
        meteor.eventTime = 1700000000.0 + 60.0 * i;
        // Only odd entries get a picture. The newest, number 149, is odd, so the detection picked
        // below can be loaded, while entries without a picture still count in the list.
        meteor.picture = i % 2 ? image_path : std::string();
        db->storage.insert(meteor);
    }
    // The time given lies after all the entries, so only the size limit cuts the list: of 0 to 149
    // the entries 149 down to 50 remain.
    const auto rows = LatestDetections(*db, 1800000000.0, kDetectionListSize);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front()->eventTime, 1700000000.0 + 60.0 * 149);
    EXPECT_EQ(rows.back()->eventTime, 1700000000.0 + 60.0 * 50);
    AddRuntimeCamera();
    // An index that fits no camera here. Picking a detection has to move it to the entry whose id
    // the detection carries.
    state.camera_index = 3;
    ASSERT_TRUE(PickDetection(state, Env(), *rows.front()));
    // The event's time becomes both image time and observation time, so a seed or a guess made
    // afterwards works for that moment.
    EXPECT_EQ(state.timestamp_unix, rows.front()->eventTime);
    EXPECT_EQ(state.obs_time_unix, rows.front()->eventTime);
    EXPECT_EQ(state.camera_index, 0);
    EXPECT_NE(DetectionLabel(*rows.front()).find("Cam" + std::to_string(camera_id) + " | "),
              std::string::npos);
}

TEST_F(PageTest, GuessWithoutImageKeepsTheScaleAndAFailedRowWriteIsShown) {
    AddRuntimeCamera();
    CalibrationPageEnv env = Env();
    // Replaces the write of the camera row by one that fails, to show that the exception ends in
    // the status line and does not leave the action.
    env.store_camera = [](const CamCfg&) { throw std::runtime_error("disk I/O error"); };
    // With width 0 a scale cannot be worked out from the field of view. The odd value 42 shows
    // that the old scale is left alone rather than divided by zero.
    state.solution.pointing.scale_x = state.solution.pointing.scale_y = 42.0;
    state.az_deg = 120.0;
    state.el_deg = 60.0;
    ApplyInitialGuess(state, env);  // width is 0
    EXPECT_EQ(state.solution.pointing.scale_x, 42.0);
    EXPECT_TRUE(std::isfinite(state.solution.pointing.ra0_rad));
    EXPECT_TRUE(state.has_initial_guess);
    EXPECT_EQ(cfg.cameras[0].azimuthDeg, 120.0);  // memory updated before the write
    EXPECT_EQ(state.status, "UpdateCamera: disk I/O error");
    // The grid of such a model stays empty instead of running away.
    EXPECT_TRUE(BuildGridSegments(state, 0, 0).empty());
}

TEST_F(PageTest, GuessWithAnImageLoadsStarsAroundThePointing) {
    LoadImage();
    state.fov_horiz_deg = 60.0;
    state.el_deg = 60.0;
    ApplyInitialGuess(state, Env());
    // The scale is in arcseconds per pixel: the field of view in degrees times 3600, spread over
    // the image's width.
    EXPECT_NEAR(state.solution.pointing.scale_x, 60.0 * 3600.0 / kWidth, 1e-9);
    EXPECT_FALSE(state.catalog_stars.empty());
    EXPECT_EQ(state.status.rfind("Guess applied: Az=0.0 El=60.0", 0), 0u) << state.status;
    // A field of 0 gives no new scale, so the one from before stays, but the stars loaded around
    // the pointing are dropped.
    state.fov_horiz_deg = 0.0;
    ApplyInitialGuess(state, Env());
    EXPECT_TRUE(state.catalog_stars.empty());
    EXPECT_NEAR(state.solution.pointing.scale_x, 60.0 * 3600.0 / kWidth, 1e-9);
}

TEST_F(PageTest, LoadFovStarsRefusesRightAscensionZero) {
    state.has_initial_guess = true;
    // Exactly 0 counts as not set here, even though has_initial_guess says that there is a guess.
    state.solution.pointing.ra0_rad = 0.0;
    LoadFovStars(state);
    EXPECT_EQ(state.status, "Need catalog and initial RA/Dec guess");
}

TEST(PageClock, FieldsAreClamped) {
    const double t = 1710000000.0;
    std::time_t whole = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&whole, &local);
    // The clock is the local one: hour 25 becomes 23, minute -5 becomes 0 and second 70 becomes
    // 59. Values are held at their limit and not carried over, so the day stays. Converting back
    // with localtime_r spares the test from assuming a time zone.
    const double clamped = ApplyClock(t, 25, -5, 70);
    std::time_t back = static_cast<std::time_t>(clamped);
    std::tm out{};
    localtime_r(&back, &out);
    EXPECT_EQ(out.tm_hour, 23);
    EXPECT_EQ(out.tm_min, 0);
    EXPECT_EQ(out.tm_sec, 59);
    EXPECT_EQ(out.tm_mday, local.tm_mday);
}

// What a guess or catalogue input keeps of a typed value: the session file
// carries it, so it stays where the import takes it.
TEST(SessionRanges, InputsKeepWhatIsTypedInsideTheirRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Case {
        const char* name;
        const InputRange& range;
        double typed, previous, kept;
    };
    // Three rules meet in this table. Fields of view and cones are capped at the top, but 0, a
    // negative value or NaN keeps the previous one. Azimuths wrap, 400 to 40 and -10 to 350, and
    // an endless one keeps the previous. Elevations and magnitudes are held at the nearer end,
    // even for infinity. The azimuth of -1e-14 is the delicate one: 360 - 1e-14 rounds to exactly
    // 360 in a double, which is outside the range and has to become 0.
    const Case cases[] = {
        {"field of view inside", kGuessFovRangeDeg, 0.5, 50.0, 0.5},
        {"field of view of the whole horizon", kGuessFovRangeDeg, 360.0, 50.0, 360.0},
        {"field of view beyond it", kGuessFovRangeDeg, 400.0, 50.0, 360.0},
        {"endless field of view", kGuessFovRangeDeg, inf, 50.0, 360.0},
        {"field of view 0", kGuessFovRangeDeg, 0.0, 50.0, 50.0},
        {"negative field of view", kGuessFovRangeDeg, -5.0, 50.0, 50.0},
        {"field of view not a number", kGuessFovRangeDeg, nan, 50.0, 50.0},
        {"azimuth 400", kGuessAzimuthRangeDeg, 400.0, 10.0, 40.0},
        {"azimuth -10", kGuessAzimuthRangeDeg, -10.0, 10.0, 350.0},
        {"azimuth 360", kGuessAzimuthRangeDeg, 360.0, 10.0, 0.0},
        {"azimuth a hair below 0", kGuessAzimuthRangeDeg, -1e-14, 10.0, 0.0},
        {"azimuth two turns on", kGuessAzimuthRangeDeg, 720.5, 10.0, 0.5},
        {"endless azimuth", kGuessAzimuthRangeDeg, inf, 10.0, 10.0},
        {"elevation beyond the zenith", kGuessElevationRangeDeg, 91.0, 45.0, 90.0},
        {"elevation below the nadir", kGuessElevationRangeDeg, -100.0, 45.0, -90.0},
        {"endless elevation", kGuessElevationRangeDeg, -inf, 45.0, -90.0},
        {"elevation not a number", kGuessElevationRangeDeg, nan, 45.0, 45.0},
        {"magnitude beyond any star's", kCatalogMagnitudeRange, 40.0, 6.5, 30.0},
        {"magnitude above any star's", kCatalogMagnitudeRange, -40.0, 6.5, -30.0},
        {"cone of 0", kCatalogRadiusRangeDeg, 0.0, 40.0, 40.0},
        {"cone beyond the whole sky", kCatalogRadiusRangeDeg, 200.0, 40.0, 180.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double kept = c.range.Keep(c.typed, c.previous);
        EXPECT_EQ(kept, c.kept);
        // Whatever Keep returns must be taken again by the range, otherwise an exported session
        // could not be imported.
        EXPECT_TRUE(c.range.Contains(kept));
        EXPECT_TRUE(c.range.Accepts(kept));
    }
}

// The guess the page fills in itself, from the camera's configuration or
// from a solution, stays inside the ranges too.
TEST_F(PageTest, GuessFilledFromTheCameraOrASolutionStaysInRange) {
    AddRuntimeCamera();
    cfg.cameras[0].fovHorizDeg = 0.0;  // not known
    cfg.cameras[0].azimuthDeg = -10.0;
    cfg.cameras[0].elevationDeg = 100.0;
    std::int32_t remembered = -2;
    // The camera's values pass through the same ranges as typed ones: an unknown field of 0
    // becomes 90, azimuth -10 wraps to 350 and elevation 100 stops at 90.
    RefreshGuessInputs(state, Env(), remembered);
    EXPECT_EQ(state.fov_horiz_deg, 90.0);
    EXPECT_EQ(state.az_deg, 350.0);
    EXPECT_EQ(state.el_deg, 90.0);

    FillSession(state, image_path);
    state.solution.pointing.scale_x = 5000.0;  // 444 degrees over the image's width
    // Here the field is derived from the solution, as scale times width divided by 3600. The
    // result of 444 is capped at 360, as if it had been typed.
    ASSERT_TRUE(RefreshGuessFromSolution(state, Env()));
    EXPECT_EQ(state.fov_horiz_deg, 360.0);
    EXPECT_TRUE(kGuessAzimuthRangeDeg.Contains(state.az_deg));
    EXPECT_TRUE(kGuessElevationRangeDeg.Contains(state.el_deg));
}

TEST_F(PageTest, UpdateTimeOnlyStartsMatchingAfreshAndKeepsTheSolution) {
    FillSession(state, image_path);
    state.has_initial_guess = true;
    // A selection and a pending pick are set up on purpose, since they name observations that the
    // time update removes.
    state.selected_obs_id = 3;
    state.pick_mode = kPickPending;
    const PlatePointingModel kept = state.solution.pointing;
    ASSERT_TRUE(CanUpdateTimeOnly(state));
    UpdateTimeOnly(state, Env());
    EXPECT_TRUE(state.observations.empty() && state.matches.empty() && state.residuals.empty());
    // Numbering starts over here, unlike in ClearAllObservations, which goes on counting.
    EXPECT_EQ(state.next_obs_id, 1);
    EXPECT_EQ(state.pick_mode, kPickIdle);
    EXPECT_EQ(state.solution.pointing.ra0_rad, kept.ra0_rad);
    EXPECT_EQ(state.status.rfind("Time updated, ", 0), 0u);
}

// A solver whose answers the test sets.
class ScriptedSolver : public PageSolver {
  public:
    // All answers start as success, so a test turns off only the one it is about.
    bool pointing_ok = true, distortion_ok = true, residuals_ok = true, photometry_ok = true;
    std::string error;
    // A refusal returns before the state is touched. A success leaves values that are easy to
    // recognise, with 0.5 px here against 0.25 px from the distortion fit, so a test can tell
    // which of the two ran.
    bool SolvePointingOnly(DidUvuState& s, double, double) override {
        if (!pointing_ok) return false;
        s.solution.pointing.ra0_rad = 2.0;
        s.solution.rms_px = 0.5;
        s.solution.converged = true;
        return true;
    }
    bool RefinePointingAndDistortion(DidUvuState& s, double, double) override {
        if (!distortion_ok) return false;
        s.solution.rms_px = 0.25;
        s.solution.converged = true;
        return true;
    }
    bool ComputeResiduals(DidUvuState& s, double, double) override {
        // The list is filled, one entry per match, before the answer is given, so a reported
        // failure still leaves residuals behind.
        s.residuals.assign(s.matches.size(), ResidualSample{0, 0, 0, 0});
        return residuals_ok;
    }
    bool SolvePhotometry(DidUvuState&, double, double) override { return photometry_ok; }
    std::string LastError() const override { return error; }
};

TEST_F(PageTest, FailedFitsRestoreThePreviousSolution) {
    FillSession(state, image_path);
    // A model other than the Poly3Radial3 that a distortion fit ends with. If the action switched
    // the type and did not switch it back on failure, it would show.
    state.solution.distortion.type = DistortionRadial3;
    state.solution.distortion.params = {0.125};
    state.solution.distortion.params_fwd_x = {0.125};
    const PlateCalibSolution before = state.solution;
    ScriptedSolver solver;
    solver.pointing_ok = false;
    solver.error = "too few matches";
    SolvePointingAction(state, Env(), solver);
    EXPECT_EQ(state.solution.distortion.params, before.distortion.params);
    EXPECT_EQ(state.status, "Pointing solve failed — restored previous solution: too few matches");
    solver.distortion_ok = false;
    // With no text from the solver the status ends after "solution", without a colon and an empty
    // tail.
    solver.error.clear();
    SolveDistortionAction(state, Env(), solver);
    EXPECT_EQ(state.solution.distortion.type, DistortionRadial3);
    EXPECT_EQ(state.solution.distortion.params_fwd_x, before.distortion.params_fwd_x);
    EXPECT_EQ(state.status, "Distortion solve failed — restored previous solution");
}

TEST_F(PageTest, DistortionFitStatusNamesTheFirstFailure) {
    struct Case {
        bool residuals_ok, photometry_ok;
        const char* status_prefix;
    };
    // The fit itself succeeds in all the rows; what fails is a step after it. That is why the new
    // fit stays and the result window opens even with a failure in the status. An empty solver
    // text reads "unknown error" here.
    const Case cases[] = {{false, true, "Residual calculation failed: unknown error"},
                          {true, false, "Photometry solve failed: unknown error"},
                          {true, true, "Distortion OK! RMS=0.25 px"}};
    for (const Case& c : cases) {
        // A page per row, because the status, the popup flag and the fit would otherwise carry
        // over.
        DidUvuState page;
        FillSession(page, image_path);
        ScriptedSolver solver;
        solver.residuals_ok = c.residuals_ok;
        solver.photometry_ok = c.photometry_ok;
        SolveDistortionAction(page, Env(), solver);
        EXPECT_EQ(page.status.rfind(c.status_prefix, 0), 0u) << page.status;
        EXPECT_EQ(page.solution.rms_px, 0.25);  // the new fit stays
        EXPECT_TRUE(page.open_solution_popup);
        EXPECT_EQ(page.solution.distortion.type, DistortionPoly3Radial3);
    }
}

TEST_F(PageTest, AutoSolveChecksAndHints) {
    // The checks are met one after another: first the image, then the index folder, then the
    // solver. An earlier obstacle has to be removed before the next message can appear.
    AutoSolveArgs args;
    DidUvuSolverRegistry::Entry entry;
    EXPECT_FALSE(BuildAutoSolveArgs(state, Env(), &entry, args));
    EXPECT_EQ(state.status, "Load an image first");
    LoadImage();
    state.catalog_loaded = false;
    SetIndexPath(state, "");
    // Setting the path alone must not open the section; only the refused solve does that.
    EXPECT_FALSE(state.open_catalog_section);
    EXPECT_FALSE(BuildAutoSolveArgs(state, Env(), &entry, args));
    EXPECT_EQ(state.status, "Set index folder path in Catalog section");
    EXPECT_TRUE(state.open_catalog_section) << "the section that sets it opens";
    state.catalog_loaded = true;
    SetIndexPath(state, "/index");
    // A null entry means that no solver is registered. The solve is refused with a message.
    EXPECT_FALSE(BuildAutoSolveArgs(state, Env(), nullptr, args));
    EXPECT_EQ(state.status, "Calibration solver plugin unavailable");

    struct Case {
        const char* name;
        double camera_fov;
        double remembered;  // 0: none
        double az, el;
        double fov_hint, az_hint, el_hint;
    };
    // Azimuth 0 with elevation 45 is the untouched guess and is sent as -1000, meaning no hint; a
    // typed azimuth of 10 sends both angles. A camera field of 3 or 179 degrees is no usable hint
    // and becomes 0, which leaves the field open. When the camera has none, the field remembered
    // from an earlier solve is used.
    const Case cases[] = {
        {"untouched guess", 60.0, 0.0, 0.0, 45.0, 60.0, -1000.0, -1000.0},
        {"typed guess", 60.0, 0.0, 10.0, 45.0, 60.0, 10.0, 45.0},
        {"hint too narrow", 3.0, 0.0, 0.0, 45.0, 0.0, -1000.0, -1000.0},
        {"hint too wide", 179.0, 0.0, 0.0, 45.0, 0.0, -1000.0, -1000.0},
        {"remembered field", 0.0, 33.0, 0.0, 45.0, 33.0, -1000.0, -1000.0},
    };
    AddRuntimeCamera();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.cameras[0].fovHorizDeg = c.camera_fov;
        // Cleared for each row, otherwise a field remembered in one row would serve as the hint in
        // the next.
        state.auto_fov_by_camera.clear();
        if (c.remembered > 0) state.auto_fov_by_camera[camera_id] = c.remembered;
        state.az_deg = c.az;
        state.el_deg = c.el;
        ASSERT_TRUE(BuildAutoSolveArgs(state, Env(), &entry, args));
        EXPECT_EQ(args.fov_horiz_deg, c.fov_hint);
        EXPECT_EQ(args.az_deg, c.az_hint);
        EXPECT_EQ(args.el_deg, c.el_hint);
        EXPECT_EQ(args.camera_id, camera_id);
        EXPECT_EQ(args.requested.type, DistortionPoly3Radial3);
        EXPECT_EQ(args.index_dir, "/index");
    }
}

// Runs the solve's thread with a canned result.
AutoSolveRunner CannedRunner(bool success, int camera_id) {
    // The captures are copies because the runner is called on the solve's thread, after this
    // function has returned.
    return [success, camera_id](AutoSolveResult& result, std::atomic<bool>& done, AutoSolveArgs,
                                DidUvuSolverRegistry::Entry, std::string, AutoSolveControl) {
        result = AutoSolveResult{};
        result.camera_id = camera_id;
        result.status = success ? "Auto Solve OK" : "";
        // A failure leaves the status empty and gives only a reason, so the page has to fall back
        // on the reason.
        result.reason = success ? "" : "no index files";
        result.has_solution = result.ok = success;
        // Solution and observations are filled in for a failure too. A collect that copied them
        // regardless of the outcome would be caught by the test.
        result.solution = ConvergedSolution();
        result.observations.resize(2);
        result.next_obs_id = 3;
        result.fov_horiz_deg = 38.0;
        result.center_az_deg = 100.0;
        result.center_alt_deg = 50.0;
        // Stored last: whoever sees done as true may read the result at once.
        done.store(true);
    };
}

TEST(AutoSolve, IndexFolderDefaultsToOneHoldingIndexFiles) {
    tw::test::TempFolder folder;
    // The folder is filled step by step, and the check is repeated after each kind of entry. A
    // .fits file with another name and a directory called like an index file do not count; one
    // regular index file is enough.
    EXPECT_EQ(DefaultIndexFolder(folder.PathString()), "") << "empty";
    std::ofstream(folder.File("readme.fits")) << "x";
    std::filesystem::create_directory(folder / "index-4107.fits");
    EXPECT_EQ(DefaultIndexFolder(folder.PathString()), "") << "no index file, a folder so named";
    std::ofstream(folder.File("index-4108.fits")) << "x";
    EXPECT_EQ(DefaultIndexFolder(folder.PathString()), folder.PathString());
    EXPECT_EQ(DefaultIndexFolder(folder.File("missing")), "");
    EXPECT_EQ(DefaultIndexFolder(""), "");
}

TEST(AutoSolve, FitsWaitForAnImageAndForARunningSolve) {
    struct Case {
        const char* name;
        bool image, running;
        bool auto_solve, fits;
        const char* reason;
    };
    const Case cases[] = {
        {"no image", false, false, false, false, "Load an image first"},
        {"an image", true, false, true, true, nullptr},
        {"a solve runs", true, true, false, false, "Auto Solve is running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SolveButtons buttons = SolveButtonsState(c.image, c.running);
        EXPECT_EQ(buttons.auto_solve, c.auto_solve);
        EXPECT_EQ(buttons.fits, c.fits);
        // A null reason is turned into empty text on both sides, so a button that may be pressed
        // needs no text to compare.
        EXPECT_STREQ(buttons.reason ? buttons.reason : "", c.reason ? c.reason : "");
    }
}

// The view, reset and export buttons wait for something to act on: an image,
// or what a calibration loaded without one brought.
TEST_F(PageTest, ViewResetAndExportButtonsWaitForSomethingToActOn) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and get
        // the image path as an argument.
        void (*prepare)(DidUvuState&, const std::string& image_path);
        bool matched_stars, solution, reset_solution, reset_view, export_session;
    };
    // Showing stars and solution works with an image or with a loaded calibration, while resetting
    // the view and exporting need an image. A guess alone enables only the reset of the solution.
    // A running solve blocks that one button and leaves the others.
    const Case cases[] = {
        {"a fresh page", [](DidUvuState&, const std::string&) {}, false, false, false, false,
         false},
        {"an image",
         [](DidUvuState& s, const std::string& path) {
             ASSERT_TRUE(LoadImageFromFile(s, path, 1710000000.0));
         },
         true, true, true, true, true},
        {"a stored calibration loaded without an image",
         [](DidUvuState& s, const std::string& path) {
             FillSession(s, path);
             s.has_initial_guess = true;
         },
         true, true, true, false, false},
        {"a guess applied without an image",
         [](DidUvuState& s, const std::string&) {
             s.has_initial_guess = true;
             s.catalog_stars.resize(3);
         },
         false, false, true, false, false},
        {"an image while Auto Solve runs",
         [](DidUvuState& s, const std::string& path) {
             ASSERT_TRUE(LoadImageFromFile(s, path, 1710000000.0));
             s.auto_solve_running.store(true);
         },
         true, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DidUvuState page;
        InitManualPage(page, GetBsc5Catalog(), 1710000000.0);
        c.prepare(page, image_path);
        const ViewButtons buttons = ViewButtonsState(page);
        const std::pair<ButtonState, bool> states[] = {
            {buttons.matched_stars, c.matched_stars},   {buttons.solution, c.solution},
            {buttons.reset_solution, c.reset_solution}, {buttons.reset_view, c.reset_view},
            {buttons.export_session, c.export_session},
        };
        // The name state here is a button's state and hides the fixture's page.
        for (const auto& [state, enabled] : states) {
            EXPECT_EQ(state.enabled, enabled);
            // A button that cannot be pressed says why.
            EXPECT_EQ(state.reason == nullptr, enabled);
        }
        // One row raised the flag with no thread behind it, so it is lowered again before the page
        // goes away.
        page.auto_solve_running.store(false);
    }
}

TEST_F(PageTest, CollectingAutoSolveCopiesASuccessAndOnlyTheStatusOfAFailure) {
    LoadImage();
    StartAutoSolve(state, AutoSolveArgs{}, {}, "{}", CannedRunner(false, -1));
    // The flag covers the time until the result is collected, not just the worker's run, so this
    // holds even if the canned runner has already finished.
    EXPECT_TRUE(state.auto_solve_running.load());
    // Joining here makes sure that the result is complete. Collecting then has to cope with a
    // thread that is already joined.
    state.auto_solve_thread.join();
    CollectAutoSolve(state, Env());
    EXPECT_FALSE(state.auto_solve_running.load());
    EXPECT_EQ(state.status, "no index files");
    EXPECT_TRUE(state.observations.empty());

    const CamCfg untouched = cfg.cameras[0];
    StartAutoSolve(state, AutoSolveArgs{}, {}, "{}", CannedRunner(true, -1));
    state.auto_solve_thread.join();
    CollectAutoSolve(state, Env());
    EXPECT_EQ(state.status, "Auto Solve OK");
    EXPECT_EQ(state.observations.size(), 2u);
    EXPECT_EQ(state.next_obs_id, 3);
    EXPECT_TRUE(state.has_initial_guess);
    // Camera -1 matches no configured camera. The solved field is still remembered under that id,
    // but the configuration stays as it was.
    EXPECT_EQ(state.auto_fov_by_camera.at(-1), 38.0);
    EXPECT_EQ(cfg.cameras[0].azimuthDeg, untouched.azimuthDeg);

    CalibrationPageEnv env = Env();
    env.store_camera = [](const CamCfg&) { throw std::runtime_error("locked"); };
    StartAutoSolve(state, AutoSolveArgs{}, {}, "{}", CannedRunner(true, camera_id));
    state.auto_solve_thread.join();
    CollectAutoSolve(state, env);
    // With a real camera id the configuration in memory is updated before the write is tried, so
    // it holds the solved field although the row could not be stored. The failure replaces the
    // success text.
    EXPECT_EQ(cfg.cameras[0].fovHorizDeg, state.fov_horiz_deg);
    EXPECT_EQ(state.status, "UpdateCamera: locked");
}

// Runs the solve's thread until it is cancelled, telling the page's
// progress record it is in the search meanwhile.
void UntilCancelled(AutoSolveResult& result, std::atomic<bool>& done, AutoSolveArgs,
                    DidUvuSolverRegistry::Entry, std::string, AutoSolveControl control) {
    // control points at the page's own progress record and cancel flag, which the test's thread
    // reads and sets while this loop runs.
    control.progress->SetTotal(32);
    control.progress->SetWaitingFor(0, 1, 2);
    // The counts come last. A test waits for the running count to leave 0 and then reads pass,
    // band and crop, which have to be there by then.
    control.progress->SetCounts(9, 4);
    while (!control.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    control.progress->Stop();
    result.status = "Auto Solve failed | cancelled";
    done.store(true);
}

TEST_F(PageTest, ShutdownCancelsAndJoinsARunningSolve) {
    LoadImage();
    StartAutoSolve(state, AutoSolveArgs{}, {}, "{}", UntilCancelled);
    // The runner loops until it is cancelled, so this returns only if the call sets the flag
    // before it joins. A std::thread destroyed while still joinable would end the program.
    CancelAndJoinAutoSolve(state);
    EXPECT_FALSE(state.auto_solve_thread.joinable());
    EXPECT_TRUE(state.auto_solve_done.load());
}

TEST_F(PageTest, CancelStopsARunningSolveAndSaysSo) {
    LoadImage();
    state.status = "old";
    // With nothing running, neither the status nor the cancel flag may change; a flag left set
    // would be waiting for the next run.
    CancelAutoSolve(state);
    EXPECT_EQ(state.status, "old") << "nothing runs";
    EXPECT_FALSE(state.auto_solve_cancel.load());

    StartAutoSolve(state, AutoSolveArgs{}, {}, "{}", UntilCancelled);
    while (state.auto_solve_progress.Read().running == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const AutoSolveProgress::Snapshot at = state.auto_solve_progress.Read();
    // The record counts from 0 and the text from 1, so 0, 1, 2 is shown as pass 1, band 2, crop 3.
    EXPECT_EQ(DescribeAutoSolveProgress(at, false).stage, "Pass 1, scale band 2, crop 3");
    CancelAutoSolve(state);
    EXPECT_EQ(state.status, "Cancelling Auto Solve...");
    state.auto_solve_thread.join();
    CollectAutoSolve(state, Env());
    EXPECT_FALSE(state.auto_solve_running.load());
    // The page puts its own words in place of the runner's "Auto Solve failed | cancelled": a
    // cancel asked for is not shown as a failure.
    EXPECT_EQ(state.status, "Auto Solve cancelled");

    // The next run starts uncancelled, with a fresh record.
    StartAutoSolve(state, AutoSolveArgs{}, {}, "{}", CannedRunner(false, -1));
    state.auto_solve_thread.join();
    CollectAutoSolve(state, Env());
    EXPECT_EQ(state.status, "no index files");
}

TEST_F(PageTest, ResetSolutionLeavesARunningSolvesResultAlone) {
    FillSession(state, image_path);
    state.has_initial_guess = true;
    state.auto_solve_result.status = "owned by the worker";
    // Only the flag is raised. While it is set the result belongs to the worker's thread, and a
    // reset that cleared it would race with the worker's writes. Once the flag is down the same
    // call clears the result too.
    state.auto_solve_running.store(true);
    ResetSolution(state);
    EXPECT_EQ(state.auto_solve_result.status, "owned by the worker");
    EXPECT_TRUE(state.observations.empty() && state.catalog_stars.empty());
    EXPECT_EQ(state.solution.distortion.type, DistortionPoly3Radial3);
    EXPECT_FALSE(state.has_initial_guess);
    EXPECT_EQ(state.status, "Solve state reset");
    state.auto_solve_running.store(false);
    ResetSolution(state);
    EXPECT_EQ(state.auto_solve_result.status, "");
}

TEST_F(PageTest, ResetViewNeedsAnImage) {
    ResetView(state);
    EXPECT_EQ(state.status, "Load an image first");
    EXPECT_FALSE(state.fit_view);
}

TEST(AutoSolveProgressText, SaysWhereTheSearchStandsAndForHowLong) {
    struct Case {
        const char* name;
        AutoSolveProgress::Snapshot at;
        bool cancelling;
        const char* stage;
        const char* attempts;
        const char* elapsed;
    };
    // A snapshot holds pass, scale band, crop, attempts done, total, running and seconds.
    // Positions count from 0, so {1, 0, 7} reads pass 2, band 1, crop 8; -1 means no place in the
    // search. Without a place, a total of 0 means that stars are being measured, and 64 of 64 done
    // that the solution is being refined. Cancelling replaces the stage but keeps the counts.
    // Seconds are cut, not rounded: 4.7 gives 0:04 and 1325 gives 22:05.
    const Case cases[] = {
        {"stars measured",
         {-1, -1, -1, 0, 0, 0, 4.7},
         false,
         "Measuring the image's stars...",
         "",
         "Elapsed 0:04"},
        {"in the search",
         {1, 0, 7, 40, 64, 8, 83.2},
         false,
         "Pass 2, scale band 1, crop 8",
         "Attempts: 40 of 64 done, 8 running",
         "Elapsed 1:23"},
        {"after the search",
         {-1, -1, -1, 64, 64, 0, 1325.0},
         false,
         "Refining the solution...",
         "",
         "Elapsed 22:05"},
        {"cancelled",
         {0, 2, 1, 3, 32, 4, 9.0},
         true,
         "Cancelling...",
         "Attempts: 3 of 32 done, 4 running",
         "Elapsed 0:09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AutoSolveProgressText text = DescribeAutoSolveProgress(c.at, c.cancelling);
        EXPECT_EQ(text.stage, c.stage);
        EXPECT_EQ(text.attempts, c.attempts);
        EXPECT_EQ(text.elapsed, c.elapsed);
    }
}

TEST_F(PageTest, SaveNotifiesOnlyAfterASuccessfulSave) {
    FillSession(state, image_path);
    CalibrationStore store;
    std::vector<int> notified;
    auto notify = [&](int id) { notified.push_back(id); };
    SaveAction(state, camera_id, &store, repository.get(), notify);
    // Saving the same page again counts as a save of its own, so a second notice goes out.
    SaveAction(state, camera_id, &store, repository.get(), notify);
    EXPECT_EQ(notified, (std::vector<int>{camera_id, camera_id}));
    EXPECT_EQ(state.status, "Saved calibration");
    // Only a converged solution may be saved. The refusal must not reach the callback, as there
    // would be no new calibration to act on.
    state.solution.converged = false;
    SaveAction(state, camera_id, &store, repository.get(), notify);
    EXPECT_EQ(notified.size(), 2u);
    EXPECT_EQ(state.status, "Save failed: no converged solution");
}

// A PNG whose header declares `width` x `height` pixels and that holds none.
std::string PngHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height) {
    // A real 2 x 2 picture supplies a well-formed start. The first 33 bytes are the 8-byte
    // signature and the 25-byte IHDR chunk, so nothing of the pixel data is kept.
    const GuiImage tiny = MakeSolidGuiImage(2, 2, GuiImageFormat::Gray8, 0, 0, 0);
    EXPECT_TRUE(SaveGuiImage(path, tiny, SimdImageFilePng, 1, nullptr));
    std::vector<char> bytes(33);
    std::ifstream(path, std::ios::binary).read(bytes.data(), 33);
    // PNG stores width at byte 16 and height at byte 20, highest byte first: 10001 is written as
    // 00 00 27 11. The chunk's checksum is not recomputed.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), 33);
    return path;
}

// More pixels than a camera takes are refused from the header, before
// anything is decoded; within the limit, the picture is decoded as before.
TEST_F(PageTest, APictureLargerThanACameraTakesIsRefusedFromItsHeader) {
    const std::string bomb = dir.File("bomb.jpg");
    {
        const std::vector<std::uint8_t> bytes = tw::test::ForgedProgressiveJpeg(16000, 16000);
        // Shows that the size of the file says nothing about the picture: under 1000 bytes declare
        // 256 million pixels.
        ASSERT_LT(bytes.size(), 1000u);
        std::ofstream(bomb, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    // The limit is inclusive: 10000 x 10000 is exactly 100 megapixels and goes on to the decoder,
    // while 10001 x 10000 has 10000 pixels too many and is refused.
    const struct {
        const char* name;
        std::string path;
        std::string status;
    } cases[] = {
        {"16000 x 16000 JPEG of under a kilobyte", bomb,
         "Picture too large: " + bomb + " is 16000 x 16000 pixels, at most 100 megapixels"},
        {"10001 x 10000 PNG", PngHeaderOnly(dir.File("over.png"), 10001, 10000),
         "Picture too large: " + dir.File("over.png") +
             " is 10001 x 10000 pixels, at most 100 megapixels"},
        // Within the limit the decoder is asked, and finds no pixels.
        {"10000 x 10000 PNG without its pixels", PngHeaderOnly(dir.File("at.png"), 10000, 10000),
         "Failed to load: " + dir.File("at.png")},
        {"the star field", image_path, "Loaded: " + image_path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DidUvuState page;
        // The peak never falls, so the difference is what this load added to it. Decoding the JPEG
        // at even one byte a pixel would take about 244 MiB, well over the 64 MiB allowed.
        const long before = tw::test::PeakResidentKib();
        const bool loaded = LoadImageFromFile(page, c.path, 1710000000.0);
        EXPECT_LT(tw::test::PeakResidentKib() - before, 64 * 1024);
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(loaded, c.path == image_path);
        EXPECT_EQ(page.image_rgb.Empty(), !loaded);
    }

    // An imported session that names such a picture says why it failed.
    DidUvuState session;
    FillSession(session, image_path);
    const std::string path = dir.File("session.json");
    ASSERT_TRUE(ExportDidUvuCalibration(session, path, nullptr));
    // A valid session is exported first and then changed to name the large picture. Width and
    // height are changed with it, so that a mismatch with the file's header is not what makes the
    // import fail.
    nlohmann::json document = nlohmann::json::parse(std::ifstream(path));
    document["image_info"]["source"] = dir.File("over.png");
    document["image_info"]["width"] = 10001;
    document["image_info"]["height"] = 10000;
    std::ofstream(path, std::ios::trunc) << document.dump(2);
    ImportAction(state, path);
    EXPECT_EQ(state.status, "Import failed: Picture too large: " + dir.File("over.png") +
                                " is 10001 x 10000 pixels, at most 100 megapixels");
}

// The page's loads run on a thread of their own: the window goes on while a
// picture is read, one load at a time, and the page takes the picture in
// when the window collects it.
TEST_F(PageTest, PicturesAreReadAwayFromTheWindowsThread) {
    PageLoad load;
    // The gate that holds the job back until the test opens it. The future is shared because the
    // job is handed over twice and a plain std::future cannot be copied.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A load has two halves. The job does the slow part on the load's thread and returns a
    // function; that function changes the page and runs only when Collect is called.
    const PageLoad::Job blocked = [released]() -> PageLoad::Apply {
        released.wait();
        return [](DidUvuState& page, const CalibrationPageEnv&) {
            page.status = "applied";
            return true;
        };
    };
    ASSERT_TRUE(StartPageLoad(state, load, PageLoad::Use::kDetection, blocked, "a.png"));
    EXPECT_EQ(state.status, "Loading: a.png");
    EXPECT_TRUE(load.Busy());
    // One load at a time: the second is refused while the first is busy, and the status keeps
    // naming the first file.
    EXPECT_FALSE(StartPageLoad(state, load, PageLoad::Use::kOpenFile, blocked, "b.png"));
    EXPECT_EQ(state.status, "Loading: a.png");
    // Collecting too early returns nothing and does not wait, so a window can ask in every frame.
    EXPECT_FALSE(load.Collect(state, Env()).has_value());
    release.set_value();
    load.Wait();
    const auto collected = load.Collect(state, Env());
    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(collected->use, PageLoad::Use::kDetection);
    EXPECT_TRUE(collected->taken);
    // The status changes only now, although the job had already ended at Wait: the page is touched
    // by the collecting thread alone.
    EXPECT_EQ(state.status, "applied");
    EXPECT_FALSE(load.Busy());
    // A result is handed out once; the next call finds nothing.
    EXPECT_FALSE(load.Collect(state, Env()).has_value());

    // The page's own jobs end as their actions do on the window's thread.
    ASSERT_TRUE(
        StartPageLoad(state, load, PageLoad::Use::kOpenFile, OpenFileJob(image_path), image_path));
    load.Wait();
    ASSERT_TRUE(load.Collect(state, Env()).value().taken);
    EXPECT_EQ(state.status, "Loaded: " + image_path);
    EXPECT_EQ(state.image_rgb.Width(), state.width);
    ASSERT_TRUE(StartPageLoad(state, load, PageLoad::Use::kOpenFile,
                              OpenFileJob(dir.File("missing.png")), dir.File("missing.png")));
    load.Wait();
    // A load that failed is still collected, with taken false, so the caller can tell it from one
    // that is not finished.
    EXPECT_FALSE(load.Collect(state, Env()).value().taken);
    EXPECT_EQ(state.status, "Failed to load: " + dir.File("missing.png"));
    EXPECT_FALSE(state.image_rgb.Empty()) << "the page keeps its picture";
}

TEST_F(PageTest, ImportKeepsThePageWhenTheImageCannotBeDecoded) {
    DidUvuState session;
    FillSession(session, image_path);
    const std::string path = dir.File("session.json");
    // Exported while the picture is still whole; it is cut short only after the page has loaded
    // its own copy.
    ASSERT_TRUE(ExportDidUvuCalibration(session, path, nullptr));
    LoadImage();
    // One observation on the page against three in the session, so an import that stopped halfway
    // would show in the count.
    state.observations.resize(1);
    // Same size on disk would be needed to pass the probe; a file that stops
    // decoding after the probe is the case left for the page.
    std::filesystem::resize_file(image_path, 10);
    ImportAction(state, path);
    EXPECT_EQ(state.status.rfind("Import failed: ", 0), 0u);
    EXPECT_EQ(state.observations.size(), 1u);
    EXPECT_FALSE(state.image_rgb.Empty());
}

TEST_F(PageTest, ImportAdoptsTheSessionAndItsImage) {
    DidUvuState session;
    FillSession(session, image_path);
    session.obs_time_unix = 1700000123.0;
    const std::string path = dir.File("session.json");
    ASSERT_TRUE(ExportDidUvuCalibration(session, path, nullptr));
    // A selection from before the import would name an observation of the old session, so the
    // import must drop it.
    state.selected_obs_id = 4;
    ImportAction(state, path);
    EXPECT_EQ(state.status, "Imported debug session");
    EXPECT_EQ(state.observations.size(), 3u);
    EXPECT_EQ(state.obs_time_unix, 1700000123.0);
    EXPECT_EQ(state.selected_obs_id, -1);
    EXPECT_FALSE(state.image_gray.Empty());
    EXPECT_TRUE(state.catalog_loaded);  // the page's catalogue is kept
    ExportAction(state, dir.File("again.json"));
    EXPECT_EQ(state.status, "Exported");
    // The session file refers to its picture by path. A live frame has no file to point to, so the
    // export is refused.
    state.src_type = CalibImageInfo::Source::Live;
    ExportAction(state, dir.File("live.json"));
    EXPECT_EQ(state.status, "Export failed: debug session export only supports file sources");
}

TEST(CalibrationRows, LabelIsCutAt127Bytes) {
    CameraCalibration row;
    row.id = 12;
    row.rms_px = 0.456;
    row.created_at = "2024-03-09 12:00:00";
    EXPECT_EQ(CalibrationRowLabel(row), "#12 RMS=0.46 2024-03-09 12:00:00");
    row.created_at = std::string(200, 'x');
    // The long date is cut, not refused: the label keeps its start and ends at 127 bytes.
    EXPECT_EQ(CalibrationRowLabel(row).size(), 127u);
}

// ---- Automatic tab -------------------------------------------------------------------------

TEST(AutomaticTab, IdsStatusRowsAndCandidateCells) {
    EXPECT_EQ(AutomaticRecalibrationId(-1), "--");
    EXPECT_EQ(AutomaticRecalibrationId(12), "12");
    EventRecalibrationStatus unknown;
    unknown.state = "Unknown";
    const auto rows = AutomaticStatusRows(unknown);
    // The rows have fixed places, and the checks below go by index. Unknown texts and ids read
    // "--", while a count that is still 0 is shown as "0".
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Night", "--"}));
    EXPECT_EQ(rows[1].second, "Unknown");
    EXPECT_EQ(rows[2].second, "--");
    EXPECT_EQ(rows[4].second, "0");
    CameraAutoCalibrationCandidate row;
    row.cluster_id = -1;
    // A cluster id of -1 means none and is shown as "--". The error is printed with three
    // decimals, so 0.12345 becomes 0.123.
    row.validation_rms_px = 0.12345;
    const auto cells = AutomaticCandidateCells(row);
    EXPECT_EQ(cells[1], "--");
    EXPECT_EQ(cells[6], "0.123");
    EXPECT_EQ(cells[7], "--");
}

TEST(AutomaticTab, CameraMovesToTheFirstPresentEntry) {
    // The first entry is not present, so it cannot be chosen. An index on it or past the end moves
    // to entry 1, and without cameras the answer is -1.
    const std::vector<PageCamera> cameras = {PageCamera{}, PageCamera{true, 4, "East"}};
    std::int32_t index = 0;
    EXPECT_EQ(ResolveAutomaticCamera(index, cameras), 1);
    index = 9;
    EXPECT_EQ(ResolveAutomaticCamera(index, cameras), 1);
    EXPECT_EQ(ResolveAutomaticCamera(index, {}), -1);
}

TEST(AutomaticTab, ConfirmationsRunOnlyWhileTheirIdIsCurrent) {
    int cancels = 0, rollbacks = 0;
    const AutomaticAction cancel = [&](std::string*) { return ++cancels, true; };
    // Reports a failure with a reason, so the test can follow the reason into the page's message.
    const AutomaticAction rollback = [&](std::string* reason) {
        ++rollbacks;
        *reason = "rollback_not_available";
        return false;
    };
    struct Case {
        const char* name;
        std::int32_t captured_cancel, captured_rollback, pending, previous;
        AutomaticConfirmations frame;
        int cancels, rollbacks;
    };
    // The captured id is the one the user was asked about, and pending and previous are the
    // current ones. An action runs only if they still agree: cancelling 5 is dropped once 6 is
    // pending, and a rollback to 3 is dropped once 8 is pending, even though 3 is still the
    // previous one.
    const Case cases[] = {
        {"cancel confirmed", 5, -1, 5, 3, {true, false, false, false}, 1, 0},
        {"pending replaced", 5, -1, 6, 3, {true, false, false, false}, 0, 0},
        {"rollback confirmed", -1, 3, -1, 3, {false, false, true, false}, 0, 1},
        {"pending appeared", -1, 3, 8, 3, {false, false, true, false}, 0, 0},
        {"popup still open", 5, 3, 5, 3, {false, true, false, true}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cancels = rollbacks = 0;
        AutomaticRecalibrationActionState s;
        s.cancel_calibration_id = c.captured_cancel;
        s.rollback_calibration_id = c.captured_rollback;
        FinishAutomaticActions(s, c.pending, c.previous, c.frame, true, cancel, rollback);
        EXPECT_EQ(cancels, c.cancels);
        EXPECT_EQ(rollbacks, c.rollbacks);
        // A captured id lives only as long as its popup. Once that is closed the id goes back to
        // -1, whether the action ran or was dropped, so a later frame cannot run it again.
        const std::int32_t expected_cancel = c.frame.cancel_popup_open ? c.captured_cancel : -1;
        EXPECT_EQ(s.cancel_calibration_id, expected_cancel);
        EXPECT_EQ(s.message, c.rollbacks ? "rollback_not_available" : "");
    }
    // The amber state: a pending calibration shows up under an open rollback.
    AutomaticRecalibrationActionState s;
    s.rollback_calibration_id = 3;
    EXPECT_FALSE(RollbackConfirmationValid(s, 8, 3));
    EXPECT_FALSE(CanRollbackPrevious(8, 3));
    // Two cameras keep their own states and messages.
    AutomaticRecalibrationActionState a, b;
    a.cancel_calibration_id = 5;
    // State b never captured an id, so the confirmation does nothing there, and it must not touch
    // what a has captured.
    FinishAutomaticActions(b, 5, -1, {true, false, false, false}, true, cancel, rollback);
    EXPECT_EQ(a.cancel_calibration_id, 5);
}

TEST(AutomaticTab, ActionExceptionsBecomeTheMessage) {
    AutomaticRecalibrationActionState s;
    s.cancel_calibration_id = 2;
    // The exception is caught inside and becomes text. The lambda needs its written return type,
    // because a body that only throws would be taken as void. No rollback is confirmed, so the
    // null one is not called.
    FinishAutomaticActions(
        s, 2, -1, {true, false, false, false}, true,
        [](std::string*) -> bool { throw std::runtime_error("database is locked"); }, nullptr);
    EXPECT_EQ(s.message, "Automatic recalibration action failed: database is locked");
}

TEST(AutomaticTab, AnOffServiceSaysWhatIsMissing) {
    EXPECT_NE(RecalibrationOffExplanation("default_solver_missing").find("No calibration solver"),
              std::string::npos);
    // Both codes come down to the same lack of a solver and share one text. A code without a text
    // of its own is shown as it is, and an empty one points to the log.
    EXPECT_EQ(RecalibrationOffExplanation("configured_solver_missing"),
              RecalibrationOffExplanation("default_solver_missing"));
    EXPECT_NE(RecalibrationOffExplanation("configured_solver_unsupported").find("fixed scale"),
              std::string::npos);
    EXPECT_EQ(RecalibrationOffExplanation("service_start_failed"), "Reason: service_start_failed");
    EXPECT_NE(RecalibrationOffExplanation("").find("log"), std::string::npos);
}

// ---- Solution window ------------------------------------------------------------------------

TEST_F(PageTest, FragmentOfAnUnconvergedSolutionKeepsItsKeysInByteOrder) {
    state.width = kWidth;
    state.height = kHeight;
    state.solution.converged = false;
    // The byte 0xff cannot occur in UTF-8, and nlohmann::json by default throws when it writes
    // such a string. The fragment must still come out and parse.
    cfg.cameras[0].calibModel = "bad\xff model";
    const std::string text = BuildCalibrationSnippetJson(state, camera_id, cfg.cameras);
    ASSERT_FALSE(text.empty());
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_TRUE(j["calibEnabled"].get<bool>());
    EXPECT_TRUE(j["calibration"]["enabled"].get<bool>());
    EXPECT_FALSE(j["calibration"]["solution"]["converged"].get<bool>());
    // Byte order puts capitals before small letters, so "calibScaleY" comes before "calibration".
    const char* order[] = {"activeCalibrationId", "calibCenterDec", "calibCenterRa", "calibEnabled",
                           "calibModel",          "calibRmsPx",     "calibRollDeg",  "calibScaleX",
                           "calibScaleY",         "calibration"};
    // The search goes on from the last key found, so a key that is out of order is not found. The
    // quotes and the colon keep it from matching a longer key or a value.
    std::size_t at = 0;
    for (const char* key : order) {
        const std::size_t found = text.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
    // An unknown camera or a page without a picture size gives empty text, not a fragment with
    // gaps.
    EXPECT_EQ(BuildCalibrationSnippetJson(state, camera_id + 1, cfg.cameras), "");
    state.width = 0;
    EXPECT_EQ(BuildCalibrationSnippetJson(state, camera_id, cfg.cameras), "");
}

TEST_F(PageTest, FragmentCacheRebuildsOnCameraRmsOrRequest) {
    state.width = kWidth;
    state.height = kHeight;
    SnippetCache cache;
    EXPECT_TRUE(RefreshSnippetCache(cache, state, camera_id, cfg.cameras, false));
    EXPECT_FALSE(RefreshSnippetCache(cache, state, camera_id, cfg.cameras, false));
    // Even a change of a millionth of a pixel counts as a new solution. The last argument asks for
    // a rebuild when nothing has changed.
    state.solution.rms_px += 1e-6;
    EXPECT_TRUE(RefreshSnippetCache(cache, state, camera_id, cfg.cameras, false));
    EXPECT_TRUE(RefreshSnippetCache(cache, state, camera_id, cfg.cameras, true));
}

TEST_F(PageTest, ResultLines) {
    EXPECT_EQ(SolutionResultLines(state).front().text,
              "No solution yet. Add matches and click Solve Pointing or Solve Distortion.");
    FillSession(state, image_path);
    state.solution.photom_valid = true;
    // Although the photometry is marked valid, a gamma of 5.0 must not get a line in the result.
    state.solution.gamma_est = 5.0;
    const auto lines = SolutionResultLines(state);
    EXPECT_EQ(lines[0].style, ResultLineStyle::Converged);
    bool gamma = false, az = false, residuals = false;
    for (const ResultLine& l : lines) {
        gamma |= l.text.rfind("Gamma est", 0) == 0;
        az |= l.text.rfind("Az: ", 0) == 0;
        residuals |= l.style == ResultLineStyle::Residuals;
    }
    EXPECT_FALSE(gamma);
    EXPECT_TRUE(az);
    EXPECT_TRUE(residuals);
}

// ---- Canvas ---------------------------------------------------------------------------------

TEST_F(PageTest, FitAndWheel) {
    LoadImage();
    // The tighter side decides: the height fits exactly at zoom 1, and the width left over is
    // shared, 160 on each side.
    FitView(state, 640.0f, 240.0f);
    EXPECT_FLOAT_EQ(state.zoom, 1.0f);
    EXPECT_FLOAT_EQ(state.pan[0], 160.0f);
    EXPECT_FALSE(state.fit_view);
    const float pan_x = state.pan[0];
    // One notch multiplies the zoom by 1.1. The cursor is outside the picture, so there is no
    // image point to hold and the pan stays.
    WheelZoom(state, 1.0f, 5.0f, 5.0f);  // left of the image
    EXPECT_FLOAT_EQ(state.zoom, 1.1f);
    EXPECT_EQ(state.pan[0], pan_x);
    WheelZoom(state, -3.0f, 200.0f, 100.0f);  // inside: the point stays put
    double x = 0, y = 0;
    EXPECT_TRUE(CanvasToImage(state, 200.0f, 100.0f, x, y));
    // The image point under x = 200 before the zoom, about 36.4, must still be there after three
    // notches out.
    EXPECT_NEAR(x, (200.0 - pan_x) / 1.1, 1e-3);
    // Far more notches than needed in both directions, so the zoom has to stop exactly at its
    // limits.
    for (int i = 0; i < 100; ++i) WheelZoom(state, 1.0f, 200.0f, 100.0f);
    EXPECT_EQ(state.zoom, kMaxZoom);
    for (int i = 0; i < 200; ++i) WheelZoom(state, -1.0f, 200.0f, 100.0f);
    EXPECT_EQ(state.zoom, kMinZoom);
}

TEST_F(PageTest, NoModelMeansNoOverlay) {
    FillSession(state, image_path);
    state.solution.converged = false;
    state.has_initial_guess = false;
    float max_mag = 0;
    EXPECT_TRUE(ProjectCatalog(state, 0, 0, max_mag).empty());
    EXPECT_TRUE(BuildGridSegments(state, 0, 0).empty());
    // The output started at 0, so -99 shows that the call sets it even when no star is projected.
    EXPECT_EQ(max_mag, -99.0f);
}

TEST(Canvas, GridStepsAndMarkers) {
    // The spacing follows the radius in fixed steps, and in these rows it stays between 0.1 for
    // the smallest view and 15 for the whole sky.
    const std::pair<double, double> steps[] = {
        {0.01, 0.1}, {1.0, 0.5}, {3.0, 1.0}, {30.0, 10.0}, {180.0, 15.0}};
    for (const auto& [radius, step] : steps) EXPECT_DOUBLE_EQ(GridStep(radius), step) << radius;
    EXPECT_FLOAT_EQ(CatalogMarkerRadius(6.0f, 6.0f), 3.0f);
    // Smaller magnitudes are brighter: seven magnitudes above the faint end, the marker grows from
    // 3 to 24.
    EXPECT_FLOAT_EQ(CatalogMarkerRadius(6.0f, -1.0f), 24.0f);
    EXPECT_FLOAT_EQ(ObservationHalfSize(1.0f, 0.5), 6.0f);
    EXPECT_FLOAT_EQ(ObservationHalfSize(4.0f, 4.0), 8.0f);
    const MarkerStyle normal = CatalogMarkerStyle(false, false, false);
    EXPECT_EQ((std::array<int, 4>{normal.r, normal.g, normal.b, normal.a}),
              (std::array<int, 4>{200, 64, 64, 180}));
    EXPECT_EQ(CatalogMarkerStyle(true, false, true).g, 255);
    EXPECT_EQ(ObservationMarkerStyle(false, false, false).b, 255);
    EXPECT_EQ(ObservationMarkerStyle(false, true, true).g, 120);  // pending before selected
    // Both stars are 10 away from the origin. The answer is an index into the list, 0, and not the
    // star's id, 1; -1 means that the list is empty.
    std::vector<ProjectedStar> stars = {{1, 10, 0, "", 0, 0, 1}, {2, -10, 0, "", 0, 0, 1}};
    EXPECT_EQ(NearestProposal(stars, 0, 0), 0);  // a tie goes to the first
    EXPECT_EQ(NearestProposal({}, 0, 0), -1);
}

TEST_F(PageTest, GridOfAHugeTypedFieldIsBounded) {
    LoadImage();
    state.has_initial_guess = true;
    state.solution.pointing.ra0_rad = 1.0;
    // Close to the pole the meridians crowd together, and the scale makes the picture span tens of
    // thousands of degrees. Without a bound on the samples the grid would grow with it.
    state.solution.pointing.dec0_rad = 89.9 * kPi / 180.0;  // near the pole
    state.solution.pointing.scale_x = state.solution.pointing.scale_y = 1e6;
    const std::vector<float> segments = BuildGridSegments(state, 0, 0);
    EXPECT_LT(segments.size(), 4u * 200 * kMaxGridSamples);
}

// ---- Picking --------------------------------------------------------------------------------

TEST_F(PageTest, ClickEnterAndTheMatchMachine) {
    LoadImage();
    state.catalog_stars.push_back(state.catalog.data[0]);
    PageKeys none;
    CanvasReport click;
    click.image_clicked = true;
    // Clicked one pixel beside the star. The observation is placed at the measured centre near 80,
    // not at the click, and the page goes straight on to wait for a catalogue star.
    click.click_x = 81.0;
    click.click_y = 61.0;
    HandleCanvasResult(state, click, none, true, true);
    ASSERT_EQ(state.observations.size(), 1u);
    EXPECT_NEAR(state.observations[0].x, 80.0, 0.5);
    EXPECT_EQ(state.pick_mode, kPickPending);
    EXPECT_EQ(state.pending_match_obs_id, 1);
    EXPECT_EQ(state.status.rfind("Star #1 at (", 0), 0u) << state.status;

    PageKeys enter;
    enter.accept = true;
    state.hover_cat_id = state.catalog.data[0].id;
    // Enter takes the star under the cursor for the pending observation, with no click in the
    // report.
    HandleCanvasResult(state, CanvasReport{}, enter, true, true);
    ASSERT_EQ(state.matches.size(), 1u);
    EXPECT_EQ(state.matches[0].cat_id, state.catalog.data[0].id);
    EXPECT_EQ(state.pick_mode, kPickIdle);
    // Enter while idle does nothing.
    state.hover_cat_id = 5;
    HandleCanvasResult(state, CanvasReport{}, enter, true, true);
    EXPECT_EQ(state.matches.size(), 1u);

    // Re-matching replaces; a second observation may share the star; a star
    // only in the catalogue is copied in.
    CanvasReport obs_click;
    obs_click.clicked_obs_id = 1;
    HandleCanvasResult(state, obs_click, none, true, true);
    EXPECT_EQ(state.status, "Click a catalog star to match with obs #1");
    CanvasReport cat_click;
    // This star is in the full catalogue but not among the loaded stars, which therefore grow from
    // one to two when it is matched.
    cat_click.clicked_cat_id = state.catalog.data[1].id;
    HandleCanvasResult(state, cat_click, none, true, true);
    ASSERT_EQ(state.matches.size(), 1u);
    EXPECT_EQ(state.matches[0].cat_id, state.catalog.data[1].id);
    EXPECT_EQ(state.catalog_stars.size(), 2u);
    click.click_x = 201.0;
    click.click_y = 151.0;
    HandleCanvasResult(state, click, none, true, true);
    HandleCanvasResult(state, cat_click, none, true, true);
    EXPECT_EQ(state.matches.size(), 2u);

    // A click on empty image while picking cancels.
    HandleCanvasResult(state, obs_click, none, true, true);
    HandleCanvasResult(state, click, none, true, true);
    EXPECT_EQ(state.status, "Match cancelled");
    // The click that cancels is used up by that: it does not measure a new star as well.
    EXPECT_EQ(state.observations.size(), 2u);

    // No star near the click.
    click.click_x = 20.0;
    click.click_y = 200.0;
    HandleCanvasResult(state, click, none, true, true);
    EXPECT_EQ(state.status, "No star detected — click closer to a bright star");
}

TEST_F(PageTest, EscapeDeletionAndIdsThatAreNeverReused) {
    FillSession(state, image_path);
    // The observation to be deleted is both selected and waiting for its match, so the deletion
    // has to end the pick and clear the selection.
    state.selected_obs_id = state.pending_match_obs_id = 9;
    state.pick_mode = kPickPending;
    CanvasReport remove;
    remove.delete_obs_id = 9;
    HandleCanvasResult(state, remove, PageKeys{}, true, true);
    EXPECT_EQ(state.pick_mode, kPickIdle);
    EXPECT_EQ(state.selected_obs_id, -1);
    // Residuals belong to the full set of matches, so they are dropped once one match is gone.
    EXPECT_TRUE(state.residuals.empty());
    EXPECT_EQ(state.matches.size(), 2u);
    EXPECT_EQ(state.status, "Deleted obs #9");

    PageKeys escape;
    escape.escape = true;
    state.status = "kept";
    CanvasReport click;
    click.image_clicked = true;
    HandleCanvasResult(state, click, escape, true, true);
    EXPECT_EQ(state.status, "kept");  // nothing to clear, and the click is ignored

    ClearAllObservations(state);
    // Clearing keeps the counter at 10: the ids used so far are not given to new observations.
    EXPECT_EQ(state.next_obs_id, 10);
    EXPECT_EQ(state.status, "Cleared all observations");
}

TEST_F(PageTest, SelectedStarMovesWhileTheOtherKeysStillNudge) {
    FillSession(state, image_path);
    state.has_initial_guess = true;
    state.selected_obs_id = 3;
    PageKeys keys;
    // Left and A both mean left and together move the star by a single step of 0.5. While a star
    // is selected, A does not turn the pointing as well, which is why the right ascension stays
    // exactly equal. E has no meaning for the star and still rolls.
    keys.left = keys.a = true;
    keys.e = true;
    const double x = state.observations[0].x;
    const double ra = state.solution.pointing.ra0_rad;
    const double roll = state.solution.pointing.roll_rad;
    MoveSelected(state, keys);
    NudgePointing(state, Env(), keys);
    EXPECT_DOUBLE_EQ(state.observations[0].x, x - 0.5);
    EXPECT_EQ(state.solution.pointing.ra0_rad, ra);
    EXPECT_NEAR(state.solution.pointing.roll_rad, roll + 0.5 * kPi / 180.0, 1e-12);
    // The position angle reference follows the roll, so both describe the same orientation after a
    // nudge.
    EXPECT_EQ(state.solution.pointing.pos_angle_ref_rad, state.solution.pointing.roll_rad);

    PageKeys far;
    far.right = true;
    // 1000 steps of 0.5 would go 500 pixels, further than the picture is wide, so the star has to
    // stop at the last column.
    for (int i = 0; i < 1000; ++i) MoveSelected(state, far);
    EXPECT_EQ(state.observations[0].x, kWidth - 1.0);
}

TEST_F(PageTest, NudgesClampAltitudeAndStep) {
    FillSession(state, image_path);
    state.has_initial_guess = true;
    PageKeys up;
    up.w = true;
    state.nudge_step_deg = 5.0f;
    // 60 steps of 5 degrees would carry the pointing far past the zenith. The altitude is held at
    // 89.5, where azimuth is still defined.
    for (int i = 0; i < 60; ++i) NudgePointing(state, Env(), up);
    double alt = 0, az = 0;
    const double lst = LMST(state.proj_ctx.jd, 110.0 * kPi / 180.0);
    // The pointing is kept as right ascension and declination, so it is turned back into an
    // altitude with the same time and place to see the limit.
    RaDecToAltAz(state.solution.pointing.ra0_rad, state.solution.pointing.dec0_rad,
                 23.0 * kPi / 180.0, lst, alt, az);
    EXPECT_NEAR(std::fabs(alt) * 180.0 / kPi, 89.5, 1e-6);
    PageKeys equal, minus;
    equal.equal = true;
    minus.minus = true;
    // The nudge step has limits of its own: a larger one is refused at 5 degrees and a smaller one
    // at 0.01.
    NudgePointing(state, Env(), equal);
    EXPECT_EQ(state.nudge_step_deg, 5.0f);
    state.nudge_step_deg = 0.01f;
    NudgePointing(state, Env(), minus);
    EXPECT_EQ(state.nudge_step_deg, 0.01f);
    EXPECT_EQ(state.status.rfind("Pointing: RA ", 0), 0u);
    // Without a guess there is nothing to move, so the keys leave even the status alone.
    state.has_initial_guess = false;
    state.status = "kept";
    NudgePointing(state, Env(), up);
    EXPECT_EQ(state.status, "kept");
}

}  // namespace
}  // namespace calibration_test
