// A file detection from a folder of clips to saved events: the real folder
// walk, the FFmpeg camera plug-in's file scanner, the built-in detector, the
// event consumer and a database of its own; events saved while the scan
// runs, and a cancel that keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "app/shell_globals.h"
#include "pipeline/event_output/event_consumer.h"
#include "storage/database.h"
#include "tests/camera/test_clips.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "ui/review/file_det_program.h"

namespace {

namespace fs = std::filesystem;
using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;
using tw::test::LogCapture;
using tw::test::TempFolder;

// Loads the shipped plug-ins once for the program, as start-up does.
void LoadShippedPlugins() {
    static const bool loaded = [] {
        g_pluginMgr.LoadDir(TW_PLUGIN_BIN_DIR);
        return true;
    }();
    (void)loaded;
}

std::string UtcDate(double seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm broken{};
    gmtime_r(&t, &broken);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &broken);
    return text;
}

// True once the consumer has published the meteor.
bool Published(const MeteorPtr& meteor) {
    std::lock_guard<std::mutex> lock(live_mtx);
    return std::find(latest_meteors.begin(), latest_meteors.end(), meteor) != latest_meteors.end();
}

class FileDetEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        LoadShippedPlugins();
        const auto* exporter = g_pluginMgr.video_exporters.Get("LIBAV");
        ASSERT_NE(exporter, nullptr);
        video_exporter.SetBackend(*exporter);
        ASSERT_TRUE(video_exporter.Configure("{}"));
        db = std::make_shared<DataBase>(data.File("tw.db"));
        cfg.data = data.File("data");
        cfg.detConf = -1.0f;  // no classifier: every found meteor is saved
        last_id = 0;
    }
    void TearDown() override {
        db.reset();
        std::lock_guard<std::mutex> lock(live_mtx);
        latest_meteors.clear();
    }

    // The event-consumer thread's context over the program's globals.
    DetectContext Context() {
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
        return context;
    }

    // What the event-consumer thread does, once.
    void DrainQueue() {
        DetectContext context = Context();
        Detect(meteorQueue, context);
    }

    TempFolder data;
    TempFolder videos;
};

TEST_F(FileDetEndToEnd, ScansAFolderInOrderAndSavesEveryEventBelowIt) {
    const tw::camera_test::MeteorClip clip;
    for (const char* name : {"b.mp4", "a.avi", "c.wmv", "d.AVI"})
        ASSERT_TRUE(tw::camera_test::WriteMeteorClip(clip, videos.File(name))) << name;

    std::vector<std::pair<std::int32_t, MeteorPtr>> results;
    LogCapture log;
    det_pg.store(0.5f);
    FileDet(CamCfg(), {videos.PathString()}, false, 1723489387, false, "",
            [&results](std::int32_t index, MeteorPtr meteor) {
                results.emplace_back(index, std::move(meteor));
            });
    EXPECT_FLOAT_EQ(det_pg.load(), 1.0f);

    // The files were scanned a, b, c as cameras -1, -2, -3; d.AVI not at all.
    const std::string text = log.Text();
    const auto a = text.find("1 meteors found in " + videos.File("a.avi"));
    const auto b = text.find("1 meteors found in " + videos.File("b.mp4"));
    const auto c = text.find("1 meteors found in " + videos.File("c.wmv"));
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(c, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(text.find("d.AVI"), std::string::npos);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, static_cast<std::int32_t>(i));
        EXPECT_EQ(results[i].second->camid, -static_cast<int>(i + 1));
    }

    DrainQueue();

    // The records the results hold are the ones the consumer completed.
    const std::string root = videos.File("tw");
    for (const auto& [index, meteor] : results) {
        EXPECT_GE(meteor->id, 1);
        const fs::path picture(meteor->picture);
        EXPECT_TRUE(fs::is_regular_file(picture)) << meteor->picture;
        EXPECT_EQ(picture.parent_path(), fs::path(root) / UtcDate(meteor->eventTime));
        EXPECT_TRUE(
            std::regex_search(picture.filename().string(), std::regex("_filedet_\\d+\\.png$")))
            << picture.filename();
        EXPECT_TRUE(meteor->frames.empty());
    }
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        EXPECT_EQ(latest_meteors.size(), 3u);
    }
    std::lock_guard<std::mutex> lock(db_mtx);
    const auto rows = db->GetMeteors(0, 4102444800, 0, 100);
    ASSERT_EQ(rows.size(), 3u);
}

// File detection loses nothing it found: with the event consumer running as
// the program's thread does, the events of a clip are saved while its scan
// still runs, and a cancel in the middle keeps (and saves) every meteor found
// before it.
TEST_F(FileDetEndToEnd, EventsAreSavedWhileTheScanRunsAndACancelKeepsTheRest) {
    // Forty seconds of sky, a meteor every four.
    tw::camera_test::SkyClip sky;
    sky.frames = 40 * sky.fps;
    for (int i = 0; i < 9; ++i)
        sky.passes.push_back({(2 + 4 * i) * sky.fps, 10, 60 + 50 * i, 60 + 25 * i, 12, 4});
    const std::string clip = videos.File("night.mp4");
    ASSERT_TRUE(tw::camera_test::WriteSkyClip(sky, clip));

    // The event-consumer thread, as start-up runs it.
    DetectContext context = Context();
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
    FileDet(CamCfg(), {clip}, false, 1723489387, false, "", [&](std::int32_t, MeteorPtr meteor) {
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
    det_cancel.store(false);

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
}

}  // namespace
