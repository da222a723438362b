/*
 * Draws the Cameras page once per frame and runs its add, settings and delete dialogs. drawCamUI
 * first collects what background work has finished, then repairs the selection, draws the selected
 * camera's toolbar and preview, and last draws the dialogs, which return at once while closed. One
 * PageState lives between frames, and the add and settings dialogs share its record, buffers and
 * messages. The work behind the buttons is done by the roster, toggle and dialog functions;
 * RegisterCameraPageTasks gives the shutdown a stop and a wait for the two background jobs.
 */
#include "cameras_page.h"

#include <imgui.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/configs_folder.h"
#include "app/desktop_opener.h"
#include "app/icons.h"
#include "app/save_room_marks.h"
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/widgets.h"
#include "camera/cam.h"
#include "camera/wall_clock.h"
#include "camera_dialogs.h"
#include "camera_roster.h"
#include "camera_state_look.h"
#include "camera_toggle.h"
#include "common/path_component.h"
#include "compat/filedialog/file_dialog.h"
#include "ui/cameras/editor/camera_capture.h"
#include "ui/common/translations.h"

namespace {

// The dialogs' fixed ids; their titles follow the language.
constexpr const char* kAddDialogId = "AddCam";
constexpr const char* kAddErrorId = "AddErr";
constexpr const char* kAddWaitingId = "AddWait";
constexpr const char* kSettingsDialogId = "CamSettings";
constexpr const char* kSettingsErrorId = "ParamErr";
constexpr const char* kDeleteDialogId = "DelCam";

// Each id ties an OpenFileDialog call to the PollFileDialog that collects its answer in a later
// frame. The add and settings dialogs use the same two, as one row of buttons serves both.
constexpr const char* kLoadDialogId = "##cam_cfg_load";
constexpr const char* kSaveDialogId = "##cam_cfg_save";
const FileDialogFilter kConfigFilter{"Camera Config", "config"};

const ImVec4 kSuccessText{0.6f, 0.9f, 0.6f, 1.0f};
const ImVec4 kFailureText{1.0f, 0.6f, 0.6f, 1.0f};

}  // namespace

