/*
 * Turns one observation of a camera into the state, reason and figures shown for it, through early
 * returns in which the first matching rule wins. The start phase is judged first; only a started
 * camera goes on to the capture report and then to the age of its last picture. Fields that a
 * branch does not set keep their CameraStatus defaults.
 */
#include "camera_status.h"

#include "plugin_host/plugin_api/cam_plugin_api.h"

CameraStatus DescribeCamera(const CameraObservation& seen) {
    CameraStatus status;
    switch (seen.phase) {
        case StartPhase::kStarting:
            status.state = CameraState::kConnecting;
            status.reason = seen.capture_reason;
            return status;
        case StartPhase::kFailed:
        case StartPhase::kRetrying:
            // Both phases report the same failure; only a retrying start also passes on the time
            // of its next attempt, so kFailed leaves that at -1.
            status.reason = seen.start_failure;
            status.failure = seen.failure;
            if (seen.phase == StartPhase::kFailed) {
                status.state = CameraState::kOffline;
                return status;
            }
            status.state = CameraState::kReconnecting;
            status.next_attempt_in_s = seen.next_attempt_in_s;
            return status;
        case StartPhase::kNotStarted:
            status.state = CameraState::kOffline;
            return status;
        case StartPhase::kStarted:
            break;
    }
    if (seen.capture_state == CAM_CAPTURE_RECONNECTING || seen.capture_state == CAM_CAPTURE_ENDED) {
        status.state = seen.capture_state == CAM_CAPTURE_ENDED ? CameraState::kEnded
                                                               : CameraState::kReconnecting;
        status.reason = seen.capture_reason;
        return status;
    }
    // The lower bound keeps -1, no picture yet, from passing as fresh. An age of 2.0 s still
    // counts, 2.1 s does not.
    const bool fresh = seen.since_picture_s >= 0.0 && seen.since_picture_s <= kFreshPictureSeconds;
    if (fresh) {
        // The pause outranks daylight: a paused camera with a daylight end set shows kPaused, and
        // resumes_unix stays 0.
        status.state = !seen.detecting                ? CameraState::kPaused
                       : seen.daylight_until_unix > 0 ? CameraState::kDaylight
                                                      : CameraState::kActive;
        if (status.state == CameraState::kDaylight) status.resumes_unix = seen.daylight_until_unix;
        status.arriving = true;
        status.fps = seen.detecting ? seen.measured_fps : 0.0f;
        return status;
    }
    status.state = seen.detecting ? CameraState::kWaiting : CameraState::kPaused;
    status.reason = seen.capture_reason;
    // Stays negative when no picture has come yet, so no length of silence is claimed.
    status.silent_s = seen.since_picture_s;
    return status;
}
