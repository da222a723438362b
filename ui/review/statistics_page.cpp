// The Stats stage: in Auto mode three cards and three area charts of the
// meteors saved in the last 24 hours, 7 and 30 days; in Manual mode a UTC
// date range with three tabs: meteors per hour, the single-station radiant
// plot and the meteors per shower. Every number is queried from the
// database only when the range, the mode or (in Auto) the minute changes,
// on the page-query worker: the toolbar says "Loading..." until the answers
// arrive, and the radiant plot is built there too.
#include <imgui.h>
#include <implot.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>

#include "app/date_picker.h"
#include "app/page_query.h"
#include "app/shell_globals.h"
#include "app/widgets.h"
#include "astrometry/angle_wrap.h"
#include "review_database.h"
#include "review_pages.h"
#include "statistics.h"
#include "storage/database.h"
#include "ui/common/translations.h"

namespace {

// Seconds on ImGui's clock, against which StatisticsPage::last is measured.
constexpr double kAutoRefreshSeconds = 60.0;
constexpr std::int64_t kWeek = 7 * kSecondsPerDay;
constexpr std::int64_t kMonth = 30 * kSecondsPerDay;
constexpr float kLineWeight = 1.8f;

// A chart's colours: the line, and the same with the fill's alpha.
struct ChartColours {
    ImVec4 fill;
    ImVec4 line;
};
const ChartColours kBlue{{0.231f, 0.51f, 0.965f, 0.18f}, {0.231f, 0.51f, 0.965f, 1.0f}};
const ChartColours kGreen{{0.063f, 0.725f, 0.506f, 0.18f}, {0.063f, 0.725f, 0.506f, 1.0f}};
const ChartColours kPurple{{0.576f, 0.231f, 0.965f, 0.18f}, {0.576f, 0.231f, 0.965f, 1.0f}};

constexpr ImU32 kGridOutline = IM_COL32(120, 120, 130, 140);
constexpr ImU32 kGridLine = IM_COL32(90, 90, 100, 70);
constexpr ImU32 kGridLabel = IM_COL32(150, 150, 160, 140);
constexpr ImU32 kSporadicTrack = IM_COL32(135, 135, 145, 180);
constexpr ImU32 kUnknownTrack = IM_COL32(180, 145, 55, 210);
constexpr ImU32 kClosestPoint = IM_COL32(255, 70, 70, 255);
constexpr ImU32 kRadiantCurve = IM_COL32(215, 215, 225, 220);
constexpr ImU32 kMarkerText = IM_COL32(220, 220, 230, 240);
constexpr ImU32 kCaption = IM_COL32(220, 220, 225, 240);

// Bucket start times and one count per bucket.
struct CountSeriesAnswer {
    // The two vectors have the same length and share their index, because SpreadBucketCounts sizes
    // its result by the starts. AreaSeries depends on this: it takes the number of points from the
    // times alone.
    std::vector<double> times;
    std::vector<double> counts;
};

// The three series of the Auto mode.
struct AutoAnswer {
    CountSeriesAnswer day, week, month;
};

// What the worker hands back for the radiants tab. The plot and the error travel together, so a
// new answer replaces both and an old error cannot stay beside a new plot.
struct RadiantAnswer {
    SingleStationRadiantPlot plot;
    std::string error;  // the recorded database error; the plot is then empty
};

// What the three Manual tabs show and how it is renewed. A dirty flag means that the tab's data no
// longer fits the range; the tab asks its query when it is next drawn, so a range change costs
// nothing for a tab that is not opened. The two show switches are shared by the radiants and
// showers tabs and act at drawing time, without a new query.
struct ManualStatisticsState {
    bool countsDirty = true;
    bool radiantsDirty = true;
    bool showersDirty = true;
    std::vector<double> countTimes;
    std::vector<double> countValues;
    SingleStationRadiantPlot radiantPlot;
    std::string radiantError;
    std::vector<MeteorShowerCount> showers;
    bool showSporadic = true;
    bool showUnknown = true;
    bool showTable = false;
    tw::PageQuery<CountSeriesAnswer> countsQuery;
    tw::PageQuery<RadiantAnswer> radiantsQuery;
    tw::PageQuery<std::vector<MeteorShowerCount>> showersQuery;

