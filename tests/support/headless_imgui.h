// Dear ImGui without a window or renderer: a context whose font atlas is
// built in memory, and HeadlessImGui, in which a page's draw function runs
// frame after frame with a little input: typing into a field of the camera
// settings editor found by its widget id, and a click far from every widget
// to leave it. Header only; the test links Dear ImGui.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <string>

namespace tw::test {

// A new current context of 1280 × 800 at 60 frames a second, without an ini
// file, its font atlas built.
inline ImGuiContext* CreateHeadlessImGuiContext() {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    return context;
}

class HeadlessImGui {
  public:
    HeadlessImGui() : context_(CreateHeadlessImGuiContext()) {}
    ~HeadlessImGui() { ImGui::DestroyContext(context_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    // One frame: `draw` runs inside a full-screen window "##test".
    void Frame(const std::function<void()>& draw) {
        ImGui::NewFrame();
        if (activate_ != 0) {
            GImGui->NavActivateInputId = activate_;
            activate_ = 0;
        }
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration);
        draw();
        ImGui::End();
        ImGui::Render();
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = false;
    }

    // The content area of the camera settings editor drawn last (a page may
    // have drawn another record's editor before); null before any.
    static ImGuiWindow* EditorContentWindow() {
        ImGuiWindow* latest = nullptr;
        for (ImGuiWindow* window : GImGui->Windows) {
            if (std::strstr(window->Name, "/##cfg_content_") == nullptr) continue;
            if (latest == nullptr || window->LastFrameActive > latest->LastFrameActive)
                latest = window;
        }
        return latest;
    }
    // The id of a widget drawn in the camera settings editor's table.
    static ImGuiID EditorWidgetId(const char* widget) {
        const ImGuiWindow* window = EditorContentWindow();
        if (window == nullptr) return 0;
        const ImGuiID table = ImHashStr("##cam_cfg", 0, window->ID);
        return ImHashStr(widget, 0, table);
    }

    // Activates the editor's text field `widget` in the next frame (its
    // text then selected whole), as keyboard navigation would.
    void Activate(const char* widget) { activate_ = EditorWidgetId(widget); }
    static bool IsActive(const char* widget) {
        return GImGui->ActiveId != 0 && GImGui->ActiveId == EditorWidgetId(widget);
    }
    // Characters typed in the next frame.
    static void Type(const char* text) { ImGui::GetIO().AddInputCharactersUTF8(text); }
    // A left click in the bottom-right corner, away from every widget, in
    // the next frame.
    static void ClickAway() {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(io.DisplaySize.x - 2, io.DisplaySize.y - 2);
        io.MouseDown[0] = true;
    }

  private:
    ImGuiContext* context_ = nullptr;
    ImGuiID activate_ = 0;
};

}  // namespace tw::test
