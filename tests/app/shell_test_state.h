// Puts the shell's globals back as a fresh process has them, for the tests
// that start and stop the application's services more than once per process.
#pragma once

#include <mutex>

#include "app/save_room_marks.h"
#include "app/shell_globals.h"
#include "recalibration/event_recalibration_repository.h"
#include "recalibration/event_recalibration_service.h"
#include "storage/database.h"

namespace tw::test {

inline void ResetShellState() {
    cameras.clear();
    camMasks.Clear();
    save_room_marks.Clear();
    g_eventRecalibrationService.reset();
    g_eventRecalibrationRepository.reset();
    db.reset();
    cfg = Config();
    tw_dir_path.clear();
    app_running.store(false);
    diduvu_solver_ready = false;
    classifier_ready = false;
    std::lock_guard<std::mutex> lock(live_mtx);
    latest_meteors.clear();
}

}  // namespace tw::test
