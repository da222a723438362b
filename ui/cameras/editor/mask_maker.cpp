/*
 * Keeps a mask image and a reference image in step, paints the mask under the mouse and writes it
 * out as PNG. OpenMaskMaker fills both images and sets a flag; drawMaskMakerPopup consumes that
 * flag, then in each frame blends the two images into a texture, over which PaintMaskAt turns a
 * held mouse button into circles. The blend refuses images of different sizes, so code that
 * replaces the reference refits the mask afterwards. Capture, load, blend and save failures share
 * one message and one flag, and a later failure replaces an earlier one.
 */
#include "mask_maker.h"

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "app/configs_folder.h"
#include "app/widgets.h"
#include "camera_capture.h"
#include "common/path_component.h"
#include "common/read_binary_file.h"
#include "compat/filedialog/file_dialog.h"
#include "editor_rows.h"
#include "ui/common/translations.h"

namespace {

// The request and the poll must use the same id, because the answer is matched to the dialog by
// it.
constexpr const char* kSaveDialogId = "##mask_save";

void Fail(MaskMakerState& state, std::string message) {
    state.mask_msg = std::move(message);
    state.error = true;
}

// The mask at the reference's size, by nearest neighbour; kept when that fails.
void FitMaskToReference(MaskMakerState& state) {
    if (state.mask_edit.Empty() || state.ref_edit.Empty()) return;
    if (state.mask_edit.width == state.ref_edit.width &&
        state.mask_edit.height == state.ref_edit.height)
        return;
    // Nearest neighbour only repeats existing values, so a mask of 0 and 255 gets no greys in
    // between along its edges.
    GuiImage resized;
    if (ResizeGuiImageNearest(state.mask_edit, state.ref_edit.Width(), state.ref_edit.Height(),
                              resized, nullptr))
        state.mask_edit = std::move(resized);
}

// Whether `path` names an existing entry; an entry that cannot be examined
// (an unreadable parent folder, say) counts as absent rather than throwing.
bool PathExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

}  // namespace

void OpenMaskMaker(MaskMakerState& state, const CamCfg& cfg, const MaskReferenceCapture& capture) {
    state.open_mask_maker = true;
    state.mask_msg.clear();
    state.error = false;

    const std::string key = cfg.name + "|" + cfg.device;
    if (key != state.mask_key) {
        state.mask_key = key;
        state.mask_edit = GuiImage();
        state.ref_edit = GuiImage();
        // The path has to go with the images: if the new camera names the same mask file, a kept
        // path would make the load below be skipped and leave that camera with a white mask.
        state.mask_source_path.clear();
    }

    GuiImage reference;
    std::string error;
    // After a failed capture a reference already held stays in use, and the steps below still run,
    // so the popup opens with something to paint on.
    if (capture(cfg, reference, &error))
        state.ref_edit = std::move(reference);
    else
        Fail(state, "capture failed: " + error);

    // Comparing the paths keeps a file that is already held from being read again over strokes
    // painted since. The source path is set only after a successful load, so a file that failed is
    // tried again at the next opening.
    if (!cfg.mask.empty() && cfg.mask != state.mask_source_path && PathExists(cfg.mask)) {
        const std::vector<uint8_t> bytes = tw::ReadBinaryFile(cfg.mask);
        GuiImage loaded;
        // Asked before decoding, so that an oversized picture gets a message with its dimensions
        // and is not decoded at all.
        if (std::string too_large = PictureTooLargeText(cfg.mask, bytes); !too_large.empty()) {
            Fail(state, std::move(too_large));
        } else if (LoadGuiImageFromMemory(bytes, GuiImageFormat::Gray8, loaded, &error)) {
            state.mask_edit = std::move(loaded);
            state.mask_source_path = cfg.mask;
        } else {
            Fail(state, "load failed: " + error);
        }
    }

    if (state.ref_edit.Empty()) {
        int width = 1280;
        int height = 720;
        // The mask's own size comes first so that the fit below has nothing to resample: a 640 x
        // 480 mask gets a 640 x 480 placeholder, whatever size the record holds.
        if (!state.mask_edit.Empty()) {
            width = state.mask_edit.Width();
            height = state.mask_edit.Height();
        } else if (cfg.width >= 1 && cfg.height >= 1) {
            width = cfg.width;
            height = cfg.height;
        }
        state.ref_edit = MakeSolidGuiImage(width, height, GuiImageFormat::Rgb24, 64, 64, 64);
    }
    // This step comes last because a new mask takes its size from the reference, which by now has
    // been captured, kept or made up. A new mask starts at 255 throughout, so nothing is masked.
    if (state.mask_edit.Empty())
        state.mask_edit = MakeSolidGuiImage(state.ref_edit.Width(), state.ref_edit.Height(),
                                            GuiImageFormat::Gray8, 255, 0, 0);
    else
        FitMaskToReference(state);
}

