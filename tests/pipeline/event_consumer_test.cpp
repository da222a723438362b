// The event consumer: the stack of a meteor's frames, the classifier gate
// with its diagnostics rows, the order of saving and publishing, and a queue
// that drains whatever fails.
#include "pipeline/event_output/event_consumer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/shell_globals.h"
#include "event_test_support.h"
#include "pipeline/classifier.h"
#include "pipeline/event_output/event_images.h"
#include "test_plugins.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using tw::test::LogCapture;

// Replaces what the camera's id held before, under storage_mtx. A test has to call this before
// Detect, because the name in a saved event's folder and file names is taken from here.
void Store(int camera_id, CamStorageCfg entry) {
    std::lock_guard lock(storage_mtx);
    live_storage[camera_id] = std::move(entry);
}

void Name(int camera_id, const std::string& name) {
    Store(camera_id, {"", name, ""});
}

// A file that cannot be opened gives no lines and no error, so a caller has to rule out an empty
// result before it reads the last line.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Empty fields are kept: a, tab, tab, b gives three fields with the middle one empty. A line with
// n tabs gives n + 1 fields, so counting them shows a missing column.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    // What follows the last tab has no tab to end it, so the loop leaves it over. An empty line
    // ends up as one empty field.
    fields.push_back(line.substr(start));
    return fields;
}

// ---- The stack ----

View Expected(const Simd::Motion::Meteor& meteor, bool colour, const std::vector<size_t>& used) {
    // The first index fixes the size and format of the result, so the list must not be empty and
    // must begin with a frame that has pixels.
    const View& first = colour ? *meteor.frames[used[0]]->color : meteor.frames[used[0]]->gray;
    // Clone gives the result pixels of its own; the loop below writes into them, and the meteor's
    // frames must stay as they are.
    View expected = first.Clone();
    for (size_t index : used) {
        const View& view = colour ? *meteor.frames[index]->color : meteor.frames[index]->gray;
        // Works row by row because the stride may be wider than the pixels. Each byte is compared
        // on its own, so the colour pixels (10, 200, 30) and (50, 100, 40) give (50, 200, 40), a
        // value that neither frame held.
        for (size_t y = 0; y < expected.height; ++y)
            for (size_t x = 0; x < expected.width * expected.PixelSize(); ++x)
                expected.Row(y)[x] = std::max(expected.Row(y)[x], view.Row(y)[x]);
    }
    return expected;
}

TEST(StackMeteorFrames, KeepsTheBrightestValueOfEveryPixel) {
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "grey");
        MeteorShape shape;
        shape.colour = colour;
        const MeteorPtr meteor = MakeMeteor(shape);
        const View stack = StackMeteorFrames(*meteor);
        EXPECT_EQ(stack.format, colour ? View::Bgr24 : View::Gray8);
        EXPECT_EQ(Rows(stack), Rows(Expected(*meteor, colour, {0, 1, 2, 3, 4, 5})));
    }
}

// Three of the six frames are replaced by ones that differ in size, format or lack of pixels. Each
// must be passed over without spoiling the stack of the others.
TEST(StackMeteorFrames, LeavesOutFramesThatDoNotFit) {
    MeteorShape shape;
    const MeteorPtr meteor = MakeMeteor(shape);
    MeteorShape other = shape;
    other.height = 200;
    other.x0 = 40;
    meteor->frames[1] = MakeMeteor(other)->frames[1];  // another size
    other = shape;
    other.colour = true;
    other.x0 = 200;
    meteor->frames[3] = MakeMeteor(other)->frames[3];               // colour: another format
    meteor->frames[4] = std::make_shared<Simd::Motion::twFrame>();  // no pixels
    // The null at the front moves the other frames up by one: the replaced ones are now at 2, 4
    // and 5, the untouched ones at 1, 3 and 6. It also means that the stack cannot take its size
    // from the first entry.
    meteor->frames.insert(meteor->frames.begin(), nullptr);
    const View stack = StackMeteorFrames(*meteor);
    EXPECT_EQ(stack.height, 240u);
    EXPECT_EQ(Rows(stack), Rows(Expected(*meteor, false, {1, 3, 6})));

    // With no usable frame there is nothing to take a size from, and the result is a view without
    // pixels instead of an exception.
    meteor->frames = {nullptr, std::make_shared<Simd::Motion::twFrame>()};
    EXPECT_FALSE(HasPixels(StackMeteorFrames(*meteor)));
}

// ---- Detect ----

class Consumer : public testing::Test {
  protected:
    void SetUp() override {
        place.config.overlayWatermark = false;
        // At -1 classification is off and a meteor is saved without a classifier. A test that
        // wants a decision sets its own threshold before it calls Detect.
        place.config.detConf = -1.0f;
        Name(3, "Roof East");
    }

