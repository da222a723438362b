// The statistics page's numbers and the radiant plot's colours, times and grid.
#include "ui/review/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

// Turns calendar numbers into the offsets std::tm uses: years from 1900 and months from 0, so
// Date(2024, 8, 12) stores 124 and 7. Nothing is normalised here. Date(2024, 2, 31) keeps day 31
// of February, which the rollover check below needs.
std::tm Date(int year, int month, int day, int hour = 0, int minute = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

// A whole multiple of 86400 (19947 days), so an offset added to it reads as a time of day: + 37800
// is 10:30 and + 36000 is 10:00.
constexpr std::int64_t kAug12 = 1723420800;  // 2024-08-12 00:00:00 UTC

TEST(Statistics, BucketGridsStartOnWholeHoursAndDays) {
    struct Case {
        const char* name;
        std::int64_t from, to;
        bool hourly;
        std::size_t buckets;
        double first;
    };
    // The grid begins at the whole hour or day that holds the start, so a window that cuts into
    // its first and last bucket needs one more. From 10:30 to 10:30 touches 25 hours, from 10:00
    // to 10:00 only 24 because the end itself opens no bucket. Seven days from noon touch 8 dates.
    // A reversed window yields an empty grid.
    const Case cases[] = {
        {"10:30 to 10:30 the next day", kAug12 + 37800, kAug12 + 37800 + 86400, true, 25,
         static_cast<double>(kAug12 + 36000)},
        {"on the hour", kAug12 + 36000, kAug12 + 36000 + 86400, true, 24,
         static_cast<double>(kAug12 + 36000)},
        {"seven days from noon", kAug12 + 43200, kAug12 + 43200 + 604800, false, 8,
         static_cast<double>(kAug12)},
        {"end before begin", kAug12 + 86400, kAug12, true, 0, 0.0},
    };
    for (const Case& c : cases) {
        const std::vector<double> starts = CountBucketStarts(c.from, c.to, c.hourly);
        EXPECT_EQ(starts.size(), c.buckets) << c.name;
        // front() on an empty vector is undefined, so for the reversed window the size is the
        // whole check and the 0.0 in its row is unused.
        if (!starts.empty()) {
            EXPECT_DOUBLE_EQ(starts.front(), c.first) << c.name;
        }
    }
}

TEST(Statistics, CountsLandOnTheirBucketsAndStrayPairsAreIgnored) {
    // Three hourly buckets, starting at + 0, + 3600 and + 7200.
    const std::vector<double> starts = CountBucketStarts(kAug12, kAug12 + 3 * 3600, true);
    // A count is placed by an exact match with a bucket's start. The pair at + 99 lies inside the
    // first hour but equals no start, so its 7 is dropped rather than moved to + 0, and the sum is
    // 6, not 13.
    const std::vector<double> counts =
        SpreadBucketCounts(starts, {{kAug12 + 3600, 4}, {kAug12 + 99, 7}, {kAug12 + 7200, 2}});
    EXPECT_EQ(counts, (std::vector<double>{0, 4, 2}));
    EXPECT_DOUBLE_EQ(SumOf(counts), 6.0);
}

TEST(Statistics, CountAxesStartAtZeroAndTickOnWholeNumbers) {
    struct Case {
        const char* name;
        std::vector<double> counts;
        double top;
        std::vector<double> ticks;
    };
    // The top is a whole number of tick steps and stays above the largest count: 1 gives 2, 45
    // gives 50 and 47 gives 60. Without a positive count the axis still runs from 0 to 1, because
    // a range of no height could not be drawn.
    const Case cases[] = {
        {"no buckets", {}, 1, {0, 1}},
        {"no meteors", {0, 0, 0}, 1, {0, 1}},
        {"one meteor", {0, 1, 0}, 2, {0, 1, 2}},
        {"a few", {3, 1}, 4, {0, 1, 2, 3, 4}},
        {"steps of ten", {45}, 50, {0, 10, 20, 30, 40, 50}},
        {"steps of twenty", {47}, 60, {0, 20, 40, 60}},
        {"not a number is skipped", {std::nan(""), 2}, 3, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CountAxis axis = CountAxisFor(c.counts);
        EXPECT_DOUBLE_EQ(axis.top, c.top);
        // Ticks are compared exactly, without a tolerance, so they have to come out as true whole
        // numbers.
        EXPECT_EQ(axis.ticks, c.ticks);
    }
}

TEST(Statistics, PickedDaysAreWholeUtcDays) {
    // After the picker's "today" the record holds a time of day; the window
    // still starts at midnight and lasts a full day.
    const TimeWindow day = WholeUtcDay(Date(2024, 8, 12, 15, 47));
    EXPECT_EQ(day.begin, kAug12);
    EXPECT_EQ(day.end, kAug12 + 86400);
    EXPECT_TRUE(day.Holds(kAug12 + 23 * 3600 + 58 * 60)) << "23:58 UTC is shown";
    // The window's end is exclusive: half a second before midnight is inside and midnight itself
    // is not, so a meteor on the boundary is not shown on two days.
    EXPECT_TRUE(day.Holds(kAug12 + 86399.5)) << "fractional seconds before midnight";
    EXPECT_FALSE(day.Holds(kAug12 + 86400.0)) << "the next midnight belongs to the next day";
    EXPECT_FALSE(day.Holds(kAug12 - 0.5));
    // February 2024 has 29 days, so the 31st lies two days past its end and lands on 2 March.
    EXPECT_EQ(UtcDayStart(Date(2024, 2, 31)), UtcDayStart(Date(2024, 3, 2)))
        << "a day past the month's end rolls over";
}

// Twelve and four make 16, which gives exact shares of 75% and 25%. The first number is the class:
// 1 is associated, 0 sporadic and -1 unknown.
std::vector<MeteorShowerCount> Groups() {
    return {{1, 7, "PER", 12}, {-1, -1, "Unknown", 4}};
}

TEST(Statistics, ShowerTableSharesAreOfAllMeteors) {
    // The last argument is the label for the unknown group and replaces the stored "Unknown";
    // shower codes such as PER pass through. A shower number of -1 is printed as a dash.
    const auto rows = BuildShowerTable(Groups(), true, true, "Unbekannt");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].code, "PER");
    EXPECT_EQ(rows[0].iau, "7");
    EXPECT_EQ(rows[0].count, "12");
    EXPECT_EQ(rows[0].share, "75.0%");
    EXPECT_EQ(rows[1].code, "Unbekannt");
    EXPECT_EQ(rows[1].iau, "-");
    EXPECT_EQ(rows[1].share, "25.0%");

    // Turning the second flag off removes the unknown row but leaves its 4 in the divisor: 12 of
    // 16 is 75.0%, where dividing by the visible rows would give 100.0%.
    const auto filtered = BuildShowerTable(Groups(), true, false, "Unknown");
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].share, "75.0%") << "hidden groups still count in the shares";
    EXPECT_TRUE(BuildShowerTable({}, true, true, "Unknown").empty());
}

