/*
 * Draws a modal popup with a zoomable canvas of meteor rays, the dots computed from them and
 * optional shower marks. Opening it copies the listed meteors into render records in the list
 * state, and the popup works on that copy from then on. In each frame the mouse input first
 * updates the stored zoom and pan, then the cache is brought up to date for that view, and then
 * everything is painted. openRadiantViewPopup only leaves a request, which takes effect when
 * drawRadiantViewPopup next runs.
 */
#include "radiant_popup.h"

#include <imgui.h>

#include "app/imgui_compat.h"
#include "radiant_view.h"
#include "ui/common/translations.h"

namespace {

constexpr ImU32 kCanvasBackground = IM_COL32(8, 12, 24, 255);
constexpr ImU32 kCanvasBorder = IM_COL32(100, 120, 160, 255);
constexpr ImU32 kAssociatedTrack = IM_COL32(80, 220, 120, 150);
constexpr ImU32 kOtherTrack = IM_COL32(180, 180, 180, 100);
constexpr ImU32 kBeginDot = IM_COL32(255, 215, 80, 200);
// The low alpha lets overlapping dots add up, so a spot where many fall together stands out.
constexpr ImU32 kCrossingDot = IM_COL32(255, 130, 80, 90);
constexpr ImU32 kShowerCircle = IM_COL32(255, 80, 80, 220);
constexpr ImU32 kShowerLabel = IM_COL32(255, 120, 120, 230);
// Few segments: a popup over a long list may draw many thousand dots.
constexpr int kDotSegments = 8;

RadiantView ViewOf(const MeteorListUIState& state) {
    return {state.radiant_zoom, state.radiant_pan.first, state.radiant_pan.second};
}

void StoreView(MeteorListUIState& state, const RadiantView& view) {
    state.radiant_zoom = view.zoom;
    state.radiant_pan = {view.pan_x, view.pan_y};
}

// A default RadiantView is the starting view, the same one a double-click restores.
void ResetView(MeteorListUIState& state) {
    StoreView(state, RadiantView{});
}

// Canvas coordinates count from the canvas's top-left corner: with the origin at (100, 50), the
// point (30, 40) is drawn at (130, 90).
ImVec2 Screen(const ImVec2& origin, const RadiantPoint& canvas) {
    return ImVec2(origin.x + static_cast<float>(canvas.x), origin.y + static_cast<float>(canvas.y));
}

// The item queries refer to the item submitted last, so this must run right after the canvas's
// InvisibleButton, before any other widget.
void HandleCanvasInput(MeteorListUIState& state, const ImVec2& origin) {
    const ImGuiIO& io = ImGui::GetIO();
    RadiantView view = ViewOf(state);
    if (ImGui::IsItemHovered() && io.MouseWheel != 0.0f)
        view = ZoomRadiantView(view, io.MousePos.x - origin.x, io.MousePos.y - origin.y,
                               io.MouseWheel);
    // The item stays active while the button is held, so a drag begun on the canvas goes on
    // outside it. The zero threshold pans from the first pixel.
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) {
        view.pan_x += io.MouseDelta.x;
        view.pan_y += io.MouseDelta.y;
    }
    // Comes after wheel and drag so that the reset overrides both in the same frame.
    if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
        view = RadiantView{};
    StoreView(state, ClampRadiantPan(view));
}

