/*
 * Keeps one texture with its pixel size in the list state and draws it across the pane; stills,
 * frame stacks and clip frames overwrite it in turn. Selecting a meteor closes the player first
 * and then loads the still, so a clip frame cannot replace the new picture. Each draw call reads a
 * clip frame if one is due or a step was asked for, then paints the texture and overlay, and
 * handles the buttons last. A click on play or step therefore shows its first frame in a later
 * call.
 */
#include "meteor_preview.h"

#include <imgui.h>

#include <cstdio>
#include <filesystem>

#include "app/icons.h"
#include "app/imgui_compat.h"
#include "app/shell_globals.h"
#include "app/widgets.h"
#include "meteor_frame_stack.h"
#include "meteor_list_logic.h"
#include "meteor_regions.h"
#include "review_database.h"
#include "ui/common/gui_image.h"
#include "ui/common/translations.h"

namespace {

using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

// Green stands for a region the classifier confirmed as a meteor, yellow for everything else,
// including meteors with no classification yet.
constexpr ImU32 kMeteorOutline = IM_COL32(34, 197, 94, 255);
constexpr ImU32 kOtherOutline = IM_COL32(250, 204, 21, 255);
constexpr ImU32 kMeteorConfidence = IM_COL32(34, 197, 94, 230);
constexpr ImU32 kOtherConfidence = IM_COL32(250, 204, 21, 230);

bool UploadRgb(MeteorListUIState& state, const GuiImage& image) {
    const GuiImage rgb = image.Format() == GuiImageFormat::Rgb24
                             ? CloneGuiImage(image)
                             : ConvertGuiImage(image, GuiImageFormat::Rgb24);
    // The size is stored only after the upload has succeeded, so on failure the state keeps its
    // old size and the caller decides whether to clear it.
    if (rgb.Empty()) return false;
    if (!UpdateTexture(state.preview_tex, rgb.data, rgb.Width(), rgb.Height(),
                       static_cast<int>(rgb.stride)))
        return false;
    state.preview_w = rgb.Width();
    state.preview_h = rgb.Height();
    return true;
}

// The meteor's kept frames stacked by their per-pixel maximum, when the
// event consumer has finished with them.
void LoadFrameStack(MeteorListUIState& state, const Simd::Motion::Meteor& meteor) {
    // Clearing the size first hides the texture, which may still hold the previous meteor's image:
    // drawMeteorPreview paints nothing while a side is zero.
    state.preview_w = 0;
    state.preview_h = 0;
    const GuiImage stack = StackFinishedMeteorFrames(meteor, latest_meteors, live_mtx);
    if (stack.Empty()) return;
    if (!UploadRgb(state, stack)) {
        state.preview_w = 0;
        state.preview_h = 0;
    }
}

void DrawOverlay(MeteorListUIState& state, const ImVec2& p, const ImVec2& size) {
    const Simd::Motion::Meteor& meteor = *state.selected;
    AskMissingExtra(state, meteor.id, FetchMeteorExtras);
    // Until a row is cached the meteor counts as unclassified: the detector's region in yellow
    // and, as the confidence stays at -1, no text.
    const auto cached = state.extras.find(meteor.id);
    const MeteorExtra* extra = cached != state.extras.end() ? &cached->second : nullptr;
    const float conf = extra != nullptr ? extra->yolo_conf : -1.0f;
    const bool is_meteor = extra != nullptr && extra->yolo_label == YoloLabelConfirmed;
    const MeteorRect r = compute_rect_from_meteor(meteor, extra, state.preview_w, state.preview_h);
    if (r.Empty()) return;
    // The region is in preview pixels and must follow the drawn size: a 1920 pixel wide image
    // shown 960 wide gives sx = 0.5, so a left edge at 400 lands 200 to the right of p.x.
    const float sx = size.x / static_cast<float>(state.preview_w);
    const float sy = size.y / static_cast<float>(state.preview_h);
    const ImVec2 a(p.x + static_cast<float>(r.left) * sx, p.y + static_cast<float>(r.top) * sy);
    const ImVec2 b(p.x + static_cast<float>(r.right) * sx, p.y + static_cast<float>(r.bottom) * sy);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRect(a, b, is_meteor ? kMeteorOutline : kOtherOutline, 0.0f, 0, 2.0f);
    if (conf < 0.0f) return;
    char text[64];
    std::snprintf(text, sizeof text, tr("YOLO conf: %.2f"), conf);
    ImVec2 at(a.x, a.y - ImGui::GetFontSize() - 2.0f);
    // A label that would rise above the image's top edge moves to just inside the outline instead.
    if (at.y < p.y) at = ImVec2(a.x, a.y + 2.0f);
    draw->AddText(at, is_meteor ? kMeteorConfidence : kOtherConfidence, text);
}

// The playing flag is set after opening because OpenVideoPlayback clears it. The clip is opened
// anew even when stepping already had it open.
void StartPlayback(MeteorListUIState& state) {
    if (OpenVideoPlayback(state, state.selected->video)) {
        state.playing = true;
        state.last_frame_time = ImGui::GetTime();
    }
}

}  // namespace

