/*
 * Draws the system settings section anew each frame and writes the user's changes straight into
 * the shared cfg. drawSystemSection lays out a scrolling column of cards, each opened by BeginCard
 * and closed by EndCard before the next one begins, and below it the save bar, which stays in
 * view. Texts reach cfg through SetCfgText, which holds cfg_mtx for the write, while numbers and
 * flags are written directly. Input buffers and the result of the last save live in one static
 * form, which SaveSystemSettings fills and the save bar reads.
 */
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/database_error.h"
#include "app/display_scale.h"
#include "app/icons.h"
#include "app/main_window.h"
#include "app/shell_globals.h"
#include "app/widgets.h"
#include "compat/filedialog/file_dialog.h"
#include "plugin_host/plugin_option_editor.h"
#include "plugin_host/plugin_options.h"
#include "settings_page.h"
#include "storage/database.h"
#include "ui/cameras/editor/editor_rows.h"
#include "ui/common/translations.h"

namespace {

constexpr const char* kOutputRootDialogId = "##dp";
// The combo's index is turned back into a text through this array, so its order must agree with
// the index StorageLayoutIndex gives for each name.
constexpr std::array<const char*, 3> kStorageLayouts{"flat", "yyyymmdd", "yyyymmdd_tree"};

const ImVec4 kSavedText{0.063f, 0.725f, 0.506f, 1.0f};
const ImVec4 kFailedText{0.937f, 0.267f, 0.267f, 1.0f};
// Amber: changes not saved yet, and a classifier that is switched on but not
// active.
const ImVec4 kAmberText{0.961f, 0.620f, 0.043f, 1.0f};

// The form is created at the first call and kept from frame to frame, so the drawing code and
// SaveSystemSettings work on the same state.
SystemFormState& Form() {
    static SystemFormState form;
    return form;
}

// Changes one of cfg's texts under cfg_mtx, only when it differs.
void SetCfgText(std::string& field, const std::string& value) {
    // The comparison needs no lock because only the GUI thread changes these texts. Leaving here
    // keeps an unchanged value from taking the mutex.
    if (field == value) return;
    std::lock_guard lock(cfg_mtx);
    field = value;
}

}  // namespace

namespace {

// A card: a bordered panel of full width whose height follows its content,
// with its title and a two-column table; EndCard closes it. Dear ImGui 1.86
// has no auto-height child window, so the panel is a group whose background
// is drawn behind it once its size is known.
struct Card {
    ImDrawListSplitter splitter;
    // Top left corner of the card in screen coordinates; EndCard draws the background from here.
    ImVec2 start;
    // Tells EndCard whether a table is still open. Rows may be drawn only while it is true, and a
    // caller that ends the table itself must clear it.
    bool table_open = false;
};

// Cards are never nested, so one card serves them all. Its splitter is kept
// from card to card, never assigned: the splitter copies only the array of
// its channels, not the buffers each channel owns, which would be lost at
// every card of every frame.
Card& BeginCard(const char* id, const char* title, const char* table, float font) {
    static Card card;
    card.table_open = false;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // Two channels let the content be drawn first and the background later: content goes to
    // channel 1, and EndCard puts the panel into channel 0, which the merge places underneath.
    card.splitter.Split(draw, 2);
    card.splitter.SetCurrentChannel(draw, 1);
    card.start = ImGui::GetCursorScreenPos();
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos(ImVec2(card.start.x + padding.x, card.start.y + padding.y));
    ImGui::BeginGroup();
    // A negative width ends each item that far before the right edge, which gives the content the
    // same padding on the right as on the left.
    ImGui::PushItemWidth(-padding.x);
    ImGui::TextColored(kValueBlue, "%s", tr(title));
    ImGui::Separator();
    // A card without a table passes null and lays out its own lines, as the data card does.
    // BeginTable may also return false, for instance when the table is clipped away, and then
    // EndTable must not be called.
    if (table != nullptr &&
        ImGui::BeginTable(table, 2, ImGuiTableFlags_SizingFixedFit,
                          ImVec2(ImGui::GetContentRegionAvail().x - padding.x, 0.0f))) {
        // Widths are multiples of font so that they grow with the display scale: with font at 16
        // the label column is 160 pixels wide.
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 10.0f * font);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthStretch);
        card.table_open = true;
    }
    return card;
}

