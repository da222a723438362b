// The one button of the Live page's toolbar, and the first item of the
// camera sidebar's menu, with which the user pauses, resumes or restarts a
// camera: chosen from what the camera is doing rather than from the
// detecting flag alone, so that an offline camera is started by Resume and
// a camera whose capture ended can be started again. Plain functions, no
// window.
//
// Threading: GUI thread. ApplyToggle never blocks: a camera to be started
// opens its source on a thread of its own (Cam::KeepStarting).
#pragma once

#include "camera/camera_status.h"

class Cam;

enum class CameraToggle {
    kPause,    // detection runs, or the camera is getting its source
    kResume,   // paused or offline: detection on, and started when not capturing
    kRestart,  // capture ended by itself: detection on, capture started afresh
};

struct CameraToggleLook {
    const char* icon;   // app/icons.h
    const char* label;  // English, a key of the translation table
    bool primary;       // a filled button (the camera waits for the user)
};

// Ended: kRestart; offline: kResume; otherwise kPause while detecting, else
// kResume.
CameraToggle ToggleOf(const CameraStatus& status, bool detecting);
CameraToggleLook ToggleLook(CameraToggle toggle);
// kPause clears the detecting flag (a camera trying to start stops trying);
// kResume sets it and starts a camera that neither captures nor tries to;
// kRestart sets it and starts the camera again.
void ApplyToggle(Cam& camera, CameraToggle toggle);
