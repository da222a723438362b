// A real scan whose meteors pass a deliberately small memory budget: the
// frames beyond it wait on disk, and the events the consumer saves from them
// are the same, byte for byte, as those of a scan that kept everything in
// memory. Nothing of the waiting frames remains once the events are saved,
// also after a cancelled scan, whose meteors are saved too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>

#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "camera/kept_frame_spill.h"
#include "event_test_support.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/video_exporter.h"
#include "test_plugins.h"
#include "tests/camera/test_clips.h"
#include "tests/support/open_files.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;

constexpr int kCameraId = -1;

// 30 s of sky with four meteors, made once per program.
const std::string& FourMeteorClip() {
    static const tw::test::TempFolder folder;
    static const std::string path = [] {
        tw::camera_test::SkyClip sky;
        sky.frames = 30 * sky.fps;
        sky.passes = {{4 * 25, 10, 100, 60, 12, 4},
                      {11 * 25, 12, 500, 80, -10, 6},
                      {18 * 25, 9, 200, 250, 14, -3},
                      {25 * 25, 10, 80, 300, 12, -8}};
        const std::string clip = folder.File("sky.mp4");
        return tw::camera_test::WriteSkyClip(sky, clip) ? clip : std::string();
    }();
    return path;
}

// One event workplace with the shipped exporter and the file camera's
// output folder, and a scanner over the clip.
struct ScanPlace {
    ScanPlace() {
        place.config.detConf = -1.0f;
        exporter.SetBackend(*ShippedPlugins().video_exporters.Get("LIBAV"));
        exporter.Configure("{}");
        place.ctx.video_exporter = &exporter;
        {
            std::lock_guard lock(storage_mtx);
            filedet_storage[kCameraId] = {Events().string(), "Sky file", ""};
        }
        CamCfg camera;
        camera.id = kCameraId;
        camera.name = "Sky file";
        camera.type = "LIBAV";
        camera.device = FourMeteorClip();
        camera.fps = 0;
        scanner = std::make_unique<CamPlugin>(camera, &queue, StationCfg(),
                                              *ShippedPlugins().cameras.Get("LIBAV"), nullptr);
        scanner->offline_spill_folder = Spill();
    }

    fs::path Events() const { return place.folder.Path() / "events"; }
    fs::path Spill() const { return place.folder.Path() / "tmp"; }

    EventWorkplace place;
    VideoExporter exporter;
    MeteorQueue queue;
    std::unique_ptr<CamPlugin> scanner;
};

std::size_t SpilledMeteors(const std::vector<MeteorPtr>& meteors) {
    return static_cast<std::size_t>(
        std::count_if(meteors.begin(), meteors.end(), [](const auto& m) {
            return std::any_of(m->frames.begin(), m->frames.end(),
                               [](const auto& frame) { return frame && frame->spilled; });
        }));
}

// Every file below `root` by its path relative to it, with its content; the
// text of `root` itself (in sidecars) replaced by "<root>".
std::map<std::string, std::string> FilesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string content = ReadFile(entry.path().string());
        if (entry.path().extension() == ".json") {
            const std::string from = root.string();
            for (std::size_t at = content.find(from); at != std::string::npos;
                 at = content.find(from, at))
                content.replace(at, from.size(), "<root>");
        }
        files[fs::relative(entry.path(), root).string()] = std::move(content);
    }
    return files;
}

