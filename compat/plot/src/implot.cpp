/*
 * Draws two-axis plots straight into the ImGui window's draw list and works out the ticks along
 * their axes. Between BeginPlot and EndPlot the setup calls only record what each axis should look
 * like; the first call that needs pixel positions runs Lock, which settles limits and layout,
 * paints the background, grid and labels and clips what follows to the data area. Plotting calls
 * then map values through each axis's AxisMap and also widen that axis's data extents. EndPlot
 * stores those extents under the plot's id, so an axis without given limits shows the range seen
 * in the frame before. The state lives in one global context, which must exist before a plot is
 * begun.
 */
#include <imgui_internal.h>
#include <implot.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <unordered_map>
#include <utility>

struct ImPlotContext;

namespace {

using ImPlotAxes::Tick;

// What a plot keeps from one frame to the next.
struct AxisMemory {
    bool fitted = false;  // the previous frame had data on this axis
    // Read only while fitted is true; EndPlot leaves them alone for an axis without data.
    double fit_min = 0, fit_max = 1;
    bool once_set = false;  // limits given with ImPlotCond_Once were taken
    double once_min = 0, once_max = 1;
};

// One axis of the plot being built: the caller's settings, the extents gathered while plotting and
// the map that Lock derives. BeginPlot starts from a fresh one, so settings have to be given again
// every frame.
struct AxisSetup {
    std::string label;
    ImPlotAxisFlags flags = 0;
    ImPlotScale scale = ImPlotScale_Linear;
    ImPlotCond limits_cond = ImPlotCond_None;
    double limit_min = 0, limit_max = 1;
    bool custom_ticks = false;
    std::vector<Tick> ticks;
    // This frame's data extents.
    bool has_data = false;
    // The extents start inverted so that the first finite value replaces both: after Extend(3)
    // alone, both are 3.
    double data_min = std::numeric_limits<double>::max();
    double data_max = std::numeric_limits<double>::lowest();
    ImPlotAxes::AxisMap map;

    // NaN and infinities are skipped because a single one would spoil the limits of the next
    // frame. An axis that only receives such values still counts as having no data.
    void Extend(double value) {
        if (!std::isfinite(value)) return;
        has_data = true;
        data_min = std::min(data_min, value);
        data_max = std::max(data_max, value);
    }
};

// The plot between BeginPlot and EndPlot. The context holds just one, which is why plots cannot
// nest.
struct PlotState {
    ImGuiID id = 0;
    std::string title;
    ImPlotFlags flags = 0;
    ImRect frame;
    ImRect area;
    AxisSetup axes[ImAxis_COUNT];
    // Set by the first Lock. Axis settings made after that no longer change the limits, layout or
    // labels of this frame.
    bool locked = false;
    // A negative alpha means that no colour is pending. Alpha 0 is a real, fully transparent
    // colour, so the test in NextLineColour is w >= 0.
    ImVec4 next_line_colour{0, 0, 0, -1};
    float next_line_weight = -1;
};

}  // namespace

struct ImPlotContext {
    ImPlotStyle style;
    // Each entry holds a colour slot and the value it had before the push, so undoing entries from
    // the back restores the style.
    std::vector<std::pair<ImPlotCol, ImVec4>> colour_stack;
    // Keyed by the ImGui id of the plot; an entry appears on the plot's first Lock and stays as
    // long as the context does.
    std::unordered_map<ImGuiID, std::array<AxisMemory, ImAxis_COUNT>> memory;
    PlotState plot;
    bool in_plot = false;
};

ImPlotStyle::ImPlotStyle() {
    Colors[ImPlotCol_Line] = ImVec4(0.30f, 0.65f, 1.00f, 1.00f);
    Colors[ImPlotCol_Fill] = ImVec4(0.30f, 0.65f, 1.00f, 0.25f);
    Colors[ImPlotCol_FrameBg] = ImVec4(0, 0, 0, 0);
    Colors[ImPlotCol_PlotBg] = ImVec4(0.04f, 0.06f, 0.11f, 1.00f);
    Colors[ImPlotCol_PlotBorder] = ImVec4(0.43f, 0.43f, 0.50f, 0.50f);
    Colors[ImPlotCol_AxisText] = ImVec4(0.80f, 0.82f, 0.86f, 1.00f);
    Colors[ImPlotCol_AxisGrid] = ImVec4(1.00f, 1.00f, 1.00f, 0.12f);
    Colors[ImPlotCol_InlayText] = ImVec4(0.90f, 0.92f, 0.95f, 1.00f);
    Colors[ImPlotCol_TitleText] = ImVec4(0.89f, 0.91f, 0.94f, 1.00f);
}

