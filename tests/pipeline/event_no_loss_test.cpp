// Nothing detected is lost. An event is whole or absent whenever the program
// stops: a child process saves one event through the consumer with the
// shipped exporter and is killed right after a chosen step of the save; the
// next start's repair then leaves either nothing of the event or the whole of
// it (both rows, every file, a clip FFmpeg plays), never a row without its
// files, never a file under an event's name that is cut short. A finished
// event is kept whole when the kill comes while another connection holds the
// database, and gets its rows at the next start. The repair
// itself, over notes of events that did and did not get their rows. And a
// full disk: a real scan whose frames would spill onto a small file system
// (a tmpfs, where the test may mount one) while the consumer saves, where
// every meteor ends saved or named in an error line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "camera/cam_plugin.h"
#include "clip_probe.h"
#include "event_test_support.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/event_output/event_notes.h"
#include "pipeline/video_exporter.h"
#include "test_plugins.h"
#include "tests/camera/test_clips.h"
#include "tests/storage/sqlite_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_file_system.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using tw::test::LogCapture;

constexpr int kFrames = 8;

// The files below `root`, by path relative to it.
std::vector<std::string> FilesBelow(const fs::path& root) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root, error))
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
    return files;
}

// A program's worth of event output: the database at `database`, events
// below `data`, notes in `notes`, the shipped exporter and the context the
// event-consumer thread builds over them.
struct ProgramOutput {
    ProgramOutput(const fs::path& database_path, const fs::path& data, const fs::path& notes)
        : database(database_path.string()) {
        PinTimeZone();
        config.data = data.string();
        config.detConf = -1.0f;
        config.overlayWatermark = false;
        exporter.SetBackend(*ShippedPlugins().video_exporters.Get("LIBAV"));
        configured = exporter.Configure("{}");
        last_id = 0;
        ctx.db = &database;
        ctx.video_exporter = &exporter;
        ctx.cfg = &config;
        ctx.db_mtx = &db_mtx;
        ctx.live_mtx = &live_mtx;
        ctx.cfg_mtx = &cfg_mtx;
        ctx.latest_meteors = &latest;
        ctx.event_notes_dir = notes.string();
    }

    Config config;
    DataBase database;
    std::mutex db_mtx, live_mtx, cfg_mtx;
    std::vector<MeteorPtr> latest;
    VideoExporter exporter;
    bool configured = false;
    DetectContext ctx;
};

// In the child: saves one meteor over `folder` (its database, data folder
// and notes); killed after `step` when it is set. Never returns.
[[noreturn]] void SaveAndStop(const fs::path& folder, const char* step) {
    ProgramOutput output(folder / "tw.db", folder / "data", tw::EventNotesFolder(folder.string()));
    if (!output.configured) _exit(3);
    {
        std::lock_guard lock(storage_mtx);
        live_storage[3] = {"", "Roof East", ""};
    }
    output.ctx.after_save_step = [step](const char* reached) {
        if (step != nullptr && std::strcmp(step, reached) == 0) ::kill(::getpid(), SIGKILL);
    };
    MeteorShape shape;
    shape.frames = kFrames;
    MeteorQueue queue;
    queue.enqueue(MakeMeteor(shape));
    Detect(queue, output.ctx);
    _exit(output.latest.size() == 1 && output.latest[0]->save_error.empty() ? 0 : 4);
}

TEST(EventSaveStopped, LeavesTheEventWholeOrAbsentAfterEveryStep) {
    struct Case {
        const char* step;  // killed right after it; null: not killed
        bool whole;        // what the next start finds
    };
    const Case cases[] = {
        {"note", false},      {"picture", false}, {"clip frame", false},
        {"clip", false},      {"images", false},  {"sidecar", false},
        {"rows noted", true}, {"rows", true},     {nullptr, true},
    };
    ShippedPlugins();  // loaded before the fork, as a program has them
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step != nullptr ? c.step : "not stopped");
        tw::test::TempFolder folder;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) SaveAndStop(folder.Path(), c.step);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.step != nullptr) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }

        // The next start.
        DataBase database(folder.File("tw.db"));
        LogCapture log;
        const std::size_t removed = tw::RepairInterruptedEvents(
            tw::EventNotesFolder(folder.PathString()), &database, nullptr);
        EXPECT_EQ(removed, c.whole ? 0u : 1u);
        EXPECT_EQ(log.Count("warning Removed the event "), c.whole ? 0u : 1u) << log.Text();
        EXPECT_TRUE(FilesBelow(folder / "saving").empty()) << "no note stays";

        const auto rows = MeteorRows(database);
        const std::vector<std::string> files = FilesBelow(folder / "data");
        for (const std::string& file : files)
            EXPECT_EQ(file.find(".tmp."), std::string::npos) << file << " left half-written";
        if (!c.whole) {
            EXPECT_TRUE(rows.empty());
            EXPECT_TRUE(files.empty()) << files.size() << " file(s) of an absent event";
            continue;
        }
        ASSERT_EQ(rows.size(), 1u);
        const std::string stem = rows[0].picture.substr(0, rows[0].picture.size() - 4);
        for (const char* suffix : {".png", ".roi.png", ".net.png", ".json", ".mp4"})
            EXPECT_TRUE(fs::is_regular_file(stem + suffix)) << suffix;
        EXPECT_EQ(files.size(), 5u);
        EXPECT_EQ(rows[0].video, stem + ".mp4");
        EXPECT_EQ(Probe(rows[0].video).frames, kFrames) << "the clip plays whole";
        EXPECT_EQ(database.GetMeteorExtras({rows[0].id}).size(), 1u);
    }
}

