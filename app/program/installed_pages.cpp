/*
 * Connects the page groups' functions to the page table, registers the camera, review and
 * calibration groups' tasks, and hooks the calibration page up to the recalibration service and
 * repository.
 */
#include "app/pages.h"
#include "app/settings/settings_page.h"
#include "app/shell_globals.h"
#include "app/startup.h"
#include "ui/calibration/calibration_page.h"
#include "ui/cameras/cam_sidebar.h"
#include "ui/cameras/cameras_page.h"
#include "ui/review/review_pages.h"

// Each page group adds its draw functions here as it joins the program, for
// example `pages.latest = drawLatestMeteorsUI;`.
void InstallPages(PageTable& pages) {
    pages.cam_sidebar = drawCamSidebar;
    pages.cameras = drawCamUI;
    RegisterCameraPageTasks();
    pages.settings = drawSettingsUI;
    pages.settings_unsaved = SettingsUnsaved;
    pages.save_settings = SaveSystemSettings;
    pages.latest = drawLatestMeteorsUI;
    pages.history = drawHistoryMeteorsUI;
    pages.stats = drawStatis;
    pages.file_detect = drawFileDetUI;
    RegisterReviewPageTasks();
    pages.calibration = drawDidUvuUI;
    // Held by reference, so the assignments below change the object CalibrationHooks returns and
    // not a copy.
    CalibrationPageHooks& calibration = CalibrationHooks();
    // Reads the global at each call, so a service set or replaced after this setup is still found;
    // the raw pointer passes no ownership.
    calibration.service = [] { return g_eventRecalibrationService.get(); };
    calibration.repository = [] { return g_eventRecalibrationRepository.get(); };
    calibration.manual_calibration_changed = NotifyManualCalibrationChanged;
    calibration.service_off_reason = [] { return g_eventRecalibrationOffReason; };
    RegisterCalibrationPageTasks();
}
