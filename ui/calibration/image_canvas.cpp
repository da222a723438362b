// The image canvas of the manual calibration page (declared in
// calibration_page.h): texture, view, overlays, markers with their buttons
// and tooltips, and the mouse. Geometry and styles come from canvas_logic.h.
#include <imgui.h>
#include <imgui_internal.h>  // ImGuiButtonFlags_PressedOnClick

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/widgets.h"
#include "calibration_page.h"
#include "canvas_logic.h"
#include "diduvu_state.h"
#include "ui/common/translations.h"

namespace {

ImU32 Colour(const MarkerStyle& s) {
    return IM_COL32(s.r, s.g, s.b, s.a);
}

// Image pixels become screen pixels: scaled by the zoom, then shifted by the pan and the canvas
// corner. With origin.x 100, pan 20 and zoom 2, image x 50 lands at 100 + 20 + 100 = 220.
ImVec2 ScreenOf(const DidUvuState& state, ImVec2 origin, double x, double y) {
    return ImVec2(origin.x + state.pan[0] + state.zoom * float(x),
                  origin.y + state.pan[1] + state.zoom * float(y));
}

// `margin` is the marker's half-size, so a marker is dropped only once it lies wholly outside.
// With min.x 100 and a margin of 10, a centre at 91 is still drawn and one at 89 is not.
bool OutsideCanvas(ImVec2 p, float margin, ImVec2 min, ImVec2 max) {
    return p.x < min.x - margin || p.x > max.x + margin || p.y < min.y - margin ||
           p.y > max.y + margin;
}

// `n` must have length 1 and point towards the tip. The base lies `back` pixels behind the tip,
// and its two corners lie `half` pixels to either side along the perpendicular (-n.y, n.x). The
// callers divide by the line's length only after testing that it is well above zero.
void ArrowHead(ImDrawList* draw, ImVec2 tip, ImVec2 n, float back, float half, ImU32 colour) {
    const ImVec2 base(tip.x - back * n.x, tip.y - back * n.y);
    draw->AddTriangleFilled(tip, ImVec2(base.x - half * n.y, base.y + half * n.x),
                            ImVec2(base.x + half * n.y, base.y - half * n.x), colour);
}

// In pick mode each star is a button that can take the click; otherwise it only reacts to hovering
// and clicks pass to the canvas. `cat_clicked` is only ever raised here, so the caller has to
// start it at false.
void DrawCatalogMarkers(DidUvuState& state, ImDrawList* draw,
                        const std::vector<ProjectedStar>& stars, float max_mag, bool pick,
                        bool canvas_hovered, ImVec2 min, ImVec2 max, int* clicked_cat_id,
                        bool& cat_clicked) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    for (const ProjectedStar& star : stars) {
        const float r = CatalogMarkerRadius(max_mag, star.mag);
        // While picking, the half-size is at least 10 pixels, so a star with a radius of 4 still
        // gets a 20 by 20 pixel button.
        const float h = pick ? std::max(r, 10.0f) : r;
        const ImVec2 s(star.sx, star.sy);
        if (OutsideCanvas(s, h, min, max)) continue;
        bool hovered = false;
        if (pick) {
            char id[32];
            // The label carries the star's own id and not its place in the list, so ImGui keeps a
            // button's state with the same star when the projected list changes between frames.
            std::snprintf(id, sizeof(id), "##cat%d", star.id);
            ImGui::SetCursorScreenPos(ImVec2(s.x - h, s.y - h));
            if (ImGui::InvisibleButton(
                    id, ImVec2(2 * h, 2 * h),
                    ImGuiButtonFlags_MouseButtonLeft |
                        static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_PressedOnClick))) {
                if (clicked_cat_id) *clicked_cat_id = star.id;
                cat_clicked = true;
            }
            hovered = ImGui::IsItemHovered();
        } else {
            // Without a button the hover test is the distance to the centre, so it follows the
            // drawn circle and not its bounding square.
            hovered = canvas_hovered && std::hypot(mouse.x - s.x, mouse.y - s.y) <= r;
        }
        if (hovered)
            ImGui::SetTooltip("BSC %d  %s\nRA %.3f°  Dec %.3f°  Mag %.1f", star.id, star.name,
                              star.ra_rad * 180.0 / M_PI, star.dec_rad * 180.0 / M_PI, star.mag);
        const MarkerStyle style = CatalogMarkerStyle(pick, hovered, star.id == state.hover_cat_id);
        const ImU32 c = Colour(style);
        draw->AddCircle(s, h, c, 0, style.width);
        // The cross arms stop at 35 percent of the half-size: with h = 10 they run from 10 to 3.5
        // pixels, which leaves the star itself visible in the middle.
        const float g = 0.35f * h;
        draw->AddLine(ImVec2(s.x - h, s.y), ImVec2(s.x - g, s.y), c, style.width);
        draw->AddLine(ImVec2(s.x + g, s.y), ImVec2(s.x + h, s.y), c, style.width);
        draw->AddLine(ImVec2(s.x, s.y - h), ImVec2(s.x, s.y - g), c, style.width);
        draw->AddLine(ImVec2(s.x, s.y + g), ImVec2(s.x, s.y + h), c, style.width);
    }
}