void RefreshMaskReference(MaskMakerState& state, const CamCfg& cfg,
                          const MaskReferenceCapture& capture) {
    GuiImage reference;
    std::string error;
    if (capture(cfg, reference, &error)) {
        state.ref_edit = std::move(reference);
        state.error = false;
        state.mask_msg.clear();
    } else {
        Fail(state, "capture failed: " + error);
    }
    // A reference of another resolution stretches the mask with it: going from 640 x 480 to 1280 x
    // 720 scales the strokes by 2 across and by 1.5 down. After a failed capture the old reference
    // is still there to fit to.
    FitMaskToReference(state);
}

bool PaintMaskAt(MaskMakerState& state, float x, float y, float scale) {
    // Written as a negated comparison so that a NaN scale is refused along with zero and negative
    // ones.
    if (state.mask_edit.Empty() || !(scale > 0.0f)) return false;
    // Truncation toward zero, so a position just left of or above the canvas
    // must be refused before it becomes pixel 0.
    if (x < 0.0f || y < 0.0f) return false;
    // Goes from canvas pixels back to mask pixels: at scale 0.5 the position (100, 60) is mask
    // pixel (200, 120). The radius is not converted, so a brush of 30 looks 15 pixels wide from
    // centre to edge on that canvas.
    const int px = static_cast<int>(x / scale);
    const int py = static_cast<int>(y / scale);
    if (px >= state.mask_edit.Width() || py >= state.mask_edit.Height()) return false;
    return DrawFilledCircleGray(state.mask_edit, px, py, state.brush_radius,
                                state.paint_mask ? 0 : 255);
}

float MaskCanvasScale(int picture_width, int picture_height, float available_width,
                      float available_height) {
    if (picture_width <= 0 || picture_height <= 0) return 1.0f;
    float scale = 1.0f;
    // Each bound can only lower the scale. A 1920 x 1080 picture in a space of 960 x 810 gets 0.5
    // from the width, and the height's 0.75 leaves that unchanged. Ignoring spaces of 10 pixels or
    // less keeps the result above zero even when the caller's remaining height is negative.
    if (available_width > 10.0f)
        scale = std::min(scale, available_width / static_cast<float>(picture_width));
    if (available_height > 10.0f)
        scale = std::min(scale, available_height / static_cast<float>(picture_height));
    return scale;
}

std::string MaskDefaultFileName(const CamCfg& cfg) {
    return cfg.name.empty() ? std::string("mask.png")
                            : tw::SanitizePathComponent(cfg.name) + "_mask.png";
}

std::string MaskSavePath(const std::string& path) {
    // The comparison is case-sensitive, so "a.PNG" becomes "a.PNG.png", while "a.png" stays as it
    // is.
    const bool has_extension = path.size() >= 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    return has_extension ? path : path + ".png";
}

bool SaveMaskTo(MaskMakerState& state, CamCfg& cfg, char* mask_buffer, std::size_t size,
                const std::string& chosen_path) {
    const std::string path = MaskSavePath(chosen_path);
    std::string error;
    // An empty mask short-circuits the save, so `error` stays empty and the message without a
    // reason is used.
    if (state.mask_edit.Empty() ||
        !SaveGuiImage(path, state.mask_edit, SimdImageFilePng, 100, &error)) {
        Fail(state, error.empty() ? std::string("save failed") : "save failed: " + error);
        return false;
    }
    CopyToBuffer(mask_buffer, size, path);
    cfg.mask = path;
    // Marking the file as the mask's source keeps the next OpenMaskMaker from reading it back over
    // strokes painted after this save.
    state.mask_source_path = path;
    state.error = false;
    state.mask_msg = "saved: " + path;
    return true;
}

