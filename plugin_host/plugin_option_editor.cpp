/*
 * Draws an ImGui editor for a plug-in's options and writes the edits back to their JSON text. Each
 * frame it checks the schema, parses the text, draws one row per option and serializes again only
 * if a row changed. Nothing is cached here between frames except the hover times, which sit in
 * ImGui's window storage. A broken schema or unparsable text shows an error in place of the rows,
 * while a value that merely breaks its rules gives a warning and stays editable.
 */
#include "plugin_option_editor.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "parameter_help.h"
#include "plugin_options.h"
#include "ui_language.h"

namespace {

using nlohmann::json;

const ImVec4 kErrorColor(1.0f, 0.3f, 0.3f, 1.0f);
const ImVec4 kWarningColor(1.0f, 0.65f, 0.2f, 1.0f);
constexpr float kHelpDelaySeconds = 0.40f;
constexpr std::size_t kTextBufferSize = 256;

bool IsAdvanced(const PluginOption& option) {
    return (option.flags & PLUGIN_OPTION_FLAG_ADVANCED) != 0;
}

// Guards the typed reads in the edit functions, which would throw on another kind. An int option
// refuses 3.0, which JSON keeps as a float, while a number option also takes 3. Choices and texts
// share the string case.
bool HasEditableKind(const PluginOption& option, const json& value) {
    switch (option.type) {
        case PLUGIN_OPTION_BOOL:
            return value.is_boolean();
        case PLUGIN_OPTION_INT:
            return value.is_number_integer();
        case PLUGIN_OPTION_NUMBER:
            return value.is_number();
        default:
            return value.is_string();
    }
}

// The stored member when it has the right kind (even if it breaks the bounds
// or the choice list), else the default. The schema has been validated, so
// the default parses.
json CurrentValue(const PluginOption& option, const json& values) {
    const auto member = values.find(option.key);
    if (member != values.end() && HasEditableKind(option, *member)) return *member;
    return json::parse(option.default_json);
}

// Clamps before the cast, since converting a double outside the int range is undefined. 2.9 gives
// 2, -2.9 gives -2 and 3e9 gives 2147483647.
int TruncateToInt(double value) {
    return static_cast<int>(
        std::trunc(std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX))));
}

// ImGui 1.86 has no normal-delay hover flag: the time each caption has been
// hovered is kept in the window's state storage under the caption's own id.
bool CaptionHoveredLongEnough() {
    float* hovered_for =
        ImGui::GetStateStorage()->GetFloatRef(ImGui::GetID("##caption-hover"), 0.0f);
    // Refers to the item drawn last, so the caller must ask right after drawing the caption.
    // Leaving the caption sets the time back to zero.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        *hovered_for = 0.0f;
        return false;
    }
    *hovered_for += ImGui::GetIO().DeltaTime;
    // The time grows by one frame's duration per call: with frames of 0.15 s the help appears on
    // the third hovered frame, at 0.45 s.
    return *hovered_for >= kHelpDelaySeconds;
}