namespace {

ImPlotContext* g_context = nullptr;

ImPlotContext& Context() {
    IM_ASSERT(g_context != nullptr && "ImPlot::CreateContext() was not called");
    return *g_context;
}

// Every access to the current plot goes through this check, so setup and plotting calls outside
// BeginPlot and EndPlot stop at the assertion.
PlotState& Plot() {
    IM_ASSERT(Context().in_plot && "not between BeginPlot and EndPlot");
    return Context().plot;
}

ImU32 StyleColour(ImPlotCol index) {
    return ImGui::GetColorU32(Context().style.Colors[index]);
}

void TextLabel(ImDrawList* draw, ImVec2 pos, const std::string& text) {
    draw->AddText(pos, StyleColour(ImPlotCol_AxisText), text.c_str());
}

// Draws text turned a quarter counter-clockwise, centred on `centre`.
void VerticalText(ImDrawList* draw, ImVec2 centre, const char* text) {
    const ImVec2 size = ImGui::CalcTextSize(text);
    const int first = draw->VtxBuffer.Size;
    draw->AddText(ImVec2(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f),
                  StyleColour(ImPlotCol_AxisText), text);
    // Only the vertices that AddText has just appended are turned. An offset (dx, dy) from the
    // centre becomes (dy, -dx): a point 10 px to the right, (10, 0), moves to (0, -10), which is
    // above the centre because y grows downwards.
    for (int i = first; i < draw->VtxBuffer.Size; ++i) {
        ImVec2& p = draw->VtxBuffer[i].pos;
        const ImVec2 d(p.x - centre.x, p.y - centre.y);
        p = ImVec2(centre.x + d.y, centre.y - d.x);
    }
}

// The limits an axis shows this frame.
void ChooseLimits(AxisSetup& axis, AxisMemory& memory, double& min, double& max) {
    // These limits stay when the caller gave none and the previous frame left no data, as on a
    // plot's first frame.
    min = 0;
    max = 1;
    if (axis.limits_cond == ImPlotCond_Always) {
        min = axis.limit_min;
        max = axis.limit_max;
    } else if (axis.limits_cond == ImPlotCond_Once) {
        // Only the first limits given for this plot id are stored. Later calls with other numbers
        // are ignored, since the stored pair is what gets shown.
        if (!memory.once_set) {
            memory.once_set = true;
            memory.once_min = axis.limit_min;
            memory.once_max = axis.limit_max;
        }
        min = memory.once_min;
        max = memory.once_max;
    } else if (memory.fitted) {
        min = memory.fit_min;
        max = memory.fit_max;
    }
    // Written as a negation so that NaN limits are caught as well as equal or reversed ones. If
    // every value was 7, the axis shows 6.5 to 7.5.
    if (!(max > min)) {  // one value, or none: a unit span around it
        const double centre = std::isfinite(min) ? min : 0.0;
        min = centre - 0.5;
        max = centre + 0.5;
    }
}

// Custom ticks are returned as they were given, even those outside the limits; Lock leaves those
// out when it draws.
std::vector<Tick> GeneratedTicks(const AxisSetup& axis, double min, double max, int target) {
    if (axis.custom_ticks) return axis.ticks;
    if (axis.scale == ImPlotScale_Time)
        return ImPlotAxes::TimeTicks(min, max, target, Context().style.UseLocalTime);
    return ImPlotAxes::LinearTicks(min, max, target);
}

// Fixes the axes: limits, the data area inside the frame, then the
// background, grid and tick labels.
void Lock() {
    PlotState& plot = Plot();
    // PlotToPixels locks for every point it maps, so this early return is the usual path and must
    // stay cheap.
    if (plot.locked) return;
    plot.locked = true;
    ImPlotContext& context = Context();
    const ImPlotStyle& style = context.style;
    auto& memory = context.memory[plot.id];
    AxisSetup& x = plot.axes[ImAxis_X1];
    AxisSetup& y = plot.axes[ImAxis_Y1];
    double x_min, x_max, y_min, y_max;
    ChooseLimits(x, memory[ImAxis_X1], x_min, x_max);
    ChooseLimits(y, memory[ImAxis_Y1], y_min, y_max);

    const float line = ImGui::GetTextLineHeight();
    ImRect area(plot.frame.Min.x + style.PlotPadding.x, plot.frame.Min.y + style.PlotPadding.y,
                plot.frame.Max.x - style.PlotPadding.x, plot.frame.Max.y - style.PlotPadding.y);
    const bool title = !(plot.flags & ImPlotFlags_NoTitle) && !plot.title.empty();
    // Each text row takes one line height plus padding off the area. With 13 px text and 5 px
    // padding, x tick labels and an x title together take 36 px from the bottom. The y title also
    // costs a line height, but in width, because it is drawn turned.
    if (title) area.Min.y += line + style.LabelPadding.y;
    const bool x_labels = !(x.flags & ImPlotAxisFlags_NoTickLabels);
    const bool y_labels = !(y.flags & ImPlotAxisFlags_NoTickLabels);
    const bool x_title = !(x.flags & ImPlotAxisFlags_NoLabel) && !x.label.empty();
    const bool y_title = !(y.flags & ImPlotAxisFlags_NoLabel) && !y.label.empty();
    if (x_labels) area.Max.y -= line + style.LabelPadding.y;
    if (x_title) area.Max.y -= line + style.LabelPadding.y;
    if (y_title) area.Min.x += line + style.LabelPadding.x;

    // The y tick labels' width depends on the ticks, which depend on the
    // area's height: one estimate from the frame's height is close enough.
    const int y_target = std::max(2, static_cast<int>(area.GetHeight() / (3 * line)));
    std::vector<Tick> y_ticks = GeneratedTicks(y, y_min, y_max, y_target);
    if (y_labels) {
        float widest = 0;
        for (const Tick& tick : y_ticks)
            widest = std::max(widest, ImGui::CalcTextSize(tick.label.c_str()).x);
        area.Min.x += widest + style.LabelPadding.x;
    }
    // A small frame can be used up by its labels, which would leave a zero or negative size.
    // Keeping at least one pixel each way preserves the direction of both maps and a pixel span to
    // divide by.
    if (area.Max.x < area.Min.x + 1) area.Max.x = area.Min.x + 1;
    if (area.Max.y < area.Min.y + 1) area.Max.y = area.Min.y + 1;

    // Needs the final width and height, so it comes after the last change to the area and before
    // the maps are built from the limits.
    if (plot.flags & ImPlotFlags_Equal)
        ImPlotAxes::EqualizeAspect(x_min, x_max, area.GetWidth(), y_min, y_max, area.GetHeight());
    plot.area = area;
    x.map = {x_min, x_max, area.Min.x, area.Max.x};
    // The pixel ends are swapped compared with x: y_min lies at the bottom edge, which has the
    // larger pixel coordinate.
    y.map = {y_min, y_max, area.Max.y, area.Min.y};

    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(plot.frame.Min, plot.frame.Max, StyleColour(ImPlotCol_FrameBg));
    draw->AddRectFilled(area.Min, area.Max, StyleColour(ImPlotCol_PlotBg));
    if (title) {
        const float w = ImGui::CalcTextSize(plot.title.c_str()).x;
        draw->AddText(
            ImVec2(plot.frame.GetCenter().x - w * 0.5f, plot.frame.Min.y + style.PlotPadding.y),
            StyleColour(ImPlotCol_TitleText), plot.title.c_str());
    }

    // About one tick per 110 px, so an area 550 px wide asks for 5.
    const int x_target = std::max(2, static_cast<int>(area.GetWidth() / 110.0f));
    const std::vector<Tick> x_ticks = GeneratedTicks(x, x_min, x_max, x_target);
    const ImU32 grid = StyleColour(ImPlotCol_AxisGrid);
    for (const Tick& tick : x_ticks) {
        if (tick.value < x_min || tick.value > x_max) continue;
        const float px = x.map.ToPixel(tick.value);
        if (!(x.flags & ImPlotAxisFlags_NoGridLines))
            draw->AddLine(ImVec2(px, area.Min.y), ImVec2(px, area.Max.y), grid);
        if (!(x.flags & ImPlotAxisFlags_NoTickMarks))
            draw->AddLine(ImVec2(px, area.Max.y), ImVec2(px, area.Max.y - 5), grid);
        if (x_labels) {
            // Centred on its tick, but never beyond the plot's frame: the
            // label of a tick at either end of the axis would be cut off.
            const float w = ImGui::CalcTextSize(tick.label.c_str()).x;
            // The inner max keeps the upper bound from falling below the lower one when a label is
            // wider than the frame; std::clamp is undefined for reversed bounds. Such a label
            // starts at the frame's left edge.
            const float left = std::clamp(px - w * 0.5f, plot.frame.Min.x,
                                          std::max(plot.frame.Min.x, plot.frame.Max.x - w));
            TextLabel(draw, ImVec2(left, area.Max.y + style.LabelPadding.y), tick.label);
        }
    }
    for (const Tick& tick : y_ticks) {
        if (tick.value < y_min || tick.value > y_max) continue;
        const float py = y.map.ToPixel(tick.value);
        if (!(y.flags & ImPlotAxisFlags_NoGridLines))
            draw->AddLine(ImVec2(area.Min.x, py), ImVec2(area.Max.x, py), grid);
        if (!(y.flags & ImPlotAxisFlags_NoTickMarks))
            draw->AddLine(ImVec2(area.Min.x, py), ImVec2(area.Min.x + 5, py), grid);
        if (y_labels) {
            const ImVec2 size = ImGui::CalcTextSize(tick.label.c_str());
            TextLabel(draw, ImVec2(area.Min.x - style.LabelPadding.x - size.x, py - size.y * 0.5f),
                      tick.label);
        }
    }
    if (x_title) {
        const float w = ImGui::CalcTextSize(x.label.c_str()).x;
        const float top =
            area.Max.y + style.LabelPadding.y + (x_labels ? line + style.LabelPadding.y : 0);
        TextLabel(draw, ImVec2(area.GetCenter().x - w * 0.5f, top), x.label);
    }
    if (y_title)
        VerticalText(
            draw, ImVec2(plot.frame.Min.x + style.PlotPadding.x + line * 0.5f, area.GetCenter().y),
            y.label.c_str());
    // Pushed last because the title and labels lie outside the area and would be cut away. EndPlot
    // pops it, so the two must stay paired.
    ImGui::PushClipRect(area.Min, area.Max, true);
}

// Only reads the pending colour. It has to be called before TakeLineWeight, which clears it.
ImU32 NextLineColour() {
    PlotState& plot = Plot();
    const ImVec4 colour = plot.next_line_colour.w >= 0 ? plot.next_line_colour
                                                       : Context().style.Colors[ImPlotCol_Line];
    return ImGui::GetColorU32(colour);
}

// Returns the pending weight, or the style's when that is not positive, and resets both the
// pending colour and the weight. This is what limits SetNextLineStyle to a single plotting call.
float TakeLineWeight() {
    PlotState& plot = Plot();
    const float weight =
        plot.next_line_weight > 0 ? plot.next_line_weight : Context().style.LineWeight;
    plot.next_line_colour = ImVec4(0, 0, 0, -1);
    plot.next_line_weight = -1;
    return weight;
}

// The slot's own alpha is multiplied by FillAlpha: 0.25 with a FillAlpha of 0.5 fills at 0.125.
ImU32 FillColour() {
    ImVec4 colour = Context().style.Colors[ImPlotCol_Fill];
    colour.w *= Context().style.FillAlpha;
    return ImGui::GetColorU32(colour);
}

template <typename T>
void LineImpl(const T* xs, const T* ys, int count) {
    Lock();
    PlotState& plot = Plot();
    const ImU32 colour = NextLineColour();
    const float weight = TakeLineWeight();
    // Checked only after the style was taken, so that an empty series uses up its pending style
    // instead of passing it on to the next one.
    if (count <= 0 || !xs || !ys) return;
    std::vector<ImVec2> points;
    points.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The extents widen for the next frame, while the point is mapped with the limits already
        // fixed for this one. New data beyond those limits is therefore clipped for one frame on a
        // fitted axis.
        plot.axes[ImAxis_X1].Extend(xs[i]);
        plot.axes[ImAxis_Y1].Extend(ys[i]);
        points.push_back(ImPlot::PlotToPixels(xs[i], ys[i]));
    }
    // A single point still counts towards the extents but has no segment to draw.
    if (count >= 2)
        ImGui::GetWindowDrawList()->AddPolyline(points.data(), count, colour, ImDrawFlags_None,
                                                weight);
}