    // Only marks the data and drops the old error. The old series stay in place until their tab is
    // drawn and clears them.
    void MarkDirty() {
        countsDirty = radiantsDirty = showersDirty = true;
        radiantError.clear();
    }
};

// The page's state, one set per process.
struct StatisticsPage {
    bool manual = false;
    // The queried range [begin, end) in Unix seconds. The pickers edit tm_begin and tm_end, and a
    // change there is converted into these two.
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::tm tm_begin{};
    std::tm tm_end{};
    std::vector<double> day_x, day_y, week_x, week_y, month_x, month_y;
    // When Auto last asked, on ImGui's clock, not in Unix time.
    double last = 0.0;
    // Stays true through the whole first drawStatis call: drawStatis uses it to fill in the
    // starting range, then DrawAuto to ask at once instead of waiting a minute.
    bool first_frame = true;
    tw::PageQuery<AutoAnswer> autoQuery;
    ManualStatisticsState manualState;

    // Covers the queries of both modes and of hidden tabs too, so the toolbar can say that it is
    // loading while the visible tab is complete.
    bool Pending() const {
        return autoQuery.Pending() || manualState.countsQuery.Pending() ||
               manualState.radiantsQuery.Pending() || manualState.showersQuery.Pending();
    }
};

std::int64_t Now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::tm UtcOf(std::int64_t t) {
    const std::time_t value = static_cast<std::time_t>(t);
    std::tm broken{};
    gmtime_r(&value, &broken);
    return broken;
}

// Counts per bucket of [from, to), zero buckets included. A question of
// the page-query worker.
CountSeriesAnswer CountSeries(std::int64_t from, std::int64_t to, bool hourly) {
    CountSeriesAnswer series;
    // The grid and the query must get the same `hourly`: a pair only lands on a bucket whose start
    // it matches exactly, and a bucket without a pair stays 0.
    series.times = CountBucketStarts(from, to, hourly);
    std::vector<DataBase::BucketCount> pairs;
    FetchBucketCounts({from, to}, hourly, pairs);
    series.counts = SpreadBucketCounts(series.times, pairs);
    return series;
}

// Asks for all three series in one question. The series on screen are kept until CollectAnswers
// replaces them, so the charts do not go blank at each refresh.
void RefreshAuto(StatisticsPage& page) {
    page.last = ImGui::GetTime();
    page.end = Now();
    page.begin = page.end - kSecondsPerDay;
    // The worker gets its own copy of the end time, because the GUI thread may change the page
    // while the question runs.
    const std::int64_t end = page.end;
    page.autoQuery.Ask([end] {
        // The starts are rounded down to whole buckets, so a span usually touches one bucket more
        // than its length. At 12:30 UTC the day has 25 hourly buckets, from 12:00 yesterday to
        // 12:00 today, the week 8 daily ones and the month 31.
        return AutoAnswer{CountSeries(end - kSecondsPerDay, end, true),
                          CountSeries(end - kWeek, end, false),
                          CountSeries(end - kMonth, end, false)};
    });
}

// Takes every answer that arrived, whichever mode and tab is shown.
void CollectAnswers(StatisticsPage& page) {
    // Times and counts are replaced in the same step, so a chart never sees vectors of different
    // lengths. They are moved out, which leaves nothing to read in the answer afterwards.
    if (page.autoQuery.Collect()) {
        AutoAnswer& answer = page.autoQuery.Answer();
        page.day_x = std::move(answer.day.times);
        page.day_y = std::move(answer.day.counts);
        page.week_x = std::move(answer.week.times);
        page.week_y = std::move(answer.week.counts);
        page.month_x = std::move(answer.month.times);
        page.month_y = std::move(answer.month.counts);
    }
    ManualStatisticsState& state = page.manualState;
    if (state.countsQuery.Collect()) {
        state.countTimes = std::move(state.countsQuery.Answer().times);
        state.countValues = std::move(state.countsQuery.Answer().counts);
    }
    if (state.radiantsQuery.Collect()) {
        state.radiantPlot = std::move(state.radiantsQuery.Answer().plot);
        state.radiantError = std::move(state.radiantsQuery.Answer().error);
    }
    if (state.showersQuery.Collect()) state.showers = std::move(state.showersQuery.Answer());
}

// Call between BeginPlot and the first plotted item, as ImPlot accepts Setup calls only there. The
// time scale reads x as Unix seconds, and both axes fit themselves to the data.
void TimeAxes() {
    ImPlot::SetupAxes(tr("Time"), tr("Count"), ImPlotAxisFlags_AutoFit, ImPlotAxisFlags_AutoFit);
    ImPlot::SetupAxisScale(ImAxis_X1, ImPlotScale_Time);
}

// The area takes its colour from ImPlotCol_Fill, which the caller must have pushed. The line style
// applies to the next item only, so it has to be set between the two plot calls. `ys` must hold at
// least as many values as `xs`.
void AreaSeries(const char* shaded_id, const std::vector<double>& xs, const std::vector<double>& ys,
                const ChartColours& colours) {
    const int n = static_cast<int>(xs.size());
    ImPlot::PlotShaded(shaded_id, xs.data(), ys.data(), n);
    ImPlot::SetNextLineStyle(colours.line, kLineWeight);
    ImPlot::PlotLine(tr("Meteors"), xs.data(), ys.data(), n);
}

void AreaChart(const char* title, const std::vector<double>& xs, const std::vector<double>& ys,
               const ChartColours& colours, const ImVec2& size) {
    // Pushed and popped outside the `if`, so that the style stack stays balanced when BeginPlot
    // returns false. EndPlot, in contrast, may only follow a BeginPlot that returned true.
    ImPlot::PushStyleColor(ImPlotCol_Fill, colours.fill);
    if (ImPlot::BeginPlot(title, size)) {
        TimeAxes();
        AreaSeries("##area", xs, ys, colours);
        ImPlot::EndPlot();
    }
    ImPlot::PopStyleColor();
}

void DrawAuto(StatisticsPage& page) {
    // The clock also runs while another stage or the Manual mode is shown, so coming back after
    // more than a minute asks at once.
    if (page.first_frame || ImGui::GetTime() - page.last > kAutoRefreshSeconds) RefreshAuto(page);
    const float fs = ImGui::GetFontSize();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 a = ImGui::GetContentRegionAvail();
    // Three columns share the width left by the two gaps between them: 1000 pixels with a spacing
    // of 8 give (1000 - 16) / 3 = 328 each.
    const float w = (a.x - 2.0f * style.ItemSpacing.x) / 3.0f;
    // The charts take the height left below the cards, which are 14 font sizes tall, but at least
    // 8 font sizes. With a font size of 16, a spacing of 4 and 600 pixels available that is 600 -
    // 224 - 12 = 364; in a low window it stops at 128.
    const float h = std::max(8.0f * fs, a.y - 14.0f * fs - 3.0f * style.ItemSpacing.y);

    // The number is the sum of the buckets drawn in the chart below, so card and chart agree.
    // Before the first answer the series are empty and the card shows 0.
    const auto card = [w, fs](const char* label, const std::vector<double>& values) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(SumOf(values)));
        RenderStatCard(label, text, w, 14.0f * fs, 10.0f);
    };
    card(tr("Last 24 h"), page.day_y);
    ImGui::SameLine();
    card(tr("Last 7 days"), page.week_y);
    ImGui::SameLine();
    card(tr("Last 30 days"), page.month_y);

    AreaChart(tr("24 Hours"), page.day_x, page.day_y, kBlue, ImVec2(w, h));
    ImGui::SameLine();
    AreaChart(tr("7 Days"), page.week_x, page.week_y, kGreen, ImVec2(w, h));
    ImGui::SameLine();
    AreaChart(tr("30 Days"), page.month_x, page.month_y, kPurple, ImVec2(w, h));
}

