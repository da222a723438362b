// Our own small plotting layer over Dear ImGui's draw lists, with the names
// of the plotting calls the pages make (namespace ImPlot): a plot frame with
// fixed or auto-fit axis limits and an optional equal aspect, linear and
// local-time axes with generated ticks and labels, lines, areas filled down
// to zero, horizontal bars with labelled category ticks, text, the mapping
// from data to pixels and the plot's clipped draw list. Plots take no input
// (no zoom, pan, legend or menus); the interaction flags are accepted and
// have nothing to switch off.
//
// Threading: GUI thread only, inside a Dear ImGui window, between
// CreateContext and DestroyContext.
// Order within a plot: BeginPlot, the Setup* calls, then series and
// drawing, then EndPlot (only when BeginPlot returned true). The axes are
// fixed by the first call after the setup. An auto-fit axis fits the data of
// the previous frame of the same plot (the first frame shows 0..1), as the
// data of a frame is only known once it has been drawn.
// Units: data coordinates as given; time axes take Unix seconds and label
// them in local time when GetStyle().UseLocalTime is set, else in UTC.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

struct ImPlotContext;

using ImPlotFlags = int;
using ImPlotAxisFlags = int;
using ImPlotBarsFlags = int;
using ImPlotCond = int;
using ImPlotCol = int;
using ImPlotScale = int;
using ImAxis = int;

enum ImPlotFlags_ {
    ImPlotFlags_None = 0,
    ImPlotFlags_NoTitle = 1 << 0,  // the title is not drawn
    ImPlotFlags_NoLegend = 1 << 1,
    ImPlotFlags_NoMouseText = 1 << 2,
    ImPlotFlags_NoInputs = 1 << 3,
    ImPlotFlags_NoMenus = 1 << 4,
    ImPlotFlags_NoBoxSelect = 1 << 5,
    ImPlotFlags_Equal = 1 << 6,  // one data unit spans as many pixels on x as on y
};

enum ImPlotAxisFlags_ {
    ImPlotAxisFlags_None = 0,
    ImPlotAxisFlags_NoLabel = 1 << 0,
    ImPlotAxisFlags_NoGridLines = 1 << 1,
    ImPlotAxisFlags_NoTickMarks = 1 << 2,
    ImPlotAxisFlags_NoTickLabels = 1 << 3,
    ImPlotAxisFlags_Lock = 1 << 4,
    ImPlotAxisFlags_AutoFit = 1 << 5,  // the limits follow the data
};

enum ImPlotCond_ {
    ImPlotCond_None = 0,
    ImPlotCond_Always = 1,  // the limits are set every frame
    ImPlotCond_Once = 2,    // the limits are set when the plot first appears
};

enum ImAxis_ {
    ImAxis_X1 = 0,
    ImAxis_Y1 = 1,
    ImAxis_COUNT = 2,
};

enum ImPlotScale_ {
    ImPlotScale_Linear = 0,
    ImPlotScale_Time = 1,  // Unix seconds with date and time ticks
};

enum ImPlotBarsFlags_ {
    ImPlotBarsFlags_None = 0,
    ImPlotBarsFlags_Horizontal = 1 << 0,  // bars grow along x from 0, one per y position
};

enum ImPlotCol_ {
    ImPlotCol_Line = 0,    // the next line's colour
    ImPlotCol_Fill,        // areas and bars
    ImPlotCol_FrameBg,     // behind the whole plot
    ImPlotCol_PlotBg,      // behind the data area
    ImPlotCol_PlotBorder,  // around the data area
    ImPlotCol_AxisText,    // tick labels and axis labels
    ImPlotCol_AxisGrid,    // grid lines
    ImPlotCol_InlayText,   // PlotText
    ImPlotCol_TitleText,
    ImPlotCol_COUNT
};

struct ImPlotStyle {
    bool UseLocalTime = false;
    float LineWeight = 1.0f;
    float FillAlpha = 1.0f;  // multiplies the alpha of areas and bars
    ImVec2 PlotPadding = ImVec2(10, 10);
    ImVec2 LabelPadding = ImVec2(5, 5);
    ImVec2 PlotDefaultSize = ImVec2(400, 300);
    ImVec4 Colors[ImPlotCol_COUNT];
    ImPlotStyle();
};

struct ImPlotPoint {
    double x = 0;
    double y = 0;
};