template <typename T>
void ShadedImpl(const T* xs, const T* ys, int count) {
    Lock();
    PlotState& plot = Plot();
    // The weight is not used here; the call drops a pending line style so that it does not reach a
    // later line.
    TakeLineWeight();
    if (count <= 0 || !xs || !ys) return;
    // The fill reaches to zero, so zero has to be part of the fitted range for the base to be
    // visible.
    plot.axes[ImAxis_Y1].Extend(0.0);
    const ImU32 colour = FillColour();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (int i = 0; i < count; ++i) {
        plot.axes[ImAxis_X1].Extend(xs[i]);
        plot.axes[ImAxis_Y1].Extend(ys[i]);
        // The first point has no predecessor to form a quad with, so it only widens the extents.
        if (i == 0) continue;
        // One quad per segment, split where the curve crosses zero would be
        // needed for signed data; counts never go below zero.
        const ImVec2 a = ImPlot::PlotToPixels(xs[i - 1], ys[i - 1]);
        const ImVec2 b = ImPlot::PlotToPixels(xs[i], ys[i]);
        const ImVec2 b0 = ImPlot::PlotToPixels(xs[i], 0.0);
        const ImVec2 a0 = ImPlot::PlotToPixels(xs[i - 1], 0.0);
        draw->AddQuadFilled(a, b, b0, a0, colour);
    }
}

