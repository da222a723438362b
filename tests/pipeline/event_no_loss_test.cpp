// Nothing detected is lost. An event is whole or absent whenever the program
// stops: a child process saves one event through the consumer with the
// shipped exporter and is killed right after a chosen step of the save; the
// next start's repair then leaves either nothing of the event or the whole of
// it (both rows, every file, a clip FFmpeg plays), never a row without its
// files, never a file under an event's name that is cut short. A finished
// event is kept whole when the kill comes while another connection holds the
// database, and gets its rows at the next start; so is one killed after its
// last file but before the note with its whole rows (the rows are made from
// its files), and one killed while the disk of the database and the notes is
// full (the note takes the room kept for notes). The repair itself, over
// notes of events that did and did not get their rows, notes it cannot
// trust (nothing they name is touched) and notes it cannot read (reported
// once and set aside); moving an event's files to another id. And a full
// disk: a real scan whose frames would spill onto a small file system (a
// tmpfs, where the test may mount one) while the consumer saves, where every
// meteor ends saved or named in an error line.
#include <fmt/format.h>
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
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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
    ProgramOutput(const fs::path& database_path, const fs::path& data, const fs::path& notes,
                  float det_conf = -1.0f)
        : database(database_path.string()) {
        PinTimeZone();
        config.data = data.string();
        config.detConf = det_conf;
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

// One save of a meteor in a child process, as a program would make it.
struct ChildSave {
    fs::path folder;             // the database ("tw.db") and the notes ("saving")
    fs::path data;               // the events
    const char* step = nullptr;  // killed right after it; null: not killed
    bool colour = false;         // colour frames
    float det_conf = -1.0f;      // the configuration's classifier threshold
};

// In the child: saves one meteor as `save` says. Never returns.
[[noreturn]] void SaveAndStop(const ChildSave& save) {
    ProgramOutput output(save.folder / "tw.db", save.data,
                         tw::EventNotesFolder(save.folder.string()), save.det_conf);
    if (!output.configured) _exit(3);
    {
        std::lock_guard lock(storage_mtx);
        live_storage[3] = {"", "Roof East", ""};
    }
    output.ctx.after_save_step = [step = save.step](const char* reached) {
        if (step != nullptr && std::strcmp(step, reached) == 0) ::kill(::getpid(), SIGKILL);
    };
    MeteorShape shape;
    shape.frames = kFrames;
    shape.colour = save.colour;
    MeteorQueue queue;
    queue.enqueue(MakeMeteor(shape));
    Detect(queue, output.ctx);
    _exit(output.latest.size() == 1 && output.latest[0]->save_error.empty() ? 0 : 4);
}

// Runs the save in a child and checks that it was killed after its step, or
// ended well without one.
void RunSave(const ChildSave& save) {
    ShippedPlugins();  // loaded before the fork, as a program has them
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) SaveAndStop(save);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (save.step != nullptr) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// What the next start of a program reads whose data folder is `folder`
// (the database and the notes) and whose events go below `data`.
tw::EventNotePlaces StartPlaces(const fs::path& folder, const fs::path& data) {
    return {tw::EventNotesFolder(folder.string()), {data.string()}};
}

// Every file of the event of `row` is there, and the clip plays whole.
void ExpectWholeEvent(DataBase& database, const Simd::Motion::Meteor& row) {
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

TEST(EventSaveStopped, LeavesTheEventWholeOrAbsentAfterEveryStep) {
    struct Case {
        const char* step;  // killed right after it; null: not killed
        bool whole;        // what the next start finds
    };
    const Case cases[] = {
        {"note", false},      {"picture", false}, {"clip frame", false},
        {"clip", false},      {"images", false},  {"sidecar", true},
        {"rows noted", true}, {"rows", true},     {nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step != nullptr ? c.step : "not stopped");
        tw::test::TempFolder folder;
        ASSERT_NO_FATAL_FAILURE(RunSave({folder.Path(), folder / "data", c.step}));

        // The next start.
        DataBase database(folder.File("tw.db"));
        LogCapture log;
        const std::size_t removed = tw::RepairInterruptedEvents(
            StartPlaces(folder.Path(), folder / "data"), &database, nullptr);
        EXPECT_EQ(removed, c.whole ? 0u : 1u);
        EXPECT_EQ(log.Count("warning Removed the event "), c.whole ? 0u : 1u) << log.Text();
        EXPECT_TRUE(NotesIn(folder.File("saving")).empty()) << "no note stays";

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
        ExpectWholeEvent(database, rows[0]);
        EXPECT_EQ(files.size(), 5u);
    }
}

// The rows of one event as text, its paths relative to `root`, so that two
// saves of the same meteor in two folders compare equal.
std::string RowsText(DataBase& database, const Simd::Motion::Meteor& row, const fs::path& root) {
    const auto relative = [&root](const std::string& path) {
        return fs::relative(path, root).string();
    };
    const auto extras = database.GetMeteorExtras({row.id});
    std::string text = fmt::format(
        "id={} camid={} type={} group={} begin=({},{}) end=({},{}) sky=({},{})-({},{}) "
        "shower={}/{}/{}/{} time={} duration={} speed={}/{} magnitude={} picture={} video={} "
        "thumbnail={} bytes",
        row.id, row.camid, row.type, row.group, row.beginX, row.beginY, row.endX, row.endY,
        row.beginRa, row.beginDec, row.endRa, row.endDec, row.showerState, row.showerIauNo,
        row.showerCode, row.showerScore, row.eventTime, row.duration, row.pixelSpeed, row.speed,
        row.magnitude, relative(row.picture), relative(row.video), row.thumbnail.size());
    for (const auto& [id, extra] : extras)
        text += fmt::format(" extra=({},{},{},{}) label={} conf={} time={}", extra.rect_left,
                            extra.rect_top, extra.rect_right, extra.rect_bottom, extra.yolo_label,
                            extra.yolo_conf, extra.yolo_time);
    return text;
}

// A stop between the event's last file (its sidecar) and the note with its
// whole rows: the next start stores the rows the save would have stored,
// with the thumbnail made again from the pictures as the save made it.
TEST(EventSaveStopped, AStopAfterTheLastFileGetsTheRowsTheSaveWouldHaveStored) {
    struct Case {
        const char* name;
        bool colour;
        float det_conf;
    };
    const Case cases[] = {
        {"grey, classification off: the thumbnail is the network input", false, -1.0f},
        {"colour, no classifier: the thumbnail is the crop", true, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::TempFolder saved, stopped;
        ASSERT_NO_FATAL_FAILURE(
            RunSave({saved.Path(), saved / "data", nullptr, c.colour, c.det_conf}));
        ASSERT_NO_FATAL_FAILURE(
            RunSave({stopped.Path(), stopped / "data", "sidecar", c.colour, c.det_conf}));

        DataBase whole(saved.File("tw.db"));
        DataBase database(stopped.File("tw.db"));
        LogCapture log;
        EXPECT_EQ(tw::RepairInterruptedEvents(StartPlaces(stopped.Path(), stopped / "data"),
                                              &database, nullptr),
                  0u);
        EXPECT_EQ(log.Count("info Stored the rows of the event "), 1u) << log.Text();
        EXPECT_TRUE(NotesIn(stopped.File("saving")).empty());
        const auto rows = MeteorRows(database);
        const auto expected = MeteorRows(whole);
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        ExpectWholeEvent(database, rows[0]);
        EXPECT_EQ(RowsText(database, rows[0], stopped.Path()),
                  RowsText(whole, expected[0], saved.Path()));
        EXPECT_EQ(rows[0].thumbnail, expected[0].thumbnail);
    }
}

// The disk of the database and the notes is full while the events go to
// another disk: each note takes the room kept for notes, or, that room spent,
// goes beside the events, in the notes folder of the folder they are saved
// in; either way a kill before the rows are in leaves the event to the next
// start, which stores it once the disk has room again.
TEST(EventSaveStopped, AKillWhileTheDatabaseDiskIsFullLeavesTheEventToTheNextStart) {
    struct Case {
        const char* name;
        const char* step;
        bool reserve_spent;  // by earlier events
    };
    const Case cases[] = {
        {"with only the first note", "sidecar", false},
        {"with the note of the whole rows", "rows noted", false},
        {"while its rows wait for room", "rows", false},
        {"with only the first note, beside the events", "sidecar", true},
        {"while its rows wait for room, noted beside the events", "rows", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::TempFolder folder;
        const fs::path small = folder / "database disk";
        tw::test::SmallFileSystem disk(small, "4m");
        if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
        const std::string notes = tw::EventNotesFolder(small.string());
        const fs::path events = folder / "events";
        const std::string spare = tw::EventNotesFolder(events.string());
        {
            // A start with room: the database and the room kept for notes.
            DataBase database((small / "tw.db").string());
            tw::RepairInterruptedEvents(StartPlaces(small, events), &database, nullptr);
        }
        if (c.reserve_spent) fs::resize_file(fs::path(notes) / "reserve", 0);
        ASSERT_TRUE(tw::test::FillFileSystem(small / "filler"));
        ASSERT_NO_FATAL_FAILURE(RunSave({small, events, c.step}));
        EXPECT_EQ(NotesIn(notes).size(), c.reserve_spent ? 0u : 1u);
        EXPECT_EQ(NotesIn(spare).size(), c.reserve_spent ? 1u : 0u) << "the event is noted";

        // The next start, once the disk has room.
        fs::remove(small / "filler");
        DataBase database((small / "tw.db").string());
        LogCapture log;
        EXPECT_EQ(tw::RepairInterruptedEvents(StartPlaces(small, events), &database, nullptr), 0u)
            << log.Text();
        const auto rows = MeteorRows(database);
        ASSERT_EQ(rows.size(), 1u) << log.Text();
        ExpectWholeEvent(database, rows[0]);
        EXPECT_TRUE(rows[0].picture.starts_with(events.string()));
        EXPECT_EQ(FilesBelow(events).size(), 5u);
        EXPECT_TRUE(NotesIn(notes).empty());
        EXPECT_TRUE(NotesIn(spare).empty());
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
        EXPECT_EQ(tw::RepairInterruptedEvents(StartPlaces(folder.Path(), folder / "data"),
                                              &database, nullptr),
                  0u)
            << log.Text();
        EXPECT_TRUE(NotesIn(folder.File("saving")).empty()) << "no note stays";
        const auto rows = MeteorRows(database);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.events)) << log.Text();
        for (const auto& row : rows) ExpectWholeEvent(database, row);
        EXPECT_EQ(FilesBelow(folder / "data").size(), 5u * c.events);
    }
}

// The name the save gives the files of event `id` of camera "Roof East" at
// kEventTime.
std::string EventName(int id) {
    return "20240812_210307_Roof East_" + std::to_string(id);
}

void Touch(const fs::path& file) {
    std::ofstream(file) << "x";
}

void WriteNote(const std::string& notes, std::vector<tw::NotedStem> stems) {
    std::string error;
    const std::string path = tw::EventNotePath(notes, stems.front().id);
    ASSERT_TRUE(tw::WriteEventNote(path, tw::EventNote{std::move(stems), std::nullopt}, &error))
        << error;
}

std::vector<std::string> SortedFilesBelow(const fs::path& root) {
    std::vector<std::string> files = FilesBelow(root);
    std::sort(files.begin(), files.end());
    return files;
}

// The notes a start finds: an event whose row is in the database stays as it
// is; one without its row loses its own files (the save's, the clip, the
// astrometry report and their temporaries) and nothing else of its folder.
TEST(EventRepair, RemovesOnlyTheOwnFilesOfEventsWithoutTheirRows) {
    EventWorkplace place;
    const std::string notes = place.ctx.event_notes_dir;
    const fs::path day = place.folder / "data/Roof East/20240812";
    fs::create_directories(day);
    const std::vector<std::string> kept = {
        "Roof East.config",      EventName(1) + ".json",     EventName(1) + ".png",
        EventName(10) + ".png",  EventName(2) + ".docx",     EventName(2) + ".png.bak",
        EventName(2) + ".tmp.5", EventName(2) + ".mp4.part", EventName(4) + ".txt"};
    const std::vector<std::string> removed = {EventName(2) + ".png",
                                              EventName(2) + ".roi.png",
                                              EventName(2) + ".net.png",
                                              EventName(2) + ".json",
                                              EventName(2) + ".mp4",
                                              EventName(2) + ".mp4.tmp.77",
                                              EventName(2) + ".png.tmp.4242.3",
                                              EventName(2) + ".astrometry.png",
                                              EventName(2) + ".astrometry.json.tmp.9",
                                              EventName(3) + ".png",
                                              EventName(3) + ".json",
                                              EventName(4) + ".png"};
    for (const auto* names : {&kept, &removed})
        for (const std::string& name : *names) Touch(day / name);
    Simd::Motion::Meteor whole;
    whole.picture = (day / (EventName(1) + ".png")).string();
    ASSERT_EQ(place.database->storage.insert(whole), 1);
    const auto stem = [&day](int id) { return (day / EventName(id)).string(); };
    // 1 got its row; 2 did not; 3 was being moved to 4 when the stop came,
    // and neither got a row.
    WriteNote(notes, {{1, stem(1)}});
    WriteNote(notes, {{2, stem(2)}});
    WriteNote(notes, {{3, stem(3)}, {4, stem(4)}});

    LogCapture log;
    EXPECT_EQ(tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(), &place.db_mtx),
              2u);
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedFilesBelow(day), expected);
    EXPECT_EQ(log.Count("warning Removed the event " + stem(2) + " "), 1u) << log.Text();
    EXPECT_EQ(log.Count("warning Removed the event " + stem(4) + " "), 1u);
    EXPECT_EQ(log.Count("error "), 0u);
    EXPECT_TRUE(NotesIn(notes).empty());
}

