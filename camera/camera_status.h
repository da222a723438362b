// What a camera is doing, as the Live page and the sidebar show it: decided
// from what the runtime knows of it (its start, the detecting flag, the
// capture state its plug-in reports, when its last picture came) rather than
// from the detecting flag alone, so that a camera whose stream is down, whose
// file has ended, that was paused or whose frames daylight keeps from the
// detector never shows as active. Plain values and one plain function; times
// are seconds of the monotonic clock, except the daylight's end, a Unix time.
#pragma once

#include <cstdint>
#include <string>

// The start of a camera's capture, as the camera object tracks it.
enum class StartPhase {
    kNotStarted,  // never started, or stopped
    kStarting,    // Start runs: the plug-in is opening the source
    kStarted,     // capture runs
    kFailed,      // the last Start failed; the reason is kept
    kRetrying,    // the last Start failed and the camera tries again (waiting
                  // for the next attempt, or opening again); the reason is kept
};

// What a failed start could not do; the pages say it in their own words
// beside the plug-in's.
enum class StartFailure {
    kNone,
    kNoContext,   // the plug-in made no context for the camera
    kIncomplete,  // the plug-in's camera table lacks open, close, start or stop
    kOpen,        // the source could not be opened
    kCapture,     // capture could not be started on the opened source
};

enum class CameraState {
    kConnecting,    // the source is being opened
    kActive,        // pictures arrive and detection runs
    kWaiting,       // capture runs but no picture came for a while
    kReconnecting,  // the plug-in lost the source and is getting it back
    kEnded,         // capture ended by itself (a file at its end)
    kPaused,        // detection paused by the user
    kDaylight,      // pictures arrive, but daylight at the station holds detection back
    kOffline,       // not capturing: the start failed, or the camera was stopped
};

// A picture older than this no longer counts as arriving: the rate shows 0
// and an active camera becomes waiting.
inline constexpr double kFreshPictureSeconds = 2.0;

// The capture state code a plug-in reported (CamCaptureState), or
// kNoCaptureReport when it reports none.
inline constexpr int kNoCaptureReport = -1;

struct CameraObservation {
    StartPhase phase = StartPhase::kNotStarted;
    StartFailure failure = StartFailure::kNone;  // what the last start could not do
    std::string start_failure;                   // the plug-in's words for it
    // Seconds until the next attempt of a retrying start; negative while an
    // attempt runs or none is planned.
    double next_attempt_in_s = -1.0;
    bool detecting = true;
    int capture_state = kNoCaptureReport;
    std::string capture_reason;
    double since_picture_s = -1.0;  // since the last picture; negative: none yet
    float measured_fps = 0.0f;
    // While daylight holds detection back: when it resumes (Unix seconds);
    // 0 while it does not (night, daytime detection on, or not yet judged).
    std::int64_t daylight_until_unix = 0;
};

struct CameraStatus {
    CameraState state = CameraState::kOffline;
    // Pictures arrive (the last came within kFreshPictureSeconds).
    bool arriving = false;
    // Pictures per second arriving now and detected; 0 unless they arrive,
    // and 0 while detection is paused.
    float fps = 0.0f;
    // Why, in the plug-in's or the runtime's words; may be empty.
    std::string reason;
    // What a failed or retrying start could not do (kOffline, kReconnecting).
    StartFailure failure = StartFailure::kNone;
    // Seconds until a retrying start tries again; negative while it tries.
    double next_attempt_in_s = -1.0;
    // Seconds since the last picture when it is overdue (waiting, paused
    // without pictures), else negative; negative with no picture yet.
    double silent_s = -1.0;
    std::int64_t resumes_unix = 0;  // kDaylight: when detection resumes (Unix seconds)
};

// The start comes first (a start that failed and is retried is
// reconnecting), then the plug-in's own report (reconnecting, ended), then
// the pause, then whether pictures arrive, then daylight.
CameraStatus DescribeCamera(const CameraObservation& observation);
