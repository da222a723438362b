#include "imgui_compat.h"

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

int PageKeyIndex(PageKey key) {
    switch (key) {
        case PageKey::Up:
            return ImGui::GetKeyIndex(ImGuiKey_UpArrow);
        case PageKey::Down:
            return ImGui::GetKeyIndex(ImGuiKey_DownArrow);
        case PageKey::Left:
            return ImGui::GetKeyIndex(ImGuiKey_LeftArrow);
        case PageKey::Right:
            return ImGui::GetKeyIndex(ImGuiKey_RightArrow);
        case PageKey::Space:
            return ImGui::GetKeyIndex(ImGuiKey_Space);
        case PageKey::Delete:
            return ImGui::GetKeyIndex(ImGuiKey_Delete);
        case PageKey::Escape:
            return ImGui::GetKeyIndex(ImGuiKey_Escape);
        case PageKey::Enter:
            return ImGui::GetKeyIndex(ImGuiKey_Enter);
        case PageKey::P:
            return GLFW_KEY_P;
        case PageKey::Period:
            return GLFW_KEY_PERIOD;
    }
    return -1;
}

bool IsPageKeyPressed(PageKey key, bool repeat) {
    const int index = PageKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index, repeat);
}

bool IsShiftDown() {
    return ImGui::GetIO().KeyShift;
}
bool IsCtrlDown() {
    return ImGui::GetIO().KeyCtrl;
}

bool IsItemHoveredDelayed(float seconds, ImGuiHoveredFlags flags) {
    // One item can be hovered at a time, so one timer serves every caller.
    // Plain text (a row label) has no id, so the item is told apart by its
    // rectangle as well; a hover that was not seen in the previous frame
    // (the mouse left, or the item was not drawn) starts the timer afresh.
    struct HoveredItem {
        ImGuiID id = 0;
        ImRect rect;
        int last_frame = -1;
        double since = 0;
    };
    static HoveredItem hovered;
    if (!ImGui::IsItemHovered(flags)) return false;
    const ImGuiID id = ImGui::GetItemID();
    const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const int frame = ImGui::GetFrameCount();
    const bool same_item = id == hovered.id && rect.Min.x == hovered.rect.Min.x &&
                           rect.Min.y == hovered.rect.Min.y && rect.Max.x == hovered.rect.Max.x &&
                           rect.Max.y == hovered.rect.Max.y;
    const bool unbroken = hovered.last_frame == frame || hovered.last_frame == frame - 1;
    if (!same_item || !unbroken) {
        hovered.id = id;
        hovered.rect = rect;
        hovered.since = ImGui::GetTime();
    }
    hovered.last_frame = frame;
    return ImGui::GetTime() - hovered.since >= seconds;
}