void DrawCanvas(MeteorListUIState& state, const ImVec2& origin) {
    const ImVec2 end(origin.x + static_cast<float>(kRadiantCanvasWidth),
                     origin.y + static_cast<float>(kRadiantCanvasHeight));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(origin, end, kCanvasBackground);
    draw->AddRect(origin, end, kCanvasBorder, 0.0f, 0, 1.0f);
    // Rays have a fixed length and may run past the canvas edge; without the clip they would paint
    // over the popup's other widgets.
    draw->PushClipRect(origin, end, true);

    const RadiantView view = ViewOf(state);
    // Has to come before Rays() and Visible() are read. The snapshot number is what tells a newly
    // opened list from the previous one.
    state.radiant_cache.Update(state.radiant_meteors, state.radiant_snapshot,
                               state.radiant_show_associated, state.radiant_show_sporadic, view);
    // Ray length grows with the zoom, so at zoom 2 a ray is twice as long on screen; line width
    // and dot radii stay the same.
    const float ray = static_cast<float>(kRadiantRayLength) * view.zoom;
    for (const RadiantRay& r : state.radiant_cache.Rays()) {
        if (!r.DrawnAt(view.zoom)) continue;
        const ImVec2 b = Screen(origin, view.ToCanvas(r.begin));
        const ImVec2 tip(b.x + static_cast<float>(r.direction.x) * ray,
                         b.y + static_cast<float>(r.direction.y) * ray);
        draw->AddLine(b, tip, r.associated ? kAssociatedTrack : kOtherTrack, 1.0f);
        draw->AddCircleFilled(b, 2.0f, kBeginDot, kDotSegments);
    }
    // These points are already in canvas coordinates, unlike the ray beginnings, which go through
    // ToCanvas.
    for (const RadiantPoint& p : state.radiant_cache.Visible())
        draw->AddCircleFilled(Screen(origin, p), 1.5f, kCrossingDot, kDotSegments);

    if (state.radiant_show_shower_points) {
        // Built from all copied meteors, so the associated and sporadic check boxes do not affect
        // the marks.
        const RadiantShowerMarks marks = BuildRadiantShowerMarks(state.radiant_meteors, view);
        for (const RadiantPoint& p : marks.points)
            draw->AddCircle(Screen(origin, p), 4.0f, kShowerCircle, 0, 1.5f);
        const float half_font = 0.5f * ImGui::GetFontSize();
        for (const RadiantShowerLabel& label : marks.labels) {
            const ImVec2 at = Screen(origin, label.at);
            // Seven pixels to the right clears the circle of radius 4, and half a font height up
            // centres the text on it.
            draw->AddText(ImVec2(at.x + 7.0f, at.y - half_font), kShowerLabel, label.text.c_str());
        }
    }
    draw->PopClipRect();
}

}  // namespace

void openRadiantViewPopup(MeteorListUIState& state,
                          const std::vector<std::shared_ptr<Simd::Motion::Meteor>>& meteors) {
    state.radiant_meteors.clear();
    state.radiant_meteors.reserve(meteors.size());
    // Null entries are skipped, so the popup's total can be lower than the list's size.
    for (const auto& meteor : meteors)
        if (meteor) state.radiant_meteors.push_back(ToRadiantRenderMeteor(*meteor));
    ++state.radiant_snapshot;
    // Dear ImGui resolves popup names within the current window and ID scope, so OpenPopup is left
    // to drawRadiantViewPopup, next to its BeginPopupModal; callers may sit in a child window.
    state.radiant_open_request = true;
}

void drawRadiantViewPopup(MeteorListUIState& state) {
    if (state.radiant_open_request) {
        ImGui::OpenPopup("RadiantIntersection");
        state.radiant_open_request = false;
    }
    if (!ImGui::BeginPopupModal("RadiantIntersection", nullptr, ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::Checkbox(tr("Show associated"), &state.radiant_show_associated);
    ImGui::SameLine();
    ImGui::Checkbox(tr("Show sporadic"), &state.radiant_show_sporadic);
    ImGui::SameLine();
    ImGui::Checkbox(tr("Show shower points"), &state.radiant_show_shower_points);

    // Counts the whole copy, whatever the check boxes hide.
    const RadiantCounts counts = CountRadiantRecords(state.radiant_meteors);
    ImGui::Text(tr("Meteors: %d (associated: %d, sporadic: %d)"), counts.total, counts.associated,
                counts.sporadic);
    ImGui::SameLine();
    ImGui::TextDisabled("| %s", tr("Wheel: zoom, drag: pan, double-click: reset"));

    // Taken before the button, which moves the cursor on. The button claims the mouse, so that a
    // drag pans the canvas instead of moving the popup.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##radiant_canvas", ImVec2(static_cast<float>(kRadiantCanvasWidth),
                                                      static_cast<float>(kRadiantCanvasHeight)));
    HandleCanvasInput(state, origin);
    DrawCanvas(state, origin);

    if (ImGui::Button(tr("Close")) || IsPageKeyPressed(PageKey::Escape)) {
        // The rest of the frame still runs and EndPopup is still needed. The next opening starts
        // with the default view, while the check boxes keep their settings.
        ImGui::CloseCurrentPopup();
        ResetView(state);
    }
    ImGui::SameLine();
    // The canvas is already drawn at this point, so the reset shows in the next frame.
    if (ImGui::Button(tr("Reset View"))) ResetView(state);
    ImGui::EndPopup();
}
