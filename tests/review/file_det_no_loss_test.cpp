// File detection loses nothing it found: with the event consumer running as
// the program's thread does, the events of a clip are saved while its scan
// still runs, and a cancel in the middle keeps (and saves) every meteor found
// before it. The real FFmpeg camera plug-in, the built-in detector, the
// shipped exporter and a database of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "app/shell_globals.h"
#include "pipeline/event_output/event_consumer.h"
#include "storage/database.h"
#include "tests/camera/test_clips.h"
#include "tests/support/temp_folder.h"
#include "ui/review/file_det_program.h"

namespace {

namespace fs = std::filesystem;
using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;
using tw::test::TempFolder;

void LoadShippedPlugins() {
    static const bool loaded = [] {
        g_pluginMgr.LoadDir(TW_PLUGIN_BIN_DIR);
        return true;
    }();
    (void)loaded;
}

bool Published(const MeteorPtr& meteor) {
    std::lock_guard<std::mutex> lock(live_mtx);
    return std::find(latest_meteors.begin(), latest_meteors.end(), meteor) !=
           latest_meteors.end();
}

TEST(FileDetNoLoss, EventsAreSavedWhileTheScanRunsAndACancelKeepsTheRest) {
    setenv("TZ", "UTC0", 1);
    tzset();
    LoadShippedPlugins();
    const auto* exporter = g_pluginMgr.video_exporters.Get("LIBAV");
    ASSERT_NE(exporter, nullptr);
    video_exporter.SetBackend(*exporter);
    ASSERT_TRUE(video_exporter.Configure("{}"));
    TempFolder data;
    TempFolder videos;
    db = std::make_shared<DataBase>(data.File("tw.db"));
    cfg.data = data.File("data");
    cfg.detConf = -1.0f;  // no classifier: every found meteor is saved
    last_id = 0;

    // Forty seconds of sky, a meteor every four.
    tw::camera_test::SkyClip sky;
    sky.frames = 40 * sky.fps;
    for (int i = 0; i < 9; ++i)
        sky.passes.push_back({(2 + 4 * i) * sky.fps, 10, 60 + 50 * i, 60 + 25 * i, 12, 4});
    const std::string clip = videos.File("night.mp4");
    ASSERT_TRUE(tw::camera_test::WriteSkyClip(sky, clip));

    // The event-consumer thread, as start-up runs it.
    DetectContext context;
    context.db = db.get();
    context.video_exporter = &video_exporter;
    context.cfg = &cfg;
    context.camMasks = &camMasks;
    context.live_mtx = &live_mtx;
    context.db_mtx = &db_mtx;
    context.latest_meteors = &latest_meteors;
    context.cfg_mtx = &cfg_mtx;
    context.event_notes_dir = data.File("saving");
    std::atomic<bool> running{true};
    std::thread consumer([&] {
        while (running.load()) {
            Detect(meteorQueue, context);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Detect(meteorQueue, context);  // the last pass of a shutdown
    });

    std::vector<MeteorPtr> found;
    bool first_saved_during_scan = false;
    FileDet(CamCfg(), {clip}, false, 1723489387, false, "",
            [&](std::int32_t, MeteorPtr meteor) {
                found.push_back(std::move(meteor));
                if (found.size() == 2) {
                    // The scan stands here: the first event must get saved
                    // meanwhile, not at the end of the file.
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (!Published(found[0]) && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    first_saved_during_scan = Published(found[0]);
                }
                if (found.size() == 4) det_cancel.store(true);  // closing the window
            });
    running = false;
    consumer.join();

    EXPECT_TRUE(first_saved_during_scan);
    ASSERT_GE(found.size(), 4u);
    EXPECT_LT(found.size(), sky.passes.size()) << "the cancel ended the scan early";
    std::vector<std::shared_ptr<DataBase::Meteor>> rows;
    {
        std::lock_guard<std::mutex> lock(db_mtx);
        rows = db->GetMeteors(0, 4102444800, 0, 100);
    }
    EXPECT_EQ(rows.size(), found.size()) << "every meteor found before the cancel is saved";
    for (const MeteorPtr& meteor : found) {
        EXPECT_TRUE(Published(meteor));
        EXPECT_TRUE(meteor->save_error.empty()) << meteor->save_error;
        EXPECT_TRUE(fs::is_regular_file(meteor->picture)) << meteor->picture;
        EXPECT_TRUE(fs::is_regular_file(meteor->video)) << meteor->video;
    }

    db.reset();
    std::lock_guard<std::mutex> lock(live_mtx);
    latest_meteors.clear();
}

}  // namespace
