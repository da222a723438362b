/*
 * Chooses the one button a camera's status calls for and carries out its press: ToggleOf decides,
 * ToggleLook gives the icon and label, and ApplyToggle changes the detecting flag and, where
 * needed, starts the camera.
 */
#include "camera_toggle.h"

#include "app/icons.h"
#include "camera/cam.h"

CameraToggle ToggleOf(const CameraStatus& status, bool detecting) {
    if (status.state == CameraState::kEnded) return CameraToggle::kRestart;
    if (status.state == CameraState::kOffline) return CameraToggle::kResume;
    return detecting ? CameraToggle::kPause : CameraToggle::kResume;
}

CameraToggleLook ToggleLook(CameraToggle toggle) {
    switch (toggle) {
        case CameraToggle::kResume:
            return {kIconPlay, "Resume", true};
        case CameraToggle::kRestart:
            return {kIconRepeat, "Restart", true};
        case CameraToggle::kPause:
            break;
    }
    return {kIconPause, "Pause", false};
}

void ApplyToggle(Cam& camera, CameraToggle toggle) {
    if (toggle == CameraToggle::kPause) {
        camera.detecting.exchange(false);
        return;
    }
    // Set before KeepStarting, because a camera trying to start gives up when the flag is cleared.
    camera.detecting.exchange(true);
    const StartPhase phase = camera.start_phase.load();
    if (toggle == CameraToggle::kRestart || phase == StartPhase::kFailed ||
        phase == StartPhase::kNotStarted) {
        camera.PrepareStart();
        camera.KeepStarting(StartRetry::kNow);
    }
}
