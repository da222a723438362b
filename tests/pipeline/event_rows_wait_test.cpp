// A finished event is never lost to its database: rows that a busy, locked
// or full database refuses wait, the event whole on disk with its note,
// until the database takes them; a stop while they wait leaves them to the
// next start, which stores them, also when only the note written before the
// files stands (its rows completed from the files); an event that waits
// without a note is named; a failing meteorExtra row keeps the meteor row;
// an event that gets no rows logs no success and keeps its own id; a note a
// stop cut short is cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "event_test_support.h"
#include "pipeline/classifier.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/event_output/event_notes.h"
#include "pipeline/event_output/save_meteor_event.h"
#include "tests/storage/sqlite_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_file_system.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using tw::test::LogCapture;

constexpr const char* kWaitLine = " waits for the database to store its rows: ";

// The id at the end of an event's stem ("..._<id>").
int IdOfStem(const std::string& stem) {
    return std::stoi(stem.substr(stem.rfind('_') + 1));
}

std::string StemOf(const Simd::Motion::Meteor& row) {
    return row.picture.substr(0, row.picture.size() - 4);
}

// Every row names files that are there, under its own id, and its sidecar
// says the same id; its meteorExtra row is there too.
void ExpectRowsAgreeWithTheirFiles(DataBase& database, std::size_t count) {
    const auto rows = MeteorRows(database);
    ASSERT_EQ(rows.size(), count);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.picture);
        const std::string stem = StemOf(row);
        EXPECT_EQ(IdOfStem(stem), row.id);
        for (const char* suffix : {".png", ".roi.png", ".net.png", ".json"})
            EXPECT_TRUE(fs::is_regular_file(stem + suffix)) << suffix;
        const auto sidecar = nlohmann::json::parse(ReadFile(stem + ".json"));
        EXPECT_EQ(sidecar["event_id"], row.id);
        EXPECT_EQ(sidecar["files"]["image"], row.picture);
        EXPECT_EQ(database.GetMeteorExtras({row.id}).size(), 1u);
    }
}

void Enqueue(MeteorQueue& queue, int count) {
    for (int i = 0; i < count; ++i) {
        MeteorShape shape;
        shape.event_time = kEventTime + 60 * i;
        queue.enqueue(MakeMeteor(shape));
    }
}

// Saves go to camera 3, "Roof East", with classification off.
void Prepare(EventWorkplace& place) {
    place.config.detConf = -1.0f;
    std::lock_guard lock(storage_mtx);
    live_storage[3] = {"", "Roof East", ""};
}

// Runs the consumer as its thread does, until `count` meteors are published
// or a generous time is over.
void DetectUntilPublished(EventWorkplace& place, std::size_t count) {
    tw::test::WaitUntil(
        [&] {
            if (place.latest.size() >= count) return true;
            MeteorQueue empty;
            Detect(empty, place.ctx);
            return false;
        },
        std::chrono::seconds(60));
}

class RowsWait : public testing::Test {
  protected:
    void SetUp() override { Prepare(place); }

    EventWorkplace place;
};

// What holds the rows back, and what lets them in again.
enum class Hold {
    kExclusive,  // another connection holds the database exclusively
    kReader,     // another connection reads it in a long transaction
    kFull,       // the disk of the database is full
    kIdTaken,    // held exclusively, and the holder gives the first event's id to its own row
};

