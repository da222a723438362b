/*
 * Turns meteor counts, shower groups and radiant tracks into values that are ready to draw. For
 * the charts, CountBucketStarts lays out the time grid and SpreadBucketCounts fills it, so the two
 * must be given the same bucket size. For the showers, one visibility rule decides which groups
 * become table rows or bars, while the summary counts them all. The grid functions return
 * polylines in the coordinates of the sinusoidal projection. No state is kept between calls.
 */
#include "statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "astrometry/angle_wrap.h"

namespace {

// Packs a colour the way Dear ImGui's IM_COL32 does.
constexpr std::uint32_t PackColor(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                  std::uint32_t a) {
    // The bytes from high to low are alpha, blue, green, red: PackColor(73, 146, 255, 255) gives
    // 0xFFFF9249.
    return (a << 24) | (b << 16) | (g << 8) | r;
}

std::string GroupLabel(const MeteorShowerCount& group, const std::string& unknown_label) {
    return group.showerState == tw::ShowerStateUnknown ? unknown_label : group.showerCode;
}

}  // namespace

std::vector<double> CountBucketStarts(std::int64_t from, std::int64_t to, bool hourly) {
    const std::int64_t d = hourly ? kSecondsPerHour : kSecondsPerDay;
    std::vector<double> starts;
    // For a `from` of 0 or more, the remainder takes it down to the bucket's start. Hourly from
    // 7300 to 14400 gives 7200 and 10800; 14400 itself is left out, and an empty range at a
    // bucket's start gives no buckets.
    for (std::int64_t t = from - from % d; t < to; t += d) starts.push_back(static_cast<double>(t));
    return starts;
}

std::vector<double> SpreadBucketCounts(
    const std::vector<double>& starts,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
    std::vector<double> counts(starts.size(), 0.0);
    for (const auto& [start, count] : pairs) {
        // Comparing doubles for equality works here because whole seconds of this size are exact
        // in a double. If two pairs share a start, the later count replaces the earlier one.
        const auto it = std::find(starts.begin(), starts.end(), static_cast<double>(start));
        if (it != starts.end()) counts[static_cast<std::size_t>(it - starts.begin())] = count;
    }
    return counts;
}

double SumOf(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum;
}

CountAxis CountAxisFor(const std::vector<double>& counts) {
    constexpr int kMostSteps = 5;      // six ticks with the 0
    constexpr double kHeadroom = 1.1;  // a tenth free above the largest count
    double peak = 0.0;
    for (const double count : counts)
        if (std::isfinite(count)) peak = std::max(peak, count);
    CountAxis axis;
    if (peak <= 0.0) {
        axis.ticks = {0.0, 1.0};
        return axis;
    }
    const double wanted = peak * kHeadroom;
    double step = 1.0;
    // Tries 1, 2, 5, 10, 20, 50 and so on until five steps reach the wanted height. A peak of 12
    // wants 13.2: steps of 1 and 2 reach 5 and 10, a step of 5 reaches 25 and is taken, so the top
    // becomes 15 with ticks at 0, 5, 10 and 15.
    for (double magnitude = 1.0; step * kMostSteps < wanted; magnitude *= 10.0) {
        for (const double nice : {1.0, 2.0, 5.0}) {
            step = nice * magnitude;
            if (step * kMostSteps >= wanted) break;
        }
    }
    axis.top = std::ceil(wanted / step) * step;
    for (double tick = 0.0; tick <= axis.top + step * 0.5; tick += step) axis.ticks.push_back(tick);
    return axis;
}

std::int64_t UtcDayStart(const std::tm& date) {
    // The zeroed struct leaves hour, minute and second at 0. timegm reads the fields as UTC, where
    // mktime would apply the local time zone and shift the day's start.
    std::tm day{};
    day.tm_year = date.tm_year;
    day.tm_mon = date.tm_mon;
    day.tm_mday = date.tm_mday;
    return static_cast<std::int64_t>(timegm(&day));
}

std::tm UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm broken{};
    gmtime_r(&now, &broken);
    return broken;
}

TimeWindow WholeUtcDay(const std::tm& date) {
    const std::int64_t begin = UtcDayStart(date);
    // A fixed length is right for each UTC day, as Unix time has no daylight saving and does not
    // count leap seconds.
    return {begin, begin + kSecondsPerDay};
}

ShowerSummary SummarizeShowers(const std::vector<MeteorShowerCount>& groups) {
    ShowerSummary summary;
    for (const MeteorShowerCount& group : groups) {
        summary.total += group.count;
        switch (group.showerState) {
            case tw::ShowerStateShower:
                summary.associated += group.count;
                break;
            case tw::ShowerStateSporadic:
                summary.sporadic += group.count;
                break;
            // Every other state lands here, so the three parts always add up to the total.
            default:
                summary.unknown += group.count;
                break;
        }
    }
    return summary;
}

bool IsShowerGroupVisible(const MeteorShowerCount& group, bool show_sporadic, bool show_unknown) {
    switch (group.showerState) {
        case tw::ShowerStateShower:
            return true;
        case tw::ShowerStateSporadic:
            return show_sporadic;
        case tw::ShowerStateUnknown:
            return show_unknown;
    }
    return false;
}

