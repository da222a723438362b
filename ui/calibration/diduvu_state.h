// The record of the manual calibration page, DidUvuState, and its one
// instance g_sf: the calibration session (image size, stars, matches, the
// fitted solution and its residuals) followed by what the page adds around
// it: the image copies, the canvas view, the overlay switches, the selection
// and pick state, the status line, the catalogue and initial-guess inputs and
// the hand-off of the automatic plate solve.
//
// Threading: everything belongs to the GUI thread, except that while
// `auto_solve_running` is set the solving thread writes `auto_solve_result`
// and sets `auto_solve_done` last; the page reads the result only after it
// saw that flag and joined the thread. Angles in the guess are degrees,
// times Unix seconds, zoom is screen pixels per image pixel and pan screen
// pixels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "astrometry/diduvu_auto_solve.h"
#include "astrometry/diduvu_calibration_types.h"
#include "catalog/diduvu_catalog.h"
#include "config/diduvu_model.h"
#include "ui/common/gui_image.h"

// Values of DidUvuState::pick_mode.
enum PickMode : std::int32_t {
    kPickIdle = 0,     // no observation waits for a catalogue star
    kPickPending = 1,  // pending_match_obs_id waits for its catalogue star
};

// Bytes of the index-folder text field, terminator included.
inline constexpr std::size_t kIndexPathBytes = 2048;

struct DidUvuState : CalibSessionData {
    // The site and time used for projections; kept beside the session data
    // and written with it by export and import.
    ProjectionContext proj_ctx;

    GuiImage image_gray;  // Gray8: centroiding and the automatic solve
    GuiImage image_rgb;   // Rgb24: the canvas texture
    unsigned int texture_id = 0;
    bool texture_dirty = false;  // upload image_rgb on the next canvas frame

    float zoom = 1.0f;
    float pan[2] = {0.0f, 0.0f};
    bool panning = false;
    float pan_start_mouse[2] = {0.0f, 0.0f};
    float pan_start[2] = {0.0f, 0.0f};

    bool show_observations = true;
    bool show_matches = true;
    bool show_residuals = true;
    bool show_catalog = true;
    bool show_grid = true;
    bool show_matched_stars = false;
    bool solution_popup_open = false;
    bool open_solution_popup = false;
    bool fit_view = false;

    std::int32_t camera_index = 0;  // into the runtime camera list; checked on every use
    std::int32_t selected_obs_id = -1;
    std::string status;

    CatalogView catalog;
    bool catalog_loaded = false;
    float max_catalog_mag = 6.5f;
    double fov_radius_deg = 40.0;
    bool has_initial_guess = false;
    double fov_horiz_deg = 90.0;
    double az_deg = 0.0;
    double el_deg = 45.0;
    double obs_time_unix = 0.0;
    std::array<char, kIndexPathBytes> index_path{};

    std::atomic<bool> auto_solve_running{false};
    std::atomic<bool> auto_solve_done{false};
    // Asks a running solve to give up; set only by the shutdown.
    std::atomic<bool> auto_solve_cancel{false};
    std::thread auto_solve_thread;
    AutoSolveResult auto_solve_result;
    std::map<std::int32_t, double> auto_fov_by_camera;  // camera id -> solved FOV, degrees

    std::int32_t pick_mode = kPickIdle;  // a PickMode
    std::int32_t pending_match_obs_id = -1;
    std::int32_t hover_cat_id = -1;
    float nudge_step_deg = 0.5f;

    DidUvuState() = default;
    DidUvuState(const DidUvuState&) = delete;
    DidUvuState& operator=(const DidUvuState&) = delete;
    // The shutdown joins the solving thread first (CancelAndJoinAutoSolve);
    // should it still run here, it is cancelled and joined, never left to
    // terminate the program.
    ~DidUvuState();
};

// The page's one record, constructed at program start.
extern DidUvuState g_sf;

// The index folder as a string (up to the terminator).
std::string IndexPath(const DidUvuState& state);
// Copies `path` into the fixed field, cut to its capacity at a character
// boundary.
void SetIndexPath(DidUvuState& state, const std::string& path);

// Asks a running automatic solve to stop and waits for its thread; the
// result stays uncollected. Safe to call when none runs. GUI thread only.
void CancelAndJoinAutoSolve(DidUvuState& state);