TEST(RowsWaitFor, RowsTheDatabaseRefusesAreStoredOnceItTakesThem) {
    struct Case {
        const char* name;
        Hold hold;
    };
    const Case cases[] = {
        {"another connection holds it exclusively", Hold::kExclusive},
        {"another connection reads it", Hold::kReader},
        {"its disk is full", Hold::kFull},
        {"another program takes a waiting event's id", Hold::kIdTaken},
    };
    constexpr std::size_t kEvents = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventWorkplace place;
        Prepare(place);
        // The full disk is a small tmpfs that holds the database only.
        const fs::path small = place.folder / "small";
        std::unique_ptr<tw::test::SmallFileSystem> disk;
        std::unique_ptr<DataBase> database_on_disk;
        if (c.hold == Hold::kFull) {
            disk = std::make_unique<tw::test::SmallFileSystem>(small, "1m");
            if (!disk->Mounted()) {
                std::cout << "skipped: no tmpfs can be mounted here (needs root)\n";
                continue;
            }
            database_on_disk = std::make_unique<DataBase>((small / "tw.db").string());
            place.ctx.db = database_on_disk.get();
            ASSERT_TRUE(tw::test::FillFileSystem(small / "filler"));
        }
        DataBase& database = *place.ctx.db;
        SqliteProbe other(c.hold == Hold::kFull ? (small / "tw.db").string()
                                                : place.folder.File("tw.db"));
        if (c.hold == Hold::kExclusive || c.hold == Hold::kIdTaken) other.Exec("BEGIN EXCLUSIVE");
        if (c.hold == Hold::kReader) {
            other.Exec("BEGIN");
            other.Value("SELECT count(*) FROM meteor");
        }

        LogCapture log;
        MeteorQueue queue;
        Enqueue(queue, kEvents);
        Detect(queue, place.ctx);
        EXPECT_EQ(log.Count(kWaitLine), kEvents) << log.Text();
        EXPECT_EQ(log.Count("Meteor Save !!"), 0u);
        EXPECT_EQ(log.Count("kept without its database rows"), 0u);
        EXPECT_TRUE(place.latest.empty()) << "published before its rows are in";
        EXPECT_EQ(NotesIn(place.ctx.event_notes_dir).size(), kEvents);

        if (c.hold == Hold::kIdTaken)
            other.Exec("INSERT INTO meteor(id, picture) VALUES(1, '/elsewhere/x.png')");
        if (c.hold == Hold::kFull)
            fs::remove(small / "filler");
        else
            other.Exec("COMMIT");
        DetectUntilPublished(place, kEvents);
        ASSERT_EQ(place.latest.size(), kEvents) << log.Text();
        EXPECT_EQ(log.Count("info Meteor Save !!"), kEvents);
        EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty()) << "every note went";
        if (c.hold == Hold::kIdTaken) {
            const auto rows = MeteorRows(database);
            ASSERT_EQ(rows.size(), kEvents + 1);
            EXPECT_EQ(rows[0].picture, "/elsewhere/x.png") << "the other program's row stays";
            std::vector<int> ids;
            for (const auto& meteor : place.latest) ids.push_back(meteor->id);
            EXPECT_EQ(ids, (std::vector<int>{4, 2, 3})) << "the first event moved above the rest";
            database.storage.remove<Simd::Motion::Meteor>(1);
        }
        ExpectRowsAgreeWithTheirFiles(database, kEvents);
        for (const auto& meteor : place.latest) {
            EXPECT_TRUE(meteor->save_error.empty());
            EXPECT_TRUE(fs::is_regular_file(meteor->picture)) << meteor->picture;
        }
        place.ctx.db = place.database.get();
    }
}

// The meteorExtra row failing on its own keeps the meteor row: the event is
// in every list, with no classifier verdict.
TEST_F(RowsWait, AFailingExtraRowKeepsTheMeteorRow) {
    place.database->storage.execute(
        "CREATE TRIGGER refuse_extra BEFORE INSERT ON meteorExtra BEGIN SELECT RAISE(ABORT, 'no "
        "extra rows'); END");
    LogCapture log;
    MeteorQueue queue;
    Enqueue(queue, 1);
    Detect(queue, place.ctx);
    ASSERT_EQ(place.latest.size(), 1u);
    EXPECT_EQ(place.latest[0]->id, 1);
    const auto rows = MeteorRows(*place.database);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].picture, place.latest[0]->picture);
    EXPECT_TRUE(fs::is_regular_file(rows[0].picture));
    EXPECT_EQ(place.database->CountMeteorExtras(), 0);
    EXPECT_EQ(log.Count("error UpsertMeteorExtra exception: no extra rows"), 1u) << log.Text();
    EXPECT_EQ(log.Count("info Meteor Save !!"), 1u);
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
}

