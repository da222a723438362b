// Reading and replacing stored calibrations with their stars and matches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_probe.h"
#include "storage/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace {

class CalibrationAccess : public ::testing::Test {
  protected:
    // Inserts through the storage layer directly, so these tests do not lean on another DataBase
    // method to set up their rows, and returns the id the database gave.
    int AddCalibration(int camera_id) {
        CameraCalibration calibration;
        calibration.camera_id = camera_id;
        return db.storage.insert(calibration);
    }

    // Stars({1, 2}) yields ids 501 and 502 with x at 10 and 20. The ids start far above those a
    // new database hands out, so a stored id under 500 shows that the caller's was not taken over.
    static std::vector<CameraCalibrationStar> Stars(std::initializer_list<int> obs_ids,
                                                    int calibration_id = 0) {
        std::vector<CameraCalibrationStar> stars;
        for (int obs_id : obs_ids) {
            CameraCalibrationStar star;
            star.id = 500 + obs_id;
            star.calibration_id = calibration_id;
            star.obs_id = obs_id;
            star.x = obs_id * 10.0;
            stars.push_back(star);
        }
        return stars;
    }

    // Keeps the order of the list, so comparing two results checks the order of the rows as well
    // as their ids.
    std::vector<int> Ids(const std::vector<CameraCalibrationStar>& stars) {
        std::vector<int> ids;
        for (const auto& star : stars) ids.push_back(star.id);
        return ids;
    }

    // Declaration order matters: path is built from dir and db opens path. Destruction runs
    // backwards, so the database is closed before its folder goes.
    TempFolder dir;
    std::string path = dir.File("tw.db");
    DataBase db{path};
};

}  // namespace

TEST_F(CalibrationAccess, CalibrationsOfACameraNewestFirst) {
    EXPECT_TRUE(db.GetCalibrations(2).empty());
    // Fixed ids with gaps make the order visible: rows go in as 4, 7, 9 and must come back as 9,
    // 7, 4. Row 5 belongs to camera 3 and must stay out of camera 2's list.
    SqliteProbe(path).Exec(
        "INSERT INTO cameraCalibration(id, camera_id) VALUES (4, 2), (5, 3), (7, 2), (9, 2)");
    std::vector<int> ids;
    for (const CameraCalibration& calibration : db.GetCalibrations(2))
        ids.push_back(calibration.id);
    EXPECT_EQ(ids, (std::vector<int>{9, 7, 4}));
    EXPECT_EQ(db.GetCalibrationById(5).camera_id, 3);
}

TEST_F(CalibrationAccess, MissingCalibrationIsNotFound) {
    // Written as try and catch because the message is checked too; FAIL() stops the test from
    // passing when nothing is thrown.
    try {
        db.GetCalibrationById(0);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "Not found");
    }
}

TEST_F(CalibrationAccess, SavingStarsReplacesThemUnderTheGivenCalibration) {
    const int calibration = AddCalibration(1);
    const int other = AddCalibration(1);
    // This one star is the control: it must still be there after the other calibration has been
    // saved three times.
    db.SaveCalibrationStars(other, Stars({1}));

    // These stars name the other calibration in their own field, so the stored rows show that the
    // argument decides where they belong.
    const auto given = Stars({1, 2, 3}, other);
    db.SaveCalibrationStars(calibration, given);
    const auto first = db.GetCalibrationStars(calibration);
    // Saving the same list again must leave three rows, not six.
    db.SaveCalibrationStars(calibration, given);
    const auto second = db.GetCalibrationStars(calibration);

    ASSERT_EQ(second.size(), 3u);
    for (std::size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].calibration_id, calibration);
        EXPECT_EQ(second[i].obs_id, given[i].obs_id);
        EXPECT_EQ(second[i].x, given[i].x);
        EXPECT_EQ(given[i].calibration_id, other);  // the caller's list is untouched
    }
    // The database numbers the rows; the ids the caller's stars carry are
    // not used. Without AUTOINCREMENT the freed ids are handed out again.
    EXPECT_EQ(Ids(first), Ids(second));
    for (int id : Ids(second)) EXPECT_LT(id, 500);
    EXPECT_EQ(db.GetCalibrationStars(other).size(), 1u);

    // An empty list is a valid save and clears the calibration's stars.
    db.SaveCalibrationStars(calibration, {});
    EXPECT_TRUE(db.GetCalibrationStars(calibration).empty());
}

