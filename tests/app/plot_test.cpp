/*
 * Checks plots at two levels: the axis arithmetic by itself (tick labels, value to pixel, equal
 * aspect), then whole plots drawn in a windowless Dear ImGui frame. The drawing tests set axes and
 * limits right after BeginPlot, then ask for pixel positions or measure the vertices added to the
 * window's draw list. Those questions are valid only until EndPlot. Plot state lives in the ImPlot
 * context, which each drawing test creates and destroys itself.
 */
#include <gtest/gtest.h>
#include <implot.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/app/env_scope.h"
#include "tests/app/imgui_frame.h"

namespace {

using tw::test::ImGuiFrame;

// Keeps only the text, so the comparisons cover the number, order and format of the ticks but not
// their positions.
std::vector<std::string> Labels(const std::vector<ImPlotAxes::Tick>& ticks) {
    std::vector<std::string> labels;
    for (const auto& tick : ticks) labels.push_back(tick.label);
    return labels;
}

TEST(PlotAxes, LinearTicksAreRoundNumbers) {
    struct Case {
        const char* name;
        double min, max;
        int target;
        std::vector<std::string> labels;
    };
    // The target is a wish, not a count: 0 to 10 with target 5 gives a step of 2 and six labels.
    // Ticks stay inside the range, so 0 to 23 in fives ends at 20. The decimals follow the step,
    // hence "0.0" beside "0.5", and a span of zero gives no ticks.
    const Case cases[] = {
        {"units", 0, 10, 5, {"0", "2", "4", "6", "8", "10"}},
        {"fives", 0, 23, 5, {"0", "5", "10", "15", "20"}},
        {"halves", -0.5, 0.5, 4, {"-0.5", "0.0", "0.5"}},
        {"tenths", 0, 0.3, 3, {"0.0", "0.1", "0.2", "0.3"}},
        {"empty span", 3, 3, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Labels(ImPlotAxes::LinearTicks(c.min, c.max, c.target)), c.labels);
    }
}

TEST(PlotAxes, TimeTicksFallOnRoundClockTimes) {
    tw::test::EnvScope env;
    // The labels are clock times in the local zone. tzset makes the C library read TZ again;
    // without it a zone cached earlier could shift every label.
    env.Set("TZ", "UTC");
    tzset();
    constexpr double kDay = 86400;
    const double midnight = 1723420800;  // 2024-08-12 00:00 UTC
    struct Case {
        const char* name;
        double min, max;
        int target;
        std::vector<std::string> labels;
    };
    // The label format follows the step: hours and minutes, month and day, or seconds. The week
    // starts at 01:00 on 5 August, past that day's midnight, so its first tick is 08-06. Both ends
    // of a range count, which is why the day shows 00:00 twice.
    const Case cases[] = {
        {"a day in six-hour steps",
         midnight,
         midnight + kDay,
         4,
         {"00:00", "06:00", "12:00", "18:00", "00:00"}},
        {"a week in days",
         midnight - 7 * kDay + 3600,
         midnight,
         7,
         {"08-06", "08-07", "08-08", "08-09", "08-10", "08-11", "08-12"}},
        {"seconds",
         midnight + 10,
         midnight + 40,
         3,
         {"00:00:10", "00:00:20", "00:00:30", "00:00:40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Labels(ImPlotAxes::TimeTicks(c.min, c.max, c.target, true)), c.labels);
    }
    env.Set("TZ", nullptr);
    tzset();
}

TEST(PlotAxes, MapAndEqualAspect) {
    // The lower value maps to the larger pixel, since screen y grows downwards. Pixel 150 is
    // halfway between 200 and 100 and so gives back 0.
    const ImPlotAxes::AxisMap y{-1, 1, 200, 100};  // y grows upwards
    EXPECT_FLOAT_EQ(y.ToPixel(-1), 200);
    EXPECT_FLOAT_EQ(y.ToPixel(1), 100);
    EXPECT_DOUBLE_EQ(y.FromPixel(150), 0);

    // [-pi, pi] x [-pi/2, pi/2] in a 400 x 400 area: y widens to match x.
    double x_min = -M_PI, x_max = M_PI, y_min = -M_PI / 2, y_max = M_PI / 2;
    // The limits are changed in place. Before the call y has half as many units per pixel as x, so
    // its span doubles from pi to 2 pi, around its own centre: the sum of the limits stays 0.
    ImPlotAxes::EqualizeAspect(x_min, x_max, 400, y_min, y_max, 400);
    EXPECT_DOUBLE_EQ(x_max - x_min, 2 * M_PI);
    EXPECT_DOUBLE_EQ(y_max - y_min, 2 * M_PI);
    EXPECT_DOUBLE_EQ(y_min + y_max, 0);
    // In a wide area x widens instead.
    x_min = -M_PI, x_max = M_PI, y_min = -M_PI / 2, y_max = M_PI / 2;
    // Here y needs pi / 200 units per pixel and x only 2 pi / 1000, so x grows to a span of 5 pi
    // and y is left as it was.
    ImPlotAxes::EqualizeAspect(x_min, x_max, 1000, y_min, y_max, 200);
    EXPECT_DOUBLE_EQ(y_max - y_min, M_PI);
    EXPECT_NEAR((x_max - x_min) / 1000, M_PI / 200, 1e-12);
}

TEST(Plot, FixedLimitsMapTheCornersOfThePlotArea) {
    ImGuiFrame frame;
    ImPlotContext* context = ImPlot::CreateContext();
    ASSERT_TRUE(
        ImPlot::BeginPlot("##radiants", ImVec2(600, 300), ImPlotFlags_NoTitle | ImPlotFlags_Equal));
    constexpr ImPlotAxisFlags kBare = ImPlotAxisFlags_NoLabel | ImPlotAxisFlags_NoGridLines |
                                      ImPlotAxisFlags_NoTickMarks | ImPlotAxisFlags_NoTickLabels |
                                      ImPlotAxisFlags_Lock;
    ImPlot::SetupAxes(nullptr, nullptr, kBare, kBare);
    // Limits must be set before the first question about the plot's geometry, because that
    // question ends the set-up.
    ImPlot::SetupAxisLimits(ImAxis_X1, -M_PI, M_PI, ImPlotCond_Always);
    ImPlot::SetupAxisLimits(ImAxis_Y1, -M_PI / 2, M_PI / 2, ImPlotCond_Always);
    const ImVec2 pos = ImPlot::GetPlotPos();
    const ImVec2 size = ImPlot::GetPlotSize();
    EXPECT_NEAR(size.x, 580, 0.5);  // the frame less the padding on both sides
    EXPECT_NEAR(size.y, 280, 0.5);
    // At 580 x 280 pixels y has slightly more units per pixel (about 0.0112 against 0.0108), so
    // equal aspect widens x to about 6.51. The widening is even on both sides, which keeps the
    // origin in the middle.
    const ImVec2 centre = ImPlot::PlotToPixels(0, 0);
    EXPECT_NEAR(centre.x, pos.x + size.x / 2, 0.5);
    EXPECT_NEAR(centre.y, pos.y + size.y / 2, 0.5);
    // Equal aspect: a radian is as many pixels across as up.
    const ImVec2 right = ImPlot::PlotToPixels(1, 0);
    const ImVec2 up = ImPlot::PlotToPixels(0, 1);
    EXPECT_NEAR(right.x - centre.x, centre.y - up.y, 0.01);
    const ImPlotPoint back = ImPlot::PixelsToPlot(right);
    EXPECT_NEAR(back.x, 1, 1e-5);
    EXPECT_NE(ImPlot::GetPlotDrawList(), nullptr);
    ImPlot::EndPlot();
    ImPlot::DestroyContext(context);
}

TEST(Plot, AutoFitFollowsThePreviousFramesData) {
    ImPlotContext* context = ImPlot::CreateContext();
    const double xs[] = {10, 20, 30};
    const double ys[] = {1, 5, 2};
    ImVec2 first_point;
    ImVec2 area_min, area_size;
    // The limits are fitted from data that is known only after it was plotted, so the first pass
    // collects and the second shows the result. The ImPlot context is created outside the loop to
    // carry the fit over, while each pass has a new ImGui frame.
    for (int frame_index = 0; frame_index < 2; ++frame_index) {
        ImGuiFrame frame;
        ASSERT_TRUE(ImPlot::BeginPlot("Meteors##chart", ImVec2(400, 300)));
        ImPlot::SetupAxes("Time", "Count", ImPlotAxisFlags_AutoFit, ImPlotAxisFlags_AutoFit);
        ImPlot::PushStyleColor(ImPlotCol_Fill, ImVec4(0.2f, 0.5f, 1, 0.18f));
        ImPlot::PlotShaded("##area", xs, ys, 3);
        ImPlot::PopStyleColor();
        ImPlot::SetNextLineStyle(ImVec4(0.2f, 0.5f, 1, 1), 1.8f);
        ImPlot::PlotLine("Meteors", xs, ys, 3);
        // The lower left corner of the data: 10 is the smallest x, and 0 is the base of the shaded
        // area. The line alone would put the lowest y at 1.
        first_point = ImPlot::PlotToPixels(10, 0);
        area_min = ImPlot::GetPlotPos();
        area_size = ImPlot::GetPlotSize();
        ImPlot::EndPlot();
    }
    // The second frame fits x to 10..30 and y to 0..5 (the area reaches 0).
    EXPECT_NEAR(first_point.x, area_min.x, 0.5);
    // Screen y grows downwards, so the bottom of the area is its top plus its height.
    EXPECT_NEAR(first_point.y, area_min.y + area_size.y, 0.5);
    ImPlot::DestroyContext(context);
}

TEST(Plot, TickLabelsAtTheEndsOfTheAxisStayInsideTheFrame) {
    ImGuiFrame frame;
    ImPlotContext* context = ImPlot::CreateContext();
    const ImVec2 corner = ImGui::GetCursorScreenPos();
    // Taken before BeginPlot, so that the box measured later includes the frame and the tick
    // labels.
    const int before = ImGuiFrame::VertexCount();
    ASSERT_TRUE(ImPlot::BeginPlot("##counts", ImVec2(400, 200), ImPlotFlags_NoTitle));
    // Ticks at 0 and 1000, right on the ends of the axis, with wide labels.
    ImPlot::SetupAxisLimits(ImAxis_X1, 0, 1000, ImPlotCond_Always);
    ImPlot::SetupAxisLimits(ImAxis_Y1, 0, 1, ImPlotCond_Always);
    // The bounds see only vertices already in the draw list, so the labels have to be drawn before
    // measuring.
    ImPlot::SetupFinish();
    const ImVec4 drawn = ImGuiFrame::BoundsSince(before);
    EXPECT_GE(drawn.x, corner.x - 0.5f);
    EXPECT_LE(drawn.z, corner.x + 400 + 0.5f);
    ImPlot::EndPlot();
    ImPlot::DestroyContext(context);
}

TEST(Plot, HorizontalBarsStartAtZeroOnTheirCategory) {
    ImGuiFrame frame;
    ImPlotContext* context = ImPlot::CreateContext();
    ASSERT_TRUE(ImPlot::BeginPlot("##shower_bars", ImVec2(400, 200), ImPlotFlags_NoLegend));
    const double positions[] = {0, 1};
    const char* const labels[] = {"PER", "GEM"};
    ImPlot::SetupAxisTicks(ImAxis_Y1, positions, 2, labels);
    // The axis runs to 9.2, which leaves room for the count to the right of the longest bar. On y,
    // -0.5 to 1.5 gives each of the two categories a slot one unit high, and bars of 0.65 leave a
    // gap between them.
    ImPlot::SetupAxisLimits(ImAxis_X1, 0, 1.15 * 8, ImPlotCond_Always);
    ImPlot::SetupAxisLimits(ImAxis_Y1, -0.5, 1.5, ImPlotCond_Always);
    ImPlot::SetupFinish();  // frame, grid and labels are drawn now, not with the bars
    const double counts[] = {8, 4};
    const int before = ImGuiFrame::VertexCount();
    ImPlot::PlotBars("##counts", counts, 2, 0.65, 0, ImPlotBarsFlags_Horizontal);
    const ImVec4 bars = ImGuiFrame::BoundsSince(before);
    const ImVec2 zero = ImPlot::PlotToPixels(0, 0);
    const ImVec2 longest = ImPlot::PlotToPixels(8, 0);
    // The box spans both bars, so its left edge is their common start at 0 and its right edge the
    // end of the longer one, at 8.
    EXPECT_NEAR(bars.x, zero.x, 1.0);
    EXPECT_NEAR(bars.z, longest.x, 1.0);
    // Drawn after the measurement, so the text cannot widen the box. It is moved 5 pixels to the
    // right of the bar's end.
    ImPlot::PlotText("8", 8, 0, ImVec2(5, 0));
    ImPlot::EndPlot();
    ImPlot::DestroyContext(context);
}

}  // namespace
