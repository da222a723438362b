// The File Detect stage: queue video files or one folder, set the detection
// settings for them, run the detection in the background, and browse, play,
// delete, re-detect and re-classify what it found. All page state is static
// and lives until the program ends; only the mask path is saved.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>

#include "app/database_error.h"
#include "app/date_picker.h"
#include "app/desktop_opener.h"
#include "app/icons.h"
#include "app/imgui_compat.h"
#include "app/page_query.h"
#include "app/shell_globals.h"
#include "app/widgets.h"
#include "compat/filedialog/file_dialog.h"
#include "file_det_program.h"
#include "file_det_results.h"
#include "meteor_preview.h"
#include "review_database.h"
#include "review_page_states.h"
#include "review_pages.h"
#include "review_tasks.h"
#include "storage/database.h"
#include "ui/cameras/editor/cam_cfg_editor.h"
#include "ui/common/gui_image.h"
#include "ui/common/translations.h"

namespace {

namespace fs = std::filesystem;
using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

// The row tints have a low alpha (90 and 55 of 255) because they are laid over the table's own row
// background, and the text has to stay readable on them.
constexpr ImU32 kFileRow = IM_COL32(50, 50, 55, 90);
constexpr ImU32 kMeteorRow = IM_COL32(40, 200, 80, 55);
constexpr ImU32 kOtherRow = IM_COL32(220, 60, 60, 55);
const ImVec4 kMeteorText{0.063f, 0.725f, 0.506f, 1.0f};
const ImVec4 kOtherText{0.937f, 0.267f, 0.267f, 1.0f};

// Dialog ids of the page.
constexpr const char* kAddFolderDialog = "fd_add_folder";
constexpr const char* kAddFilesDialog = "fd_add_files";
constexpr const char* kOutputDialog = "fd_out";

// The page's statics.
struct FileDetPage {
    // The file list with its results, the selected file index, the poller of the classification
    // rows and the summary of the last run. The parts of it that a run also touches are used under
    // live_mtx, which is handed to the helpers along with it.
    FileDetPageData data;
    // The template settings edited in the config popup. RunSettings copies them into each request,
    // so changes made while a run goes on apply from the next run.
    CamCfg fcc;
    char name_buf_fd[kNameBufferSize] = {};
    char dev_buf_fd[kDeviceBufferSize] = {};
    char mask_buf_fd[kMaskBufferSize] = {};
    bool on_adv_fd = false;
    bool fcc_buf_init = false;
    // Local start time as edited in the popup, filled with the current time on the first draw.
    // RunSettings turns it into Unix seconds.
    std::tm file_tm{};
    bool file_tm_init = false;
    bool use_file_time = true;
    bool use_custom_outdir = false;
    char outdir_buf[2048] = {};
    // Set by the header's button and consumed by DrawConfigPopup. The popup has to be opened from
    // the same window that begins it, and the button sits inside a child window.
    bool open_cfg_popup = false;
    FileDetTask dummy;  // the running detection or re-detection
    // The classification rows on their way, with the poll that asked for
    // them and the number of results it saw.
    tw::PageQuery<MeteorListUIState::Extras> extras_asked;
    FileExtrasPoller::Plan asked_plan;
    // Kept from the moment of asking, because more meteors may be found before the answer arrives.
    std::size_t asked_count = 0;
    // An edit that changes the file list's shape (start a run, remove a
    // file, clear the list), asked for while a frame draws the table whose
    // rows index the list: it is made at the start of the next frame,
    // before the frame takes its copy of the list.
    std::function<void()> list_edit;
    // The last Open Folder of the run summary.
    FolderOpening opening;
    std::string opened_folder;
};

// The page is built on the first call and destroyed at program exit, where the FileDetTask in it
// waits for a run that still goes on.
FileDetPage& Page() {
    static FileDetPage page;
    return page;
}

// OpenPopup and BeginPopupModal find each other by this string, so both take it from here.
std::string ConfigPopupTitle() {
    return WindowTitle("Detection Config", "fd_cfg");
}

bool DetectionRunning(const FileDetPage& page) {
    return page.dummy.Running();
}

// Copies at most size - 1 bytes and always terminates the buffer: a path of 3000 bytes put into
// outdir_buf (2048) keeps its first 2047. The size must be at least 1, since size - 1 would wrap
// round for 0.
void CopyText(char* buffer, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// What a run takes from the page's settings.
FileDetRequest RunSettings(FileDetPage& page) {
    FileDetRequest settings;
    settings.cam_cfg = page.fcc;
    settings.use_file_time = page.use_file_time;
    // mktime normalises the structure it is given, so it works on a copy and the fields shown in
    // the popup stay as the user left them.
    std::tm local = page.file_tm;
    settings.start = static_cast<std::int64_t>(std::mktime(&local));
    settings.custom_out = page.use_custom_outdir;
    // The typed folder stays in the buffer while the checkbox is off, so it is passed on only when
    // the checkbox is on.
    settings.outdir = page.use_custom_outdir ? page.outdir_buf : "";
    return settings;
}

// The watch is set up first because it reads the request, which is moved away into the task on the
// next line. Call it only while no run goes on, as FileDetTask::Start demands.
void Launch(FileDetPage& page, FileDetRequest request) {
    WatchFileDetRun(page.data, request, live_mtx, ImGui::GetTime());
    page.dummy.Start(std::move(request), ProgramFileDetServices());
}

void StartFileDetection(FileDetPage& page) {
    FileDetRequest settings = RunSettings(page);
    // Cleared before the launch: drawFileDetUI passes this flag to EndFileDetRunWatch each frame,
    // and a value left over from a stopped run would otherwise be passed on for the new one.
    det_cancel.store(false);
    Launch(page, PrepareFileDetection(page.data, FileDetListState(), latest_meteors, live_mtx,
                                      paths, std::move(settings)));
}

// Prepares a run over the selected file, with the remover at hand for its old events, and launches
// it with the settings of the page as they are now.
void RedetectSelectedFile(FileDetPage& page) {
    FileDetRequest settings = RunSettings(page);
    FileDetRequest request;
    // The lambda fills `request` by reference and moves `settings` out, so it relies on being run
    // once and before this call returns. The launch comes after it, outside the remover's scope.
    DeleteMeteorEvents([&](const MeteorRemover& remove) {
        request = PrepareRedetection(page.data, FileDetListState(), latest_meteors, live_mtx,
                                     remove, std::move(settings));
    });
    det_cancel.store(false);
    Launch(page, std::move(request));
}

// Makes the list edit asked for in the last frame.
void ApplyListEdit(FileDetPage& page) {
    if (!page.list_edit) return;
    // The edit is taken out of the page before it is called, so one that books a further edit does
    // not lose it. A moved-from std::function has no specified content, hence the explicit reset;
    // without it the same edit could run again in the next frame.
    const std::function<void()> edit = std::move(page.list_edit);
    page.list_edit = nullptr;
    edit();
}

// Hands the meteors of all files, in list order, to one background job. The flags are set here and
// not in the job, so that the button is already disabled and the progress bar visible before the
// thread gets to run.
void ReclassifyFileResults(const std::vector<FileDetEntry>& finished) {
    MeteorListUIState& state = FileDetListState();
    state.yolo_cancel.store(false);
    state.yolo_progress.store(0.0f);
    state.yolo_running.store(true);
    ReclassificationJob job = ProgramReclassificationJob();
    for (const FileDetEntry& entry : finished)
        job.meteors.insert(job.meteors.end(), entry.meteors.begin(), entry.meteors.end());
    job.extras = state.extras;
    // Assigning over a future from std::async waits for its task if that is still running. The
    // button that leads here is disabled while yolo_running is set, which keeps the page from
    // blocking on an earlier job.
    state.yolo_future =
        std::async(std::launch::async, RunReclassification, std::move(job), state.Flags());
}

// The poll of the results' classification rows. The rows are read on the
// page-query worker; while they are on their way nothing else is asked, and
// the poll is booked when they arrive.
void RefreshFileResultExtras(FileDetPage& page, const std::vector<FileDetEntry>& finished) {
    MeteorListUIState& state = FileDetListState();
    // This branch returns before extras_dirty is read, so a change flagged while an answer is on
    // its way stays flagged and is handled by a later frame.
    if (page.extras_asked.Pending()) {
        if (!page.extras_asked.Collect()) return;
        // Merged row by row: ids missing from the answer keep what is already known about them.
        for (const auto& [id, extra] : page.extras_asked.Answer()) state.extras[id] = extra;
        // Booked with the plan and count of the time of asking. If 5 results were there then and 7
        // are there now, 5 is booked, and the two newcomers are not mistaken for results already
        // looked up.
        page.data.poller.Finish(page.asked_plan, page.asked_count, state.extras, ImGui::GetTime());
        return;
    }
    // Reads and clears in one step, so a change flagged by another thread between a separate read
    // and write cannot be lost.
    const bool dirty = state.extras_dirty.exchange(false);
    std::size_t count = 0;
    std::vector<std::int32_t> saved;
    for (const FileDetEntry& entry : finished) {
        // The count covers every meteor, while only those with an id of 0 or more can be looked up
        // in the database. Ids 12, -1 and 13 give a count of 3 and the list {12, 13}.
        count += entry.meteors.size();
        for (const auto& meteor : entry.meteors)
            if (meteor->id >= 0) saved.push_back(meteor->id);
    }
    const double now = ImGui::GetTime();
    const FileExtrasPoller::Plan plan =
        page.data.poller.Prepare(dirty, saved, count, state.extras, now);
    if (plan.query && !plan.ids.empty()) {
        page.asked_plan = plan;
        page.asked_count = count;
        // The ids are copied into the task because it runs on the worker after this function has
        // returned and `plan` is gone.
        page.extras_asked.Ask([ids = plan.ids] { return FetchMeteorExtras(ids); });
        return;
    }
    // Nothing has to be read, so the poll is booked at once, with the current count and no answer
    // to wait for.
    page.data.poller.Finish(plan, count, state.extras, now);
}

// The selected index can be stale or negative, for instance after files were removed, so callers
// check it here before they index the list.
bool ValidFile(const FileDetPage& page, int index) {
    return index >= 0 && index < static_cast<int>(page.data.files.size());
}

bool OpenPlaybackReader(MeteorListUIState& state, const std::string& path) {
    return OpenVideoPlayback(state, path);
}

// Opens the source video of a list entry for playback. An invalid index or unusable path leaves
// everything as it was, and the file becomes the selected one only once its video has opened.
void PlaySourceFile(FileDetPage& page, int file) {
    if (!ValidFile(page, file)) return;
    const std::string path = page.data.files[static_cast<std::size_t>(file)].path;
    if (!IsUsablePath(path)) return;
    MeteorListUIState& state = FileDetListState();
    // The meteor selection goes before the video is opened, so it is gone even when the opening
    // fails.
    state.selected.reset();
    if (OpenPlaybackReader(state, path)) {
        state.playing = true;
        state.last_frame_time = ImGui::GetTime();
        page.data.sel_file_idx = file;
    }
}

// Ends playback and, if a meteor is selected, puts its still picture back into the preview in
// place of the last video frame.
void StopFilePlayback() {
    MeteorListUIState& state = FileDetListState();
    StopListPlayback(state);
    if (state.selected && IsUsablePath(state.selected->picture))
        loadMeteorPreviewImage(state, state.selected, -1);
}

// Stores the mask path in the global settings and in the database. An unchanged path returns early
// and costs no write.
void SaveMaskPath(const std::string& mask) {
    if (cfg.filedet_mask == mask) return;
    // Carries the message out of the locked block, so that the error is reported after both
    // mutexes were released.
    std::string error;
    {
        // UpdateCfg also normalises cfg's option texts, so the write needs
        // cfg_mtx as well; scoped_lock takes both without a lock order.
        std::scoped_lock lock(cfg_mtx, db_mtx);
        cfg.filedet_mask = mask;
        // Without an open database the new path still holds in memory for the rest of the session.
        if (!db) return;
        try {
            db->UpdateCfg(cfg);
            db_last_error.clear();
            return;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    // Reached only after a failed write, as success returns from inside the block. The exception
    // is rebuilt from its text because the original ended with its handler.
    SetDbError("UpdateCfg", std::runtime_error(error));
}

// Draws along the bottom edge of the current window, so it must be called between BeginChild and
// EndChild of the header it underlines.
void HeaderLine() {
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const float y = min.y + size.y - 0.5f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, y), ImVec2(min.x + size.x, y),
                                        ImGui::GetColorU32(ImGuiCol_Separator), 2.0f);
}

void DrawLeftHeader(FileDetPage& page, bool running) {
    const float fs = ImGui::GetFontSize();
    const float h = 3.2f * fs;
    ImGui::BeginChild("##fd_left_hdr", ImVec2(-FLT_MIN, h), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Centres the buttons vertically. With a font of 16 and a frame height of 22 the header is
    // 51.2 high and the buttons start at 14.6.
    const float y = (h - ImGui::GetFrameHeight()) * 0.5f;
    ImGui::SetCursorPosY(y);
    const std::string config = std::string(kIconGears) + " " + tr("Config...");
    // Stays usable during a run, which works on its own copy of the settings. The two buttons that
    // fill the queue are disabled then.
    if (OutlineButton(config.c_str())) page.open_cfg_popup = true;
    ImGui::SameLine(0.0f, 0.5f * fs);
    ImGui::SetCursorPosY(y);
    ImGui::BeginDisabled(running);
    const std::string folder = std::string(kIconFolderOpen) + " " + tr("Add Folder");
    if (ImGui::Button(folder.c_str())) OpenFileDialog(kAddFolderDialog, PickFolderRequest());
    ImGui::SameLine(0.0f, 0.4f * fs);
    ImGui::SetCursorPosY(y);
    const std::string files = std::string(kIconPlusCircle) + " " + tr("Add Files");
    if (ImGui::Button(files.c_str()))
        OpenFileDialog(kAddFilesDialog,
                       OpenFilesRequest({"Video Files", FileDetDialogExtensions()}));
    ImGui::EndDisabled();
    HeaderLine();
    ImGui::EndChild();

    // The dialogs answer in a later frame than the click, so they are polled in each one, outside
    // the disabled block. An answer replaces the queue as a whole; a folder makes it a queue of
    // one path. A cancelled dialog leaves it unchanged.
    if (const auto answer = PollFileDialog(kAddFolderDialog);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        paths = {answer->paths.front()};
    if (const auto answer = PollFileDialog(kAddFilesDialog);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        paths = answer->paths;
}

// The menu entries shared by file rows and meteor rows; a meteor row offers them for the file it
// belongs to.
void drawFileRowMenu(FileDetPage& page, int file, bool running) {
    MeteorListUIState& state = FileDetListState();
    if (ValidFile(page, file)) {
        // Results are stored by list index while a detection runs.
        if (ImGui::MenuItem(tr("Remove File from List"), nullptr, false, !running))
            page.list_edit = [&page, &state, file] {
                RemoveFileFromList(page.data, state, latest_meteors, live_mtx, file);
            };
        ImGui::Separator();
    }
    // Runs at once and also during a run: the files stay in the list, so the row indices remain
    // valid, and the table goes on drawing from the frame's own copy of the results.
    if (ImGui::MenuItem(tr("Clear All Results")))
        ClearAllResults(page.data, state, latest_meteors, live_mtx);
    if (ImGui::MenuItem(tr("Clear File List"), nullptr, false, !running))
        page.list_edit = [&page, &state] {
            ClearFileList(page.data, state, latest_meteors, live_mtx, paths);
        };
}

// Shared by mouse clicks on file rows and by the arrow keys. A meteor row shows its picture,
// whereas a file row starts playing its video.
void SelectRow(FileDetPage& page, const FileDetNavRow& row) {
    MeteorListUIState& state = FileDetListState();
    page.data.sel_file_idx = row.file;
    if (row.meteor) {
        loadMeteorPreviewImage(state, row.meteor, row.row);
        return;
    }
    // Needed although PlaySourceFile resets the selection too, because that function returns
    // before doing so when the path is not usable.
    state.selected.reset();
    state.current_row = row.row;
    state.scroll_row = row.row;
    PlaySourceFile(page, row.file);
}

void HandleTableKeys(FileDetPage& page, const std::vector<FileDetNavRow>& rows) {
    // Keys count only while the left pane or a window inside it has the focus; the scrolling table
    // is such an inner window. They are left alone while a text field takes the input.
    if (rows.empty() || ImGui::GetIO().WantTextInput ||
        !ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows))
        return;
    int move = 0;
    if (IsPageKeyPressed(PageKey::Up))
        move = -1;
    else if (IsPageKeyPressed(PageKey::Down))
        move = 1;
    if (move == 0) return;
    const MeteorListUIState& state = FileDetListState();
    const int target = FileDetKeyTarget(rows, state.current_row, state.selected.get(),
                                        page.data.sel_file_idx, move);
    // A negative target means there is no row to go to.
    if (target >= 0) SelectRow(page, rows[static_cast<std::size_t>(target)]);
}

// Draws one line of the table, either a file or one of its meteors. `follow` tells that the table
// may scroll to the wanted row in this frame.
void DrawResultRow(FileDetPage& page, const FileDetNavRow& row, bool follow, bool running) {
    MeteorListUIState& state = FileDetListState();
    const std::string& name = row.name;
    ImGui::TableNextRow();
    // Two rows can carry the same name, so the row number makes their widget ids distinct.
    ImGui::PushID(row.row);
    ImGui::TableNextColumn();
    if (!row.meteor) {
        ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, kFileRow);
        // A file row is highlighted as the current row, or as the selected file as long as no
        // meteor is selected. With a meteor selected, the highlight belongs to the meteor's row.
        const bool selected =
            row.row == state.current_row || (row.file == page.data.sel_file_idx && !state.selected);
        if (ImGui::Selectable(name.c_str(), selected, ImGuiSelectableFlags_SpanAllColumns))
            SelectRow(page, row);
        if (ImGui::BeginPopupContextItem("##rctx")) {
            drawFileRowMenu(page, row.file, running);
            ImGui::EndPopup();
        }
        for (int column = 0; column < 3; ++column) {
            ImGui::TableNextColumn();
            ImGui::TextDisabled("--");
        }
    } else {
        // A meteor without a classification row, such as one whose lookup has not come back,
        // counts as not classified.
        const auto extra = state.extras.find(row.meteor->id);
        const int label =
            extra != state.extras.end() ? extra->second.yolo_label : YoloLabelNotClassified;
        if (label == YoloLabelConfirmed)
            ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, kMeteorRow);
        // Checked second so that it overrides the green: a confirmed meteor that could not be
        // saved still gets the red row.
        if (label == YoloLabelNotConfirmed || !row.meteor->save_error.empty())
            ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, kOtherRow);
        // The comparison with the selected meteor keeps its row highlighted when new results push
        // it to another row number.
        const bool selected = row.row == state.current_row || row.meteor == state.selected;
        if (ImGui::Selectable(name.c_str(), selected, ImGuiSelectableFlags_SpanAllColumns)) {
            page.data.sel_file_idx = row.file;
            loadMeteorPreviewImage(state, row.meteor, row.row);
        }
        if (ImGui::BeginPopupContextItem("##rctx")) {
            if (ImGui::MenuItem(tr("Delete Detection")))
                DeleteMeteorEvents([&](const MeteorRemover& remove) {
                    DeleteDetection(page.data, state, latest_meteors, live_mtx, row.file,
                                    row.meteor, remove);
                });
            ImGui::Separator();
            drawFileRowMenu(page, row.file, running);
            ImGui::EndPopup();
        }
        ImGui::TableNextColumn();
        ImGui::Text("%.1f", row.meteor->speed);
        ImGui::TableNextColumn();
        ImGui::Text("%.0f", row.meteor->length);
        ImGui::TableNextColumn();
        // A save error takes precedence over the class, and its reason appears as a tooltip.
        if (!row.meteor->save_error.empty()) {
            ImGui::TextColored(kOtherText, "%s", tr("Not saved"));
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", row.meteor->save_error.c_str());
        } else if (label == YoloLabelConfirmed)
            ImGui::TextColored(kMeteorText, "%s", tr("Meteor"));
        else if (label == YoloLabelNotConfirmed)
            ImGui::TextColored(kOtherText, "%s", tr("Other"));
        else
            ImGui::TextDisabled("--");
    }
    ImGui::PopID();
    // Comes after the row's widgets because the scroll target is taken from the cursor position.
    // 0.5 puts the row in the middle of the table.
    if (follow && row.row == state.scroll_row) ImGui::SetScrollHereY(0.5f);
}

void DrawResultsTable(FileDetPage& page, const std::vector<FileDetNavRow>& rows, bool running) {
    MeteorListUIState& state = FileDetListState();
    const float fs = ImGui::GetFontSize();
    // A pending scroll request is honoured only if its row exists and the user is not scrolling by
    // wheel or middle-button drag; otherwise the table would pull against the user's hand.
    const bool follow = state.scroll_row >= 0 && state.scroll_row < static_cast<int>(rows.size()) &&
                        ImGui::GetIO().MouseWheel == 0.0f &&
                        !ImGui::IsMouseDragging(ImGuiMouseButton_Middle);
    constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg |
                                      ImGuiTableFlags_BordersOuter | ImGuiTableFlags_ScrollY;
    if (ImGui::BeginTable("##fd_res", 4, flags, ImGui::GetContentRegionAvail())) {
        // Keeps the header line in place while the rows scroll.
        ImGui::TableSetupScrollFreeze(0, 1);
        ImGui::TableSetupColumn(tr("File"), ImGuiTableColumnFlags_WidthStretch);
        // Detector pixels: the speed per second, the length of the track.
        ImGui::TableSetupColumn(tr("Speed (px/s)"), ImGuiTableColumnFlags_WidthFixed, 6.5f * fs);
        ImGui::TableSetupColumn(tr("Length (px)"), ImGuiTableColumnFlags_WidthFixed, 5.5f * fs);
        ImGui::TableSetupColumn(tr("Class"), ImGuiTableColumnFlags_WidthFixed, 4.8f * fs);
        ImGui::TableHeadersRow();
        for (const FileDetNavRow& row : rows) DrawResultRow(page, row, follow, running);
        ImGui::EndTable();
    }
    // A request is served once, or the table would jump back in each frame. One held up by the
    // user's own scrolling stays pending.
    if (follow) state.scroll_row = -1;
}

void DrawStartTime(FileDetPage& page) {
    const float fs = ImGui::GetFontSize();
    ImGui::Separator();
    ImGui::TextUnformatted(tr("Start Time"));
    ImGui::Checkbox(tr("Use File Creation Time"), &page.use_file_time);
    // The hidden fields keep their values, and RunSettings passes them on in either case.
    if (page.use_file_time) return;
    ImGui::SetNextItemWidth(11.0f * fs);
    ImGui::DatePicker(tr("Start Date"), page.file_tm);
    // Hour, minute and second share one line.
    ImGui::PushItemWidth(
        (ImGui::GetContentRegionAvail().x - 2.0f * ImGui::GetStyle().ItemSpacing.x) / 3.0f);
    ImGui::InputInt("##fh", &page.file_tm.tm_hour, 1, 100);
    ImGui::SameLine();
    ImGui::InputInt("##fm", &page.file_tm.tm_min, 1, 100);
    ImGui::SameLine();
    ImGui::InputInt("##fs_", &page.file_tm.tm_sec, 1, 100);
    ImGui::PopItemWidth();
    // The fields accept any typed number, so the values are forced into range here: an hour of 99
    // becomes 23 and a minute of -5 becomes 0.
    page.file_tm.tm_hour = std::clamp(page.file_tm.tm_hour, 0, 23);
    page.file_tm.tm_min = std::clamp(page.file_tm.tm_min, 0, 59);
    page.file_tm.tm_sec = std::clamp(page.file_tm.tm_sec, 0, 59);
    // Lets mktime work out whether daylight saving applies on the chosen date. The flag filled in
    // at start belongs to the current date: with a summer flag, 12:00 on a winter day would be
    // read as 11:00.
    page.file_tm.tm_isdst = -1;
}

void DrawOutputChoice(FileDetPage& page) {
    ImGui::Separator();
    ImGui::TextUnformatted(tr("Output"));
    ImGui::Checkbox(tr("Custom DataPath"), &page.use_custom_outdir);
    if (page.use_custom_outdir) {
        const std::string browse = std::string(tr("Browse")) + "##fd_out";
        if (ImGui::Button(browse.c_str())) OpenFileDialog(kOutputDialog, PickFolderRequest());
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-FLT_MIN);
        ImGui::InputText("##fd_outdir", page.outdir_buf, sizeof page.outdir_buf);
    } else {
        ImGui::TextDisabled("%s", tr("Default: 'tw' subfolder next to input"));
    }
    // Polled outside the branch above, so a folder chosen in the dialog is taken even if the
    // checkbox was switched off in the meantime.
    if (const auto answer = PollFileDialog(kOutputDialog);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        CopyText(page.outdir_buf, sizeof page.outdir_buf, answer->paths.front());
}

void DrawConfigPopup(FileDetPage& page) {
    const float fs = ImGui::GetFontSize();
    if (page.open_cfg_popup) {
        page.open_cfg_popup = false;
        ImGui::OpenPopup(ConfigPopupTitle().c_str());
        // Applies to the next window begun, which is the popup. It is set only in the frame that
        // opens it, so a size the user drags it to is kept while it is open.
        ImGui::SetNextWindowSize(ImVec2(34.0f * fs, 40.0f * fs));
        // The editor's path buffers are shared by every page and may still
        // hold the dark and flat paths of the camera another page showed.
        cam_cfg_reset_buffers = true;
    }
    if (!ImGui::BeginPopupModal(ConfigPopupTitle().c_str())) return;
    // The advanced view gets 30 font heights instead of 19, because the start time and output
    // sections below are left out there. The editor may switch the view during this call, and the
    // check after it reads the new value.
    drawCamCfg(page.fcc, page.name_buf_fd, page.dev_buf_fd, page.mask_buf_fd, true,
               (page.on_adv_fd ? 30.0f : 19.0f) * fs, &page.on_adv_fd);
    if (!page.on_adv_fd) {
        DrawStartTime(page);
        DrawOutputChoice(page);
        ImGui::Separator();
    }
    if (ImGui::Button(tr("Close"), ImVec2(-FLT_MIN, 0))) {
        // The mask path is written on closing and not on each edit, which spares a database write
        // per keystroke.
        SaveMaskPath(page.fcc.mask);
        // Hand the editor back to the camera pages with their own paths.
        cam_cfg_reset_buffers = true;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// The queued paths by name (the whole path as a tooltip), each with a
// button that takes it off the queue.
void DrawQueue(bool running) {
    ImGui::TextDisabled(tr("%zu file(s) queued"), paths.size());
    // The removal waits until the loop is over, since erasing inside it would shift the paths
    // still to be drawn.
    int removed = -1;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // All the buttons are labelled "x", and the index tells them apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::BeginDisabled(running);
        if (ImGui::SmallButton("x")) removed = static_cast<int>(i);
        ImGui::EndDisabled();
        HoverTooltip(tr("Remove from the queue"));
        ImGui::SameLine();
        // The overload with an error code does not throw: a path that has vanished since it was
        // queued is simply shown as a file.
        std::error_code error;
        const bool folder = fs::is_directory(paths[i], error);
        const std::string name = fs::path(paths[i]).filename().string();
        if (folder)
            ImGui::Text(tr("%s (folder)"), name.c_str());
        else
            ImGui::TextUnformatted(name.c_str());
        HoverTooltip(paths[i].c_str());
        ImGui::PopID();
    }
    if (removed >= 0) paths.erase(paths.begin() + removed);
}

// What the last run did, which files it left out, and a button that opens
// each folder it wrote to, with the reason beside it when the desktop could
// not show that folder.
void DrawRunSummary(FileDetPage& page, const FileDetRunSummary& summary) {
    const ImVec4 colour = summary.cancelled ? kOtherText : kMeteorText;
    // Both texts take the same three values in the same order (events, files, seconds). A
    // translation has to keep these conversions, as the call below passes the arguments for either
    // text.
    const char* format = summary.cancelled
                             ? tr("Detection stopped: %zu event(s) in %zu file(s), %.1f s")
                             : tr("Detection finished: %zu event(s) in %zu file(s), %.1f s");
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextColored(colour, format, summary.events, summary.files, summary.seconds);
    if (!summary.not_reached.empty())
        ImGui::TextColored(kOtherText, "%s", NotReachedLine(summary.not_reached).c_str());
    if (!summary.not_scanned.empty())
        ImGui::TextColored(kOtherText, "%s", NotScannedLine(summary.not_scanned).c_str());
    // There is one opening for the whole list, so its failure is shown only beside the folder that
    // was last asked for.
    const std::string& failure = page.opening.Failure();
    for (std::size_t i = 0; i < summary.folders.size(); ++i) {
        const std::string& folder = summary.folders[i];
        ImGui::PushID(static_cast<int>(i));
        ImGui::TextDisabled(tr("Saved to %s"), folder.c_str());
        const std::string open = std::string(kIconFolderOpen) + " " + tr("Open Folder");
        if (ImGui::SmallButton(open.c_str())) {
            page.opened_folder = folder;
            // The folder is captured by value, so the task does not depend on the summary, which a
            // later run can replace.
            page.opening.Start(
                [folder](std::string* reason) { return OpenFolderInDesktop(folder, reason); });
        }
        if (!failure.empty() && folder == page.opened_folder) {
            ImGui::SameLine();
            ImGui::TextColored(kOtherText, tr("Could not open the folder: %s"),
                               tr(failure.c_str()));
        }
        ImGui::PopID();
    }
    ImGui::PopTextWrapPos();
}

void DrawLeftPane(FileDetPage& page, const std::vector<FileDetEntry>& finished, bool running) {
    const float fs = ImGui::GetFontSize();
    const float w = ImGui::GetContentRegionAvail().x;
    // 26 font heights, kept between 28% and 45% of the room. With a font of 16 that is 416: in a
    // window 1200 wide it stays 416 (limits 336 and 540), in one 800 wide it is cut to 360.
    const float width = std::clamp(26.0f * fs, 0.28f * w, 0.45f * w);
    ImGui::BeginChild("##fd_left", ImVec2(width, 0), false);
    DrawLeftHeader(page, running);
    if (!paths.empty()) {
        DrawQueue(running);
        // The queue is checked again because DrawQueue may just have removed its last path.
        if (!running && !paths.empty()) {
            const std::string start = std::string(kIconPlay) + " " + tr("Start Detection");
            if (PrimaryButton(start.c_str()))
                page.list_edit = [&page] { StartFileDetection(page); };
        }
    }
    if (running) {
        ThinProgressBar(det_pg.load(), -1.0f);
        const std::string cancel = std::string(tr("Cancel")) + "##fd";
        // This only asks for the stop. The page goes on showing the run until the task has ended,
        // which it notices in a later frame.
        if (DangerButton(cancel.c_str())) det_cancel.store(true);
    } else if (det_pg.load() < 1.0f) {
        ThinProgressBar(det_pg.load(), -1.0f);
    }
    if (!running && page.data.summary) DrawRunSummary(page, *page.data.summary);
    if (paths.empty() && page.data.files.empty() && !running)
        ImGui::TextWrapped("%s", tr("Add video files or a folder (Add Files, Add Folder), then "
                                    "Start Detection. Events are written to a 'tw' folder beside "
                                    "the videos, or to the folder chosen under Config."));
    const std::vector<FileDetNavRow> rows = BuildFileDetNavRows(finished);
    // Keys are handled before the table is drawn, so the new row is highlighted and scrolled to in
    // the same frame.
    HandleTableKeys(page, rows);
    DrawResultsTable(page, rows, running);
    ImGui::EndChild();
}

// The preview pane's buttons: play, step, re-classify, re-detect.
void DrawPreviewButtons(FileDetPage& page, const std::vector<FileDetEntry>& finished, bool playable,
                        bool running, bool no_results) {
    MeteorListUIState& state = FileDetListState();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button = 2.4f * ImGui::GetFrameHeight();
    // The number of buttons drawn below, needed beforehand to align them to the right: play and
    // step always, re-classify with a classifier, re-detect with a non-empty file list. Adding a
    // button means changing this count. With a spacing of 8 and a button width of 48, four buttons
    // start 224 from the edge.
    const int n = 2 + (classifier_ready ? 1 : 0) + (page.data.files.empty() ? 0 : 1);
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x -
                    static_cast<float>(n) * (style.ItemSpacing.x + button));
    const ImVec2 size(button, 0);
    const std::string meteor_video = state.selected ? state.selected->video : "";
    const int file = page.data.sel_file_idx;
    const std::string file_path =
        ValidFile(page, file) ? page.data.files[static_cast<std::size_t>(file)].path : "";

    ImGui::BeginDisabled(!playable);
    // Read once before the button, so that the icon, the tooltip and the action agree even though
    // the click changes the state.
    const bool playing = state.playing;
    const bool pressed =
        ImGui::Button((std::string(playing ? kIconPause : kIconPlay) + "##pvp").c_str(), size);
    HoverTooltip(tr(playing ? "Pause" : "Play"));
    if (pressed && playing) {
        StopFilePlayback();
    } else if (pressed) {
        // The selected meteor's own clip comes first. Without a usable one the whole source file
        // is played, which also drops the meteor selection.
        if (IsUsablePath(meteor_video)) {
            if (OpenPlaybackReader(state, meteor_video)) {
                state.playing = true;
                state.last_frame_time = ImGui::GetTime();
            }
        } else {
            PlaySourceFile(page, file);
        }
    }
    ImGui::EndDisabled();

    ImGui::SameLine();
    // Evaluated after the play button was handled, so a click that starts playback rules out a
    // step in the same frame.
    const bool can_step = playable && !state.playing;
    ImGui::BeginDisabled(!can_step);
    const bool step = ImGui::Button((std::string(kIconArrowRight) + "##step").c_str(), size);
    ImGui::EndDisabled();
    HoverTooltip(tr("Next frame (.)"));
    // BeginDisabled blocks the button but not the keyboard, so the condition is tested again for
    // the key.
    if (can_step && (step || IsPageKeyPressed(PageKey::Period))) {
        // The first step opens the video if none is open. When that fails, no step is requested.
        if (!state.player.IsOpen())
            OpenPlaybackReader(state, IsUsablePath(meteor_video) ? meteor_video : file_path);
        state.step_request = state.player.IsOpen();
    }

    if (classifier_ready) {
        ImGui::SameLine();
        ImGui::BeginDisabled(no_results || state.yolo_running.load());
        if (ImGui::Button((std::string(kIconSearchPlus) + "##yolo").c_str(), size))
            ReclassifyFileResults(finished);
        ImGui::EndDisabled();
        HoverTooltip(tr("Run YOLO on all results"));
    }
    if (!page.data.files.empty()) {
        ImGui::SameLine();
        // Only one run may go on at a time, and the selected index must still point into the list.
        ImGui::BeginDisabled(!ValidFile(page, file) || running);
        if (ImGui::Button((std::string(kIconHistory) + "##redet").c_str(), size))
            RedetectSelectedFile(page);
        ImGui::EndDisabled();
        HoverTooltip(tr("Re-detect selected file"));
    }
}

// The picture shown while nothing is selected or played: the last preview published under
// live_mtx, or the one already uploaded if there is no newer one.
void DrawLastCameraPreview() {
    MeteorListUIState& state = FileDetListState();
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        if (!g_last_preview.Empty()) {
            const GuiImage rgb = ConvertGuiImage(g_last_preview, GuiImageFormat::Rgb24);
            // The size is updated only after a successful upload, so the texture and its size
            // always belong together.
            if (!rgb.Empty() && UpdateTexture(state.preview_tex, rgb.data, rgb.Width(),
                                              rgb.Height(), static_cast<int>(rgb.stride))) {
                state.preview_w = rgb.Width();
                state.preview_h = rgb.Height();
            }
        }
    }
    // The width check also guards the division below.
    if (state.preview_tex != 0 && state.preview_w > 0) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        const float height = std::min(
            static_cast<float>(state.preview_h) * avail.x / static_cast<float>(state.preview_w),
            avail.y);
        ImGui::Image(TextureId(state.preview_tex), ImVec2(avail.x, height));
    } else {
        ImGui::TextDisabled("%s", tr("(no preview)"));
    }
}