// Undoes BeginCard in reverse order, then draws the panel, whose height is known only now.
void EndCard(Card& card) {
    if (card.table_open) ImGui::EndTable();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::PopID();
    const ImVec2 padding = ImGui::GetStyle().WindowPadding;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    card.splitter.SetCurrentChannel(draw, 0);
    // EndGroup made the whole group the last item, so this reads the bottom of all the card's
    // content. No other item may be submitted in between.
    const float bottom = ImGui::GetItemRectMax().y + padding.y;
    // The right edge comes from the window, not from the group, so cards with short content are as
    // wide as the others.
    const ImVec2 right(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x, bottom);
    draw->AddRectFilled(card.start, right, ImGui::GetColorU32(kCardBackground),
                        ImGui::GetStyle().ChildRounding);
    draw->AddRect(card.start, right, ImGui::GetColorU32(ImGuiCol_Border),
                  ImGui::GetStyle().ChildRounding);
    // The channels must be merged before the next BeginCard splits the same splitter again.
    card.splitter.Merge(draw);
    // The group ended inside the padding; moving to the card's left edge and lower border makes
    // the next card start clear of this one.
    ImGui::SetCursorScreenPos(ImVec2(card.start.x, bottom));
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::Spacing();
}

// One field row: the translated label, then the widget filling column 1.
void FieldRow(const char* label, float font, bool min_height = true) {
    // The minimum height keeps rows evenly spaced. A row of wrapped text passes false and takes
    // its height from its content.
    ImGui::TableNextRow(0, min_height ? 1.7f * font : 0.0f);
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(label));
    ImGui::TableSetColumnIndex(1);
    // Applies to the next item only. A caller that needs room beside the field sets another width
    // after this call, which replaces this one.
    ImGui::SetNextItemWidth(-1.0f);
}

// "(Auto)" first, then every registered type; a pick (also of the current
// item) stores the type and reports true.
template <typename Registry>
bool RenderBackendSelector(const char* id, const Registry& registry, std::string* type) {
    std::vector<std::string> items{tr("(Auto)")};
    // Stays 0 for an empty type and also for a type that is not registered: the combo then shows
    // "(Auto)", but the stored type is left alone until the user picks.
    int current = 0;
    for (const auto& [name, entry] : registry.entries) {
        // The size before the push is the index this name is about to get: the first registered
        // type gets 1, since "(Auto)" holds 0.
        if (name == *type) current = static_cast<int>(items.size());
        items.push_back(name);
    }
    const int before = current;
    bool picked = false;
    if (ImGui::BeginCombo(id, items[static_cast<std::size_t>(current)].c_str())) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (ImGui::Selectable(items[i].c_str(), static_cast<int>(i) == before)) {
                current = static_cast<int>(i);
                picked = true;
            }
        }
        ImGui::EndCombo();
    }
    // "(Auto)" is stored as an empty string, so the translated label never ends up in the
    // configuration.
    if (picked)
        SetCfgText(*type, current == 0 ? std::string() : items[static_cast<std::size_t>(current)]);
    return picked;
}

