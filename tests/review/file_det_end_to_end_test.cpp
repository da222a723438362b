// A file detection from a folder of clips to saved events: the real folder
// walk, the FFmpeg camera plug-in's file scanner, the built-in detector, the
// event consumer and a database of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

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

    // What the event-consumer thread does, once.
    void DrainQueue() {
        DetectContext context;
        context.db = db.get();
        context.video_exporter = &video_exporter;
        context.cfg = &cfg;
        context.camMasks = &camMasks;
        context.live_mtx = &live_mtx;
        context.db_mtx = &db_mtx;
        context.latest_meteors = &latest_meteors;
        context.cfg_mtx = &cfg_mtx;
        Detect(meteorQueue, context);
    }

    TempFolder data;
    TempFolder videos;
};

TEST_F(FileDetEndToEnd, ScansAFolderInOrderAndSavesEveryEventBelowIt) {
    const tw::camera_test::MeteorClip clip;
    for (const char* name : {"b.mp4", "a.avi", "c.wmv", "d.AVI"})
        ASSERT_TRUE(tw::camera_test::WriteMeteorClip(clip, videos.File(name))) << name;

    std::vector<std::pair<std::int32_t, std::vector<MeteorPtr>>> results;
    LogCapture log;
    det_pg.store(0.5f);
    FileDet(CamCfg(), {videos.PathString()}, false, 1723489387, false, "",
            [&results](std::int32_t index, std::vector<MeteorPtr> meteors) {
                results.emplace_back(index, std::move(meteors));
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
        ASSERT_EQ(results[i].second.size(), 1u);
        EXPECT_EQ(results[i].second[0]->camid, -static_cast<int>(i + 1));
    }

    DrainQueue();

    // The records the results hold are the ones the consumer completed.
    const std::string root = videos.File("tw");
    for (const auto& [index, meteors] : results) {
        const MeteorPtr& meteor = meteors[0];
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

}  // namespace
