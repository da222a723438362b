#include "app/imgui_compat.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs `frames` frames of a window-less context, each `step` seconds long,
// with the mouse at `mouse` and the given GLFW keys held; `draw` runs inside
// a full-screen window every frame.
void RunFrames(int frames, float step, ImVec2 mouse, std::initializer_list<int> keys,
               const std::function<void(int)>& draw) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.KeyMap[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    for (int frame = 0; frame < frames; ++frame) {
        io.DeltaTime = step;
        io.MousePos = mouse;
        for (int key : keys) io.KeysDown[key] = frame > 0;  // pressed in frame 1
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration);
        draw(frame);
        ImGui::End();
        ImGui::Render();
    }
    ImGui::DestroyContext(context);
}

TEST(ImGuiCompat, LetterKeysAreReadByTheirGlfwCodes) {
    bool p = false, period = false, up = false, space = false;
    RunFrames(2, 1.0f / 60, ImVec2(-1, -1), {GLFW_KEY_P, GLFW_KEY_PERIOD, GLFW_KEY_UP},
              [&](int frame) {
                  if (frame != 1) return;
                  p = IsPageKeyPressed(PageKey::P, false);
                  period = IsPageKeyPressed(PageKey::Period, false);
                  up = IsPageKeyPressed(PageKey::Up, false);
                  space = IsPageKeyPressed(PageKey::Space, false);  // not mapped here
              });
    EXPECT_TRUE(p);
    EXPECT_TRUE(period);
    EXPECT_TRUE(up);
    EXPECT_FALSE(space);
    EXPECT_EQ(PageKeyIndex(PageKey::P), GLFW_KEY_P);
    EXPECT_EQ(PageKeyIndex(PageKey::Period), GLFW_KEY_PERIOD);
}

TEST(ImGuiCompat, HoverCountsOnlyAfterTheDelay) {
    std::vector<bool> hovered;
    // 0.1 s frames: the button is hovered from frame 1 on (Dear ImGui needs a
    // frame to see the mouse), so a 0.25 s delay is passed at frame 4.
    RunFrames(6, 0.1f, ImVec2(20, 15), {}, [&](int) {
        ImGui::SetCursorPos(ImVec2(10, 10));
        ImGui::Button("tip", ImVec2(60, 20));
        hovered.push_back(IsItemHoveredDelayed(0.25f));
    });
    EXPECT_EQ(hovered, (std::vector<bool>{false, false, false, false, true, true}));
}

}  // namespace