template <typename T>
void BarsImpl(const T* values, int count, double bar_size, double shift, ImPlotBarsFlags flags) {
    Lock();
    PlotState& plot = Plot();
    TakeLineWeight();
    if (count <= 0 || !values) return;
    const bool horizontal = flags & ImPlotBarsFlags_Horizontal;
    // Horizontal bars swap the roles of the axes: lengths run along x and bar positions along y.
    // The extents below follow the same choice.
    AxisSetup& length_axis = plot.axes[horizontal ? ImAxis_X1 : ImAxis_Y1];
    AxisSetup& position_axis = plot.axes[horizontal ? ImAxis_Y1 : ImAxis_X1];
    const ImU32 colour = FillColour();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    length_axis.Extend(0.0);
    for (int i = 0; i < count; ++i) {
        // Bars are centred on their index plus the shift. With a shift of 0.5 and a size of 1, bar
        // 2 covers 2.0 to 3.0.
        const double position = i + shift;
        const double value = static_cast<double>(values[i]);
        length_axis.Extend(value);
        // Both edges are included rather than the centre alone, otherwise a fitted axis would cut
        // the outer bars in half.
        position_axis.Extend(position - bar_size * 0.5);
        position_axis.Extend(position + bar_size * 0.5);
        const ImVec2 a = horizontal ? ImPlot::PlotToPixels(0.0, position - bar_size * 0.5)
                                    : ImPlot::PlotToPixels(position - bar_size * 0.5, 0.0);
        const ImVec2 b = horizontal ? ImPlot::PlotToPixels(value, position + bar_size * 0.5)
                                    : ImPlot::PlotToPixels(position + bar_size * 0.5, value);
        // The corners are sorted because AddRectFilled takes the upper left one first, while the
        // flipped y axis and negative values can put them in another order.
        draw->AddRectFilled(ImVec2(std::min(a.x, b.x), std::min(a.y, b.y)),
                            ImVec2(std::max(a.x, b.x), std::max(a.y, b.y)), colour);
    }
}

