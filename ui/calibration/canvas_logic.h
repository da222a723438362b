// The image canvas and the star picking without their widgets: the view
// (fit, wheel zoom, screen and image points), the catalogue stars placed on
// the canvas, the proposed star of a pending match, the celestial grid, the
// marker sizes and styles, and what the page does with a frame's clicks and
// keys (measuring a star, matching, cancelling, deleting, moving the
// selected star, nudging the pointing).
//
// Coordinates: image pixels with the origin at the image's top-left; screen
// = canvas origin + pan + zoom × image. Sky angles in the grid are degrees,
// in the solution radians. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diduvu_state.h"
#include "page_env.h"

inline constexpr float kMinZoom = 0.05f;
inline constexpr float kMaxZoom = 20.0f;

// Fits the image into a canvas of this size and centres it; nothing (the
// request stays) while a size is not positive.
void FitView(DidUvuState& state, float canvas_width, float canvas_height);
// One wheel step at the mouse (relative to the canvas origin): zoom by 1.1 or
// 0.9, keeping the image point under the mouse when it lies in the image.
void WheelZoom(DidUvuState& state, float wheel, float mouse_x, float mouse_y);
// The image point under a canvas-relative position; true inside the image.
bool CanvasToImage(const DidUvuState& state, float x, float y, double& image_x, double& image_y);

// A catalogue star placed on the canvas for one frame (screen position).
struct ProjectedStar {
    std::int32_t id;
    float sx, sy;
    const char* name;
    double ra_rad, dec_rad;
    float mag;
};

// The solution converged or a guess is applied: overlays can be drawn.
bool HasModel(const DidUvuState& state);
// The pointing re-pointed to the context's time.
PlatePointingModel CorrectedModel(const DidUvuState& state);
// The image pixel of a sky position through the corrected model and the lens
// distortion; false where it cannot be projected.
bool ProjectSky(const DidUvuState& state, const PlatePointingModel& corrected, double ra_rad,
                double dec_rad, double& px, double& py);
// The stars of catalog_stars no fainter than max_catalog_mag that land
// within 50 px of the image, at their screen positions (canvas origin
// ox, oy); `max_mag` gets the faintest placed magnitude (-99 for none).
std::vector<ProjectedStar> ProjectCatalog(const DidUvuState& state, float ox, float oy,
                                          float& max_mag);
// The index of the star nearest to (x, y), the first on a tie; -1 for none.
int NearestProposal(const std::vector<ProjectedStar>& stars, float x, float y);

// The grid step for a field radius of R degrees: 1, 2 or 5 times a power of
// ten near 2R, within [0.1, 15].
double GridStep(double radius_deg);
// The grid's segments in screen coordinates (x0, y0, x1, y1 each); none
// without a usable radius. The radius is capped at 180 degrees and each
// line has at most about 4,000 samples, so that any field of view stays
// cheap.
std::vector<float> BuildGridSegments(const DidUvuState& state, float ox, float oy);
// At most this many samples per grid line.
inline constexpr int kMaxGridSamples = 4000;

// Marker circle radius of a star of magnitude `mag` when the faintest placed
// star has `max_mag`, in [3, 24] pixels.
float CatalogMarkerRadius(float max_mag, float mag);
// Half size of an observation's box.
float ObservationHalfSize(float zoom, double fwhm);

struct MarkerStyle {
    std::uint8_t r, g, b, a;
    float width;
};
MarkerStyle CatalogMarkerStyle(bool pick_mode, bool hovered, bool proposed);
MarkerStyle ObservationMarkerStyle(bool hovered, bool pending, bool selected);

// What the canvas reported in one frame.
struct CanvasReport {
    bool image_clicked = false;
    double click_x = -1.0;
    double click_y = -1.0;
    std::int32_t clicked_obs_id = -1;
    std::int32_t clicked_cat_id = -1;
    std::int32_t delete_obs_id = -1;
};

// The keys of one frame. The moving and nudging keys count with key repeat;
// accept, Escape, Minus and Equal without.
struct PageKeys {
    bool accept = false;  // Enter, keypad Enter or Space
    bool escape = false;
    bool left = false, right = false, up = false, down = false;  // arrows or A/D/W/S
    bool a = false, d = false, w = false, s = false;             // the letters alone (nudges)
    bool q = false, e = false, z = false, c = false;
    bool minus = false, equal = false;
    bool shift = false;
};

// Accepting the proposal, Escape, deletion and the clicks: what the page does
// with one frame of the canvas. `keyboard_free`: no text field wants the
// keys; `centre_hovered`: the mouse is over the canvas child.
void HandleCanvasResult(DidUvuState& state, CanvasReport report, const PageKeys& keys,
                        bool keyboard_free, bool centre_hovered);
// Moves the selected observation with the arrows or A/D/W/S.
void MoveSelected(DidUvuState& state, const PageKeys& keys);
// The keyboard nudges of the pointing (A/D/W/S only while nothing is
// selected).
void NudgePointing(DidUvuState& state, const CalibrationPageEnv& env, const PageKeys& keys);
// Removes the observation and its matches; no effect for an unknown id.
void DeleteObservationById(DidUvuState& state, std::int32_t id);
// "Clear All" of the matched-stars window.
void ClearAllObservations(DidUvuState& state);