// A note that names files which are not an event's (a data folder copied
// from another machine, a damaged note): the start touches nothing it names,
// says so in one error line and leaves the note.
TEST(EventRepair, TouchesNothingANoteItCannotTrustNames) {
    struct Case {
        const char* name;
        std::string stem;  // below the folder
        int id;
        std::vector<std::string> files;  // of the user's, beside it
    };
    const Case cases[] = {
        {"a stem of the user's files", "thesis", 1, {"thesis.docx", "thesis.pdf", "thesis.png"}},
        {"a stem that names the folder", "", 1, {".bashrc", ".profile", ".png", ".json"}},
        {"a stem of another id", EventName(7), 8, {EventName(7) + ".png", EventName(7) + ".json"}},
        {"a stem without the event's time", "Roof East_1", 1, {"Roof East_1.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventWorkplace place;
        const std::string notes = place.ctx.event_notes_dir;
        const fs::path home = place.folder / "home";
        fs::create_directories(home);
        for (const std::string& file : c.files) Touch(home / file);
        ASSERT_NO_FATAL_FAILURE(WriteNote(notes, {{c.id, home.string() + "/" + c.stem}}));
        const std::string note = tw::EventNotePath(notes, c.id);

        LogCapture log;
        EXPECT_EQ(
            tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(), &place.db_mtx),
            0u);
        std::vector<std::string> expected = c.files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(SortedFilesBelow(home), expected);
        EXPECT_EQ(log.Count("error Event notes: " + note + " is not a note of an event saved here"),
                  1u)
            << log.Text();
        EXPECT_EQ(log.Count("error "), 1u);
        EXPECT_EQ(log.Count("warning "), 0u);
        EXPECT_EQ(NotesIn(notes), std::vector<std::string>{fs::path(note).filename().string()})
            << "the note stays for a look";
        EXPECT_TRUE(MeteorRows(*place.database).empty());
    }
}

// The files below `root` with their content, by path relative to it.
std::map<std::string, std::string> ContentBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const std::string& file : FilesBelow(root)) files[file] = ReadFile((root / file).string());
    return files;
}

