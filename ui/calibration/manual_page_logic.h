// The actions of the manual calibration page as plain functions over the page
// record: the panel layout and the once-only start, the image source and the
// seeding from the camera's active calibration, the catalogue and the initial
// guess, the solving actions and the hand-off of the automatic solve, and the
// save, export, import and load actions. The draw code only reads widgets and
// calls these; every action leaves its result in `status`, translated.
//
// Threading: GUI thread only, except the automatic solve's thread, which
// StartAutoSolve starts and CollectAutoSolve joins, and the jobs of a
// PageLoad (picture_load.h), which read on their own thread and apply on the
// GUI thread; the Read... functions may run anywhere. Angles of the guess are
// degrees, of the solution radians; times Unix seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "astrometry/diduvu_solver_backend.h"
#include "detector/meteor.h"
#include "diduvu_persistence.h"
#include "diduvu_state.h"
#include "page_env.h"
#include "picture_load.h"
#include "plugin_host/plugin_registry.h"
#include "storage/calibration_rows.h"

class CalibrationStore;
class DataBase;
class EventRecalibrationRepository;

// ---- Frame -------------------------------------------------------------------

// Panel sizes from the font size F, the content region W x H and the vertical
// item spacing S; never negative.
struct PanelLayout {
    float left_width;
    float panel_height;
    float centre_width;
    float bottom_height;
};
PanelLayout ComputePanelLayout(float font_size, float width, float height, float spacing);

// The once-only start of the manual page: the catalogue, its status line, the
// observation time and the "poly3+radial3" model.
void InitManualPage(DidUvuState& state, CatalogView catalog, double now_unix);

// Where Debian's index packages (astrometry-data-*) install their files.
inline constexpr const char* kDebianIndexFolder = "/usr/share/astrometry";
// `folder` when it holds an index file (a regular "index*.fits" file, links
// followed), else empty: the index folder a first session starts with.
std::string DefaultIndexFolder(const std::string& folder);

// Which solving buttons can be pressed: the fits and Auto Solve need an
// image, and nothing but the running solve may change the solution while it
// runs. `reason` (English, for tr) says why the fits cannot, when they
// cannot.
struct SolveButtons {
    bool auto_solve = false;
    bool fits = false;
    const char* reason = nullptr;
};
SolveButtons SolveButtonsState(bool image_loaded, bool auto_solve_running);

// Whether one button can be pressed, and when not, why (English, for tr).
struct ButtonState {
    bool enabled = false;
    const char* reason = nullptr;
};
// The view, reset and export buttons, each enabled once it has something to
// act on: "View Matched Stars" an image to pick stars in or stars loaded
// with a calibration, "View Solution" an image or a solution, "Reset
// Solution" an image or anything of a session (not while an automatic solve
// owns the result), "Reset View" and "Export JSON..." an image.
struct ViewButtons {
    ButtonState matched_stars;
    ButtonState solution;
    ButtonState reset_solution;
    ButtonState reset_view;
    ButtonState export_session;
};
ViewButtons ViewButtonsState(const DidUvuState& state);

// The bottom bar's counters, translated.
std::string BottomBarCounters(const DidUvuState& state);

// ---- Image source ------------------------------------------------------------

// Takes a Bgr24 image: stores its Rgb24 and Gray8 copies and its size.
// "invalid BGR image" or the conversion's text; the state is then unchanged.
bool SetDidUvuImageBgr(DidUvuState& state, GuiImage image, std::string* error);
// Takes a picture read from `path` (ReadCalibrationPicture, picture_load.h)
// in as the page's image from a file; on failure the status is the
// picture's and nothing else changes. Always leaves a status.
bool ApplyFilePicture(DidUvuState& state, const std::string& path, CalibrationPicture picture,
                      double now_unix);
// Reads and applies a still image from a file on the calling thread.
bool LoadImageFromFile(DidUvuState& state, const std::string& path, double now_unix);
// "Open File..." as a PageLoad job: the picture, then seeding.
PageLoad::Job OpenFileJob(std::string path);
// Starts `job` and says so in the status (tr("Loading: ") + path); false,
// status unchanged, while another load runs.
bool StartPageLoad(DidUvuState& state, PageLoad& load, PageLoad::Use use, PageLoad::Job job,
                   const std::string& path);