void DrawClassificationFilters(ManualStatisticsState& state) {
    ImGui::Checkbox(tr("Show sporadic"), &state.showSporadic);
    ImGui::SameLine();
    ImGui::Checkbox(tr("Show unknown"), &state.showUnknown);
}

void DrawCountTab(StatisticsPage& page) {
    ManualStatisticsState& state = page.manualState;
    // The old series is emptied first, so that the chart does not show the previous range while
    // the new answer is on its way. Clearing the flag keeps the next frames from asking again.
    if (state.countsDirty) {
        state.countTimes.clear();
        state.countValues.clear();
        const std::int64_t begin = page.begin;
        const std::int64_t end = page.end;
        state.countsQuery.Ask([begin, end] { return CountSeries(begin, end, true); });
        state.countsDirty = false;
    }
    ImPlot::PushStyleColor(ImPlotCol_Fill, kBlue.fill);
    if (ImPlot::BeginPlot(tr("Meteors"), ImGui::GetContentRegionAvail())) {
        TimeAxes();
        AreaSeries("##manual_count", state.countTimes, state.countValues, kBlue);
        ImPlot::EndPlot();
    }
    ImPlot::PopStyleColor();
}

// Draws an open polyline of plot points on the current plot.
void DrawProjectedLine(const std::vector<EquatorialPlotPoint>& points, ImU32 colour,
                       float thickness) {
    // A line needs two points. The conversion to pixels is repeated in every frame, since it
    // depends on the plot's current place and size, and it works only between BeginPlot and
    // EndPlot.
    if (points.size() < 2) return;
    std::vector<ImVec2> pixels;
    pixels.reserve(points.size());
    for (const EquatorialPlotPoint& p : points) pixels.push_back(ImPlot::PlotToPixels(p.x, p.y));
    ImPlot::GetPlotDrawList()->AddPolyline(pixels.data(), static_cast<int>(pixels.size()), colour,
                                           0, thickness);
}