TEST(KeptFramesOnDisk, EventsSavedFromThemEqualThoseSavedFromMemory) {
    ASSERT_FALSE(FourMeteorClip().empty());
    const long start = 1723489000;
    std::map<std::string, std::string> from_memory;
    std::vector<std::string> thumbnails_from_memory;
    {
        ScanPlace memory;
        memory.scanner->offline_frame_budget = std::numeric_limits<std::uint64_t>::max();
        const auto found = memory.scanner->Detect(true, {}, nullptr, &start);
        ASSERT_EQ(found.size(), 4u);
        EXPECT_EQ(SpilledMeteors(found), 0u);
        Detect(memory.queue, memory.place.ctx);
        ASSERT_EQ(memory.place.latest.size(), 4u);
        from_memory = FilesBelow(memory.Events());
        for (const auto& row : MeteorRows(*memory.place.database))
            thumbnails_from_memory.emplace_back(row.thumbnail.begin(), row.thumbnail.end());
    }

    ScanPlace disk;
    // About one meteor's frames: the later three wait on disk.
    disk.scanner->offline_frame_budget = 80 * 640 * 360;
    const auto found = disk.scanner->Detect(true, {}, nullptr, &start);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(SpilledMeteors(found), 3u);
    EXPECT_GT(tw::CurrentKeptFrameSpillUsage().disk_bytes, 0u);
    Detect(disk.queue, disk.place.ctx);
    ASSERT_EQ(disk.place.latest.size(), 4u);

    const auto from_disk = FilesBelow(disk.Events());
    ASSERT_EQ(from_disk.size(), from_memory.size());
    for (const auto& [name, content] : from_memory) {
        SCOPED_TRACE(name);
        const auto it = from_disk.find(name);
        ASSERT_NE(it, from_disk.end());
        EXPECT_TRUE(it->second == content) << "contents differ";
    }
    // Each event has its sidecar, picture, crops and clip.
    std::size_t sidecars = 0;
    for (const auto& [name, content] : from_disk) {
        if (!name.ends_with(".json")) continue;
        ++sidecars;
        const std::string stem = name.substr(0, name.size() - 5);
        for (const char* suffix : {".png", ".roi.png", ".net.png", ".mp4"})
            EXPECT_TRUE(from_disk.contains(stem + suffix)) << stem << suffix;
    }
    EXPECT_EQ(sidecars, 4u);
    std::vector<std::string> thumbnails_from_disk;
    for (const auto& row : MeteorRows(*disk.place.database))
        thumbnails_from_disk.emplace_back(row.thumbnail.begin(), row.thumbnail.end());
    EXPECT_EQ(thumbnails_from_disk, thumbnails_from_memory);

    EXPECT_EQ(tw::CurrentKeptFrameSpillUsage().disk_bytes, 0u);
    EXPECT_TRUE(tw::test::OpenFilesIn(disk.Spill()).empty());
    EXPECT_TRUE(fs::is_empty(disk.Spill()));
}

TEST(KeptFramesOnDisk, ACancelledScanQueuesWhatItFoundAndLeavesNothingOnceSaved) {
    ASSERT_FALSE(FourMeteorClip().empty());
    ScanPlace place;
    place.scanner->offline_frame_budget = 0;
    std::atomic<bool> cancel{false};
    const auto progress = [&](float fraction) {
        if (fraction >= 0.75f) cancel = true;
    };
    const auto found = place.scanner->Detect(true, progress, &cancel, nullptr);
    ASSERT_TRUE(cancel.load());
    // The meteors found before the cancel keep every frame on disk, and wait
    // in the queue to be saved like the others.
    ASSERT_FALSE(found.empty());
    ASSERT_LT(found.size(), 4u);
    EXPECT_EQ(SpilledMeteors(found), found.size());
    EXPECT_EQ(place.queue.size_approx(), found.size());

    Detect(place.queue, place.place.ctx);
    EXPECT_EQ(place.place.latest.size(), found.size());
    EXPECT_EQ(MeteorRows(*place.place.database).size(), found.size());
    for (const MeteorPtr& meteor : found) EXPECT_TRUE(fs::is_regular_file(meteor->video));
    EXPECT_EQ(tw::CurrentKeptFrameSpillUsage().disk_bytes, 0u);
    EXPECT_TRUE(tw::test::OpenFilesIn(place.Spill()).empty());
    EXPECT_TRUE(fs::is_empty(place.Spill()));
}

}  // namespace
