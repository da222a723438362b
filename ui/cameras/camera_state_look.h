// How the Live page and the camera sidebar show a camera's state
// (camera/camera_status.h): the badge's English label (drawn through tr),
// its fill and text colours, the sidebar dot's colour, and the line of
// detail under the toolbar. Active and Offline keep the look they always
// had; the other states have colours of their own. Plain values, no window.
#pragma once

#include <imgui.h>

#include <string>

#include "app/save_room_marks.h"
#include "camera/camera_status.h"

struct CameraStateLook {
    const char* label;  // English, a key of the translation table
    ImU32 fill;         // badge background
    ImU32 text;         // badge text and the detail line
    ImU32 dot;          // sidebar dot
};

CameraStateLook LookOf(CameraState state);

// What a failed start could not do, in English (a key of the translation
// table): "The source could not be opened" and the like; empty for kNone.
const char* FailureLead(StartFailure failure);

// A camera plug-in's reason in the page's language: the program's own words
// (the formats of plugin_host/plugin_api/capture_reason.h, also inside one
// another) translated, the system's or FFmpeg's words within them, and any
// reason made otherwise, as they are.
std::string ReasonText(const std::string& reason);

// What the page says under the badges, translated: why a camera is not
// active (what a failed start could not do, the plug-in's or the runtime's
// reason through ReasonText, "No picture for 12 s", "No picture yet", when
// a retrying start tries again, "Daylight: detection resumes at 17:42");
// empty for an active camera. Times of day are this computer's local time.
std::string StatusDetail(const CameraStatus& status);

// What the camera's line adds while its meteors find no room on the disk,
// translated; empty for kSaved.
std::string SavingText(MeteorSaving saving);

// The state as a row's tooltip says it, translated: the label, then the
// detail when there is one; on a line below, the SavingText when there is
// one.
std::string StatusLine(const CameraStatus& status, MeteorSaving saving = MeteorSaving::kSaved);

// The short line under a sidebar row's name, translated: "Daylight until
// 17:42" for a camera that daylight holds back; empty for every other state.
std::string SidebarNote(const CameraStatus& status);