namespace {

struct PageState {
    CameraDialogState dialog;
    unsigned int cam_tex = 0;
    // The picture's height at the last upload, used again in frames that bring no new picture; 0
    // until the first one.
    float last_high = 0.0f;
    // The camera whose picture the texture holds: another camera's last
    // picture is never shown over a camera that has none.
    const Cam* tex_camera = nullptr;
    // The last Output press, and the camera it was for.
    FolderOpening output_opening;
    // Compared with the selected camera's address and nothing more, so that a failed opening is
    // reported under the camera it was for. It owns nothing.
    const Cam* output_camera = nullptr;
};

// The state is made at the first call and lasts until the program ends, so the shutdown tasks
// reach the same dialog state that the frames use.
PageState& Page() {
    static PageState state;
    return state;
}

// The icon is not translated. The string is returned by value: a c_str() taken from an unnamed
// result holds until the end of that statement, long enough for one button call.
std::string IconLabel(const char* icon, const char* text) {
    return std::string(icon) + " " + tr(text);
}

// Covers both a missing selection and one whose camera has left the list: either way the first
// camera is taken. With an empty list the selection ends null and the page shows its "No cameras"
// line.
void RepairSelection() {
    if (!g_cur_cam && !cameras.empty()) g_cur_cam = cameras.front();
    if (g_cur_cam && std::find(cameras.begin(), cameras.end(), g_cur_cam) == cameras.end())
        g_cur_cam = cameras.empty() ? nullptr : cameras.front();
}

// Returns true when the settings button was pressed.
bool DrawToolbar(Cam& camera, const CameraStatus& status) {
    const CamCfg config = camera.cam_cfg;
    const float font = ImGui::GetFontSize();
    bool settings = false;
    ImGui::BeginChild("##cam_toolbar", ImVec2(0.0f, 3.2f * font), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    const float height = ImGui::GetContentRegionAvail().y;
    // Kept because the items differ in height and each is centred by itself: in a region 52 high,
    // a badge of font size 16 begins (52 - 16) / 2 = 18 below this.
    const float top = ImGui::GetCursorPosY();
    ImGui::Dummy(ImVec2(5, 1));
    ImGui::SameLine();
    // GetFontSize includes this scale, so the next line centres the enlarged name. The scale has
    // to be back at 1 before the badges, which are placed by `font`, measured earlier.
    ImGui::SetWindowFontScale(1.35f);
    ImGui::SetCursorPosY(top + (height - ImGui::GetFontSize()) / 2.0f);
    ImGui::TextColored(kValueBlue, "%s", config.name.c_str());
    ImGui::SetWindowFontScale(1.0f);

    const float badge_y = top + (height - font) / 2.0f;
    ImGui::SameLine(0.0f, 0.6f * font);
    ImGui::SetCursorPosY(badge_y);
    char fps[24];
    std::snprintf(fps, sizeof(fps), "%.0f FPS", static_cast<double>(status.fps));
    RenderBadge(fps, IM_COL32(59, 130, 246, 200), IM_COL32(255, 255, 255, 255));

    ImGui::SameLine(0.0f, 0.4f * font);
    ImGui::SetCursorPosY(badge_y);
    const CameraStateLook look = LookOf(status.state);
    RenderBadge(tr(look.label), look.fill, look.text);

    ImGui::SameLine(0.0f, 0.4f * font);
    ImGui::SetCursorPosY(badge_y);
    RenderBadge(config.type.empty() ? "OPENCV" : config.type.c_str(), IM_COL32(100, 116, 139, 40),
                IM_COL32(100, 116, 139, 255));

    const float button = 7.0f * font;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    ImGui::SameLine();
    // Sets the three buttons against the right edge: with a font of 16 and a spacing of 8 they
    // begin 3 × 112 + 2 × 8 = 352 before it. Another button means changing both factors.
    const float x =
        ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - 3.0f * button - 2.0f * spacing;
    ImGui::SetCursorPosX(x);
    const float button_y = top + (height - ImGui::GetFrameHeight()) / 2.0f;
    ImGui::SetCursorPosY(button_y);
    // Chosen once, then used for the label and for the press, so that a press does what the button
    // said even if the flag changes meanwhile.
    const CameraToggle toggle = ToggleOf(status, camera.detecting.load());
    const CameraToggleLook toggle_look = ToggleLook(toggle);
    const std::string toggle_label = IconLabel(toggle_look.icon, toggle_look.label);
    if (toggle_look.primary ? PrimaryButton(toggle_label.c_str(), ImVec2(button, 0))
                            : OutlineButton(toggle_label.c_str(), ImVec2(button, 0)))
        ApplyToggle(camera, toggle);
    ImGui::SameLine();
    ImGui::SetCursorPosY(button_y);
    if (OutlineButton(IconLabel(kIconGear, "Edit").c_str(), ImVec2(button, 0))) settings = true;
    ImGui::SameLine();
    ImGui::SetCursorPosY(button_y);
    if (OutlineButton(IconLabel(kIconFolderOpen, "Output").c_str(), ImVec2(button, 0))) {
        Page().output_camera = &camera;
        Page().output_opening.Start(OutputFolderOpener(config));
    }
    ImGui::EndChild();
    return settings;
}

// Why the camera is not active, in the state's colour, and that its meteors
// find no room, in red, over the top left of the preview on a dark band.
void DrawStatusDetail(const CameraStatus& status, MeteorSaving saving) {
    const std::string detail = StatusDetail(status);
    const std::string refused = SavingText(saving);
    if (detail.empty() && refused.empty()) return;
    const float font = ImGui::GetFontSize();
    // The band goes straight into the window's draw list at the preview's corner, so it takes no
    // room in the layout and does not move the picture.
    const ImVec2 at = ImGui::GetWindowPos();
    const ImVec2 padding(0.5f * font, 0.25f * font);
    const ImVec2 first = ImGui::CalcTextSize(detail.c_str());
    const ImVec2 second = ImGui::CalcTextSize(refused.c_str());
    const float line = ImGui::GetTextLineHeight();
    // Both texts empty has returned already, so one empty text means one line. With a font and
    // line of 16 and both texts, the band is 32 + 2 × 4 = 40 high.
    const float height = (detail.empty() || refused.empty() ? 1.0f : 2.0f) * line;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(
        at,
        ImVec2(at.x + std::max(first.x, second.x) + 2 * padding.x, at.y + height + 2 * padding.y),
        IM_COL32(7, 12, 24, 220), 4.0f);
    ImVec2 text(at.x + padding.x, at.y + padding.y);
    if (!detail.empty()) {
        draw->AddText(text, LookOf(status.state).text, detail.c_str());
        // Moved down after a detail has been drawn; a disk warning on its own therefore takes the
        // first line.
        text.y += line;
    }
    if (!refused.empty())
        draw->AddText(text, ImGui::ColorConvertFloat4ToU32(kFailureText), refused.c_str());
}

void DrawPreview(Cam& camera, const CameraStatus& status) {
    PageState& page = Page();
    // Takes back the spacing that the item above left, so that the preview follows it without a
    // gap.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
    ImGui::BeginChild("##cam_preview", ImVec2(0, 0), false);
    const ImVec2 available = ImGui::GetContentRegionAvail();
    // Without a bundle the texture is left alone, and the Image call further down draws the last
    // picture again.
    if (const std::shared_ptr<FrameBundle> bundle = camera.GetFrame()) {
        const FrameBundle::View& bgr = bundle->BGR24();
        const int width = static_cast<int>(bgr.width);
        const int height = static_cast<int>(bgr.height);
        // One buffer whose rows are 3 × width rounded up to the image
        // alignment: uploaded, then kept as the last preview.
        GuiImage rgb = MakeSolidGuiImage(width, height, GuiImageFormat::Rgb24, 0, 0, 0);
        // When the buffer could not be made or the view has no data, the texture, its height and
        // its owner all keep their earlier values together.
        if (!rgb.Empty() && bgr.data != nullptr) {
            SimdBgrToRgb(bgr.data, bgr.width, bgr.height, static_cast<size_t>(bgr.stride), rgb.data,
                         static_cast<size_t>(rgb.stride));
            UpdateTexture(page.cam_tex, rgb.data, width, height, static_cast<int>(rgb.stride));
            page.last_high = PreviewHeight(available.x, available.y, width, height);
            page.tex_camera = &camera;
            std::lock_guard lock(live_mtx);
            // Moved away last, since the conversion and the upload both need the buffer; `rgb`
            // must not be read after this. The lock covers just the hand-over to g_last_preview.
            g_last_preview = std::move(rgb);
        }
    }
    // The last test fails for a newly selected camera until its own first picture is uploaded; the
    // area then stays empty but for the status text.
    if (page.cam_tex != 0 && page.last_high > 0.0f && page.tex_camera == &camera)
        ImGui::Image(TextureId(page.cam_tex), ImVec2(available.x, page.last_high), ImVec2(0, 0),
                     ImVec2(1, 1));
    // Comes after the image, because a draw list paints in order and the band has to lie on top.
    DrawStatusDetail(status, save_room_marks.Of(camera.cam_cfg.id));
    ImGui::EndChild();
}

// The buttons merely open a file dialog or leave a message. The chosen path is handled by
// PollConfigDialogs, which whichever camera dialog is open calls in each frame.
void DrawConfigFileRow(CameraDialogState& state) {
    if (ImGui::Button(tr("Load Config...")))
        OpenFileDialog(kLoadDialogId, OpenFileRequest(kConfigFilter));
    ImGui::SameLine();
    if (ImGui::Button(tr("Save Config..."))) {
        // The name makes the suggested file name, so an empty one is refused here, before a file
        // dialog opens.
        if (state.cc.name.empty()) {
            state.cfg_io_msg = "camera name empty";
            state.cfg_io_failed = true;
        } else {
            OpenFileDialog(kSaveDialogId,
                           SaveFileRequest(kConfigFilter, GetConfigsDir(),
                                           tw::SanitizePathComponent(state.cc.name) + ".config"));
        }
    }
    ImGui::SameLine();
    ImGui::Checkbox(tr("Apply station from config"), &state.apply_station_from_config);
}

// A cancelled file dialog, or an answer without a path, leaves the record as it is; of several
// paths the first is used.
void PollConfigDialogs(CameraDialogState& state) {
    if (const auto answer = PollFileDialog(kLoadDialogId);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        LoadConfigIntoDialog(state, answer->paths.front());
    if (const auto answer = PollFileDialog(kSaveDialogId);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        SaveConfigFromDialog(state, answer->paths.front());
}

// A test or an opening in progress is said in the colour of a connecting
// camera.
ImVec4 WorkingColour() {
    return ImGui::ColorConvertU32ToFloat4(LookOf(CameraState::kConnecting).text);
}

// The lines below a row of buttons keep a fixed room, whether they are
// there or not, so that nothing after them moves when a result comes.
class ReservedLines {
  public:
    // Notes the cursor before the lines are drawn, so the object has to be made first and live in
    // a block that ends right after them.
    explicit ReservedLines(int lines)
        : top_(ImGui::GetCursorPosY()),
          height_(static_cast<float>(lines) * ImGui::GetTextLineHeightWithSpacing()) {}
    ~ReservedLines() {
        // With lines of 20, a room of 3 begun at 100 puts the cursor at 160 or lower down. Content
        // that has already reached 180 keeps 180, so longer messages push on what follows and are
        // not drawn over.
        ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top_ + height_));
        // Moving the cursor does not by itself enlarge the window's content; an item, even one of
        // no size, does.
        ImGui::Dummy(ImVec2(0.0f, 0.0f));
    }
    // A copy would have a destructor of its own and move the cursor a second time.
    ReservedLines(const ReservedLines&) = delete;
    ReservedLines& operator=(const ReservedLines&) = delete;

  private:
    float top_;
    float height_;
};

// Each message keeps its own line, empty or not.
void DrawConfigMessage(const CameraDialogState& state) {
    if (state.cfg_io_msg.empty())
        ImGui::NewLine();
    else
        ImGui::TextColored(state.cfg_io_failed ? kFailureText : kSuccessText, "%s",
                           state.cfg_io_msg.c_str());
}

void DrawTestButtons(CameraDialogState& state) {
    // A stream test runs in the background and CollectStreamTest brings its result in a later
    // frame, so a second is held off until then. The write test returns its result within the
    // press. In the add dialog this nests in the region disabled while connecting, and either one
    // disables the button.
    ImGui::BeginDisabled(StreamTestRunning(state));
    if (ImGui::Button(tr("Test Stream"))) StartStreamTest(state);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button(tr("Test Write")))
        state.test_write_ok = TestWrite(state.cc, state.test_write_msg);
}

void DrawTestMessages(CameraDialogState& state) {
    // A running test is announced when its stream_test_opening equals the dialog's `opening`. One
    // begun under another value shows no progress here, though it still keeps the Test Stream
    // button disabled.
    if (StreamTestRunning(state) && state.stream_test_opening == state.opening)
        ImGui::TextColored(WorkingColour(), "%s", tr("Testing the stream..."));
    else if (!state.test_stream_msg.empty())
        ImGui::TextColored(state.test_stream_ok ? kSuccessText : kFailureText, tr("Stream: %s"),
                           state.test_stream_msg.c_str());
    else
        ImGui::NewLine();
    if (const auto found = OfferedFrameSize(state)) {
        // The stream's own size, for a record that asks for none or another.
        ImGui::SameLine();
        char label[96];
        std::snprintf(label, sizeof label, tr("Use %d x %d"), found->width, found->height);
        if (ImGui::SmallButton(label)) UseFoundFrameSize(state);
    }
    // No blank line stands in for a missing write message: it is the last of its block, and
    // ReservedLines already keeps its room.
    if (!state.test_write_msg.empty())
        ImGui::TextColored(state.test_write_ok ? kSuccessText : kFailureText, tr("Write: %s"),
                           state.test_write_msg.c_str());
}

// The height of the editor's scrolling region: the room left beside what
// the dialog drew around it in the last frame (the editor's tab bar, the
// buttons, a wrapped test row, the room of the messages), so that OK and
// Cancel never fall out of view. Before the first measurement, the tab bar
// and two rows of buttons are assumed.
float EditorHeight(const CameraDialogState& state) {
    // The measurement is one frame old, so a change in the rows around the editor reaches its
    // height in the next frame. With rows of 24, the first frame sets aside 72.
    const float footer = state.footer_height > 0.0f ? state.footer_height
                                                    : 3.0f * ImGui::GetFrameHeightWithSpacing();
    return DialogEditorHeight(ImGui::GetContentRegionAvail().y, footer, ImGui::GetFontSize());
}

// The height from `top` (a cursor y) to where the next item would go.
float HeightSince(float top) {
    return ImGui::GetCursorPosY() - top;
}

// What an add that gave no running camera says: the dialog's words, then
// the record's, the plug-in's or the database's.
void DrawAddProblem(const AddProblem& problem) {
    // A fixed width is needed because the modals that call this size themselves to their content,
    // which leaves no window edge to wrap at.
    const float wrap = 30.0f * ImGui::GetFontSize();
    ImGui::PushTextWrapPos(wrap);
    if (!problem.what.empty()) ImGui::TextUnformatted(tr(problem.what.c_str()));
    // The detail is shown untranslated, and through "%s" so that a percent sign in it is not read
    // as a format.
    if (!problem.detail.empty()) ImGui::TextColored(kFailureText, "%s", problem.detail.c_str());
    ImGui::PopTextWrapPos();
}

// A nested modal of the add dialog; true when its OK was pressed.
bool DrawAddOutcome(const std::string& title, const char* headline, const AddProblem& problem,
                    const char* footnote) {
    bool closed = false;
    // Called in each frame of the add dialog; this returns false until OpenPopup has been called
    // with the same title. EndPopup belongs to a true result alone, hence the early return.
    if (!ImGui::BeginPopupModal(title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return false;
    ImGui::TextUnformatted(tr(headline));
    DrawAddProblem(problem);
    if (footnote != nullptr) ImGui::TextUnformatted(tr(footnote));
    if (ImGui::Button(tr("OK"))) {
        ImGui::CloseCurrentPopup();
        closed = true;
    }
    ImGui::EndPopup();
    return closed;
}

// `finished`: how an add in flight ended in this frame (PollAddCamera).
void DrawAddDialog(CameraDialogState& state, AddProgress finished) {
    const float font = ImGui::GetFontSize();
    // Applied when the dialog appears and not in later frames, so a size the user drags it to is
    // kept while it is open.
    ImGui::SetNextWindowSize(ImVec2(34.0f * font, 40.0f * font), ImGuiCond_Appearing);
    // After Cancel the dialog is closed and the end of the add goes unshown; PollAddCamera has
    // done its clearing up by then.
    if (!ImGui::BeginPopupModal(WindowTitle("Add Camera", kAddDialogId).c_str())) return;
    // Read once for the whole frame: OK below may set `adding`, and the controls are then disabled
    // and the seconds shown from the next frame on.
    const bool connecting = state.adding != nullptr;
    const float editor_top = ImGui::GetCursorPosY();
    const float editor_height = EditorHeight(state);
    // PollAddCamera overwrites the record with the camera's own configuration when the add
    // succeeds, so edits made meanwhile would be lost. Cancel lies outside the disabled regions
    // and stays usable.
    ImGui::BeginDisabled(connecting);
    drawCamCfg(state.cc, state.name_buf, state.dev_buf, state.mask_buf, false, editor_height,
               &state.on_adv_add);
    // Without these rows the measured footer is smaller, and EditorHeight takes that into account
    // in the next frame.
    if (!state.on_adv_add) {
        // One row with the spacing narrowed, so that it fits the dialog.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemInnerSpacing.x,
                                                              ImGui::GetStyle().ItemSpacing.y));
        DrawConfigFileRow(state);
        // The tests follow on the same row when they fit, else below.
        const ImGuiStyle& style = ImGui::GetStyle();
        // Two labels, two paddings for each button and one spacing before each: with labels of 70
        // and 60, a padding of 6 and the narrowed spacing of 4 this is 130 + 24 + 8 = 162.
        const float tests_width = ImGui::CalcTextSize(tr("Test Stream")).x +
                                  ImGui::CalcTextSize(tr("Test Write")).x +
                                  4.0f * style.FramePadding.x + 2.0f * style.ItemSpacing.x;
        // The checkbox is the last item drawn. Its screen position is made relative to the window,
        // as the content limit is: a row that ends at 330 needs 330 + 162 = 492, which fits within
        // 520.
        const float row_end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x;
        if (row_end + tests_width <= ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
        DrawTestButtons(state);
        ImGui::PopStyleVar();
        // One line each for the configuration message, the stream test and the write test.
        const ReservedLines room(3);
        DrawConfigMessage(state);
        DrawTestMessages(state);
    }
    ImGui::EndDisabled();
    PollConfigDialogs(state);
    std::optional<AddProgress> outcome;
    // kNone and kConnecting leave nothing to show. kCancelled gets through but matches none of the
    // branches below, so a given-up add opens no notice.
    if (finished != AddProgress::kNone && finished != AddProgress::kConnecting) outcome = finished;
    ImGui::BeginDisabled(connecting);
    // Gives kConnecting, which leaves the dialog open with its counter, or kRefused, which opens
    // the error in this same frame.
    if (ImGui::Button(tr("OK"))) outcome = BeginAddCamera(state);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"))) {
        // Does nothing when no add is in flight. Otherwise the dialog closes at once, while the
        // camera and its row are dropped by a later PollAddCamera, after the opening has ended.
        CancelAddCamera(state);
        ImGui::CloseCurrentPopup();
    }
    if (connecting) {
        ImGui::SameLine(0.0f, font);
        ImGui::TextColored(WorkingColour(), tr("Connecting... %.0f s"),
                           MonotonicSeconds() - state.adding_since_s);
    }
    // What was drawn since the editor's top, less the editor itself: 700 in all with an editor of
    // 520 leaves a footer of 180 for the next frame.
    state.footer_height = HeightSince(editor_top) - editor_height;

    // OpenPopup and BeginPopupModal find each other by this string and by the window they are
    // called in, so both calls use one copy of it, inside the add dialog.
    const std::string error_title = WindowTitle("Error", kAddErrorId);
    const std::string waiting_title = WindowTitle("Camera Added", kAddWaitingId);
    if (outcome == AddProgress::kAdded) ImGui::CloseCurrentPopup();
    // The add dialog stays open beneath the error with its record, so the user can correct it and
    // press OK again.
    if (outcome == AddProgress::kRefused) ImGui::OpenPopup(error_title.c_str());
    if (outcome == AddProgress::kWaiting) ImGui::OpenPopup(waiting_title.c_str());
    DrawAddOutcome(error_title, "Fail to Add Camera", state.add_problem, nullptr);
    // The camera is registered by now, so once the notice is confirmed the add dialog goes too:
    // the notice closes itself inside DrawAddOutcome, and the call below, made after its EndPopup,
    // closes the dialog around it.
    if (DrawAddOutcome(waiting_title, "The camera was added, but its source does not answer yet:",
                       state.add_problem, "It keeps trying and starts when the source answers."))
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void DrawSettingsDialog(CameraDialogState& state) {
    const float font = ImGui::GetFontSize();
    ImGui::SetNextWindowSize(ImVec2(34.0f * font, 40.0f * font), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal(WindowTitle("Camera Settings", kSettingsDialogId).c_str())) return;
    ImGui::TextUnformatted(tr("Config"));
    DrawConfigFileRow(state);
    {
        // A block of its own, so that the room ends before the separator is drawn.
        const ReservedLines room(1);
        DrawConfigMessage(state);
    }
    ImGui::Separator();
    PollConfigDialogs(state);
    // Taken below the file row and its message: they lie above the editor, are already gone from
    // the space available, and must not be counted as footer as well.
    const float editor_top = ImGui::GetCursorPosY();
    const float editor_height = EditorHeight(state);
    drawCamCfg(state.cc, state.name_buf, state.dev_buf, state.mask_buf, false, editor_height,
               &state.on_adv_set);
    if (!state.on_adv_set) {
        DrawTestButtons(state);
        // Two lines suffice, for the stream and the write test, as the configuration message has
        // its room above.
        const ReservedLines room(2);
        DrawTestMessages(state);
    }
    bool failed = false;
    if (ImGui::Button(tr("OK"))) {
        if (!state.cc.name.empty() && !state.cc.device.empty() && g_cur_cam) {
            // A copy, so that the change is given the configuration as it stood at the press,
            // apart from the camera's own object.
            const CamCfg current = g_cur_cam->cam_cfg;
            std::string error;
            if (ApplySettingsDialog(state, current, &error)) {
                ImGui::CloseCurrentPopup();
            } else {
                spdlog::error("ApplyCameraConfigChange failed: {}", error);
                failed = true;
            }
        } else {
            // An empty name or device, or no selected camera, opens the same error as a refused
            // change, but without a log line. In both cases the settings stay open with the user's
            // entries.
            failed = true;
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"))) ImGui::CloseCurrentPopup();
    state.footer_height = HeightSince(editor_top) - editor_height;
    const std::string error_title = WindowTitle("Error", kSettingsErrorId);
    // Asked for in the frame of the failure alone; the modal below then stays up by itself until
    // its OK.
    if (failed) ImGui::OpenPopup(error_title.c_str());
    if (ImGui::BeginPopupModal(error_title.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::TextUnformatted(tr("Fail to Change Camera Settings"));
        if (ImGui::Button(tr("OK"))) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::EndPopup();
}

void DrawDeleteDialog() {
    // The question reads the selected camera's name, so without a selection there is nothing to
    // ask.
    if (!g_cur_cam) return;
    if (!ImGui::BeginPopupModal(WindowTitle("Delete Camera", kDeleteDialogId).c_str(), nullptr,
                                ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::Text(tr("Confirm to delete camera %s ?"), g_cur_cam->cam_cfg.name.c_str());
    if (ImGui::Button(tr("OK"))) {
        // The argument is g_cur_cam itself, which DeleteCamera copies before it resets it; nothing
        // later in this function may use the selection. The dialog closes on failure too, the
        // reason being in the log, and RepairSelection chooses another camera in the next frame.
        DeleteCamera(g_cur_cam);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"))) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

}  // namespace

void drawCamUI(bool add, bool edit, bool del) {
    PageState& page = Page();
    // Before the selection is repaired: an add that ends here selects its
    // camera.
    const AddProgress finished = PollAddCamera(page.dialog);
    // Collected in each frame, whether a dialog is open or not, so that a test whose dialog was
    // closed still ends and Test Stream becomes available again.
    CollectStreamTest(page.dialog);
    RepairSelection();
    // Holds the camera for the rest of the frame, even when the delete dialog below takes it out
    // of the list and clears g_cur_cam.
    const std::shared_ptr<Cam> selected = g_cur_cam;
    if (selected) {
        // Taken once, so that the badge, the button and the text over the preview speak of the
        // same moment.
        const CameraStatus status = selected->Status(MonotonicSeconds());
        if (DrawToolbar(*selected, status)) edit = true;
        if (!selected->mask_problem.empty())
            ImGui::TextColored(kFailureText, tr("Mask not used: %s"),
                               selected->mask_problem.c_str());
        const std::string& output_failure = page.output_opening.Failure();
        if (!output_failure.empty() && page.output_camera == selected.get())
            ImGui::TextColored(kFailureText, tr("Could not open the folder: %s"),
                               tr(output_failure.c_str()));
        DrawPreview(*selected, status);
        // Done in the frame of the request alone, since preparing again would replace what the
        // user has typed. The popup is opened here and not in DrawToolbar, whose child window
        // would give it another id than the one DrawSettingsDialog looks for.
        if (edit) {
            PrepareSettingsDialog(page.dialog, *selected);
            ImGui::OpenPopup(WindowTitle("Camera Settings", kSettingsDialogId).c_str());
        }
        if (del) ImGui::OpenPopup(WindowTitle("Delete Camera", kDeleteDialogId).c_str());
    } else {
        ImGui::TextDisabled("%s", tr("No cameras. Add one from the sidebar."));
    }
    // A cancelled add may still be waiting for its opening to end; until then the request is
    // ignored, because the dialog state still holds that camera. This lies outside the branches
    // above so that the first camera can be added with none selected.
    if (add && !page.dialog.adding) {
        PrepareAddDialog(page.dialog);
        ImGui::OpenPopup(WindowTitle("Add Camera", kAddDialogId).c_str());
    }
    // Drawn with or without a selection, in the same window where the popups were opened, so that
    // their ids agree.
    DrawAddDialog(page.dialog, finished);
    DrawSettingsDialog(page.dialog);
    DrawDeleteDialog();
}

// Each task pairs a request to stop with a wait for the end. The functions capture nothing and
// fetch the state through Page(), so they can be registered before the page has been drawn.
void RegisterCameraPageTasks() {
    RegisterPageBackgroundTask(
        "adding a camera", [] { StopAddCamera(Page().dialog); },
        [] { WaitForAddCamera(Page().dialog); });
    RegisterPageBackgroundTask(
        "stream test", [] { StopStreamTest(Page().dialog); },
        [] { WaitForStreamTest(Page().dialog); });
}
