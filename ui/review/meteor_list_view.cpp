/*
 * Draws one meteor list page per call: toolbar, table, preview and popups. drawMeteorListUI copies
 * the page's list under live_mtx and the parts of that draw index the copy; a confirmed deletion
 * goes back to the shared list, through functions that lock live_mtx themselves. The delete
 * buttons and the Delete key only open a popup, whose OK deletes. The parts share one
 * MeteorListUIState, so their order matters: cache and selection are brought up to date first,
 * keys are applied before the table is drawn, and deletions come after it.
 */
#include "meteor_list_view.h"

#include <imgui.h>

#include <cfloat>
#include <string>

#include "app/icons.h"
#include "app/imgui_compat.h"
#include "app/shell_globals.h"
#include "meteor_list_logic.h"
#include "meteor_preview.h"
#include "radiant_popup.h"
#include "review_database.h"
#include "review_page_states.h"
#include "review_tasks.h"
#include "ui/common/translations.h"

namespace {

using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

constexpr ImU32 kMeteorRow = IM_COL32(40, 200, 80, 80);
constexpr ImU32 kOtherRow = IM_COL32(220, 60, 60, 80);

// Everything one draw of the view works with.
struct ListFrame {
    MeteorListUIState& state;
    MeteorPtrList& shared;  // the page's list, under live_mtx
    // The copy for this draw. Row numbers here index it, as the shared list may have changed since
    // it was taken.
    const MeteorPtrList& rows;
    bool follow = false;

    MeteorLoader Loader() const {
        MeteorListUIState* s = &state;
        return [s](const MeteorPtr& meteor, int row) { loadMeteorPreviewImage(*s, meteor, row); };
    }
};

std::string IconLabel(const char* icon, const char* text) {
    return std::string(icon) + " " + tr(text);
}

void StopPlaybackButton(MeteorListUIState& state) {
    const std::string pause = IconLabel(kIconPause, "Pause");
    if (ImGui::Button(pause.c_str()) || IsPageKeyPressed(PageKey::Escape))
        StopPreviewPlayback(state);
}

void PlayButton(MeteorListUIState& state) {
    const std::string play = IconLabel(kIconPlay, "Play");
    // The key test is separate from the button, so BeginDisabled around it is not enough and
    // CanPlaySelected is asked again. playing is set only when the clip opened.
    if ((ImGui::Button(play.c_str()) || IsPageKeyPressed(PageKey::P)) &&
        CanPlaySelected(state.selected) && OpenVideoPlayback(state, state.selected->video)) {
        state.playing = true;
        state.last_frame_time = ImGui::GetTime();
    }
}

void DrawToolbar(ListFrame& frame, bool& delete_batch) {
    MeteorListUIState& state = frame.state;
    const float h = 3.2f * ImGui::GetFontSize();
    // BeginChild reads the padding when the child begins, so it is pushed before and popped right
    // after, which leaves later windows alone.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##top_toolbar", ImVec2(-FLT_MIN, h), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    // Centres the widgets vertically: with font size 15 and a vertical frame padding of 3, h is
    // 48, a widget is 21 high, and the row starts at 13.5.
    ImGui::SetCursorPosY((h - ImGui::GetFrameHeight()) * 0.5f);
    delete_batch = DrawMeteorSelectionControls(state, frame.rows);
    ImGui::SameLine();
    ImGui::Text(tr("Total: %zu"), frame.rows.size());
    ImGui::SameLine();
    if (ImGui::Button(tr("Radiant View"))) openRadiantViewPopup(state, frame.rows);

    ImGui::SameLine();
    ImGui::BeginDisabled(!CanPlaySelected(state.selected));
    if (state.playing)
        StopPlaybackButton(state);
    else
        PlayButton(state);
    ImGui::EndDisabled();

    // Popups opened inside the child would get the child's id; they are
    // opened after it ends.
    bool delete_one = false;
    if (state.selected) {
        ImGui::SameLine();
        const std::string del = IconLabel(kIconTrash, "Delete");
        delete_one = ImGui::Button(del.c_str());
    }

    ImGui::SameLine();
    const bool batch_running = state.yolo_running.load();
    if (!classifier_ready || batch_running) {
        ImGui::BeginDisabled();
        ImGui::Button(tr("Run YOLO"));
        ImGui::EndDisabled();
    } else {
        // Ticks decide both the label and the scope: with any tick the batch takes the ticked
        // meteors, without one the whole list.
        const bool ticked = !state.selected_ids.empty();
        if (ImGui::Button(ticked ? tr("Run YOLO (Selected)") : tr("Run YOLO (All)")))
            StartYoloBatch(state, frame.rows, ticked);
    }

    ImGui::SameLine();
    // Stays true for an empty cache too, so the button waits until a row with that label has
    // arrived.
    bool no_non_meteors = true;
    for (const auto& [id, extra] : state.extras)
        no_non_meteors = no_non_meteors && extra.yolo_label != YoloLabelNotConfirmed;
    ImGui::BeginDisabled(no_non_meteors);
    if (ImGui::Button(tr("Select YOLO Non-meteors"))) {
        const int first = TickNonMeteors(state, frame.rows);
        // The cache may still hold rows of meteors that left the list, so the button can be
        // enabled with nothing to tick; first is then -1.
        if (first >= 0)
            loadMeteorPreviewImage(state, frame.rows[static_cast<std::size_t>(first)], first);
    }
    ImGui::EndDisabled();
    ImGui::EndChild();
    if (delete_one) ImGui::OpenPopup(ConfirmDeleteTitle().c_str());
    if (delete_batch) ImGui::OpenPopup(ConfirmDeleteBatchTitle().c_str());

    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + ImGui::GetContentRegionAvail().x, p.y),
                                        ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
}