std::string FormatTickNumber(double value, double step) {
    // Enough decimals to tell neighbouring ticks apart.
    const int decimals =
        step >= 1 ? 0 : std::min(10, static_cast<int>(std::ceil(-std::log10(step))));
    char text[64];
    // A value that is almost zero beside the step is rounding left from adding steps. Printing it
    // as 0.0 avoids labels such as -0.0.
    std::snprintf(text, sizeof(text), "%.*f", decimals,
                  std::fabs(value) < step * 1e-9 ? 0.0 : value);
    return text;
}

}  // namespace

namespace ImPlot {

// The new context becomes current only when there is none yet; a further one has to be selected
// with SetCurrentContext. The caller keeps it until DestroyContext.
ImPlotContext* CreateContext() {
    auto* context = new ImPlotContext();
    if (!g_context) g_context = context;
    return context;
}

// Null stands for the current context. The global pointer is cleared when it refers to the context
// being deleted, so that it does not dangle.
void DestroyContext(ImPlotContext* context) {
    if (!context) context = g_context;
    if (context == g_context) g_context = nullptr;
    delete context;
}

ImPlotContext* GetCurrentContext() {
    return g_context;
}
void SetCurrentContext(ImPlotContext* context) {
    g_context = context;
}

ImPlotStyle& GetStyle() {
    return Context().style;
}

void PushStyleColor(ImPlotCol index, const ImVec4& colour) {
    ImPlotContext& context = Context();
    context.colour_stack.emplace_back(index, context.style.Colors[index]);
    context.style.Colors[index] = colour;
}

void PushStyleColor(ImPlotCol index, ImU32 colour) {
    PushStyleColor(index, ImGui::ColorConvertU32ToFloat4(colour));
}

void PopStyleColor(int count) {
    ImPlotContext& context = Context();
    // Undoing from the back matters when one slot was pushed twice: the last pop brings back the
    // colour from before both pushes. A count larger than the stack stops when the stack is empty.
    while (count-- > 0 && !context.colour_stack.empty()) {
        context.style.Colors[context.colour_stack.back().first] =
            context.colour_stack.back().second;
        context.colour_stack.pop_back();
    }
}

// After false no plot is open, so EndPlot must not be called. A size of 0 means the style's
// default; a negative width takes the available width, whereas a negative height also gives the
// default.
bool BeginPlot(const char* title_id, const ImVec2& size, ImPlotFlags flags) {
    ImPlotContext& context = Context();
    IM_ASSERT(!context.in_plot && "BeginPlot inside a plot");
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    const ImGuiID id = window->GetID(title_id);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 frame_size(
        size.x > 0 ? size.x : (size.x < 0 ? avail.x : context.style.PlotDefaultSize.x),
        size.y > 0 ? size.y : context.style.PlotDefaultSize.y);
    const ImRect frame(window->DC.CursorPos, ImVec2(window->DC.CursorPos.x + frame_size.x,
                                                    window->DC.CursorPos.y + frame_size.y));
    // The layout space is claimed before the visibility test, so a plot scrolled out of view still
    // keeps its place in the window.
    ImGui::ItemSize(frame);
    if (!ImGui::ItemAdd(frame, id)) return false;

    context.plot = PlotState();
    context.plot.id = id;
    // The shown title ends before a "##" while the id is made from the whole string, so "Load##1"
    // and "Load##2" both read Load but keep separate memories.
    const char* end = ImGui::FindRenderedTextEnd(title_id);
    context.plot.title.assign(title_id, end);
    context.plot.flags = flags;
    context.plot.frame = frame;
    context.in_plot = true;
    return true;
}

void EndPlot() {
    ImPlotContext& context = Context();
    // A plot without any plotting call is locked here, so its background is still drawn and there
    // is a clip rectangle to pop.
    Lock();
    PlotState& plot = context.plot;
    // Popped before the border is drawn, since the border runs along the edge of the clipped area.
    ImGui::PopClipRect();
    ImGui::GetWindowDrawList()->AddRect(plot.area.Min, plot.area.Max,
                                        StyleColour(ImPlotCol_PlotBorder));
    auto& memory = context.memory[plot.id];
    for (int axis = 0; axis < ImAxis_COUNT; ++axis) {
        const AxisSetup& setup = plot.axes[axis];
        // An axis that got no data this frame loses its fit and falls back to 0 to 1 next time,
        // unless it has limits of its own.
        memory[axis].fitted = setup.has_data;
        if (setup.has_data) {
            memory[axis].fit_min = setup.data_min;
            memory[axis].fit_max = setup.data_max;
        }
    }
    context.in_plot = false;
}

void SetupAxis(ImAxis axis, const char* label, ImPlotAxisFlags flags) {
    AxisSetup& setup = Plot().axes[axis];
    // The text is copied, so the caller's string need not outlive the call. Null gives an empty
    // label, for which Lock reserves no room.
    setup.label = label ? std::string(label, ImGui::FindRenderedTextEnd(label)) : std::string();
    setup.flags = flags;
}

void SetupAxes(const char* x_label, const char* y_label, ImPlotAxisFlags x_flags,
               ImPlotAxisFlags y_flags) {
    SetupAxis(ImAxis_X1, x_label, x_flags);
    SetupAxis(ImAxis_Y1, y_label, y_flags);
}

void SetupAxisScale(ImAxis axis, ImPlotScale scale) {
    Plot().axes[axis].scale = scale;
}

void SetupAxisLimits(ImAxis axis, double min, double max, ImPlotCond cond) {
    AxisSetup& setup = Plot().axes[axis];
    // Without a condition the limits act as Once: the first pair is kept for this plot id. Limits
    // that change from frame to frame need ImPlotCond_Always.
    setup.limits_cond = cond == ImPlotCond_None ? ImPlotCond_Once : cond;
    setup.limit_min = min;
    setup.limit_max = max;
}

void SetupAxisTicks(ImAxis axis, const double* values, int count, const char* const labels[]) {
    AxisSetup& setup = Plot().axes[axis];
    // Set even for a count of 0, which leaves the axis with no ticks, grid lines or tick labels.
    setup.custom_ticks = true;
    setup.ticks.clear();
    for (int i = 0; i < count; ++i) {
        // A missing label is made from the value with three decimals, so 2.5 reads 2.500.
        std::string label = labels && labels[i] ? labels[i] : FormatTickNumber(values[i], 1e-3);
        setup.ticks.push_back({values[i], std::move(label)});
    }
}

void SetupFinish() {
    Lock();
}

// Applies to the next line, shaded or bar call, whichever comes first; the latter two discard it.
// A weight of 0 or less selects the style's weight.
void SetNextLineStyle(const ImVec4& colour, float weight) {
    PlotState& plot = Plot();
    plot.next_line_colour = colour;
    plot.next_line_weight = weight;
}

void PlotLine(const char*, const double* xs, const double* ys, int count) {
    LineImpl(xs, ys, count);
}
void PlotLine(const char*, const float* xs, const float* ys, int count) {
    LineImpl(xs, ys, count);
}
void PlotShaded(const char*, const double* xs, const double* ys, int count) {
    ShadedImpl(xs, ys, count);
}
void PlotShaded(const char*, const float* xs, const float* ys, int count) {
    ShadedImpl(xs, ys, count);
}
void PlotBars(const char*, const double* values, int count, double bar_size, double shift,
              ImPlotBarsFlags flags) {
    BarsImpl(values, count, bar_size, shift, flags);
}
void PlotBars(const char*, const float* values, int count, double bar_size, double shift,
              ImPlotBarsFlags flags) {
    BarsImpl(values, count, bar_size, shift, flags);
}

void PlotText(const char* text, double x, double y, const ImVec2& pixel_offset) {
    Lock();
    // The text's position is not added to the data extents, so an annotation never changes the
    // fitted range. The offset is in pixels, with positive y pointing down.
    const ImVec2 centre = PlotToPixels(x, y);
    const ImVec2 size = ImGui::CalcTextSize(text);
    ImGui::GetWindowDrawList()->AddText(ImVec2(centre.x + pixel_offset.x - size.x * 0.5f,
                                               centre.y + pixel_offset.y - size.y * 0.5f),
                                        StyleColour(ImPlotCol_InlayText), text);
}

ImVec2 PlotToPixels(double x, double y) {
    // Asking for a position fixes the axes, so setup calls have to come before it. Values beyond
    // the limits map to pixels outside the area rather than being clamped.
    Lock();
    const PlotState& plot = Plot();
    return ImVec2(plot.axes[ImAxis_X1].map.ToPixel(x), plot.axes[ImAxis_Y1].map.ToPixel(y));
}

ImPlotPoint PixelsToPlot(const ImVec2& pixel) {
    Lock();
    const PlotState& plot = Plot();
    return {plot.axes[ImAxis_X1].map.FromPixel(pixel.x),
            plot.axes[ImAxis_Y1].map.FromPixel(pixel.y)};
}

ImVec2 GetPlotPos() {
    Lock();
    return Plot().area.Min;
}

ImVec2 GetPlotSize() {
    Lock();
    return Plot().area.GetSize();
}

ImDrawList* GetPlotDrawList() {
    Lock();
    return ImGui::GetWindowDrawList();
}

void PushPlotClipRect(float expand) {
    const ImRect& area = Plot().area;
    ImGui::PushClipRect(ImVec2(area.Min.x - expand, area.Min.y - expand),
                        ImVec2(area.Max.x + expand, area.Max.y + expand), true);
}

void PopPlotClipRect() {
    ImGui::PopClipRect();
}

}  // namespace ImPlot