namespace {

void DrawCanvas(MaskMakerState& state) {
    GuiImage picture;
    std::string error;
    bool built = false;
    if (state.show_reference && !state.ref_edit.Empty())
        built = BuildMaskOverlayRgb(state.ref_edit, state.mask_edit, state.overlay_alpha, picture,
                                    &error);
    else
        built = ConvertGuiImage(state.mask_edit, GuiImageFormat::Rgb24, picture, &error);
    if (!built) {
        if (!error.empty()) Fail(state, error);
        return;
    }
    // The popup grows with its content, so the bounds come from the display:
    // the canvas leaves room for the rows below it and the window's margins.
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float line = ImGui::GetFrameHeightWithSpacing();
    const float max_width = std::min(ImGui::GetContentRegionAvail().x, 0.9f * display.x);
    // The cursor's y is the height already taken by the rows above. On a display 1000 pixels high,
    // with the cursor at 200 and a line of 25, 900 - (200 + 75) leaves 625 pixels for the canvas.
    const float max_height = 0.9f * display.y - (ImGui::GetCursorPosY() + 3.0f * line);
    const float scale = MaskCanvasScale(picture.Width(), picture.Height(), max_width, max_height);
    const ImVec2 size(static_cast<float>(picture.Width()) * scale,
                      static_cast<float>(picture.Height()) * scale);
    // The upload happens before the mouse is handled below, so a new stroke becomes visible in the
    // next frame.
    UpdateTexture(state.mask_tex, picture.data, picture.Width(), picture.Height(),
                  static_cast<int>(picture.stride));
    // The button reserves the canvas area and supplies its hover test. It also captures the mouse
    // press, so dragging a stroke does not move the popup window.
    ImGui::InvisibleButton("##mask_canvas", size);
    const ImVec2 top_left = ImGui::GetItemRectMin();
    const ImVec2 bottom_right = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddImage(TextureId(state.mask_tex), top_left, bottom_right,
                                         ImVec2(0, 0), ImVec2(1, 1));
    // Testing for a held button, not a click, stamps one circle per frame for as long as the drag
    // stays on the canvas.
    if (ImGui::IsItemHovered() && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
        const ImVec2 mouse = ImGui::GetIO().MousePos;
        PaintMaskAt(state, mouse.x - top_left.x, mouse.y - top_left.y, scale);
    }
}

}  // namespace

void drawMaskMakerPopup(MaskMakerState& state, CamCfg& cfg, char* mask_buffer, std::size_t size) {
    const char* title = tr("Mask Maker");
    // ImGui matches OpenPopup to BeginPopupModal by the current ID scope, so the request travels
    // as a flag and is carried out here, next to the matching call. Clearing it keeps the popup
    // from being reopened every frame.
    if (state.open_mask_maker) {
        ImGui::OpenPopup(title);
        state.open_mask_maker = false;
    }
    if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;

    ImGui::TextUnformatted(tr("Mask Maker (drag to paint)"));
    ImGui::TextUnformatted(tr("Black = masked, White = detect"));
    ImGui::Checkbox(tr("Mask mode (black)"), &state.paint_mask);
    ImGui::SameLine();
    ImGui::Checkbox(tr("Show reference"), &state.show_reference);
    ImGui::SliderInt(tr("Brush Radius"), &state.brush_radius, kMinBrushRadius, kMaxBrushRadius,
                     "%d");
    ImGui::SliderFloat(tr("Overlay Alpha"), &state.overlay_alpha, 0.0f, kMaxOverlayAlpha, "%.3f");
    // This runs ahead of DrawCanvas, so the new reference and the refitted mask are already shown
    // in this frame.
    if (ImGui::Button(tr("Refresh Frame"))) RefreshMaskReference(state, cfg, CaptureMaskReference);
    ImGui::SameLine();
    if (ImGui::Button(tr("Reset All White")) && !state.mask_edit.Empty())
        state.mask_edit = MakeSolidGuiImage(state.mask_edit.Width(), state.mask_edit.Height(),
                                            GuiImageFormat::Gray8, 255, 0, 0);
    ImGui::SameLine();
    if (ImGui::Button(tr("Invert")) && !state.mask_edit.Empty())
        InvertGrayGuiImage(state.mask_edit);

    if (!state.mask_edit.Empty()) DrawCanvas(state);

    if (ImGui::Button(tr("Save Mask...")))
        OpenFileDialog(kSaveDialogId, SaveFileRequest({"PNG Image", "png"}, GetConfigsDir(),
                                                      MaskDefaultFileName(cfg)));
    // Polled in every frame the popup is open, since the user answers the dialog some frames after
    // the click. A cancelled dialog leaves mask, record and buffer as they were.
    if (const auto answer = PollFileDialog(kSaveDialogId);
        answer && answer->result == FileDialogResult::Okay && !answer->paths.empty())
        SaveMaskTo(state, cfg, mask_buffer, size, answer->paths.front());
    ImGui::SameLine();
    if (ImGui::Button(tr("Close"))) ImGui::CloseCurrentPopup();

    if (!state.mask_msg.empty()) {
        const ImVec4 colour =
            state.error ? ImVec4(1.0f, 0.6f, 0.6f, 1.0f) : ImVec4(0.6f, 0.9f, 0.6f, 1.0f);
        ImGui::TextColored(colour, "%s", state.mask_msg.c_str());
    }
    ImGui::EndPopup();
}
