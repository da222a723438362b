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
    std::string start_failure;  // why the last start failed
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
    float fps = 0.0f;  // pictures per second arriving now; 0 unless they do
    // Why, in the plug-in's or the runtime's words; may be empty.
    std::string reason;
    // Seconds since the last picture when it is overdue (waiting, paused
    // without pictures), else negative; negative with no picture yet.
    double silent_s = -1.0;
    std::int64_t resumes_unix = 0;  // kDaylight: when detection resumes (Unix seconds)
};

// The plug-in's own report (reconnecting, ended) comes first, then the
// pause, then whether pictures arrive, then daylight.
CameraStatus DescribeCamera(const CameraObservation& observation);