std::vector<ShowerTableRow> BuildShowerTable(const std::vector<MeteorShowerCount>& groups,
                                             bool show_sporadic, bool show_unknown,
                                             const std::string& unknown_label) {
    // The total includes hidden groups, so a share does not change with the switches. With 30
    // shower meteors and 10 hidden sporadic ones the shower row still reads 75.0%, and the visible
    // shares may add up to less than 100%.
    const std::uint64_t total = SummarizeShowers(groups).total;
    std::vector<ShowerTableRow> rows;
    if (total == 0) return rows;
    for (const MeteorShowerCount& group : groups) {
        if (!IsShowerGroupVisible(group, show_sporadic, show_unknown)) continue;
        ShowerTableRow row;
        row.code = GroupLabel(group, unknown_label);
        row.iau =
            group.showerState == tw::ShowerStateShower ? std::to_string(group.showerIauNo) : "-";
        row.count = std::to_string(group.count);
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%",
                      static_cast<double>(group.count) * 100.0 / static_cast<double>(total));
        row.share = share;
        rows.push_back(std::move(row));
    }
    return rows;
}

ShowerBars BuildShowerBars(const std::vector<MeteorShowerCount>& groups, bool show_sporadic,
                           bool show_unknown, const std::string& unknown_label) {
    ShowerBars bars;
    for (const MeteorShowerCount& group : groups) {
        if (!IsShowerGroupVisible(group, show_sporadic, show_unknown)) continue;
        bars.values.push_back(static_cast<double>(group.count));
        bars.labels.push_back(GroupLabel(group, unknown_label));
        bars.largest = std::max(bars.largest, bars.values.back());
    }
    const std::size_t n = bars.values.size();
    // Positions count down because the axis grows upwards: three bars get 2, 1 and 0, which puts
    // the first group on top. Values, labels and positions keep the same index.
    for (std::size_t i = 0; i < n; ++i) bars.positions.push_back(static_cast<double>(n - 1 - i));
    return bars;
}

RadiantTrackCounts CountVisibleRadiantTracks(const SingleStationRadiantPlot& plot,
                                             bool show_sporadic, bool show_unknown) {
    RadiantTrackCounts counts;
    for (const SingleStationRadiantTrack& track : plot.tracks) {
        if (!IsSingleStationRadiantTrackVisible(track, show_sporadic, show_unknown)) continue;
        if (track.trackClass == tw::ShowerStateShower)
            ++counts.associated;
        else if (track.trackClass == tw::ShowerStateSporadic)
            ++counts.sporadic;
        else
            ++counts.unknown;
    }
    return counts;
}

// A negative number is negated in unsigned arithmetic, since negating the smallest int would
// overflow.
std::uint32_t ShowerColor(int iau, const std::string& code) {
    static constexpr std::uint32_t kPalette[] = {
        PackColor(73, 146, 255, 255),  PackColor(245, 114, 68, 255), PackColor(84, 190, 120, 255),
        PackColor(190, 100, 225, 255), PackColor(250, 190, 65, 255), PackColor(70, 200, 205, 255),
    };
    // Unsigned arithmetic wraps like the 32-bit hash is meant to.
    std::uint32_t h =
        iau < 0 ? 0u - static_cast<std::uint32_t>(iau) : static_cast<std::uint32_t>(iau);
    // The cast keeps bytes above 127 positive where char is signed. For number 7 and code "A" the
    // hash is 7 * 33 + 65 = 296, and 296 % 6 = 2 picks the third colour. Different showers can
    // share a colour.
    for (const char c : code) h = h * 33u + static_cast<unsigned char>(c);
    return kPalette[h % std::size(kPalette)];
}

std::string FormatUtc(double seconds) {
    // This check must precede the cast, because converting NaN or infinity to an integer type is
    // undefined.
    if (!std::isfinite(seconds)) return "-";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm broken{};
    if (gmtime_r(&t, &broken) == nullptr) return "-";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &broken) == 0) return "-";
    return text;
}

std::vector<EquatorialPlotPoint> RadiantGridOutline() {
    std::vector<EquatorialPlotPoint> points;
    // Runs up the left edge and back down the right one. At the poles the cosine is practically 0,
    // so the two edges meet and one open polyline encloses the map.
    for (int d = -90; d <= 90; d += 2) {
        const double dec = d * astro_detail::kDegToRad;
        points.push_back({-std::numbers::pi * std::cos(dec), dec});
    }
    for (int d = 90; d >= -90; d -= 2) {
        const double dec = d * astro_detail::kDegToRad;
        points.push_back({std::numbers::pi * std::cos(dec), dec});
    }
    return points;
}

std::vector<std::vector<EquatorialPlotPoint>> RadiantGridMeridians() {
    std::vector<std::vector<EquatorialPlotPoint>> lines;
    for (int ra = 0; ra < 360; ra += 30) {
        std::vector<EquatorialPlotPoint>& line = lines.emplace_back();
        for (int d = -90; d <= 90; d += 2)
            line.push_back(ProjectEquatorialSinusoidal(ra * astro_detail::kDegToRad,
                                                       d * astro_detail::kDegToRad));
    }
    return lines;
}

std::vector<std::vector<EquatorialPlotPoint>> RadiantGridParallels() {
    std::vector<std::vector<EquatorialPlotPoint>> lines;
    for (int d : {-60, -30, 0, 30, 60}) {
        const double dec = d * astro_detail::kDegToRad;
        // A parallel is drawn as two halves, because the map is cut at 180°: the left half runs
        // from x = 0 to -pi * cos(dec), the right one from +pi * cos(dec) back to 0. A single line
        // would jump across the whole plot at the cut.
        std::vector<EquatorialPlotPoint>& left = lines.emplace_back();
        for (int l = 0; l <= 180; l += 2)
            left.push_back({-l * astro_detail::kDegToRad * std::cos(dec), dec});
        // This emplace_back may move the stored lines, so `left` must not be used after it.
        std::vector<EquatorialPlotPoint>& right = lines.emplace_back();
        for (int l = 180; l <= 360; l += 2)
            right.push_back({(360 - l) * astro_detail::kDegToRad * std::cos(dec), dec});
    }
    return lines;
}