// Reports clicks through its outputs and leaves the lists alone. Hidden observations get no
// buttons either, so they can be neither clicked nor deleted. `right_consumed` tells the caller
// that a right click belonged to a marker and must not pan the view or end the pick.
void DrawObservationMarkers(DidUvuState& state, ImDrawList* draw, ImVec2 origin, bool pick,
                            ImVec2 min, ImVec2 max, int* clicked_obs_id, int* delete_obs_id,
                            bool& obs_clicked, bool& right_consumed) {
    if (!state.show_observations) return;
    for (const ImageStarObs& o : state.observations) {
        const float a = ObservationHalfSize(state.zoom, o.fwhm);
        const ImVec2 s = ScreenOf(state, origin, o.x, o.y);
        if (OutsideCanvas(s, a, min, max)) continue;
        char id[32];
        std::snprintf(id, sizeof(id), "##obs%d", o.id);
        ImGui::SetCursorScreenPos(ImVec2(s.x - a, s.y - a));
        // Pressed on the click itself, so that the canvas under it never sees
        // the same click as a click on the image.
        const bool pressed = ImGui::InvisibleButton(
            id, ImVec2(2 * a, 2 * a),
            ImGuiButtonFlags_MouseButtonLeft |
                static_cast<ImGuiButtonFlags>(ImGuiButtonFlags_PressedOnClick));
        // In pick mode the catalogue markers drawn after it take the mouse.
        if (pick) ImGui::SetItemAllowOverlap();
        const bool hovered = ImGui::IsItemHovered();
        if (pressed) {
            if (clicked_obs_id) *clicked_obs_id = o.id;
            obs_clicked = true;
        }
        // ImGui opens the context popup on the release of the button, so the press has to be
        // claimed here, a few frames before the popup exists.
        if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) right_consumed = true;
        if (ImGui::BeginPopupContextItem(id)) {
            right_consumed = true;
            // Only the id is handed out: erasing the observation here would invalidate the loop
            // that is running over the list.
            if (ImGui::Selectable("删除星点") && delete_obs_id) *delete_obs_id = o.id;
            ImGui::EndPopup();
        }
        if (hovered) {
            // The search through the matches runs only for the marker under the mouse, not for
            // every observation in every frame.
            const bool matched = std::any_of(state.matches.begin(), state.matches.end(),
                                             [&](const StarMatch& m) { return m.obs_id == o.id; });
            const char* tag = matched ? "Matched" : "Unmatched";
            // A magnitude of 90 or more is left out of the tooltip; the other values are shown
            // either way.
            if (o.mag >= 90)
                ImGui::SetTooltip("Obs #%d  (%.1f, %.1f)\nSNR %.1f  FWHM %.1f px  Flux %.0f\n%s",
                                  o.id, o.x, o.y, o.snr, o.fwhm, o.flux, tag);
            else
                ImGui::SetTooltip(
                    "Obs #%d  (%.1f, %.1f)\nSNR %.1f  FWHM %.1f px  Flux %.0f  Mag %.1f\n%s", o.id,
                    o.x, o.y, o.snr, o.fwhm, o.flux, o.mag, tag);
        }
        const MarkerStyle style = ObservationMarkerStyle(
            hovered, pick && o.id == state.pending_match_obs_id, o.id == state.selected_obs_id);
        const ImU32 c = Colour(style);
        draw->AddRect(ImVec2(s.x - a, s.y - a), ImVec2(s.x + a, s.y + a), c, 0.0f, 0, style.width);
        draw->AddRectFilled(ImVec2(s.x - 2.5f, s.y - 2.5f), ImVec2(s.x + 2.5f, s.y + 2.5f), c);
        char text[16];
        std::snprintf(text, sizeof(text), "%d", o.id);
        draw->AddText(ImVec2(s.x + a + 2, s.y - 8), c, text);
    }
}

}  // namespace

