// The "Solution" modal of the manual calibration page (declared in
// calibration_page.h): the Results tab and the configuration fragment.
#include <imgui.h>

#include <string>

#include "app/shell_globals.h"
#include "app/widgets.h"
#include "calibration_page.h"
#include "diduvu_state.h"
#include "page_env.h"
#include "solution_fragment.h"
#include "ui/common/translations.h"

namespace {

const ImVec4 kConvergedGreen(0.063f, 0.725f, 0.506f, 1.0f);

// Draws one row per residual sample with two decimals. `f` is the font size, so the dx and dy
// columns are 4 font sizes wide at any scale and r(px) takes the remaining width.
void DrawResidualTable(const DidUvuState& state, float f) {
    SectionLabel(tr("RESIDUALS"));
    // The table scrolls inside the height still left in the window, so a long residual list does
    // not push the tab's content further down. EndTable belongs only to a BeginTable that returned
    // true, hence the early return.
    if (!ImGui::BeginTable("##sf_res", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY,
                           ImVec2(0.0f, ImGui::GetContentRegionAvail().y)))
        return;
    ImGui::TableSetupColumn(tr("dx"), ImGuiTableColumnFlags_WidthFixed, 4 * f);
    ImGui::TableSetupColumn(tr("dy"), ImGuiTableColumnFlags_WidthFixed, 4 * f);
    ImGui::TableSetupColumn(tr("r(px)"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    for (const ResidualSample& r : state.residuals) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::Text("%.2f", r.dx);
        ImGui::TableNextColumn();
        ImGui::Text("%.2f", r.dy);
        ImGui::TableNextColumn();
        ImGui::Text("%.2f", r.radial_err_px);
    }
    ImGui::EndTable();
}

// The cache is static, so the fragment survives between frames and between openings of the window.
// It is brought up to date before either tab is drawn.
void DrawDidUvuSolutionContent(DidUvuState& state, float f) {
    static SnippetCache cache;
    const CalibrationPageEnv env = CurrentPageEnv();
    const std::int32_t camera_id = PageCameraIdAt(env, state.camera_index);
    // Without force, a rebuild needs a new camera id, an rms_px that moved by more than 1e-9, or
    // an empty fragment. While nothing can be exported, the build is therefore tried again each
    // frame.
    RefreshSnippetCache(cache, state, camera_id, cfg.cameras, false);
    if (!ImGui::BeginTabBar("##sf_solution_tabs")) return;
    if (ImGui::BeginTabItem(tr("Results"))) {
        for (const ResultLine& line : SolutionResultLines(state)) {
            switch (line.style) {
                case ResultLineStyle::Normal:
                    ImGui::TextUnformatted(line.text.c_str());
                    break;
                case ResultLineStyle::Disabled:
                    // Wrapped: the hint that names the solve buttons may be
                    // wider than the window in a larger font or a longer
                    // translation.
                    ImGui::PushStyleColor(ImGuiCol_Text,
                                          ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
                    // The text goes through "%s" because a percent sign in a translated line would
                    // otherwise be read as a format directive.
                    ImGui::TextWrapped("%s", line.text.c_str());
                    ImGui::PopStyleColor();
                    break;
                case ResultLineStyle::Converged:
                    ImGui::TextColored(kConvergedGreen, "%s", line.text.c_str());
                    break;
                case ResultLineStyle::Separator:
                    ImGui::Separator();
                    break;
                case ResultLineStyle::Residuals:
                    DrawResidualTable(state, f);
                    break;
            }
        }
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(tr("Config Fragment"))) {
        ImGui::TextUnformatted(
            tr("Paste the JSON fragment below into the headless camera config node."));
        if (cache.snippet.empty()) {
            ImGui::TextDisabled("%s", tr("No solvable parameters to export."));
        } else {
            if (ImGui::Button(tr("Copy to Clipboard")))
                ImGui::SetClipboardText(cache.snippet.c_str());
            ImGui::SameLine();
            // Forced, because a change that leaves both the camera id and rms_px alone, such as an
            // edited camera record, does not trigger the automatic rebuild.
            if (ImGui::Button(tr("Refresh")))
                RefreshSnippetCache(cache, state, camera_id, cfg.cameras, true);
            ImGui::BeginChild("##sf_calibration_json_child", ImVec2(0, 0), true);
            // A wrap position of 0 wraps at the child's right edge, so long JSON lines stay
            // readable without horizontal scrolling.
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextUnformatted(cache.snippet.c_str());
            ImGui::PopTextWrapPos();
            ImGui::EndChild();
        }
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

}  // namespace

// open_solution_popup is a one-time request: it is cleared here as the popup opens.
// solution_popup_open is the lasting flag, which ImGui clears when the title bar's close button is
// pressed.
void DrawSolutionPopup(DidUvuState& state) {
    const char* title = tr("Solution");
    if (state.open_solution_popup) {
        state.solution_popup_open = true;
        state.open_solution_popup = false;
        ImGui::OpenPopup(title);
    }
    const float f = ImGui::GetFontSize();
    // The size is set only when the window appears, so the user can resize it while it is open. A
    // 16 px font gives 480 by 384.
    ImGui::SetNextWindowSize(ImVec2(30 * f, 24 * f), ImGuiCond_Appearing);
    if (ImGui::BeginPopupModal(title, &state.solution_popup_open)) {
        DrawDidUvuSolutionContent(state, f);
        ImGui::EndPopup();
    }
}
