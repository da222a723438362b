/*
 * Draws one frame of the program: a navigation bar on top, a sidebar beside the Live page, the
 * page of the current stage, and the modal popups over them. drawUI owns the current stage and
 * hands the bar a copy; a click passes through the unsaved-settings guard before it becomes the
 * stage. Pages come from a shared table of functions, and an empty entry gives a placeholder. The
 * bar is measured first and gives up parts until it fits. The last database error is shared with
 * other code under db_mtx, which drawing only tries to lock.
 */
#include "main_window.h"

#include <imgui.h>

#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "camera/cam.h"
#include "camera/wall_clock.h"
#include "icons.h"
#include "imgui_compat.h"
#include "pages.h"
#include "save_room_marks.h"
#include "shell_globals.h"
#include "ui/common/translations.h"
#include "unsaved_settings_guard.h"
#include "widgets.h"

namespace {

// Multiples of the font size, so both follow the display scale: at 16 pixels the sidebar is 14 ×
// 16 = 224 pixels wide and the bar 3.2 × 16 = 51.2 high.
constexpr float kSidebarWidthEm = 14.0f;
constexpr float kBarHeightEm = 3.2f;
const ImVec4 kBarBackground{0.059f, 0.09f, 0.161f, 1.0f};
const ImVec4 kCurrentEntry{0.231f, 0.51f, 0.965f, 1.0f};
const ImVec4 kAlertRed{0.937f, 0.267f, 0.267f, 1.0f};

// The separator colour at full alpha.
ImU32 SeparatorColour() {
    // A copy is changed, so the style keeps its own alpha for other separators.
    ImVec4 colour = ImGui::GetStyle().Colors[ImGuiCol_Separator];
    colour.w = 1.0f;
    return ImGui::GetColorU32(colour);
}

// A stage without an installed page: its title and a note, centred.
void DrawPlaceholder(int stage) {
    // Indexed by stage, so the order must follow the kStage constants from 0 to kStageCalibration.
    // A number outside that range is titled Live, matching the default case of DrawStagePage.
    static const char* const kTitles[] = {"Live",        "Latest",   "History",    "Stats",
                                          "File Detect", "Settings", "Calibration"};
    const char* title = stage >= 0 && stage <= kStageCalibration ? kTitles[stage] : "Live";
    const char* note = "This page is not part of this build yet.";
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const char* shown = tr(title);
    // The text is measured before the font scale is raised, so its width is multiplied by the same
    // 1.4: 100 measured pixels in 400 available start at (400 - 140) / 2 = 130.
    ImGui::SetCursorPos(
        ImVec2((avail.x - ImGui::CalcTextSize(shown).x * 1.4f) * 0.5f, avail.y * 0.4f));
    ImGui::SetWindowFontScale(1.4f);
    ImGui::TextColored(kValueBlue, "%s", shown);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::SetCursorPosX((avail.x - ImGui::CalcTextSize(note).x) * 0.5f);
    ImGui::TextDisabled("%s", note);
}

// Picks the table entry first and tests it once after the switch. Each case that breaks sets the
// pointer, so it is not null there, though the function it points to may be empty. The camera page
// takes the request flags and so is called separately; as the default case it also covers unknown
// stage numbers.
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

// One guard for the whole program, built on first use. The window's close request and the
// navigation clicks must meet in the same object, because a close may arrive while the leave
// question is open.
UnsavedSettingsGuard& Guard() {
    static UnsavedSettingsGuard guard;
    return guard;
}

// Without an installed check nothing counts as unsaved, so a program without a settings page asks
// no question on its account.
bool SettingsUnsavedNow() {
    const PageTable& pages = Pages();
    return pages.settings_unsaved && pages.settings_unsaved();
}

// Without an installed save function this reports failure, so the guard is not told that changes
// were stored when nothing stored them.
bool SaveSettingsNow() {
    const PageTable& pages = Pages();
    return pages.save_settings && pages.save_settings();
}

std::string VersionText() {
    return std::string("v") + kAppVersion;
}

// A navigation button's label: its icon and translated word, or its icon
// alone (the English word keeps the button's id apart from the others).
std::string NavLabel(const NavEntry& entry, bool words) {
    // ImGui draws nothing from "##" on but builds the id from the whole label, so two icon-only
    // buttons stay distinct even if their icons were the same.
    const std::string icon(entry.icon);
    return words ? icon + " " + tr(entry.label) : icon + "##" + entry.label;
}

// The last database error as the bar last read it: db_last_error is written
// under db_mtx, which a long query may hold, so the bar only tries the lock
// and keeps its last copy while it is busy.
const std::string& LastDatabaseError() {
    // Empty until the first successful lock. The returned reference stays valid between frames,
    // but the next call may change the text behind it.
    static std::string copy;
    std::unique_lock lock(db_mtx, std::try_to_lock);
    if (lock.owns_lock()) copy = db_last_error;
    return copy;
}

// The bar's alert: a red button whose tooltip is the error and whose click
// acknowledges it (db_last_error emptied, when the lock is free). A full data
// disk stays shown until the database can be written again and saves find
// room again.
void DrawDatabaseAlert(const std::string& alert, const std::string& error, bool out_of_space,
                       float middle) {
    ImGui::SetCursorPosY(middle - 0.5f * ImGui::GetFrameHeight());
    ImGui::PushStyleColor(ImGuiCol_Text, kAlertRed);
    const bool clicked = ImGui::SmallButton(alert.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(kTooltipWrapEm * ImGui::GetFontSize());
        // The meteors' own refusals say more than the database's mark.
        if (save_room_marks.Any())
            ImGui::TextUnformatted(
                tr("Meteors are not saved in full: there is no room on the disk of their folder. "
                   "The Live page says which cameras; saving goes on once there is space."));
        else if (out_of_space)
            ImGui::TextUnformatted(
                tr("The database cannot be written: the disk of the data folder is full. Meteors "
                   "are still saved as files; their rows are stored once there is space."));
        // The error text can follow either disk note. A full disk with no error text offers
        // nothing to dismiss, so the hint is left out then.
        if (!error.empty()) {
            ImGui::TextUnformatted(error.c_str());
            ImGui::TextDisabled("%s", tr("Click to dismiss."));
        }
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    if (clicked) {
        // If the lock is busy the click has no effect and the alert stays for another try. The
        // error shown in this frame is the bar's own copy, so it does not change here;
        // LastDatabaseError picks up the empty text on a later frame.
        std::unique_lock lock(db_mtx, std::try_to_lock);
        if (lock.owns_lock()) db_last_error.clear();
    }
    // This blank of one font size is part of alert_width in drawNavBar; change both together.
    ImGui::SameLine(0, ImGui::GetFontSize());
}

// The open question about unsaved settings, if any. One popup serves both
// questions: when a close request turns the leave question into the quit
// question, the popup stays and its buttons change, so no two modals ever
// take turns opening each other.
void DrawUnsavedQuestion(int& stage) {
    using Question = UnsavedSettingsGuard::Question;
    using Answer = UnsavedSettingsGuard::Answer;
    UnsavedSettingsGuard& guard = Guard();
    const std::string title = WindowTitle("Unsaved Settings", "UnsavedSettings");
    // Asked for in each frame while a question is pending, so a popup that got closed without an
    // answer comes back. The test for an open popup keeps it from being opened again on top of
    // itself.
    if (guard.Open() != Question::kNone && !ImGui::IsPopupOpen(title.c_str()))
        ImGui::OpenPopup(title.c_str());
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    if (guard.Open() != Question::kNone) {
        const bool quit = guard.Open() == Question::kQuit;
        ImGui::TextUnformatted(tr("The settings have changes that are not saved."));
        ImGui::Separator();
        // The answer is gathered first and handed over once. The save runs only for kSave, because
        // && stops before SaveSettingsNow for the other answers, which report false. Respond's
        // result is written to drawUI's stage; the page of this frame is already drawn, so a
        // change shows in the next one.
        std::optional<Answer> answer;
        if (ImGui::Button(tr(quit ? "Save and Quit" : "Save Settings"))) answer = Answer::kSave;
        ImGui::SameLine();
        if (ImGui::Button(tr(quit ? "Quit without saving" : "Leave without saving")))
            answer = Answer::kDiscard;
        ImGui::SameLine();
        if (ImGui::Button(tr("Cancel")) || IsPageKeyPressed(PageKey::Escape, false))
            answer = Answer::kCancel;
        // A save that fails leaves its reason on the settings page.
        if (answer)
            stage = guard.Respond(*answer, *answer == Answer::kSave && SaveSettingsNow(), stage);
    }
    // Checked after the answer, so an answer that settles the question closes the popup in the
    // same frame. It also closes a popup whose question was withdrawn elsewhere.
    if (guard.Open() == Question::kNone) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

// Compares the settings at the moment of the request. A question that this raises is put on screen
// by DrawUnsavedQuestion in the next frame drawn.
bool AllowWindowClose() {
    return Guard().RequestClose(SettingsUnsavedNow());
}

bool QuitConfirmed() {
    return Guard().QuitConfirmed();
}

// Built on first use and shared by all callers. It is returned by reference so that pages can be
// installed into it; entries left alone are empty functions, which the drawing code tests before
// calling.
PageTable& Pages() {
    static PageTable table;
    return table;
}

// The order here is the order in the bar. The list is built anew for each frame, so the
// Calibration button appears or goes as soon as the solver's state changes. About has no page: its
// flag is tested before its stage, and the -1 matches no stage.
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

// Leaves the calibration page when the solver is not ready, since its button is then missing from
// the bar. Other stages pass through unchanged.
int EffectiveStage(int stage, bool solver_ready) {
    return !solver_ready && stage == kStageCalibration ? kStageLive : stage;
}

// Cameras that wait or pause for daylight count as running, like active ones; other states do not.
// Null entries are skipped, and one time is used for the whole list so that all states are judged
// at the same moment.
int CountRunningCameras(const std::vector<std::shared_ptr<Cam>>& list, double now_s) {
    int count = 0;
    for (const auto& camera : list) {
        if (!camera) continue;
        const CameraState state = camera->Status(now_s).state;
        count += state == CameraState::kActive || state == CameraState::kWaiting ||
                 state == CameraState::kDaylight;
    }
    return count;
}

// Local time, through the reentrant localtime_r. When the conversion or the formatting fails, the
// dashes have as many characters as the time they replace.
std::string FormatClock(std::time_t when, bool seconds) {
    tm local{};
    char text[32];
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(text, sizeof(text), seconds ? "%H:%M:%S" : "%H:%M", &local) == 0)
        return seconds ? "--:--:--" : "--:--";
    return text;
}

// Tries the choices from top to bottom and takes the first that fits. The list does not simply
// shrink: the fourth choice gives up the third part and brings the first two back. The last choice
// is returned even when it is too wide, so the caller gets a result for any width.
NavBarParts FitNavBar(const NavBarWidths& widths, float bar_width) {
    static constexpr NavBarParts kChoices[] = {
        {true, true, true, true, true},      {true, false, true, true, true},
        {false, false, true, true, true},    {true, true, false, true, true},
        {false, false, false, true, true},   {false, false, false, true, false},
        {false, false, false, false, false},
    };
    for (const NavBarParts& parts : kChoices)
        if (NavBarWidth(widths, parts) <= bar_width) return parts;
    return kChoices[std::size(kChoices) - 1];
}

// Words and icons exclude each other, and the right-hand group costs an extra gap only if it holds
// something. With start 20, title 100, version 50, words 600, info 80, clock 60 and gap 16, the
// full bar needs 20 + 100 + 50 + 600 + (16 + 140) + 16 = 942.
float NavBarWidth(const NavBarWidths& widths, const NavBarParts& parts) {
    const float right = (parts.info ? widths.info : 0.0f) + (parts.clock ? widths.clock : 0.0f);
    return widths.start + (parts.title ? widths.title : 0.0f) +
           (parts.version ? widths.version : 0.0f) + (parts.words ? widths.words : widths.icons) +
           (right > 0.0f ? widths.gap + right : 0.0f) + widths.gap;
}

// Works in two passes: it measures all parts, lets FitNavBar choose, then draws the chosen ones.
// The blanks and font scales of the drawing pass must equal those in the widths, or the buttons
// run into the right-hand group. The arguments are written only on a click.
void drawNavBar(int& stage, bool& show_about) {
    const float f = ImGui::GetFontSize();
    const float h = kBarHeightEm * f;
    // Read before the padding is set to 0 below; afterwards it would be 0 and the bar's content
    // would touch the window's edge.
    const float px = ImGui::GetStyle().WindowPadding.x;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kBarBackground);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("##navbar", ImVec2(0, h), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);

    // Measured at the font scale of the window (1): the title is drawn at
    // 1.6 times that, the version and the buttons' labels at 1.2 times.
    const std::vector<NavEntry> entries = BuildNavEntries(diduvu_solver_ready);
    const std::string clock = FormatClock(std::time(nullptr));
    char count[64];
    std::snprintf(count, sizeof(count), tr("%d cam(s)"),
                  CountRunningCameras(cameras, MonotonicSeconds()));
    const std::string& error = LastDatabaseError();
    const bool out_of_space = DataDiskFull();
    const std::string alert =
        std::string(kIconWarning) + " " + tr(out_of_space ? "Data disk full" : "Database error");
    const float button_padding = 0.7f * f;
    NavBarWidths widths;
    widths.start = px + 0.56f * f;
    widths.title = 0.4f * f + 1.6f * ImGui::CalcTextSize(tr("Tarnwatch")).x;
    widths.version = 0.3f * f + 1.2f * ImGui::CalcTextSize(VersionText().c_str()).x;
    // The blank before the first button, the same 1.5 font sizes that the drawing pass leaves
    // there.
    widths.words = widths.icons = 1.5f * f;
    for (const NavEntry& entry : entries) {
        // ImGui measures a label up to its "##".
        const float frame = 2.0f * button_padding + 0.2f * f;
        widths.words +=
            1.2f * ImGui::CalcTextSize(NavLabel(entry, true).c_str(), nullptr, true).x + frame;
        widths.icons +=
            1.2f * ImGui::CalcTextSize(NavLabel(entry, false).c_str(), nullptr, true).x + frame;
    }
    // Uses the style's usual frame padding, which is right because the alert is drawn after the
    // navigation buttons' larger padding is popped. The last term is the blank that
    // DrawDatabaseAlert leaves behind it.
    const float alert_width =
        error.empty() && !out_of_space
            ? 0.0f
            : ImGui::CalcTextSize(alert.c_str()).x + 2.0f * ImGui::GetStyle().FramePadding.x + f;
    widths.info = alert_width + ImGui::CalcTextSize(count).x;
    widths.clock = f + ImGui::CalcTextSize(clock.c_str()).x;
    widths.gap = f;
    const float right = ImGui::GetWindowContentRegionMax().x;
    const NavBarParts parts = FitNavBar(widths, right);

    // The middle of the bar, taken before anything is drawn. Items are centred on it by hand, each
    // raised by about half its height: the title, at 1.6 times the font size, by 0.8.
    const float m = ImGui::GetContentRegionAvail().y * 0.5f;
    ImGui::SetCursorPos(ImVec2(px, m - 0.5f * f));
    RenderDot(true);
    if (parts.title) {
        ImGui::SameLine(0, 0.4f * f);
        ImGui::SetCursorPosY(m - 0.8f * f);
        ImGui::SetWindowFontScale(1.6f);
        ImGui::TextColored(kValueBlue, "%s", tr("Tarnwatch"));
    }
    // Set outside the test for the version because the navigation buttons need it too. The scale
    // replaces the title's 1.6 and does not multiply it.
    ImGui::SetWindowFontScale(1.2f);
    if (parts.version) {
        ImGui::SameLine(0, 0.3f * f);
        ImGui::SetCursorPosY(m - 0.5f * f);
        ImGui::TextDisabled("%s", VersionText().c_str());
    }

    ImGui::SameLine(0, 1.5f * f);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(1, 1, 1, 0.06f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(1, 1, 1, 0.10f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(button_padding, 0.45f * f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    for (const NavEntry& entry : entries) {
        const std::string label = NavLabel(entry, parts.words);
        const bool current = !entry.about && entry.stage == stage;
        if (current) ImGui::PushStyleColor(ImGuiCol_Text, kCurrentEntry);
        ImGui::SetCursorPosY(m - 0.5f * h);
        if (ImGui::Button(label.c_str(), ImVec2(0, h))) {
            if (entry.about)
                show_about = true;
            else
                stage = entry.stage;
        }
        // The rectangle calls refer to the last item, so the underline has to be drawn before
        // another item follows. The text colour is popped here, within the same turn of the loop
        // that pushed it.
        if (current) {
            ImGui::PopStyleColor();
            const ImVec2 min = ImGui::GetItemRectMin();
            const ImVec2 max = ImGui::GetItemRectMax();
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(min.x, max.y - 3), max,
                                                      ImGui::GetColorU32(kCurrentEntry));
        }
        if (!parts.words) HoverTooltip(tr(entry.label));
        ImGui::SameLine(0, 0.2f * f);
    }
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(3);
    // The right-hand group was measured at scale 1 and must be drawn at it.
    ImGui::SetWindowFontScale(1.0f);

    if (parts.info || parts.clock) {
        // The offset counts from the window's left edge, so the group ends one gap before the
        // right edge whatever was drawn on the left: 1280 - 16 - 90 - 60 = 1114 for an info part
        // of 90 and a clock of 60.
        ImGui::SameLine(right - widths.gap - (parts.info ? widths.info : 0.0f) -
                        (parts.clock ? widths.clock : 0.0f));
        if (parts.info) {
            if (!error.empty() || out_of_space) DrawDatabaseAlert(alert, error, out_of_space, m);
            ImGui::SetCursorPosY(m - 0.5f * f);
            ImGui::TextDisabled("%s", count);
        }
        if (parts.clock) {
            ImGui::SameLine(0, f);
            ImGui::SetCursorPosY(m - 0.5f * f);
            ImGui::TextColored(kValueBlue, "%s", clock.c_str());
        }
    }

    // Read while the bar is still the current window; after EndChild the same calls would give the
    // main window's rectangle.
    const ImVec2 bar_min = ImGui::GetWindowPos();
    const ImVec2 bar_max(bar_min.x + ImGui::GetWindowWidth(), bar_min.y + ImGui::GetWindowHeight());
    ImGui::EndChild();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(bar_min.x, bar_max.y - 0.5f),
                                        ImVec2(bar_max.x, bar_max.y - 0.5f), SeparatorColour(),
                                        2.0f);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// The stage lasts between frames, while the requests and the About flag start afresh in each. The
// sidebar and the camera page share the same requests, so what the sidebar sets is seen by the
// page in the same frame.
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
    // Popped right after Begin, so the square, borderless, unpadded look applies to the main
    // window and not to the children and popups inside it.
    ImGui::PopStyleVar(3);

    const float f = ImGui::GetFontSize();
    // The bar writes to a copy, so a click is only a wish until the guard has returned the stage
    // to go on with.
    int clicked = stage;
    drawNavBar(clicked, show_about);
    // Only a click asks: the check compares the whole settings form.
    if (clicked != stage) stage = Guard().Navigate(stage, clicked, SettingsUnsavedNow());
    // Takes back the blank that ImGui puts after the bar, all but one pixel: with a vertical
    // spacing of 8 the cursor moves up by 7. The space left for the page is measured after this.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - (ImGui::GetStyle().ItemSpacing.y - 1));

    const ImVec2 a = ImGui::GetContentRegionAvail();
    float page_width = a.x;
    if (stage == kStageLive) {
        ImGui::BeginChild("##sidebar", ImVec2(kSidebarWidthEm * f, a.y), false);
        if (Pages().cam_sidebar) Pages().cam_sidebar(requests.add, requests.edit, requests.del);
        // The sidebar's place must be read before EndChild, while its line is drawn after it, on
        // the main window's own draw list.
        const ImVec2 min = ImGui::GetWindowPos();
        const ImVec2 size = ImGui::GetWindowSize();
        ImGui::EndChild();
        const float x = min.x + size.x - 2;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(x, min.y), ImVec2(x, min.y + size.y),
                                            SeparatorColour(), 2.0f);
        ImGui::SameLine(0, 0);
        // With a width of 1280 and font size 16, the page gets 1280 - 224 = 1056 beside the
        // sidebar.
        page_width = a.x - kSidebarWidthEm * f;
    }
    // EndChild must follow BeginChild whatever that returns, so the result is not tested. The
    // popups below differ: EndPopup may be called only when their Begin returned true.
    ImGui::BeginChild("##content", ImVec2(page_width, a.y), false);
    DrawStagePage(stage, requests);
    ImGui::EndChild();

    DrawUnsavedQuestion(stage);
    const std::string about = WindowTitle("About", "About");
    // Opened here and not at the click inside the bar, because a popup's id depends on the window
    // that is current; opened in the bar's child it would not match the one begun below. The flag
    // is needed for one frame, as ImGui then keeps the popup open.
    if (show_about) ImGui::OpenPopup(about.c_str());
    if (ImGui::BeginPopupModal(about.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::Text("%s v%s", tr("Tarnwatch"), kAppVersion);
        ImGui::Separator();
        if (ImGui::Button(tr("OK"))) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::End();
}