// The pieces of a curve are drawn one by one, so no stroke joins the end of one to the start of
// the next.
void DrawCurve(const EquatorialPlotCurve& curve, ImU32 colour, float thickness) {
    for (const auto& line : curve) DrawProjectedLine(line, colour, thickness);
}

void DrawGrid() {
    DrawProjectedLine(RadiantGridOutline(), kGridOutline, 1.0f);
    for (const auto& line : RadiantGridMeridians()) DrawProjectedLine(line, kGridLine, 1.0f);
    for (const auto& line : RadiantGridParallels()) DrawProjectedLine(line, kGridLine, 1.0f);

    ImDrawList* draw = ImPlot::GetPlotDrawList();
    char text[16];
    // Right ascension is labelled along the equator, at every second meridian, 3 pixels off the
    // crossing so that the text does not cover it.
    for (int ra = 0; ra < 360; ra += 60) {
        const EquatorialPlotPoint p =
            ProjectEquatorialSinusoidal(ra * astro_detail::kDegToRad, 0.0);
        const ImVec2 at = ImPlot::PlotToPixels(p.x, p.y);
        std::snprintf(text, sizeof text, "%d°", ra);
        draw->AddText(ImVec2(at.x + 3.0f, at.y + 3.0f), kGridLabel, text);
    }
    // Declination is labelled along the meridian of 0°. The list leaves out 0, because that label
    // would fall on the same point as the "0°" of right ascension.
    for (int dec : {-60, -30, 30, 60}) {
        const EquatorialPlotPoint p =
            ProjectEquatorialSinusoidal(0.0, dec * astro_detail::kDegToRad);
        const ImVec2 at = ImPlot::PlotToPixels(p.x, p.y);
        std::snprintf(text, sizeof text, "%+d°", dec);
        draw->AddText(ImVec2(at.x + 3.0f, at.y + 3.0f), kGridLabel, text);
    }
}

// Draws in two passes: the sporadic and unknown tracks that the switches let through, then the
// shower tracks, which therefore lie on top wherever they cross.
void DrawTracks(const SingleStationRadiantPlot& plot, bool show_sporadic, bool show_unknown) {
    for (const SingleStationRadiantTrack& track : plot.tracks) {
        if (track.trackClass == tw::ShowerStateShower ||
            !IsSingleStationRadiantTrackVisible(track, show_sporadic, show_unknown))
            continue;
        DrawCurve(track.trail,
                  track.trackClass == tw::ShowerStateSporadic ? kSporadicTrack : kUnknownTrack,
                  1.2f);
    }
    ImDrawList* draw = ImPlot::GetPlotDrawList();
    for (const SingleStationRadiantTrack& track : plot.tracks) {
        if (track.trackClass != tw::ShowerStateShower) continue;
        // DrawMarkers calls the same function, so a track and the radiant marker with the same
        // number and code have the same colour.
        const ImU32 colour = ShowerColor(track.iauNo, track.code);
        DrawCurve(track.trail, colour, 1.8f);
        // Dots on every second point make a dotted line that differs from the solid trail: five
        // points give dots at 0, 2 and 4.
        for (const auto& line : track.backProjection)
            for (std::size_t i = 0; i < line.size(); i += 2)
                draw->AddCircleFilled(ImPlot::PlotToPixels(line[i].x, line[i].y), 1.2f, colour);
        // The end point is read only when the flag says there is one. It becomes a red cross, 8
        // pixels wide at any plot size.
        if (track.hasBackProjectionEnd) {
            const ImVec2 c =
                ImPlot::PlotToPixels(track.backProjectionEnd.x, track.backProjectionEnd.y);
            draw->AddLine(ImVec2(c.x - 4, c.y), ImVec2(c.x + 4, c.y), kClosestPoint, 1.5f);
            draw->AddLine(ImVec2(c.x, c.y - 4), ImVec2(c.x, c.y + 4), kClosestPoint, 1.5f);
        }
    }
}