TEST(Statistics, SummaryIgnoresTheFiltersAndBarsPutTheFirstGroupOnTop) {
    const std::vector<MeteorShowerCount> groups = {
        {1, 7, "PER", 12}, {0, -1, "SPO", 5}, {-1, -1, "Unknown", 4}};
    // The summary takes no flags, so its total stays 12 + 5 + 4 = 21 whatever the bars below leave
    // out.
    const ShowerSummary summary = SummarizeShowers(groups);
    EXPECT_EQ(summary.total, 21u);
    EXPECT_EQ(summary.associated, 12u);
    EXPECT_EQ(summary.sporadic, 5u);
    EXPECT_EQ(summary.unknown, 4u);

    // The first flag is for sporadic meteors, the second for unknown ones. Positions are given
    // after filtering and count down, so the two bars left sit at 1 and 0 with no gap where SPO
    // was.
    const ShowerBars bars = BuildShowerBars(groups, false, true, "Unknown");
    EXPECT_EQ(bars.labels, (std::vector<std::string>{"PER", "Unknown"}));
    EXPECT_EQ(bars.positions, (std::vector<double>{1, 0}));
    EXPECT_DOUBLE_EQ(bars.largest, 12.0);
    EXPECT_TRUE(BuildShowerBars({{0, -1, "SPO", 5}}, false, false, "Unknown").values.empty());
}