void HandleKeys(ListFrame& frame) {
    if (frame.rows.empty() || ImGui::GetIO().WantTextInput ||
        !ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows))
        return;
    MeteorListUIState& state = frame.state;
    const bool shift = IsShiftDown();
    const MeteorLoader load = frame.Loader();
    // The Shift pairs come first because the plain Up and Down tests further down do not look at
    // Shift. The chain applies at most one key per draw.
    if (shift && IsPageKeyPressed(PageKey::Up))
        ApplyMeteorListKey(state, frame.rows, MeteorListKey::kShiftUp, load);
    else if (shift && IsPageKeyPressed(PageKey::Down))
        ApplyMeteorListKey(state, frame.rows, MeteorListKey::kShiftDown, load);
    else if (IsPageKeyPressed(PageKey::Space))
        ApplyMeteorListKey(state, frame.rows, MeteorListKey::kSpace, load);
    else if (IsPageKeyPressed(PageKey::Up))
        ApplyMeteorListKey(state, frame.rows, MeteorListKey::kUp, load);
    else if (IsPageKeyPressed(PageKey::Down))
        ApplyMeteorListKey(state, frame.rows, MeteorListKey::kDown, load);
    else if (IsPageKeyPressed(PageKey::Left))
        ApplyMeteorListKey(state, frame.rows, MeteorListKey::kLeft, load);
    else if (IsPageKeyPressed(PageKey::Right))
        ApplyMeteorListKey(state, frame.rows, MeteorListKey::kRight, load);

    // Outside the chain, so it sees the ticks as a key above has just left them. Ticks take
    // precedence over the selection, and a selected meteor with a negative id opens no popup.
    if (IsPageKeyPressed(PageKey::Delete)) {
        if (!state.selected_ids.empty())
            ImGui::OpenPopup(ConfirmDeleteBatchTitle().c_str());
        else if (state.selected && state.selected->id >= 0)
            ImGui::OpenPopup(ConfirmDeleteTitle().c_str());
    }
}

void DrawMeteorRow(ListFrame& frame, int i) {
    const MeteorPtr& meteor = frame.rows[static_cast<std::size_t>(i)];
    if (!meteor) return;
    MeteorListUIState& state = frame.state;
    ImGui::TableNextRow();
    const auto extra = state.extras.find(meteor->id);
    if (extra != state.extras.end()) {
        if (extra->second.yolo_label == YoloLabelConfirmed)
            ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, kMeteorRow);
        else if (extra->second.yolo_label == YoloLabelNotConfirmed)
            ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, kOtherRow);
    }
    // The mark goes into the second background layer, so it does not replace the classification
    // tint in the first.
    if (i == state.current_row || meteor == state.selected)
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg1,
                               ImGui::GetColorU32(ImGuiCol_HeaderActive));

    // The checkboxes share one label and two meteors may share a time; the row number keeps their
    // ImGui ids apart.
    ImGui::PushID(i);
    ImGui::TableNextColumn();
    bool ticked = state.selected_ids.count(meteor->id) != 0;
    if (ImGui::Checkbox("##sel", &ticked)) {
        if (ticked)
            state.selected_ids.insert(meteor->id);
        else
            state.selected_ids.erase(meteor->id);
        // Ticking makes the row current without loading its preview, so the arrow keys continue
        // from here while the preview stays.
        state.current_row = i;
        state.scroll_row = i;
    }
    ImGui::TableNextColumn();
    const std::string time = FormatMeteorLocalTime(meteor->eventTime);
    if (ImGui::Selectable(
            time.c_str(), false,
            ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap))
        loadMeteorPreviewImage(state, meteor, i);
    ImGui::PopID();
    ImGui::TableNextColumn();
    ImGui::Text("%s", meteor->showerCode.empty() ? "..." : meteor->showerCode.c_str());
    ImGui::TableNextColumn();
    ImGui::Text("%.1f", meteor->speed);
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(FormatMagnitude(meteor->magnitude).c_str());
    if (frame.follow && i == state.scroll_row) ImGui::SetScrollHereY(0.5f);
}

