#include "app/imgui_compat.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Runs `frames` frames of a window-less context, each `step` seconds long,
// with the mouse where `mouse` puts it in each frame and the given GLFW keys
// held; `draw` runs inside a full-screen window every frame.
void RunFrames(int frames, float step, const std::function<ImVec2(int)>& mouse,
               std::initializer_list<int> keys, const std::function<void(int)>& draw) {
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
        io.MousePos = mouse(frame);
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
// The same with the mouse kept still.
void RunFrames(int frames, float step, ImVec2 mouse, std::initializer_list<int> keys,
               const std::function<void(int)>& draw) {
    RunFrames(
        frames, step, [mouse](int) { return mouse; }, keys, draw);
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

// Row labels are plain text, which has no item id; each label still waits
// out the delay of its own, and so does one the mouse comes back to.
TEST(ImGuiCompat, EveryLabelWaitsOutTheDelayOfItsOwn) {
    const ImVec2 first(20, 15), second(20, 45), away(400, 300);
    struct Case {
        const char* name;
        std::vector<ImVec2> mouse;
        std::vector<bool> shown;
    };
    // 0.1 s frames and a 0.25 s delay, as above.
    const std::vector<Case> cases = {
        {"moving on to the next label",
         {first, first, first, first, first, second, second, second, second, second},
         {false, false, false, false, true, false, false, false, true, true}},
        {"leaving and coming back",
         {first, first, first, first, first, away, first, first, first, first},
         {false, false, false, false, true, false, false, false, false, true}},
        {"the first label hovered at all",
         {away, away, away, second, second, second, second},
         {false, false, false, false, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> shown;
        RunFrames(
            static_cast<int>(c.mouse.size()), 0.1f,
            [&](int frame) { return c.mouse[static_cast<std::size_t>(frame)]; }, {},
            [&](int) {
                ImGui::SetCursorPos(ImVec2(10, 10));
                ImGui::TextUnformatted("first");
                const bool on_first = IsItemHoveredDelayed(0.25f);
                ImGui::SetCursorPos(ImVec2(10, 40));
                ImGui::TextUnformatted("second");
                shown.push_back(on_first || IsItemHoveredDelayed(0.25f));
            });
        EXPECT_EQ(shown, c.shown);
    }
}

}  // namespace