// A sidecar as the save writes it for the event of `stem` numbered `id`,
// its clip `clip`.
std::string SidecarOf(const std::string& stem, int id, const std::string& clip) {
    return nlohmann::json{{"event_id", id},
                          {"files", {{"image", stem + ".png"}, {"video", clip}}},
                          {"rect", {{"left", 1}, {"top", 2}, {"right", 30}, {"bottom", 20}}},
                          {"det_conf", -1.0}}
        .dump();
}

// Notes whose stems have the save's form but whose files lie outside every
// folder events are saved in (beside a user's files, through a link or ".."
// out of the data folder), or whose clip is no exporter's (a data folder
// copied from another machine, a note made to look like the program's):
// however far the note says the event got, half written, whole with its id
// taken by another row, or whole by a sidecar of its own, the start
// removes, renames, rewrites and stores nothing, and says so in one error
// line.
TEST(EventRepair, ActsOnNoStemOutsideTheFoldersEventsAreSavedIn) {
    enum class Noted { kHalf, kWholeIdTaken, kFirstNoteWithSidecar };
    struct Location {
        const char* name;
        // The stem as the note names it, from the data folder and the folder
        // that holds the files.
        std::function<std::string(const fs::path& data, const fs::path& files)> stem;
        const char* clip;  // the suffix of the clip the note names
        bool in_data;      // the files lie in an event folder of the data folder
        bool linked;       // the data folder's event folder links to the user's folder
    };
    const auto name_in = [](const fs::path& folder) { return (folder / EventName(1)).string(); };
    const Location locations[] = {
        {"beside a user's files outside the data folder",
         [&](const fs::path&, const fs::path& files) { return name_in(files); }, ".mp4", false,
         false},
        {"through a linked folder in the data folder",
         [&](const fs::path& data, const fs::path&) {
             return name_in(data / "Roof East/20240812");
         },
         ".mp4", false, true},
        {"through \"..\" out of the data folder",
         [](const fs::path& data, const fs::path&) {
             return data.string() + "/Roof East/../../home/" + EventName(1);
         },
         ".mp4", false, false},
        {"with a clip no exporter writes",
         [&](const fs::path&, const fs::path& files) { return name_in(files); }, ".docx", true,
         false},
    };
    for (const Location& at : locations) {
        for (const Noted noted :
             {Noted::kHalf, Noted::kWholeIdTaken, Noted::kFirstNoteWithSidecar}) {
            SCOPED_TRACE(std::string(at.name) + ", noted " +
                         std::to_string(static_cast<int>(noted)));
            EventWorkplace place;
            const fs::path data = place.Data();
            const fs::path files = at.in_data ? data / "Roof East/20240812" : place.folder / "home";
            fs::create_directories(files);
            if (at.linked) {
                fs::create_directories(data / "Roof East");
                fs::create_directory_symlink(files, data / "Roof East/20240812");
            }
            const std::string stem = at.stem(data, files);
            const std::string clip = stem + at.clip;
            const std::string name = EventName(1);
            for (const char* suffix :
                 {".png", ".roi.png", ".net.png", ".mp4", ".docx", ".mp4.tmp.3"})
                std::ofstream(files / (name + suffix)) << "the user's " << suffix;
            std::ofstream(files / "thesis.docx") << "the user's thesis";
            if (noted != Noted::kHalf)
                std::ofstream(files / (name + ".json")) << SidecarOf(stem, 1, clip);
            const auto before = ContentBelow(files);

            tw::NotedRows rows;
            rows.meteor.picture = stem + ".png";
            rows.meteor.camid = 3;
            if (noted == Noted::kWholeIdTaken) {
                rows.meteor.video = clip;
                rows.files = {".png", ".json"};
                rows.whole = true;
                Simd::Motion::Meteor other;
                other.picture = "/elsewhere/x.png";
                ASSERT_EQ(place.database->storage.insert(other), 1);
            } else if (at.clip != std::string(".mp4") && noted == Noted::kHalf) {
                rows.meteor.video = clip;  // a note that names the foreign clip
            }
            const std::string notes = place.ctx.event_notes_dir;
            std::string error;
            ASSERT_TRUE(tw::WriteEventNote(tw::EventNotePath(notes, 1),
                                           tw::EventNote{{{1, stem}}, rows}, &error))
                << error;

            LogCapture log;
            EXPECT_EQ(tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(),
                                                  &place.db_mtx),
                      0u);
            EXPECT_EQ(ContentBelow(files), before) << "no file of the user's is touched";
            EXPECT_EQ(MeteorRows(*place.database).size(), noted == Noted::kWholeIdTaken ? 1u : 0u)
                << "no row is stored";
            EXPECT_EQ(log.Count("error Event notes: " + tw::EventNotePath(notes, 1) +
                                " is not a note of an event saved here"),
                      1u)
                << log.Text();
            EXPECT_EQ(log.Count("warning "), 0u) << log.Text();
            EXPECT_EQ(NotesIn(notes), std::vector<std::string>{"event-1.json"});
        }
    }
}