// An event whose note cannot be written (the notes' disk is full and keeps
// no room for notes, and its folder lies outside the folders events are
// saved in, as a file detection's may, so that no spare notes folder takes
// it) and whose rows wait: no start could find it, so the consumer names it
// in an error line, and notes it, with a line that says so, as soon as the
// disk has room while its rows still wait.
TEST_F(RowsWait, AnEventThatWaitsWithoutANoteIsNamedAndNotedOnceThereIsRoom) {
    const fs::path small = place.folder / "notes";
    tw::test::SmallFileSystem disk(small, "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    place.ctx.event_notes_dir = (small / "saving").string();
    {
        std::lock_guard lock(storage_mtx);
        filedet_storage[3] = {place.folder.File("scanned/events"), "Roof East", ""};
    }
    ASSERT_TRUE(tw::test::FillFileSystem(small / "filler"));
    SqliteProbe other(place.folder.File("tw.db"));
    other.Exec("BEGIN EXCLUSIVE");
    place.database->storage.busy_timeout(100);  // no need to wait for it here
    LogCapture log;
    MeteorQueue queue;
    Enqueue(queue, 1);
    Detect(queue, place.ctx);
    ASSERT_TRUE(place.latest.empty());
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
    const auto lines = log.Lines();
    const auto named = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("error Event ") && line.find(kWaitLine) != std::string::npos &&
               line.ends_with("(it has no note: a stop before then leaves its files without rows)");
    });
    EXPECT_EQ(named, 1) << log.Text();

    // Room again, the database still held: the event is noted.
    fs::remove(small / "filler");
    EXPECT_TRUE(tw::test::WaitUntil(
        [&] {
            MeteorQueue empty;
            Detect(empty, place.ctx);
            return log.Contains(
                " is noted now: a stop before its rows are stored leaves it to "
                "the next start");
        },
        std::chrono::seconds(30)))
        << log.Text();
    EXPECT_EQ(NotesIn(place.ctx.event_notes_dir), std::vector<std::string>{"event-1.json"});
    other.Exec("COMMIT");
    DetectUntilPublished(place, 1);
    ASSERT_EQ(MeteorRows(*place.database).size(), 1u) << log.Text();
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
}