void DrawTable(ListFrame& frame) {
    MeteorListUIState& state = frame.state;
    const float fs = ImGui::GetFontSize();
    const int n = static_cast<int>(frame.rows.size());
    // Scrolling by hand wins: while the wheel turns or the middle button drags, the target is not
    // followed but stays pending for a later draw.
    frame.follow = state.scroll_row >= 0 && state.scroll_row < n &&
                   ImGui::GetIO().MouseWheel == 0.0f &&
                   !ImGui::IsMouseDragging(ImGuiMouseButton_Middle);
    ImGui::BeginGroup();
    constexpr ImGuiTableFlags flags =
        ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter | ImGuiTableFlags_ScrollY;
    if (ImGui::BeginTable("##meteors", 5, flags,
                          ImVec2(26.0f * fs, ImGui::GetContentRegionAvail().y))) {
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn(tr("Sel"), ImGuiTableColumnFlags_WidthFixed, 2.2f * fs);
        // Wide enough for "2024-03-05 01:02:03".
        ImGui::TableSetupColumn(tr("Time"), ImGuiTableColumnFlags_WidthFixed, 10.5f * fs);
        ImGui::TableSetupColumn(tr("Shower"), ImGuiTableColumnFlags_WidthFixed, 3.0f * fs);
        ImGui::TableSetupColumn(tr("Speed"), ImGuiTableColumnFlags_WidthFixed, 3.0f * fs);
        ImGui::TableSetupColumn(tr("Mag"), ImGuiTableColumnFlags_WidthFixed, 5.3f * fs);
        ImGui::TableHeadersRow();
        if (frame.follow) {
            // The row to reach may lie outside the clipper's window.
            for (int i = 0; i < n; ++i) DrawMeteorRow(frame, i);
            state.scroll_row = -1;
        } else {
            // Only the rows in view are submitted. Step can return several ranges in one draw,
            // hence the outer loop.
            ImGuiListClipper clipper;
            clipper.Begin(n);
            while (clipper.Step())
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                    DrawMeteorRow(frame, i);
        }
        ImGui::EndTable();
    }
    ImGui::EndGroup();
}

void DrawDetectionProgress() {
    const float progress = det_pg.load();
    if (progress >= 1.0f) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    // The width ImGui will give the button, text plus padding on both sides, worked out ahead
    // because the bar is laid out before it.
    const float stop_width = 2.0f * style.FramePadding.x + ImGui::CalcTextSize(tr("Stop")).x;
    const DetectionBarLayout layout =
        LayoutDetectionBar(ImGui::GetContentRegionAvail().x, stop_width, style.ItemSpacing.x);
    ImGui::ProgressBar(progress, ImVec2(layout.stop_below ? -FLT_MIN : layout.bar_width, 0),
                       tr("Detecting"));
    if (!layout.stop_below) ImGui::SameLine();
    if (ImGui::Button(tr("Stop"))) det_cancel.store(true);
}

bool ConfirmKeys(bool& ok) {
    // The button stands before the key test: with || the other way round, a key press would skip
    // drawing the button in that frame. Both buttons are drawn on every call, and the callers let
    // OK win.
    ok = ImGui::Button(tr("OK")) || IsPageKeyPressed(PageKey::Enter);
    ImGui::SameLine();
    return ImGui::Button(tr("Cancel")) || IsPageKeyPressed(PageKey::Escape);
}

