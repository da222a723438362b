/*
 * Draws the settings editor as one tab bar over a CamCfg that its widgets edit in place. On each
 * frame drawCamCfg empties the shared buffers if asked, draws the tab list of the current mode,
 * and lets the open tab's function lay out label and field rows in a two-column table. Range
 * clamps, the mask file dialog and the mask maker popup follow outside the tab bar, so they run
 * whichever tab is open. Text rows go through char buffers, some owned by the caller and some by
 * the single EditorState, while numbers and check boxes bind directly to the record.
 */
#include "cam_cfg_editor.h"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "app/configs_folder.h"
#include "app/shell_globals.h"
#include "camera/camera_value_ranges.h"
#include "camera_capture.h"
#include "camera_source_rows.h"
#include "compat/filedialog/file_dialog.h"
#include "editor_rows.h"
#include "mask_maker.h"
#include "plugin_host/plugin_option_editor.h"
#include "plugin_host/plugin_options.h"
#include "ui/common/translations.h"

namespace {

// The row counts are kept by hand and must follow the Draw functions. Detection's 12, for
// instance, is the detector, its options row when it has options, and ten values; Recalibration's
// 16 is the check box and fifteen numbers.
constexpr std::array<CameraConfigTab, 7> kCameraTabs{{
    {kCamTabCamera, "Camera", 12, true},
    {kCamTabDetection, "Detection", 12, false},
    {kCamTabImage, "Image", 12, false},
    {kCamTabTracking, "Tracking", 11, false},
    {kCamTabOutput, "Output", 2, false},
    {kCamTabCalibration, "Calibration", 3, false},
    {kCamTabRecalibration, "Recalibration", 16, false},
}};

// The ids are the same as in camera mode, so one switch in drawCamCfg serves both lists. Output
// counts 2 here for the mask and colour rows, which camera mode shows on its Camera tab.
constexpr std::array<CameraConfigTab, 4> kFileTabs{{
    {kCamTabDetection, "Detection", 12, true},
    {kCamTabImage, "Image", 12, false},
    {kCamTabTracking, "Tracking", 11, false},
    {kCamTabOutput, "Output", 2, false},
}};

// MaskRow opens the dialog under this id and drawCamCfg polls for the answer under it, so both
// must use the same text.
constexpr const char* kMaskOpenDialogId = "##mask_open";

// The editor's statics: one set per process.
struct EditorState {
    // An empty buffer is the signal for PathRow to load the path from the record again, which is
    // why a reset only has to write the first byte.
    char dark_buf[1024] = {};
    char flat_buf[1024] = {};
    CameraSourceState source;
    MaskMakerState mask_maker;
    // No tab has the id -1, so this value means that nothing was requested.
    int requested_tab = -1;
};

// Built on the first call and kept until the process ends, so every record drawn by the editor
// shares it.
EditorState& State() {
    static EditorState state;
    return state;
}

// Widget kinds of the rows.
void IntRow(const char* label, const char* id, int& value) {
    EditorRowLabel(label);
    // A step of 0 makes ImGui leave out the plus and minus buttons.
    ImGui::InputInt(id, &value, 0, 0);
    EditorFieldHelp(label);
}

// With the default step of 0 the row is a plain field; the tracking rows pass steps to get plus
// and minus buttons.
void FloatRow(const char* label, const char* id, float& value, float step = 0.0f, float fast = 0.0f,
              const char* format = "%.3f") {
    EditorRowLabel(label);
    ImGui::InputFloat(id, &value, step, fast, format);
    EditorFieldHelp(label);
}

// True when the field was left after an edit.
bool DoubleRow(const char* label, const char* id, double& value) {
    EditorRowLabel(label);
    ImGui::InputDouble(id, &value, 0.0, 0.0, "%.2f");
    // ImGui answers this for the last item submitted, so it has to be asked before EditorFieldHelp
    // can add one of its own.
    const bool left = ImGui::IsItemDeactivatedAfterEdit();
    EditorFieldHelp(label);
    return left;
}

// The integer twin of DoubleRow, with the same need to read the edit state before the help is
// drawn.
bool IntRowLeft(const char* label, const char* id, int& value) {
    EditorRowLabel(label);
    ImGui::InputInt(id, &value, 0, 0);
    const bool left = ImGui::IsItemDeactivatedAfterEdit();
    EditorFieldHelp(label);
    return left;
}

void CheckRow(const char* label, const char* id, bool& value) {
    EditorRowLabel(label);
    ImGui::Checkbox(id, &value);
    EditorFieldHelp(label);
}

// Hands ImGui a pointer into the caller's vector, so that vector must stay unchanged while the
// combo is drawn. The index needs no check because TypeCombo passes the vector's own size as the
// item count.
bool NamesGetter(void* data, int index, const char** text) {
    const auto* items = static_cast<const std::vector<std::string>*>(data);
    *text = (*items)[static_cast<std::size_t>(index)].c_str();
    return true;
}

// A combo whose item 0 is the empty type shown as `first`, followed by the
// registry's types; picks store the item's text and merge its defaults.
template <typename Registry>
void TypeCombo(const char* id, const char* first, const Registry& registry, std::string& type,
               std::string& options) {
    std::vector<std::string> items{first};
    // Stays 0 when the record names a type that is not registered: the combo then shows the first
    // item, but the record keeps its type until the user picks something.
    int current = 0;
    for (const auto& [name, entry] : registry.entries) {
        // Read before the push, the size is the index this name is about to get: 1 for the first
        // registered type, since item 0 is already taken.
        if (name == type) current = static_cast<int>(items.size());
        items.push_back(name);
    }
    if (ImGui::Combo(id, &current, NamesGetter, &items, static_cast<int>(items.size()))) {
        // Item 0 carries a translated caption, so an empty string is stored in its place and the
        // record does not depend on the language.
        type = current == 0 ? std::string() : items[static_cast<std::size_t>(current)];
        if (const auto* entry = registry.Get(type))
            MergeDescriptorDefaults(entry->descriptor, &options);
    }
}

// The path row: the buffer refilled from the record while it is empty.
void PathRow(const char* label, const char* id, char* buffer, std::size_t size,
             std::string& field) {
    EditorRowLabel(label);
    // Only an empty buffer is filled, so text already in the field is not overwritten each frame.
    // A path from an earlier record therefore stays visible until drawCamCfg empties the buffers.
    if (buffer[0] == '\0' && !field.empty()) CopyToBuffer(buffer, size, field);
    EditorTextField(id, buffer, size, field);
}

void MaskRow(CamCfg& cfg, char* mask, bool with_make) {
    EditorState& state = State();
    EditorRowLabel("Mask");
    // This only opens the dialog; the chosen path arrives in a later frame, through the poll at
    // the end of drawCamCfg.
    if (ImGui::Button(tr("Open")))
        OpenFileDialog(kMaskOpenDialogId, OpenFileRequest({"PNG Image", "png"}));
    if (with_make) {
        ImGui::SameLine();
        if (ImGui::Button(tr("Make"))) OpenMaskMaker(state.mask_maker, cfg, CaptureMaskReference);
    }
    ImGui::SameLine();
    // Takes what the buttons leave of the row, but at least four font heights: at a font size of
    // 16 with 30 pixels left, the field is 64 wide.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 4.0f * ImGui::GetFontSize());
    EditorTextField("##c_mask", mask, kMaskBufferSize, cfg.mask, width);
}

void ColorRow(CamCfg& cfg) {
    CheckRow("Color", "##color", cfg.color);
}

// The buffers must have the full sizes given in the header, because those constants are passed on
// and nothing measures the arrays.
void DrawCameraTab(CamCfg& cfg, char* name, char* device, char* mask) {
    EditorRowLabel("Name");
    EditorTextField("##c_name", name, kNameBufferSize, cfg.name);
    drawCameraSourceRows(State().source, cfg, device, kDeviceBufferSize);
    MaskRow(cfg, mask, true);
    ColorRow(cfg);
}

void DrawDetectionTab(CamCfg& cfg) {
    const DetectorRegistry& detectors = g_pluginMgr.detectors;
    EditorRowLabel("Detector");
    TypeCombo("##c_det_type", tr("(Builtin)"), detectors, cfg.detector_type, cfg.detector_options);
    // Looked up after the combo, so a detector picked in this frame shows its own options at once.
    // A null entry or an empty option list leaves the options row out.
    const DetectorRegistry::Entry* detector = detectors.Get(cfg.detector_type);
    if (detector != nullptr && !detector->descriptor.options.empty()) {
        EditorRowLabel("Detector Options");
        RenderPluginOptionsEditor("detector-options", detector->descriptor.options,
                                  &cfg.detector_options);
    }
    IntRow("MaxDetSize", "##c_mds", cfg.maxDetSize);
    IntRow("brightThreshold", "##c_bth", cfg.brightThreshold);
    IntRow("regionWidthThresh", "##c_rwt", cfg.regionWidthThresh);
    IntRow("ObjectsLimit", "##c_ol", cfg.objectsLimit);
    IntRow("motionChainLimit", "##c_mcl", cfg.motionChainLimit);
    // Applied on every frame the tab is drawn, not just after an edit: 5 becomes 32, 50 stays and
    // 2000 becomes 1024.
    cfg.motionChainLimit = ClampMotionChainLimit(cfg.motionChainLimit);
    FloatRow("motionChainHeadingTol", "##c_mcht", cfg.motionChainHeadingTol);
    cfg.motionChainHeadingTol = std::min(cfg.motionChainHeadingTol, 180.0f);
    FloatRow("speedLimit", "##c_sl", cfg.speedLimit);
    FloatRow("minLength", "##c_ml", cfg.minLength);
    FloatRow("timeLimit", "##c_tl", cfg.timeLimit);
    FloatRow("linkAngleThresh", "##c_lat", cfg.linkAngleThresh);
}

void DrawImageTab(CamCfg& cfg) {
    EditorState& state = State();
    CheckRow("SingleThd", "##c_st", cfg.ingleThd);
    IntRow("Denoise", "##c_dn", cfg.denoise);
    IntRow("accumFrames", "##c_af", cfg.accumFrames);
    FloatRow("adaptiveThreshK", "##c_atk", cfg.adaptiveThreshK);
    FloatRow("maxDeviationRatio", "##c_mdr", cfg.maxDeviationRatio);
    CheckRow("accumBeforeBinarize", "##c_abb", cfg.accumBeforeBinarize);
    CheckRow("daytimeDetect", "##c_dtd", cfg.daytimeDetect);
    FloatRow("timeDelay", "##c_td", cfg.timeDelay);
    FloatRow("downscale", "##c_ds", cfg.downscale);
    FloatRow("bufferTime", "##c_bt", cfg.bufferTime);
    // The caller supplies no buffers for these two paths, so they live in EditorState and are
    // loaded on demand.
    PathRow("dark", "##c_dark", state.dark_buf, sizeof(state.dark_buf), cfg.dark);
    PathRow("flat", "##c_flat", state.flat_buf, sizeof(state.flat_buf), cfg.flat);
}

void DrawTrackingTab(CamCfg& cfg) {
    CheckRow("strictConnectivity", "##c_sc", cfg.strictConnectivity);
    FloatRow("minAspectRatio", "##c_mar", cfg.minAspectRatio);
    // Each click on a button moves the value by 0.1, or by 0.5 with Ctrl held.
    FloatRow("bboxDominance", "##c_bd", cfg.bboxDominance, 0.1f, 0.5f, "%.2f");
    FloatRow("bboxMinRatio", "##c_bmr", cfg.bboxMinRatio, 0.05f, 0.1f, "%.2f");
    FloatRow("monotonicMaxBacktrack", "##c_mmb", cfg.monotonicMaxBacktrack, 0.05f, 0.1f, "%.2f");
    FloatRow("speedCVMax", "##c_scv", cfg.speedCVMax, 0.1f, 0.5f, "%.2f");
    FloatRow("persistenceAngleTol", "##c_pat", cfg.persistenceAngleTol, 1.0f, 5.0f, "%.1f");
    IntRow("hitAccumIncrement", "##c_hai", cfg.hitAccumIncrement);
    cfg.hitAccumIncrement = std::max(cfg.hitAccumIncrement, 0);
    IntRow("hitAccumDecay", "##c_had", cfg.hitAccumDecay);
    cfg.hitAccumDecay = std::max(cfg.hitAccumDecay, 0);
    IntRow("hitAccumDecayInterval", "##c_hadi", cfg.hitAccumDecayInterval);
    // The interval may not fall below 1, while the increment and the decay above may be 0.
    cfg.hitAccumDecayInterval = std::max(cfg.hitAccumDecayInterval, 1);
    IntRow("hitSuppressThreshold", "##c_hst", cfg.hitSuppressThreshold);
    // Kept within 1 to 255, so 0 becomes 1 and 300 becomes 255.
    cfg.hitSuppressThreshold = std::clamp(cfg.hitSuppressThreshold, 1, 255);
}

void DrawOutputTab(CamCfg& cfg, char* mask, bool file_mode) {
    // File mode has no Camera tab, so its mask and colour rows are placed here, without the mask
    // maker button.
    if (file_mode) {
        MaskRow(cfg, mask, false);
        ColorRow(cfg);
        return;
    }
    const VideoExporterRegistry& exporters = g_pluginMgr.video_exporters;
    EditorRowLabel("Video Exporter");
    TypeCombo("##c_exporter_type", tr("(Auto)"), exporters, cfg.video_exporter_type,
              cfg.video_exporter_options);
    // With the type left empty this finds the exporter that stands in for it, so its options can
    // be edited while the record still says automatic.
    const VideoExporterRegistry::Entry* exporter =
        EffectiveVideoExporter(exporters, cfg.video_exporter_type);
    if (exporter != nullptr && !exporter->descriptor.options.empty()) {
        EditorRowLabel("Video Exporter Options");
        RenderPluginOptionsEditor("exporter-options", exporter->descriptor.options,
                                  &cfg.video_exporter_options);
    }
}

void DrawCalibrationTab(CamCfg& cfg) {
    // Both angles share one table cell, so each field gets a fixed width instead of the whole
    // column.
    const float narrow = 5.0f * ImGui::GetFontSize();
    EditorRowLabel("FOV (deg)");
    ImGui::TextUnformatted(tr("H"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(narrow);
    // The clamp runs only when the field reports a change, unlike the per-frame clamps of the
    // tracking rows. An entry of 400 becomes 360.
    if (ImGui::InputDouble("##c_fov_h", &cfg.fovHorizDeg, 0.0, 0.0, "%.2f"))
        cfg.fovHorizDeg = std::clamp(cfg.fovHorizDeg, 0.0, 360.0);
    ImGui::SameLine();
    ImGui::TextUnformatted(tr("V"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(narrow);
    if (ImGui::InputDouble("##c_fov_v", &cfg.fovVertDeg, 0.0, 0.0, "%.2f"))
        cfg.fovVertDeg = std::clamp(cfg.fovVertDeg, 0.0, 360.0);
    EditorRowLabel("Azimuth");
    if (ImGui::InputDouble("##c_az", &cfg.azimuthDeg, 0.0, 0.0, "%.2f"))
        cfg.azimuthDeg = std::clamp(cfg.azimuthDeg, 0.0, 360.0);
    EditorRowLabel("Elevation");
    // Elevation is signed, unlike the other angles here: -120 becomes -90.
    if (ImGui::InputDouble("##c_el", &cfg.elevationDeg, 0.0, 0.0, "%.2f"))
        cfg.elevationDeg = std::clamp(cfg.elevationDeg, -90.0, 90.0);
}

// True when any of the fifteen numeric rows was left after an edit.
bool DrawRecalibrationTab(CamCfg& cfg) {
    CheckRow("Automatic Recalibration", "##c_arc_enabled", cfg.autoRecalibrationEnabled);
    bool left = false;
    // The compound assignment always calls the row function. Writing this with a short-circuiting
    // "or" would stop drawing the remaining rows in the frame where one of them was left.
    left |= IntRowLeft("Min stars", "##c_arc_min_stars", cfg.autoRecalibrationMinStars);
    left |= IntRowLeft("Min inliers", "##c_arc_min_inliers", cfg.autoRecalibrationMinInliers);
    left |= DoubleRow("Min inlier ratio", "##c_arc_min_inlier_ratio",
                      cfg.autoRecalibrationMinInlierRatio);
    left |=
        IntRowLeft("Min grid cells", "##c_arc_min_grid_cells", cfg.autoRecalibrationMinGridCells);
    left |= DoubleRow("Initial radius (px)", "##c_arc_initial_radius",
                      cfg.autoRecalibrationInitialRadiusPx);
    left |=
        DoubleRow("Final radius (px)", "##c_arc_final_radius", cfg.autoRecalibrationFinalRadiusPx);
    left |= DoubleRow("Min improvement", "##c_arc_min_improvement",
                      cfg.autoRecalibrationMinImprovement);
    left |= DoubleRow("Max center shift (px)", "##c_arc_max_center_shift",
                      cfg.autoRecalibrationMaxCenterShiftPx);
    left |= DoubleRow("Max edge shift (px)", "##c_arc_max_edge_shift",
                      cfg.autoRecalibrationMaxEdgeShiftPx);
    left |= DoubleRow("Max masked fraction", "##c_arc_max_masked_fraction",
                      cfg.autoRecalibrationMaxMaskedFraction);
    left |=
        IntRowLeft("Min candidates", "##c_arc_min_candidates", cfg.autoRecalibrationMinCandidates);
    left |=
        IntRowLeft("Min span (minutes)", "##c_arc_min_span", cfg.autoRecalibrationMinSpanMinutes);
    left |= DoubleRow("Cluster radius (px)", "##c_arc_cluster_radius",
                      cfg.autoRecalibrationClusterRadiusPx);
    left |= DoubleRow("Cluster majority", "##c_arc_cluster_majority",
                      cfg.autoRecalibrationClusterMajority);
    left |=
        IntRowLeft("Queue capacity", "##c_arc_queue_capacity", cfg.autoRecalibrationQueueCapacity);
    return left;
}

}  // namespace

// The spans point at constant arrays with static lifetime, so callers may keep them.
std::span<const CameraConfigTab> GetCameraConfigTabs(bool file_mode) {
    if (file_mode) return kFileTabs;
    return kCameraTabs;
}

// Only notes the request; the next drawCamCfg applies and clears it. A later call before that
// replaces the earlier one, and an id absent from the mode's list selects nothing.
void SelectCamCfgTab(int id) {
    State().requested_tab = id;
}

const VideoExporterRegistry::Entry* EffectiveVideoExporter(const VideoExporterRegistry& registry,
                                                           const std::string& type) {
    // A named type that is not registered does not fall back to another exporter; only an empty
    // type goes through the preferences below.
    if (!type.empty()) return registry.Get(type);
    if (const auto* entry = registry.Get("OPENCV")) return entry;
    if (const auto* entry = registry.Get("LIBAV")) return entry;
    // The result points into the registry itself, so it is good only as long as that entry exists.
    return registry.entries.empty() ? nullptr : &registry.entries.begin()->second;
}

int ClampMotionChainLimit(int value) {
    // Tested before the lower bound, because otherwise 0, which stands for no limit, would be
    // raised to 32.
    if (value <= 0) return 0;
    if (value <= 32) return 32;
    return std::min(value, 1024);
}

void drawCamCfg(CamCfg& cfg, char* name, char* device, char* mask, bool file_mode, float height,
                bool* advanced) {
    EditorState& state = State();
    // Using the record's address as scope keeps the ImGui state of different records apart. The
    // popup at the end is drawn inside the same scope, so the matching PopID comes last.
    ImGui::PushID(&cfg);
    // The exchange reads and clears the flag in one step, so each request empties the buffers
    // once. The caller's name, device and mask buffers are not touched here.
    if (cam_cfg_reset_buffers.exchange(false)) {
        state.dark_buf[0] = '\0';
        state.flat_buf[0] = '\0';
        state.mask_maker.mask_msg.clear();
    }
    const float content_height = height > 0.0f ? height : 16.0f * ImGui::GetFontSize();

    if (ImGui::BeginTabBar("##cfg_tabs")) {
        for (const CameraConfigTab& tab : GetCameraConfigTabs(file_mode)) {
            const ImGuiTabItemFlags flags =
                tab.id == state.requested_tab ? ImGuiTabItemFlags_SetSelected : 0;
            // True only for the open tab, so the body below runs for one tab and the others
            // contribute just their headers.
            if (!ImGui::BeginTabItem(tr(tab.name), nullptr, flags)) continue;
            // If no tab is drawn in this frame, the caller's value stays as it was.
            if (advanced != nullptr) *advanced = !tab.basic;
            // The rows are taller than the callers' heights assume at some
            // styles and scales; a tab that does not fit scrolls (a scrollbar
            // and the wheel) rather than hiding its last rows. One that fits
            // shows no scrollbar and passes the wheel on to the page.
            ImGui::BeginChild("##cfg_content", ImVec2(0.0f, content_height), false,
                              ImGuiWindowFlags_NavFlattened);
            bool normalise = false;
            if (ImGui::BeginTable("##cam_cfg", 2,
                                  ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg,
                                  ImVec2(0.0f, 0.0f))) {
                ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed);
                ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthStretch);
                switch (tab.id) {
                    case kCamTabCamera:
                        DrawCameraTab(cfg, name, device, mask);
                        break;
                    case kCamTabDetection:
                        DrawDetectionTab(cfg);
                        break;
                    case kCamTabImage:
                        DrawImageTab(cfg);
                        break;
                    case kCamTabTracking:
                        DrawTrackingTab(cfg);
                        break;
                    case kCamTabOutput:
                        DrawOutputTab(cfg, mask, file_mode);
                        break;
                    case kCamTabCalibration:
                        DrawCalibrationTab(cfg);
                        break;
                    case kCamTabRecalibration:
                        normalise = DrawRecalibrationTab(cfg);
                        break;
                    default:
                        break;
                }
                ImGui::EndTable();
            }
            // Waits until a numeric row has been left, so a half-typed number is not adjusted
            // while the user is still entering it.
            if (normalise) NormalizeAutoRecalibrationSettings(cfg);
            if (!file_mode && tab.id == kCamTabOutput)
                ImGui::TextDisabled(tr("Resolved Output: %s"),
                                    ResolveOutputRootForCam(cfg).c_str());
            // ImGui requires this call whatever BeginChild returned, which is why that result is
            // not tested.
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    // Dropped after one frame; a request left standing would force the same tab open every frame
    // and the user could not switch away.
    state.requested_tab = -1;
    // Whatever tab is open, so that a camera file saved from the record is
    // one the next start takes back as it is.
    KeepCameraValuesInRange(cfg);

    // The dialog is polled every frame whatever tab is open, inside the
    // caller's window, so its own popup stacks on the caller's modal.
    if (const auto answer = PollFileDialog(kMaskOpenDialogId);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty()) {
        // Buffer and record are both set, because the text row copies its buffer to the record
        // only after an edit by the user. Setting just the buffer would show a path the record
        // does not hold.
        CopyToBuffer(mask, kMaskBufferSize, answer->paths.front());
        cfg.mask = answer->paths.front();
    }
    drawMaskMakerPopup(state.mask_maker, cfg, mask, kMaskBufferSize);
    ImGui::PopID();
}
