// Saving one event against a real database: ids and stems, rows, pictures,
// the thumbnail and what each failure leaves behind.
#include "pipeline/event_output/save_meteor_event.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/shell_globals.h"
#include "event_test_support.h"
#include "pipeline/event_output/event_images.h"
#include "pipeline/text_overlay.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using tw::test::LogCapture;

// Runs SaveMeteorEvent on a generated meteor, then checks the output folder, the database rows,
// the log and the shared globals. SetUp names camera 3, resolves the output folder and builds the
// meteor with its stack; a test adjusts these members, calls Save and finds the files through
// Stem. The id ties the results together: it starts as last_id + 1, the database may replace it,
// and files, row, meteor and last_id then agree on the final number. One test calls
// WriteEventFiles and FinishEventSave directly to look at the state between them.
class SaveEvent : public testing::Test {
  protected:
    void SetUp() override {
        // With the watermark off, the saved picture can be compared with the stack pixel by pixel.
        place.config.overlayWatermark = false;
        {
            // The camera name must be stored before ResolveOutputPath runs, because the expected
            // folder contains "Roof East". The block releases storage_mtx before that call.
            std::lock_guard lock(storage_mtx);
            live_storage[3] = {"", "Roof East", ""};
        }
        out = ResolveOutputPath(3, kEventTime, place.config);
        meteor = MakeMeteor(MeteorShape());
        stack = StackOf(*meteor);
    }

    // Clones the last frame, so a test can release or stamp the stack while the meteor's own frame
    // keeps its pixels.
    static View StackOf(const Simd::Motion::Meteor& meteor) {
        return meteor.frames.back()->gray.Clone();
    }

    // Uses the members as they are at the time of the call, so a test that replaces the meteor
    // must also replace the stack if the two should match.
    SaveMeteorEventResult Save(const ClassifyResult& result = ClassifyResult()) {
        return SaveMeteorEvent(*meteor, place.ctx, stack, result, out);
    }

    // Date, time and camera name are fixed by the fixture, so the id is the one part that varies:
    // Stem(7) ends in "20240812_210307_Roof East_7".
    std::string Stem(int id) const {
        return out.event_dir + "/20240812_210307_Roof East_" + std::to_string(id);
    }

    // Declared first and therefore destroyed last, after the meteor and the stack.
    EventWorkplace place;
    OutputPath out;
    MeteorPtr meteor;
    View stack;
};

TEST_F(SaveEvent, TheFirstEventOfAnEmptyDatabaseIsNumberOne) {
    ClassifyResult result;
    ASSERT_TRUE(place.ctx.classifier == nullptr);
    // The context has no classifier, so the test fills roi and net itself. They are the source of
    // the .roi.png and .net.png files expected below.
    Classifier().Prepare(stack, meteor->box, result.roi, result.net);
    const SaveMeteorEventResult saved = Save(result);
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.event_id, 1);
    EXPECT_EQ(saved.picture, Stem(1) + ".png");
    EXPECT_EQ(out.event_dir, place.Data() + "/Roof East/20240812");
    for (const char* suffix : {".png", ".roi.png", ".net.png", ".json"})
        EXPECT_TRUE(fs::is_regular_file(Stem(1) + suffix)) << suffix;
    EXPECT_EQ(last_id, 1);

    const auto rows = MeteorRows(*place.database);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].picture, Stem(1) + ".png");
    // No exporter is set up in this fixture, so the row has a picture but no clip.
    EXPECT_EQ(rows[0].video, "");
    EXPECT_FALSE(rows[0].thumbnail.empty());
    const auto extras = place.database->GetMeteorExtras({1});
    ASSERT_EQ(extras.count(1), 1u);
    // The default result has label -1, not classified. The extra row then holds the meteor's own
    // box and a classification time of 0.
    EXPECT_EQ(extras.at(1).yolo_label, -1);
    EXPECT_EQ(extras.at(1).rect_left, 96);
    EXPECT_EQ(extras.at(1).rect_bottom, 102);
    EXPECT_DOUBLE_EQ(extras.at(1).yolo_time, 0.0);
    // The stack is saved without changes when no watermark is asked for.
    EXPECT_EQ(LoadPng(Stem(1) + ".png").Row(100)[160], 230);
}

