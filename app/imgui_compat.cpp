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
    static ImGuiID hovered_id = 0;
    static double hovered_since = 0;
    if (!ImGui::IsItemHovered(flags)) {
        if (hovered_id == ImGui::GetItemID()) hovered_id = 0;
        return false;
    }
    const ImGuiID id = ImGui::GetItemID();
    if (id != hovered_id) {
        hovered_id = id;
        hovered_since = ImGui::GetTime();
    }
    return ImGui::GetTime() - hovered_since >= seconds;
}
