// The stages of the main window and the page each one draws. Each page
// folder (ui/cameras, ui/review, ui/calibration, app/settings) plugs its draw
// functions into the table in InstallPages (app/program/installed_pages.cpp,
// compiled into the program itself, since pages build on tw_app), the one
// place that names them; a stage whose page is not installed shows a
// placeholder.
//
// Threading: GUI thread only. Page functions are called every frame while
// their stage is shown, inside the content child window ("##content"); the
// camera sidebar inside "##sidebar" on the Live stage.
#pragma once

#include <functional>

// Values of the main window's stage.
enum Stage : int {
    kStageLive = 0,         // cameras page with its sidebar
    kStageLatest = 1,       // latest meteors
    kStageHistory = 2,      // meteor history
    kStageStats = 3,        // statistics
    kStageFileDetect = 4,   // detection over video files
    kStageSettings = 5,     // settings
    kStageCalibration = 6,  // calibration; only while a calibration solver is ready
};

// The requests the camera sidebar raises in a frame and the cameras page
// consumes in the same frame (all false at the start of each frame).
struct CameraPageRequests {
    bool add = false;
    bool edit = false;
    bool del = false;
};

struct PageTable {
    // drawCamSidebar and drawCamUI: the sidebar sets the requests, the page
    // consumes them.
    std::function<void(bool& add, bool& edit, bool& del)> cam_sidebar;
    std::function<void(bool& add, bool& edit, bool& del)> cameras;
    std::function<void()> latest;       // drawLatestMeteorsUI
    std::function<void()> history;      // drawHistoryMeteorsUI
    std::function<void()> stats;        // drawStatis
    std::function<void()> file_detect;  // drawFileDetUI
    std::function<void()> settings;     // drawSettingsUI
    std::function<void()> calibration;  // drawDidUvuUI
};

// The program's page table; empty until InstallPages fills it.
PageTable& Pages();

// Fills the table with every page this build has. Called once by main before
// the first frame.
void InstallPages(PageTable& pages);