namespace ImPlotAxes {

// With 0 to 10 mapped to pixels 100 to 300, the value 2.5 lands at 150. With the pixel ends
// swapped, as on the y axis, the same formula gives 250. An empty value span would divide by zero,
// so it yields pixel_min.
float AxisMap::ToPixel(double value) const {
    const double span = max - min;
    if (span == 0) return pixel_min;
    return static_cast<float>(pixel_min + (value - min) / span * (pixel_max - pixel_min));
}

double AxisMap::FromPixel(float pixel) const {
    const double span = static_cast<double>(pixel_max) - pixel_min;
    if (span == 0) return min;
    return min + (pixel - pixel_min) / span * (max - min);
}

// Gives both axes the same units per pixel by widening the finer one about its centre, so no part
// of either range is lost. With 100 px each way, x from 0 to 10 and y from 0 to 2, y becomes -4 to
// 6.
void EqualizeAspect(double& x_min, double& x_max, float width, double& y_min, double& y_max,
                    float height) {
    if (width <= 0 || height <= 0) return;
    const double x_per_pixel = (x_max - x_min) / width;
    const double y_per_pixel = (y_max - y_min) / height;
    if (x_per_pixel > y_per_pixel) {
        const double centre = (y_min + y_max) * 0.5;
        const double half = x_per_pixel * height * 0.5;
        y_min = centre - half;
        y_max = centre + half;
    } else if (y_per_pixel > x_per_pixel) {
        const double centre = (x_min + x_max) * 0.5;
        const double half = y_per_pixel * width * 0.5;
        x_min = centre - half;
        x_max = centre + half;
    }
}

std::vector<Tick> LinearTicks(double min, double max, int target) {
    std::vector<Tick> ticks;
    if (!(max > min) || !std::isfinite(min) || !std::isfinite(max)) return ticks;
    target = std::max(target, 1);
    const double raw = (max - min) / target;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    // Picks the first of 1, 2, 5 or 10 times the power of ten that is not below the raw spacing.
    // For 0 to 10 with a target of 4, raw is 2.5 and the step becomes 5, giving ticks at 0, 5 and
    // 10.
    for (const double nice : {1.0, 2.0, 5.0, 10.0}) {
        step = nice * magnitude;
        if (step >= raw) break;
    }
    const double first = std::ceil(min / step) * step;
    // Adding the step repeatedly gathers rounding error; the small tolerance keeps a last tick
    // that should fall exactly on max.
    for (double value = first; value <= max + step * 1e-9; value += step)
        ticks.push_back({value, FormatTickNumber(value, step)});
    return ticks;
}

std::vector<Tick> TimeTicks(double min, double max, int target, bool local_time) {
    std::vector<Tick> ticks;
    if (!(max > min) || !std::isfinite(min) || !std::isfinite(max)) return ticks;
    target = std::max(target, 1);
    constexpr double kMinute = 60, kHour = 3600, kDay = 86400;
    static const double kSteps[] = {
        1,     5,         10,        30,         kMinute, 5 * kMinute, 10 * kMinute, 30 * kMinute,
        kHour, 3 * kHour, 6 * kHour, 12 * kHour, kDay,    2 * kDay,    7 * kDay,     14 * kDay};
    const double raw = (max - min) / target;
    double step = 0;
    // Takes the shortest listed step that does not exceed the wanted number of intervals: one hour
    // with a target of 6 gives 600 s, so ten minutes. When even 14 days is too short, step stays 0
    // and the month branch takes over.
    for (const double candidate : kSteps) {
        if (candidate >= raw) {
            step = candidate;
            break;
        }
    }
    const auto broken_down = [&](std::time_t t, tm& out) {
        return local_time ? localtime_r(&t, &out) != nullptr : gmtime_r(&t, &out) != nullptr;
    };
    const auto label = [&](std::time_t t, const char* format) {
        tm parts{};
        char text[32] = "";
        if (broken_down(t, parts)) std::strftime(text, sizeof(text), format, &parts);
        return std::string(text);
    };

    if (step == 0) {  // months: the first of each month, every n months
        // Rounded up to whole months: 300 days with a target of 6 is 50 days per tick, or 1.64
        // mean months, so every second month.
        const int months = std::max(1, static_cast<int>(std::ceil(raw / (30.44 * kDay))));
        tm parts{};
        if (!broken_down(static_cast<std::time_t>(std::floor(min)), parts)) return ticks;
        // Starts at the first of the month containing min. That usually lies before min, so the
        // loop passes over it.
        parts.tm_mday = 1;
        parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
        parts.tm_isdst = -1;
        for (int guard = 0; guard < 1000; ++guard) {
            // Converted through a copy because mktime and timegm rewrite their argument. They also
            // carry an overflowing month into the year, so a tm_mon of 13 means February of the
            // next year.
            tm copy = parts;
            const std::time_t t = local_time ? std::mktime(&copy) : timegm(&copy);
            if (t > max) break;
            if (t >= min) ticks.push_back({static_cast<double>(t), label(t, "%Y-%m")});
            parts.tm_mon += months;
        }
        return ticks;
    }

    const char* format = step < kMinute ? "%H:%M:%S" : step < kDay ? "%H:%M" : "%m-%d";
    // Steps are counted from local (or UTC) midnight so ticks fall on round
    // clock times.
    tm start{};
    if (!broken_down(static_cast<std::time_t>(std::floor(min)), start)) return ticks;
    const double offset = local_time ? static_cast<double>(start.tm_gmtoff) : 0.0;
    // Rounds up in shifted time and then shifts back. With an offset of 7200 s, a step of 21600 s
    // and min at 10000, the first tick is 21600 - 7200 = 14400, which is 06:00 on the local clock.
    const double first = std::ceil((min + offset) / step) * step - offset;
    for (double t = first; t <= max; t += step) {
        if (step >= kDay && local_time) {
            // A daylight-saving change moves midnight; snap to it.
            tm day{};
            const auto whole = static_cast<std::time_t>(t);
            if (broken_down(whole, day) && day.tm_hour != 0) {
                day.tm_hour = day.tm_min = day.tm_sec = 0;
                day.tm_isdst = -1;
                t = static_cast<double>(std::mktime(&day));
                if (t < min) continue;
            }
        }
        ticks.push_back({t, label(static_cast<std::time_t>(t), format)});
    }
    return ticks;
}

}  // namespace ImPlotAxes
