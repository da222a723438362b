/*
 * Draws small Dear ImGui widgets into the current window and uploads RGB images to OpenGL
 * textures. Badges, dots and bars are painted straight into the draw list at the cursor and then
 * reserve their room with a dummy item. Buttons and cards push colours, fonts or scales around
 * ordinary items and must take off the same number again. The texture upload remembers the sizes
 * of the textures it made and needs a current GL context.
 */
#include "widgets.h"

#include <GL/gl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct ButtonColours {
    ImVec4 button;
    ImVec4 hovered;
    ImVec4 active;
    const ImVec4* border;  // null: the style's
    const ImVec4* text;    // null: the style's
};

ImVec4 WithAlpha(ImVec4 colour, float alpha) {
    colour.w = alpha;
    return colour;
}

bool StyledButton(const char* label, const ImVec2& size, const ButtonColours& colours) {
    // Counts the pushes, because PopStyleColor must remove exactly as many: 3 without border and
    // text colours, 5 with both.
    int pushed = 3;
    ImGui::PushStyleColor(ImGuiCol_Button, colours.button);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colours.hovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, colours.active);
    if (colours.border) {
        ImGui::PushStyleColor(ImGuiCol_Border, *colours.border);
        ++pushed;
    }
    if (colours.text) {
        ImGui::PushStyleColor(ImGuiCol_Text, *colours.text);
        ++pushed;
    }
    const bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor(pushed);
    return clicked;
}

const ImVec4 kAccent{0.231f, 0.510f, 0.965f, 1.0f};
const ImVec4 kDanger{0.937f, 0.267f, 0.267f, 1.0f};
constexpr ImU32 kCountBlue = IM_COL32(147, 197, 253, 255);
constexpr ImU32 kRowSelected = IM_COL32(82, 125, 208, 30);
constexpr ImU32 kRowHovered = IM_COL32(82, 125, 208, 15);
constexpr ImU32 kRowOfflineDot = IM_COL32(100, 116, 139, 200);
constexpr ImU32 kProgressTrack = IM_COL32(30, 48, 80, 255);
constexpr float kProgressHeight = 4.0f;

// GL texture name → size of the texture made for it. Kept for the program's
// life; names not in it were not made here.
std::unordered_map<unsigned int, std::pair<int, int>>& TextureSizes() {
    // Built at the first call and not locked, so the calls of UpdateTexture must not overlap.
    static std::unordered_map<unsigned int, std::pair<int, int>> tex_sizes;
    return tex_sizes;
}

}  // namespace

// While this is null, the stat card enlarges the current font instead.
ImFont* g_large_figures_font = nullptr;

// Every measure follows the font. At 20 px the margins are 11 and 4, so a text of 60 by 20 gives a
// badge of 82 by 28 with a corner radius of 14, half its height, which makes the ends round.
ImVec2 RenderBadge(const char* text, ImU32 fill, ImU32 text_colour) {
    const float f = ImGui::GetFontSize();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 margin(0.55f * f, 0.2f * f);
    const ImVec2 text_size = ImGui::CalcTextSize(text);
    const ImVec2 size(text_size.x + 2 * margin.x, text_size.y + 2 * margin.y);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), fill, size.y * 0.5f);
    draw->AddText(ImVec2(p.x + margin.x, p.y + margin.y), text_colour, text);
    // Drawing into the draw list does not move the cursor; without this item the next widget would
    // lie on top of the badge.
    ImGui::Dummy(size);
    return size;
}

void RenderDot(bool active) {
    const float f = ImGui::GetFontSize();
    const float r = 0.28f * f;
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    // Centred at half the font height, so the dot lines up with text on the same line: at 20 px
    // the radius is 5.6 and the centre lies 10 below the top.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(cursor.x + r, cursor.y + 0.5f * f), r,
                                                active ? kActiveGreen : kOfflineSlate);
    ImGui::Dummy(ImVec2(2 * r, f));
}