// In the child: saves `events` meteors over `folder` while the parent holds
// the database, and dies 1.5 s after the last event's files are whole and its
// rows noted, while the consumer waits for the database. The pipes say when
// the database is open (the child writes) and when it is held (the parent
// writes). Never returns.
[[noreturn]] void SaveUntilKilledWhileHeld(const fs::path& folder, int events, int opened,
                                           int held) {
    ProgramOutput output(folder / "tw.db", folder / "data", tw::EventNotesFolder(folder.string()));
    if (!output.configured) _exit(3);
    {
        std::lock_guard lock(storage_mtx);
        live_storage[3] = {"", "Roof East", ""};
    }
    char byte = 1;
    if (::write(opened, &byte, 1) != 1 || ::read(held, &byte, 1) != 1) _exit(6);
    int whole = 0;
    output.ctx.after_save_step = [&whole, events](const char* reached) {
        if (std::strcmp(reached, "rows noted") != 0 || ++whole != events) return;
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ::kill(::getpid(), SIGKILL);
        }).detach();
    };
    MeteorQueue queue;
    for (int i = 0; i < events; ++i) {
        MeteorShape shape;
        shape.frames = kFrames;
        shape.event_time = kEventTime + 60 * i;
        queue.enqueue(MakeMeteor(shape));
    }
    for (;;) {  // as the consumer thread runs, until the kill
        Detect(queue, output.ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A kill while another connection (a backup, an SQLite browser) holds the
// database: the next start finds every finished event whole and gives it
// its rows.
TEST(EventSaveStopped, AKillWhileTheDatabaseIsHeldKeepsTheFinishedEvents) {
    struct Case {
        const char* name;
        int events;
    };
    const Case cases[] = {
        {"during the first event's wait for the database", 1},
        {"with three events waiting for it", 3},
    };
    ShippedPlugins();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::TempFolder folder;
        { DataBase made(folder.File("tw.db")); }
        SqliteProbe other(folder.File("tw.db"));
        int opened[2], held[2];
        ASSERT_EQ(::pipe(opened), 0);
        ASSERT_EQ(::pipe(held), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) SaveUntilKilledWhileHeld(folder.Path(), c.events, opened[1], held[0]);
        char byte = 0;
        ASSERT_EQ(::read(opened[0], &byte, 1), 1);
        other.Exec("BEGIN EXCLUSIVE");
        ASSERT_EQ(::write(held[1], &byte, 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        for (int fd : {opened[0], opened[1], held[0], held[1]}) ::close(fd);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        other.Exec("COMMIT");

        // The next start.
        DataBase database(folder.File("tw.db"));
        LogCapture log;
        EXPECT_EQ(tw::RepairInterruptedEvents(tw::EventNotesFolder(folder.PathString()), &database,
                                              nullptr),
                  0u)
            << log.Text();
        EXPECT_TRUE(FilesBelow(folder / "saving").empty()) << "no note stays";
        const auto rows = MeteorRows(database);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.events)) << log.Text();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.picture);
            const std::string stem = row.picture.substr(0, row.picture.size() - 4);
            EXPECT_TRUE(stem.ends_with("_" + std::to_string(row.id)));
            for (const char* suffix : {".png", ".roi.png", ".net.png", ".json", ".mp4"})
                EXPECT_TRUE(fs::is_regular_file(stem + suffix)) << suffix;
            EXPECT_EQ(row.video, stem + ".mp4");
            EXPECT_EQ(Probe(row.video).frames, kFrames) << "the clip plays whole";
            EXPECT_EQ(database.GetMeteorExtras({row.id}).size(), 1u);
            EXPECT_FALSE(row.thumbnail.empty());
        }
        EXPECT_EQ(FilesBelow(folder / "data").size(), 5u * c.events);
    }
}