TEST_F(SaveEvent, DeletingTheEventRemovesEveryFileTheSaveWrote) {
    ClassifyResult result;
    Classifier().Prepare(stack, meteor->box, result.roi, result.net);
    ASSERT_TRUE(Save(result).ok);
    const std::string name = fs::path(Stem(1)).filename().string();
    // Matches by prefix, since rfind with position 0 can only succeed at the start of the name.
    // One event is in the folder, so the prefix ending in _1 cannot pick up files of an event 10.
    const auto event_files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(out.event_dir)) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(name, 0) == 0) names.push_back(file);
        }
        return names;
    };
    ASSERT_EQ(event_files().size(), 4u);  // picture, crop, classifier input, sidecar

    const std::string folder = out.event_dir;
    // The callback tells DelMeteor which folders to look in. The files have to go together with
    // the row.
    EXPECT_TRUE(place.database->DelMeteor(
        1, [&folder](const DataBase::Meteor&) { return std::vector<std::string>{folder}; }));
    EXPECT_EQ(event_files(), std::vector<std::string>());
    EXPECT_TRUE(MeteorRows(*place.database).empty());
}

TEST_F(SaveEvent, TheDatabasesIdRenamesTheFiles) {
    // The 39 empty rows make 40 the next id of the database, while last_id = 16 makes the save
    // start with 17. The two counters disagree on purpose, which forces the rename from 17 to 40.
    for (int i = 0; i < 39; ++i) place.database->storage.insert(Simd::Motion::Meteor());
    last_id = 16;
    const SaveMeteorEventResult saved = Save();
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.event_id, 40);
    EXPECT_EQ(meteor->id, 40);
    EXPECT_EQ(last_id, 40);
    EXPECT_TRUE(fs::exists(Stem(40) + ".png"));
    EXPECT_TRUE(fs::exists(Stem(40) + ".json"));
    // Nothing may remain under the provisional number.
    EXPECT_FALSE(fs::exists(Stem(17) + ".png"));
    EXPECT_EQ(place.database->storage.get<Simd::Motion::Meteor>(40).picture, Stem(40) + ".png");
    // Renaming the sidecar is not enough: the id inside its JSON has to change as well.
    EXPECT_EQ(nlohmann::json::parse(ReadFile(Stem(40) + ".json"))["event_id"], 40);

    // The next event takes the id after the database's.
    meteor = MakeMeteor(MeteorShape());
    EXPECT_EQ(Save().event_id, 41);
}

TEST_F(SaveEvent, WithoutADatabaseTheFilesAreStillWritten) {
    // Clears just the pointer in the context. The workplace still owns its database, so the test
    // can query it afterwards and find no rows.
    place.ctx.db = nullptr;
    last_id = 6;
    const SaveMeteorEventResult saved = Save();
    EXPECT_FALSE(saved.ok);
    // With no database to assign an id, the provisional one stays: last_id 6 gives 7. The result
    // is not ok although the files exist.
    EXPECT_EQ(saved.event_id, 7);
    EXPECT_TRUE(meteor->thumbnail.empty());
    EXPECT_TRUE(fs::exists(Stem(7) + ".png"));
    EXPECT_TRUE(fs::exists(Stem(7) + ".json"));
    EXPECT_TRUE(MeteorRows(*place.database).empty());
}

TEST_F(SaveEvent, AFailedInsertIsReportedAndTheFilesStay) {
    // SQLite now refuses writes on this connection but still answers reads, so the insert fails
    // without damage to the database.
    place.database->storage.execute("PRAGMA query_only = ON");
    // The error text is a global, so it is emptied first to make sure that the text checked below
    // comes from this save.
    db_last_error.clear();
    LogCapture log;
    const SaveMeteorEventResult saved = Save();
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.event_id, 1);
    EXPECT_TRUE(fs::exists(Stem(1) + ".png"));
    EXPECT_TRUE(fs::exists(Stem(1) + ".json"));
    EXPECT_EQ(log.Count("error DB AddMeteor failed: attempt to write a readonly database"), 1u)
        << log.Text();
    // Once the event row has failed, no error about the extra row may follow, as that row has no
    // event to belong to.
    EXPECT_FALSE(log.Contains("meteorExtra"));
    std::lock_guard lock(db_mtx);
    // Finding the text at position 0 makes this a prefix check, so more detail may follow it.
    EXPECT_EQ(db_last_error.rfind("DB AddMeteor failed: attempt to write a readonly database", 0),
              0u)
        << db_last_error;
}

