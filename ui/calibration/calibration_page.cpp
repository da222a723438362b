/*
 * Draws the calibration stage frame by frame and passes what the operator does to the page logic.
 * drawDidUvuUI opens the tabs; DrawManualDidUvuPage takes one CalibrationPageEnv and hands it,
 * with the shared state g_sf, through the left panel, the picture, the star table and the bottom
 * line. Picture reads, the detection list and the automatic solve run apart from the drawing: a
 * button starts the job and a later frame collects the answer. The order of the sections matters,
 * since flags set in the left panel are acted on by windows drawn after it.
 */
#include "calibration_page.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/date_picker.h"
#include "app/page_query.h"
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/widgets.h"
#include "camera/cam.h"
#include "canvas_logic.h"
#include "compat/filedialog/file_dialog.h"
#include "diduvu_state.h"
#include "manual_page_logic.h"
#include "pipeline/frame_bundle.h"
#include "session_ranges.h"
#include "storage/database.h"
#include "ui/common/translations.h"

namespace {

// These names tie an OpenFileDialog call to the PollFileDialog call that picks up its answer, so
// both have to use the same one.
constexpr const char* kOpenImageDialog = "sf_open_image";
constexpr const char* kIndexFolderDialog = "sf_index_folder";
constexpr const char* kExportDialog = "sf_export_json";
constexpr const char* kImportDialog = "sf_import_json";

bool g_sf_init = false;
using DetectionList = std::vector<std::shared_ptr<Simd::Motion::Meteor>>;
// The rows of the "From DB..." popup, replaced on every click of the button
// once the page-query worker has read them.
DetectionList g_detections;
tw::PageQuery<DetectionList> g_detections_asked;
// The camera the guess inputs were last filled for.
std::int32_t g_guess_camera_id = -2;
// Pictures (opened, picked from a detection, named by an imported session)
// are read away from the window's thread, one at a time.
PageLoad g_picture_load;
// A detection's picture came in: its popup closes at its next frame.
bool g_close_detection_popup = false;

const ImVec2 kFullWidth(-FLT_MIN, 0.0f);

void DrawDisabledText(const char* text) {
    ImGui::TextDisabled("%s", text);
}

// A label on the left, the widget over the rest of the line.
void LabelledRow(const char* label) {
    // SetNextItemWidth holds for the next widget alone, so the caller has to draw its input
    // directly after this call.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
}

// A full-width outline button that cannot be pressed while `state` says
// so, with the reason on hover.
bool StatedOutlineButton(const char* label, const ButtonState& state) {
    // `state.reason` is kept untranslated and is translated here; null means there is nothing to
    // explain.
    ImGui::BeginDisabled(!state.enabled);
    const bool pressed = OutlineButton(label, kFullWidth);
    ImGui::EndDisabled();
    if (state.reason != nullptr) HoverTooltip(tr(state.reason));
    return pressed;
}

// A number input whose field keeps what is typed inside `range`, so that an
// exported session always imports.
template <typename Number>
void RangedInput(const char* id, Number& field, const InputRange& range, const char* format) {
    // InputDouble needs a double whatever Number is. The field is written back just when the input
    // reports a change, so drawing alone does not alter or round a value set elsewhere. The two
    // zero steps hide the + and - buttons.
    double typed = field;
    if (ImGui::InputDouble(id, &typed, 0.0, 0.0, format))
        field = static_cast<Number>(range.Keep(typed, field));
}

// Gives an empty image without a camera or a frame. `frame` keeps the bundle alive until its
// pixels have been handed over.
GuiImage LatestFrame(const std::shared_ptr<Cam>& camera) {
    if (!camera) return GuiImage();
    std::shared_ptr<FrameBundle> frame = camera->GetFrame();
    if (!frame) return GuiImage();
    const auto& bgr = frame->BGR24();
    return WrapCopiedGuiImage(bgr.data, static_cast<int>(bgr.stride), static_cast<int>(bgr.width),
                              static_cast<int>(bgr.height), GuiImageFormat::Bgr24);
}

void DrawSourceSection(DidUvuState& s, const CalibrationPageEnv& env) {
    SectionLabel(tr("SOURCE"));
    if (ImGui::Button(tr("Open File..."))) {
        OpenFileDialog(kOpenImageDialog, FileDialogRequest{FileDialogKind::OpenFile,
                                                           {{"Image", "png,jpg,jpeg,bmp,tif,tiff"},
                                                            {"Video", "avi,mp4,mkv,wmv"}},
                                                           {},
                                                           {}});
    }
    // Polled in each frame, as the dialog answers some time after the press. A cancelled dialog or
    // an empty choice falls through without a change.
    if (auto answer = PollFileDialog(kOpenImageDialog);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty()) {
        const std::string& path = answer->paths.front();
        StartPageLoad(s, g_picture_load, PageLoad::Use::kOpenFile, OpenFileJob(path), path);
    }
    if (!cameras.empty()) {
        ImGui::SameLine();
        if (ImGui::Button(tr("Capture"))) {
            GuiImage frame;
            // s.camera_index is used both for `cameras`, the live camera objects, and for
            // env.cameras, so it is checked against the size of the list being read. An index of
            // -1 leaves `frame` empty.
            if (s.camera_index >= 0 && s.camera_index < static_cast<int>(cameras.size()))
                frame = LatestFrame(cameras[s.camera_index]);
            if (frame.Empty()) {
                // The camera may have no new frame; the Live page's last
                // picture of it still serves.
                std::lock_guard<std::mutex> lock(live_mtx);
                if (!g_last_preview.Empty())
                    ConvertGuiImage(g_last_preview, GuiImageFormat::Bgr24, frame, nullptr);
            }
            // Reached with an empty frame too, when neither the camera nor the preview had a
            // picture. live_mtx is released by then.
            ApplyCapturedFrame(s, env, std::move(frame));
        }
    }
    if (cameras.size() >= 2) {
        const bool valid = s.camera_index >= 0 &&
                           s.camera_index < static_cast<int>(env.cameras.size()) &&
                           env.cameras[s.camera_index].present;
        const std::string preview = valid ? env.cameras[s.camera_index].name : "---";
        if (ImGui::BeginCombo("##sf_cam", preview.c_str())) {
            for (std::size_t i = 0; i < env.cameras.size(); ++i) {
                if (!env.cameras[i].present) continue;
                const bool selected = static_cast<int>(i) == s.camera_index;
                ImGui::PushID(static_cast<int>(i));
                // Stores the position in the full list, not among the rows shown: with cameras 0
                // and 2 present and 1 absent, the second row stores 2.
                if (ImGui::Selectable(env.cameras[i].name.c_str(), selected))
                    s.camera_index = static_cast<std::int32_t>(i);
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    }
    if (!db) return;
    if (ImGui::Button(tr("From DB..."), kFullWidth)) {
        ImGui::OpenPopup("##sf_det_pick");
        // A picture asked for earlier may have come in after its popup was dismissed and left this
        // flag set; uncleared, it would close the popup opened here in its first frame.
        g_close_detection_popup = false;
        g_detections.clear();
        // The lambda runs on the worker after this function has gone on, so it owns copies: the
        // shared_ptr keeps this database alive even if the global `db` is replaced, and `now` is
        // the time of the click.
        const std::shared_ptr<DataBase> database = db;
        const double now = env.now_unix;
        g_detections_asked.Ask([database, now]() -> DetectionList {
            std::lock_guard<std::mutex> lock(db_mtx);
            try {
                return LatestDetections(*database, now, kDetectionListSize);
            } catch (const std::exception&) {
                return {};
            }
        });
    }
    // Outside the popup, so an answer is taken over even when the popup was closed while the
    // worker was reading.
    if (g_detections_asked.Collect()) g_detections = std::move(g_detections_asked.Answer());
    if (ImGui::BeginPopup("##sf_det_pick")) {
        DrawDisabledText(tr("Select detection snapshot"));
        ImGui::Separator();
        const float f = ImGui::GetFontSize();
        ImGui::BeginChild("##sf_det_list", ImVec2(22 * f, 18 * f));
        bool any = false;
        for (const auto& meteor : g_detections) {
            // `any` stands for rows drawn, not detections read: five detections without a saved
            // picture still give the message below.
            if (!meteor || meteor->picture.empty()) continue;
            any = true;
            ImGui::PushID(meteor->id);
            // The flag keeps the popup open after a click, so another row can be tried when a
            // picture is not taken; it closes once DrawSolvingSection reports one taken.
            if (ImGui::Selectable(DetectionLabel(*meteor).c_str(), false,
                                  ImGuiSelectableFlags_DontClosePopups))
                StartPageLoad(s, g_picture_load, PageLoad::Use::kDetection, DetectionJob(*meteor),
                              meteor->picture);
            ImGui::PopID();
        }
        // Pending is asked first: g_detections was emptied at the click, and an empty list means
        // nothing until the answer is in.
        if (g_detections_asked.Pending())
            DrawDisabledText(tr("Loading..."));
        else if (!any)
            DrawDisabledText(tr("No detections with saved image"));
        ImGui::EndChild();
        // CloseCurrentPopup works between BeginPopup and EndPopup, which is why the news that a
        // picture was taken reaches this place as a flag.
        if (g_close_detection_popup) {
            g_close_detection_popup = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

void DrawOverlaysSection(DidUvuState& s) {
    if (!ImGui::CollapsingHeader(tr("Overlays"))) return;
    ImGui::Checkbox(tr("Observations"), &s.show_observations);
    ImGui::Checkbox(tr("Matches"), &s.show_matches);
    ImGui::Checkbox(tr("Residuals"), &s.show_residuals);
    // The header of DrawCatalogSection has the same label in the same window; without the pushed
    // id ImGui would give both widgets one id.
    ImGui::PushID("overlay");
    ImGui::Checkbox(tr("Catalog"), &s.show_catalog);
    ImGui::PopID();
    ImGui::Checkbox(tr("Grid"), &s.show_grid);
}

void DrawCatalogSection(DidUvuState& s) {
    // A one-time request to open this section. It is read and cleared before the early return, so
    // it works for one frame: it unfolds the header and puts the keyboard focus on the index path.
    const bool asked = s.open_catalog_section;
    s.open_catalog_section = false;
    if (asked) ImGui::SetNextItemOpen(true);
    if (!ImGui::CollapsingHeader(tr("Catalog"))) return;
    LabelledRow(tr("Max Mag"));
    RangedInput("##sf_maxmag", s.max_catalog_mag, kCatalogMagnitudeRange, "%.1f");
    LabelledRow(tr("FOV radius (deg)"));
    RangedInput("##sf_fovr", s.fov_radius_deg, kCatalogRadiusRangeDeg, "%.1f");
    if (PrimaryButton(tr("Load FOV Stars"), kFullWidth)) LoadFovStars(s);
    ImGui::Separator();
    LabelledRow(tr("Index Path"));
    if (asked) ImGui::SetKeyboardFocusHere();
    ImGui::InputText("##sf_idxpath", s.index_path.data(), s.index_path.size());
    // The picked folder is polled in DrawManualDidUvuPage, outside this section, so the answer
    // arrives even when the header was folded meanwhile.
    if (OutlineButton(tr("Browse Index Folder..."), kFullWidth))
        OpenFileDialog(kIndexFolderDialog, PickFolderRequest());
}

void DrawGuessSection(DidUvuState& s, const CalibrationPageEnv& env) {
    if (ImGui::CollapsingHeader(tr("Initial Guess"))) {
        RefreshGuessInputs(s, env, g_guess_camera_id);
        LabelledRow(tr("FOV (deg)"));
        RangedInput("##sf_fovh", s.fov_horiz_deg, kGuessFovRangeDeg, "%.1f");
        // Auto Solve reads the camera's stored field of view, not this field:
        // a value typed here reaches it only through the camera.
        HoverTooltip(
            tr("Auto Solve takes its field-of-view hint from the selected camera, where "
               "Apply & Load Stars stores this value; typed with no camera selected, it "
               "does not narrow the search."));
        LabelledRow(tr("Azimuth"));
        RangedInput("##sf_az", s.az_deg, kGuessAzimuthRangeDeg, "%.2f");
        LabelledRow(tr("Elevation"));
        RangedInput("##sf_el", s.el_deg, kGuessElevationRangeDeg, "%.2f");

        // Zero means no observation time was set; the fields then follow the current time until
        // the operator enters one.
        const double t = s.obs_time_unix > 0.0 ? s.obs_time_unix : env.now_unix;
        std::time_t whole = static_cast<std::time_t>(t);
        std::tm local{};
        localtime_r(&whole, &local);
        ImGui::TextUnformatted(tr("Time"));
        ImGui::PushID("##sf_obs_date");
        // mktime reads `local` as local time, the counterpart of localtime_r above. The fraction
        // of a second was cut off there, so a date pick stores whole seconds.
        if (ImGui::DatePicker("##sf_obs_date", local, false, 0.0f))
            s.obs_time_unix = static_cast<double>(std::mktime(&local));
        ImGui::PopID();
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(tr("Clock"));
        ImGui::SameLine();
        const ImGuiStyle& style = ImGui::GetStyle();
        // A negative width leaves that many pixels free on the right, here for the Now button and
        // the gap before it: text 28, padding 4 and spacing 8 give -(28 + 8 + 8) = -44.
        ImGui::SetNextItemWidth(
            -(ImGui::CalcTextSize(tr("Now")).x + 2 * style.FramePadding.x + style.ItemSpacing.x));
        int hms[3] = {local.tm_hour, local.tm_min, local.tm_sec};
        if (ImGui::InputInt3("##sf_obs_hms", hms))
            s.obs_time_unix = ApplyClock(t, hms[0], hms[1], hms[2]);
        ImGui::SameLine();
        if (ImGui::Button(tr("Now"))) s.obs_time_unix = env.now_unix;
        if (PrimaryButton(tr("Apply & Load Stars"), kFullWidth)) ApplyInitialGuess(s, env);
        if (s.has_initial_guess) DrawDisabledText(GuessLine(s).c_str());
        ImGui::BeginDisabled(!CanUpdateTimeOnly(s));
        if (OutlineButton(tr("Update Time Only (Verify)"), kFullWidth)) UpdateTimeOnly(s, env);
        ImGui::EndDisabled();
    }
    ImGui::Separator();
}

void DrawSolvingSection(DidUvuState& s, const CalibrationPageEnv& env) {
    CollectAutoSolve(s, env);
    // One loader serves opened files, detections and imports; of these just a detection has a
    // popup to close. That popup was drawn earlier in this frame, so it closes in the next.
    if (const auto loaded = g_picture_load.Collect(s, env);
        loaded && loaded->use == PageLoad::Use::kDetection && loaded->taken)
        g_close_detection_popup = true;
    const SolveButtons buttons =
        SolveButtonsState(!s.image_gray.Empty(), s.auto_solve_running.load());
    // The flags are shared with the solving thread. A cancel is a request: progress goes on being
    // shown until the running flag falls, with the Cancel button disabled meanwhile.
    if (s.auto_solve_running.load()) {
        const bool cancelling = s.auto_solve_cancel.load();
        const AutoSolveProgressText progress =
            DescribeAutoSolveProgress(s.auto_solve_progress.Read(), cancelling);
        ImGui::BeginDisabled();
        PrimaryButton(tr("Solving..."), kFullWidth);
        ImGui::EndDisabled();
        ImGui::TextWrapped("%s", progress.stage.c_str());
        if (!progress.attempts.empty()) ImGui::TextUnformatted(progress.attempts.c_str());
        ImGui::TextUnformatted(progress.elapsed.c_str());
        ImGui::BeginDisabled(cancelling);
        if (OutlineButton(tr("Cancel"), kFullWidth)) CancelAutoSolve(s);
        ImGui::EndDisabled();
    } else {
        ImGui::BeginDisabled(!buttons.auto_solve);
        const bool pressed = PrimaryButton(tr("Auto Solve"), kFullWidth);
        ImGui::EndDisabled();
        if (buttons.reason != nullptr) HoverTooltip(tr(buttons.reason));
        if (pressed) {
            // `entry` is dereferenced once BuildAutoSolveArgs has returned true, so a true result
            // has to imply a non-null entry.
            const DidUvuSolverRegistry::Entry* entry =
                g_pluginMgr.diduvu_solvers.Get(g_diduvuSolver.Type());
            AutoSolveArgs args;
            if (BuildAutoSolveArgs(s, env, entry, args))
                StartAutoSolve(s, std::move(args), *entry, cfg.diduvu_solver_options,
                               DefaultAutoSolveRunner());
        }
    }
    BackendPageSolver solver(g_diduvuSolver);
    ImGui::BeginDisabled(!buttons.fits);
    const bool pointing = PrimaryButton(tr("Solve Pointing"), kFullWidth);
    if (buttons.reason != nullptr) HoverTooltip(tr(buttons.reason));
    const bool distortion = PrimaryButton(tr("Solve Distortion"), kFullWidth);
    if (buttons.reason != nullptr) HoverTooltip(tr(buttons.reason));
    ImGui::EndDisabled();
    // The presses are acted on after both buttons are drawn and the disabled block is closed. The
    // view buttons below are worked out after that, from the state the fits leave.
    if (pointing) SolvePointingAction(s, env, solver);
    if (distortion) SolveDistortionAction(s, env, solver);
    const ViewButtons view = ViewButtonsState(s);
    if (StatedOutlineButton(tr("View Matched Stars"), view.matched_stars))
        s.show_matched_stars = true;
    if (StatedOutlineButton(tr("View Solution"), view.solution)) s.open_solution_popup = true;
    if (StatedOutlineButton(tr("Reset Solution"), view.reset_solution)) ResetSolution(s);
    if (StatedOutlineButton(tr("Reset View"), view.reset_view)) ResetView(s);
}

void DrawPersistenceSection(DidUvuState& s, const CalibrationPageEnv& env) {
    // A negative id means there is no camera to save for. Indexing env.cameras below relies on a
    // non-negative id coming with a valid s.camera_index.
    std::int32_t camera_id = TargetCameraId(s, env);
    std::string preview = tr("No camera selected");
    if (camera_id >= 0) preview = CameraLabel(env.cameras[s.camera_index]);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr("Save Target"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (env.cameras.empty()) {
        ImGui::TextDisabled("%s", preview.c_str());
    } else if (ImGui::BeginCombo("##sf_save_target_cam", preview.c_str())) {
        for (std::size_t i = 0; i < env.cameras.size(); ++i) {
            if (!env.cameras[i].present) continue;
            const bool selected = static_cast<int>(i) == s.camera_index;
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(CameraLabel(env.cameras[i]).c_str(), selected)) {
                s.camera_index = static_cast<std::int32_t>(i);
                // Updated along with the index, so the buttons below act on the new camera in this
                // same frame.
                camera_id = env.cameras[i].id;
            }
            if (selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    CalibrationPageHooks& hooks = CalibrationHooks();
    const bool cannot_save = !db || camera_id < 0;
    ImGui::BeginDisabled(cannot_save);
    if (OutlineButton(tr("Save to DB"), kFullWidth))
        SaveAction(s, camera_id, &g_calibrationStore,
                   hooks.repository ? hooks.repository() : nullptr,
                   hooks.manual_calibration_changed);
    ImGui::EndDisabled();
    if (StatedOutlineButton(tr("Export JSON..."), ViewButtonsState(s).export_session))
        OpenFileDialog(kExportDialog, SaveFileRequest({"JSON", "json"}, "", "calibration.json"));
    if (auto answer = PollFileDialog(kExportDialog);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        ExportAction(s, answer->paths.front());
    if (OutlineButton(tr("Import JSON..."), kFullWidth))
        OpenFileDialog(kImportDialog, OpenFileRequest({"JSON", "json"}));
    // An imported session may name a picture, so it goes through the same loader as the pictures
    // and is collected in DrawSolvingSection.
    if (auto answer = PollFileDialog(kImportDialog);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty()) {
        const std::string& path = answer->paths.front();
        StartPageLoad(s, g_picture_load, PageLoad::Use::kImport, ImportJob(path), path);
    }
    if (!db || camera_id < 0) return;
    if (OutlineButton(tr("Load from DB..."), kFullWidth)) ImGui::OpenPopup("##sf_load_calib");
    // Remembers the click until the popup is ended and the database lock is gone; LoadAction runs
    // after that. -1 means no click, so a row with id 0 counts as picked.
    std::int32_t picked = -1;
    if (ImGui::BeginPopup("##sf_load_calib")) {
        std::vector<CameraCalibration> rows;
        {
            // The rows are read again in each frame while the popup is open, so the list follows
            // the database. The inner braces free db_mtx before the drawing; a failed read looks
            // like an empty list.
            std::lock_guard<std::mutex> lock(db_mtx);
            try {
                rows = db->GetCalibrations(camera_id);
            } catch (const std::exception&) {
                rows.clear();
            }
        }
        if (rows.empty()) DrawDisabledText(tr("No saved calibrations"));
        for (const CameraCalibration& row : rows) {
            ImGui::PushID(row.id);
            if (ImGui::Selectable(CalibrationRowLabel(row).c_str(), false)) picked = row.id;
            ImGui::PopID();
        }
        ImGui::EndPopup();
    }
    if (picked >= 0) LoadAction(s, picked);
}

// The keys of this frame, as the canvas handling reads them.
PageKeys ReadPageKeys() {
    // With `repeat` true a held key fires again and again, as the letter and arrow keys do;
    // accept, escape, minus and equal fire once per press.
    auto pressed = [](int key, bool repeat) { return ImGui::IsKeyPressed(key, repeat); };
    PageKeys keys;
    keys.accept = pressed(GLFW_KEY_ENTER, false) || pressed(GLFW_KEY_KP_ENTER, false) ||
                  pressed(GLFW_KEY_SPACE, false);
    keys.escape = pressed(GLFW_KEY_ESCAPE, false);
    keys.a = pressed(GLFW_KEY_A, true);
    keys.d = pressed(GLFW_KEY_D, true);
    keys.w = pressed(GLFW_KEY_W, true);
    keys.s = pressed(GLFW_KEY_S, true);
    // A, D, W and S have to be read first, as the directions include them. Pressing A sets `a` and
    // `left`, the arrow key `left` alone, so the two can still be told apart.
    keys.left = pressed(GLFW_KEY_LEFT, true) || keys.a;
    keys.right = pressed(GLFW_KEY_RIGHT, true) || keys.d;
    keys.up = pressed(GLFW_KEY_UP, true) || keys.w;
    keys.down = pressed(GLFW_KEY_DOWN, true) || keys.s;
    keys.q = pressed(GLFW_KEY_Q, true);
    keys.e = pressed(GLFW_KEY_E, true);
    keys.z = pressed(GLFW_KEY_Z, true);
    keys.c = pressed(GLFW_KEY_C, true);
    keys.minus = pressed(GLFW_KEY_MINUS, false);
    keys.equal = pressed(GLFW_KEY_EQUAL, false);
    keys.shift = ImGui::GetIO().KeyShift;
    return keys;
}

void DrawCentre(DidUvuState& s, const CalibrationPageEnv& env, const PanelLayout& layout) {
    if (ImGui::BeginChild("##sf_center", ImVec2(layout.centre_width, layout.panel_height), false)) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        CanvasReport report;
        double hover_x = -1, hover_y = -1;
        report.image_clicked = DrawDidUvuImageView(
            s, avail.x, avail.y, report.click_x, report.click_y, &hover_x, &hover_y,
            &report.clicked_obs_id, &report.clicked_cat_id, &report.delete_obs_id);
        // While a text field is being edited the keys belong to it; typing a W there must not also
        // act on the picture.
        const bool keyboard_free = !ImGui::GetIO().WantTextInput;
        const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
        const PageKeys keys = ReadPageKeys();
        // Goes first, so the moves below work on the state it leaves. It is called even when the
        // pointer is elsewhere and gets both conditions as arguments.
        HandleCanvasResult(s, report, keys, keyboard_free, hovered);
        if (keyboard_free && hovered) {
            MoveSelected(s, keys);
            NudgePointing(s, env, keys);
        }
    }
    // EndChild is due whatever BeginChild returned, unlike EndPopup or EndTable, so it stands
    // outside the if.
    ImGui::EndChild();
}

void DrawMatchedStarsWindow(DidUvuState& s) {
    if (!s.show_matched_stars) return;
    const float f = ImGui::GetFontSize();
    ImGui::SetNextWindowSize(ImVec2(34 * f, 24 * f), ImGuiCond_FirstUseEver);
    // The flag is also handed to ImGui's close button, which sets it to false. End is due even
    // when Begin returns false for a folded window.
    if (ImGui::Begin(tr("Matched Stars"), &s.show_matched_stars)) {
        // Three photometry columns are added when the solution has valid photometry; the header
        // setup and the rows both test `columns`, so they stay in step.
        const int columns = s.solution.photom_valid ? 8 : 5;
        // Leaves room for the button row below, but keeps at least 6 font sizes. With 400 px left,
        // a 26 px row and 8 px spacing the table gets 366; with 60 px left and a 16 px font it
        // gets 96 instead of 26.
        const float height =
            std::max(ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeightWithSpacing() -
                         ImGui::GetStyle().ItemSpacing.y,
                     6 * f);
        if (ImGui::BeginTable("##sf_obs_tbl", columns,
                              ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollY, ImVec2(0, height))) {
            ImGui::TableSetupColumn(tr("ID"), ImGuiTableColumnFlags_WidthFixed, 2.5f * f);
            ImGui::TableSetupColumn(tr("X"), ImGuiTableColumnFlags_WidthFixed, 3.5f * f);
            ImGui::TableSetupColumn(tr("Y"), ImGuiTableColumnFlags_WidthFixed, 3.5f * f);
            ImGui::TableSetupColumn(tr("SNR"), ImGuiTableColumnFlags_WidthFixed, 3.0f * f);
            ImGui::TableSetupColumn(tr("Match"), ImGuiTableColumnFlags_WidthStretch);
            if (columns == 8) {
                ImGui::TableSetupColumn(tr("Mag"), ImGuiTableColumnFlags_WidthFixed, 3.0f * f);
                ImGui::TableSetupColumn(tr("Cat"), ImGuiTableColumnFlags_WidthFixed, 3.0f * f);
                ImGui::TableSetupColumn("Δ", ImGuiTableColumnFlags_WidthFixed, 3.0f * f);
            }
            ImGui::TableHeadersRow();
            for (const ImageStarObs& o : s.observations) {
                const StarMatch* match = nullptr;
                for (const StarMatch& m : s.matches)
                    if (m.obs_id == o.id) {
                        match = &m;
                        break;
                    }
                // `listed` is set from the stars now loaded, `any` also from the full catalog. A
                // matched star missing from the loaded list thus still gets its name, while its
                // Cat and difference cells show dashes.
                const CatalogStar* listed = nullptr;
                const CatalogStar* any = nullptr;
                if (match) {
                    for (const CatalogStar& c : s.catalog_stars)
                        if (c.id == match->cat_id) {
                            listed = any = &c;
                            break;
                        }
                    for (std::size_t i = 0; !any && s.catalog.data && i < s.catalog.count; ++i)
                        if (s.catalog.data[i].id == match->cat_id) any = &s.catalog.data[i];
                }
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                char id_text[16];
                std::snprintf(id_text, sizeof(id_text), "%d", o.id);
                // The id text doubles as the widget id, so two observations must not share an id.
                // Spanning the columns makes the whole row clickable; the row chosen is what
                // Delete Sel works on.
                if (ImGui::Selectable(id_text, o.id == s.selected_obs_id,
                                      ImGuiSelectableFlags_SpanAllColumns))
                    s.selected_obs_id = o.id;
                ImGui::TableNextColumn();
                ImGui::Text("%.1f", o.x);
                ImGui::TableNextColumn();
                ImGui::Text("%.1f", o.y);
                ImGui::TableNextColumn();
                ImGui::Text("%.1f", o.snr);
                ImGui::TableNextColumn();
                if (any)
                    ImGui::TextUnformatted(any->name.c_str());
                else
                    ImGui::TextDisabled("--");
                if (columns == 8) {
                    ImGui::TableNextColumn();
                    // A magnitude of 90 or more is shown as missing, here and for the catalog
                    // star.
                    if (o.mag < 90)
                        ImGui::Text("%.1f", o.mag);
                    else
                        ImGui::TextDisabled("--");
                    ImGui::TableNextColumn();
                    if (listed && listed->mag < 90)
                        ImGui::Text("%.1f", listed->mag);
                    else
                        ImGui::TextDisabled("--");
                    ImGui::TableNextColumn();
                    if (listed && listed->mag < 90 && o.mag < 90) {
                        // Measured minus catalog magnitude: 4.9 against 3.5 gives +1.40 in red,
                        // 4.0 against 3.5 gives +0.50 in the normal colour.
                        const float delta = static_cast<float>(o.mag) - listed->mag;
                        if (std::fabs(delta) > 1.0f)
                            ImGui::TextColored(ImVec4(1.0f, 0.3f, 0.3f, 1.0f), "%+.2f", delta);
                        else
                            ImGui::Text("%+.2f", delta);
                    } else {
                        ImGui::TextDisabled("--");
                    }
                }
            }
            ImGui::EndTable();
        }
        // Placed after the loop, so that observations are not removed while the table is still
        // walking through them.
        if (ImGui::Button(tr("Delete Sel"))) DeleteObservationById(s, s.selected_obs_id);
        ImGui::SameLine();
        if (ImGui::Button(tr("Clear All"))) ClearAllObservations(s);
    }
    ImGui::End();
}

}  // namespace

// One object for the whole program, made at the first call; handing out a reference lets other
// code fill in the hooks that both tabs read.
CalibrationPageHooks& CalibrationHooks() {
    static CalibrationPageHooks hooks;
    return hooks;
}

void drawDidUvuUI() {
    if (!ImGui::BeginTabBar("##sf_calibration_modes")) return;
    DrawAutomaticRecalibrationTab();
    if (ImGui::BeginTabItem(tr("Manual"))) {
        if (diduvu_solver_ready)
            DrawManualDidUvuPage();
        else
            DrawDisabledText(tr("Calibration unavailable: no calibration solver plugin loaded"));
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void DrawManualDidUvuPage() {
    DidUvuState& s = g_sf;
    const CalibrationPageEnv env = CurrentPageEnv();
    // The first frame of the page sets up the state; later frames, and returns to the tab, keep
    // what the operator entered.
    if (!g_sf_init) {
        g_sf_init = true;
        InitManualPage(s, GetBsc5Catalog(), env.now_unix);
    }
    if (auto answer = PollFileDialog(kIndexFolderDialog);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        SetIndexPath(s, answer->paths.front());

    const float f = ImGui::GetFontSize();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const PanelLayout layout =
        ComputePanelLayout(f, avail.x, avail.y, ImGui::GetStyle().ItemSpacing.y);
    ImGui::BeginChild("##sf_left", ImVec2(layout.left_width, layout.panel_height), true);
    DrawSourceSection(s, env);
    DrawOverlaysSection(s);
    DrawCatalogSection(s);
    DrawGuessSection(s, env);
    DrawSolvingSection(s, env);
    DrawPersistenceSection(s, env);
    ImGui::EndChild();
    ImGui::SameLine(0.0f, 0.0f);
    DrawCentre(s, env, layout);
    DrawMatchedStarsWindow(s);
    DrawSolutionPopup(s);

    ImGui::BeginChild("##sf_bottom", ImVec2(0.0f, layout.bottom_height), false);
    DrawDisabledText(tr("Calibration"));
    ImGui::SameLine(0.0f, f);
    ImGui::Text("%s", s.status.c_str());
    // Starts the counters 18 font sizes from the right edge: with the edge at 1200 px and a 16 px
    // font, at 1200 - 288 = 912.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 18 * f);
    ImGui::TextUnformatted(BottomBarCounters(s).c_str());
    ImGui::EndChild();
}

void RegisterCalibrationPageTasks() {
    // The first function asks the solve to stop and returns at once; the second waits for its
    // thread. The lambdas capture nothing and work on globals, so they do not depend on the page
    // being open.
    RegisterPageBackgroundTask(
        "automatic plate solving", [] { g_sf.auto_solve_cancel.store(true); },
        [] { CancelAndJoinAutoSolve(g_sf); });
    // A picture read is bounded (a file of at most 100 megapixels) and cannot
    // be cancelled; the shutdown waits for it.
    RegisterPageBackgroundTask(
        "calibration picture load", [] {}, [] { g_picture_load.Wait(); });
}
