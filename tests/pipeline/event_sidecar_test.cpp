// The event sidecar: keys, types and values, and failures that leave no file.
#include "pipeline/event_output/event_sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "event_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using nlohmann::json;
using tw::test::LogCapture;

// Each case starts with its own temporary folder, meteor and output path. The sidecar is expected
// at stem + ".json" inside that folder, so a case can also check what is left in the folder
// afterwards.
class EventSidecar : public testing::Test {
  protected:
    void SetUp() override {
        meteor = MakeMeteor(MeteorShape());
        meteor->id = 40;
        // A whole number on purpose: written carelessly, it would come out as 99 and lose its
        // decimal point.
        meteor->magnitude = 99.0;
        meteor->video = "";
        // The slash makes the two names differ, so a mix-up with the safe name would show.
        out.camera_name = "Roof/East";
        out.safe_camera_name = "Roof_East";
        out.output_root = "/data/sky/Roof_East";
        out.layout = "yyyymmdd_tree";
        stem = folder.File("20240812_210307_Roof_East_40");
    }

    // Writes the sidecar and parses it back. A failed write is only noted by EXPECT_TRUE; parsing
    // the empty text of a missing file then throws and ends the case.
    json Written(const ClassifyResult& result, float det_conf = 0.55f) {
        EXPECT_TRUE(WriteEventSidecar(stem, *meteor, result, out, det_conf));
        return json::parse(ReadFile(stem + ".json"));
    }

    tw::test::TempFolder folder;
    MeteorPtr meteor;
    OutputPath out;
    std::string stem;
};

TEST_F(EventSidecar, APreviewOnlyEvent) {
    const json sidecar = Written(ClassifyResult(), -1.0f);
    // The key order is read from the file, because a plain json object sorts its keys and would
    // hide it.
    EXPECT_EQ(KeysInFileOrder(stem + ".json"),
              "camera_id,camera_name,det_conf,duration,event_id,event_time,files,layout,"
              "magnitude,output_root,pixel_speed,rect,speed,yolo");
    EXPECT_EQ(sidecar["camera_id"], 3);
    EXPECT_EQ(sidecar["camera_name"], "Roof/East");  // as the user named it
    EXPECT_EQ(sidecar["event_id"], 40);
    EXPECT_DOUBLE_EQ(sidecar["event_time"].get<double>(), kEventTime);
    EXPECT_EQ(sidecar["layout"], "yyyymmdd_tree");
    EXPECT_EQ(sidecar["output_root"], "/data/sky/Roof_East");
    EXPECT_EQ(sidecar["files"], json({{"image", stem + ".png"},
                                      {"net", stem + ".net.png"},
                                      {"roi", stem + ".roi.png"},
                                      {"video", ""}}));
    // Six frames move five steps from (100, 80): right is 100 + 5 * 12 + 4 + 1 = 165 and bottom is
    // 80 + 5 * 4 + 1 + 1 = 102.
    EXPECT_EQ(sidecar["rect"], json({{"bottom", 102}, {"left", 96}, {"right", 165}, {"top", 79}}));
    EXPECT_EQ(sidecar["yolo"],
              json({{"box", {{"bottom", 0}, {"left", 0}, {"right", 0}, {"top", 0}}},
                    {"conf", -1.0},
                    {"label", -1},
                    {"time", 0.0}}));
    // Floats are widened, doubles keep a decimal point.
    const std::string text = ReadFile(stem + ".json");
    // The text itself is searched, as parsed numbers compare equal whether written 99 or 99.0.
    EXPECT_NE(text.find("\"magnitude\": 99.0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"conf\": -1.0,"), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 6), "{\n    ");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text[text.size() - 2], '\n');
}

TEST_F(EventSidecar, AnAcceptedEventCarriesTheClassifierBox) {
    ClassifyResult result;
    result.label = 1;
    result.conf = 0.9f;
    result.box = Simd::Rectangle<long>(90, 70, 170, 110);
    result.box_valid = true;
    meteor->video = "/clips/x.mp4";
    const json sidecar = Written(result);
    EXPECT_EQ(sidecar["yolo"]["box"],
              json({{"bottom", 110}, {"left", 90}, {"right", 170}, {"top", 70}}));
    EXPECT_EQ(sidecar["yolo"]["label"], 1);
    // With a classifier result the time is that of the event; without one it was 0.0.
    EXPECT_EQ(sidecar["yolo"]["time"], sidecar["event_time"]);
    EXPECT_EQ(sidecar["files"]["video"], "/clips/x.mp4");
    // 0.55 has no exact float, so widening it to double shows the digits of the nearest float.
    EXPECT_NE(ReadFile(stem + ".json").find("\"det_conf\": 0.550000011920929,"), std::string::npos);

    // A box that is not valid is written as zeros.
    result.box_valid = false;
    EXPECT_EQ(Written(result)["yolo"]["box"]["right"], 0);
}

TEST_F(EventSidecar, FailuresAreLoggedAndLeaveNoFile) {
    struct Case {
        const char* name;
        std::string camera_name;
        std::string stem;
        const char* reason;
    };
    const Case cases[] = {
        {"not UTF-8", "Roof \xFF", stem, "invalid UTF-8 byte"},
        {"no folder", "Roof", folder.File("missing/event"), "open failed: No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.camera_name = c.camera_name;
        // A new capture per case keeps the count of one error line from including the case before.
        LogCapture log;
        EXPECT_FALSE(WriteEventSidecar(c.stem, *meteor, ClassifyResult(), out, 0.5f));
        EXPECT_EQ(log.Count("error Write json failed: "), 1u) << log.Text();
        EXPECT_TRUE(log.Contains(c.reason)) << log.Text();
        EXPECT_FALSE(fs::exists(c.stem + ".json"));
    }
    // This also catches partial output under another name, which the check for stem + ".json"
    // would miss.
    EXPECT_TRUE(fs::is_empty(folder.Path()));
}

}  // namespace
