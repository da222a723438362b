// The review pages' database calls: a deletion that fails is reported and
// leaves the meteor listed; without a database nothing is reported.
#include "ui/review/review_database.h"

#include <gtest/gtest.h>

#include "app/shell_globals.h"
#include "storage/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using tw::test::LogCapture;
using tw::test::TempFolder;

class ReviewDatabase : public ::testing::Test {
  protected:
    void SetUp() override {
        db = std::make_shared<DataBase>(folder.File("tw.db"));
        db_last_error.clear();
    }
    void TearDown() override {
        db.reset();
        db_last_error.clear();
    }
    std::int32_t SaveMeteor() {
        Simd::Motion::Meteor meteor;
        meteor.eventTime = 1723489387.0;
        meteor.picture = folder.File("event.png");
        std::lock_guard<std::mutex> lock(db_mtx);
        return db->storage.insert(meteor);
    }

    TempFolder folder;
};

TEST_F(ReviewDatabase, AFailedDeletionIsReportedAndKeepsTheMeteor) {
    LogCapture log;
    EXPECT_FALSE(RemoveMeteorEvent(42));
    EXPECT_EQ(db_last_error, "DelMeteor: meteor 42 could not be deleted");
    EXPECT_TRUE(log.Contains("DelMeteor: meteor 42 could not be deleted")) << log.Text();

    const std::int32_t id = SaveMeteor();
    EXPECT_TRUE(RemoveMeteorEvent(id));
    EXPECT_EQ(db_last_error, "") << "a success clears the last error";
}

TEST_F(ReviewDatabase, ClassificationRowsRoundTripAndMissingIdsAreAbsent) {
    const std::int32_t id = SaveMeteor();
    MeteorExtra row;
    row.meteor_id = id;
    row.yolo_label = YoloLabelConfirmed;
    row.yolo_conf = 0.8f;
    StoreMeteorExtra(row);
    const auto extras = FetchMeteorExtras({id, id + 1});
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras.at(id).yolo_label, YoloLabelConfirmed);
    EXPECT_TRUE(FetchMeteorExtras({}).empty());
}

TEST_F(ReviewDatabase, WithoutADatabaseNothingIsDoneOrReported) {
    db.reset();
    EXPECT_TRUE(RemoveMeteorEvent(7)) << "the page still drops the meteor";
    StoreMeteorExtra(MeteorExtra());
    EXPECT_TRUE(FetchMeteorExtras({7}).empty());
    EXPECT_EQ(db_last_error, "");
}

}  // namespace