// Starts the solution from the page camera's embedded calibration when the
// page has no guess and no matches yet.
void SeedFromActiveCalibration(DidUvuState& state, const CalibrationPageEnv& env);
// "Capture" once the frame was fetched (`frame` Bgr24, empty when none);
// seeds in every case.
void ApplyCapturedFrame(DidUvuState& state, const CalibrationPageEnv& env, GuiImage frame);

// Number of detections "From DB..." offers.
inline constexpr int kDetectionListSize = 100;
// The newest `limit` meteors with an event time up to `now_unix`, newest
// first. The caller holds db_mtx; throws the database's error.
std::vector<std::shared_ptr<Simd::Motion::Meteor>> LatestDetections(DataBase& database,
                                                                    double now_unix, int limit);
// "Cam%d | %s | #%d" with the local event time "%m/%d %H:%M:%S".
std::string DetectionLabel(const Simd::Motion::Meteor& meteor);
// Loads the detection's picture; on success takes its time and camera and
// seeds. False (status from the load) when the picture fails.
bool PickDetection(DidUvuState& state, const CalibrationPageEnv& env,
                   const Simd::Motion::Meteor& meteor);
// PickDetection as a PageLoad job.
PageLoad::Job DetectionJob(const Simd::Motion::Meteor& meteor);

// ---- Catalogue and initial guess ------------------------------------------------

void LoadFovStars(DidUvuState& state);
// Fills the guess from the page camera's configuration, kept inside the
// guess's ranges (session_ranges.h), when the camera changed since
// `remembered_camera_id` and no guess exists; gives obs_time_unix a value
// when it has none.
void RefreshGuessInputs(DidUvuState& state, const CalibrationPageEnv& env,
                        std::int32_t& remembered_camera_id);
// The clock fields of a local time, clamped (hour 0..23, minute and second
// 0..59), back to Unix seconds.
double ApplyClock(double time_unix, int hour, int minute, int second);
void ApplyInitialGuess(DidUvuState& state, const CalibrationPageEnv& env);
bool CanUpdateTimeOnly(const DidUvuState& state);
void UpdateTimeOnly(DidUvuState& state, const CalibrationPageEnv& env);
// The greyed line under the guess section.
std::string GuessLine(const DidUvuState& state);

// ---- Solving -------------------------------------------------------------------

// The calibration fits the page runs on the GUI thread; the program's is
// g_diduvuSolver, tests script their own.
class PageSolver {
  public:
    virtual ~PageSolver() = default;
    virtual bool SolvePointingOnly(DidUvuState& state, double cx, double cy) = 0;
    virtual bool RefinePointingAndDistortion(DidUvuState& state, double cx, double cy) = 0;
    virtual bool ComputeResiduals(DidUvuState& state, double cx, double cy) = 0;
    virtual bool SolvePhotometry(DidUvuState& state, double cx, double cy) = 0;
    // The last failed call's text, read right after it.
    virtual std::string LastError() const = 0;
};

// PageSolver over a solver back-end.
class BackendPageSolver : public PageSolver {
  public:
    explicit BackendPageSolver(const DidUvuSolverBackend& backend) : backend_(backend) {}
    bool SolvePointingOnly(DidUvuState& state, double cx, double cy) override;
    bool RefinePointingAndDistortion(DidUvuState& state, double cx, double cy) override;
    bool ComputeResiduals(DidUvuState& state, double cx, double cy) override;
    bool SolvePhotometry(DidUvuState& state, double cx, double cy) override;
    std::string LastError() const override;

  private:
    const DidUvuSolverBackend& backend_;
};

// Resolves the observation time and writes it into the session and context.
void ResolveObservationTime(DidUvuState& state, const CalibrationPageEnv& env);
// The guess from the solution, kept inside the guess's ranges; false
// (nothing changed) when none follows.
bool RefreshGuessFromSolution(DidUvuState& state, const CalibrationPageEnv& env);

void SolvePointingAction(DidUvuState& state, const CalibrationPageEnv& env, PageSolver& solver);
void SolveDistortionAction(DidUvuState& state, const CalibrationPageEnv& env, PageSolver& solver);
// Empties the stars, matches and residuals and restores the default solution
// (type "poly3+radial3"); the result of a running automatic solve belongs to
// its thread and is left alone.
void ResetSolution(DidUvuState& state);
void ResetView(DidUvuState& state);