TEST(Statistics, RadiantTracksAreCountedOnlyWhenVisible) {
    SingleStationRadiantPlot plot;
    // One associated, two sporadic and one unknown track. The flags can hide the last two classes
    // but not the first, hence a total of 1 when both are off.
    for (int c : {1, 0, 0, -1}) {
        SingleStationRadiantTrack track;
        track.trackClass = c;
        plot.tracks.push_back(track);
    }
    const RadiantTrackCounts all = CountVisibleRadiantTracks(plot, true, true);
    EXPECT_EQ(all.associated, 1u);
    EXPECT_EQ(all.sporadic, 2u);
    EXPECT_EQ(all.unknown, 1u);
    EXPECT_EQ(CountVisibleRadiantTracks(plot, false, false).Total(), 1u);

    // A plot can hold tracks and still show none, so a test on tracks.empty() could not stand in
    // for the visible total.
    SingleStationRadiantPlot sporadic_only;
    sporadic_only.tracks.resize(2);
    sporadic_only.tracks[0].trackClass = 0;
    sporadic_only.tracks[1].trackClass = 0;
    EXPECT_EQ(CountVisibleRadiantTracks(sporadic_only, false, false).Total(), 0u)
        << "filtered out: the tab says no tracks match";
}

TEST(Statistics, ShowerColorIsAFixedHashIntoSixColours) {
    // Red is in the lowest byte and opaque alpha in the highest, so pack(245, 114, 68) is
    // 0xFF4472F5. The unsigned 255u matters, since shifting a signed 255 by 24 does not fit in an
    // int.
    const auto pack = [](unsigned r, unsigned g, unsigned b) {
        return (255u << 24) | (b << 16) | (g << 8) | r;
    };
    struct Case {
        const char* name;
        int iau;
        std::string code;
        std::uint32_t colour;
    };
    // h = 7 → 7 mod 6 = 1; h = 7 * 33 + 'A' (65) = 296 → 296 mod 6 = 2.
    const Case cases[] = {
        {"number only", 7, "", pack(245, 114, 68)},
        {"negative number counts by its size", -7, "", pack(245, 114, 68)},
        {"number and code", 7, "A", pack(84, 190, 120)},
        {"zero", 0, "", pack(73, 146, 255)},
    };
    for (const Case& c : cases) EXPECT_EQ(ShowerColor(c.iau, c.code), c.colour) << c.name;
    EXPECT_EQ(ShowerColor(7, "PER"), ShowerColor(7, "PER"));
}

TEST(Statistics, FormatUtcGivesMinutes) {
    EXPECT_EQ(FormatUtc(0), "1970-01-01 00:00 UTC");
    // 3723.9 seconds are 1 h 2 min 3.9 s; the seconds are cut off, not rounded into the minute.
    EXPECT_EQ(FormatUtc(kAug12 + 3723.9), "2024-08-12 01:02 UTC");
    EXPECT_EQ(FormatUtc(std::nan("")), "-");
}

TEST(Statistics, RadiantGridHasItsFixedPointCounts) {
    const auto outline = RadiantGridOutline();
    EXPECT_EQ(outline.size(), 182u);
    EXPECT_NEAR(outline.front().x, 0.0, 1e-12) << "the pole is a point";
    // An edge of 91 points has 90 steps from pole to pole, so index 45 is the halfway point, the
    // equator.
    EXPECT_NEAR(outline[45].x, -std::numbers::pi, 1e-12) << "the equator's left end";

    const auto meridians = RadiantGridMeridians();
    // Twelve meridians are 30° apart, which puts 180° at index 6 below. The size is asserted first
    // because that index would otherwise read past a shorter list.
    ASSERT_EQ(meridians.size(), 12u);
    for (const auto& line : meridians) EXPECT_EQ(line.size(), 91u);
    // Right ascension 180° lies on the left edge.
    EXPECT_NEAR(meridians[6][45].x, -std::numbers::pi, 1e-9);

    const auto parallels = RadiantGridParallels();
    ASSERT_EQ(parallels.size(), 10u);
    for (const auto& line : parallels) EXPECT_EQ(line.size(), 91u);
}

}  // namespace
