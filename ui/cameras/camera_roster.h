// Adding, changing and deleting runtime cameras from the Cameras page's
// dialogs: each keeps the database row, the camera's own configuration file,
// the runtime camera list, the configured camera list, the live-storage
// table, the mask store and the selection in step, and leaves nothing behind
// when a step fails.
//
// Threading: GUI thread only; each blocks it while the camera-bootstrap
// thread is joined and cameras stop, but an added camera opens its source
// on a thread of its own, collected frame by frame, so that a source that
// does not answer never holds the window. Locks: db_mtx around each
// database call (never while SetDbError runs); storage_mtx inside
// RemoveLiveStorage.
#pragma once

#include <memory>
#include <string>

#include "ui/cameras/camera_dialogs.h"

// How an Add Camera stands.
enum class AddProgress {
    kNone,        // none in flight
    kConnecting,  // the new camera's first opening runs
    kAdded,       // the camera runs: stored, registered and selected
    kWaiting,     // stored, registered and selected, but its source did not
                  // answer; it keeps trying (KeepStarting), add_problem says why
    kRefused,     // nothing added; add_problem says why
    kCancelled,   // the user gave the opening up; nothing added
};

// Begins adding the dialog's record: the checks, the database row and the
// camera object here, its first opening on a thread of its own. kConnecting;
// or kRefused, with nothing left behind and the reason in add_problem: an
// empty name or device, a camera of that name or device, the camera
// start-up still running, another add in flight, no plug-in for the type,
// the database's refusal.
AddProgress BeginAddCamera(CameraDialogState& state);
// Once per frame: kConnecting while the first opening runs; once it has
// ended, finishes the add and says how (each end is reported once); kNone
// with none in flight. A camera that started, or whose source merely did
// not answer, is stored (its calibration cleared, its own configuration file
// written), registered and selected; one whose plug-in cannot capture, or
// that the database refuses, is dropped with its row.
AddProgress PollAddCamera(CameraDialogState& state);
// Asks the camera being added to give up its opening (PollAddCamera asks
// again at every call, for a plug-in that hears a request only while its
// own open runs); PollAddCamera then drops it and reports kCancelled.
void CancelAddCamera(CameraDialogState& state);
// Asks the opening in flight to end because the program stops (the
// shutdown's cancel): unlike CancelAddCamera, the add is not given up.
void StopAddCamera(CameraDialogState& state);
// The shutdown's wait: ends the opening in flight (asking again every
// 100 ms), stops the camera and drops it. Its database row and its own
// configuration file stay, so that the next start has the camera, unless
// the user had cancelled the add.
void WaitForAddCamera(CameraDialogState& state);
// The settings dialog's OK: ApplyCameraConfigChange with the dialog's
// record (adjusted in place), the camera's current configuration and the
// dialog's configuration path. False with the reason in *error.
bool ApplySettingsDialog(CameraDialogState& state, const CamCfg& current, std::string* error);
// Deletes `camera`: lineage invalidated, camera stopped and unregistered,
// its row and configuration entry removed; its own configuration file is
// kept in the configs folder's "retired" folder (RetireOwnCameraConfig).
// False, with the reason logged and in db_last_error, when a step fails.
bool DeleteCamera(const std::shared_ptr<Cam>& camera);
