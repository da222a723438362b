/*
 * Draws the camera list and keeps its per-camera meteor counts for the current day. Each frame
 * collects a finished count, may ask the worker for the next one, and then draws the rows from the
 * last collected map, so drawing does not wait for the database. The count runs from local
 * midnight to the time at which it was asked. Clicks come back through the caller's add, edit and
 * delete flags and through the shared selection g_cur_cam.
 */
#include "cam_sidebar.h"

#include <imgui.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "app/icons.h"
#include "app/save_room_marks.h"
#include "app/shell_globals.h"
#include "app/widgets.h"
#include "camera/cam.h"
#include "camera/wall_clock.h"
#include "camera_state_look.h"
#include "camera_toggle.h"
#include "storage/database.h"
#include "ui/common/translations.h"

// Breaks `now` into local calendar fields, sets the clock fields to zero and converts back.
// `*midnight` is written only on success.
bool LocalMidnight(std::int64_t now, std::int64_t* midnight) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return false;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // A negative value makes mktime work out whether daylight-saving time applies at midnight.
    // Keeping the flag of `now` would give a start one hour off on a day when the clocks change,
    // for example at noon after a change at 02:00.
    local.tm_isdst = -1;
    const std::time_t start = std::mktime(&local);
    if (start == static_cast<std::time_t>(-1)) return false;
    *midnight = static_cast<std::int64_t>(start);
    return true;
}

std::map<int, int> CountTodayMeteors(std::int64_t now, const std::vector<int>& camera_ids,
                                     DataBase& database, std::mutex& database_mutex) {
    std::map<int, int> today;
    std::int64_t midnight = 0;
    if (!LocalMidnight(now, &midnight)) return today;
    for (const int id : camera_ids) {
        try {
            std::lock_guard lock(database_mutex);
            // The count is evaluated before the map entry is created, so a call that throws leaves
            // no entry for this camera, and the row then shows 0.
            today[id] = static_cast<int>(database.CountMeteorsByCam(midnight, now, id));
        } catch (...) {
            // One camera's failure leaves it at 0 until a later refresh.
        }
    }
    return today;
}

bool CollectTodayCounts(SidebarCounts& counts) {
    if (!counts.asked.Collect()) return false;
    counts.today_counts = std::move(counts.asked.Answer());
    return true;
}

bool RefreshTodayCounts(SidebarCounts& counts, double gui_now, std::int64_t now,
                        const std::vector<int>& camera_ids, std::shared_ptr<DataBase> database,
                        std::mutex& database_mutex) {
    // Collected first and regardless of the interval, so an answer shows up in the next frame even
    // when no new question is due.
    CollectTodayCounts(counts);
    // The interval must be exceeded, not just reached. With the initial -60, a GUI clock at 0
    // gives 60 > 30, so the first frame asks. A null database leaves last_refresh alone, so asking
    // is not put off once one exists.
    if (gui_now - counts.last_refresh <= kSidebarRefreshSeconds || database == nullptr)
        return false;
    counts.last_refresh = gui_now;
    // The question runs on another thread, so it holds its own copies of the time and ids and
    // shares ownership of the database. Only the mutex is held by reference.
    counts.asked.Ask([now, camera_ids, database = std::move(database), &database_mutex] {
        return CountTodayMeteors(now, camera_ids, *database, database_mutex);
    });
    return true;
}

namespace {

void DrawHeader(bool& add) {
    const float font = ImGui::GetFontSize();
    const float row_height = 3.2f * font;
    const float centre = row_height / 2.0f;
    ImGui::Dummy(ImVec2(5, 1));
    ImGui::SameLine();
    ImGui::SetCursorPosY(centre - font / 2.0f);
    SectionLabel(tr("CAMERAS"));
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 5.0f * font);
    ImGui::SetCursorPosY(centre - ImGui::GetFrameHeight() / 2.0f);
    const std::string label = std::string(kIconPlusCircle) + " " + tr("Add");
    if (OutlineButton(label.c_str())) add = true;
    // Fixes where the list starts, whatever the heights of the label and button. The line is drawn
    // in screen coordinates so that it spans the whole window, padding included.
    ImGui::SetCursorPosY(row_height);
    const float line_y = ImGui::GetCursorScreenPos().y - 2.0f;
    const ImVec2 window_pos = ImGui::GetWindowPos();
    ImVec4 colour = ImGui::GetStyleColorVec4(ImGuiCol_Separator);
    colour.w = 1.0f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(window_pos.x, line_y),
                                        ImVec2(window_pos.x + ImGui::GetWindowWidth(), line_y),
                                        ImGui::GetColorU32(colour), 2.0f);
}

void DrawContextMenu(const std::shared_ptr<Cam>& camera, const CameraStatus& status, bool& edit,
                     bool& del) {
    if (!ImGui::BeginPopupContextItem("##cam_ctx")) return;
    // The same toggle value supplies the item's label and the action on a click, so the camera
    // does what the item said even if detection changed in between.
    const CameraToggle toggle = ToggleOf(status, camera->detecting.load());
    const CameraToggleLook look = ToggleLook(toggle);
    const std::string label = std::string(look.icon) + " " + tr(look.label);
    if (ImGui::MenuItem(label.c_str())) ApplyToggle(*camera, toggle);
    const std::string settings = std::string(kIconGear) + " " + tr("Edit");
    if (ImGui::MenuItem(settings.c_str())) {
        g_cur_cam = camera;
        edit = true;
    }
    ImGui::Separator();
    const std::string remove = std::string(kIconTrash) + " " + tr("Delete");
    if (ImGui::MenuItem(remove.c_str())) {
        g_cur_cam = camera;
        del = true;
    }
    ImGui::EndPopup();
}

}  // namespace

void drawCamSidebar(bool& add, bool& edit, bool& del) {
    static SidebarCounts counts;
    DrawHeader(add);

    std::vector<int> ids;
    for (const auto& camera : cameras)
        if (camera) ids.push_back(camera->cam_cfg.id);
    RefreshTodayCounts(counts, ImGui::GetTime(), static_cast<std::int64_t>(std::time(nullptr)), ids,
                       db, db_mtx);

    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 1));
    const ImVec2 available = ImGui::GetContentRegionAvail();
    ImGui::BeginChild("##cam_list", ImVec2(available.x - 2.0f, available.y), false,
                      ImGuiWindowFlags_NoScrollbar);
    // A copy: a row's delete item must not change the list being walked.
    const std::vector<std::shared_ptr<Cam>> list = cameras;
    for (const auto& camera : list) {
        if (!camera) continue;
        const int id = camera->cam_cfg.id;
        char label[32];
        // The row's id comes from the camera id, so two cameras with the same name keep separate
        // rows: id 7 gives "##sr7".
        std::snprintf(label, sizeof(label), "##sr%d", id);
        const auto found = counts.today_counts.find(id);
        const int count = found == counts.today_counts.end() ? 0 : found->second;
        // Taken once per row, so the dot, the note, the tooltip and the menu agree with each other
        // within a frame.
        const CameraStatus status = camera->Status(MonotonicSeconds());
        const CameraStateLook look = LookOf(status.state);
        const std::string note = SidebarNote(status);
        if (SidebarCamRow(label, camera->cam_cfg.name.c_str(), camera == g_cur_cam, look.dot, count,
                          note.c_str()))
            g_cur_cam = camera;
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", StatusLine(status, save_room_marks.Of(id)).c_str());
        // The menu's popup id is the same text for each row. The camera id on the stack keeps one
        // row's right click from opening another row's menu.
        ImGui::PushID(id);
        DrawContextMenu(camera, status, edit, del);
        ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
}
