// A real run: a synthetic minute of night sky with five meteors, scanned
// through the shipped FFmpeg camera plug-in with the built-in detector, and
// the queued meteors saved by the event consumer with the shipped exporter.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "clip_probe.h"
#include "event_test_support.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/video_exporter.h"
#include "test_plugins.h"
#include "tests/camera/test_clips.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;

TEST(RealClip, EveryMeteorOfAMinuteOfSkyIsSaved) {
    EventWorkplace place;
    // Both other set-ups that switch classification off use this value, so the saves here run
    // without a classifier verdict.
    place.config.detConf = -1.0f;

    tw::camera_test::SkyClip sky;
    // The start frames below are written as seconds times 25, so they fall on those seconds at 25
    // frames per second. The last pass then begins at frame 53 * 25 = 1325 and ends before frame
    // 1336, well within the 1500 frames of the minute.
    sky.frames = 60 * sky.fps;
    // Start frame, frames shown, start point and motion per frame.
    sky.passes = {{5 * 25, 10, 100, 60, 12, 4},
                  {17 * 25, 12, 500, 80, -10, 6},
                  {29 * 25, 9, 200, 250, 14, -3},
                  {41 * 25, 10, 80, 300, 12, -8},
                  {53 * 25, 11, 420, 150, -12, 5}};
    const std::string path = place.folder.File("sky.mp4");
    ASSERT_TRUE(tw::camera_test::WriteSkyClip(sky, path));

    const CameraRegistry::Entry* camera_entry = ShippedPlugins().cameras.Get("LIBAV");
    const VideoExporterRegistry::Entry* exporter_entry =
        ShippedPlugins().video_exporters.Get("LIBAV");
    // Both entries are dereferenced further down, so a plug-in that did not register has to end
    // the test here.
    ASSERT_NE(camera_entry, nullptr);
    ASSERT_NE(exporter_entry, nullptr);
    VideoExporter exporter;
    exporter.SetBackend(*exporter_entry);
    ASSERT_TRUE(exporter.Configure("{}"));
    place.ctx.video_exporter = &exporter;

    CamCfg camera;
    // The id ties three places together: it is the key of the storage entry below, and the value
    // expected in the camid column of each row.
    camera.id = -1;
    camera.name = "Sky file";
    camera.type = "LIBAV";
    camera.device = path;
    camera.fps = 0;
    {
        std::lock_guard lock(storage_mtx);
        filedet_storage[-1] = {place.folder.File("events"), camera.name, ""};
    }
    MeteorQueue queue;
    CamPlugin scanner(camera, &queue, StationCfg(), *camera_entry, nullptr);
    const long start = 1723489000;
    const auto found = scanner.Detect(true, {}, nullptr, &start);
    // Counting before the consumer runs tells a missed detection from a failed save.
    ASSERT_EQ(found.size(), sky.passes.size());

    Detect(queue, place.ctx);
    ASSERT_EQ(place.latest.size(), sky.passes.size());
    for (const MeteorPtr& meteor : place.latest) {
        SCOPED_TRACE(meteor->picture);
        // Cutting the four characters of ".png" leaves the stem shared by the event's files, so
        // "x.png" leads to "x.roi.png" and "x.json".
        const std::string stem = meteor->picture.substr(0, meteor->picture.size() - 4);
        // Two steps up from the stem must reach "events", so exactly one folder level lies
        // between.
        EXPECT_EQ(fs::path(stem).parent_path().parent_path(), place.folder.Path() / "events");
        for (const char* suffix : {".png", ".roi.png", ".json"})
            EXPECT_TRUE(fs::is_regular_file(stem + suffix)) << suffix;
        const ProbedClip clip = Probe(meteor->video);
        EXPECT_FALSE(clip.codec.empty()) << meteor->video;
        EXPECT_EQ(clip.width, 640);
        EXPECT_GT(clip.frames, 0);
    }
    const auto rows = MeteorRows(*place.database);
    ASSERT_EQ(rows.size(), sky.passes.size());
    // Rows and published meteors are paired by position, which needs equal counts, asserted above,
    // and the same order in both.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].picture, place.latest[i]->picture);
        EXPECT_EQ(rows[i].video, place.latest[i]->video);
        EXPECT_EQ(rows[i].camid, -1);
    }
}

}  // namespace
