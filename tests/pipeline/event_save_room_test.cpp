// Every save tells the shell what it found of the room on its disks, so that
// the window can say when meteors are not being saved: a picture refused for
// want of room, a file of the event refused, rows that wait for room in the
// database, and a save that succeeds again. The full disks are small tmpfs
// mounts filled to the last byte (needs root; the test skips without it).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "common/replace_file.h"
#include "event_test_support.h"
#include "pipeline/event_output/event_clip.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/video_exporter.h"
#include "test_plugins.h"
#include "tests/support/small_file_system.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;

// One page of a tmpfs.
constexpr std::size_t kPage = 4096;

// Where a case keeps what is full.
enum class Full {
    kNothing,
    kDataDisk,        // the events' disk, to the last byte
    kAllButTwoPages,  // the events' disk, but for room for the picture
    kDatabaseDisk,    // the database's disk
};

struct Told {
    int camera;
    std::string folder;
    SaveRoom room;
};

TEST(SaveRoom, EachSaveTellsWhatItFoundOfTheRoomOnItsDisks) {
    struct Case {
        const char* name;
        Full full;
        std::vector<SaveRoom> told;  // by the save
        bool saved;
        std::vector<SaveRoom> told_with_room;  // once the disk has room again
    };
    const Case cases[] = {
        {"room everywhere",
         Full::kNothing,
         {SaveRoom::kFilesWhole, SaveRoom::kRowsStored},
         true,
         {}},
        {"the events' disk full", Full::kDataDisk, {SaveRoom::kFilesNotSaved}, false, {}},
        {"room for the picture only",
         Full::kAllButTwoPages,
         {SaveRoom::kFilesIncomplete, SaveRoom::kRowsStored},
         true,
         {}},
        {"the database's disk full",
         Full::kDatabaseDisk,
         {SaveRoom::kFilesWhole, SaveRoom::kRowsWait},
         true,
         {SaveRoom::kRowsStored}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventWorkplace place;
        place.config.detConf = -1.0f;
        {
            std::lock_guard lock(storage_mtx);
            live_storage[3] = {"", "Roof East", ""};
        }
        const fs::path small = place.folder / "small";
        tw::test::SmallFileSystem disk(small, "1m");
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
        std::unique_ptr<DataBase> database_on_disk;
        if (c.full == Full::kDatabaseDisk) {
            database_on_disk = std::make_unique<DataBase>((small / "tw.db").string());
            place.ctx.db = database_on_disk.get();
        } else if (c.full != Full::kNothing) {
            place.config.data = (small / "data").string();
        }
        if (c.full == Full::kAllButTwoPages)
            std::ofstream(small / "spare") << std::string(2 * kPage, 's');
        if (c.full != Full::kNothing) {
            ASSERT_TRUE(tw::test::FillFileSystem(small / "filler"));
        }
        if (c.full == Full::kAllButTwoPages) fs::remove(small / "spare");

        std::vector<Told> told;
        place.ctx.report_save_room = [&](int camera, const std::string& folder, SaveRoom room) {
            told.push_back({camera, folder, room});
        };
        MeteorQueue queue;
        const MeteorPtr meteor = MakeMeteor(MeteorShape());
        queue.enqueue(meteor);
        Detect(queue, place.ctx);

        std::vector<SaveRoom> rooms;
        for (const Told& one : told) {
            rooms.push_back(one.room);
            EXPECT_EQ(one.camera, 3);
            EXPECT_EQ(fs::path(one.folder).parent_path().parent_path(), fs::path(place.config.data))
                << one.folder;
        }
        EXPECT_EQ(rooms, c.told);
        EXPECT_EQ(meteor->save_error.empty(), c.saved) << meteor->save_error;

        told.clear();
        fs::remove(small / "filler");
        MeteorQueue none;
        // Rows that wait are tried again a second later.
        tw::test::WaitUntil(
            [&] {
                Detect(none, place.ctx);
                return told.size() >= c.told_with_room.size();
            },
            std::chrono::seconds(10));
        rooms.clear();
        for (const Told& one : told) rooms.push_back(one.room);
        EXPECT_EQ(rooms, c.told_with_room);
    }
}

// The clip is the exporter's to write, and it says why it failed only in
// words: its words for a full disk are known as such.
TEST(SaveRoom, TheExportersWordsForAFullDiskSayItIsFull) {
    EventWorkplace place;
    const fs::path small = place.folder / "small";
    tw::test::SmallFileSystem disk(small, "1m");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    const auto* entry = ShippedPlugins().video_exporters.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    VideoExporter exporter;
    exporter.SetBackend(*entry);
    ASSERT_TRUE(exporter.Configure("{}"));
    place.ctx.video_exporter = &exporter;
    ASSERT_TRUE(tw::test::FillFileSystem(small / "filler"));

    MeteorShape shape;
    shape.frames = 25;
    const MeteorPtr meteor = MakeMeteor(shape);
    const View stack = StackMeteorFrames(*meteor);
    std::string error;
    OutputPath out;
    out.camera_name = "Roof East";
    EXPECT_FALSE(
        WriteEventClip(*meteor, place.ctx, stack, (small / "event").string(), out, &error));
    EXPECT_TRUE(tw::SaysOutOfRoom(error)) << error;
    EXPECT_FALSE(tw::SaysOutOfRoom("write_frame: cannot write to 'x.mp4': Permission denied"));
}

}  // namespace