// The markers do not depend on the two switches: each marker of the plot is drawn, with its
// circle, a dot and its code beside it.
void DrawMarkers(const SingleStationRadiantPlot& plot) {
    ImDrawList* draw = ImPlot::GetPlotDrawList();
    for (const SingleStationShowerMarker& marker : plot.markers) {
        DrawCurve(marker.radiusCircle, kRadiantCurve, 1.3f);
        const ImVec2 at = ImPlot::PlotToPixels(marker.radiantPoint.x, marker.radiantPoint.y);
        draw->AddCircleFilled(at, 2.5f, ShowerColor(marker.iauNo, marker.code));
        draw->AddText(ImVec2(at.x + 6.0f, at.y - 8.0f), kMarkerText, marker.code.c_str());
    }
}

void DrawCaption(const SingleStationRadiantPlot& plot, const RadiantTrackCounts& counts) {
    char line[192];
    // A translation of this text is itself the format string, so it must keep the four %zu in this
    // order. The first three numbers count visible tracks; the skipped ones come from the plot and
    // ignore the switches.
    std::snprintf(line, sizeof line,
                  tr("Associated: %zu  Sporadic: %zu  Unknown: %zu  Skipped: %zu"),
                  counts.associated, counts.sporadic, counts.unknown, plot.skippedCount);
    char caption[512];
    // snprintf cuts a long translation off at the buffer's end instead of writing past it.
    std::snprintf(caption, sizeof caption, "%s\n%s — %s\nSol %.2f° → %.2f°\n%s",
                  tr("Single-station association, not a multi-station geocentric radiant solution"),
                  FormatUtc(plot.firstEventTime).c_str(), FormatUtc(plot.lastEventTime).c_str(),
                  plot.firstSol, plot.lastSol, line);
    const ImVec2 p = ImPlot::GetPlotPos();
    ImPlot::GetPlotDrawList()->AddText(ImVec2(p.x + 8.0f, p.y + 8.0f), kCaption, caption);
}

void DrawRadiantPlot(const ManualStatisticsState& state, const RadiantTrackCounts& counts) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float width = std::max(avail.x, 200.0f);
    // The map is 2 pi wide and pi high, hence half the width, limited to the available height but
    // never below 240. An area of 1000 by 400 gives a height of 400, one of 600 by 500 gives 300.
    const float height = std::max(std::min(0.5f * width, avail.y), 240.0f);
    ImPlot::PushStyleColor(ImPlotCol_PlotBg, ImVec4(0, 0, 0, 1));
    constexpr ImPlotFlags flags = ImPlotFlags_NoTitle | ImPlotFlags_NoLegend |
                                  ImPlotFlags_NoMouseText | ImPlotFlags_NoInputs |
                                  ImPlotFlags_NoMenus | ImPlotFlags_NoBoxSelect | ImPlotFlags_Equal;
    if (ImPlot::BeginPlot("##single_station_radiants", ImVec2(width, height), flags)) {
        constexpr ImPlotAxisFlags axis = ImPlotAxisFlags_NoLabel | ImPlotAxisFlags_NoGridLines |
                                         ImPlotAxisFlags_NoTickMarks |
                                         ImPlotAxisFlags_NoTickLabels | ImPlotAxisFlags_Lock;
        ImPlot::SetupAxes(nullptr, nullptr, axis, axis);
        // The limits are the full extent of the projection. They are set in every frame, and with
        // ImPlotFlags_Equal a unit is equally long on both axes, so the map keeps its shape.
        ImPlot::SetupAxisLimits(ImAxis_X1, -std::numbers::pi, std::numbers::pi, ImPlotCond_Always);
        ImPlot::SetupAxisLimits(ImAxis_Y1, -std::numbers::pi / 2, std::numbers::pi / 2,
                                ImPlotCond_Always);
        // Ends the setup before anything is converted to pixels, so that the limits above are in
        // force. No Setup call may follow.
        ImPlot::SetupFinish();
        // What goes straight to the draw list is not plotted by ImPlot itself, so the clipping has
        // to be pushed here and popped before EndPlot. The calls below run from back to front:
        // grid, tracks, markers, caption.
        ImPlot::PushPlotClipRect();
        DrawGrid();
        DrawTracks(state.radiantPlot, state.showSporadic, state.showUnknown);
        DrawMarkers(state.radiantPlot);
        DrawCaption(state.radiantPlot, counts);
        ImPlot::PopPlotClipRect();
        ImPlot::EndPlot();
    }
    ImPlot::PopStyleColor();
}