// The back-end rows: the selector, then its options when the shown entry
// declares any.
template <typename Registry, typename ShownFn>
void BackendRows(const char* label, const char* selector_id, const char* options_label,
                 const char* options_id, const Registry& registry, std::string* type,
                 std::string* options, ShownFn shown, float font, const char* empty_note) {
    FieldRow(label, font);
    // A pick completes the options with the chosen entry's defaults, even when the type was
    // already the current one. A type without an entry leaves the options as they were.
    if (RenderBackendSelector(selector_id, registry, type)) {
        if (const auto* entry = registry.Get(*type)) {
            // The merge works on a copy, so the shared text itself changes only inside SetCfgText,
            // under the lock.
            std::string completed = *options;
            MergeDescriptorDefaults(entry->descriptor, &completed);
            SetCfgText(*options, completed);
        }
    }
    // With a note given, an empty type shows the note in place of the options. With null, the code
    // goes on and lets shown decide which entry an empty type stands for.
    if (empty_note != nullptr && type->empty()) {
        FieldRow(options_label, font);
        ImGui::TextDisabled("%s", tr(empty_note));
        return;
    }
    // The type is read after the selector ran, so a new choice shows its own options in the same
    // frame.
    const auto* entry = shown(registry, *type);
    if (entry == nullptr || entry->descriptor.options.empty()) return;
    FieldRow(options_label, font);
    std::string edited = *options;
    if (RenderPluginOptionsEditor(options_id, entry->descriptor.options, &edited))
        SetCfgText(*options, edited);
}

// The station's number fields, each with its unit and sign convention after
// it in the disabled colour; the fields end where the widest unit begins.
struct StationNumber {
    const char* label;
    const char* id;
    // A pointer to member, so the table names fields without being tied to one station object.
    float StationCfg::*value;
    const char* unit;
};
constexpr std::array<StationNumber, 4> kStationNumbers{{
    {"Longitude", "##s_lon", &StationCfg::longitude, "degrees, east positive (west negative)"},
    {"Latitude", "##s_lat", &StationCfg::latitude, "degrees, north positive (south negative)"},
    {"Altitude", "##s_alt", &StationCfg::altitude, "metres above sea level"},
    {"UTC Offset", "##s_utc", &StationCfg::utcoffset,
     "hours ahead of UTC (UTC+8 is 8, UTC-5 is -5)"},
}};

void StationNumberRows(StationCfg& station, float font) {
    // The values from before this frame's edits, which KeepStationInRange receives along with the
    // edited ones.
    const StationCfg before = station;
    float unit_width = 0.0f;
    // Measured every frame, since the texts depend on the language and their width on the font.
    for (const StationNumber& number : kStationNumbers)
        unit_width = std::max(unit_width, ImGui::CalcTextSize(tr(number.unit)).x);
    for (const StationNumber& number : kStationNumbers) {
        FieldRow(number.label, font);
        // Replaces the full width set by FieldRow. With a widest unit of 200 pixels and a spacing
        // of 8, every field ends 208 pixels before the right edge, so the units line up.
        ImGui::SetNextItemWidth(-(unit_width + ImGui::GetStyle().ItemSpacing.x));
        ImGui::InputFloat(number.id, &(station.*number.value), 0.0f, 0.0f, "%.3f");
        ImGui::SameLine();
        ImGui::TextDisabled("%s", tr(number.unit));
    }
    KeepStationInRange(station, before);
}

// Writes the typed number straight into value without checking it; the caller clamps all the
// memory monitor numbers together after the last row.
void IntField(const char* label, const char* id, int& value, float font) {
    FieldRow(label, font);
    ImGui::InputInt(id, &value, 1, 100);
}

// A positive font scale is requested as it stands; zero or less means automatic and takes the
// scale from the window or monitor.
void RequestScaleFromField() {
    if (cfg.font_scale > 0.0f) {
        requestDisplayScale(cfg.font_scale);
        return;
    }
    // These values remain when there is neither a current window nor a primary monitor, so the
    // request is then for 1.0.
    float x = 1.0f;
    float y = 1.0f;
    if (GLFWwindow* window = glfwGetCurrentContext())
        glfwGetWindowContentScale(window, &x, &y);
    else if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x, &y);
    // The larger axis wins: 1.25 by 1.5 requests 1.5.
    requestDisplayScale(std::max(x, y));
}

