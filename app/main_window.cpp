#include "main_window.h"

#include <imgui.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "camera/cam.h"
#include "icons.h"
#include "pages.h"
#include "shell_globals.h"
#include "ui/common/translations.h"
#include "widgets.h"

namespace {

constexpr float kSidebarWidthEm = 14.0f;
constexpr float kBarHeightEm = 3.2f;
const ImVec4 kBarBackground{0.059f, 0.09f, 0.161f, 1.0f};
const ImVec4 kCurrentEntry{0.231f, 0.51f, 0.965f, 1.0f};
const ImVec4 kAlertRed{0.937f, 0.267f, 0.267f, 1.0f};

// The separator colour at full alpha.
ImU32 SeparatorColour() {
    ImVec4 colour = ImGui::GetStyle().Colors[ImGuiCol_Separator];
    colour.w = 1.0f;
    return ImGui::GetColorU32(colour);
}

// A stage without an installed page: its title and a note, centred.
void DrawPlaceholder(int stage) {
    static const char* const kTitles[] = {"Live",        "Latest",   "History",    "Stats",
                                          "File Detect", "Settings", "Calibration"};
    const char* title = stage >= 0 && stage <= kStageCalibration ? kTitles[stage] : "Live";
    const char* note = "This page is not part of this build yet.";
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const char* shown = tr(title);
    ImGui::SetCursorPos(
        ImVec2((avail.x - ImGui::CalcTextSize(shown).x * 1.4f) * 0.5f, avail.y * 0.4f));
    ImGui::SetWindowFontScale(1.4f);
    ImGui::TextColored(kValueBlue, "%s", shown);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::SetCursorPosX((avail.x - ImGui::CalcTextSize(note).x) * 0.5f);
    ImGui::TextDisabled("%s", note);
}

void DrawStagePage(int stage, CameraPageRequests& requests) {
    PageTable& pages = Pages();
    const std::function<void()>* page = nullptr;
    switch (stage) {
        case kStageLatest:
            page = &pages.latest;
            break;
        case kStageHistory:
            page = &pages.history;
            break;
        case kStageStats:
            page = &pages.stats;
            break;
        case kStageFileDetect:
            page = &pages.file_detect;
            break;
        case kStageSettings:
            page = &pages.settings;
            break;
        case kStageCalibration:
            page = &pages.calibration;
            break;
        default:
            if (pages.cameras)
                pages.cameras(requests.add, requests.edit, requests.del);
            else
                DrawPlaceholder(kStageLive);
            return;
    }
    if (*page)
        (*page)();
    else
        DrawPlaceholder(stage);
}

// Unsaved settings: a navigation away from them waiting for an answer (-1:
// none), a close of the window waiting for one, and a close confirmed.
struct UnsavedGuard {
    int pending_stage = -1;
    bool quit_asked = false;
    bool quit_confirmed = false;
};

UnsavedGuard& Guard() {
    static UnsavedGuard guard;
    return guard;
}

bool SettingsUnsavedNow() {
    const PageTable& pages = Pages();
    return pages.settings_unsaved && pages.settings_unsaved();
}

bool SaveSettingsNow() {
    const PageTable& pages = Pages();
    return pages.save_settings && pages.save_settings();
}

// The last database error as the bar last read it: db_last_error is written
// under db_mtx, which a long query may hold, so the bar only tries the lock
// and keeps its last copy while it is busy.
const std::string& LastDatabaseError() {
    static std::string copy;
    std::unique_lock lock(db_mtx, std::try_to_lock);
    if (lock.owns_lock()) copy = db_last_error;
    return copy;
}

// The bar's alert: a red button whose tooltip is the error and whose click
// acknowledges it (db_last_error emptied, when the lock is free). A full data
// disk stays shown until the database can be written again.
void DrawDatabaseAlert(const std::string& alert, const std::string& error, bool out_of_space,
                       float middle) {
    ImGui::SetCursorPosY(middle - 0.5f * ImGui::GetFrameHeight());
    ImGui::PushStyleColor(ImGuiCol_Text, kAlertRed);
    const bool clicked = ImGui::SmallButton(alert.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(32.0f * ImGui::GetFontSize());
        if (out_of_space)
            ImGui::TextUnformatted(
                tr("The database cannot be written: the disk of the data folder is full. Meteors "
                   "are still saved as files; their rows are stored once there is space."));
        if (!error.empty()) {
            ImGui::TextUnformatted(error.c_str());
            ImGui::TextDisabled("%s", tr("Click to dismiss."));
        }
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    if (clicked) {
        std::unique_lock lock(db_mtx, std::try_to_lock);
        if (lock.owns_lock()) db_last_error.clear();
    }
    ImGui::SameLine(0, ImGui::GetFontSize());
}

constexpr const char* kLeaveId = "UnsavedSettings";
constexpr const char* kQuitId = "QuitUnsaved";

// The question when leaving the settings with unsaved changes.
void DrawLeaveQuestion(int& stage) {
    UnsavedGuard& guard = Guard();
    const std::string title = WindowTitle("Unsaved Settings", kLeaveId);
    if (guard.pending_stage >= 0 && !ImGui::IsPopupOpen(title.c_str()))
        ImGui::OpenPopup(title.c_str());
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::TextUnformatted(tr("The settings have changes that are not saved."));
    ImGui::Separator();
    const auto leave = [&] {
        stage = guard.pending_stage;
        guard.pending_stage = -1;
        ImGui::CloseCurrentPopup();
    };
    if (ImGui::Button(tr("Save Settings"))) {
        if (SaveSettingsNow()) {
            leave();
        } else {
            // The settings page shows why; the user stays with it.
            guard.pending_stage = -1;
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Leave without saving"))) leave();
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"))) {
        guard.pending_stage = -1;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The question when the window is closed with unsaved settings.
void DrawQuitQuestion(int& stage) {
    UnsavedGuard& guard = Guard();
    const std::string title = WindowTitle("Unsaved Settings", kQuitId);
    if (guard.quit_asked && !ImGui::IsPopupOpen(title.c_str())) ImGui::OpenPopup(title.c_str());
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::TextUnformatted(tr("The settings have changes that are not saved."));
    ImGui::Separator();
    if (ImGui::Button(tr("Save and Quit"))) {
        guard.quit_asked = false;
        if (SaveSettingsNow())
            guard.quit_confirmed = true;
        else
            stage = kStageSettings;  // where the reason is shown
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Quit without saving"))) {
        guard.quit_asked = false;
        guard.quit_confirmed = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"))) {
        guard.quit_asked = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

NavigationOutcome Navigate(int current, int clicked, bool settings_unsaved) {
    if (current == kStageSettings && clicked != kStageSettings && settings_unsaved)
        return {current, true};
    return {clicked, false};
}

bool AllowWindowClose() {
    UnsavedGuard& guard = Guard();
    if (guard.quit_confirmed || !SettingsUnsavedNow()) return true;
    guard.quit_asked = true;
    return false;
}

bool QuitConfirmed() {
    return Guard().quit_confirmed;
}

PageTable& Pages() {
    static PageTable table;
    return table;
}

std::vector<NavEntry> BuildNavEntries(bool solver_ready) {
    std::vector<NavEntry> entries = {
        {kIconCamera, "Live", kStageLive, false},
        {kIconStar, "Latest", kStageLatest, false},
        {kIconAreaChart, "Stats", kStageStats, false},
        {kIconHistory, "History", kStageHistory, false},
        {kIconFolderOpen, "File Detect", kStageFileDetect, false},
    };
    if (solver_ready)
        entries.push_back({kIconStarOutline, "Calibration", kStageCalibration, false});
    entries.push_back({kIconGears, "Settings", kStageSettings, false});
    entries.push_back({kIconHome, "About", -1, true});
    return entries;
}

int EffectiveStage(int stage, bool solver_ready) {
    return !solver_ready && stage == kStageCalibration ? kStageLive : stage;
}

int CountDetectingCameras(const std::vector<std::shared_ptr<Cam>>& list) {
    int count = 0;
    for (const auto& camera : list) count += camera && camera->detecting.load();
    return count;
}

std::string FormatClock(std::time_t when) {
    tm local{};
    char text[32];
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof(text), "%H:%M:%S", &local) == 0)
        return "--:--:--";
    return text;
}

void drawNavBar(int& stage, bool& show_about) {
    const float f = ImGui::GetFontSize();
    const float h = kBarHeightEm * f;
    const float px = ImGui::GetStyle().WindowPadding.x;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kBarBackground);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##navbar", ImVec2(0, h), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);

    const float m = ImGui::GetContentRegionAvail().y * 0.5f;
    ImGui::SetCursorPos(ImVec2(px, m - 0.5f * f));
    RenderDot(true);
    ImGui::SameLine(0, 0.4f * f);
    ImGui::SetCursorPosY(m - 0.8f * f);
    ImGui::SetWindowFontScale(1.6f);
    ImGui::TextColored(kValueBlue, "%s", tr("Tarnwatch"));
    ImGui::SetWindowFontScale(1.2f);
    ImGui::SameLine(0, 0.3f * f);
    ImGui::SetCursorPosY(m - 0.5f * f);
    ImGui::TextDisabled("v%s", kAppVersion);

    ImGui::SameLine(0, 1.5f * f);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(1, 1, 1, 0.06f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(1, 1, 1, 0.10f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.7f * f, 0.45f * f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    for (const NavEntry& entry : BuildNavEntries(diduvu_solver_ready)) {
        char label[64];
        std::snprintf(label, sizeof(label), "%s %s", entry.icon, tr(entry.label));
        const bool current = !entry.about && entry.stage == stage;
        if (current) ImGui::PushStyleColor(ImGuiCol_Text, kCurrentEntry);
        ImGui::SetCursorPosY(m - 0.5f * h);
        if (ImGui::Button(label, ImVec2(0, h))) {
            if (entry.about)
                show_about = true;
            else
                stage = entry.stage;
        }
        if (current) {
            ImGui::PopStyleColor();
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(min.x, max.y - 3), max,
                                                      ImGui::GetColorU32(kCurrentEntry));
        }
        ImGui::SameLine(0, 0.2f * f);
    }
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(3);
    ImGui::SetWindowFontScale(1.0f);

    const std::string clock = FormatClock(std::time(nullptr));
    char count[64];
    std::snprintf(count, sizeof(count), tr("%d cam(s)"), CountDetectingCameras(cameras));
    const std::string& error = LastDatabaseError();
    const bool out_of_space = db_out_of_space.load();
    const std::string alert =
        std::string(kIconWarning) + " " + tr(out_of_space ? "Data disk full" : "Database error");
    const float alert_width =
        error.empty() && !out_of_space
            ? 0.0f
            : ImGui::CalcTextSize(alert.c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x + f;
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SameLine(
        right -
        (f + alert_width + ImGui::CalcTextSize(count).x + ImGui::CalcTextSize(clock.c_str()).x) -
        px);
    if (!error.empty() || out_of_space) DrawDatabaseAlert(alert, error, out_of_space, m);
    ImGui::SetCursorPosY(m - 0.5f * f);
    ImGui::TextDisabled("%s", count);
    ImGui::SameLine(0, f);
    ImGui::SetCursorPosY(m - 0.5f * f);
    ImGui::TextColored(kValueBlue, "%s", clock.c_str());

    const ImVec2 bar_min = ImGui::GetWindowPos();
    const ImVec2 bar_max(bar_min.x + ImGui::GetWindowWidth(), bar_min.y + ImGui::GetWindowHeight());
    ImGui::EndChild();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(bar_min.x, bar_max.y - 0.5f),
                                        ImVec2(bar_max.x, bar_max.y - 0.5f), SeparatorColour(),
                                        2.0f);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

void drawUI() {
    static int stage = kStageLive;
    bool show_about = false;
    CameraPageRequests requests;

    stage = EffectiveStage(stage, diduvu_solver_ready);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always, ImVec2(0, 0));
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##main_win", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse);
    ImGui::PopStyleVar(3);

    const float f = ImGui::GetFontSize();
    int clicked = stage;
    drawNavBar(clicked, show_about);
    if (clicked != stage) {
        // Only a click asks: the check compares the whole settings form.
        const NavigationOutcome outcome = Navigate(stage, clicked, SettingsUnsavedNow());
        if (outcome.ask) Guard().pending_stage = clicked;
        stage = outcome.stage;
    }
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - (ImGui::GetStyle().ItemSpacing.y - 1));

    const ImVec2 a = ImGui::GetContentRegionAvail();
    float page_width = a.x;
    if (stage == kStageLive) {
        ImGui::BeginChild("##sidebar", ImVec2(kSidebarWidthEm * f, a.y), false);
        if (Pages().cam_sidebar) Pages().cam_sidebar(requests.add, requests.edit, requests.del);
        const ImVec2 min = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        ImGui::EndChild();
        const float x = min.x + size.x - 2;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(x, min.y), ImVec2(x, min.y + size.y),
                                            SeparatorColour(), 2.0f);
        ImGui::SameLine(0, 0);
        page_width = a.x - kSidebarWidthEm * f;
    }
    ImGui::BeginChild("##content", ImVec2(page_width, a.y), false);
    DrawStagePage(stage, requests);
    ImGui::EndChild();

    DrawLeaveQuestion(stage);
    DrawQuitQuestion(stage);
    const std::string about = WindowTitle("About", "About");
    if (show_about) ImGui::OpenPopup(about.c_str());
    if (ImGui::BeginPopupModal(about.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::Text("%s v%s", tr("Tarnwatch"), kAppVersion);
        ImGui::Separator();
        if (ImGui::Button(tr("OK"))) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::End();
}