// The tracks of [begin, end) and the plot built from them; a question of the
// page-query worker.
RadiantAnswer ReadRadiants(std::int64_t begin, std::int64_t end,
                           const SingleStationRadiantOptions& options) {
    RadiantAnswer answer;
    if (!db) return answer;
    std::vector<RadiantTrackRecord> records;
    if (!FetchRadiantTracks({begin, end}, records)) {
        // The tab shows the text the failure was recorded with.
        std::lock_guard<std::mutex> lock(db_mtx);
        // The lock is held while the text is copied, because the error text is shared with the GUI
        // thread and the other users of the database.
        answer.error = db_last_error;
        return answer;
    }
    answer.plot = BuildSingleStationRadiantPlot(records, options);
    return answer;
}

// Empties the tab and sends a new question. The flag is cleared before the check for a database,
// so without one the tab does not try again in every frame but waits for the next MarkDirty.
void AskRadiants(StatisticsPage& page) {
    ManualStatisticsState& state = page.manualState;
    state.radiantPlot = SingleStationRadiantPlot();
    state.radiantError.clear();
    state.radiantsDirty = false;
    if (!db) return;
    // The settings are read here on the GUI thread and captured by value, so the worker does not
    // touch cfg. A setting changed later takes effect with the next question.
    SingleStationRadiantOptions options;
    options.longitudeDeg = cfg.station.longitude;
    options.latitudeDeg = cfg.station.latitude;
    options.markerRadiusDeg = cfg.showerMaxRadiantSepDeg;
    const std::int64_t begin = page.begin;
    const std::int64_t end = page.end;
    state.radiantsQuery.Ask([begin, end, options] { return ReadRadiants(begin, end, options); });
}

void DrawRadiantsTab(StatisticsPage& page) {
    ManualStatisticsState& state = page.manualState;
    if (state.radiantsDirty) AskRadiants(page);
    DrawClassificationFilters(state);
    const RadiantTrackCounts counts =
        CountVisibleRadiantTracks(state.radiantPlot, state.showSporadic, state.showUnknown);
    // The order of these checks matters. The plot is emptied when a question is asked, so a
    // pending query has to be tested first or it would read as a range without tracks; an error
    // leaves the plot empty too and comes next. Three sporadic tracks with that switch off reach
    // the filter message, because the plot has tracks but the visible total is 0.
    if (state.radiantsQuery.Pending()) {
        ImGui::TextUnformatted(tr("Loading..."));
    } else if (!state.radiantError.empty()) {
        ImGui::TextUnformatted(state.radiantError.c_str());
    } else if (state.radiantPlot.tracks.empty()) {
        ImGui::TextUnformatted(tr("No calibrated tracks to display in the selected range"));
    } else if (counts.Total() == 0) {
        ImGui::TextUnformatted(tr("No tracks match the current filters"));
    } else {
        ImGui::TextUnformatted(
            tr("Single-station shower association — equatorial coordinates (RA/Dec)"));
        DrawRadiantPlot(state, counts);
    }
}

// Works like AskRadiants: the old groups go at once, the flag is cleared even without a database,
// and the worker gets copies of the range.
void AskShowers(StatisticsPage& page) {
    ManualStatisticsState& state = page.manualState;
    state.showers.clear();
    state.showersDirty = false;
    if (!db) return;
    const std::int64_t begin = page.begin;
    const std::int64_t end = page.end;
    state.showersQuery.Ask([begin, end] {
        std::vector<MeteorShowerCount> showers;
        FetchShowerCounts({begin, end}, showers);
        return showers;
    });
}

