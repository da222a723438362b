// The main window: a borderless window over the whole viewport with the
// navigation bar across its top and the page of the current stage below
// (app/pages.h). The About popup belongs to it.
//
// Threading: GUI thread only, called once per frame between starting and
// rendering the Dear ImGui frame. Reads diduvu_solver_ready and the runtime
// cameras' detecting flags (atomics) without a lock.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class Cam;

inline constexpr const char kAppVersion[] = "2.5.3";

// Draws the whole interface of one frame.
void drawUI();

// The stage a navigation click leads to: the clicked one, except away from
// Settings while its changes are not saved: then the stage stays and the
// click waits for the user's answer (`ask`).
struct NavigationOutcome {
    int stage;
    bool ask;
};
NavigationOutcome Navigate(int current, int clicked, bool settings_unsaved);

// The window's close button: true when the window may close now. With
// unsaved settings it gives false and drawUI asks whether to save, quit
// anyway or stay.
bool AllowWindowClose();
// The user answered that question by quitting; the render loop then closes
// the window.
bool QuitConfirmed();

// Draws the bar; a stage button sets `stage`, the About button sets
// `show_about`.
void drawNavBar(int& stage, bool& show_about);

// One navigation button: icon, untranslated label, stage (ignored for About).
struct NavEntry {
    const char* icon;
    const char* label;
    int stage;
    bool about;
};

// The buttons in bar order: Live, Latest, Stats, History, File Detect,
// Calibration (only while a solver is ready), Settings, About.
std::vector<NavEntry> BuildNavEntries(bool solver_ready);

// The stage to show: Calibration falls back to Live without a solver.
int EffectiveStage(int stage, bool solver_ready);

// Non-null cameras that watch the sky at `now_s` (MonotonicSeconds): their
// capture runs with detection on (active, or waiting for the next picture).
// An ended, paused, offline, connecting or reconnecting camera is not one.
int CountRunningCameras(const std::vector<std::shared_ptr<Cam>>& list, double now_s);

// "%H:%M:%S" of the time in local time, or "--:--:--" when it cannot be
// converted.
std::string FormatClock(std::time_t when);
