/*
 * Draws the label cell and the text field of a two-column table row, and keeps what is being typed
 * in a character buffer until the edit ends and the record's string may change.
 */
#include "editor_rows.h"

#include <imgui.h>

#include <cstring>

#include "app/imgui_compat.h"
#include "app/widgets.h"
#include "plugin_host/parameter_help.h"
#include "ui/common/translations.h"

void CopyToBuffer(char* buffer, std::size_t size, const std::string& text) {
    if (buffer == nullptr || size == 0) return;
    // One byte stays reserved for the terminator: with size 8, a 10-byte text is cut to 7 bytes
    // and the zero lands at index 7. The cut counts bytes, so it can split a multi-byte character.
    const std::size_t count = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}

void EditorFieldHelp(const char* label) {
    if (!IsItemHoveredDelayed(kHoverDelaySeconds, ImGuiHoveredFlags_AllowWhenDisabled)) return;
    const std::string_view help = GetCameraParameterHelp(label, g_currentLang);
    if (help.empty()) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(kTooltipWrapEm * ImGui::GetFontSize());
    ImGui::TextUnformatted(help.data(), help.data() + help.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

void EditorRowLabel(const char* label) {
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(label));
    // The tooltip tests the item submitted last, so this call has to follow the label text
    // directly.
    EditorFieldHelp(label);
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(10.0f * ImGui::GetFontSize());
}

bool EditorTextField(const char* id, char* buffer, std::size_t size, std::string& field,
                     float width) {
    if (width != 0.0f) ImGui::SetNextItemWidth(width);
    ImGui::InputText(id, buffer, size);
    if (!ImGui::IsItemDeactivatedAfterEdit()) return false;
    field = buffer;
    return true;
}
