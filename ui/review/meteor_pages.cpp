// The Latest and History pages: the meteors saved since the program started
// (a file detection starts that list anew with the meteors of its videos),
// and the meteors of one chosen UTC day read from the database on the
// page-query worker each time the page is shown and each time a day is
// picked (the toolbar says so until they arrive).
#include <imgui.h>

#include <cfloat>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/date_picker.h"
#include "app/page_query.h"
#include "app/shell_globals.h"
#include "meteor_list_view.h"
#include "radiant_popup.h"
#include "review_database.h"
#include "review_page_states.h"
#include "review_pages.h"
#include "statistics.h"
#include "ui/common/translations.h"

namespace {

MeteorPtrList& HistoryMeteors() {
    static MeteorPtrList meteors;
    return meteors;
}

tw::PageQuery<MeteorPtrList>& HistoryDayQuery() {
    static tw::PageQuery<MeteorPtrList> query;
    return query;
}

// The History page's picked day.
std::tm& HistoryDate() {
    static std::tm date{};
    return date;
}

// Asks for the meteors of the picked UTC day, oldest first.
void AskDay(const std::tm& date) {
    if (!db) return;
    const TimeWindow day = WholeUtcDay(date);
    HistoryDayQuery().Ask([day] { return FetchWindowMeteors(day, kHistoryDayLimit); });
}

void DrawHistoryToolbar(MeteorListUIState& state, MeteorPtrList& meteors, std::tm& date) {
    const float fs = ImGui::GetFontSize();
    const float h = 3.2f * fs;
    const bool visible =
        ImGui::BeginChild("##history_toolbar", ImVec2(-FLT_MIN, h), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    bool delete_batch = false;
    if (visible) {
        const float y = (h - ImGui::GetFrameHeight()) * 0.5f;
        ImGui::SetCursorPosY(y);
        ImGui::SetNextItemWidth(15.0f * fs);
        if (ImGui::DatePicker("##Date", date)) {
            meteors.clear();
            state.selected.reset();
            state.selected_ids.clear();
            state.current_row = -1;
            AskDay(date);
        }
        ImGui::SameLine();
        ImGui::SetCursorPosY(y);
        delete_batch = DrawMeteorSelectionControls(state, meteors);
        ImGui::SameLine();
        ImGui::SetCursorPosY(y);
        if (state.yolo_running.load()) {
            ImGui::ProgressBar(state.yolo_progress.load(), ImVec2(10.0f * fs, 0), "YOLO");
            ImGui::SameLine();
            if (ImGui::Button(tr("Stop"))) state.yolo_cancel.store(true);
        } else {
            ImGui::BeginDisabled(!classifier_ready || state.selected_ids.empty());
            if (ImGui::Button(tr("Run YOLO (Selected)"))) state.yolo_selected_request = true;
            ImGui::EndDisabled();
        }
        ImGui::SameLine();
        ImGui::SetCursorPosY(y);
        if (ImGui::Button(tr("Radiant View"))) openRadiantViewPopup(state, meteors);
        if (HistoryDayQuery().Pending()) {
            ImGui::SameLine();
            ImGui::SetCursorPosY(y);
            ImGui::TextUnformatted(tr("Loading..."));
        } else if (!meteors.empty()) {
            ImGui::SameLine();
            ImGui::SetCursorPosY(y);
            ImGui::Text(tr("Total meteors : %zu"), meteors.size());
        }
    }
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::EndChild();
    if (delete_batch) ImGui::OpenPopup(ConfirmDeleteBatchTitle().c_str());
    const float line_y = min.y + size.y - 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, line_y), ImVec2(min.x + size.x, line_y),
                                        ImGui::GetColorU32(ImGuiCol_Separator), 2.0f);
}

}  // namespace

void DeleteMeteorEvents(const std::function<void(const MeteorRemover&)>& edit) {
    std::vector<std::int32_t> deleted;
    edit([&deleted](std::int32_t id) {
        if (!RemoveMeteorEvent(id)) return false;
        deleted.push_back(id);
        return true;
    });
    if (deleted.empty()) return;
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        EraseMeteorsById(latest_meteors, deleted);
    }
    EraseMeteorsById(HistoryMeteors(), deleted);
    // A day read before the deletion would bring them back: read it again.
    if (HistoryDayQuery().Pending()) AskDay(HistoryDate());
}

MeteorListUIState& LatestListState() {
    static MeteorListUIState state;
    return state;
}

MeteorListUIState& HistoryListState() {
    static MeteorListUIState state;
    return state;
}

void drawLatestMeteorsUI() {
    drawMeteorListUI(LatestListState(), latest_meteors, true,
                     tr("The meteors saved since Tarnwatch started or since File Detect last "
                        "emptied this list (with a run, Clear All Results or Clear File List); "
                        "History has them all."),
                     tr("No meteor listed. The cameras' meteors appear here as they are saved; a "
                        "file detection empties the list and shows the meteors it finds. History "
                        "shows every day."));
}

void drawHistoryMeteorsUI() {
    std::tm& date = HistoryDate();
    if (date.tm_year == 0) date = UtcNow();
    tw::PageQuery<MeteorPtrList>& day = HistoryDayQuery();
    // Meteors are saved while the page is away, so each showing reads its
    // day afresh (the first too, without waiting for a day to be picked),
    // and so does a frame once the database is there; while it stays shown
    // the list stays as read. The frame that last drew the page is kept in
    // the window's Dear ImGui storage, as the frame numbers are its context's.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID drawn = ImGui::GetID("##history_drawn");
    const bool shown_anew = BeginsShowing(storage->GetInt(drawn, -1), ImGui::GetFrameCount());
    storage->SetInt(drawn, ImGui::GetFrameCount());
    if (shown_anew || (!day.Pending() && !day.Answered())) AskDay(date);
    MeteorListUIState& state = HistoryListState();
    MeteorPtrList& meteors = HistoryMeteors();
    if (day.Collect()) TakeListReading(state, meteors, std::move(day.Answer()));
    DrawHistoryToolbar(state, meteors, date);
    // Only an answer to the latest question may say that the day is empty.
    const char* empty_hint =
        day.Pending() || !day.Answered()
            ? nullptr
            : tr("No meteors saved on this day (UTC). Pick another day with the date above.");
    drawMeteorListUI(state, meteors, false, nullptr, empty_hint);
}