void DrawDataCard(SystemFormState& form, float font) {
    Card& card = BeginCard("##set_data", "Data Storage", nullptr, font);
    ImGui::TextUnformatted(tr("OutputRoot"));
    ImGui::SameLine();
    if (ImGui::Button((std::string(tr("Browse")) + "##dp").c_str()))
        OpenFileDialog(kOutputRootDialogId, PickFolderRequest());
    // The answer arrives in a later frame than the click on Browse, so it is polled on every
    // frame. A cancelled or empty answer leaves the folder unchanged.
    if (const auto answer = PollFileDialog(kOutputRootDialogId);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        SetCfgText(cfg.data, answer->paths.front());
    ImGui::SameLine();
    ImGui::TextDisabled("%s", cfg.data.c_str());

    ImGui::TextUnformatted(tr("Layout"));
    ImGui::SameLine();
    // An empty layout is given its default before the lookup, so the combo shows the value that
    // cfg really holds.
    if (cfg.storage_layout.empty()) SetCfgText(cfg.storage_layout, "yyyymmdd");
    int layout = StorageLayoutIndex(cfg.storage_layout);
    ImGui::SetNextItemWidth(12.0f * font);
    if (ImGui::Combo("##set_storage_layout", &layout, kStorageLayouts.data(),
                     static_cast<int>(kStorageLayouts.size())))
        SetCfgText(cfg.storage_layout, kStorageLayouts[static_cast<std::size_t>(layout)]);

    ImGui::Separator();
    ImGui::Checkbox(tr("Watermark Overlay"), &cfg.overlayWatermark);
    ImGui::SameLine();
    ImGui::TextDisabled("%s", tr("(station/camera/time on saved images & videos)"));
    ImGui::Separator();
    // The log level changes at once, without waiting for the settings to be saved.
    if (ImGui::Checkbox(tr("Debug Log"), &form.dbglog))
        spdlog::set_level(form.dbglog ? spdlog::level::trace : spdlog::level::info);
    EndCard(card);
}

void DrawSaveBar(SystemFormState& form, float font) {
    ImGui::Separator();
    // The save runs before the status is worked out, so its outcome is shown in the same frame.
    if (PrimaryButton((std::string(kIconCheck) + " " + tr("Save Settings")).c_str(),
                      ImVec2(14.0f * font, 0)))
        SaveSystemSettings();
    const SaveStatus status = SettingsSaveStatus(form.save_ok, form.save_tried, form.saved_at,
                                                 form.save_error, SettingsUnsaved());
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    switch (status.kind) {
        case SaveStatus::kSaved:
            // The translated text is itself the format string, so every translation must keep
            // exactly one %s.
            ImGui::TextColored(kSavedText, tr("Settings saved at %s"), status.text.c_str());
            break;
        case SaveStatus::kFailed:
            ImGui::TextColored(kFailedText, tr("Settings not saved: %s"), status.text.c_str());
            break;
        case SaveStatus::kUnsaved:
            ImGui::TextColored(kAmberText, "%s", tr("Unsaved changes"));
            break;
        case SaveStatus::kNone:
            break;
    }
}

}  // namespace

bool SaveSystemSettings() {
    SystemFormState& form = Form();
    form.save_tried = true;
    form.save_ok = SaveSettings();
    // The time is noted for a failed save as well as for a successful one.
    form.saved_at = FormatClock(std::time(nullptr));
    // db_last_error may be read only under db_mtx; the form keeps a copy so that the save bar can
    // show it without the lock.
    std::lock_guard lock(db_mtx);
    form.save_error = db_last_error;
    return form.save_ok;
}