void DrawPreviewPane(FileDetPage& page, const std::vector<FileDetEntry>& finished, bool playable,
                     bool running, bool no_results) {
    MeteorListUIState& state = FileDetListState();
    const float h = 3.2f * ImGui::GetFontSize();
    ImGui::BeginChild("##fd_preview", ImVec2(0, 0), false);
    ImGui::BeginChild("##fd_preview_hdr", ImVec2(-FLT_MIN, h), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::SetCursorPosY((h - ImGui::GetFrameHeight()) * 0.5f);
    ImGui::TextColored(kValueBlue, "%s", tr("Preview"));
    // Names what the preview shows: the selected meteor's picture file, otherwise the selected
    // source file, or nothing.
    std::string caption;
    if (state.selected)
        caption = fs::path(state.selected->picture).filename().string();
    else if (ValidFile(page, page.data.sel_file_idx))
        caption = page.data.files[static_cast<std::size_t>(page.data.sel_file_idx)].name;
    if (!caption.empty()) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", caption.c_str());
    }
    DrawPreviewButtons(page, finished, playable, running, no_results);
    HeaderLine();
    ImGui::EndChild();

    if (state.yolo_running.load() || state.yolo_progress.load() < 1.0f)
        ThinProgressBar(state.yolo_progress.load(), -1.0f);
    if (state.selected || state.playing || state.player.IsOpen())
        drawMeteorPreview(state, false, false);
    else
        DrawLastCameraPreview();
    ImGui::EndChild();
}