    void Push(const MeteorPtr& meteor) { queue.enqueue(meteor); }

    // A failed ASSERT leaves only this helper, not the test that called it. The context gets the
    // classifier last, so after a failure it still holds the null its caller put there.
    void LoadBrightbox(const nlohmann::json& options) {
        const auto* entry = pipeline_test::TestPlugins().classifiers.Get("BRIGHTBOX");
        ASSERT_NE(entry, nullptr);
        std::ofstream(place.folder.File("meteor.onnx")) << "model";
        classifier.SetBackend(*entry);
        ASSERT_TRUE(classifier.LoadModel(place.folder.File("meteor.onnx"), options.dump()));
        place.ctx.classifier = &classifier;
    }

    // The time is given as HHMMSS in the pinned time zone. No extension is added, since an event's
    // files share the stem: Stem("210307", 1) ends in 20240812_210307_Roof East_1, and .png,
    // .roi.png, .net.png or .json follows.
    std::string Stem(const std::string& time, int id) const {
        return place.Data() + "/Roof East/20240812/20240812_" + time + "_Roof East_" +
               std::to_string(id);
    }

    EventWorkplace place;
    Classifier classifier;
    MeteorQueue queue;
};

TEST_F(Consumer, SavesAndPublishesInQueueOrderAndNamesAMeteorItCannotSave) {
    MeteorShape later;
    later.event_time = kEventTime + 60;
    const MeteorPtr first = MakeMeteor(MeteorShape());
    const MeteorPtr second = MakeFramelessMeteor(3, kEventTime + 30);
    const MeteorPtr third = MakeMeteor(later);
    Push(first);
    // A null entry is stepped over: it is not published, and the meteors behind it are still
    // handled.
    Push(nullptr);
    Push(second);
    Push(third);
    LogCapture log;
    Detect(queue, place.ctx);

    // The approximate size can be relied on here, because Detect has returned and no other thread
    // uses the queue.
    EXPECT_EQ(queue.size_approx(), 0u);
    // The meteor without frames is published too, with why it was not saved.
    EXPECT_EQ(place.latest, (std::vector<MeteorPtr>{first, second, third}));
    EXPECT_EQ(first->id, 1);
    // The meteor that could not be saved used up no id, so the third one queued gets 2 and not 3.
    EXPECT_EQ(third->id, 2);
    EXPECT_EQ(second->id, -1);
    EXPECT_EQ(second->save_error, "it kept no frames");
    EXPECT_EQ(log.Count("error Meteor of camera 3 at 2024-08-12 21:03:37 not saved: it kept no "
                        "frames"),
              1u)
        << log.Text();
    EXPECT_TRUE(first->save_error.empty());
    EXPECT_TRUE(fs::exists(Stem("210307", 1) + ".png"));
    EXPECT_TRUE(fs::exists(Stem("210407", 2) + ".png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(place.Data() + "/Roof East/20240812"),
                            fs::directory_iterator()),
              8);  // picture, crop, network input and sidecar of two events
    EXPECT_EQ(MeteorRows(*place.database).size(), 2u);

    // Published meteors let go of their frames, thumbnail and track.
    for (const MeteorPtr& meteor : {first, third}) {
        EXPECT_TRUE(meteor->frames.empty());
        EXPECT_TRUE(meteor->thumbnail.empty());
        EXPECT_TRUE(meteor->track.empty());
        EXPECT_FALSE(meteor->picture.empty());
    }
}