// Returns true only when a left click hit the image and no marker, with the image position in
// `click_x` and `click_y`. The markers must be drawn before the mouse handling at the end, because
// they decide whether a click was already taken.
bool DrawDidUvuImageView(DidUvuState& state, float canvas_width, float canvas_height,
                         double& click_x, double& click_y, double* hover_x, double* hover_y,
                         int* clicked_obs_id, int* clicked_cat_id, int* delete_obs_id) {
    // The outputs are reset before the early return, so the caller reads -1 and never a value from
    // an earlier frame, even without an image.
    click_x = click_y = -1.0;
    for (double* p : {hover_x, hover_y})
        if (p) *p = -1.0;
    for (int* p : {clicked_obs_id, clicked_cat_id, delete_obs_id})
        if (p) *p = -1;
    if (state.image_rgb.Empty()) {
        ImGui::TextDisabled("%s", tr("No image loaded."));
        return false;
    }
    // The upload comes before the image is drawn, so a newly loaded picture shows in this very
    // frame; an unchanged one costs no upload.
    if (state.texture_dirty) {
        UpdateTexture(state.texture_id, state.image_rgb.data, state.image_rgb.Width(),
                      state.image_rgb.Height(), static_cast<int>(state.image_rgb.stride));
        state.texture_dirty = false;
    }
    // ImGui asserts that an invisible button has a size other than zero, so a collapsed canvas
    // still gets one pixel each way.
    ImGui::InvisibleButton("##diduvu_canvas",
                           ImVec2(std::max(canvas_width, 1.0f), std::max(canvas_height, 1.0f)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    // Lets the marker buttons that are submitted later over the same area take the mouse from the
    // canvas.
    ImGui::SetItemAllowOverlap();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;

    FitView(state, canvas_width, canvas_height);
    const float iw = static_cast<float>(state.image_rgb.Width());
    const float ih = static_cast<float>(state.image_rgb.Height());
    draw->AddRectFilled(min, max, IM_COL32(8, 12, 24, 255));
    const ImVec2 image_min(min.x + state.pan[0], min.y + state.pan[1]);
    draw->AddImage(TextureId(state.texture_id), image_min,
                   ImVec2(image_min.x + state.zoom * iw, image_min.y + state.zoom * ih));
    if (hovered && io.MouseWheel != 0.0f)
        WheelZoom(state, io.MouseWheel, mouse.x - min.x, mouse.y - min.y);
    if (hovered && state.zoom > 0.0f) {
        double x = 0.0, y = 0.0;
        // When the position does not convert to an image point, the hover outputs keep the -1 set
        // above.
        if (CanvasToImage(state, mouse.x - min.x, mouse.y - min.y, x, y)) {
            if (hover_x) *hover_x = x;
            if (hover_y) *hover_y = y;
        }
    }

    const bool model = HasModel(state);
    float max_mag = -99.0f;
    // One projected list serves both the proposal and the markers, so the index found by
    // NearestProposal refers to a star handed to the marker drawing.
    const std::vector<ProjectedStar> stars = ProjectCatalog(state, min.x, min.y, max_mag);
    if (model && state.show_matches) {
        const PlatePointingModel corrected = CorrectedModel(state);
        for (const StarMatch& m : state.matches) {
            const ImageStarObs* o = nullptr;
            for (const ImageStarObs& x : state.observations)
                if (x.id == m.obs_id) o = &x;
            const CatalogStar* c = nullptr;
            for (const CatalogStar& x : state.catalog_stars)
                if (x.id == m.cat_id) c = &x;
            double px = 0.0, py = 0.0;
            // A match whose observation or catalogue star is no longer in the lists, or whose star
            // does not project, is skipped and not drawn at a false place.
            if (!o || !c || !ProjectSky(state, corrected, c->ra_rad, c->dec_rad, px, py)) continue;
            const ImVec2 a = ScreenOf(state, min, o->x, o->y), b = ScreenOf(state, min, px, py);
            const ImU32 green = IM_COL32(100, 220, 100, 220);
            draw->AddLine(a, b, green, 1.5f);
            const float len = std::hypot(b.x - a.x, b.y - a.y);
            // The line runs from the measured to the predicted place, so its length is the
            // residual times the zoom: 3 image pixels at zoom 5 give 15 and an arrow head, at zoom
            // 2 only 6 and none. The limit also keeps the division away from zero.
            if (len > 12.0f)
                ArrowHead(draw, b, ImVec2((b.x - a.x) / len, (b.y - a.y) / len), 9.0f, 5.0f, green);
            draw->AddCircle(b, 5.0f, IM_COL32(120, 255, 120, 180), 0, 1.5f);
            if (state.show_residuals && state.solution.converged)
                draw->AddLine(a, b, IM_COL32(255, 100, 100, 180), 1.0f);
        }
    }
    const bool pick = state.pick_mode == kPickPending;
    // The proposal is worked out anew each frame, so it disappears with the pick mode, the pending
    // observation or the projected stars.
    state.hover_cat_id = -1;
    ImVec2 proposal;
    const ImageStarObs* pending = nullptr;
    for (const ImageStarObs& o : state.observations)
        if (o.id == state.pending_match_obs_id) pending = &o;
    if (pick && !stars.empty() && pending) {
        const ImVec2 p = ScreenOf(state, min, pending->x, pending->y);
        const int nearest = NearestProposal(stars, p.x, p.y);
        state.hover_cat_id = stars[nearest].id;
        proposal = ImVec2(stars[nearest].sx, stars[nearest].sy);
    }
    const std::vector<float> grid = BuildGridSegments(state, min.x, min.y);
    // Each segment takes four floats, x and y of both ends: eight floats give segments at 0 and 4.
    // Testing i + 3 rather than size minus 3 avoids an unsigned wrap on an empty list.
    for (std::size_t i = 0; i + 3 < grid.size(); i += 4)
        draw->AddLine(ImVec2(grid[i], grid[i + 1]), ImVec2(grid[i + 2], grid[i + 3]),
                      IM_COL32(255, 255, 255, 40), 1.0f);

    bool cat_clicked = false, obs_clicked = false, right_consumed = false;
    // The kind drawn last lies on top: catalogue stars while one is to be picked, observations
    // otherwise.
    if (pick) {
        DrawObservationMarkers(state, draw, min, pick, min, max, clicked_obs_id, delete_obs_id,
                               obs_clicked, right_consumed);
        DrawCatalogMarkers(state, draw, stars, max_mag, pick, hovered, min, max, clicked_cat_id,
                           cat_clicked);
    } else {
        DrawCatalogMarkers(state, draw, stars, max_mag, pick, hovered, min, max, clicked_cat_id,
                           cat_clicked);
        DrawObservationMarkers(state, draw, min, pick, min, max, clicked_obs_id, delete_obs_id,
                               obs_clicked, right_consumed);
    }

    if (hovered && (ImGui::IsMouseClicked(ImGuiMouseButton_Middle) ||
                    (ImGui::IsMouseClicked(ImGuiMouseButton_Right) && !right_consumed))) {
        state.panning = true;
        state.pan_start_mouse[0] = mouse.x;
        state.pan_start_mouse[1] = mouse.y;
        // The pan is always computed from the values at the press, not added up frame by frame:
        // pan 30, pressed at 200 and now at 250 gives 80.
        state.pan_start[0] = state.pan[0];
        state.pan_start[1] = state.pan[1];
    }
    // This does not ask for hovering, so a drag goes on outside the canvas until both buttons are
    // up.
    if (state.panning) {
        if (ImGui::IsMouseDown(ImGuiMouseButton_Middle) ||
            ImGui::IsMouseDown(ImGuiMouseButton_Right)) {
            state.pan[0] = state.pan_start[0] + mouse.x - state.pan_start_mouse[0];
            state.pan[1] = state.pan_start[1] + mouse.y - state.pan_start_mouse[1];
        } else {
            state.panning = false;
        }
    }
    if (pick && pending) {
        const ImVec2 o = ScreenOf(state, min, pending->x, pending->y);
        const ImU32 band = IM_COL32(255, 180, 60, 200);
        draw->AddLine(o, mouse, band, 2.0f);
        const float len = std::hypot(mouse.x - o.x, mouse.y - o.y);
        if (len > 20.0f)
            ArrowHead(draw, mouse, ImVec2((mouse.x - o.x) / len, (mouse.y - o.y) / len), 10.0f,
                      6.0f, IM_COL32(255, 180, 60, 220));
        draw->AddText(
            ImVec2(o.x + 10, o.y - 20), IM_COL32(255, 220, 100, 255),
            state.hover_cat_id >= 0 ? "Enter = match highlighted star" : "click catalog star");
        if (state.hover_cat_id >= 0) {
            const float dist = std::hypot(proposal.x - o.x, proposal.y - o.y);
            if (dist > 3.0f) {
                const ImVec2 n((proposal.x - o.x) / dist, (proposal.y - o.y) / dist);
                // Dashes of 6 pixels with gaps of 6. A dash starts only if more than 3 pixels
                // remain, and the last one is cut at the target: a distance of 30 gives 0-6, 12-18
                // and 24-30.
                for (int k = 0; dist > 12.0f * k + 3.0f; ++k) {
                    const float from = 12.0f * k, to = std::min(12.0f * k + 6.0f, dist);
                    draw->AddLine(ImVec2(o.x + n.x * from, o.y + n.y * from),
                                  ImVec2(o.x + n.x * to, o.y + n.y * to),
                                  IM_COL32(120, 255, 120, 220), 1.5f);
                }
            }
        }
    }
    if (hovered && pick && ImGui::IsMouseClicked(ImGuiMouseButton_Right) && !right_consumed) {
        state.pick_mode = kPickIdle;
        state.pending_match_obs_id = -1;
    }
    // A click that a marker took is not also a click on the image; otherwise choosing a star would
    // report an image position too.
    if (hovered && !cat_clicked && !obs_clicked && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        !ImGui::IsMouseDragging(ImGuiMouseButton_Left) && state.zoom > 0.0f) {
        return CanvasToImage(state, mouse.x - min.x, mouse.y - min.y, click_x, click_y);
    }
    return false;
}