void RenderStatCard(const char* label, const char* value, float width, float height,
                    float value_scale) {
    const float f = ImGui::GetFontSize();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kCardBackground);
    // The label is also the child's ID, so cards in the same window need different labels.
    ImGui::BeginChild(label, ImVec2(width, height), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The value in the large figures' font, scaled only by what separates
    // its size from the one asked for (1 at the cards' own scale).
    ImFont* figures = g_large_figures_font;
    // Font and scale are set twice, here to measure the value and below to draw it, because
    // centring needs both text sizes before anything is drawn. In between they are put back so
    // that the label is measured in its own font.
    if (figures != nullptr) ImGui::PushFont(figures);
    // With a value scale of 2, a current font of 16 px and a figures font of 32 px this gives 1,
    // so the glyphs are drawn at their own size and not stretched.
    const float font_scale = figures != nullptr ? value_scale * f / figures->FontSize : value_scale;
    ImGui::SetWindowFontScale(font_scale);
    const ImVec2 value_size = ImGui::CalcTextSize(value);
    ImGui::SetWindowFontScale(1.0f);
    if (figures != nullptr) ImGui::PopFont();
    const float vw = value_size.x;
    const float vh = value_size.y;
    const ImVec2 label_size = ImGui::CalcTextSize(label);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float padding_x = ImGui::GetStyle().WindowPadding.x;
    // Centres value, gap and label as one block. With 100 px available, a 20 px font, a value 40
    // high and a label 20 high, the offset is (100 - 66) / 2 = 17. In a card too low for the block
    // it is negative and skipped, so the text starts at the top.
    const float offset = (avail.y - (0.3f * f + vh + label_size.y)) * 0.5f;
    if (offset > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
    // The available width excludes the padding, but the cursor position counts from the window's
    // edge, hence the added padding.
    ImGui::SetCursorPosX((avail.x - vw) * 0.5f + padding_x);
    if (figures != nullptr) ImGui::PushFont(figures);
    ImGui::SetWindowFontScale(font_scale);
    // Passed through "%s" so that a percent sign in the value is not read as a format.
    ImGui::TextColored(kValueBlue, "%s", value);
    ImGui::SetWindowFontScale(1.0f);
    if (figures != nullptr) ImGui::PopFont();
    ImGui::SetCursorPosX((avail.x - label_size.x) * 0.5f + padding_x);
    ImGui::TextDisabled("%s", label);
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

void RenderInfoRow(const char* id, const char* label, const char* value, const ImVec4& colour) {
    const float f = ImGui::GetFontSize();
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kCardBackground);
    // A child without a border gets no padding by default; the row keeps it,
    // so the label is inset and the value's right edge meets the padding.
    ImGui::BeginChild(id, ImVec2(ImGui::GetContentRegionAvail().x, 3.2f * f), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_AlwaysUseWindowPadding);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float half = avail.y * 0.5f;
    // Offset that centres the label in the row: 40 px available and a 20 px font give 20 - 10 =
    // 10.
    const float first_offset = half - 0.5f * f;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + first_offset);
    ImGui::TextDisabled("%s", label);
    ImGui::SameLine();
    ImGui::SetWindowFontScale(1.2f);
    const ImVec2 value_size = ImGui::CalcTextSize(value);
    // SameLine goes back to the label's top, which is already `first_offset` down, so that much is
    // taken off again. In the same example a value 24 high moves by 20 - 12 - 10 = -2: it starts 2
    // px above the label and both share one centre line.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (half - 0.5f * value_size.y) - first_offset);
    // Right-aligns the value: 300 px available, a value 50 wide and a padding of 8 put it at 258,
    // ending at 308, where the right padding begins.
    ImGui::SetCursorPosX(avail.x - value_size.x + ImGui::GetStyle().WindowPadding.x);
    ImGui::TextColored(colour, "%s", value);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

void HoverTooltip(const char* text) {
    // Asks about the item submitted last, so the call must directly follow the widget it explains.
    // The flag lets a disabled widget show its tooltip too.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(kTooltipWrapEm * ImGui::GetFontSize());
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

bool PrimaryButton(const char* label, const ImVec2& size) {
    static const ImVec4 kWhite{1, 1, 1, 1};
    return StyledButton(
        label, size,
        {kAccent, WithAlpha(kAccent, 0.85f), WithAlpha(kAccent, 0.70f), nullptr, &kWhite});
}

bool OutlineButton(const char* label, const ImVec2& size) {
    static const ImVec4 kBorder = WithAlpha(kAccent, 0.70f);
    return StyledButton(label, size,
                        {WithAlpha(kAccent, 0.10f), WithAlpha(kAccent, 0.22f),
                         WithAlpha(kAccent, 0.38f), &kBorder, nullptr});
}

bool DangerButton(const char* label, const ImVec2& size) {
    static const ImVec4 kBorder = WithAlpha(kDanger, 0.55f);
    return StyledButton(label, size,
                        {WithAlpha(kDanger, 0.15f), WithAlpha(kDanger, 0.30f),
                         WithAlpha(kDanger, 0.50f), &kBorder, &kDanger});
}

void SectionLabel(const char* text) {
    ImGui::TextDisabled("%s", text);
}

void FormLabel(const char* text) {
    ImGui::TextDisabled("%s", text);
    // Takes back part of the spacing ImGui adds after an item, drawing the label closer to its
    // field: a spacing of 10 leaves 6.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 0.4f * ImGui::GetStyle().ItemSpacing.y);
}

bool SidebarCamRow(const char* id, const char* name, bool selected, bool online, int count) {
    return SidebarCamRow(id, name, selected, online ? kActiveGreen : kRowOfflineDot, count);
}

bool SidebarCamRow(const char* id, const char* name, bool selected, ImU32 dot, int count,
                   const char* note) {
    const float f = ImGui::GetFontSize();
    const float h = 3.2f * f;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 max(min.x + width, min.y + h);
    // Tested by hand because the background must be painted before the Selectable exists: the draw
    // list paints in the order of the calls, and the texts added later must lie on top.
    const bool hovered = ImGui::IsMouseHoveringRect(min, max, true);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (selected) {
        draw->AddRectFilled(min, max, kRowSelected, 4.0f);
        draw->AddRectFilled(min, ImVec2(min.x + 2, max.y), kAccentBlue);
    } else if (hovered) {
        draw->AddRectFilled(min, max, kRowHovered, 4.0f);
    }

    // Each row uses the same label "##row", so only `id` tells the rows apart; two rows with one
    // id in a window would clash.
    ImGui::PushID(id);
    const bool clicked = ImGui::Selectable("##row", selected, 0, ImVec2(width, h));
    ImGui::PopID();

    const float x0 = min.x + 8;
    const bool noted = note != nullptr && note[0] != '\0';
    // With a note, the name and the note stand as one block in the middle.
    const float note_size = 0.85f * f;
    const float note_gap = 0.15f * f;
    // At a 20 px font the row is 64 high. A name alone starts 22 below the top; with a note the
    // block is 20 + 3 + 17 = 40 high, so the name starts at 12 and the note at 35.
    const float ty = min.y + (h - (noted ? f + note_gap + note_size : f)) * 0.5f;
    const float r = 0.25f * f;
    draw->AddCircleFilled(ImVec2(x0 + r, ty + 0.5f * f), r, dot);
    draw->AddText(ImVec2(x0 + 2 * r + 6, ty), ImGui::GetColorU32(ImGuiCol_Text), name);
    if (noted) {
        // Cuts a long note off 8 px before the row's right edge.
        const ImVec4 clip(min.x, min.y, max.x - 8, max.y);
        draw->AddText(ImGui::GetFont(), note_size, ImVec2(x0 + 2 * r + 6, ty + f + note_gap), dot,
                      note, nullptr, 0.0f, &clip);
    }
    // Room for the longest 32-bit number, "-2147483648", and its terminator.
    char count_text[12];
    std::snprintf(count_text, sizeof(count_text), "%d", count);
    const float count_width = ImGui::CalcTextSize(count_text).x;
    // Placed by its measured width, so counts of any length end 24 px before the right edge.
    draw->AddText(ImVec2(max.x - 24 - count_width, ty), kCountBlue, count_text);
    return clicked;
}

void ThinProgressBar(float fraction, float width) {
    // A negative width takes all that is left of the line.
    const float w = width < 0 ? ImGui::GetContentRegionAvail().x : width;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(p, ImVec2(p.x + w, p.y + kProgressHeight), kProgressTrack, 2.0f);
    // Out-of-range fractions are clamped: 0.25 of a width of 200 fills 50, 1.4 fills the whole
    // bar, and -0.2 leaves the bare track.
    const float fill = std::clamp(fraction, 0.0f, 1.0f) * w;
    if (fill > 0)
        draw->AddRectFilled(p, ImVec2(p.x + fill, p.y + kProgressHeight), kAccentBlue, 2.0f);
    ImGui::Dummy(ImVec2(w, ImGui::GetStyle().ItemSpacing.y + kProgressHeight));
}

// `texture` goes in and out: 0 asks for a new texture, and one of another size is deleted and
// replaced, so callers must go on with the name left in it. Refused input returns false before the
// texture or any GL state is touched. A stride of zero or less means rows without padding.
bool UpdateTexture(unsigned int& texture, const uint8_t* rgb, int width, int height, int stride) {
    if (width <= 0 || height <= 0 || rgb == nullptr) return false;
    const size_t row_bytes = static_cast<size_t>(width) * 3;
    if (stride > 0 && static_cast<size_t>(stride) < row_bytes) return false;

    const uint8_t* pixels = rgb;
    std::vector<uint8_t> packed;
    // Padded rows are copied together first: at width 101 a row has 303 bytes, so with a stride of
    // 304 row 2 moves from byte 608 to 606. The buffer may end with this function because GL
    // copies the pixels during the upload call.
    if (stride > 0 && static_cast<size_t>(stride) > row_bytes) {
        packed.assign(row_bytes * static_cast<size_t>(height), 0);
        for (int y = 0; y < height; ++y)
            std::memcpy(packed.data() + static_cast<size_t>(y) * row_bytes,
                        rgb + static_cast<size_t>(y) * static_cast<size_t>(stride), row_bytes);
        pixels = packed.data();
    }

    auto& sizes = TextureSizes();
    bool create = true;
    if (texture != 0) {
        const auto it = sizes.find(texture);
        if (it != sizes.end() && it->second == std::make_pair(width, height)) {
            create = false;
        } else {
            // GL may hand out a deleted name again, so its recorded size has to go with it. A name
            // with no record is deleted and replaced as well.
            if (it != sizes.end()) sizes.erase(it);
            const GLuint old = texture;
            glDeleteTextures(1, &old);
            texture = 0;
        }
    }
    if (create) {
        GLuint name = 0;
        glGenTextures(1, &name);
        texture = name;
    }

    glBindTexture(GL_TEXTURE_2D, texture);
    GLint old_alignment = 4;
    GLint old_row_length = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &old_alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &old_row_length);
    // Rows are tightly packed here. Under the default alignment of 4, GL would step 304 bytes for
    // a 303-byte row, skewing the image and reading past the end. Both settings are put back at
    // the end, since other GL code shares them.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (create) {
        // The default minifying filter expects mipmaps; as none are made, the texture would be
        // incomplete without this.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels);
        sizes[texture] = {width, height};
    } else {
        // The size is unchanged, so the existing storage is refilled rather than allocated anew.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, pixels);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, old_alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, old_row_length);
    return true;
}
