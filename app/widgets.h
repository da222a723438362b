// The shared widgets that give every page one look (badge, status dot,
// statistic card, information row, three button styles, two caption styles,
// the sidebar's camera row, a thin progress bar) and UpdateTexture, the one
// path from pixels to an OpenGL texture that Dear ImGui can draw.
//
// Threading: GUI thread only, inside a frame, drawing into the current
// window. UpdateTexture needs the window's OpenGL context current.
// Units: F is the current font size (ImGui::GetFontSize()), so every size
// scales with the display scale. Packed colours are draw-list colours
// IM_COL32(r, g, b, a) with 0..255 channels; ImVec4 colours are style colours
// with 0..1 channels. A button size of (0, 0) is the label's natural size.
#pragma once

#include <imgui.h>

#include <cstdint>

// Status colours of the pages (packed).
inline constexpr ImU32 kActiveGreen = IM_COL32(16, 185, 129, 255);
inline constexpr ImU32 kOfflineSlate = IM_COL32(100, 116, 139, 255);
inline constexpr ImU32 kOfflineText = IM_COL32(148, 163, 184, 255);
inline constexpr ImU32 kAccentBlue = IM_COL32(59, 130, 246, 255);
// The background of cards, information rows and the settings cards.
inline const ImVec4 kCardBackground{0.082f, 0.125f, 0.208f, 1.0f};
// Values and titles drawn in the light accent blue.
inline const ImVec4 kValueBlue{0.576f, 0.773f, 0.988f, 1.0f};

// A pill with the text inside, margins (0.55 F, 0.2 F); returns its size
// (the text size plus (1.1 F, 0.4 F)).
ImVec2 RenderBadge(const char* text, ImU32 fill, ImU32 text_colour);

// A dot of radius 0.28 F, green when active, slate otherwise.
void RenderDot(bool active);

// The font of large figures (the cards' values), rasterised at
// kStatValueScale times the text font so that they stay sharp; null when the
// window has none, and the text font is scaled up instead. Set by the window
// whenever it builds its fonts.
extern ImFont* g_large_figures_font;
// The value scale of the statistics page's cards.
inline constexpr float kStatValueScale = 10.0f;

// A bordered card (child window named by `label`) with the value centred
// above the label; the value is drawn at `value_scale` times the font size,
// from g_large_figures_font when there is one.
void RenderStatCard(const char* label, const char* value, float width, float height,
                    float value_scale);

// A full-width row of height 3.2 F: the label on the left in the disabled
// colour, the value right-aligned at 1.2 times the font size in `colour`.
void RenderInfoRow(const char* id, const char* label, const char* value, const ImVec4& colour);

// Where a tooltip's text wraps, in font sizes: a sentence of help reads as a
// short paragraph, not one line across the window.
inline constexpr float kTooltipWrapEm = 32.0f;

// `text` as the tooltip of the item just drawn while the mouse is over it,
// disabled or not: what an icon-only button does, a path cut short, what a
// field is for. Wrapped at kTooltipWrapEm.
void HoverTooltip(const char* text);

// Filled accent button with white text.
bool PrimaryButton(const char* label, const ImVec2& size = ImVec2(0, 0));
// Faint accent fill with an accent border.
bool OutlineButton(const char* label, const ImVec2& size = ImVec2(0, 0));
// Faint red fill with red text and border.
bool DangerButton(const char* label, const ImVec2& size = ImVec2(0, 0));

// A caption in the disabled text colour.
void SectionLabel(const char* text);
// A caption that pulls the field below up by 0.4 × item spacing.
void FormLabel(const char* text);

// One camera of the sidebar: a row of height 3.2 F with a status dot, the
// name and the count right-aligned 24 px in from the row's right edge.
// Returns true when the row was clicked. The dot is green when online, slate
// otherwise, or of the colour given. A `note` that is not empty is drawn
// smaller under the name in the dot's colour, clipped to the row.
bool SidebarCamRow(const char* id, const char* name, bool selected, bool online, int count);
bool SidebarCamRow(const char* id, const char* name, bool selected, ImU32 dot, int count,
                   const char* note = nullptr);

// A 4 px bar of `width` (negative: the available width) filled by the
// fraction, clamped to 0..1.
void ThinProgressBar(float fraction, float width = -1.0f);

// Uploads 8-bit RGB pixels (3 bytes per pixel, R G B) into `texture`, a GL
// texture name or 0. A stride of 0 or less means tightly packed rows; a
// larger stride is repacked. The texture is updated in place while its size
// stays the same; a new size, or a name this function did not make, deletes
// the texture and stores a new name in `texture` (so callers always read the
// name back). The unpack alignment and row length are restored afterwards.
// False, with nothing touched, for a width or height of 0 or less, null
// pixels or a positive stride below 3 × width.
bool UpdateTexture(unsigned int& texture, const uint8_t* rgb, int width, int height, int stride);

// The texture name as Dear ImGui 1.86 takes it (ImTextureID is void*).
inline ImTextureID TextureId(unsigned int texture) {
    return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture));
}
