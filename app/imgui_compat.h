// What the pages need of Dear ImGui beyond what version 1.86 (Debian 12's)
// offers by name: the keys the meteor lists answer, including P and the
// period, which 1.86 only knows by the GLFW back end's key codes, and a
// hover that counts only after a delay (1.86 has no delayed-hover flag).
// Texture names become ImTextureID (void* in 1.86) through TextureId in
// app/widgets.h. 1.86 has no docking; child windows that should join the
// parent's keyboard navigation pass ImGuiWindowFlags_NavFlattened to
// BeginChild.
//
// Threading: GUI thread, inside a frame.
#pragma once

#include <imgui.h>

// The keys the pages answer.
enum class PageKey {
    Up,
    Down,
    Left,
    Right,
    Space,
    Delete,
    Escape,
    Enter,
    P,       // play / pause
    Period,  // next frame
};

// The key's index in Dear ImGui's key array (the GLFW key code).
int PageKeyIndex(PageKey key);
// Pressed this frame; with `repeat`, also at the key-repeat rate.
bool IsPageKeyPressed(PageKey key, bool repeat = true);
// Shift or Ctrl held this frame.
bool IsShiftDown();
bool IsCtrlDown();

// The delay after which a hover counts (Dear ImGui's "normal" delay).
inline constexpr float kHoverDelaySeconds = 0.30f;

// The last item is hovered and has been, without a break, for at least
// `seconds`; `flags` as for IsItemHovered (AllowWhenDisabled works in 1.86).
// An item is known by its id and its rectangle, so plain text, which has no
// id, works too.
bool IsItemHoveredDelayed(float seconds = kHoverDelaySeconds, ImGuiHoveredFlags flags = 0);