// Each case drains one meteor and then reads the last row of the diagnostics file. A missing
// classifier lets the meteor through, while one that is there but fails counts as a rejection.
TEST_F(Consumer, TheClassifierDecidesAndEveryDecisionIsRecorded) {
    struct Case {
        const char* name;
        float det_conf;
        const char* plugin_options;  // null: no classifier
        const char* decision;
        // -1 when no classifier gave a verdict, 1 for a meteor accepted, 0 for one rejected, also
        // when the classifier failed.
        int label;
        bool saved;
    };
    const Case cases[] = {
        {"classification off", -1.0f, nullptr, "preview_only", -1, true},
        {"no classifier", 0.55f, nullptr, "classifier_unavailable", -1, true},
        {"confirmed", 0.55f, "{}", "accept", 1, true},
        {"score too low", 0.55f, R"({"score": 0.3})", "reject", 0, false},
        {"classifier failed", 0.55f, R"({"fail_detect": true})", "reject", 0, false},
    };
    const std::string debug_dir = place.folder.File("diagnostics");
    place.ctx.debug_tsv_enable = true;
    place.ctx.debug_dir = debug_dir;
    int camera_id = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        place.config.detConf = c.det_conf;
        // Cleared before each case, so that a case without plugin options cannot run with the
        // classifier of the case before.
        place.ctx.classifier = nullptr;
        if (c.plugin_options) LoadBrightbox(nlohmann::json::parse(c.plugin_options));
        MeteorShape shape;
        // The ids run from -2 to -6. Each case so gets a folder of its own, and the check that a
        // rejected meteor left none cannot be misled by an earlier case.
        shape.camera_id = --camera_id;  // file cameras: not in the configuration
        const MeteorPtr meteor = MakeMeteor(shape);
        Push(meteor);
        const size_t published = place.latest.size();
        Detect(queue, place.ctx);

        const auto rows = Lines(debug_dir + "/builtin_classifier.tsv");
        ASSERT_FALSE(rows.empty());
        const auto fields = Fields(rows.back());
        ASSERT_EQ(fields.size(), 12u);
        // The event time in seconds, with its fraction kept. The file names drop the quarter
        // second and give the local time, 21:03:07.
        EXPECT_EQ(fields[0], "1723489387.25");
        EXPECT_EQ(fields[1], std::to_string(camera_id));
        EXPECT_EQ(fields[2], c.decision);
        EXPECT_EQ(fields[3], std::to_string(c.label));
        EXPECT_EQ(fields[5] + "," + fields[6] + "," + fields[7] + "," + fields[8],
                  "96,79,165,102");  // the detector's box
        // A rejected meteor is not published at all, unlike one that was accepted but could not be
        // saved, which is published with its error.
        EXPECT_EQ(place.latest.size(), published + (c.saved ? 1 : 0));
        EXPECT_EQ(fs::exists(place.Data() + "/cam" + std::to_string(camera_id)), c.saved);
        if (c.saved) {
            const std::string stem = place.Data() + "/cam" + std::to_string(camera_id) +
                                     "/20240812/20240812_210307_cam" + std::to_string(camera_id) +
                                     "_" + std::to_string(meteor->id);
            EXPECT_TRUE(fs::exists(stem + ".roi.png"));
            EXPECT_TRUE(fs::exists(stem + ".net.png"));
            EXPECT_EQ(nlohmann::json::parse(ReadFile(stem + ".json"))["yolo"]["label"], c.label);
        }
    }
    const auto rows = Lines(debug_dir + "/builtin_classifier.tsv");
    EXPECT_EQ(rows.size(), 6u);  // one header, one row per meteor
    EXPECT_EQ(rows[0],
              "time\tcam_id\tdecision\tlabel\tconf\tleft\ttop\tright\tbottom\tduration\t"
              "speed\tlength");
    EXPECT_EQ(MeteorRows(*place.database).size(), 3u);
}

TEST_F(Consumer, TheCamerasOwnDiagnosticsSettingsComeFirst) {
    const std::string camera_dir = place.folder.File("camera diagnostics");
    const std::string context_dir = place.folder.File("context diagnostics");
    CamCfg listed;
    listed.id = 3;
    listed.debugTsvEnable = true;
    listed.debugDir = camera_dir;
    CamCfg silent;
    silent.id = 4;
    place.config.cameras.push_back(listed);
    place.config.cameras.push_back(std::move(silent));
    place.ctx.debug_tsv_enable = true;
    place.ctx.debug_dir = context_dir;

    const std::string file = camera_dir + "/builtin_classifier.tsv";
    Push(MakeMeteor(MeteorShape()));
    Detect(queue, place.ctx);
    Push(MakeMeteor(MeteorShape()));
    Detect(queue, place.ctx);
    // One header and two rows: a second call of Detect adds to the file and does not repeat the
    // header.
    EXPECT_EQ(Lines(file).size(), 3u);
    // An emptied file gets its header again.
    std::ofstream(file, std::ios::trunc).close();
    Push(MakeMeteor(MeteorShape()));
    Detect(queue, place.ctx);
    const auto rows = Lines(file);
    ASSERT_EQ(rows.size(), 2u);
    // Twelve characters cover the first two column names and the tab after each, enough to tell
    // the header from a row of values.
    EXPECT_EQ(rows[0].substr(0, 12), "time\tcam_id\t");

    // Camera 4 is listed with diagnostics off; the context's switch is not used for it.
    MeteorShape other;
    other.camera_id = 4;
    Push(MakeMeteor(other));
    Detect(queue, place.ctx);
    // The folder was not even created, which also shows that camera 3 wrote nothing there although
    // the context's switch was on.
    EXPECT_FALSE(fs::exists(context_dir));
}

TEST_F(Consumer, TheIdCounterStartsAfterTheDatabasesRows) {
    for (int i = 0; i < 7; ++i) place.database->storage.insert(Simd::Motion::Meteor());
    // Even with an empty queue Detect sets the counter from the database, so last_id is right
    // before the first meteor arrives.
    Detect(queue, place.ctx);
    EXPECT_EQ(last_id, 7);
    Push(MakeMeteor(MeteorShape()));
    Detect(queue, place.ctx);
    ASSERT_EQ(place.latest.size(), 1u);
    EXPECT_EQ(place.latest[0]->id, 8);
}