namespace ImPlot {

ImPlotContext* CreateContext();
// Destroys the given context, or the current one when null.
void DestroyContext(ImPlotContext* context = nullptr);
ImPlotContext* GetCurrentContext();
void SetCurrentContext(ImPlotContext* context);

ImPlotStyle& GetStyle();
void PushStyleColor(ImPlotCol index, ImU32 colour);
void PushStyleColor(ImPlotCol index, const ImVec4& colour);
void PopStyleColor(int count = 1);

// `title_id` is shown up to "##" (unless NoTitle) and is the plot's id.
// A size component of 0 or less takes the default (x: the available width).
// False when the plot is clipped away; then no EndPlot.
bool BeginPlot(const char* title_id, const ImVec2& size = ImVec2(-1, 0), ImPlotFlags flags = 0);
void EndPlot();

void SetupAxis(ImAxis axis, const char* label = nullptr, ImPlotAxisFlags flags = 0);
void SetupAxes(const char* x_label, const char* y_label, ImPlotAxisFlags x_flags = 0,
               ImPlotAxisFlags y_flags = 0);
void SetupAxisScale(ImAxis axis, ImPlotScale scale);
void SetupAxisLimits(ImAxis axis, double min, double max, ImPlotCond cond = ImPlotCond_Once);
// Ticks at the given positions, labelled with the texts (or with the numbers
// when `labels` is null); they replace the generated ticks.
void SetupAxisTicks(ImAxis axis, const double* values, int count,
                    const char* const labels[] = nullptr);
// Fixes the axes now (the first series or drawing call does it otherwise).
void SetupFinish();

// Colour and weight of the next line only.
void SetNextLineStyle(const ImVec4& colour = ImVec4(0, 0, 0, -1), float weight = -1);

// Labels beginning with "##" are not listed anywhere; there is no legend.
void PlotLine(const char* label, const double* xs, const double* ys, int count);
void PlotLine(const char* label, const float* xs, const float* ys, int count);
// The area between the curve and y = 0.
void PlotShaded(const char* label, const double* xs, const double* ys, int count);
void PlotShaded(const char* label, const float* xs, const float* ys, int count);
// Bar i has length values[i] at position i + shift, `bar_size` wide;
// vertical unless ImPlotBarsFlags_Horizontal.
void PlotBars(const char* label, const double* values, int count, double bar_size = 0.67,
              double shift = 0, ImPlotBarsFlags flags = 0);
void PlotBars(const char* label, const float* values, int count, double bar_size = 0.67,
              double shift = 0, ImPlotBarsFlags flags = 0);
// Text centred on (x, y) moved by a pixel offset.
void PlotText(const char* text, double x, double y, const ImVec2& pixel_offset = ImVec2(0, 0));

// Data to screen pixels and back with the plot's current axes.
ImVec2 PlotToPixels(double x, double y);
ImPlotPoint PixelsToPlot(const ImVec2& pixel);
// The data area's top-left corner and size, in screen pixels.
ImVec2 GetPlotPos();
ImVec2 GetPlotSize();
// The window's draw list; PushPlotClipRect keeps drawing inside the data area.
ImDrawList* GetPlotDrawList();
void PushPlotClipRect(float expand = 0);
void PopPlotClipRect();

}  // namespace ImPlot

// The tick generation and the data-to-pixel mapping, free of any GUI state.
namespace ImPlotAxes {

struct Tick {
    double value;
    std::string label;
};

// Round ticks (1, 2 or 5 times a power of ten) about `target` of them.
std::vector<Tick> LinearTicks(double min, double max, int target);
// Ticks on whole seconds, minutes, hours, days or months of Unix time in
// local time or UTC; labels "%H:%M:%S", "%H:%M", "%m-%d" or "%Y-%m" by the
// step.
std::vector<Tick> TimeTicks(double min, double max, int target, bool local_time);

// A linear map from [min, max] to the pixel span [pixel_min, pixel_max]
// (pixel_max may be below pixel_min, as for y growing upwards).
struct AxisMap {
    double min = 0, max = 1;
    float pixel_min = 0, pixel_max = 1;
    float ToPixel(double value) const;
    double FromPixel(float pixel) const;
};

// Widens one of the two ranges about its centre so that both have the same
// data units per pixel (for the given pixel spans).
void EqualizeAspect(double& x_min, double& x_max, float width, double& y_min, double& y_max,
                    float height);

}  // namespace ImPlotAxes
