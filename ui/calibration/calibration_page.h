// The calibration stage: a tab bar with the automatic-recalibration tab and
// the manual calibration page, both drawn with Dear ImGui every frame the
// stage is shown, working on the page record g_sf. The page logic lives in
// manual_page_logic.h, canvas_logic.h, automatic_tab_logic.h and
// solution_fragment.h; the files here only read widgets and call it.
//
// Threading: GUI thread only, inside a frame. The automatic solve's thread is
// registered with the shutdown (RegisterCalibrationPageTasks), which cancels
// and joins it before the window and the globals go.
#pragma once

#include <functional>
#include <string>

class EventRecalibrationRepository;
class EventRecalibrationService;

// What the stage asks of the shell; each may be left empty (no service, no
// repository, nobody to tell).
struct CalibrationPageHooks {
    std::function<EventRecalibrationService*()> service;
    std::function<EventRecalibrationRepository*()> repository;
    std::function<void(int camera_id)> manual_calibration_changed;
    // Why the service is off (its start-up reason token), shown with the
    // tab's "unavailable" line.
    std::function<std::string()> service_off_reason;
};
CalibrationPageHooks& CalibrationHooks();

// The stage: the tab bar with "Automatic" and "Manual".
void drawDidUvuUI();
// The manual page inside its tab.
void DrawManualDidUvuPage();
// The automatic tab; opens and closes its own tab item.
void DrawAutomaticRecalibrationTab();

// Registers the automatic solve's thread as a page background task.
void RegisterCalibrationPageTasks();

// Draws the image canvas into the current window (see canvas_logic.h for
// the coordinates); true for a left click on an empty place inside the
// image, whose position is in click_x, click_y. Pointers may be null.
bool DrawDidUvuImageView(struct DidUvuState& state, float canvas_width, float canvas_height,
                         double& click_x, double& click_y, double* hover_x, double* hover_y,
                         int* clicked_obs_id, int* clicked_cat_id, int* delete_obs_id);

// The "Solution" modal (opened by open_solution_popup).
void DrawSolutionPopup(struct DidUvuState& state);
