// The tabbed editor of one camera's settings record, drawn every frame by
// the Cameras page and the settings page (camera mode) and by the
// file-detection page (file mode, the detection settings used for video
// files). It edits the record in place and nothing else: it never saves the
// record, writes the database or restarts a camera. The only file it writes
// is a mask image, when the user saves one in the mask maker.
//
// Threading: GUI thread only, inside an open window or popup. State: its
// statics (path buffers, listing caches, the mask maker) are one set per
// process, shared by every page that draws it; a page that hands it another
// record sets cam_cfg_reset_buffers (app/shell_globals.h) first. Values out
// of range are clamped as the rows say, never reported; the values with a
// range of a camera file (camera/camera_value_ranges.h: fps, objects_limit,
// buffer_time) are kept inside it every frame, whatever tab is open.
#pragma once

#include <cstddef>
#include <span>

#include "config/cam_cfg.h"
#include "plugin_host/plugin_registry.h"

// Ids of the editor's tabs.
enum CameraConfigTabId : int {
    kCamTabCamera = 0,         // name, source rows, mask, colour
    kCamTabDetection = 1,      // detector and its limits
    kCamTabImage = 2,          // pre-processing, dark and flat frames
    kCamTabTracking = 3,       // track shape checks and hit suppression
    kCamTabOutput = 4,         // video exporter (file mode: mask and colour)
    kCamTabCalibration = 5,    // field of view and pointing
    kCamTabRecalibration = 6,  // automatic recalibration settings
};

struct CameraConfigTab {
    int id;
    const char* name;  // English; shown through tr
    std::size_t rows;  // how many rows the tab can hold
    bool basic;        // the tab the pages show their extra buttons under
};

// The tabs of the mode in drawing order: all seven in camera mode;
// Detection (basic), Image, Tracking and Output in file mode.
std::span<const CameraConfigTab> GetCameraConfigTabs(bool file_mode);

// Sizes of the callers' text buffers.
inline constexpr std::size_t kNameBufferSize = 1024;
inline constexpr std::size_t kDeviceBufferSize = 2048;
inline constexpr std::size_t kMaskBufferSize = 1024;

// Draws the editor. `name`, `device` and `mask` are the caller's buffers
// (kNameBufferSize, kDeviceBufferSize, kMaskBufferSize bytes) filled from the
// record when the caller opened it; a text row copies its buffer into the
// record when the field is left after an edit. `height` of 0 or less means
// 16 F; a tab taller than that scrolls. `advanced`, when not null, is set to
// whether the open tab is not the mode's basic tab.
void drawCamCfg(CamCfg& cfg, char* name, char* device, char* mask, bool file_mode, float height,
                bool* advanced);

// Opens the tab `id` in the editor's next frame (for instance to show a page
// at the settings it is about).
void SelectCamCfgTab(int id);

// The exporter whose options the Output tab edits: the registered type named
// by `type`, or for an empty type "OPENCV", else "LIBAV", else the first
// registered one; null when there is none.
const VideoExporterRegistry::Entry* EffectiveVideoExporter(const VideoExporterRegistry& registry,
                                                           const std::string& type);

// The motion-chain limit as the editor keeps it: negative 0, 0 stays (no
// limit), 1..32 become 32, 1024 and above 1024.
int ClampMotionChainLimit(int value);