// Events the database refuses for good are kept as files, each under its
// own id, and only a saved event says "Meteor Save !!".
TEST_F(RowsWait, AnEventWithoutRowsLogsNoSuccessAndKeepsItsOwnId) {
    place.database->storage.execute(
        "CREATE TRIGGER refuse_meteor BEFORE INSERT ON meteor BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
    LogCapture log;
    MeteorQueue queue;
    Enqueue(queue, 3);
    Detect(queue, place.ctx);
    EXPECT_EQ(log.Count("Meteor Save !!"), 0u) << log.Text();
    EXPECT_EQ(log.Count(" kept without its database rows: DB AddMeteor failed: refused"), 3u);
    place.database->storage.execute("DROP TRIGGER refuse_meteor");
    MeteorShape later;
    later.event_time = kEventTime;  // the same second as the first: only the id tells them apart
    queue.enqueue(MakeMeteor(later));
    Detect(queue, place.ctx);
    EXPECT_EQ(log.Count("info Meteor Save !!"), 1u);

    ASSERT_EQ(place.latest.size(), 4u);
    std::vector<int> ids;
    for (const auto& meteor : place.latest) {
        SCOPED_TRACE(meteor->picture);
        const std::string stem = meteor->picture.substr(0, meteor->picture.size() - 4);
        EXPECT_EQ(IdOfStem(stem), meteor->id);
        EXPECT_EQ(nlohmann::json::parse(ReadFile(stem + ".json"))["event_id"], meteor->id);
        ids.push_back(meteor->id);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
    ExpectRowsAgreeWithTheirFiles(*place.database, 1);
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
}

// A note gives back every stored column of both rows as it was written.
TEST(EventNote, CarriesEveryColumnOfTheRows) {
    tw::test::TempFolder folder;
    tw::NotedRows rows;
    Simd::Motion::Meteor& m = rows.meteor;
    m.camid = 7;
    m.type = 2;
    m.group = 3;
    m.beginX = 11;
    m.beginY = 12;
    m.endX = 13;
    m.endY = 14;
    m.showerState = 1;
    m.showerIauNo = 4;
    m.showerCode = "PER";
    m.eventTime = 1723489387.25;
    m.duration = 0.52;
    m.beginRa = 0.1;
    m.beginDec = -0.2;
    m.endRa = 0.3;
    m.endDec = -0.4;
    m.showerScore = 1.5;
    m.showerSol = 140.25;
    m.showerRadiantSep = 2.5;
    m.showerRadiantRa = 0.8;
    m.showerRadiantDec = 1.0;
    m.pixelSpeed = 321.5;
    m.speed = 1234.5;
    m.magnitude = -1.25;
    m.picture = folder.File("e_5.png");
    m.video = folder.File("e_5.mp4");
    m.thumbnail = {0x89, 'P', 'N', 'G', 0, 255, 1};
    rows.extra = {5, 1, 2, 3, 4, YoloLabelConfirmed, 0.75f, 1723489387.25};
    rows.files = {".png", ".json"};
    rows.whole = true;
    const std::string path = tw::EventNotePath(folder.File("saving"), 5);
    std::string error;
    {
        // The first note: the rows before the files are whole.
        tw::NotedRows first = rows;
        first.files.clear();
        first.whole = false;
        ASSERT_TRUE(tw::WriteEventNote(path, {{{5, folder.File("e_5")}}, first}, &error)) << error;
        const auto read = tw::ReadEventNote(path, &error);
        ASSERT_TRUE(read && read->rows) << error;
        EXPECT_FALSE(read->rows->whole);
        EXPECT_TRUE(read->rows->files.empty());
        EXPECT_EQ(read->rows->meteor.showerCode, "PER");
    }
    ASSERT_TRUE(tw::WriteEventNote(path, {{{5, folder.File("e_5")}}, rows}, &error)) << error;

    const auto read = tw::ReadEventNote(path, &error);
    ASSERT_TRUE(read && read->rows) << error;
    EXPECT_TRUE(read->rows->whole);
    EXPECT_EQ(read->rows->files, rows.files);
    // Through the database, so that every stored column is compared.
    EventWorkplace place;
    EXPECT_EQ(read->rows->meteor.id, 5);
    place.database->storage.replace(read->rows->meteor);
    m.id = 6;
    place.database->storage.replace(m);
    SqliteProbe probe(place.folder.File("tw.db"));
    EXPECT_EQ(
        probe.Value("SELECT count(*) FROM (SELECT DISTINCT camid, type, eventTime, duration, "
                    "\"group\", beginX, beginY, endX, endY, beginRa, beginDec, endRa, endDec, "
                    "showerState, showerIauNo, showerCode, showerScore, showerSol, "
                    "showerRadiantSep, showerRadiantRa, showerRadiantDec, pixelSpeed, speed, "
                    "magnitude, picture, video, thumbnail FROM meteor)"),
        "1");
    const MeteorExtra& extra = read->rows->extra;
    EXPECT_EQ(extra.meteor_id, 5);
    EXPECT_EQ(extra.rect_left, 1);
    EXPECT_EQ(extra.rect_top, 2);
    EXPECT_EQ(extra.rect_right, 3);
    EXPECT_EQ(extra.rect_bottom, 4);
    EXPECT_EQ(extra.yolo_label, YoloLabelConfirmed);
    EXPECT_EQ(extra.yolo_conf, 0.75f);
    EXPECT_EQ(extra.yolo_time, 1723489387.25);
}

// ---- The start-up repair over the notes a stop left ----

class Repair : public RowsWait {
  protected:
    // Writes an event's files and its note with the rows, as a save that a
    // stop interrupted while its rows waited, in `at` (the fixture's
    // workplace when not given); the stem.
    std::string StoppedBeforeItsRows(double event_time) {
        return StoppedBeforeItsRows(place, event_time);
    }
    std::string StoppedBeforeItsRows(EventWorkplace& at, double event_time) {
        const auto meteor = MakeMeteor([&] {
            MeteorShape shape;
            shape.event_time = event_time;
            return shape;
        }());
        meteors.push_back(meteor);
        View stack = meteor->frames.back()->gray.Clone();
        ClassifyResult result;
        Classifier().Prepare(stack, meteor->box, result.roi, result.net);
        const OutputPath out = ResolveOutputPath(3, event_time, at.config);
        fs::create_directories(out.event_dir);
        EventFiles files = WriteEventFiles(*meteor, at.ctx, stack, result, out);
        EXPECT_TRUE(files.failure.empty());
        return files.Stem();
    }

    std::size_t RunRepair() {
        return tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(), &place.db_mtx);
    }

    std::vector<MeteorPtr> meteors;
};

TEST_F(Repair, StoresTheRowsOfWholeEventsAndRemovesOnlyThoseMissingFiles) {
    const std::string whole = StoppedBeforeItsRows(kEventTime);            // id 1
    const std::string no_picture = StoppedBeforeItsRows(kEventTime + 60);  // id 2
    const std::string id_taken = StoppedBeforeItsRows(kEventTime + 120);   // id 3
    fs::remove(no_picture + ".png");
    SqliteProbe other(place.folder.File("tw.db"));
    other.Exec("INSERT INTO meteor(id, picture) VALUES(3, '/elsewhere/x.png')");
    // A note cut short while it was written, and an event that began its
    // files without getting as far as its rows.
    const std::string notes = place.ctx.event_notes_dir;
    std::ofstream(fs::path(notes) / "event-9.json.tmp.4242.0") << "{\"events\":[{\"id\"";
    std::string error;
    const std::string started = place.Data() + "/Roof East/20240812/20240812_210907_Roof East_9";
    std::ofstream(started + ".png.tmp.4242.1") << "x";
    ASSERT_TRUE(tw::WriteEventNote(tw::EventNotePath(notes, 9),
                                   tw::EventNote{{{9, started}}, std::nullopt}, &error));

    LogCapture log;
    EXPECT_EQ(RunRepair(), 2u) << log.Text();
    EXPECT_TRUE(NotesIn(notes).empty()) << "no note stays";
    EXPECT_FALSE(fs::exists(fs::path(notes) / "event-9.json.tmp.4242.0"))
        << "nor a half-written one";
    EXPECT_EQ(log.Count("info Stored the rows of the event " + whole + " that a stop"), 1u)
        << log.Text();
    EXPECT_EQ(log.Count("warning Removed the event " + no_picture + " "), 1u);
    EXPECT_EQ(log.Count("warning Removed the event " + started + " "), 1u);
    for (const char* suffix : {".roi.png", ".net.png", ".json"})
        EXPECT_FALSE(fs::exists(no_picture + suffix)) << suffix;
    EXPECT_FALSE(fs::exists(started + ".png.tmp.4242.1"));

    place.database->storage.remove<Simd::Motion::Meteor>(3);
    ExpectRowsAgreeWithTheirFiles(*place.database, 2);
    const auto rows = MeteorRows(*place.database);
    EXPECT_EQ(rows[0].picture, whole + ".png");
    EXPECT_EQ(rows[1].id, 10) << "above every row and every noted event";
    EXPECT_FALSE(fs::exists(id_taken + ".png")) << "moved to its new id";
    EXPECT_EQ(rows[0].thumbnail, meteors[0]->thumbnail);
    EXPECT_EQ(rows[0].beginX, meteors[0]->beginX);
    EXPECT_DOUBLE_EQ(rows[0].eventTime, meteors[0]->eventTime);
}

// A stop after an event's last file, before or after the note with its
// whole rows: the start stores the rows when the files that make the event
// whole are there (its picture, its sidecar and the clip) and removes the
// event when one of them is missing, judging both kinds of note alike; a
// missing crop costs no event. Only the first note's rows are made from
// what the sidecar says, so only it depends on the sidecar's content.
TEST_F(Repair, AnEventIsStoredWhenItsFilesAreWholeWhicheverNoteStands) {
    enum class Read { kEither, kFirstNoteOnly };
    struct Case {
        const char* name;
        std::function<void(const std::string& stem)> change;
        bool stored;
        Read read = Read::kEither;
    };
    const auto edit_sidecar = [](const char* key, nlohmann::json value) {
        return [key, value](const std::string& stem) {
            auto sidecar = nlohmann::json::parse(ReadFile(stem + ".json"));
            sidecar["files"][key] = value;
            std::ofstream(stem + ".json") << sidecar.dump(4);
        };
    };
    const auto remove = [](const char* suffix) {
        return [suffix](const std::string& stem) { fs::remove(stem + suffix); };
    };
    const Case cases[] = {
        {"every file whole", [](const std::string&) {}, true},
        {"no crop: its rows are stored without it", remove(".roi.png"), true},
        {"no picture", remove(".png"), false},
        {"no sidecar", remove(".json"), false},
        {"a sidecar cut short",
         [](const std::string& stem) { std::ofstream(stem + ".json") << "{\"event_id\":"; }, false,
         Read::kFirstNoteOnly},
        {"the clip the sidecar names is gone", edit_sidecar("video", "/nowhere/clip.mp4"), false,
         Read::kFirstNoteOnly},
        {"the sidecar of another event", edit_sidecar("image", "/elsewhere/x.png"), false,
         Read::kFirstNoteOnly},
    };
    for (const Case& c : cases) {
        for (const bool first_note_only : {false, true}) {
            if (c.read == Read::kFirstNoteOnly && !first_note_only) continue;
            SCOPED_TRACE(std::string(c.name) +
                         (first_note_only ? ", first note only" : ", whole rows noted"));
            EventWorkplace place;
            Prepare(place);
            meteors.clear();
            const std::string stem = StoppedBeforeItsRows(place, kEventTime);
            const std::string path = tw::EventNotePath(place.ctx.event_notes_dir, 1);
            if (first_note_only) {
                // The note as it stood before the files were whole.
                std::string error;
                auto note = tw::ReadEventNote(path, &error);
                ASSERT_TRUE(note && note->rows) << error;
                note->rows->whole = false;
                note->rows->files.clear();
                note->rows->meteor.thumbnail.clear();
                ASSERT_TRUE(tw::WriteEventNote(path, *note, &error)) << error;
            }
            c.change(stem);

            LogCapture log;
            EXPECT_EQ(tw::RepairInterruptedEvents(place.NotePlaces(), place.database.get(),
                                                  &place.db_mtx),
                      c.stored ? 0u : 1u)
                << log.Text();
            EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
            const auto rows = MeteorRows(*place.database);
            if (!c.stored) {
                EXPECT_TRUE(rows.empty());
                EXPECT_EQ(log.Count("warning Removed the event " + stem + " "), 1u) << log.Text();
                for (const char* suffix : {".png", ".roi.png", ".net.png", ".json"})
                    EXPECT_FALSE(fs::exists(stem + suffix)) << suffix;
                continue;
            }
            ASSERT_EQ(rows.size(), 1u) << log.Text();
            EXPECT_EQ(rows[0].picture, stem + ".png");
            EXPECT_EQ(rows[0].thumbnail, meteors[0]->thumbnail) << "as the save made it";
            EXPECT_EQ(rows[0].beginX, meteors[0]->beginX);
            EXPECT_EQ(place.database->GetMeteorExtras({1}).size(), 1u);
        }
    }
}

// Rows a start could not store (the database was busy) are taken up by the
// event consumer and stored once the database is free.
TEST_F(Repair, RowsAStartCouldNotStoreAreStoredByTheConsumer) {
    const std::string stem = StoppedBeforeItsRows(kEventTime);
    {
        // A long reader: the start finds the event, but cannot write.
        SqliteProbe other(place.folder.File("tw.db"));
        other.Exec("BEGIN");
        other.Value("SELECT count(*) FROM meteor");
        LogCapture log;
        EXPECT_EQ(RunRepair(), 0u);
        EXPECT_EQ(log.Count("warning Event notes: the rows of the event " + stem + " wait"), 1u)
            << log.Text();
        EXPECT_EQ(NotesIn(place.ctx.event_notes_dir).size(), 1u);
        other.Exec("COMMIT");
    }
    last_id = 0;
    DetectContext consumer = place.ctx;  // the consumer's first pass, after the start
    consumer.rows_backlog.reset();
    consumer.event_folders = place.NotePlaces().event_folders;
    MeteorQueue queue;
    Detect(queue, consumer);
    ExpectRowsAgreeWithTheirFiles(*place.database, 1);
    EXPECT_EQ(MeteorRows(*place.database)[0].picture, stem + ".png");
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
    EXPECT_EQ(last_id, 1);
}

// A disk that takes the first note but not the second, with the whole rows
// (it is the larger): the first note stays, and the next start finds the
// event whole by its sidecar and stores its rows.
TEST_F(Repair, AnEventWhoseWholeRowsCouldNotBeNotedGetsThemAtTheNextStart) {
    const fs::path small = place.folder / "notes";
    tw::test::SmallFileSystem disk(small, "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    place.ctx.event_notes_dir = (small / "saving").string();
    bool filled = false;
    place.ctx.after_save_step = [&](const char* step) {
        if (std::string_view(step) == "sidecar")
            filled = tw::test::FillFileSystem(small / "filler");
    };
    LogCapture log;
    const std::string stem = StoppedBeforeItsRows(kEventTime);
    ASSERT_TRUE(filled);
    std::string error;
    const auto first = tw::ReadEventNote(tw::EventNotePath(place.ctx.event_notes_dir, 1), &error);
    ASSERT_TRUE(first && first->rows) << "the first note stays: " << error;
    EXPECT_FALSE(first->rows->whole);

    // The program stops before the rows are stored; the next start.
    fs::remove(small / "filler");
    EXPECT_EQ(RunRepair(), 0u) << log.Text();
    EXPECT_EQ(log.Count("info Stored the rows of the event " + stem + " that a stop"), 1u)
        << log.Text();
    ExpectRowsAgreeWithTheirFiles(*place.database, 1);
    EXPECT_EQ(MeteorRows(*place.database)[0].thumbnail, meteors[0]->thumbnail);
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
}

}  // namespace
