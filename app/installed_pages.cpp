#include "pages.h"
#include "startup.h"
#include "ui/calibration/calibration_page.h"

// Each page group adds its draw functions here as it joins the program, for
// example `pages.latest = drawLatestMeteorsUI;`.
void InstallPages(PageTable& pages) {
    pages.calibration = drawDidUvuUI;
    CalibrationHooks().manual_calibration_changed = NotifyManualCalibrationChanged;
    RegisterCalibrationPageTasks();
}