void drawSystemSection(float font) {
    SystemFormState& form = Form();
    // Filled from cfg once. From then on the buffer leads and cfg follows, until the flag is
    // cleared.
    if (!form.name_buf_init) {
        CopyToBuffer(form.name_buf_set, sizeof(form.name_buf_set), cfg.station.name);
        form.name_buf_init = true;
    }
    if (!form.plugin_dir_buf_init) {
        CopyToBuffer(form.plugin_dir_buf, sizeof(form.plugin_dir_buf), cfg.plugin_dir);
        form.plugin_dir_buf_init = true;
    }
    bool enabled = SyncClassifierConfidence(form, cfg);
    // Both shower values are taken from cfg each frame, edited in the form, held at zero or above
    // and written back further down.
    form.shower_max_sep = cfg.showerMaxRadiantSepDeg;
    form.shower_height_weight = cfg.showerScoreHeightWeight;

    // The cards scroll above a bar that keeps "Save Settings" and what
    // became of the last save in view.
    const float bar = ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().ItemSpacing.y;
    // A negative height leaves that many pixels free below the child: with a frame height of 23
    // and a spacing of 4, the bar gets 23 + 4 + 4 = 31.
    ImGui::BeginChild("##set_form", ImVec2(0, -bar), false);
    // Every BeginCard returns the same object, so this pointer always describes the card opened
    // last.
    Card* card = &BeginCard("##set_station", "Station Info", "##st_tbl", font);
    if (card->table_open) {
        FieldRow("Name", font);
        if (ImGui::InputText("##s_name", form.name_buf_set, sizeof(form.name_buf_set)))
            SetCfgText(cfg.station.name, form.name_buf_set);
        StationNumberRows(cfg.station, font);
    }
    EndCard(*card);

    card = &BeginCard("##set_scale", "Display Scale", "##scale_tbl", font);
    if (card->table_open) {
        FieldRow("Font Scale", font);
        // In automatic mode the field is shortened to leave room for the "(auto)" note on the same
        // line.
        if (cfg.font_scale <= 0.0f) ImGui::SetNextItemWidth(-8.0f * font);
        float shown = FontScaleFieldValue(cfg.font_scale, current_display_scale);
        if (ImGui::InputFloat("##s_font_scale", &shown, 0.1f, 0.5f, "%.2f")) cfg.font_scale = shown;
        // The new scale is requested only when the edit is finished. Otherwise typing 1.5 would
        // first rescale the whole interface to 1.
        if (ImGui::IsItemDeactivatedAfterEdit()) {
            cfg.font_scale = EditedFontScale(cfg.font_scale);
            RequestScaleFromField();
        }
        if (cfg.font_scale <= 0.0f) {
            ImGui::SameLine();
            ImGui::TextDisabled("%s", tr("(auto)"));
        }
    }
    EndCard(*card);

    card = &BeginCard("##set_yolo", "YOLO Configuration", "##yolo_tbl", font);
    if (card->table_open) {
        FieldRow("Enable YOLO", font);
        if (ImGui::Checkbox("##s_yolo_en", &enabled)) SetClassifierEnabled(form, cfg, enabled);
        if (const char* note = ClassifierNote(enabled, classifier_ready, g_classifierOffReason)) {
            ImGui::SameLine();
            ImGui::TextColored(kAmberText, "%s", tr(note));
        }
        FieldRow("Confidence", font);
        // The field stays visible but locked while the classifier is off. EndDisabled must run in
        // either case, so it stands outside any condition.
        ImGui::BeginDisabled(!enabled);
        ImGui::InputFloat("##s_conf", &cfg.detConf, 0.0f, 0.0f, "%.3f");
        if (ImGui::IsItemDeactivatedAfterEdit()) NoteConfidenceEdit(form, cfg.detConf);
        ImGui::EndDisabled();
    }
    EndCard(*card);

    card = &BeginCard("##set_plugin_backends", "Plugin Backends", "##plugin_backend_tbl", font);
    if (card->table_open) {
        FieldRow("Plugin Directory", font);
        if (ImGui::InputText("##s_plugin_dir", form.plugin_dir_buf, sizeof(form.plugin_dir_buf)))
            SetCfgText(cfg.plugin_dir, form.plugin_dir_buf);
        FieldRow("Security", font, false);
        // Zero wraps the text at the right edge of the column.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(
            tr("Third-party plug-ins run with the same rights as Tarnwatch; install and load "
               "only DLL/SO files from trusted sources."));
        ImGui::PopTextWrapPos();
        BackendRows("Classifier", "##s_classifier_type", "Classifier Options", "classifier-options",
                    g_pluginMgr.classifiers, &cfg.classifier_type, &cfg.classifier_options,
                    ShownClassifierEntry, font, "Select a classifier backend to edit its options.");
        BackendRows("Video Reader", "##s_video_reader_type", "Video Reader Options",
                    "video-reader-options", g_pluginMgr.video_readers, &cfg.video_reader_type,
                    &cfg.video_reader_options, ShownVideoReaderEntry, font, nullptr);
        BackendRows("DidUvu Solver", "##s_diduvu_solver_type", "DidUvu Options", "diduvu-options",
                    g_pluginMgr.diduvu_solvers, &cfg.diduvu_solver_type, &cfg.diduvu_solver_options,
                    ShownSolverEntry, font, nullptr);
    }
    EndCard(*card);

    card = &BeginCard("##set_shower_assoc", "Shower Association", "##shower_assoc_tbl", font);
    if (card->table_open) {
        FieldRow("Max Sep (deg)", font);
        ImGui::InputFloat("##s_shower_max_sep", &form.shower_max_sep, 0.1f, 1.0f, "%.2f");
        // Negative input becomes zero before it reaches cfg: -0.5 is stored as 0.
        form.shower_max_sep = std::max(form.shower_max_sep, 0.0f);
        cfg.showerMaxRadiantSepDeg = form.shower_max_sep;
        FieldRow("Height Weight", font);
        ImGui::InputFloat("##s_shower_height_weight", &form.shower_height_weight, 0.01f, 0.1f,
                          "%.3f");
        form.shower_height_weight = std::max(form.shower_height_weight, 0.0f);
        cfg.showerScoreHeightWeight = form.shower_height_weight;
    }
    EndCard(*card);

    card = &BeginCard("##set_memmon", "Memory Monitor", "##memmon_tbl", font);
    if (card->table_open) {
        FieldRow("Enable", font);
        ImGui::Checkbox("##s_memmon_enable", &cfg.memmon_enabled);
        IntField("Interval (ms)", "##s_memmon_interval", cfg.memmon_interval_ms, font);
        IntField("RSS Warn (MB)", "##s_memmon_rss_warn", cfg.memmon_rss_warn_mb, font);
        IntField("RSS Critical (MB)", "##s_memmon_rss_critical", cfg.memmon_rss_critical_mb, font);
        IntField("Swap Warn (MB)", "##s_memmon_swap_warn", cfg.memmon_swap_warn_mb, font);
        IntField("Growth Warn (MB)", "##s_memmon_growth_warn", cfg.memmon_growth_warn_mb, font);
        IntField("Growth Window (s)", "##s_memmon_growth_window", cfg.memmon_growth_window_sec,
                 font);
        IntField("Log Cooldown (s)", "##s_memmon_log_cooldown", cfg.memmon_log_cooldown_sec, font);
        // The table ends here so that the note below spans the card instead of sitting in a cell;
        // clearing the flag keeps EndCard from ending it a second time.
        ImGui::EndTable();
        card->table_open = false;
    }
    // Runs on every frame, even when the table was not drawn, and so covers all the numbers edited
    // above.
    ClampMemoryMonitorSettings(cfg);
    ImGui::TextDisabled("%s", tr("Environment variables still override these values at runtime."));
    EndCard(*card);

    DrawDataCard(form, font);
    ImGui::EndChild();
    DrawSaveBar(form, font);
}
