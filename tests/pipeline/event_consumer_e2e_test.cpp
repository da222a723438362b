// The whole road of queued meteors to saved events with the stand-in
// classifier plug-in and the shipped LIBAV exporter: file names, rows,
// sidecar, diagnostics file, clips and what is published.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/shell_globals.h"
#include "clip_probe.h"
#include "event_test_support.h"
#include "pipeline/classifier.h"
#include "pipeline/event_output/event_consumer.h"
#include "pipeline/video_exporter.h"
#include "test_plugins.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;

// Sends three meteors through Detect and then checks each place where results end up. The
// frameless one stands in the middle to show that it neither stops the queue nor uses up an event
// number.
TEST(EventConsumerRoad, ThreeQueuedMeteorsTheMiddleOneWithoutFrames) {
    EventWorkplace place;
    place.config.detConf = 0.55f;
    place.config.overlayWatermark = true;
    place.config.station.name = "Site";
    const std::string diagnostics = place.folder.File("diagnostics");
    CamCfg camera;
    camera.id = 3;
    camera.name = "Roof East";
    camera.debugTsvEnable = true;
    camera.debugDir = diagnostics;
    place.config.cameras.push_back(std::move(camera));
    {
        // The table is shared global state, so it is written under its mutex. Key 3 is the id of
        // the camera set up above.
        std::lock_guard lock(storage_mtx);
        live_storage[3] = {"", "Roof East", ""};
    }

    const auto* classifier_entry = TestPlugins().classifiers.Get("BRIGHTBOX");
    const auto* exporter_entry = ShippedPlugins().video_exporters.Get("LIBAV");
    ASSERT_NE(classifier_entry, nullptr);
    ASSERT_NE(exporter_entry, nullptr);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // LoadModel is given its path.
    std::ofstream(place.folder.File("meteor.onnx")) << "model";
    Classifier classifier;
    classifier.SetBackend(*classifier_entry);
    ASSERT_TRUE(classifier.LoadModel(place.folder.File("meteor.onnx"), "{}"));
    VideoExporter exporter;
    exporter.SetBackend(*exporter_entry);
    ASSERT_TRUE(exporter.Configure("{}"));
    place.ctx.classifier = &classifier;
    place.ctx.video_exporter = &exporter;

    MeteorShape first;
    first.colour = true;
    MeteorShape third;
    // A minute later moves the file name from 210307 to 210407, and 8 frames give this clip a
    // length of its own to check.
    third.event_time = kEventTime + 60;
    third.frames = 8;
    MeteorQueue queue;
    queue.enqueue(MakeMeteor(first));
    queue.enqueue(MakeFramelessMeteor(3, kEventTime + 30));
    queue.enqueue(MakeMeteor(third));
    Detect(queue, place.ctx);

    const std::string folder = place.Data() + "/Roof East/20240812/";
    // The last part of the name is the event id. The third meteor gets 2, because the frameless
    // one was not saved.
    const std::string stems[] = {folder + "20240812_210307_Roof East_1",
                                 folder + "20240812_210407_Roof East_2"};
    const int frames[] = {first.frames, third.frames};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(stems[i]);
        for (const char* suffix : {".png", ".roi.png", ".net.png", ".json"})
            EXPECT_TRUE(fs::is_regular_file(stems[i] + suffix)) << suffix;
        const ProbedClip clip = Probe(stems[i] + ".mp4");
        EXPECT_FALSE(clip.codec.empty());
        EXPECT_EQ(clip.width, 320);
        EXPECT_EQ(clip.height, 240);
        EXPECT_EQ(clip.frames, frames[i]);
        // Comparing the joined keys fixes their order in the file as well as the set, so a new or
        // moved key fails here.
        EXPECT_EQ(KeysInFileOrder(stems[i] + ".json"),
                  "camera_id,camera_name,det_conf,duration,event_id,event_time,files,layout,"
                  "magnitude,output_root,pixel_speed,rect,speed,yolo");
        const auto sidecar = nlohmann::json::parse(ReadFile(stems[i] + ".json"));
        EXPECT_EQ(sidecar["event_id"], i + 1);
        EXPECT_EQ(sidecar["yolo"]["label"], 1);
        EXPECT_EQ(sidecar["files"]["video"], stems[i] + ".mp4");
    }
    // The event folder holds these files and nothing of the frameless meteor.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 10);

    const auto rows = MeteorRows(*place.database);
    // Stops the test on a wrong count, as the loop below indexes both rows.
    ASSERT_EQ(rows.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rows[i].id, i + 1);
        EXPECT_EQ(rows[i].picture, stems[i] + ".png");
        EXPECT_EQ(rows[i].video, stems[i] + ".mp4");
        EXPECT_FALSE(rows[i].thumbnail.empty());
    }
    // Id 3 is asked for as well, so a result of two proves that no third event was stored.
    const auto extras = place.database->GetMeteorExtras({1, 2, 3});
    ASSERT_EQ(extras.size(), 2u);
    EXPECT_EQ(extras.at(1).yolo_label, 1);
    EXPECT_EQ(extras.at(2).yolo_label, 1);

    std::ifstream tsv(diagnostics + "/builtin_classifier.tsv");
    std::string header;
    std::getline(tsv, header);
    // getline drops the line end, so it is put back. If the file is missing, the header stays
    // empty and the comparison fails.
    EXPECT_EQ(header + "\n",
              "time\tcam_id\tdecision\tlabel\tconf\tleft\ttop\tright\tbottom\tduration\tspeed\t"
              "length\n");

    ASSERT_EQ(place.latest.size(), 3u) << "the one without frames is published unsaved";
    // Published meteors keep the queue's order, so index 1 is the frameless one, and it carries
    // the reason it was not saved.
    EXPECT_EQ(place.latest[1]->save_error, "it kept no frames");
    // Saved meteors are published without their frames, thumbnail and track, but keep the path of
    // the clip.
    for (const MeteorPtr& meteor : {place.latest[0], place.latest[2]}) {
        EXPECT_TRUE(meteor->frames.empty());
        EXPECT_TRUE(meteor->thumbnail.empty());
        EXPECT_TRUE(meteor->track.empty());
        EXPECT_FALSE(meteor->video.empty());
    }
}

}  // namespace
