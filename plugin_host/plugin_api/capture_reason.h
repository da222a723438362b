// The reasons this program's camera plug-ins give in their own words, for a
// capture state (get_capture_state) and in the error text of a failed open:
// English texts made from the formats below, so that the host can tell the
// program's words from the system's or FFmpeg's inside them and show them in
// the page's language (each format is a key of the pages' translation
// table). A format is literal text with two kinds of placeholder: %s, any
// text (a cause, itself perhaps made from a format), and %d, a whole number.
// Plain functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwatch::plugin {

// While a lost source is being got back: its cause with the seconds until the
// next attempt, and the cause while the source is being opened again.
inline constexpr const char* kReasonNextAttempt = "%s; next attempt in %d s";
inline constexpr const char* kReasonReopening = "reopening after: %s";
// cam_avstream: a failed open, a network source that stays silent, a file
// that ended or kept failing.
inline constexpr const char* kReasonOpenFailed = "failed to open video source: %s";
inline constexpr const char* kReasonNoAnswer = "no answer within %d s";
inline constexpr const char* kReasonEndOfFile = "end of file";
inline constexpr const char* kReasonReadErrors = "%d read errors in a row: %s";
// cam_devnode: why a device counts as lost.
inline constexpr const char* kReasonNoFrameFor = "no frame for %d s";
inline constexpr const char* kReasonReadsGaveNoFrame = "%d reads in a row gave no frame";
inline constexpr const char* kReasonDeviceOpenFailed = "failed to open /dev/video%s";
inline constexpr const char* kReasonDeviceWaitFailed = "waiting for the device failed";
inline constexpr const char* kReasonDeviceClosed = "the device is closed";

// Every format above, in the order the host tries them on a reason.
inline constexpr const char* kCaptureReasonFormats[] = {
    kReasonNextAttempt,      kReasonReopening,        kReasonOpenFailed,   kReasonNoAnswer,
    kReasonEndOfFile,        kReasonReadErrors,       kReasonNoFrameFor,   kReasonReadsGaveNoFrame,
    kReasonDeviceOpenFailed, kReasonDeviceWaitFailed, kReasonDeviceClosed,
};

// `format` with its placeholders replaced by `values`, in order; a
// placeholder without a value stays as written, values beyond the
// placeholders are left out. Never throws but for memory.
std::string FillReason(std::string_view format, const std::vector<std::string>& values);

// The values that make `text` out of `format` (FillReason's inverse): one per
// placeholder, in order; %d takes one or more digits, %s any text, as short
// as the rest allows. Nullopt when `text` is not made from `format`.
std::optional<std::vector<std::string>> MatchReason(std::string_view format, std::string_view text);

}  // namespace tarnwatch::plugin