// The notes a start finds: an event whose row is in the database stays as it
// is; one without its row loses every file of its stems and nothing else.
TEST(EventRepair, RemovesOnlyTheFilesOfEventsWithoutTheirRows) {
    EventWorkplace place;
    const std::string notes = place.ctx.event_notes_dir;
    const fs::path day = place.folder / "data/Roof East/20240812";
    fs::create_directories(day);
    const auto touch = [&day](const std::string& name) { std::ofstream(day / name) << "x"; };
    for (const char* name : {"e_1.png", "e_1.json", "e_10.png", "e_2.png", "e_2.mp4.tmp.77",
                             "e_3.png", "e_3.json", "Roof East.config"})
        touch(name);
    Simd::Motion::Meteor whole;
    whole.picture = (day / "e_1.png").string();
    ASSERT_EQ(place.database->storage.insert(whole), 1);
    std::string error;
    const auto note = [&](std::vector<tw::NotedStem> stems) {
        const std::string path = tw::EventNotePath(notes, stems.front().id);
        ASSERT_TRUE(tw::WriteEventNote(path, tw::EventNote{std::move(stems), std::nullopt}, &error))
            << error;
    };
    // e_1 got its row; e_2 did not; e_3 was being renamed to e_4 when the
    // stop came, and neither got a row.
    note({{1, (day / "e_1").string()}});
    note({{2, (day / "e_2").string()}});
    note({{3, (day / "e_3").string()}, {4, (day / "e_4").string()}});
    std::ofstream(fs::path(notes) / "event-9.json") << "cut short";

    LogCapture log;
    EXPECT_EQ(tw::RepairInterruptedEvents(notes, place.database.get(), &place.db_mtx), 2u);
    std::vector<std::string> left = FilesBelow(day);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"Roof East.config", "e_1.json", "e_1.png", "e_10.png"}));
    EXPECT_EQ(log.Count("warning Removed the event " + (day / "e_2").string()), 1u) << log.Text();
    EXPECT_EQ(log.Count("warning Removed the event " + (day / "e_4").string()), 1u);
    EXPECT_EQ(log.Count("error Event notes: cannot read "), 1u);
    EXPECT_EQ(FilesBelow(notes), std::vector<std::string>{"event-9.json"})
        << "an unreadable note is left for a look";
}

TEST(FullDisk, EveryMeteorEndsSavedOrNamedInAnErrorLine) {
    tw::test::TempFolder folder;
    const fs::path small = folder / "small";
    tw::test::SmallFileSystem file_system(small, "800k");
    if (!file_system.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";

    // Forty seconds of sky with eight meteors, made outside the small disk.
    tw::camera_test::SkyClip sky;
    sky.frames = 40 * sky.fps;
    for (int i = 0; i < 8; ++i)
        sky.passes.push_back({(2 + 4 * i) * sky.fps, 10, 60 + 60 * i, 60 + 30 * i, 12, 4});
    const std::string clip = folder.File("sky.mp4");
    ASSERT_TRUE(tw::camera_test::WriteSkyClip(sky, clip));

    ProgramOutput output(small / "tw.db", small / "data", tw::EventNotesFolder(small.string()));
    ASSERT_TRUE(output.configured);
    {
        std::lock_guard lock(storage_mtx);
        filedet_storage[-1] = {(small / "events").string(), "Sky file", ""};
    }

    CamCfg camera;
    camera.id = -1;
    camera.name = "Sky file";
    camera.type = "LIBAV";
    camera.device = clip;
    camera.fps = 0;
    MeteorQueue queue;
    CamPlugin scanner(camera, &queue, StationCfg(), *ShippedPlugins().cameras.Get("LIBAV"),
                      nullptr);
    // About one meteor's frames in memory: the rest would go to the small
    // disk, which has no room above the reserve for them.
    scanner.offline_frame_budget = 20 * 640 * 360;
    scanner.offline_spill_folder = small / "tmp";

    LogCapture log;
    std::atomic<bool> scanning{true};
    std::thread consumer([&] {
        while (scanning.load()) {
            Detect(queue, output.ctx);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Detect(queue, output.ctx);
    });
    const long start = 1723489000;
    const auto found = scanner.Detect(true, {}, nullptr, &start);
    scanning = false;
    consumer.join();

    ASSERT_EQ(found.size(), sky.passes.size());
    EXPECT_EQ(log.Count("warning CamPlugin: no room to keep meteor frames of '" + clip + "'"), 1u)
        << log.Text();
    const auto rows = MeteorRows(output.database);
    std::size_t saved = 0;
    for (const MeteorPtr& meteor : found) {
        SCOPED_TRACE(meteor->eventTime);
        if (!meteor->save_error.empty()) {
            EXPECT_TRUE(meteor->picture.empty());
            continue;
        }
        ASSERT_FALSE(meteor->picture.empty());
        EXPECT_TRUE(fs::is_regular_file(meteor->picture)) << meteor->picture;
        const bool has_row = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
            return row.picture == meteor->picture;
        });
        const std::string stem = meteor->picture.substr(0, meteor->picture.size() - 4);
        if (has_row)
            ++saved;
        else  // rows that the full disk refused wait for room, whole on disk
            EXPECT_EQ(log.Count("warning Event " + stem +
                                " waits for the database to store its "
                                "rows: "),
                      1u);
    }
    const std::size_t unsaved = static_cast<std::size_t>(std::count_if(
        found.begin(), found.end(), [](const MeteorPtr& m) { return !m->save_error.empty(); }));
    EXPECT_EQ(log.Count("error Meteor of camera -1 at "), unsaved) << log.Text();
    EXPECT_GE(saved, 1u);
    EXPECT_LT(saved, found.size()) << "the disk was not full: the test proves nothing";
    for (const auto& row : rows) EXPECT_TRUE(fs::is_regular_file(row.picture)) << row.picture;
    for (const std::string& file : FilesBelow(small))
        EXPECT_EQ(file.find(".tmp."), std::string::npos) << file;
}

}  // namespace
