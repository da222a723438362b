// The first rows of "meteorExtra" in a run are logged, the later ones not.
// A program of its own: the count runs for the whole process.
#include <gtest/gtest.h>

#include "app/shell_globals.h"
#include "event_test_support.h"
#include "pipeline/event_output/event_consumer.h"
#include "tests/support/log_capture.h"

namespace {

using namespace pipeline_test;

TEST(MeteorExtraLog, OnlyTheFirstFiveRowsOfARunAreLogged) {
    EventWorkplace place;
    place.config.detConf = -1.0f;
    MeteorQueue queue;
    for (int i = 0; i < 6; ++i) {
        MeteorShape shape;
        shape.event_time = kEventTime + i;
        shape.frames = 2;
        queue.enqueue(MakeMeteor(shape));
    }
    tw::test::LogCapture log;
    Detect(queue, place.ctx);
    EXPECT_EQ(place.latest.size(), 6u);
    EXPECT_EQ(log.Count("warning meteorExtra write: meteor_id="), 5u) << log.Text();
    EXPECT_TRUE(log.Contains("warning meteorExtra write: meteor_id=5 yolo_label=-1 yolo_conf=-1"));
    EXPECT_EQ(place.database->CountMeteorExtras(), 6);
}

}  // namespace