TEST_F(CalibrationAccess, SavingMatchesReplacesThem) {
    const int calibration = AddCalibration(1);
    std::vector<CameraCalibrationMatch> matches(2);
    matches[0].obs_id = 1;
    matches[0].catalog_id = 424;
    matches[0].residual_px = 0.5;
    matches[1].obs_id = 2;
    db.SaveCalibrationMatches(calibration, matches);
    // The repeated save must replace the two matches; appending would give four.
    db.SaveCalibrationMatches(calibration, matches);

    const auto stored = db.GetCalibrationMatches(calibration);
    ASSERT_EQ(stored.size(), 2u);
    // The matches were passed without a calibration id, so this value can only come from the
    // argument.
    EXPECT_EQ(stored[0].calibration_id, calibration);
    EXPECT_EQ(stored[0].catalog_id, 424);
    EXPECT_EQ(stored[0].residual_px, 0.5);
    // The second match set nothing but obs_id, so this is the record's default weight after a trip
    // through the database.
    EXPECT_EQ(stored[1].weight, 1.0);
}

TEST_F(CalibrationAccess, FailedSaveKeepsTheOldRows) {
    const int calibration = AddCalibration(1);
    db.SaveCalibrationStars(calibration, Stars({1, 2}));
    const auto before = db.GetCalibrationStars(calibration);
    SqliteProbe(path).Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON cameraCalibrationStar WHEN NEW.obs_id = 99"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    // The trigger lets star 5 through and refuses star 99, so the save fails part way. The old
    // rows have to survive that, which takes one transaction around both the removal and the
    // inserts.
    EXPECT_THROW(db.SaveCalibrationStars(calibration, Stars({5, 99})), std::system_error);
    EXPECT_EQ(Ids(db.GetCalibrationStars(calibration)), Ids(before));
    // A transaction left open after the exception would swallow later writes and hold the lock on
    // the file.
    EXPECT_FALSE(db.storage.in_transaction());
}

TEST_F(CalibrationAccess, DeletingACalibrationRemovesOnlyItsRows) {
    const int doomed = AddCalibration(1);
    const int kept = AddCalibration(1);
    for (int id : {doomed, kept}) {
        db.SaveCalibrationStars(id, Stars({1, 2}));
        db.SaveCalibrationMatches(id, std::vector<CameraCalibrationMatch>(2));
    }
    CamCfg camera;
    // The camera points at the calibration about to be deleted, to show what happens to that
    // reference.
    camera.activeCalibrationId = doomed;
    db.AddCamera(camera);

    LogCapture log;
    db.DeleteCalibration(doomed);
    // An id with no row is not an error: nothing is deleted and nothing is logged.
    db.DeleteCalibration(4242);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_FALSE(db.storage.get_optional<CameraCalibration>(doomed));
    EXPECT_TRUE(db.GetCalibrationStars(doomed).empty());
    EXPECT_TRUE(db.GetCalibrationMatches(doomed).empty());
    EXPECT_EQ(db.GetCalibrationStars(kept).size(), 2u);
    EXPECT_EQ(db.GetCalibrationMatches(kept).size(), 2u);
    // Deletion leaves the camera row alone, so activeCalibrationId still holds the deleted id.
    // Code that follows it must expect a calibration that is not found.
    EXPECT_EQ(db.storage.get<CamCfg>(camera.id).activeCalibrationId, doomed);
}

TEST_F(CalibrationAccess, FailedDeleteChangesNothingAndIsLogged) {
    const int calibration = AddCalibration(1);
    db.SaveCalibrationStars(calibration, Stars({1}));
    db.SaveCalibrationMatches(calibration, std::vector<CameraCalibrationMatch>(1));
    // The trigger refuses the calibration row itself, so its stars and matches can only remain if
    // their removal is undone with it or never began.
    SqliteProbe(path).Exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON cameraCalibration"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END");

    LogCapture log;
    // Unlike a failed save, a failed delete does not throw. The caller learns of it only through
    // the log or by reading the rows again.
    db.DeleteCalibration(calibration);
    EXPECT_EQ(db.GetCalibrationStars(calibration).size(), 1u);
    EXPECT_EQ(db.GetCalibrationMatches(calibration).size(), 1u);
    ASSERT_EQ(log.Lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the line may vary. The 1 is the id of the first row in a new database.
    EXPECT_EQ(log.Lines()[0].rfind("error DeleteCalibration failed for calibration 1: refused", 0),
              0u)
        << log.Lines()[0];
}