void DrawShowerTable(const ManualStatisticsState& state, std::uint64_t total) {
    if (state.showersQuery.Pending()) {
        ImGui::TextUnformatted(tr("Loading..."));
        return;
    }
    // `total` counts hidden groups too, so when the switches hide every group the table shows its
    // header without rows.
    if (total == 0) {
        ImGui::TextUnformatted(tr("No meteors in selected range"));
        return;
    }
    constexpr ImGuiTableFlags flags =
        ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuter | ImGuiTableFlags_ScrollY;
    // EndTable may only be called after a BeginTable that returned true, hence the early return.
    if (!ImGui::BeginTable("##shower_distribution", 4, flags, ImGui::GetContentRegionAvail()))
        return;
    ImGui::TableSetupColumn(tr("Code"));
    ImGui::TableSetupColumn(tr("IAU No."));
    ImGui::TableSetupColumn(tr("Count"));
    ImGui::TableSetupColumn("%");
    ImGui::TableHeadersRow();
    for (const ShowerTableRow& row :
         BuildShowerTable(state.showers, state.showSporadic, state.showUnknown, tr("Unknown"))) {
        ImGui::TableNextRow();
        // The cells must follow the order of the four columns set up above.
        for (const std::string* cell : {&row.code, &row.iau, &row.count, &row.share}) {
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(cell->c_str());
        }
    }
    ImGui::EndTable();
}

void DrawShowerBars(const ManualStatisticsState& state) {
    const ShowerBars bars =
        BuildShowerBars(state.showers, state.showSporadic, state.showUnknown, tr("Unknown"));
    const int n = static_cast<int>(bars.values.size());
    if (state.showersQuery.Pending()) {
        ImGui::TextUnformatted(tr("Loading..."));
        return;
    }
    if (n == 0) {
        ImGui::TextUnformatted(tr("No meteors in selected range"));
        return;
    }
    const float avail = ImGui::GetContentRegionAvail().y;
    ImGui::BeginChild("##shower_bar_scroll", ImVec2(0, 0), false);
    // Each bar gets one and a half text lines, plus 40 pixels for the axis, and few bars stretch
    // to fill the area. With lines of 20 pixels in an area of 600, 40 bars need 1240 and scroll,
    // while 10 bars need 340 and get 600.
    const float height = std::max(
        static_cast<float>(n) * 1.5f * ImGui::GetTextLineHeightWithSpacing() + 40.0f, avail);
    if (ImPlot::BeginPlot("##shower_bars", ImVec2(-1, height), ImPlotFlags_NoLegend)) {
        ImPlot::SetupAxes(tr("Count"), nullptr);
        // These are bare pointers into bars.labels, which must stay unchanged as long as they are
        // in use.
        std::vector<const char*> labels;
        for (const std::string& label : bars.labels) labels.push_back(label.c_str());
        ImPlot::SetupAxisTicks(ImAxis_Y1, bars.positions.data(), n, labels.data());
        // The extra 15% leaves room for the number beside the longest bar: a largest count of 20
        // gives an axis up to 23.
        ImPlot::SetupAxisLimits(ImAxis_X1, 0.0, 1.15 * bars.largest, ImPlotCond_Always);
        // Half a unit is added at both ends, so the outer bars are not cut: three bars at 0, 1 and
        // 2 get the range -0.5 to 2.5.
        ImPlot::SetupAxisLimits(ImAxis_Y1, -0.5, n - 0.5, ImPlotCond_Always);
        // Bar i stands at position i; the first group belongs on top.
        const std::vector<double> bottom_up(bars.values.rbegin(), bars.values.rend());
        // Counts of 9, 4 and 1 are passed as 1, 4, 9 and stand at 0, 1, 2. That matches the
        // positions 2, 1, 0 which the labels and the numbers below use with the unreversed values.
        ImPlot::PlotBars("##counts", bottom_up.data(), n, 0.65, 0.0, ImPlotBarsFlags_Horizontal);
        char text[32];
        for (int i = 0; i < n; ++i) {
            std::snprintf(text, sizeof text, "%.0f", bars.values[static_cast<std::size_t>(i)]);
            ImPlot::PlotText(text, bars.values[static_cast<std::size_t>(i)],
                             bars.positions[static_cast<std::size_t>(i)], ImVec2(5, 0));
        }
        ImPlot::EndPlot();
    }
    // EndChild is due whatever BeginChild returned, unlike EndPlot and EndTable.
    ImGui::EndChild();
}

void DrawShowersTab(StatisticsPage& page) {
    ManualStatisticsState& state = page.manualState;
    if (state.showersDirty) AskShowers(page);
    if (ImGui::RadioButton(tr("Bar chart"), !state.showTable)) state.showTable = false;
    ImGui::SameLine();
    if (ImGui::RadioButton(tr("Table"), state.showTable)) state.showTable = true;
    ImGui::SameLine();
    DrawClassificationFilters(state);
    // The summary line counts all groups of the range, so it stays the same when the switches hide
    // some of them.
    const ShowerSummary summary = SummarizeShowers(state.showers);
    ImGui::Text("%s: %zu    %s: %zu    SPO: %zu    %s: %zu", tr("Total"),
                static_cast<std::size_t>(summary.total), tr("Associated meteors"),
                static_cast<std::size_t>(summary.associated),
                static_cast<std::size_t>(summary.sporadic), tr("Unknown"),
                static_cast<std::size_t>(summary.unknown));
    if (state.showTable)
        DrawShowerTable(state, summary.total);
    else
        DrawShowerBars(state);
}

