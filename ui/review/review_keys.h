// The keys the review pages answer, for Dear ImGui 1.86, whose key state is
// indexed by the window back end's key codes: the named keys through
// ImGui's key map, P and the period by their GLFW codes. GUI thread only.
#pragma once

#include <GLFW/glfw3.h>
#include <imgui.h>

// A press of a named key (arrows, Space, Delete, Enter, Escape), with repeat.
inline bool NamedKeyPressed(ImGuiKey key, bool repeat = true) {
    const int index = ImGui::GetKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index, repeat);
}
inline bool PKeyPressed() {
    return ImGui::IsKeyPressed(GLFW_KEY_P, true);
}
inline bool PeriodKeyPressed() {
    return ImGui::IsKeyPressed(GLFW_KEY_PERIOD, true);
}
