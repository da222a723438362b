/*
 * Draws small widgets inside an ImGuiFrame and checks the result: the size a badge returns, and
 * the vertex counts and bounds of progress bars and a sidebar row. The drawing tests note the
 * cursor and the vertex count first, call the widget, then measure only the vertices added since,
 * so the order of these steps matters. Expected positions come from the text metrics and content
 * region of the same frame.
 */
#include "app/widgets.h"

#include <gtest/gtest.h>

#include "tests/app/imgui_frame.h"

namespace {

using tw::test::ImGuiFrame;

TEST(Widgets, BadgeIsTheTextPlusItsMargins) {
    ImGuiFrame frame;
    const float f = ImGui::GetFontSize();
    const ImVec2 text = ImGui::CalcTextSize("Detecting");
    const ImVec2 size = RenderBadge("Detecting", kAccentBlue, IM_COL32_WHITE);
    // The margins scale with the font, both sides counted together: a 10 px font adds 11 px across
    // and 4 px down.
    EXPECT_FLOAT_EQ(size.x, text.x + 1.1f * f);
    EXPECT_FLOAT_EQ(size.y, text.y + 0.4f * f);
}

TEST(Widgets, ProgressBarFillIsClampedToTheTrack) {
    struct Case {
        const char* name;
        float fraction;
        float width;
        float expected_fill;  // pixels; 0 draws the track only
    };
    const Case cases[] = {
        {"negative fraction draws the track only", -0.5f, 200, 0},
        {"half", 0.5f, 200, 100},
        {"above one fills the width", 1.7f, 200, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImGuiFrame frame;
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const int before_track = ImGuiFrame::VertexCount();
        // A rectangle drawn by hand shows how many vertices a track takes, so the test holds no
        // fixed number that would depend on how ImGui rounds corners.
        ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + c.width, p.y + 4),
                                                  IM_COL32(30, 48, 80, 255), 2.0f);
        const int track_vertices = ImGuiFrame::VertexCount() - before_track;
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + 20));
        const ImVec2 q = ImGui::GetCursorScreenPos();
        const int before = ImGuiFrame::VertexCount();
        ThinProgressBar(c.fraction, c.width);
        const int drawn = ImGuiFrame::VertexCount() - before;
        if (c.expected_fill == 0) {
            // Even an empty fill rectangle would add vertices and fail here.
            EXPECT_EQ(drawn, track_vertices);
            continue;
        }
        // The fill is the second rectangle; its right edge is the fill length.
        const ImVec4 fill = ImGuiFrame::BoundsSince(before + track_vertices);
        EXPECT_NEAR(fill.z - q.x, c.expected_fill, 1.0f);  // anti-aliased fringe
    }
}

TEST(Widgets, ProgressBarSpansTheAvailableWidthWhenAskedTo) {
    ImGuiFrame frame;
    const float available = ImGui::GetContentRegionAvail().x;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const int before = ImGuiFrame::VertexCount();
    // A negative width asks for the rest of the content region; at fraction 1 the fill ends where
    // the track does, so both can be measured as one box.
    ThinProgressBar(1.0f, -1.0f);
    const ImVec4 box = ImGuiFrame::BoundsSince(before);
    EXPECT_NEAR(box.z - p.x, available, 1.0f);
}

TEST(Widgets, SidebarRowPutsTheCountTwentyFourPixelsFromTheRightEdge) {
    ImGuiFrame frame;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float right = min.x + ImGui::GetContentRegionAvail().x;
    const float count_width = ImGui::CalcTextSize("12345").x;
    const int before = ImGuiFrame::VertexCount();
    SidebarCamRow("cam1", "Roof", false, true, 12345);
    // The count is the last text drawn: its glyphs end within a pixel of its
    // advance, which ends 24 px in from the row's right edge.
    const ImVec4 count = ImGuiFrame::BoundsSince(ImGuiFrame::VertexCount() - 5 * 4);
    EXPECT_NEAR(count.z, right - 24, 1.5f);
    EXPECT_NEAR(count.x, right - 24 - count_width, 1.5f);
    EXPECT_GT(ImGuiFrame::VertexCount(), before);
}

}  // namespace