// BeginPopupModal must see the same ID stack as the OpenPopup calls in DrawToolbar and HandleKeys,
// or the popup does not appear; so this runs directly in the page's window.
void DrawConfirmPopups(ListFrame& frame) {
    MeteorListUIState& state = frame.state;
    if (ImGui::BeginPopupModal(ConfirmDeleteTitle().c_str(), nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(tr("Delete this meteor ?"));
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        bool ok = false;
        const bool cancel = ConfirmKeys(ok);
        if (ok) {
            // DeleteMeteorEvents hands the remover to the callback. live_mtx must not be held
            // here: DeleteSelectedMeteor locks it itself, and one thread cannot take a std::mutex
            // twice.
            DeleteMeteorEvents([&](const MeteorRemover& remove) {
                DeleteSelectedMeteor(state, frame.shared, live_mtx, remove, frame.Loader());
            });
            ImGui::CloseCurrentPopup();
        } else if (cancel) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    if (ImGui::BeginPopupModal(ConfirmDeleteBatchTitle().c_str(), nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(tr("Delete selected meteors ?"));
        if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
        bool ok = false;
        const bool cancel = ConfirmKeys(ok);
        if (ok) {
            // Works on the shared list, not on the copy, which keeps the deleted entries until the
            // next draw takes a new one.
            DeleteMeteorEvents([&](const MeteorRemover& remove) {
                DeleteTickedMeteors(state, frame.shared, live_mtx, remove, frame.Loader());
            });
            ImGui::CloseCurrentPopup();
        } else if (cancel) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

}  // namespace

// Opening and drawing a popup must use the same string, since ImGui derives its id from it; both
// sides call this.
std::string ConfirmDeleteTitle() {
    return WindowTitle("Confirm Delete", "ConfirmDel");
}

std::string ConfirmDeleteBatchTitle() {
    return WindowTitle("Delete Selected", "ConfirmDelBatch");
}

bool CanPlaySelected(const MeteorPtr& meteor) {
    return meteor && IsUsablePath(meteor->video) && VideoReaderAvailable();
}

// Returns the click on "Delete Selected" and deletes nothing; the caller opens the confirmation.
bool DrawMeteorSelectionControls(MeteorListUIState& state, const MeteorPtrList& meteors) {
    ImGui::BeginDisabled(meteors.empty());
    if (ImGui::Button(tr("Select All"))) {
        state.selected_ids.clear();
        for (const auto& meteor : meteors)
            if (meteor) state.selected_ids.insert(meteor->id);
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Select None"))) state.selected_ids.clear();
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::Text(tr("Selected: %zu"), state.selected_ids.size());
    ImGui::SameLine();
    // Tested after Select None, so a click there disables the button in the same draw.
    ImGui::BeginDisabled(state.selected_ids.empty());
    const bool clicked = ImGui::Button(tr("Delete Selected"));
    ImGui::EndDisabled();
    return clicked;
}

void drawMeteorListUI(MeteorListUIState& state, MeteorPtrList& meteors, bool latest,
                      const char* caption, const char* empty_hint) {
    // Copying the pointers keeps the lock short and the meteors alive through the draw, even when
    // the shared list drops them.
    MeteorPtrList rows;
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        rows = meteors;
    }
    ListFrame frame{state, meteors, rows};

    RefreshListExtras(state, rows, FetchMeteorExtras);
    // Compares entries, so a meteor that is still selected afterwards is in rows; the row search
    // below relies on that.
    DropStaleSelection(state, rows);
    PruneSelectedIds(state, rows);
    // Needed after DeleteSelectedMeteor, which loads the next meteor with row -1.
    if (state.current_row < 0 && state.selected) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] && rows[i]->id == state.selected->id) {
                state.current_row = static_cast<int>(i);
                break;
            }
        }
    }
    if (state.yolo_selected_request) {
        // Cleared before the tests: a request that cannot start now is dropped, not kept for
        // later.
        state.yolo_selected_request = false;
        if (classifier_ready && !state.yolo_running.load() && !state.selected_ids.empty())
            StartYoloBatch(state, rows, true);
    }

    bool delete_batch = false;
    if (latest) DrawToolbar(frame, delete_batch);
    if (caption != nullptr) ImGui::TextDisabled("%s", caption);
    // Before the table, so that a row the keys load is marked in the same draw.
    HandleKeys(frame);
    DrawTable(frame);

    ImGui::SameLine();
    ImGui::BeginGroup();
    DrawDetectionProgress();
    if (rows.empty() && empty_hint != nullptr) {
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextDisabled("%s", empty_hint);
        ImGui::PopTextWrapPos();
    }
    drawMeteorPreview(state, !latest, !latest);
    DrawConfirmPopups(frame);
    drawRadiantViewPopup(state);
    ImGui::EndGroup();
}