// Everything the automatic solve's thread gets, by value.
struct AutoSolveArgs {
    GuiImage image;
    std::string index_dir;
    CatalogView catalog;
    float max_catalog_mag = 6.5f;
    double time_unix = 0.0;
    double lat_deg = 0.0;
    double lon_deg = 0.0;
    double fov_horiz_deg = 0.0;  // 0: no hint
    double az_deg = -1000.0;     // -1000: no hint
    double el_deg = -1000.0;
    std::int32_t camera_id = -1;
    DistortionModel requested;
};

// The checks of "Auto Solve" and its arguments; false with the status set.
// `solver` is the registry entry of the page's solver (null: none).
bool BuildAutoSolveArgs(DidUvuState& state, const CalibrationPageEnv& env,
                        const DidUvuSolverRegistry::Entry* solver, AutoSolveArgs& args);

// The thread body's shape; the program passes AutoSolveWorker. The control
// carries the page's cancel flag and progress record.
using AutoSolveRunner =
    std::function<void(AutoSolveResult&, std::atomic<bool>& done, AutoSolveArgs args,
                       DidUvuSolverRegistry::Entry, std::string options, AutoSolveControl)>;
// The runner over AutoSolveWorker.
AutoSolveRunner DefaultAutoSolveRunner();
// Marks the solve running, clears its progress record and starts its thread
// (joining an old one first).
void StartAutoSolve(DidUvuState& state, AutoSolveArgs args, DidUvuSolverRegistry::Entry solver,
                    std::string options, const AutoSolveRunner& runner);
// "Cancel": asks the running solve to stop (the flag the shutdown uses too)
// and says so in the status; CollectAutoSolve then sees its end. Nothing
// when no solve runs.
void CancelAutoSolve(DidUvuState& state);
// When the thread has finished: joins it and copies a successful result
// into the session, the guess and the camera's configuration (row written
// through env.store_camera; a failure goes to the status, a cancelled run
// says it was cancelled).
void CollectAutoSolve(DidUvuState& state, const CalibrationPageEnv& env);

// What a running Auto Solve shows under its button, translated: where the
// search stands (`stage`: the pass, scale band and crop of the attempt the
// result waits for, 1-based; before the search the star measurement, after
// it the refinement; "Cancelling..." once cancelled), how many attempts are
// done and running (`attempts`, empty outside the search) and the time it
// has run (`elapsed`, minutes and seconds).
struct AutoSolveProgressText {
    std::string stage;
    std::string attempts;
    std::string elapsed;
};
AutoSolveProgressText DescribeAutoSolveProgress(const AutoSolveProgress::Snapshot& at,
                                                bool cancelling);

// ---- Save, export, import, load -----------------------------------------------------

// The camera the block works for: the id at camera_index, or -1.
std::int32_t TargetCameraId(const DidUvuState& state, const CalibrationPageEnv& env);
// "Save to DB": the save, then the notification (only after a success).
void SaveAction(DidUvuState& state, std::int32_t camera_id, CalibrationStore* store,
                EventRecalibrationRepository* repository,
                const std::function<void(int)>& notify_changed);
void ExportAction(DidUvuState& state, const std::string& path);
// An import as read away from the GUI thread: the session file and, when it
// was read, the picture it names.
struct SessionImport {
    bool read = false;
    std::string error;  // the importer's text when not read
    DidUvuSessionFile session;
    CalibrationPicture picture;
};
// Any thread.
SessionImport ReadSessionImport(const std::string& path);
// Adopts the session, with its picture, only when both were read; otherwise
// tr("Import failed: ") with the importer's text, tr("Import failed: unable
// to load image"), or tr("Import failed: ") with the picture's refusal when
// it is too large. True when adopted.
bool ApplySessionImport(DidUvuState& state, SessionImport import);
// Both at once, on the calling thread.
void ImportAction(DidUvuState& state, const std::string& path);
// The import as a PageLoad job.
PageLoad::Job ImportJob(std::string path);
// "#%d RMS=%.2f %s" in a 128-byte buffer.
std::string CalibrationRowLabel(const CameraCalibration& row);
void LoadAction(DidUvuState& state, std::int32_t calibration_id);
