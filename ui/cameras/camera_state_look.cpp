/*
 * Turns a camera's status into the colours and translated words that the pages draw. LookOf picks
 * badge and dot colours from the state alone. StatusDetail builds one line from the failure, the
 * plug-in's reason, the time without a picture and the next attempt; StatusLine puts the state's
 * label before that line and the disk warning below it. Formats go through tr before their values
 * are filled in, so they have to stay keys of the translation table. Nothing is remembered between
 * calls.
 */
#include "camera_state_look.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "app/main_window.h"
#include "app/widgets.h"
#include "plugin_host/plugin_api/capture_reason.h"
#include "ui/common/translations.h"

namespace {

constexpr ImU32 kAmber = IM_COL32(245, 158, 11, 255);
constexpr ImU32 kOrange = IM_COL32(249, 115, 22, 255);
constexpr ImU32 kSky = IM_COL32(96, 165, 250, 255);
constexpr ImU32 kViolet = IM_COL32(167, 139, 250, 255);
constexpr ImU32 kOfflineDot = IM_COL32(100, 116, 139, 200);
constexpr ImU32 kSun = IM_COL32(250, 204, 21, 255);

// The faint pill behind a badge of the colour `c`.
constexpr ImU32 Faint(ImU32 c) {
    // The colour bits stay and the alpha alone is replaced: kAmber's 255 becomes 40, about 16 %
    // opaque, in the same hue.
    return (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(40) << IM_COL32_A_SHIFT);
}

// "No picture for 12 s", or "No picture yet" before the first one.
std::string SilenceText(double silent_s) {
    // A negative time stands for no picture so far; 0.0 is already a real silence and gives "No
    // picture for 0 s".
    if (silent_s < 0.0) return tr("No picture yet");
    char text[64];
    std::snprintf(text, sizeof(text), tr("No picture for %.0f s"), silent_s);
    return text;
}

// The format with the local time of day of a Unix time ("17:42").
std::string DaylightText(const char* format, std::int64_t resumes_unix) {
    // `format` arrives in English and is translated here; its one %s takes the time. A text longer
    // than 159 bytes is cut by snprintf, not written past the buffer.
    const std::string time_of_day = FormatClock(static_cast<std::time_t>(resumes_unix), false);
    char text[160];
    std::snprintf(text, sizeof(text), tr(format), time_of_day.c_str());
    return text;
}

// The dot is put between two non-empty parts and nowhere else: "Opening the source" with an empty
// reason stays "Opening the source".
std::string Joined(const std::string& first, const std::string& second) {
    if (first.empty()) return second;
    if (second.empty()) return first;
    return first + " · " + second;
}

// "next attempt in 5 s", or "trying again" while an attempt runs.
std::string NextAttemptText(double in_s) {
    if (in_s < 0.0) return tr("trying again");
    char text[64];
    std::snprintf(text, sizeof(text), tr("next attempt in %.0f s"), in_s);
    return text;
}

// The failure in the page's language, then the plug-in's words.
std::string FailureText(const CameraStatus& status) {
    return Joined(tr(FailureLead(status.failure)), ReasonText(status.reason));
}

}  // namespace

// There is no default case: kOffline breaks out to the return at the end, so a value that no case
// names gets the Offline look too.
CameraStateLook LookOf(CameraState state) {
    switch (state) {
        case CameraState::kActive:
            return {"Active", Faint(kActiveGreen), kActiveGreen, kActiveGreen};
        case CameraState::kConnecting:
            return {"Connecting", Faint(kAmber), kAmber, kAmber};
        case CameraState::kWaiting:
            return {"Waiting", Faint(kAmber), kAmber, kAmber};
        case CameraState::kReconnecting:
            return {"Reconnecting", Faint(kOrange), kOrange, kOrange};
        case CameraState::kEnded:
            return {"Ended", Faint(kSky), kSky, kSky};
        case CameraState::kPaused:
            return {"Paused", Faint(kViolet), kViolet, kViolet};
        case CameraState::kDaylight:
            return {"Daylight", Faint(kSun), kSun, kSun};
        case CameraState::kOffline:
            break;
    }
    return {"Offline", Faint(kOfflineSlate), kOfflineText, kOfflineDot};
}

// Given back untranslated, because an add's AddProblem stores it and the page translates it when
// drawing; FailureText does the same for a status.
const char* FailureLead(StartFailure failure) {
    switch (failure) {
        case StartFailure::kNoContext:
            return "The camera plug-in could not make a context";
        case StartFailure::kIncomplete:
            return "The camera plug-in cannot capture";
        case StartFailure::kOpen:
            return "The source could not be opened";
        case StartFailure::kCapture:
            return "Capture could not be started";
        case StartFailure::kNone:
            break;
    }
    return "";
}

// The first format that matches wins. The values taken out of it go through this function again,
// so a cause nested in a reason is translated as well; a text that matches no format comes back
// unchanged, which ends the recursion.
std::string ReasonText(const std::string& reason) {
    for (const char* format : tarnwatch::plugin::kCaptureReasonFormats) {
        std::optional<std::vector<std::string>> values =
            tarnwatch::plugin::MatchReason(format, reason);
        if (!values) continue;
        // A number is no format's text, so only the causes change.
        for (std::string& value : *values) value = ReasonText(value);
        return tarnwatch::plugin::FillReason(tr(format), *values);
    }
    return reason;
}

std::string StatusDetail(const CameraStatus& status) {
    const std::string reason = ReasonText(status.reason);
    switch (status.state) {
        case CameraState::kActive:
            return {};
        case CameraState::kConnecting:
            return Joined(tr("Opening the source"), reason);
        case CameraState::kWaiting:
            return Joined(SilenceText(status.silent_s), reason);
        case CameraState::kPaused:
            // A paused camera whose pictures still arrive has nothing to explain; without pictures
            // it says what a waiting one would.
            return status.arriving ? std::string() : Joined(SilenceText(status.silent_s), reason);
        case CameraState::kDaylight:
            return DaylightText("Daylight: detection resumes at %s", status.resumes_unix);
        case CameraState::kReconnecting:
            // The plug-in's reconnection says its own; a start tried again
            // is the runtime's.
            if (status.failure == StartFailure::kNone) return reason;
            // With a failed opening, no reason and 5 s to go this gives "The source could not be
            // opened · next attempt in 5 s".
            return Joined(FailureText(status), NextAttemptText(status.next_attempt_in_s));
        case CameraState::kOffline:
            return FailureText(status);
        case CameraState::kEnded:
            break;
    }
    return reason;
}

std::string SavingText(MeteorSaving saving) {
    switch (saving) {
        case MeteorSaving::kNotSaved:
            return tr("Data disk full: meteors of this camera are not being saved");
        case MeteorSaving::kIncomplete:
            return tr("Data disk full: meteors of this camera are not saved in full");
        case MeteorSaving::kSaved:
            break;
    }
    return {};
}

std::string StatusLine(const CameraStatus& status, MeteorSaving saving) {
    std::string line = StatusDetail(status);
    // The daylight's detail names its state itself.
    if (status.state != CameraState::kDaylight) {
        const std::string label = tr(LookOf(status.state).label);
        // An empty detail leaves the bare label, as in "Active"; otherwise the two are joined, as
        // in "Waiting: No picture yet".
        line = line.empty() ? label : label + ": " + line;
    }
    const std::string refused = SavingText(saving);
    return refused.empty() ? line : line + "\n" + refused;
}

std::string SidebarNote(const CameraStatus& status) {
    if (status.state != CameraState::kDaylight) return {};
    return DaylightText("Daylight until %s", status.resumes_unix);
}
