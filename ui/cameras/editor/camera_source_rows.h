// The first rows of the camera settings editor's Camera tab: the camera
// plug-in type and its options, the device, the stream format with its
// resolution and frame rate, and exposure and gain. Their lists come from the
// camera plug-in's optional listing functions, each asked on a short-lived
// context of its own and cached under a key (type, camera id, device), so a
// plug-in is asked again only when the key changes or the user refreshes.
//
// The rules are plain functions over CameraSourceState and the edited record,
// so they are tested without a window; drawCameraSourceRows draws them.
// Threading: GUI thread only; listing calls run synchronously in the frame
// that notices a key change. Failure: listing failures are logged at debug
// level and leave the lists as they then are; nothing is shown.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/cam_cfg.h"
#include "plugin_host/plugin_registry.h"

// What a camera plug-in says of one control ("exposure" or "gain").
struct CameraControlCaps {
    bool present = false;  // the listing has the control
    bool supported = false;
    double min = 0.0;
    double max = 0.0;
    double step = 1.0;  // always above 0
    double default_value = 0.0;
    bool auto_supported = false;
    bool manual_supported = true;
};

// The control `name` of a controls listing; the empty value when `controls`
// is not an object or its member is missing or not an object. Missing
// members take: supported false, min 0, max 0, step 1, default = min,
// auto_supported false, manual_supported true; a step of 0 or less is 1.
CameraControlCaps ParseCameraControlCapability(const nlohmann::json& controls,
                                               const std::string& name);

// One listed capture mode.
struct CameraMode {
    int width = 0;
    int height = 0;
    int fps = 0;
    std::string format;
};

// The listing caches of the editor, shared by every editor of the process.
struct CameraSourceState {
    std::vector<std::string> type_names;  // rebuilt every frame
    int ctype = 0;
    std::string enum_key;  // "type|id" of the device listing
    std::vector<std::string> dev_ids;
    std::vector<std::string> dev_labels;
    int dev_sel = 0;
    std::string fmt_dev;  // "type|id|device" of the format listing
    std::vector<CameraMode> fmt_presets;
    std::vector<std::string> fmt_labels;
    int fmt_sel = 0;
    std::string control_device_key;  // "type|device" of the control listing
    CameraControlCaps exposure_cap;
    CameraControlCaps gain_cap;
};

// Listings on a context of their own: create, list, destroy, parse, free.
// Nothing (and a debug line) when create fails or the text is not JSON; a
// text that came back with a failing status is still used. The entry must
// have create, destroy, free_string and the listing slot.
std::optional<nlohmann::json> ListCameraDevices(const CameraRegistry::Entry& entry);
std::optional<nlohmann::json> ListCameraFormats(const CameraRegistry::Entry& entry,
                                                const std::string& device);
std::optional<nlohmann::json> ListCameraControls(const CameraRegistry::Entry& entry,
                                                 const std::string& device);

// Stream format empty, size 0 × 0, 30 fps, exposure auto at 10 ms, gain
// auto at 0.
void ResetCaptureMode(CamCfg& cfg);
// The device (and the caller's device buffer, when not null) emptied, then
// the capture-mode reset.
void ResetCameraType(CamCfg& cfg, char* device_buffer);

// The "Type" row's rule before the combo: with registered types, a `type`
// that is empty or not registered becomes the first one (type reset unless
// it already was that name, defaults merged). Also rebuilds type_names and
// ctype. Returns false when no camera type is registered.
bool SyncCameraType(CameraSourceState& state, const CameraRegistry& registry, CamCfg& cfg,
                    char* device_buffer);
// A pick in the "Type" combo: type reset, the new type, its defaults merged.
void PickCameraType(const CameraRegistry& registry, CamCfg& cfg, char* device_buffer,
                    const std::string& type);

// True when the entry has create, destroy, list_devices, list_formats and
// free_string: the device and format rows are then lists.
bool UsesEnumeratedMode(const CameraRegistry::Entry* entry);

// The device list from a listing value (`listing` may be null for no
// listing): labels are names, or ids for empty names; the record's device
// is selected, added as "<device> (not detected)" when unlisted, or, for an
// empty device, the first listed one is taken with a capture-mode reset.
void ApplyDeviceListing(CameraSourceState& state, CamCfg& cfg, const nlohmann::json* listing);
// Lists the devices again when "type|id" differs from enum_key.
void SyncDeviceListing(CameraSourceState& state, const CameraRegistry::Entry& entry, CamCfg& cfg);
// A pick in the "Device" combo: the id becomes the device, capture-mode reset.
void PickDevice(CameraSourceState& state, CamCfg& cfg, int index);

// The modes from a listing value: labels "%dx%d @%dfps (%s)"; the last mode
// equal to the record's is selected; else the record's own mode is added as
// "... *" when it has a size or format, else the first mode is copied in.
void ApplyFormatListing(CameraSourceState& state, CamCfg& cfg, const nlohmann::json* listing);
// Lists the formats again when "type|id|device" differs from fmt_dev.
void SyncFormatListing(CameraSourceState& state, const CameraRegistry::Entry& entry, CamCfg& cfg);
// A pick in the "Format" combo: the mode is copied into the record.
void PickFormat(CameraSourceState& state, CamCfg& cfg, int index);

// Lists the controls again when "type|device" differs from
// control_device_key (both capabilities empty until then, and when the entry
// cannot list controls or the device is empty). `entry` may be null.
void SyncControlListing(CameraSourceState& state, const CameraRegistry::Entry* entry, CamCfg& cfg);

// Before the exposure widgets, every frame: auto forced on when manual is
// not supported and forced off when auto is not supported; an exposure
// outside min..max becomes the default clamped to min..max.
void ApplyExposureRules(const CameraControlCaps& caps, CamCfg& cfg);
// The gain's integer bounds and step: min, max and step rounded half away
// from zero, the step at least 1.
struct GainBounds {
    int min = 0;
    int max = 0;
    int step = 1;
};
GainBounds RoundGainBounds(const CameraControlCaps& caps);
// The same as ApplyExposureRules for gain, with the rounded bounds and the
// rounded default.
void ApplyGainRules(const CameraControlCaps& caps, CamCfg& cfg);

// Draws the rows "Type", "Camera Options", "Device", "Format" and
// "Resolution" (or "Device", "Width" and "Height"), "Auto Exposure",
// "Exposure (ms)", "Auto Gain" and "Gain" into the editor's open table.
void drawCameraSourceRows(CameraSourceState& state, CamCfg& cfg, char* device_buffer,
                          std::size_t device_buffer_size);
