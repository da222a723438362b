// The numbers of the statistics page and the History list, apart from their
// drawing: bucket grids of meteor counts, the shower groups as table rows,
// whole UTC days as query windows, and the colours, times and grid lines of
// the single-station radiant plot. Times are Unix seconds, buckets and days
// UTC. Pure functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "astrometry/single_station_radiants.h"
#include "storage/meteor_rows.h"

inline constexpr std::int64_t kSecondsPerHour = 3600;
inline constexpr std::int64_t kSecondsPerDay = 86400;

// The bucket starts of [from, to): from rounded down to a whole bucket (an
// hour, or a day when not hourly; UTC), then every bucket below `to`.
std::vector<double> CountBucketStarts(std::int64_t from, std::int64_t to, bool hourly);

// One count per bucket start: each (bucket start, count) pair lands on the
// first bucket with that start; pairs matching none are ignored.
std::vector<double> SpreadBucketCounts(
    const std::vector<double>& starts,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs);

double SumOf(const std::vector<double>& values);

// The count axis of a chart: from 0 to `top`, with ticks on whole numbers.
// An empty or all-zero series still shows 0 to 1, never a span around 0;
// otherwise the top leaves a tenth of the largest count free above it and
// the ticks step by 1, 2 or 5 times a power of ten, at most six of them.
struct CountAxis {
    double top = 1.0;
    std::vector<double> ticks;
};
CountAxis CountAxisFor(const std::vector<double>& counts);

// The Unix time of 00:00:00 UTC of the date in `date` (its year, month and
// day; the time of day is ignored).
std::int64_t UtcDayStart(const std::tm& date);
// The current time broken down in UTC.
std::tm UtcNow();

// A half-open window [begin, end) of Unix seconds.
struct TimeWindow {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool Holds(double t) const {
        return t >= static_cast<double>(begin) && t < static_cast<double>(end);
    }
};
// The whole UTC day of the picked date.
TimeWindow WholeUtcDay(const std::tm& date);

struct ShowerSummary {
    std::uint64_t total = 0;
    std::uint64_t associated = 0;  // named showers
    std::uint64_t sporadic = 0;
    std::uint64_t unknown = 0;
};
ShowerSummary SummarizeShowers(const std::vector<MeteorShowerCount>& groups);

// Named showers always; sporadic and unknown groups by their switches.
bool IsShowerGroupVisible(const MeteorShowerCount& group, bool show_sporadic, bool show_unknown);

// One row of the shower table. `unknown_label` is the (translated) word for
// the unknown group.
struct ShowerTableRow {
    std::string code;
    std::string iau;  // "-" unless a named shower
    std::string count;
    std::string share;  // "75.0%"
};
std::vector<ShowerTableRow> BuildShowerTable(const std::vector<MeteorShowerCount>& groups,
                                             bool show_sporadic, bool show_unknown,
                                             const std::string& unknown_label);

// The visible groups as horizontal bars: the first group on top.
struct ShowerBars {
    std::vector<double> values;
    std::vector<double> positions;
    std::vector<std::string> labels;
    double largest = 0.0;
};
ShowerBars BuildShowerBars(const std::vector<MeteorShowerCount>& groups, bool show_sporadic,
                           bool show_unknown, const std::string& unknown_label);

// Tracks of the radiant plot that the switches let through, by class.
struct RadiantTrackCounts {
    std::size_t associated = 0;
    std::size_t sporadic = 0;
    std::size_t unknown = 0;
    std::size_t Total() const { return associated + sporadic + unknown; }
};
RadiantTrackCounts CountVisibleRadiantTracks(const SingleStationRadiantPlot& plot,
                                             bool show_sporadic, bool show_unknown);

// A colour for a shower (packed as ImGui packs it: alpha in the high byte),
// the same for the same IAU number and code in every frame and run.
std::uint32_t ShowerColor(int iau, const std::string& code);

// "1970-01-01 00:00 UTC"; "-" when the time cannot be broken down.
std::string FormatUtc(double seconds);

// The grid of the radiant plot in plot coordinates (radians): the outline of
// the projected sphere, the meridians of every 30° of right ascension and
// the parallels of ±60°, ±30° and 0°, each in 2° steps.
std::vector<EquatorialPlotPoint> RadiantGridOutline();
std::vector<std::vector<EquatorialPlotPoint>> RadiantGridMeridians();
std::vector<std::vector<EquatorialPlotPoint>> RadiantGridParallels();