bool VideoReaderAvailable() {
    const VideoReaderRegistry& readers = g_pluginMgr.video_readers;
    return cfg.video_reader_type.empty() ? !readers.entries.empty()
                                         : readers.Get(cfg.video_reader_type) != nullptr;
}

bool IsUsablePath(const std::string& path) {
    // The error_code overload makes a file system failure count as "not usable" instead of
    // throwing into the drawing code.
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

void loadMeteorPreviewImage(MeteorListUIState& state, const MeteorPtr& meteor, int row) {
    if (!meteor) return;
    // Stepping leaves the player open while `playing` is false, so both have to be checked.
    if (state.playing || state.player.IsOpen()) {
        state.playing = false;
        state.step_request = false;
        state.player.Close();
    }
    state.selected = meteor;
    state.scroll_row = row;
    state.current_row = row;
    // The frame stack is the fallback for a picture file that exists but cannot be loaded, too.
    if (!IsUsablePath(meteor->picture) ||
        !LoadPreviewImageToTexture(meteor->picture, state.preview_tex, state.preview_w,
                                   state.preview_h))
        LoadFrameStack(state, *meteor);
    AskMissingExtra(state, meteor->id, FetchMeteorExtras);
}

bool LoadPreviewImageToTexture(const std::string& path, unsigned int& tex, int& w, int& h) {
    const GuiImage bgr = LoadGuiImage(path, GuiImageFormat::Bgr24);
    if (bgr.Empty()) return false;
    // The file is decoded as BGR, while the texture upload here takes RGB rows.
    const GuiImage rgb = ConvertGuiImage(bgr, GuiImageFormat::Rgb24);
    if (rgb.Empty()) return false;
    w = rgb.Width();
    h = rgb.Height();
    return UpdateTexture(tex, rgb.data, rgb.Width(), rgb.Height(), static_cast<int>(rgb.stride));
}

void RestoreSelectedPicture(MeteorListUIState& state) {
    if (state.selected && IsUsablePath(state.selected->picture))
        LoadPreviewImageToTexture(state.selected->picture, state.preview_tex, state.preview_w,
                                  state.preview_h);
}

bool OpenVideoPlayback(MeteorListUIState& state, const std::string& path) {
    // Checked before anything is closed, so an unusable path leaves the current playback as it
    // was. A failure in Open below comes after the old clip is closed.
    if (!VideoReaderAvailable() || !IsUsablePath(path)) return false;
    state.playing = false;
    state.step_request = false;
    state.player.Close();
    if (!state.player.Open(path, cfg.video_reader_options, cfg.video_reader_type)) return false;
    state.play_fps = PlaybackFps(state.player.Fps());
    // The size becomes the clip's at once, but the texture keeps its former image until
    // drawMeteorPreview reads a frame.
    state.preview_w = state.player.Width();
    state.preview_h = state.player.Height();
    state.last_frame_time = ImGui::GetTime();
    return true;
}

void StopPreviewPlayback(MeteorListUIState& state) {
    state.playing = false;
    state.step_request = false;
    state.player.Close();
    RestoreSelectedPicture(state);
}

void drawMeteorPreview(MeteorListUIState& state, bool show_play_controls, bool show_delete) {
    const double now = ImGui::GetTime();
    bool read = state.playing && state.player.IsOpen() &&
                PlaybackFrameDue(now, state.last_frame_time, state.play_fps);
    // The clock restarts at `now` instead of advancing by one frame interval, so delays are not
    // caught up: after a 200 ms stall at 25 fps one frame is read, not five.
    if (read) state.last_frame_time = now;
    // A step is used up by one read and needs no due time; if a frame was due as well, still only
    // one is read.
    if (state.step_request && state.player.IsOpen()) {
        state.step_request = false;
        read = true;
    }
    if (read) {
        GuiImage frame;
        // Every nonzero result ends playback, whether the clip is over or a read failed.
        if (state.player.ReadFrame(frame) != 0) {
            StopPreviewPlayback(state);
        } else {
            state.preview_w = frame.Width();
            state.preview_h = frame.Height();
            if (!frame.Empty() && frame.Format() == GuiImageFormat::Rgb24)
                UpdateTexture(state.preview_tex, frame.data, frame.Width(), frame.Height(),
                              static_cast<int>(frame.stride));
        }
    }
    // Also guards the division by preview_w below. Returning here leaves out the buttons as well
    // as the image.
    if (state.preview_tex == 0 || state.preview_w == 0 || state.preview_h == 0) return;

    const float width = ImGui::GetContentRegionAvail().x;
    // Full width with the aspect ratio kept: 1920 × 1080 in a 960 pixel wide pane becomes 960 ×
    // 540.
    const ImVec2 size(
        width, static_cast<float>(state.preview_h) * width / static_cast<float>(state.preview_w));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddImage(TextureId(state.preview_tex), p,
                                         ImVec2(p.x + size.x, p.y + size.y));
    // Holding Ctrl uncovers the pixels under the outline. A stepped frame does get the overlay,
    // since stepping leaves `playing` false.
    if (state.selected && !state.playing && !IsCtrlDown()) DrawOverlay(state, p, size);
    // AddImage does not move the layout cursor; the dummy item reserves the space so that the
    // buttons land below the image.
    ImGui::Dummy(size);

    if (show_play_controls) {
        const bool can_play = state.selected && state.selected->id >= 0 &&
                              IsUsablePath(state.selected->video) && VideoReaderAvailable();
        // Does not depend on can_play, so a running clip can be stopped even if its file has since
        // disappeared.
        if (state.playing) {
            if (ImGui::Button(kIconPause) || IsPageKeyPressed(PageKey::Escape))
                StopPreviewPlayback(state);
        } else if (can_play) {
            if (ImGui::Button(kIconPlay) || IsPageKeyPressed(PageKey::P)) StartPlayback(state);
        }
        // `playing` is tested again because the buttons above may just have changed it: step
        // vanishes in the same call that starts playback and returns in the one that stops it.
        if (can_play && !state.playing) {
            ImGui::SameLine();
            const std::string step = std::string(kIconArrowRight) + "##step";
            if (ImGui::Button(step.c_str()) || IsPageKeyPressed(PageKey::Period)) {
                // The first step opens the clip; later ones go on from the open reader. If opening
                // fails, no request is left behind.
                if (!state.player.IsOpen()) OpenVideoPlayback(state, state.selected->video);
                state.step_request = state.player.IsOpen();
            }
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Next frame (.)"));
        }
    }
    if (show_delete && state.selected && state.selected->id >= 0) {
        ImGui::SameLine();
        // Moves the button to the right edge, leaving 1.25 font heights for it: 20 pixels with a
        // 16 pixel font.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x -
                             1.25f * ImGui::GetFontSize());
        // Only opens the confirmation; nothing is deleted here.
        if (ImGui::Button(kIconTrash)) ImGui::OpenPopup("ConfirmDel");
    }
}
