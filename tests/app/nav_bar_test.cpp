// The navigation bar's layout: what gives way when the bar is narrow, and,
// drawn in a Dear ImGui context without a window at every font scale the
// program takes and widths from the window's least (1024) up, nothing drawn
// over anything else.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "tests/support/headless_imgui.h"

namespace {

// Widths of about the program's font at scale 1.2.
NavBarWidths Measured() {
    NavBarWidths widths;
    widths.start = 19.0f;
    widths.title = 160.0f;
    widths.version = 80.0f;
    widths.words = 900.0f;
    widths.icons = 380.0f;
    widths.info = 80.0f;
    widths.clock = 100.0f;
    widths.gap = 19.0f;
    return widths;
}

TEST(NavBar, WhatGivesWayFirstWhenNarrow) {
    struct Case {
        const char* name;
        float width;
        NavBarParts parts;
    };
    const Case cases[] = {
        {"everything", 1400.0f, {true, true, true, true, true}},
        {"no version", 1300.0f, {true, false, true, true, true}},
        {"no title", 1200.0f, {false, false, true, true, true}},
        {"icons with the title", 1024.0f, {true, true, false, true, true}},
        {"icons alone", 700.0f, {false, false, false, true, true}},
        {"no clock", 600.0f, {false, false, false, true, false}},
        {"the buttons alone", 420.0f, {false, false, false, false, false}},
        {"narrower than the buttons", 100.0f, {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NavBarParts parts = FitNavBar(Measured(), c.width);
        EXPECT_EQ(parts.title, c.parts.title);
        EXPECT_EQ(parts.version, c.parts.version);
        EXPECT_EQ(parts.words, c.parts.words);
        EXPECT_EQ(parts.info, c.parts.info);
        EXPECT_EQ(parts.clock, c.parts.clock);
    }
    // A wider bar never shows less.
    float last = 0.0f;
    for (float width = 0.0f; width < 2000.0f; width += 7.0f) {
        const float used = NavBarWidth(Measured(), FitNavBar(Measured(), width));
        EXPECT_GE(used, last) << width;
        last = used;
    }
}

// The bar drawn at a width and font scale; the x ranges of the buttons'
// labels and of what stands right of them (the camera count and clock);
// nothing when the bar's window is missing.
struct DrawnBar {
    float buttons_right = 0.0f;
    float right_left = 1e9f;
    float right_right = 0.0f;
    bool right_drawn = false;
};

DrawnBar DrawBar(float display_width, float font_scale) {
    ImGuiContext* context = tw::test::CreateHeadlessImGuiContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(display_width, 800.0f);
    io.FontGlobalScale = font_scale;
    DrawnBar bar;
    for (int frame = 0; frame < 2; ++frame) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##main", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::PopStyleVar();
        int stage = 0;
        bool about = false;
        drawNavBar(stage, about);
        ImGui::End();
        ImGui::Render();
    }
    const ImGuiWindow* navbar = nullptr;
    for (const ImGuiWindow* window : GImGui->Windows)
        if (std::string(window->Name).find("/##navbar_") != std::string::npos) navbar = window;
    if (navbar == nullptr) {
        ImGui::DestroyContext(context);
        return bar;
    }
    // Drawn in order: dot, title, version, the buttons' labels (in the text
    // colour, the current one in blue), then the count (disabled colour) and
    // the clock.
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    const ImDrawList& draw = *navbar->DrawList;
    int last_label = -1;
    for (int i = 0; i < draw.VtxBuffer.Size; ++i)
        if (draw.VtxBuffer[i].col == text) last_label = i;
    for (int i = 0; i <= last_label; ++i)
        if (draw.VtxBuffer[i].col == text)
            bar.buttons_right = std::max(bar.buttons_right, draw.VtxBuffer[i].pos.x);
    for (int i = last_label + 1; i < draw.VtxBuffer.Size; ++i) {
        bar.right_drawn = true;
        bar.right_left = std::min(bar.right_left, draw.VtxBuffer[i].pos.x);
        bar.right_right = std::max(bar.right_right, draw.VtxBuffer[i].pos.x);
    }
    ImGui::DestroyContext(context);
    return bar;
}

TEST(NavBar, NothingIsDrawnOverTheButtonsAtAnyScaleAndWidth) {
    for (const float scale : {0.75f, 1.0f, 1.2f, 1.5f, 2.0f, 3.0f, 4.0f}) {
        for (const float width : {1024.0f, 1280.0f, 1600.0f, 1920.0f, 3840.0f}) {
            SCOPED_TRACE("scale " + std::to_string(scale) + ", width " + std::to_string(width));
            const DrawnBar bar = DrawBar(width, scale);
            EXPECT_GT(bar.buttons_right, 0.0f);
            if (!bar.right_drawn) continue;
            EXPECT_LT(bar.buttons_right, bar.right_left);
            EXPECT_LE(bar.right_right, width);
        }
    }
    // Where there is room, the count and the clock are there.
    EXPECT_TRUE(DrawBar(1024.0f, 1.5f).right_drawn);
    EXPECT_TRUE(DrawBar(1920.0f, 1.0f).right_drawn);
}

}  // namespace