TEST_F(SaveEvent, TheThumbnailFollowsTheClassifierSetting) {
    MeteorShape long_track;
    long_track.frames = 14;  // a crop larger than the network input
    for (const float det_conf : {-1.0f, 0.55f}) {
        SCOPED_TRACE(det_conf);
        // A negative threshold turns classification off; 0.55 turns it on.
        place.config.detConf = det_conf;
        meteor = MakeMeteor(long_track);
        stack = StackOf(*meteor);
        ClassifyResult result;
        Classifier().Prepare(stack, meteor->box, result.roi, result.net);
        // The crop must be wider than the network input, otherwise the width check below could not
        // tell which of the two became the thumbnail.
        ASSERT_GT(result.roi.width, result.net.width);
        ASSERT_LE(result.roi.width, 256u);
        Save(result);
        // Classification off: the network input; on: the crop around the meteor.
        const View& source = det_conf < 0 ? result.net : result.roi;
        View thumbnail;
        // The thumbnail is held as encoded image bytes in memory. It is decoded here and must give
        // back exactly the source pixels.
        ASSERT_TRUE(thumbnail.Load(meteor->thumbnail.data(), meteor->thumbnail.size()));
        EXPECT_EQ(thumbnail.width, source.width);
        EXPECT_EQ(Rows(thumbnail), Rows(source));  // grey pixels: RGB and BGR alike
    }
}

TEST_F(SaveEvent, TheWatermarkGoesOnTheStackOnly) {
    place.config.overlayWatermark = true;
    place.config.station.name = "Site";
    ClassifyResult result;
    Classifier().Prepare(stack, meteor->box, result.roi, result.net);
    // Copied before the save, so the expected picture starts from unstamped pixels whatever the
    // save does to the stack.
    const View original = stack.Clone();
    Save(result);
    View expected = original.Clone();
    StampWatermark(expected, BuildWatermarkText("Site", "Roof East", kEventTime));
    EXPECT_EQ(Rows(LoadPng(Stem(1) + ".png")), Rows(expected));
    // Guards the check above: if stamping drew nothing, an unmarked picture would pass it too.
    EXPECT_NE(Rows(expected), Rows(original));
    // The crop and network input are grey, so their RGB files hold the same bytes.
    EXPECT_EQ(Rows(LoadPng(Stem(1) + ".roi.png")), Rows(result.roi));
    EXPECT_EQ(Rows(LoadPng(Stem(1) + ".net.png")), Rows(result.net));
}

