// The tab-separated diagnostics files: when they are written, their headers,
// number format, the source column and the handling of credentials.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/detector/synth/detector_synth.h"

namespace {

using namespace tw::synth;
using Simd::Motion::Options;
namespace fs = std::filesystem;

std::vector<std::string> ReadLines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

class Diagnostics : public ::testing::Test {
  protected:
    void Enable(const std::string& folder, const std::string& source = "/dev/video0") {
        Options options;
        options.DebugTsvEnable = true;
        options.DebugDir = folder;
        options.SourceName = source;
        detector.SetOptions(options);
    }

    void WriteDecision(const Detector::MotionChainDecision* verdict = nullptr) {
        Meteor meteor;
        meteor.eventTime = 1700000000.04;
        meteor.box = Rect(10, 20, 30, 40);
        meteor.duration = 0.1 + 0.2;
        meteor.speed = 250;
        meteor.length = 1.0 / 3;
        detector.DebugDecision("finish", 12, "reject", "speed", meteor, 40, 50.5, 0.125, 6, -1,
                               verdict);
    }

    TempFolder folder;
    Detector detector;
};

TEST_F(Diagnostics, NothingIsWrittenWithoutAFolderOrWhenSwitchedOff) {
    Options options;
    options.DebugTsvEnable = true;
    detector.SetOptions(options);
    WriteDecision();
    EXPECT_FALSE(fs::exists("builtin_decisions_v2.tsv"));

    options.DebugTsvEnable = false;
    options.DebugDir = (folder.Path() / "off").string();
    detector.SetOptions(options);
    WriteDecision();
    detector.DebugPendingStats("frame");
    EXPECT_FALSE(fs::exists(folder.Path() / "off"));
}

TEST_F(Diagnostics, MissingFoldersAreCreatedAndTheHeaderIsWrittenOnce) {
    const fs::path dir = folder.Path() / "a" / "b";
    Enable(dir.string());
    WriteDecision();
    WriteDecision();
    const auto lines = ReadLines(dir / "builtin_decisions_v2.tsv");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("source\ttime\tstage\tobject_id\tdecision", 0), 0u);
    EXPECT_EQ(lines[1], lines[2]);
}

TEST_F(Diagnostics, DeletedOrTruncatedFileGetsItsHeaderBack) {
    Enable(folder.Path().string());
    const fs::path file = folder.Path() / "builtin_pending_v1.tsv";
    for (int round = 0; round < 3; ++round) {
        if (round == 1) fs::remove(file);
        if (round == 2) std::ofstream(file, std::ios::trunc);
        detector.DebugPendingStats("frame");
        const auto lines = ReadLines(file);
        ASSERT_EQ(lines.size(), 2u) << round;
        EXPECT_EQ(
            lines[0],
            "source\ttime\tstage\tpending_chains\tpending_meteors\tunique_frame_refs\tstaged_total"
            "\treleased_total\trejected_total\toverflow_released_total");
        EXPECT_EQ(lines[1], "video0\t0\tframe\t0\t0\t0\t0\t0\t0\t0");
    }
}

TEST_F(Diagnostics, DecisionRowWritesFifteenDigitsAndZerosWithoutAVerdict) {
    Enable(folder.Path().string());
    WriteDecision();
    Detector::MotionChainDecision verdict;
    verdict.fragmentCount = 2;
    verdict.pointCount = 14;
    verdict.duration = 1.5;
    verdict.displacement = 120;
    verdict.deviation = 0.25f;
    verdict.lateral = 3;
    verdict.turn = 12.5f;
    WriteDecision(&verdict);
    const auto lines = ReadLines(folder.Path() / "builtin_decisions_v2.tsv");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "video0\t1700000000.04\tfinish\t12\treject\tspeed\t10\t20\t30\t40\t0.3\t250\t0."
              "333333333333333"
              "\t40\t50.5\t0.125\t6\t-1\t0\t0\t0\t0\t0\t0\t0");
    EXPECT_EQ(lines[2].substr(lines[2].find("\t6\t-1\t")),
              "\t6\t-1\t2\t14\t1.5\t120\t0.25\t3\t12.5");
}

TEST_F(Diagnostics, SourceColumnIsTheLastPathComponentWithoutCredentials) {
    const struct {
        std::string source;
        std::string column;
    } cases[] = {
        {"/dev/video0", "video0"},
        {"", "unknown"},
        {"recording.mp4", "recording.mp4"},
        {"rtsp://camera.local:554/live/main", "main"},
        {"rtsp://user:pass@cam", "cam"},
        {"rtsp://user:pass@cam:554/stream1", "stream1"},
        {"rtsp://user:p@ss@cam", "cam"},
        {"rtsp://user:pa/ss@cam", "cam"},
        {"http://host/a\tb\nc\rd", "a b c d"},
    };
    for (const auto& c : cases) {
        Enable(folder.Path().string(), c.source);
        EXPECT_EQ(detector.DebugSourceName(), c.column) << c.source;
    }
}

TEST_F(Diagnostics, UnwritableFolderLosesTheRowSilently) {
    const fs::path blocker = folder.Path() / "file";
    std::ofstream(blocker) << "x";
    Enable((blocker / "sub").string());
    EXPECT_NO_THROW(WriteDecision());
    EXPECT_NO_THROW(detector.DebugPendingStats("clear"));
    EXPECT_FALSE(fs::exists(blocker / "sub"));
}

TEST_F(Diagnostics, SegmentationAndObjectRowsFollowTheirColumns) {
    Enable(folder.Path().string(), "cam7");
    auto frame = BlankFrame(200, 150, 10);
    detector.NextFrame(frame, 12.5, nullptr, nullptr);
    FillRect(detector.scene.diff, Rect(0, 0, 200, 150), 0);
    FillRect(detector.scene.diff, Rect(20, 30, 40, 33), 255);      // accepted
    FillRect(detector.scene.diff, Rect(100, 100, 103, 103), 255);  // too small
    detector.PerformSegmentation();
    detector.AddNewObjects();

    const auto segmentation = ReadLines(folder.Path() / "builtin_segmentation.tsv");
    ASSERT_EQ(segmentation.size(), 3u);
    EXPECT_EQ(segmentation[1],
              "cam7\t12.5\tsegmentation\taccepted\t20\t30\t40\t33\t20\t3\t10\t10\t60");
    EXPECT_EQ(segmentation[2],
              "cam7\t12.5\tsegmentation\ttoo_small\t100\t100\t103\t103\t3\t3\t10\t10\t9");
    const auto objects = ReadLines(folder.Path() / "builtin_objects.tsv");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1], "cam7\t12.5\tnew_object\t0\tcreated\t20\t30\t40\t33\t20\t3\t1\t1\t32");
}

}  // namespace