// Running playback comes first so that the pause button stays usable whatever the selection is.
// Otherwise a video reader is needed, and either the meteor's clip or the selected source file.
bool IsPlayable(const FileDetPage& page) {
    const MeteorListUIState& state = FileDetListState();
    if (state.playing) return true;
    if (!VideoReaderAvailable()) return false;
    if (state.selected && IsUsablePath(state.selected->video)) return true;
    return ValidFile(page, page.data.sel_file_idx) &&
           IsUsablePath(page.data.files[static_cast<std::size_t>(page.data.sel_file_idx)].path);
}

// Runs in each frame but does its work on the first one, so later edits of the time, the mask and
// the output folder are not overwritten.
void InitOnce(FileDetPage& page) {
    if (!page.file_tm_init) {
        const std::time_t now = std::time(nullptr);
        localtime_r(&now, &page.file_tm);
        page.file_tm_init = true;
    }
    if (!page.fcc_buf_init) {
        page.name_buf_fd[0] = page.dev_buf_fd[0] = page.mask_buf_fd[0] = page.outdir_buf[0] = '\0';
        // An empty saved path leaves the template's own mask. The edit buffer is then filled from
        // the result, so the editor starts with the mask in use.
        if (!cfg.filedet_mask.empty()) page.fcc.mask = cfg.filedet_mask;
        CopyText(page.mask_buf_fd, sizeof page.mask_buf_fd, page.fcc.mask);
        page.fcc_buf_init = true;
    }
}

}  // namespace

