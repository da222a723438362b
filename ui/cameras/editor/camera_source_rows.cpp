/*
 * Draws the camera source rows of the editor and keeps the edited CamCfg consistent with what the
 * plug-in offers. On each pass drawCameraSourceRows works from type to device to format to
 * controls, because each listing depends on the choices above it. The Sync functions for listings
 * query the plug-in only when their stored key changes and cache the result in CameraSourceState.
 * The Apply functions reconcile the record with a listing or a control's range, and the Pick
 * functions write a user's choice into it. Each query uses a plug-in context created just for that
 * call.
 */
#include "camera_source_rows.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "editor_rows.h"
#include "pipeline/plugin_error_text.h"
#include "plugin_host/plugin_option_editor.h"
#include "plugin_host/plugin_options.h"
#include "plugin_host/table_slots.h"
#include "ui/common/translations.h"

namespace {

// The two debug lines of one kind of listing.
struct ListingLogLines {
    // Both texts are fmt patterns filled by LogListingFailure and must fit its four arguments:
    // type, status, separator and error text.
    const char* create_failed;
    const char* listing_failed;
};

constexpr ListingLogLines kDeviceLines{
    "Camera enumeration context creation failed for {} (status={}{}{})",
    "Camera device enumeration failed for {} (status={}{}{})"};
constexpr ListingLogLines kFormatLines{
    "Camera format enumeration context creation failed for {} (status={}{}{})",
    "Camera format enumeration failed for {} (status={}{}{})"};
constexpr ListingLogLines kControlLines{
    "Camera control enumeration context creation failed for {} (status={}{}{})",
    "Camera control enumeration failed for {} (status={}{}{})"};

void LogListingFailure(const char* line, const std::string& type, int32_t status,
                       const std::string& error) {
    // Separator and error are both empty when the plug-in gave no text, so a line ends in
    // "(status=3)" without a dangling "error=". fmt::runtime is needed because the pattern is not
    // a compile-time constant here.
    spdlog::debug(fmt::runtime(line), type, status, error.empty() ? "" : ", error=", error);
}

// The shared sequence of one listing call; `list` calls the listing slot.
template <typename ListFn>
std::optional<nlohmann::json> RunListing(const CameraRegistry::Entry& entry,
                                         const ListingLogLines& lines, ListFn list) {
    const CamPluginApiV1& api = entry.api;
    CamPluginCtx* ctx = nullptr;
    const int32_t created = api.create(&ctx);
    if (created != PLUGIN_STATUS_OK || ctx == nullptr) {
        LogListingFailure(lines.create_failed, entry.type, created,
                          CopyPluginError(entry, nullptr));
        return std::nullopt;
    }
    char* text = nullptr;
    const int32_t status = list(ctx, &text);
    // A failed status is only logged. Whether there is a result depends on the text, so text
    // returned along with an error is still parsed and freed.
    if (status != PLUGIN_STATUS_OK)
        LogListingFailure(lines.listing_failed, entry.type, status, CopyPluginError(entry, ctx));
    // The context goes before the text is read, so a plug-in's string has to stay valid after
    // destroy, until free_string.
    api.destroy(ctx);
    if (text == nullptr) return std::nullopt;
    // With exceptions switched off, malformed text gives a discarded value, so free_string below
    // is reached for good and bad text alike.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    api.free_string(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Like the readers below, gives a fallback for a missing key or a member of another type, where a
// plain get would throw on the mismatch.
std::string TextMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractional numbers are accepted and cut towards zero, so an fps of 29.97 becomes 29.
int IntMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<int>() : 0;
}

double NumberMember(const nlohmann::json& object, const char* key, double fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

bool BoolMember(const nlohmann::json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The pattern must take three ints and a string, in that order. A label longer than 127 characters
// is cut off.
std::string ModeLabel(const char* pattern, const CameraMode& mode) {
    char label[128];
    std::snprintf(label, sizeof(label), pattern, mode.width, mode.height, mode.fps,
                  mode.format.c_str());
    return label;
}

void CopyModeInto(const CameraMode& mode, CamCfg& cfg) {
    cfg.width = mode.width;
    cfg.height = mode.height;
    cfg.fps = mode.fps;
    cfg.format = mode.format;
}

void MergeTypeDefaults(const CameraRegistry& registry, CamCfg& cfg) {
    // An unregistered type leaves the options as they are.
    if (const CameraRegistry::Entry* entry = registry.Get(cfg.type))
        MergeDescriptorDefaults(entry->descriptor, &cfg.camera_plugin_options);
}

// Kept apart from UsesEnumeratedMode so that a plug-in that cannot list devices or formats can
// still supply exposure and gain ranges.
bool CanListControls(const CameraRegistry::Entry* entry) {
    return entry != nullptr && HasSlot(entry->api, &CamPluginApiV1::create) &&
           HasSlot(entry->api, &CamPluginApiV1::destroy) &&
           HasSlot(entry->api, &CamPluginApiV1::list_controls) &&
           HasSlot(entry->api, &CamPluginApiV1::free_string);
}

// Half away from zero, as std::lround does.
int RoundToInt(double value) {
    return static_cast<int>(std::lround(value));
}

bool ItemGetter(void* data, int index, const char** text) {
    // `data` must be a vector of strings and the count given to the combo its size, because the
    // index is not checked here.
    const auto* items = static_cast<const std::vector<std::string>*>(data);
    *text = (*items)[static_cast<std::size_t>(index)].c_str();
    return true;
}

}  // namespace

CameraControlCaps ParseCameraControlCapability(const nlohmann::json& controls,
                                               const std::string& name) {
    CameraControlCaps caps;
    if (!controls.is_object()) return caps;
    const auto it = controls.find(name);
    if (it == controls.end() || !it->is_object()) return caps;
    const nlohmann::json& control = *it;
    // A control that is listed but unsupported gets an "Unsupported" row, while one that is not
    // listed gets no row at all.
    caps.present = true;
    caps.supported = BoolMember(control, "supported", false);
    caps.min = NumberMember(control, "min", 0.0);
    caps.max = NumberMember(control, "max", 0.0);
    caps.step = NumberMember(control, "step", 1.0);
    // Falls back to the minimum, so `min` has to be read first.
    caps.default_value = NumberMember(control, "default", caps.min);
    caps.auto_supported = BoolMember(control, "auto_supported", false);
    caps.manual_supported = BoolMember(control, "manual_supported", true);
    // Written as a negation so that NaN is replaced too, along with zero and negative steps.
    if (!(caps.step > 0.0)) caps.step = 1.0;
    return caps;
}

// The slots are called unchecked, so UsesEnumeratedMode must hold for the entry; the same goes for
// ListCameraFormats.
std::optional<nlohmann::json> ListCameraDevices(const CameraRegistry::Entry& entry) {
    return RunListing(entry, kDeviceLines, [&entry](CamPluginCtx* ctx, char** text) {
        return entry.api.list_devices(ctx, text);
    });
}

std::optional<nlohmann::json> ListCameraFormats(const CameraRegistry::Entry& entry,
                                                const std::string& device) {
    return RunListing(entry, kFormatLines, [&](CamPluginCtx* ctx, char** text) {
        return entry.api.list_formats(ctx, device.c_str(), text);
    });
}

// Requires CanListControls for the entry, as the slots are not checked again.
std::optional<nlohmann::json> ListCameraControls(const CameraRegistry::Entry& entry,
                                                 const std::string& device) {
    return RunListing(entry, kControlLines, [&](CamPluginCtx* ctx, char** text) {
        return entry.api.list_controls(ctx, device.c_str(), text);
    });
}

void ResetCaptureMode(CamCfg& cfg) {
    // Empty format with zero width and height means "no mode chosen": ApplyFormatListing then
    // takes the first offered mode. The fps is not part of that test, so the 30 below does not
    // count as a choice.
    cfg.format.clear();
    cfg.width = 0;
    cfg.height = 0;
    cfg.fps = 30;
    cfg.exposureAuto = true;
    cfg.exposureMs = 10.0;
    cfg.gainAuto = true;
    cfg.gain = 0;
}

void ResetCameraType(CamCfg& cfg, char* device_buffer) {
    cfg.device.clear();
    // The text buffer is emptied together with cfg.device, so the two do not disagree.
    if (device_buffer != nullptr) device_buffer[0] = '\0';
    ResetCaptureMode(cfg);
}

bool SyncCameraType(CameraSourceState& state, const CameraRegistry& registry, CamCfg& cfg,
                    char* device_buffer) {
    state.type_names.clear();
    for (const auto& [name, entry] : registry.entries) state.type_names.push_back(name);
    // With no plug-ins registered the record is left alone, so its type is not lost.
    if (state.type_names.empty()) return false;
    const auto found = std::find(state.type_names.begin(), state.type_names.end(), cfg.type);
    // A type that is not registered is replaced by the first one: with "a" and "b" registered and
    // "c" in the record, device and mode are reset, the type becomes "a" and ctype 0. Drawing the
    // rows can therefore change a record without any input.
    if (cfg.type.empty() || found == state.type_names.end()) {
        if (cfg.type != state.type_names.front()) ResetCameraType(cfg, device_buffer);
        cfg.type = state.type_names.front();
        // Looks the descriptor up by cfg.type, so it has to follow the assignment.
        MergeTypeDefaults(registry, cfg);
        state.ctype = 0;
    } else {
        state.ctype = static_cast<int>(found - state.type_names.begin());
    }
    return true;
}

void PickCameraType(const CameraRegistry& registry, CamCfg& cfg, char* device_buffer,
                    const std::string& type) {
    // Resets device and mode but not the plug-in options; the new type's defaults are merged into
    // those already there.
    ResetCameraType(cfg, device_buffer);
    cfg.type = type;
    MergeTypeDefaults(registry, cfg);
}

// Chooses between pick lists and typed fields. One missing slot of the five is enough for the
// typed fields, since a listing needs a context, the call itself and a way to free its text.
bool UsesEnumeratedMode(const CameraRegistry::Entry* entry) {
    return entry != nullptr && HasSlot(entry->api, &CamPluginApiV1::create) &&
           HasSlot(entry->api, &CamPluginApiV1::destroy) &&
           HasSlot(entry->api, &CamPluginApiV1::list_devices) &&
           HasSlot(entry->api, &CamPluginApiV1::list_formats) &&
           HasSlot(entry->api, &CamPluginApiV1::free_string);
}

// Only appends, so the caller must have emptied the lists and set dev_sel to 0. A null or
// non-array listing counts as no devices found.
void ApplyDeviceListing(CameraSourceState& state, CamCfg& cfg, const nlohmann::json* listing) {
    bool matched = false;
    if (listing != nullptr && listing->is_array()) {
        for (const nlohmann::json& element : *listing) {
            if (!element.is_object()) continue;
            const std::string id = TextMember(element, "id");
            const std::string name = TextMember(element, "name");
            state.dev_ids.push_back(id);
            state.dev_labels.push_back(name.empty() ? id : name);
            // With duplicate ids the first one is selected.
            if (!matched && id == cfg.device) {
                state.dev_sel = static_cast<int>(state.dev_ids.size()) - 1;
                matched = true;
            }
        }
    }
    if (matched) return;
    // A configured device that was not listed stays selected instead of being swapped for another.
    // With ids A and B listed and C in the record, "C (not detected)" is added and dev_sel becomes
    // 2.
    if (!cfg.device.empty()) {
        state.dev_ids.push_back(cfg.device);
        state.dev_labels.push_back(cfg.device + " (not detected)");
        state.dev_sel = static_cast<int>(state.dev_ids.size()) - 1;
    } else if (!state.dev_ids.empty()) {
        // A record without a device takes the first one listed, and its mode is reset so that the
        // format listing can fill it.
        state.dev_sel = 0;
        cfg.device = state.dev_ids.front();
        ResetCaptureMode(cfg);
    }
}

void SyncDeviceListing(CameraSourceState& state, const CameraRegistry::Entry& entry, CamCfg& cfg) {
    // The device is not in the key, so picking another one does not list again. The camera id is,
    // so a state reused for another camera does.
    const std::string key = cfg.type + "|" + std::to_string(cfg.id);
    if (key == state.enum_key) return;
    // Stored before the query, so a failed listing is not repeated on each pass. A key contains at
    // least "|", so clearing enum_key forces a new listing.
    state.enum_key = key;
    state.dev_ids.clear();
    state.dev_labels.clear();
    state.dev_sel = 0;
    const std::optional<nlohmann::json> listing = ListCameraDevices(entry);
    ApplyDeviceListing(state, cfg, listing ? &*listing : nullptr);
}

void PickDevice(CameraSourceState& state, CamCfg& cfg, int index) {
    if (index < 0 || index >= static_cast<int>(state.dev_ids.size())) return;
    state.dev_sel = index;
    cfg.device = state.dev_ids[static_cast<std::size_t>(index)];
    // The old mode may not exist on the new device. The format key contains the device, so the
    // next SyncFormatListing lists again and fills in the first mode.
    ResetCaptureMode(cfg);
}

void ApplyFormatListing(CameraSourceState& state, CamCfg& cfg, const nlohmann::json* listing) {
    bool matched = false;
    if (listing != nullptr && listing->is_array()) {
        for (const nlohmann::json& element : *listing) {
            if (!element.is_object()) continue;
            CameraMode mode{IntMember(element, "width"), IntMember(element, "height"),
                            IntMember(element, "fps"), TextMember(element, "format")};
            state.fmt_labels.push_back(ModeLabel("%dx%d @%dfps (%s)", mode));
            if (mode.width == cfg.width && mode.height == cfg.height && mode.fps == cfg.fps &&
                mode.format == cfg.format) {
                // The mode is not in the list yet, so the current size is the index it is about to
                // get. Among identical modes the last one is selected.
                state.fmt_sel = static_cast<int>(state.fmt_presets.size());
                matched = true;
            }
            // Moved last, because the label and the comparison above still read the mode.
            state.fmt_presets.push_back(std::move(mode));
        }
    }
    if (matched) return;
    // A configured mode that was not offered is kept and marked with " *". A different fps is
    // enough: with only 640x480 at 30 listed, a record at 25 adds a second entry and fmt_sel
    // becomes 1.
    if (cfg.width > 0 || cfg.height > 0 || !cfg.format.empty()) {
        const CameraMode own{cfg.width, cfg.height, cfg.fps, cfg.format};
        state.fmt_labels.push_back(ModeLabel("%dx%d @%dfps (%s) *", own));
        state.fmt_presets.push_back(own);
        state.fmt_sel = static_cast<int>(state.fmt_presets.size()) - 1;
    } else if (!state.fmt_presets.empty()) {
        state.fmt_sel = 0;
        CopyModeInto(state.fmt_presets.front(), cfg);
    }
}

void SyncFormatListing(CameraSourceState& state, const CameraRegistry::Entry& entry, CamCfg& cfg) {
    // Unlike the device key this one includes the device, as formats differ between devices.
    const std::string key = cfg.type + "|" + std::to_string(cfg.id) + "|" + cfg.device;
    if (key == state.fmt_dev) return;
    state.fmt_dev = key;
    state.fmt_presets.clear();
    state.fmt_labels.clear();
    state.fmt_sel = 0;
    const std::optional<nlohmann::json> listing = ListCameraFormats(entry, cfg.device);
    ApplyFormatListing(state, cfg, listing ? &*listing : nullptr);
}

void PickFormat(CameraSourceState& state, CamCfg& cfg, int index) {
    if (index < 0 || index >= static_cast<int>(state.fmt_presets.size())) return;
    state.fmt_sel = index;
    CopyModeInto(state.fmt_presets[static_cast<std::size_t>(index)], cfg);
}

void SyncControlListing(CameraSourceState& state, const CameraRegistry::Entry* entry, CamCfg& cfg) {
    // Ranges are asked for by type and device alone, so the camera id is left out. The refresh
    // buttons do not touch this key.
    const std::string key = cfg.type + "|" + cfg.device;
    if (key == state.control_device_key) return;
    state.control_device_key = key;
    // Cleared before the early returns, so a failed or impossible listing shows no control rows
    // instead of the previous device's ranges.
    state.exposure_cap = CameraControlCaps();
    state.gain_cap = CameraControlCaps();
    if (!CanListControls(entry) || cfg.device.empty()) return;
    const std::optional<nlohmann::json> listing = ListCameraControls(*entry, cfg.device);
    if (!listing) return;
    state.exposure_cap = ParseCameraControlCapability(*listing, "exposure");
    state.gain_cap = ParseCameraControlCapability(*listing, "gain");
}

void ApplyExposureRules(const CameraControlCaps& caps, CamCfg& cfg) {
    if (!caps.supported) return;
    // Only a control with both modes leaves the choice to the user; automatic only forces the flag
    // on, and no automatic forces it off.
    if (caps.auto_supported) {
        if (!caps.manual_supported) cfg.exposureAuto = true;
    } else {
        cfg.exposureAuto = false;
    }
    // An out-of-range value goes to the default, not to the nearest limit: with 1 to 100 and
    // default 20, 500 becomes 20. The std::max keeps the upper bound from falling below the lower
    // one, which std::clamp does not allow.
    if (cfg.exposureMs < caps.min || cfg.exposureMs > caps.max)
        cfg.exposureMs = std::clamp(caps.default_value, caps.min, std::max(caps.min, caps.max));
}

// Gain is an int while the plug-in reports doubles: min 0.4, max 15.5 and step 0.25 become 0, 16
// and 1. The maximum is kept at or above the minimum for std::clamp, and the step at 1 or more so
// that the buttons have an effect.
GainBounds RoundGainBounds(const CameraControlCaps& caps) {
    GainBounds bounds;
    bounds.min = RoundToInt(caps.min);
    bounds.max = std::max(bounds.min, RoundToInt(caps.max));
    bounds.step = std::max(1, RoundToInt(caps.step));
    return bounds;
}

void ApplyGainRules(const CameraControlCaps& caps, CamCfg& cfg) {
    if (!caps.supported) return;
    if (caps.auto_supported) {
        if (!caps.manual_supported) cfg.gainAuto = true;
    } else {
        cfg.gainAuto = false;
    }
    const GainBounds bounds = RoundGainBounds(caps);
    // Tested against the rounded bounds, the same ones the input field uses, so a value accepted
    // there is not replaced on the next pass.
    if (cfg.gain < bounds.min || cfg.gain > bounds.max)
        cfg.gain = std::clamp(RoundToInt(caps.default_value), bounds.min, bounds.max);
}

namespace {

void DrawExposureRows(const CameraControlCaps& caps, CamCfg& cfg) {
    if (!caps.present) return;
    if (!caps.supported) {
        EditorRowLabel("Exposure (ms)");
        ImGui::TextDisabled("%s", tr("Unsupported"));
        return;
    }
    // Runs before the widgets so that they show a value already within the rules.
    ApplyExposureRules(caps, cfg);
    if (caps.auto_supported) {
        EditorRowLabel("Auto Exposure");
        ImGui::Checkbox("##cam_exp_auto", &cfg.exposureAuto);
        // A camera without manual exposure stays automatic whatever the box says.
        if (!caps.manual_supported) cfg.exposureAuto = true;
    }
    EditorRowLabel("Exposure (ms)");
    ImGui::BeginDisabled(!caps.manual_supported || cfg.exposureAuto);
    const double step = caps.step;
    // ImGui uses the larger step when Ctrl is held on the plus and minus buttons.
    const double fast = 10.0 * caps.step;
    // Typed values are clamped at once to the nearest limit, so 500 with a maximum of 100 becomes
    // 100. Left alone, it would be replaced by the default in ApplyExposureRules on the next pass.
    if (ImGui::InputScalar("##cam_exp_ms", ImGuiDataType_Double, &cfg.exposureMs, &step, &fast,
                           "%.3f"))
        cfg.exposureMs = std::clamp(cfg.exposureMs, caps.min, std::max(caps.min, caps.max));
    ImGui::EndDisabled();
}

void DrawGainRows(const CameraControlCaps& caps, CamCfg& cfg) {
    if (!caps.present) return;
    if (!caps.supported) {
        EditorRowLabel("Gain");
        ImGui::TextDisabled("%s", tr("Unsupported"));
        return;
    }
    ApplyGainRules(caps, cfg);
    if (caps.auto_supported) {
        EditorRowLabel("Auto Gain");
        ImGui::Checkbox("##cam_gain_auto", &cfg.gainAuto);
        // Undoes a click on the box at once, so the record does not leave here with automatic gain
        // off on a camera that has no manual gain.
        if (!caps.manual_supported) cfg.gainAuto = true;
    }
    EditorRowLabel("Gain");
    const GainBounds bounds = RoundGainBounds(caps);
    ImGui::BeginDisabled(!caps.manual_supported || cfg.gainAuto);
    if (ImGui::InputInt("##cam_gain", &cfg.gain, bounds.step, 10 * bounds.step))
        cfg.gain = std::clamp(cfg.gain, bounds.min, bounds.max);
    ImGui::EndDisabled();
}

}  // namespace

void drawCameraSourceRows(CameraSourceState& state, CamCfg& cfg, char* device_buffer,
                          std::size_t device_buffer_size) {
    const CameraRegistry& registry = g_pluginMgr.cameras;

    EditorRowLabel("Type");
    if (SyncCameraType(state, registry, cfg, device_buffer)) {
        int picked = state.ctype;
        if (ImGui::Combo("##c_type", &picked, ItemGetter, &state.type_names,
                         static_cast<int>(state.type_names.size()))) {
            state.ctype = picked;
            PickCameraType(registry, cfg, device_buffer,
                           state.type_names[static_cast<std::size_t>(picked)]);
        }
    }

    // Looked up after the type combo, so a type picked in this pass already decides the rows
    // below.
    const CameraRegistry::Entry* entry = registry.Get(cfg.type);
    if (entry != nullptr && !entry->descriptor.options.empty()) {
        EditorRowLabel("Camera Options");
        RenderPluginOptionsEditor("camera-options", entry->descriptor.options,
                                  &cfg.camera_plugin_options);
    }

    if (UsesEnumeratedMode(entry)) {
        SyncDeviceListing(state, *entry, cfg);
        EditorRowLabel("Device");
        // The device sync has already run in this pass, so the click takes effect on the next one
        // and the current list is still drawn.
        if (ImGui::Button("R##dev_refresh")) state.enum_key.clear();
        ImGui::SameLine();
        // Reached when nothing was listed and the record had no device. Typing one does not change
        // enum_key, so the field stays until a refresh or another type or camera.
        if (state.dev_labels.empty()) {
            EditorTextField("##c_device", device_buffer, device_buffer_size, cfg.device, -1.0f);
        } else {
            ImGui::SetNextItemWidth(-1.0f);
            int picked = state.dev_sel;
            if (ImGui::Combo("##c_device", &picked, ItemGetter, &state.dev_labels,
                             static_cast<int>(state.dev_labels.size())))
                PickDevice(state, cfg, picked);
        }

        // Follows the device combo, so a device picked just now gets its own formats in the same
        // pass.
        SyncFormatListing(state, *entry, cfg);
        if (!state.fmt_labels.empty()) {
            EditorRowLabel("Format");
            if (ImGui::Button("R##fmt_refresh")) state.fmt_dev.clear();
            ImGui::SameLine();
            ImGui::SetNextItemWidth(-1.0f);
            // Fixed before the loop, so a pick inside it does not move the highlight halfway
            // through the list. The clamp is valid because the labels are not empty here.
            const std::size_t shown = static_cast<std::size_t>(
                std::clamp(state.fmt_sel, 0, static_cast<int>(state.fmt_labels.size()) - 1));
            if (ImGui::BeginCombo("##c_fmt", state.fmt_labels[shown].c_str())) {
                for (std::size_t i = 0; i < state.fmt_labels.size(); ++i) {
                    // Labels can repeat, and ImGui derives a widget's identity from its label; the
                    // index keeps equal entries apart.
                    ImGui::PushID(static_cast<int>(i));
                    if (ImGui::Selectable(state.fmt_labels[i].c_str(), i == shown))
                        PickFormat(state, cfg, static_cast<int>(i));
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
        }

        EditorRowLabel("Resolution");
        char resolution[64];
        // Built from the record after the format combo, so it shows a mode picked in this pass.
        std::snprintf(resolution, sizeof(resolution), "%dx%d @%d fps", cfg.width, cfg.height,
                      cfg.fps);
        ImGui::SetNextItemWidth(-1.0f);
        ImGui::BeginDisabled();
        ImGui::InputText("##cam_res", resolution, sizeof(resolution), ImGuiInputTextFlags_ReadOnly);
        ImGui::EndDisabled();
    } else {
        EditorRowLabel("Device");
        EditorTextField("##c_device", device_buffer, device_buffer_size, cfg.device, -1.0f);
        EditorRowLabel("Width");
        // A step of 0 makes ImGui leave out the plus and minus buttons.
        ImGui::InputInt("##cam_w", &cfg.width, 0, 0);
        EditorRowLabel("Height");
        ImGui::InputInt("##cam_h", &cfg.height, 0, 0);
    }

    // Comes after both branches, when the device is settled for this pass. The entry may be null
    // here, which simply leaves both controls without rows.
    SyncControlListing(state, entry, cfg);
    DrawExposureRows(state.exposure_cap, cfg);
    DrawGainRows(state.gain_cap, cfg);
}
