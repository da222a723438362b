// Adding, changing and deleting runtime cameras from the Cameras page's
// dialogs: each keeps the database row, the runtime camera list, the
// configured camera list, the live-storage table, the mask store and the
// selection in step, and leaves nothing behind when a step fails.
//
// Threading: GUI thread only; each blocks it while the camera-bootstrap
// thread is joined and cameras start or stop. Locks: db_mtx around each
// database call (never while SetDbError runs); storage_mtx inside
// RemoveLiveStorage.
#pragma once

#include <memory>
#include <string>

#include "ui/cameras/camera_dialogs.h"

// Adds the dialog's record as a new camera: checks, database row, camera
// started, persisted and registered, selected. False (the dialog shows
// "AddErr") with nothing left behind when any step fails.
bool AddCameraFromDialog(CameraDialogState& state);
// The settings dialog's OK: ApplyCameraConfigChange with the dialog's
// record (adjusted in place), the camera's current configuration and the
// dialog's configuration path. False with the reason in *error.
bool ApplySettingsDialog(CameraDialogState& state, const CamCfg& current, std::string* error);
// Deletes `camera`: lineage invalidated, camera stopped and unregistered,
// its row and configuration entry removed; its configuration file stays.
// False, with the reason logged and in db_last_error, when a step fails.
bool DeleteCamera(const std::shared_ptr<Cam>& camera);