// A note that cannot be read at all is reported by the first start and set
// aside, so that the next start says nothing of it; the files of its event
// stay.
TEST(EventRepair, ReportsAnUnreadableNoteOnceAndSetsItAside) {
    struct Case {
        const char* name;
        std::string content;
    };
    EventWorkplace place;
    const fs::path day = place.folder / "data/Roof East/20240812";
    const std::string stem = (day / EventName(5)).string();
    const Case cases[] = {
        {"empty", ""},
        {"garbage", "\x01\x7f not a note at all"},
        {"cut short", R"({"events":[{"id":5,"stem":")"},
        {"not a note", R"({"picture":"x.png","id":5})"},
        {"rows that cannot be read",
         R"({"events":[{"id":5,"stem":")" + stem + R"("}],"rows":{"meteor":{}}})"},
    };
    const std::string notes = place.ctx.event_notes_dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(notes);
        fs::create_directories(notes);
        fs::create_directories(day);
        Touch(stem + ".png");
        const fs::path note = fs::path(notes) / "event-5.json";
        std::ofstream(note, std::ios::binary) << c.content;

        LogCapture log;
        for (int start = 0; start < 2; ++start)
            EXPECT_EQ(tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(),
                                                  &place.db_mtx),
                      0u);
        EXPECT_EQ(log.Count("error Event notes: cannot read " + note.string() + ": "), 1u)
            << log.Text();
        EXPECT_EQ(log.Count("error "), 1u);
        EXPECT_TRUE(NotesIn(notes).empty());
        const fs::path aside = fs::path(notes) / "unreadable" / "event-5.json";
        EXPECT_EQ(ReadFile(aside.string()), c.content) << "set aside as it was";
        EXPECT_TRUE(log.Contains(aside.string())) << "the line says where it went";
        EXPECT_TRUE(fs::is_regular_file(stem + ".png"));
    }
}