// The two failures come from different steps: one from the folder to write to, the other from
// turning the event time into a date. Neither may end the loop over the queue.
TEST_F(Consumer, AFailingMeteorIsDroppedAndTheNextOneSaved) {
    std::ofstream(place.folder.File("in the way")) << "a file";
    // The path leads through a plain file, so the folder for this camera's events cannot be
    // created.
    Store(8, {place.folder.File("in the way/x"), "Blocked", ""});
    MeteorShape blocked;
    blocked.camera_id = 8;
    MeteorShape timeless;
    // Far beyond what time_t holds. The log line therefore gives the raw number, 1e+300, where
    // other lines give a date.
    timeless.event_time = 1e300;
    Push(MakeMeteor(blocked));
    Push(MakeMeteor(timeless));
    Push(MakeMeteor(MeteorShape()));
    LogCapture log;
    Detect(queue, place.ctx);
    EXPECT_EQ(log.Count("error Fail to save meteor: "), 2u) << log.Text();
    EXPECT_TRUE(
        log.Contains("error Fail to save meteor: time_t value out of range (meteor of "
                     "camera 3 at 1e+300)"))
        << log.Text();
    // The failed meteors are published as well, in queue order, each with its reason in
    // save_error.
    ASSERT_EQ(place.latest.size(), 3u);
    EXPECT_FALSE(place.latest[0]->save_error.empty());
    EXPECT_EQ(place.latest[1]->save_error, "time_t value out of range");
    EXPECT_EQ(place.latest[2]->camid, 3);
    EXPECT_TRUE(place.latest[2]->save_error.empty());
    EXPECT_TRUE(fs::exists(place.latest[2]->picture));
}

TEST_F(Consumer, WaitsForTheConfigurationLock) {
    Push(MakeMeteor(MeteorShape()));
    // Taken before the thread starts; otherwise Detect could drain the queue before there was a
    // lock to wait for.
    std::unique_lock lock(place.cfg_mtx);
    auto drained = std::async(std::launch::async, [&] { Detect(queue, place.ctx); });
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Has to come before get(): Detect is waiting for this lock, and waiting for Detect while
    // holding it would never end.
    lock.unlock();
    drained.get();
    EXPECT_EQ(place.latest.size(), 1u);
}

TEST_F(Consumer, AReadOnlyDatabaseLosesNoEvent) {
    const int cameras[] = {1, 2, 3, 4};
    for (int camera : cameras) Name(camera, "Cam " + std::to_string(camera));
    // SQLite then refuses writes but still answers reads, so each meteor gets as far as storing
    // its rows and fails there.
    place.database->storage.execute("PRAGMA query_only = ON");
    // Emptied so that the check at the end cannot be met by an error left from before.
    db_last_error.clear();
    for (int i = 0; i < 50; ++i) {
        MeteorShape shape;
        shape.camera_id = cameras[i % 4];
        shape.event_time = kEventTime + 10 * i;
        shape.frames = 3;
        shape.width = 160;
        shape.height = 120;
        shape.x0 = 30 + i;
        Push(MakeMeteor(shape));
    }
    LogCapture log;
    Detect(queue, place.ctx);

    ASSERT_EQ(place.latest.size(), 50u);
    for (const MeteorPtr& meteor : place.latest) {
        SCOPED_TRACE(meteor->picture);
        EXPECT_TRUE(fs::is_regular_file(meteor->picture));
        // Cuts off the four characters of ".png" to get the stem that the sidecar shares.
        const std::string stem = meteor->picture.substr(0, meteor->picture.size() - 4);
        EXPECT_TRUE(fs::is_regular_file(stem + ".json"));
    }
    // Ids go on counting although no row is stored, so the fifty events still get different file
    // names.
    EXPECT_EQ(place.latest.back()->id, 50);
    // The operation's failure is logged once while it repeats; every event
    // is named.
    EXPECT_EQ(log.Count("error DB AddMeteor failed: attempt to write a readonly database"), 1u);
    EXPECT_EQ(log.Count("kept without its database rows: DB AddMeteor failed"), 50u);
    EXPECT_EQ(log.Count("error Fail to save meteor"), 0u);
    place.database->storage.execute("PRAGMA query_only = OFF");
    EXPECT_TRUE(MeteorRows(*place.database).empty());
    std::lock_guard lock(db_mtx);
    // rfind from position 0 tests for a prefix; text after the message is allowed.
    EXPECT_EQ(db_last_error.rfind("DB AddMeteor failed: attempt to write a readonly database", 0),
              0u)
        << db_last_error;
}

}  // namespace
