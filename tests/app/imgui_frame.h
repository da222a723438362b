// A Dear ImGui context without a window or renderer: the font atlas is built
// in memory and one full-screen window is open between the constructor and
// the destructor, so widgets can be drawn and their draw lists inspected.
#pragma once

#include <imgui.h>

#include "tests/support/headless_imgui.h"

namespace tw::test {

class ImGuiFrame {
  public:
    ImGuiFrame() {
        context_ = CreateHeadlessImGuiContext();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration);
    }
    ~ImGuiFrame() {
        ImGui::End();
        ImGui::Render();
        ImGui::DestroyContext(context_);
    }
    ImGuiFrame(const ImGuiFrame&) = delete;
    ImGuiFrame& operator=(const ImGuiFrame&) = delete;

    // The bounding box of the vertices added to the window's draw list since
    // `first_vertex` (an earlier VtxBuffer.Size).
    static ImVec4 BoundsSince(int first_vertex) {
        const ImDrawList* draw = ImGui::GetWindowDrawList();
        ImVec4 box(1e9f, 1e9f, -1e9f, -1e9f);
        for (int i = first_vertex; i < draw->VtxBuffer.Size; ++i) {
            const ImVec2 p = draw->VtxBuffer[i].pos;
            box.x = p.x < box.x ? p.x : box.x;
            box.y = p.y < box.y ? p.y : box.y;
            box.z = p.x > box.z ? p.x : box.z;
            box.w = p.y > box.w ? p.y : box.w;
        }
        return box;
    }
    static int VertexCount() { return ImGui::GetWindowDrawList()->VtxBuffer.Size; }

  private:
    ImGuiContext* context_ = nullptr;
};

}  // namespace tw::test
