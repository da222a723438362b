// Whole synthetic streams through the detector: one dash makes exactly one
// meteor; a dash below the bottom boundary and a blob that does not move make
// none; the diagnostics files appear with their headers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
namespace fs = std::filesystem;

Simd::Motion::Options EndToEndOptions() {
    Simd::Motion::Options options;
    options.DurationLimit = std::numeric_limits<double>::infinity();
    return options;
}

Stream DashStream(const MovingDash& dash, size_t height = 720) {
    Stream stream;
    stream.height = height;
    stream.draw = [dash](int frame, View& view) { dash.Draw(frame, view); };
    return stream;
}

bool BoxContains(const Rect& outer, const Rect& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Split(const std::string& row) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(row.substr(start, tab - start));
    fields.push_back(row.substr(start));
    return fields;
}

TEST(DetectorEndToEnd, OneDashGivesExactlyOneMeteor) {
    const MovingDash dash;
    const Stream stream = DashStream(dash);
    Detector detector;
    detector.SetOptions(EndToEndOptions());
    LogCapture log;
    const auto meteors = RunStream(detector, stream);

    ASSERT_EQ(meteors.size(), 1u);
    const Meteor& m = *meteors.front();
    // One object: the region that made it plus every region linked to it.
    EXPECT_EQ(log.Count("[NEW] t="), 1u);
    EXPECT_EQ(m.track.size(), 1 + log.Count(" LINKED dist²="));
    const Point begin = CentreOf(dash.BoundsIn(dash.first));
    const Point end = CentreOf(dash.BoundsIn(dash.last));
    EXPECT_LE(std::abs(m.beginX - begin.x), 2);
    EXPECT_LE(std::abs(m.beginY - begin.y), 2);
    EXPECT_LE(std::abs(m.endX - end.x), 2);
    EXPECT_LE(std::abs(m.endY - end.y), 2);
    // Ten frame intervals from the first to the last sighting, give or take
    // one: the two-frame accumulation shows the dash's disappearance twice.
    // The slack absorbs the rounding of times near 1.7e9.
    EXPECT_NEAR(m.duration, 0.40, 0.04 + 1e-6);
    EXPECT_GE(m.track.size(), 10u);
    EXPECT_DOUBLE_EQ(m.eventTime, stream.TimeOf(dash.first));

    ASSERT_FALSE(m.frames.empty());
    EXPECT_DOUBLE_EQ(m.frames.front()->time, stream.TimeOf(0));
    for (size_t i = 1; i < m.frames.size(); ++i)
        EXPECT_LT(m.frames[i - 1]->time, m.frames[i]->time);

    EXPECT_EQ(m.magnitude, 99);
    EXPECT_EQ(m.id, -1);
    EXPECT_TRUE(m.monotonic);
    EXPECT_FALSE(m.bboxCompact);
    for (int k = dash.first; k <= dash.last; ++k)
        EXPECT_TRUE(BoxContains(m.box, dash.BoundsIn(k))) << "frame " << k;
}

TEST(DetectorEndToEnd, DefaultSettingsStillReturnTheDashOnce) {
    // With the default DurationLimit the pending stage is on: the meteor may
    // leave later than the frame that decided it, but it leaves exactly once.
    Detector detector;
    detector.SetOptions(Simd::Motion::Options());
    const auto meteors = RunStream(detector, DashStream(MovingDash()));
    ASSERT_EQ(meteors.size(), 1u);
    EXPECT_GE(meteors.front()->track.size(), 10u);
}

TEST(DetectorEndToEnd, TrackSamplesFollowTheDash) {
    const MovingDash dash;
    Detector detector;
    detector.SetOptions(EndToEndOptions());
    const auto meteors = RunStream(detector, DashStream(dash));
    ASSERT_EQ(meteors.size(), 1u);
    const auto& track = meteors.front()->track;
    for (size_t i = 1; i < track.size(); ++i) {
        EXPECT_LT(track[i - 1].time, track[i].time);
        EXPECT_GE(track[i].centre.x, track[i - 1].centre.x) << "the dash moves right";
    }
    for (const auto& point : track) {
        EXPECT_GE(point.label, 3);
        EXPECT_GT(point.bcnt, 0);
        EXPECT_EQ(point.bavg, point.bsum / point.bcnt);
    }
}

TEST(DetectorEndToEnd, DashBelowTheBoundaryAndStillBlobGiveNoMeteor) {
    struct Case {
        const char* name;
        Stream stream;
        size_t meteors;
    };
    MovingDash low;
    low.y0 = 950;
    MovingDash high = low;
    high.y0 = 880;
    const Rect blob(600, 300, 610, 310);
    Stream still;
    still.draw = [blob](int frame, View& view) {
        if (frame >= 5) FillRect(view, blob, 230);
    };
    const Case cases[] = {
        {"dash below the bottom boundary", DashStream(low, 1080), 0},
        {"same dash above the boundary", DashStream(high, 1080), 1},
        {"stationary blob", still, 0},
    };
    for (const auto& c : cases) {
        Detector detector;
        detector.SetOptions(EndToEndOptions());
        EXPECT_EQ(RunStream(detector, c.stream).size(), c.meteors) << c.name;
    }
}

TEST(DetectorEndToEnd, DiagnosticsFilesStartWithTheirHeaders) {
    TempFolder folder;
    auto options = EndToEndOptions();
    options.DebugTsvEnable = true;
    options.DebugDir = (folder.Path() / "nested").string();
    options.SourceName = "rtsp://user:secret@camera.local/stream1";
    Detector detector;
    detector.SetOptions(options);
    ASSERT_EQ(RunStream(detector, DashStream(MovingDash())).size(), 1u);

    const fs::path dir = options.DebugDir;
    const auto segmentation = ReadLines(dir / "builtin_segmentation.tsv");
    const auto objects = ReadLines(dir / "builtin_objects.tsv");
    const auto decisions = ReadLines(dir / "builtin_decisions_v2.tsv");
    ASSERT_GE(segmentation.size(), 2u);
    ASSERT_GE(objects.size(), 2u);
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(
        segmentation[0],
        "source\ttime\tstage\treason\tleft\ttop\tright\tbottom\twidth\theight\tbmax\tbavg\tbcnt");
    EXPECT_EQ(objects[0],
              "source\ttime\tstage\tobject_"
              "id\treason\tleft\ttop\tright\tbottom\twidth\theight\ttraj\tobjects\tlimit");
    EXPECT_EQ(decisions[0],
              "source\ttime\tstage\tobject_"
              "id\tdecision\treason\tleft\ttop\tright\tbottom\tduration\tspeed\tlength"
              "\tcentroid_dist\tbbox_diag\tdev\ttraj\tchain_id\tchain_fragments\tchain_"
              "points\tchain_duration"
              "\tchain_displacement\tchain_dev\tchain_lateral_px\tchain_turn_deg");

    const auto row = Split(decisions[1]);
    ASSERT_EQ(row.size(), 25u);
    EXPECT_EQ(row[0], "stream1");
    EXPECT_EQ(row[2], "deleted");
    EXPECT_EQ(row[4], "accept");
    EXPECT_EQ(row[5], "accepted");
    for (const auto& file : {segmentation, objects, decisions})
        for (const auto& line : file) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
