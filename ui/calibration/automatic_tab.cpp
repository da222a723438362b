// The automatic-recalibration tab of the calibration stage (declared in
// calibration_page.h): the camera selector, the service's status and
// candidate tables, and the operator's cancel and rollback behind modal
// confirmations. One status copy and one candidate read per frame.
#include <imgui.h>

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>

#include "app/widgets.h"
#include "automatic_tab_logic.h"
#include "calibration_page.h"
#include "diduvu_state.h"
#include "page_text.h"
#include "recalibration/event_recalibration_service.h"
#include "ui/common/translations.h"

namespace {

const ImVec4 kErrorRed(0.937f, 0.267f, 0.267f, 1.0f);
const ImVec4 kWarningAmber(0.961f, 0.620f, 0.043f, 1.0f);

// Draws one confirmation popup; true when "Confirm" was pressed. `open`
// tells whether it was open in this frame.
bool ConfirmationPopup(const std::string& id, const std::string& question, bool valid,
                       const char* stale_text, std::int32_t& captured_id, bool& open) {
    // `open` stays true in the frame where a button closes the popup, so a confirmation is
    // reported together with an open popup. On a confirmation captured_id is left alone, because
    // FinishAutomaticActions still has to compare it with the status.
    bool confirmed = false;
    open = false;
    if (ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        open = true;
        ImGui::TextUnformatted(question.c_str());
        if (!valid) ImGui::TextColored(kWarningAmber, "%s", stale_text);
        // A question that went stale keeps its window and its Cancel button; Confirm alone is
        // blocked, so the operator has to close the popup and start again from the current ids.
        ImGui::BeginDisabled(!valid);
        if (ImGui::Button(tr("Confirm"))) {
            confirmed = true;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndDisabled();
        ImGui::SameLine();
        if (ImGui::Button(tr("Cancel"))) {
            // Gives up the confirmation at once; FinishAutomaticActions would otherwise do it in
            // the next frame, when the popup no longer reports itself open.
            captured_id = -1;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    return confirmed;
}

}  // namespace

void DrawAutomaticRecalibrationTab() {
    // Keyed by camera id, so a captured id or an error message of one camera is not shown for
    // another after the selector changes.
    static std::unordered_map<std::int32_t, AutomaticRecalibrationActionState> actionStates;
    if (!ImGui::BeginTabItem(tr("Automatic"))) return;
    const std::vector<PageCamera> cameras = CurrentPageEnv().cameras;
    // The index is part of g_sf, which the Manual tab shares, so a correction or a pick made here
    // moves that page's camera too. Id, name and label are taken before the selector is drawn: a
    // new pick takes effect in the next frame, and this one stays with one camera throughout.
    const std::int32_t index = ResolveAutomaticCamera(g_sf.camera_index, cameras);
    const std::int32_t id = index >= 0 ? cameras[index].id : -1;
    const std::string name = index >= 0 ? cameras[index].name : std::string();
    const std::string label = index >= 0 ? CameraLabel(cameras[index]) : tr("No camera selected");

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr("Camera"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(
        std::max(ImGui::CalcTextSize(label.c_str()).x + 4 * ImGui::GetStyle().FramePadding.x,
                 16 * ImGui::GetFontSize()));
    if (ImGui::BeginCombo("##sf_automatic_cam", label.c_str())) {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (!cameras[i].present) continue;
            const bool selected = static_cast<std::int32_t>(i) == g_sf.camera_index;
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(CameraLabel(cameras[i]).c_str(), selected))
                g_sf.camera_index = static_cast<std::int32_t>(i);
            if (selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::Separator();
    CalibrationPageHooks& hooks = CalibrationHooks();
    EventRecalibrationService* service = hooks.service ? hooks.service() : nullptr;
    // The early returns below have to close the tab item that BeginTabItem opened, or ImGui's
    // Begin/End pairs no longer match.
    if (id < 0 || !service) {
        ImGui::TextDisabled("%s", tr("Automatic recalibration service unavailable"));
        ImGui::EndTabItem();
        return;
    }
    EventRecalibrationStatus status;
    std::vector<CameraAutoCalibrationCandidate> candidates;
    // Both reads share one try block: when the second throws, the status already read is not drawn
    // either, and the buttons that depend on it stay away for this frame.
    try {
        status = service->GetStatus(id);
        candidates = service->GetCandidates(id, 100);
    } catch (const std::exception& e) {
        ImGui::TextColored(kErrorRed, "%s", AutomaticRefreshError(&e).c_str());
        ImGui::EndTabItem();
        return;
    } catch (...) {
        ImGui::TextColored(kErrorRed, "%s", AutomaticRefreshError(nullptr).c_str());
        ImGui::EndTabItem();
        return;
    }

    if (ImGui::BeginTable("##automatic_recalibration_status", 2,
                          ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
        for (const auto& [row_label, value] : AutomaticStatusRows(status)) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(row_label.c_str());
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(value.c_str());
        }
        ImGui::EndTable();
    }
    ImGui::Separator();
    static const char* const kHeaders[10] = {"Event",  "Time",     "Stars",          "Inliers",
                                             "Grid",   "Base RMS", "Validation RMS", "Cluster",
                                             "Status", "Reason"};
    if (ImGui::BeginTable("##automatic_recalibration_candidates", 10,
                          ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders |
                              ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY,
                          ImVec2(0, 10 * ImGui::GetFontSize()))) {
        for (const char* header : kHeaders) ImGui::TableSetupColumn(tr(header));
        ImGui::TableHeadersRow();
        // The cells come in the order of kHeaders, ten for ten columns; a change to one list needs
        // the same change in the other.
        for (const CameraAutoCalibrationCandidate& row : candidates) {
            ImGui::TableNextRow();
            for (const std::string& cell : AutomaticCandidateCells(row)) {
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(cell.c_str());
            }
        }
        ImGui::EndTable();
    }

    AutomaticRecalibrationActionState& s = actionStates[id];
    const std::int32_t pending = status.pending_calibration_id;
    const std::int32_t previous = status.previous_calibration_id;
    // ImGui shows the text before ## and hashes the whole string. For camera 3 the tail is
    // automatic_cancel_3, so a popup opened for it does not carry over to camera 4.
    const std::string cancel_id =
        std::string(tr("Cancel Pending")) + "##automatic_cancel_" + std::to_string(id);
    const std::string rollback_id =
        std::string(tr("Rollback Previous")) + "##automatic_rollback_" + std::to_string(id);
    ImGui::BeginDisabled(!CanCancelPending(pending));
    if (ImGui::Button(tr("Cancel Pending"))) {
        // The id seen at this press is what the popup asks about. If 12 is pending now and the
        // status says 13 while the popup is open, CancelConfirmationValid fails and Confirm is
        // disabled.
        s.cancel_calibration_id = pending;
        s.message.clear();
        ImGui::OpenPopup(cancel_id.c_str());
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(!CanRollbackPrevious(pending, previous));
    if (ImGui::Button(tr("Rollback Previous"))) {
        s.rollback_calibration_id = previous;
        s.message.clear();
        ImGui::OpenPopup(rollback_id.c_str());
    }
    ImGui::EndDisabled();

    AutomaticConfirmations frame;
    // OpenPopup and BeginPopupModal have to run at the same level of ImGui's id stack, as they do
    // here. The popup then opens in the frame of the press, before FinishAutomaticActions could
    // take it for closed and clear the new id.
    frame.cancel_confirmed =
        ConfirmationPopup(cancel_id,
                          FormatBounded(256, tr("Cancel pending calibration #%d for camera %s?"),
                                        s.cancel_calibration_id, name.c_str()),
                          CancelConfirmationValid(s, pending),
                          tr("Pending calibration changed; close and reopen to confirm."),
                          s.cancel_calibration_id, frame.cancel_popup_open);
    frame.rollback_confirmed = ConfirmationPopup(
        rollback_id,
        FormatBounded(256, tr("Rollback to previous calibration #%d for camera %s?"),
                      s.rollback_calibration_id, name.c_str()),
        RollbackConfirmationValid(s, pending, previous),
        tr("Previous calibration changed; close and reopen to confirm."), s.rollback_calibration_id,
        frame.rollback_popup_open);
    // Gets the same pending and previous ids the popups were checked against. The lambdas capture
    // by reference, which holds because the call runs them before it returns. The service was
    // found non-null above, hence the plain true.
    FinishAutomaticActions(
        s, pending, previous, frame, true,
        [&](std::string* reason) { return service->CancelPending(id, reason); },
        [&](std::string* reason) { return service->RollbackPrevious(id, reason); });
    // Drawn after the actions, so a failure shows in the frame in which it happened.
    if (!s.message.empty()) ImGui::TextColored(kErrorRed, "%s", s.message.c_str());
    ImGui::EndTabItem();
}
