// The mask maker: a modal popup of the camera settings editor in which the
// user paints a camera's detection mask (Gray8: 255 analysed, 0 ignored) over
// a live reference frame and saves it as a PNG file, which then becomes the
// record's mask path. The images stay while the popup is closed, so unsaved
// strokes survive closing and reopening for the same camera (name and
// device); opening for another camera starts from its mask file or white.
//
// The steps are plain functions over MaskMakerState so they are tested
// without a window; drawMaskMakerPopup draws the popup. Threading: GUI thread
// only; a capture blocks it for up to kCaptureWait. Failure: every failure
// goes to the popup's status line (message with the error flag), nothing is
// logged; a failed save changes neither the record nor the caller's buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "config/cam_cfg.h"
#include "ui/common/gui_image.h"

// Grabs a reference frame (CaptureMaskReference's contract).
using MaskReferenceCapture = std::function<bool(const CamCfg&, GuiImage&, std::string*)>;

struct MaskMakerState {
    GuiImage mask_edit;  // Gray8, 0 masked, 255 detected
    GuiImage ref_edit;   // Rgb24 reference or grey placeholder
    unsigned int mask_tex = 0;
    std::string mask_msg;
    bool error = false;
    std::string mask_key;          // "name|device" the images belong to
    std::string mask_source_path;  // file mask_edit was loaded from or saved to
    bool open_mask_maker = false;  // open the popup at the end of this frame
    int brush_radius = 30;         // mask pixels, 1..200
    bool paint_mask = true;        // brush paints 0 (masked) when set, else 255
    float overlay_alpha = 0.4f;    // 0..0.8
    bool show_reference = true;
};

// Brush radius and overlay limits of the popup's sliders.
inline constexpr int kMinBrushRadius = 1;
inline constexpr int kMaxBrushRadius = 200;
inline constexpr float kMaxOverlayAlpha = 0.8f;

// "Make": asks for the popup; drops the images when the camera changed;
// grabs a reference ("capture failed: ..." on failure); loads the record's
// mask file when it exists and is not the one already held ("load failed:
// ..."); makes a grey placeholder reference (the mask's size, else the
// record's size, else 1280 × 720) and a white mask as needed, and resizes
// the mask to the reference. A mask path whose existence cannot be examined
// counts as absent.
void OpenMaskMaker(MaskMakerState& state, const CamCfg& cfg, const MaskReferenceCapture& capture);

// "Refresh Frame": a new reference, then the mask resized to it.
void RefreshMaskReference(MaskMakerState& state, const CamCfg& cfg,
                          const MaskReferenceCapture& capture);

// One brush stroke at canvas position (x, y) pixels from the canvas's
// top-left corner, shown at `scale`: paints a circle of brush_radius at the
// mask pixel under it when that pixel lies inside the mask. True when painted.
bool PaintMaskAt(MaskMakerState& state, float x, float y, float scale);

// The canvas scale: 1, or less so that the picture fits `available_width`
// (used only when that is above 10 pixels) and `available_height` (used
// only when above 10 pixels too); never above 1. The popup sizes itself to
// its content, so the height bound is what keeps its buttons on screen.
float MaskCanvasScale(int picture_width, int picture_height, float available_width,
                      float available_height);

// The save dialog's default file name: the sanitised camera name + "_mask.png",
// or "mask.png" for an empty name.
std::string MaskDefaultFileName(const CamCfg& cfg);
// `path` with ".png" appended unless it ends exactly in ".png".
std::string MaskSavePath(const std::string& path);

// Saves the mask at `path` (after MaskSavePath) as PNG; on success the path
// goes into the caller's buffer, the record's mask path and mask_source_path,
// with "saved: <path>"; otherwise "save failed: <reason>" or "save failed".
bool SaveMaskTo(MaskMakerState& state, CamCfg& cfg, char* mask_buffer, std::size_t size,
                const std::string& chosen_path);

// Draws the popup tr("Mask Maker") (opening it when open_mask_maker is set)
// inside the editor's ID scope.
void drawMaskMakerPopup(MaskMakerState& state, CamCfg& cfg, char* mask_buffer, std::size_t size);