void ShowHelp(std::string_view editor_id, const PluginOption& option) {
    const std::string help = BuildPluginParameterHelp(editor_id, option, g_currentLang);
    // Leaves before BeginTooltip, so an option without help shows no empty box.
    if (help.empty()) return;
    ImGui::BeginTooltip();
    // The wrap width follows the font: a size of 13 gives 416 pixels.
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
    ImGui::TextUnformatted(help.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

bool EditBool(json& value) {
    bool checked = value.get<bool>();
    if (!ImGui::Checkbox("##value", &checked)) return false;
    value = checked;
    return true;
}

bool EditInt(const PluginOption& option, json& value) {
    // Goes through double so that a stored integer too large for int is shown clamped and not
    // wrapped. The stored value itself changes only on an edit.
    int number = TruncateToInt(value.get<double>());
    // The lower limit keeps a step of 0 from reaching DragInt as a speed of 0.
    const float speed = std::max(static_cast<float>(option.step), 0.001f);
    if (!ImGui::DragInt("##value", &number, speed, TruncateToInt(option.min),
                        TruncateToInt(option.max), "%d")) {
        return false;
    }
    value = number;
    return true;
}

bool EditNumber(const PluginOption& option, json& value) {
    // The widget works in float, so an edit to 0.1 is stored as about 0.100000001. An option that
    // isn't edited keeps its full double.
    float number = static_cast<float>(value.get<double>());
    const float speed = std::max(static_cast<float>(option.step), 0.0001f);
    if (!ImGui::DragFloat("##value", &number, speed, static_cast<float>(option.min),
                          static_cast<float>(option.max), "%.3f")) {
        return false;
    }
    value = static_cast<double>(number);
    return true;
}

// The buffer holds 255 bytes of text, or exactly the stored text when it is
// longer, which can then only shrink.
bool EditText(json& value) {
    const std::string current = value.get<std::string>();
    // One byte goes to the terminator: a text of 10 bytes gets a buffer of 256 and one of 300
    // bytes gets 301.
    std::vector<char> buffer(std::max(kTextBufferSize, current.size() + 1), '\0');
    std::copy(current.begin(), current.end(), buffer.begin());
    if (!ImGui::InputText("##value", buffer.data(), buffer.size())) return false;
    value = std::string(buffer.data());
    return true;
}

bool EditChoice(const PluginOption& option, json& value) {
    // The labels below point into the strings of this value, so it must live unchanged until Combo
    // has returned.
    const json entries = json::parse(option.values_json);
    std::vector<const char*> labels;
    // A stored value missing from the list shows the first label, but it is not replaced until the
    // user picks an entry.
    int selected = 0;
    for (const json& entry : entries) {
        if (entry["value"].get_ref<const std::string&>() == value.get_ref<const std::string&>()) {
            selected = static_cast<int>(labels.size());
        }
        labels.push_back(entry["label"].get_ref<const std::string&>().c_str());
    }
    if (!ImGui::Combo("##value", &selected, labels.data(), static_cast<int>(labels.size())))
        return false;
    value = entries[static_cast<std::size_t>(selected)]["value"];
    return true;
}

bool EditValue(const PluginOption& option, json& value) {
    switch (option.type) {
        case PLUGIN_OPTION_BOOL:
            return EditBool(value);
        case PLUGIN_OPTION_INT:
            return EditInt(option, value);
        case PLUGIN_OPTION_NUMBER:
            return EditNumber(option, value);
        case PLUGIN_OPTION_CHOICE:
            return EditChoice(option, value);
        default:
            return EditText(value);
    }
}

bool RenderOption(std::string_view editor_id, const PluginOption& option, json& values) {
    const std::string& caption = option.label.empty() ? option.key : option.label;
    // Every row uses the same "##value" and "##caption-hover" names; the key on the id stack keeps
    // them apart.
    ImGui::PushID(option.key.c_str());
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(caption.c_str());
    if (CaptionHoveredLongEnough()) ShowHelp(editor_id, option);
    ImGui::SameLine();
    // A tiny negative width stretches the next widget to the right edge.
    ImGui::SetNextItemWidth(-FLT_MIN);

    const bool read_only = (option.flags & PLUGIN_OPTION_FLAG_READ_ONLY) != 0;
    // Starts after the caption, so a read-only option is greyed out only in its value. It must be
    // closed under the same condition below.
    if (read_only) ImGui::BeginDisabled();
    json value = CurrentValue(option, values);
    const bool changed = EditValue(option, value);
    // Only an edited option is written. A missing one shows its default without being added, and
    // members unknown to the schema stay in values.
    if (changed) values[option.key] = std::move(value);
    if (read_only) ImGui::EndDisabled();
    ImGui::PopID();
    return changed;
}

bool RenderOptions(std::string_view editor_id, const std::vector<PluginOption>& options,
                   bool advanced, json& values) {
    bool changed = false;
    for (const PluginOption& option : options) {
        // The |= always calls RenderOption; a short-circuiting || would drop the rows after the
        // edited one for that frame.
        if (IsAdvanced(option) == advanced) changed |= RenderOption(editor_id, option, values);
    }
    return changed;
}

}  // namespace

bool RenderPluginOptionsEditor(const char* id, const std::vector<PluginOption>& options,
                               std::string* text) {
    if (!text) {
        ImGui::TextColored(kErrorColor, "Plugin option storage is unavailable.");
        return false;
    }
    std::string error;
    // Must come first: the rows parse default_json and values_json without handling errors,
    // relying on this check.
    if (!ValidatePluginOptions(options, &error)) {
        ImGui::TextColored(kErrorColor, "Plugin descriptor error: %s", error.c_str());
        return false;
    }
    json values;
    if (!ParsePluginOptionsJson(*text, &values, &error)) {
        ImGui::TextColored(kErrorColor, "Plugin options error: %s", error.c_str());
        return false;
    }
    // Only warns, because the user needs the rows to correct the value.
    if (!ValidatePluginOptionsJson(options, *text, &error)) {
        ImGui::TextColored(kWarningColor, "Plugin option value warning: %s", error.c_str());
    }

    const std::string_view editor_id = id ? id : "PluginOptions";
    // Keeps two editors in one window apart even if their options share keys. The end pointer is
    // passed because a string_view need not be null-terminated.
    ImGui::PushID(editor_id.data(), editor_id.data() + editor_id.size());
    bool changed = RenderOptions(editor_id, options, false, values);
    // The header is drawn only when there is an advanced option. While it is closed those rows are
    // skipped, but their values remain in values and are written back with the rest.
    if (std::any_of(options.begin(), options.end(), IsAdvanced) &&
        ImGui::CollapsingHeader("Advanced plugin options")) {
        changed |= RenderOptions(editor_id, options, true, values);
    }
    ImGui::PopID();

    // Without an edit the caller's text stays as it was, including its spacing and member order.
    if (!changed) return false;
    *text = SerializePluginOptions(values);
    return true;
}
