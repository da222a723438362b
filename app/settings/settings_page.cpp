/*
 * Draws the Settings page and carries out "Save Camera". Each frame it syncs the selection, draws
 * the navigation column, syncs again for a click just made, and then draws either the system form
 * or the camera editor. Editor changes go into cfg in the same frame, before any save, so
 * SaveSelectedCamera relies on selected_original to undo them when applying fails. The page state
 * lasts for the whole process.
 */
#include "settings_page.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

#include "app/camera_config_change.h"
#include "app/icons.h"
#include "app/shell_globals.h"
#include "app/widgets.h"
#include "ui/cameras/editor/editor_rows.h"
#include "ui/common/translations.h"

namespace {

SettingsPageState& Page() {
    static SettingsPageState page;
    return page;
}

}  // namespace

bool SaveSelectedCamera(SettingsPageState& page) {
    if (page.sel < 0 || page.sel >= static_cast<int>(cfg.cameras.size())) return false;
    // Applied on a copy, so that page.editing takes the resulting record only on success.
    CamCfg applied = page.editing;
    std::string error;
    if (ApplyCameraConfigChange(applied, page.selected_original, nullptr, &error)) {
        page.editing = applied;
        // The next failed save now returns to this state, not to the one loaded when the camera
        // was selected.
        page.selected_original = applied;
        {
            std::lock_guard lock(cfg_mtx);
            cfg.cameras[static_cast<std::size_t>(page.sel)] = applied;
        }
        cam_cfg_reset_buffers = true;
        return true;
    }
    // cfg already holds the rejected edits, because the page writes them back each frame, so the
    // entry there is rolled back along with the editor's copy and the text buffers.
    page.editing = page.selected_original;
    {
        std::lock_guard lock(cfg_mtx);
        cfg.cameras[static_cast<std::size_t>(page.sel)] = page.selected_original;
    }
    CopyToBuffer(page.name_buf, sizeof(page.name_buf), page.selected_original.name);
    CopyToBuffer(page.dev_buf, sizeof(page.dev_buf), page.selected_original.device);
    CopyToBuffer(page.mask_buf, sizeof(page.mask_buf), page.selected_original.mask);
    cam_cfg_reset_buffers = true;
    {
        // cfg_mtx was released at the end of the block above, so the two locks are not held
        // together.
        std::lock_guard lock(db_mtx);
        db_last_error = error;
    }
    spdlog::error("SettingsPanel save camera failed: {}", error);
    return false;
}

void drawSettingsUI() {
    SettingsPageState& page = Page();
    SyncSettingsSelection(page);
    const float font = ImGui::GetFontSize();
    const ImVec2 available = ImGui::GetContentRegionAvail();

    ImGui::BeginChild("##set_nav", ImVec2(9.0f * font, available.y), true);
    if (ImGui::Selectable(tr("System"), page.sel == -1, 0, ImVec2(0, 1.6f * font))) page.sel = -1;
    if (!cfg.cameras.empty()) {
        ImGui::Separator();
        ImGui::TextDisabled("%s", tr("Cameras"));
        for (std::size_t j = 0; j < cfg.cameras.size(); ++j) {
            // The index keeps widget ids apart when two cameras have the same name.
            ImGui::PushID(static_cast<int>(j));
            // A nameless camera is numbered from 1, so index 0 shows as number 1.
            const std::string label = cfg.cameras[j].name.empty()
                                          ? std::string(tr("Cam ")) + std::to_string(j + 1)
                                          : cfg.cameras[j].name;
            if (ImGui::Selectable(label.c_str(), page.sel == static_cast<int>(j), 0,
                                  ImVec2(0, 1.6f * font)))
                page.sel = static_cast<int>(j);
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    ImGui::SameLine();

    ImGui::BeginChild("##set_content", ImVec2(0, available.y), false);
    // A click above may have changed the selection. Without this second call, the newly chosen
    // camera would be drawn for a frame with the previous camera's text buffers, and the result
    // written into its entry.
    SyncSettingsSelection(page);
    if (page.sel < 0) {
        drawSystemSection(font);
    } else {
        const ImGuiStyle& style = ImGui::GetStyle();
        // Leaves space below the editor for the spacing and the save button; the rest of the
        // height goes to the editor.
        const float editor_height = available.y - ImGui::GetFrameHeightWithSpacing() -
                                    (ImGui::GetFrameHeight() + style.ItemSpacing.y) -
                                    style.ItemSpacing.y;
        // The editor works on a copy with a stable address (its widget ids
        // hang on it), refreshed from cfg every frame so that a change made
        // elsewhere is not overwritten, and written back under cfg_mtx.
        page.editing = cfg.cameras[static_cast<std::size_t>(page.sel)];
        drawCamCfg(page.editing, page.name_buf, page.dev_buf, page.mask_buf, false, editor_height,
                   nullptr);
        {
            std::lock_guard lock(cfg_mtx);
            // Makes the edit visible to the rest of the program at once, and lets the next frame's
            // refresh from cfg keep it.
            cfg.cameras[static_cast<std::size_t>(page.sel)] = page.editing;
        }
        ImGui::Spacing();
        if (PrimaryButton((std::string(kIconCheck) + " " + tr("Save Camera")).c_str(),
                          ImVec2(14.0f * font, 0)))
            SaveSelectedCamera(page);
    }
    ImGui::EndChild();
}