// BeginTabItem returns true only for the selected tab, so only that tab's function runs and may
// send its question. Each End call belongs to a Begin that returned true.
void DrawManual(StatisticsPage& page) {
    if (!ImGui::BeginTabBar("##manual_statistics_tabs")) return;
    if (ImGui::BeginTabItem(tr("Meteor Count"))) {
        DrawCountTab(page);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(tr("Radiants"))) {
        DrawRadiantsTab(page);
        ImGui::EndTabItem();
    }
    if (ImGui::BeginTabItem(tr("Meteor Showers"))) {
        DrawShowersTab(page);
        ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
}

void DrawToolbar(StatisticsPage& page) {
    const float fs = ImGui::GetFontSize();
    const float h = 3.2f * fs;
    ImGui::BeginChild("##statis_toolbar", ImVec2(-FLT_MIN, h), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Centres one row of controls in the bar: with a font size of 16 the bar is 51.2 high, and a
    // frame of 22 starts at 14.6.
    const float y = (h - ImGui::GetFrameHeight()) * 0.5f;
    ImGui::SetCursorPosY(y);
    // A click counts even if the mode is already active, so clicking Auto or Manual again also
    // works as a reload.
    if (ImGui::RadioButton(tr("Auto"), !page.manual)) {
        page.manual = false;
        RefreshAuto(page);
    }
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    if (ImGui::RadioButton(tr("Manual"), page.manual)) {
        page.manual = true;
        page.manualState.MarkDirty();
    }
    if (page.manual) {
        ImGui::PushItemWidth(15.0f * fs);
        ImGui::SameLine();
        ImGui::SetCursorPosY(y);
        // Whole UTC days: the range starts at the Begin day's midnight and
        // takes in all of the End day, also after the pickers' "today".
        if (ImGui::DatePicker(tr("Begin"), page.tm_begin)) {
            page.begin = UtcDayStart(page.tm_begin);
            page.manualState.MarkDirty();
        }
        ImGui::SameLine();
        ImGui::SetCursorPosY(y);
        if (ImGui::DatePicker(tr("End"), page.tm_end)) {
            // The end is exclusive, so the day is added: the same date in both pickers gives a
            // window of 86400 seconds instead of an empty one.
            page.end = UtcDayStart(page.tm_end) + kSecondsPerDay;
            page.manualState.MarkDirty();
        }
        ImGui::PopItemWidth();
    }
    if (page.Pending()) {
        ImGui::SameLine();
        ImGui::SetCursorPosY(y);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(tr("Loading..."));
    }
    // Read before EndChild, because afterwards these calls describe the parent window. The line is
    // then drawn on the parent's list along the bar's lower edge, opaque whatever alpha the style
    // gives the separator.
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::EndChild();
    const float line_y = min.y + size.y - 0.5f;
    ImVec4 separator = ImGui::GetStyleColorVec4(ImGuiCol_Separator);
    separator.w = 1.0f;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, line_y), ImVec2(min.x + size.x, line_y),
                                        ImGui::GetColorU32(separator), 2.0f);
}

}  // namespace

void drawStatis() {
    // Keeps the answers and the chosen mode from one frame to the next, also while another stage
    // is shown.
    static StatisticsPage page;
    // The starting range is the last 24 hours. It has to be set before DrawToolbar, whose pickers
    // show the two dates.
    if (page.first_frame) {
        page.end = Now();
        page.begin = page.end - kSecondsPerDay;
        page.tm_begin = UtcOf(page.begin);
        page.tm_end = UtcOf(page.end);
    }
    // Answers are taken before anything is drawn, so new data appears and the loading text goes in
    // the same frame. The toolbar comes before the body, so that a new range or mode is already
    // asked for in this frame.
    CollectAnswers(page);
    DrawToolbar(page);
    if (page.manual)
        DrawManual(page);
    else
        DrawAuto(page);
    // Cleared last, because DrawAuto still tests it during the first call.
    page.first_frame = false;
}