// Moving an event to another id takes its own files along (the clip under
// the name its row gives it too) and leaves every other file of its folder
// where it is; a target without a file name moves nothing.
TEST(EventFilesRename, MovesOnlyTheEventsOwnFiles) {
    struct Case {
        const char* name;
        std::string to;    // below the folder
        std::string clip;  // the clip's suffix as the row names it
        std::vector<std::string> moved;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> own = {".png",  ".roi.png", ".net.png",
                                          ".json", ".mp4",     ".mp4.tmp.12"};
    const std::vector<std::string> others = {".docx", ".png.bak", "0.png"};
    const Case cases[] = {
        {"to another id", EventName(10), ".mp4", own, others},
        {"with a clip of another exporter", EventName(10), ".mkv", {".png", ".mkv"}, {".webm"}},
        {"to a name without a file", "", ".mp4", {}, {".png", ".json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::TempFolder folder;
        const std::string from = (folder / EventName(3)).string();
        const std::string to = folder.PathString() + "/" + c.to;
        for (const auto* suffixes : {&c.moved, &c.kept})
            for (const std::string& suffix : *suffixes) Touch(from + suffix);
        std::string error;
        EXPECT_EQ(tw::RenameEventFiles(from, to, &error, from + c.clip), !c.to.empty()) << error;
        std::vector<std::string> expected;
        for (const std::string& suffix : c.moved)
            expected.push_back((c.to.empty() ? EventName(3) : c.to) + suffix);
        for (const std::string& suffix : c.kept) expected.push_back(EventName(3) + suffix);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(SortedFilesBelow(folder.Path()), expected);
    }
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