TEST_F(SaveEvent, TheExtraRowTakesTheClassifierBoxOfAnAcceptedEvent) {
    struct Case {
        // A case pairs a classifier label and box with the rectangle and time expected in the
        // extra row. The classifier's box wins only with label 1 and box_valid set; a valid box
        // with label -1 is ignored.
        const char* name;
        int32_t label;
        bool box_valid;
        Simd::Rectangle<long> meteor_box;
        // An empty {} expects four zeros. That is the outcome for the meteor box (5, 5, 5, 9),
        // whose left and right are equal and which thus has no width.
        Simd::Rectangle<long> expected;
        double time;
    };
    // The two boxes differ on all four sides, so taking even one side from the wrong box is
    // noticed.
    const Simd::Rectangle<long> classifier_box(90, 70, 170, 110);
    const Simd::Rectangle<long> meteor_box(96, 79, 165, 102);
    const Case cases[] = {
        {"accepted", 1, true, meteor_box, classifier_box, kEventTime},
        {"accepted without a box", 1, false, meteor_box, meteor_box, kEventTime},
        {"not classified", -1, true, meteor_box, meteor_box, 0.0},
        {"empty meteor box", -1, false, Simd::Rectangle<long>(5, 5, 5, 9), {}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        meteor = MakeMeteor(MeteorShape());
        meteor->box = c.meteor_box;
        ClassifyResult result;
        result.label = c.label;
        result.conf = 0.8f;
        result.box = classifier_box;
        result.box_valid = c.box_valid;
        // The cases share one database and their rows add up, so the row is looked up by the id
        // this save returned.
        const int id = Save(result).event_id;
        const MeteorExtra extra = place.database->GetMeteorExtras({id}).at(id);
        EXPECT_EQ(extra.rect_left, c.expected.left);
        EXPECT_EQ(extra.rect_top, c.expected.top);
        EXPECT_EQ(extra.rect_right, c.expected.right);
        EXPECT_EQ(extra.rect_bottom, c.expected.bottom);
        EXPECT_EQ(extra.yolo_label, c.label);
        // The confidence is stored in the unclassified cases too; label and time are what mark
        // them.
        EXPECT_FLOAT_EQ(extra.yolo_conf, 0.8f);
        EXPECT_DOUBLE_EQ(extra.yolo_time, c.time);
    }
}

// No row is kept for an event whose picture could not be written: nothing
// of it stays, and the reason comes back.
TEST_F(SaveEvent, AnEventWhosePictureCannotBeWrittenIsNotSaved) {
    struct Case {
        const char* name;
        // Selects the failure: true releases the stack, false puts a folder where the picture
        // should go.
        bool empty_stack;
        const char* logged;
        const char* failure;
    };
    const Case cases[] = {
        {"an empty stack", true, "error Meteor image empty", "the stacked picture is empty"},
        {"a folder in the picture's place", false, "error Write meteor image failed: ",
         "the picture could not be written (rename failed: Is a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts the numbering, so that both cases try id 1 and Stem(1) names the right files.
        last_id = 0;
        meteor = MakeMeteor(MeteorShape());
        stack = StackOf(*meteor);
        if (c.empty_stack) stack.Release();
        fs::create_directories(out.event_dir);
        // A file cannot be renamed onto a directory, so the final rename of the picture fails with
        // "Is a directory".
        if (!c.empty_stack) fs::create_directories(Stem(1) + ".png");
        ClassifyResult result;
        // Takes a new clone, because the stack itself may have been released above. The crop and
        // the network input are therefore valid, and their files must still be absent.
        Classifier().Prepare(StackOf(*meteor), meteor->box, result.roi, result.net);
        LogCapture log;
        EventFiles files = WriteEventFiles(*meteor, place.ctx, stack, result, out);
        EXPECT_EQ(files.failure, c.failure);
        // No rows were inserted, so a default outcome is passed. The failure held in files has to
        // be enough to make the save fail.
        const SaveMeteorEventResult saved =
            FinishEventSave(files, tw::EventRowsOutcome(), place.ctx);
        EXPECT_FALSE(saved.ok);
        // Here the id is -1, unlike a failed insert, where the files stay and the provisional id
        // is returned.
        EXPECT_EQ(saved.event_id, -1);
        EXPECT_TRUE(meteor->picture.empty());
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        EXPECT_FALSE(log.Contains("video export"));
        EXPECT_FALSE(log.Contains("Meteor Save !!"));
        for (const char* suffix : {".json", ".roi.png", ".net.png", ".mp4"})
            EXPECT_FALSE(fs::exists(Stem(1) + suffix)) << suffix;
        EXPECT_TRUE(MeteorRows(*place.database).empty());
        EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty()) << "no note left";
        // Removes the blocking folder as well, so a following case starts clean.
        fs::remove_all(out.event_dir);
    }
}

TEST_F(SaveEvent, WithoutAnExporterTheClipIsReportedMissing) {
    LogCapture log;
    Save();
    EXPECT_TRUE(log.Contains("warning Meteor video export skipped or failed for event_id=1 cam=3"))
        << log.Text();
    // A missing clip is a warning only: the event still counts as saved.
    EXPECT_TRUE(log.Contains("info Meteor Save !!"));
}

}  // namespace
