// Drawing a page without a window and reading back what it drew: a page is
// drawn frame after frame in a headless Dear ImGui context, with a way to
// press a widget by its label, to open a collapsing section and to visit
// every tab; the text of each frame is read back from the glyph quads of its
// draw lists, so widgets, popups, plots and the pages' own draw-list texts
// all count. Header only, for the page tests.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>
#include <implot.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/headless_imgui.h"

namespace tw::test {

// One line of drawn text and the height of its baseline, in pixels from the
// top of the display.
struct DrawnLine {
    float baseline = 0.0f;
    std::string text;
};

// The lines of text in one draw list, read back from its glyph quads: a
// quad whose three first corners carry a glyph's texture corners is that
// glyph. A glyph that does not start where the one before it ended (a blank,
// another item) starts a new word; a new height starts a new line. Glyphs
// the atlas lacks (Chinese, icons) are drawn as the fallback glyph and are
// no letters.
inline std::vector<DrawnLine> DrawnLinesWhereOf(const ImDrawList& list) {
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    std::map<std::pair<float, float>, const ImFontGlyph*> by_corner;
    for (const ImFontGlyph& glyph : font->Glyphs) by_corner[{glyph.U0, glyph.V0}] = &glyph;
    std::vector<DrawnLine> lines;
    const ImVector<ImDrawVert>& v = list.VtxBuffer;
    std::string line;
    float line_y = -1.0f;
    float pen = -1.0f;
    for (int i = 0; i + 3 < v.Size; ++i) {
        const auto found = by_corner.find({v[i].uv.x, v[i].uv.y});
        if (found == by_corner.end()) continue;
        const ImFontGlyph& g = *found->second;
        if (v[i + 1].uv.x != g.U1 || v[i + 2].uv.y != g.V1) continue;
        const float scale = g.X1 > g.X0 ? (v[i + 1].pos.x - v[i].pos.x) / (g.X1 - g.X0) : 1.0f;
        const float origin = v[i].pos.x - g.X0 * scale;
        const float baseline = v[i].pos.y - g.Y0 * scale;
        if (std::fabs(baseline - line_y) > 0.5f) {
            if (!line.empty()) lines.push_back({line_y, line});
            line.clear();
            line_y = baseline;
        } else if (std::fabs(origin - pen) > 0.5f) {
            line += ' ';
        }
        line += g.Codepoint < 0x80 ? static_cast<char>(g.Codepoint) : '?';
        pen = origin + g.AdvanceX * scale;
        i += 3;
    }
    if (!line.empty()) lines.push_back({line_y, line});
    return lines;
}

// The texts of DrawnLinesWhereOf.
inline std::vector<std::string> DrawnLinesOf(const ImDrawList& list) {
    std::vector<std::string> lines;
    for (DrawnLine& line : DrawnLinesWhereOf(list)) lines.push_back(std::move(line.text));
    return lines;
}

// The lines of text drawn in the last rendered frame, draw list after draw
// list, so that widgets, popups, plots and the pages' own draw-list texts
// all count.
inline std::vector<DrawnLine> DrawnLinesWhere() {
    std::vector<DrawnLine> lines;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
        std::vector<DrawnLine> list = DrawnLinesWhereOf(*data->CmdLists[l]);
        lines.insert(lines.end(), std::make_move_iterator(list.begin()),
                     std::make_move_iterator(list.end()));
    }
    return lines;
}

// The texts of DrawnLinesWhere.
inline std::vector<std::string> DrawnLines() {
    std::vector<std::string> lines;
    for (DrawnLine& line : DrawnLinesWhere()) lines.push_back(std::move(line.text));
    return lines;
}

// Whether a line drawn in the last rendered frame holds `text`.
inline bool Drew(const std::string& text) {
    for (const std::string& line : DrawnLines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A page drawn frame after frame, with the text each recorded frame drew,
// a way to press a widget by its label, and a visit of every tab.
class PageDriver {
  public:
    // The window's size: tall by default, so that nothing is clipped away
    // unrendered.
    explicit PageDriver(ImVec2 display = ImVec2(1280, 3200)) {
        ImGui::GetIO().DisplaySize = display;
        plot_ = ImPlot::CreateContext();
    }
    ~PageDriver() { ImPlot::DestroyContext(plot_); }

    // Presses the widget `label` of the window whose name holds `window` in
    // the next frame (as keyboard activation would).
    void Press(const std::string& window, const std::string& label) {
        press_window_ = window;
        press_label_ = label;
    }
    // Opens the collapsing header or tree node `label` of that window.
    static void Open(const std::string& window, const std::string& label) {
        if (ImGuiWindow* found = FindWindow(window))
            found->StateStorage.SetInt(ImHashStr(label.c_str(), 0, found->ID), 1);
    }

    // One frame of `draw`; the text it drew is added to the page's text
    // unless `record` is off (a first frame, whose layout has not settled:
    // tables fit their columns, and text cut short there would show word
    // fragments).
    void Frame(const std::function<void()>& draw, bool record = true) {
        imgui_.Frame([&] {
            if (!press_label_.empty()) {
                if (ImGuiWindow* found = FindWindow(press_window_)) {
                    const ImGuiID id = ImHashStr(press_label_.c_str(), 0, found->ID);
                    GImGui->NavActivateId = GImGui->NavActivateDownId =
                        GImGui->NavActivatePressedId = id;
                }
                press_label_.clear();
            }
            draw();
        });
        if (!record) return;
        for (const std::string& line : DrawnLines()) text_ += line + "\n";
    }

    // Frames until every tab of every tab bar shown has been shown once.
    void VisitTabs(const std::function<void()>& draw) {
        std::set<ImGuiID> seen;
        for (int frame = 0; frame < 80; ++frame) {
            Frame(draw, false);  // a new tab's content settles in its second frame
            Frame(draw);
            ImGuiContext& g = *GImGui;
            bool moved = false;
            for (int i = 0; i < g.TabBars.GetMapSize() && !moved; ++i) {
                ImGuiTabBar* bar = g.TabBars.TryGetMapData(i);
                if (bar == nullptr || bar->PrevFrameVisible < g.FrameCount - 1) continue;
                seen.insert(bar->SelectedTabId);
                for (const ImGuiTabItem& tab : bar->Tabs) {
                    if (seen.count(tab.ID) != 0) continue;
                    bar->NextSelectedTabId = tab.ID;
                    seen.insert(tab.ID);
                    moved = true;
                    break;
                }
            }
            if (!moved) return;
        }
    }

    const std::string& Text() const { return text_; }

  private:
    static ImGuiWindow* FindWindow(const std::string& part) {
        ImGuiWindow* latest = nullptr;
        for (ImGuiWindow* window : GImGui->Windows) {
            if (std::string(window->Name).find(part) == std::string::npos) continue;
            if (latest == nullptr || window->LastFrameActive > latest->LastFrameActive)
                latest = window;
        }
        return latest;
    }

    HeadlessImGui imgui_;
    ImPlotContext* plot_ = nullptr;
    std::string text_;
    std::string press_window_;
    std::string press_label_;
};

}  // namespace tw::test
