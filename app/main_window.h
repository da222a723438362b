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

// The window's close button: true when the window may close now. With
// unsaved settings it gives false and drawUI asks whether to save, quit
// anyway or stay (UnsavedSettingsGuard, one question at a time).
bool AllowWindowClose();
// The user answered that question by quitting; the render loop then closes
// the window.
bool QuitConfirmed();

// Draws the bar; a stage button sets `stage`, the About button sets
// `show_about`. What does not fit its width gives way (FitNavBar), so that
// nothing is drawn over anything else.
void drawNavBar(int& stage, bool& show_about);

// The widths of the bar's parts in pixels as drawn, each with the space
// before it.
struct NavBarWidths {
    float start = 0.0f;    // the padding and the status dot
    float title = 0.0f;    // the product name
    float version = 0.0f;  // "v2.5.3"
    float words = 0.0f;    // the buttons with their words, and the space after them
    float icons = 0.0f;    // the buttons with their icons alone, likewise
    float info = 0.0f;     // the database alert (if any) and "%d cam(s)"
    float clock = 0.0f;    // the clock
    float gap = 0.0f;      // between the buttons and the info, and at the end
};

// What the bar shows.
struct NavBarParts {
    bool title = true;
    bool version = true;
    bool words = true;  // otherwise the icons alone, each word in a tooltip
    bool info = true;
    bool clock = true;
};

// The first of these that fits `bar_width`: everything; without the
// version; without the title; the buttons' icons alone, with the title and
// version, then without them; without the clock; without the info. The
// buttons always stay.
NavBarParts FitNavBar(const NavBarWidths& widths, float bar_width);

// The width the bar takes with `parts` shown.
float NavBarWidth(const NavBarWidths& widths, const NavBarParts& parts);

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
// capture runs with detection on (active, waiting for the next picture, or
// held back by daylight until dusk). An ended, paused, offline, connecting
// or reconnecting camera is not one.
int CountRunningCameras(const std::vector<std::shared_ptr<Cam>>& list, double now_s);

// "%H:%M:%S" of the time in local time, or "--:--:--" when it cannot be
// converted.
std::string FormatClock(std::time_t when);