// One state for the whole program, built on the first call. The table, the preview and the
// classification job of the page all work on it.
MeteorListUIState& FileDetListState() {
    static MeteorListUIState state;
    return state;
}

// Draws one frame: pending list edit, snapshot of the results, selection and classification
// upkeep, then the panes. The edit must come before the snapshot, because the table rows index the
// file list by the positions found in it.
void drawFileDetUI() {
    FileDetPage& page = Page();
    InitOnce(page);
    ApplyListEdit(page);
    std::vector<FileDetEntry> finished;
    {
        // The run's thread adds meteors while the page draws, so the results are copied under the
        // lock and the frame works on that copy without holding it.
        std::lock_guard<std::mutex> lock(live_mtx);
        finished = FinishedResults(page.data.files, latest_meteors);
    }
    MeteorList shown;
    for (const FileDetEntry& entry : finished)
        shown.insert(shown.end(), entry.meteors.begin(), entry.meteors.end());
    // A selected meteor that is no longer among the results, for instance after a deletion, must
    // not stay selected.
    DropStaleSelection(FileDetListState(), shown);
    RefreshFileResultExtras(page, finished);
    // Asked once per frame, so both panes enable and disable their buttons by the same answer even
    // if the run ends meanwhile.
    const bool running = DetectionRunning(page);
    EndFileDetRunWatch(page.data, running, det_cancel.load(), live_mtx, ImGui::GetTime());
    // Also true for an empty list, since all_of holds when there is nothing to check; the
    // re-classify button is then disabled.
    const bool no_results = std::all_of(finished.begin(), finished.end(),
                                        [](const FileDetEntry& e) { return e.meteors.empty(); });
    const bool playable = IsPlayable(page);

    DrawLeftPane(page, finished, running);
    // Called between the panes, at the level of the page's own window. The popup is a window of
    // its own, so the SameLine after it still refers to the left pane.
    DrawConfigPopup(page);
    ImGui::SameLine();
    DrawPreviewPane(page, finished, playable, running, no_results);
}

// Blocks the caller until the run has ended, and returns at once if none goes on. Meteors found up
// to then are kept.
void CancelAndWaitFileDetection() {
    Page().dummy.CancelAndWait();
}
