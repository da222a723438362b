// Column DEFAULTs, keys and constraints of the twelve tables as rows read
// back through the mapping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_probe.h"
#include "storage/database.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

using namespace tw::orm;
using Meteor = DataBase::Meteor;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Opens a DataBase on a new temporary file, which creates the tables, so a test can write to them
// with raw SQL at once. Members are initialised in order: dir, then path, then database.
class TableDefaults : public ::testing::Test {
  protected:
    // Inserts a row holding only its key with raw SQL, so SQLite fills
    // every other column from its DEFAULT.
    void InsertKeyOnly(const std::string& table, const std::string& key, int value) {
        // Going round the mapping is the point: an insert through it would write the record's own
        // member values and hide a wrong DEFAULT. The names are quoted so that a keyword can serve
        // as a table or column name.
        SqliteProbe(path).Exec("INSERT INTO \"" + table + "\"(\"" + key + "\") VALUES(" +
                               std::to_string(value) + ")");
    }

    // An older file: the current schema with these columns dropped and rows
    // added by the given SQL; the next DataBase adds the columns back.
    void OlderFile(const std::string& table, const std::vector<std::string>& dropped,
                   const std::string& rows_sql) {
        // Closes the DataBase before its tables are altered. The pointer stays empty afterwards,
        // so a test must call Reopen before it uses database again; further OlderFile calls are
        // fine, as resetting an empty pointer does nothing.
        database.reset();
        SqliteProbe probe(path);
        // The rows go in while all columns still exist. Dropping a column then discards its value,
        // so whatever the rows hold there after reopening was filled in by the sync.
        probe.Exec(rows_sql);
        for (const std::string& column : dropped)
            probe.Exec("ALTER TABLE \"" + table + "\" DROP COLUMN \"" + column + "\"");
    }

    DataBase& Reopen() {
        // Without this reset the new DataBase would be built while the old one still had the file
        // open, because the assignment destroys the old object only after the new one is ready.
        // The returned reference holds until the next reset.
        database.reset();
        database = std::make_unique<DataBase>(path);
        return *database;
    }

    TempFolder dir;
    std::string path = dir.File("tw.db");
    std::unique_ptr<DataBase> database = std::make_unique<DataBase>(path);
};

}  // namespace

TEST_F(TableDefaults, ConfigAndStationRowsFilledBySqlite) {
    InsertKeyOnly("config", "id", 1);
    // LoadConfig fills config.station as well, so the station table gets its row too before the
    // load.
    InsertKeyOnly("station", "id", 1);
    Config config;
    ASSERT_TRUE(database->LoadConfig(config));
    EXPECT_EQ(config.id, 1);
    EXPECT_EQ(config.data, "");
    EXPECT_EQ(config.detConf, 0.5f);
    EXPECT_EQ(config.showerMaxRadiantSepDeg, 7.5f);
    EXPECT_EQ(config.showerScoreHeightWeight, 0.1f);
    EXPECT_EQ(config.font_scale, 0.0f);
    EXPECT_EQ(config.storage_layout, "yyyymmdd");
    EXPECT_EQ(config.storage_subdir_format, "YYYY/YYYYMM/YYYYMMDD");
    // A joined string is empty only if every part is, so one comparison covers four columns. The
    // three option columns below work the same way, each adding its own "{}" to the expected text.
    EXPECT_EQ(config.classifier_type + config.video_reader_type + config.diduvu_solver_type +
                  config.filedet_mask,
              "");
    EXPECT_EQ(
        config.classifier_options + config.video_reader_options + config.diduvu_solver_options,
        "{}{}{}");
    EXPECT_TRUE(config.overlayWatermark);
    EXPECT_EQ(config.station.id, 1);
    EXPECT_EQ(config.station.name, "");
    EXPECT_EQ(config.station.longitude, 0.0f);
    EXPECT_EQ(config.station.latitude, 0.0f);
    EXPECT_EQ(config.station.altitude, 0.0f);
    EXPECT_EQ(config.station.utcoffset, 0.0f);
}

// Pins the DEFAULT of the camera columns as a reader sees them. A row written without some column,
// or a file from before it existed, takes these values, so changing one alters how such cameras
// behave.
TEST_F(TableDefaults, CameraRowFilledBySqlite) {
    InsertKeyOnly("camera", "id", 4);
    const CamCfg camera = database->storage.get<CamCfg>(4);
    EXPECT_EQ(camera.type, "0");
    EXPECT_EQ(camera.device + camera.name + camera.mask + camera.dark + camera.flat +
                  camera.detector_type + camera.video_exporter_type,
              "");
    EXPECT_EQ(
        camera.camera_plugin_options + camera.detector_options + camera.video_exporter_options,
        "{}{}{}");
    EXPECT_EQ(camera.brightThreshold, 35);
    EXPECT_EQ(camera.regionWidthThresh, 3);
    EXPECT_EQ(camera.objectsLimit, 32);
    EXPECT_EQ(camera.motionChainLimit, 128);
    EXPECT_EQ(camera.motionChainHeadingTol, -1.0f);
    EXPECT_EQ(camera.speedLimit, 20.0f);
    EXPECT_EQ(camera.minLength, 5.0f);
    EXPECT_EQ(camera.timeLimit, 7.0f);
    EXPECT_EQ(camera.linkAngleThresh, 45.0f);
    EXPECT_EQ(camera.downscale, 1.0f);
    EXPECT_EQ(camera.accumFrames, 1);
    EXPECT_TRUE(camera.color);
    EXPECT_FALSE(camera.strictConnectivity);
    EXPECT_EQ(camera.maxDeviationRatio, 0.15f);
    EXPECT_EQ(camera.speedCVMax, 1.2f);
    EXPECT_EQ(camera.fovHorizDeg, 90.0);
    EXPECT_EQ(camera.elevationDeg, 45.0);
    EXPECT_EQ(camera.activeCalibrationId, -1);
    EXPECT_FALSE(camera.daytimeDetect);
    EXPECT_FALSE(camera.autoRecalibrationEnabled);
    EXPECT_EQ(camera.autoRecalibrationMinStars, 20);
    EXPECT_EQ(camera.autoRecalibrationMinInliers, 15);
    EXPECT_EQ(camera.autoRecalibrationMinInlierRatio, 0.6);
    EXPECT_EQ(camera.autoRecalibrationMinGridCells, 4);
    EXPECT_EQ(camera.autoRecalibrationInitialRadiusPx, 12.0);
    EXPECT_EQ(camera.autoRecalibrationFinalRadiusPx, 4.0);
    EXPECT_EQ(camera.autoRecalibrationMinImprovement, 0.1);
    EXPECT_EQ(camera.autoRecalibrationMaxCenterShiftPx, 20.0);
    EXPECT_EQ(camera.autoRecalibrationMaxEdgeShiftPx, 20.0);
    EXPECT_EQ(camera.autoRecalibrationMaxMaskedFraction, 0.2);
    EXPECT_EQ(camera.autoRecalibrationMinCandidates, 3);
    EXPECT_EQ(camera.autoRecalibrationMinSpanMinutes, 10);
    EXPECT_EQ(camera.autoRecalibrationClusterRadiusPx, 3.0);
    EXPECT_EQ(camera.autoRecalibrationClusterMajority, 0.6);
    EXPECT_EQ(camera.autoRecalibrationQueueCapacity, 2);
    // Members without a column keep the record's runtime defaults.
    EXPECT_EQ(camera.width, 0);
    EXPECT_EQ(camera.fps, 30);
}

// One key-only row per table is enough, since each record is then read back by that key. Two of
// the tables are keyed by the id of another record, meteor_id and camera_id, so the key column is
// passed by name.
TEST_F(TableDefaults, MeteorAndCalibrationRowsFilledBySqlite) {
    InsertKeyOnly("meteor", "id", 1);
    InsertKeyOnly("meteorExtra", "meteor_id", 1);
    InsertKeyOnly("cameraCalibration", "id", 1);
    InsertKeyOnly("cameraCalibrationStar", "id", 1);
    InsertKeyOnly("cameraCalibrationMatch", "id", 1);
    InsertKeyOnly("camera_calibration_state", "camera_id", 1);
    InsertKeyOnly("camera_auto_calibration_night", "id", 1);
    InsertKeyOnly("camera_auto_calibration_candidate", "id", 1);
    Storage& storage = database->storage;

    const Meteor meteor = storage.get<Meteor>(1);
    EXPECT_EQ(meteor.showerState, -1);
    EXPECT_EQ(meteor.showerIauNo, -1);
    EXPECT_EQ(meteor.magnitude, 99.0);
    // These columns default to 0, unlike showerState and showerIauNo at -1 and magnitude at 99,
    // which are checked one by one above.
    EXPECT_EQ(meteor.camid + meteor.type + meteor.group + meteor.beginX + meteor.endY, 0);
    EXPECT_EQ(meteor.eventTime + meteor.duration + meteor.speed + meteor.showerScore, 0.0);
    EXPECT_EQ(meteor.showerCode + meteor.picture + meteor.video, "");
    // The mapping must turn the column's DEFAULT into an empty buffer.
    EXPECT_TRUE(meteor.thumbnail.empty());

    const MeteorExtra extra = storage.get<MeteorExtra>(1);
    EXPECT_EQ(extra.yolo_label, -1);
    EXPECT_EQ(extra.yolo_conf, 0.0f);
    EXPECT_EQ(extra.rect_right, 0);

    const CameraCalibration calibration = storage.get<CameraCalibration>(1);
    EXPECT_EQ(calibration.camera_id, -1);
    EXPECT_EQ(calibration.vignetting_coeff, 0.001);
    EXPECT_EQ(calibration.gamma_est, 1.0);
    EXPECT_EQ(calibration.parent_calibration_id, -1);
    EXPECT_EQ(calibration.source_event_id, -1);
    EXPECT_EQ(calibration.model + calibration.root_fingerprint + calibration.quality_json, "");

    const CameraCalibrationStar star = storage.get<CameraCalibrationStar>(1);
    EXPECT_EQ(star.calibration_id, -1);
    EXPECT_EQ(star.obs_id, -1);
    // The two flags differ: a star stored without them reads as manual 1 and locked 0.
    EXPECT_EQ(star.manual, 1);
    EXPECT_EQ(star.locked, 0);

    const CameraCalibrationMatch match = storage.get<CameraCalibrationMatch>(1);
    EXPECT_EQ(match.catalog_id, -1);
    EXPECT_EQ(match.weight, 1.0);

    const CameraCalibrationState state = storage.get<CameraCalibrationState>(1);
    EXPECT_EQ(state.active_calibration_id, -1);
    EXPECT_EQ(state.previous_calibration_id, -1);
    EXPECT_EQ(state.pending_calibration_id, -1);
    EXPECT_EQ(state.incarnation_id, "");

    const CameraAutoCalibrationNight night = storage.get<CameraAutoCalibrationNight>(1);
    EXPECT_EQ(night.state, "Collecting");
    EXPECT_EQ(night.selected_candidate_id, -1);
    EXPECT_EQ(night.promoted_calibration_id, -1);

    const CameraAutoCalibrationCandidate candidate = storage.get<CameraAutoCalibrationCandidate>(1);
    EXPECT_EQ(candidate.cluster_id, -1);
    EXPECT_EQ(candidate.night_id, -1);
    EXPECT_EQ(candidate.status, "");
}

// Four tables lose columns and a single reopening has to restore them all. The values given in the
// row SQL, '/out' and 'old', must survive beside the newly filled defaults.
TEST_F(TableDefaults, ColumnsAddedToAnOlderFileFillItsRows) {
    OlderFile("config", {"diduvu_solver_options"},
              "INSERT INTO config(id, data) VALUES(1, '/out')");
    OlderFile("meteor", {"magnitude"}, "INSERT INTO meteor(id) VALUES(1)");
    OlderFile("cameraCalibration", {"vignetting_coeff", "gamma_est"},
              "INSERT INTO cameraCalibration(id) VALUES(1)");
    OlderFile("camera",
              {"autoRecalibrationEnabled", "autoRecalibrationMinStars",
               "autoRecalibrationMinInliers", "autoRecalibrationMinInlierRatio",
               "autoRecalibrationMinGridCells", "autoRecalibrationInitialRadiusPx",
               "autoRecalibrationFinalRadiusPx", "autoRecalibrationMinImprovement",
               "autoRecalibrationMaxCenterShiftPx", "autoRecalibrationMaxEdgeShiftPx",
               "autoRecalibrationMaxMaskedFraction", "autoRecalibrationMinCandidates",
               "autoRecalibrationMinSpanMinutes", "autoRecalibrationClusterRadiusPx",
               "autoRecalibrationClusterMajority", "autoRecalibrationQueueCapacity"},
              "INSERT INTO camera(id, name) VALUES(1, 'old')");
    DataBase& db = Reopen();

    EXPECT_EQ(db.storage.get<Config>(1).diduvu_solver_options, "{}");
    EXPECT_EQ(db.storage.get<Config>(1).data, "/out");
    EXPECT_EQ(db.storage.get<Meteor>(1).magnitude, 99.0);
    EXPECT_EQ(db.storage.get<CameraCalibration>(1).vignetting_coeff, 0.001);
    EXPECT_EQ(db.storage.get<CameraCalibration>(1).gamma_est, 1.0);
    const CamCfg camera = db.storage.get<CamCfg>(1);
    EXPECT_EQ(camera.name, "old");
    EXPECT_FALSE(camera.autoRecalibrationEnabled);
    EXPECT_EQ(camera.autoRecalibrationMinStars, 20);
    EXPECT_EQ(camera.autoRecalibrationMinInlierRatio, 0.6);
    EXPECT_EQ(camera.autoRecalibrationQueueCapacity, 2);
    // Sixteen columns were dropped, leaving 65, and the sync brings the table back to 81. The
    // number has to be raised whenever a column is added to the camera mapping.
    EXPECT_EQ(db.storage.table_info("camera").size(), 81u);
}

// SQLite picks the largest existing row id plus one. After ids 1 and 2, removing 2 makes the next
// insert 2 again, where AUTOINCREMENT would give 3. An id kept after its row is deleted may
// therefore come to name a different row.
TEST_F(TableDefaults, KeysAreRowIdsWithoutAutoincrement) {
    Storage& storage = database->storage;
    Meteor meteor;
    EXPECT_EQ(storage.insert(meteor), 1);
    EXPECT_EQ(storage.insert(meteor), 2);
    storage.remove<Meteor>(2);
    EXPECT_EQ(storage.insert(meteor), 2);

    CameraCalibration calibration;
    calibration.camera_id = 1;
    storage.insert(calibration);
    const int last = storage.insert(calibration);
    // The same holds when the row is deleted through DataBase: had it stayed, the next insert
    // would return last + 1.
    database->DeleteCalibration(last);
    EXPECT_EQ(storage.insert(calibration), last);
}

TEST_F(TableDefaults, MeteorColumnsAsStored) {
    Meteor meteor;
    meteor.group = 3;
    const int id = database->storage.insert(meteor);
    EXPECT_EQ(database->storage.get<Meteor>(id).group, 3);  // "group" works because it is quoted
    // An empty vector is written as a zero-length blob. Had it been stored as NULL, the probe
    // would read "null" and "NULL" instead.
    EXPECT_EQ(SqliteProbe(path).Rows("SELECT typeof(thumbnail), length(thumbnail) FROM meteor"),
              (Rows{{"blob", "0"}}));
}

TEST_F(TableDefaults, NightsAreUniquePerCameraIncarnationAndKey) {
    Storage& storage = database->storage;
    // Only these columns are written; the others, the id among them, are left to SQLite.
    const auto nine = columns(
        &CameraAutoCalibrationNight::camera_id, &CameraAutoCalibrationNight::camera_incarnation_id,
        &CameraAutoCalibrationNight::night_key, &CameraAutoCalibrationNight::base_calibration_id,
        &CameraAutoCalibrationNight::root_fingerprint, &CameraAutoCalibrationNight::state,
        &CameraAutoCalibrationNight::started_at, &CameraAutoCalibrationNight::solver_type,
        &CameraAutoCalibrationNight::solver_api_minor);
    CameraAutoCalibrationNight night;
    night.camera_id = 2;
    night.camera_incarnation_id = "aa";
    night.night_key = "2024-08-12";
    EXPECT_TRUE(storage.insert_or_ignore(night, nine));
    // Same camera, incarnation and night key, so the row is ignored and false comes back. Changing
    // just the incarnation to "bb" makes a new combination, which gives the count of 2.
    EXPECT_FALSE(storage.insert_or_ignore(night, nine));
    night.camera_incarnation_id = "bb";
    EXPECT_TRUE(storage.insert_or_ignore(night, nine));
    EXPECT_EQ(storage.count<CameraAutoCalibrationNight>(), 2);

    CameraCalibrationState state;
    state.camera_id = 2;
    state.active_calibration_id = 5;
    EXPECT_TRUE(
        storage.insert_or_ignore(state, columns(&CameraCalibrationState::camera_id,
                                                &CameraCalibrationState::active_calibration_id)));
    // Here the conflict is on the primary key, camera_id. The new value 6 is dropped and the
    // stored 5 stays: insert_or_ignore never updates an existing row.
    state.active_calibration_id = 6;
    EXPECT_FALSE(
        storage.insert_or_ignore(state, columns(&CameraCalibrationState::camera_id,
                                                &CameraCalibrationState::active_calibration_id)));
    EXPECT_EQ(storage.get<CameraCalibrationState>(2).active_calibration_id, 5);
}

TEST_F(TableDefaults, OlderNightTableGainsItsUniqueConstraint) {
    database.reset();
    SqliteProbe probe(path);
    // The same columns, without the table constraint.
    std::string older =
        probe.Value("SELECT sql FROM sqlite_master WHERE name = 'camera_auto_calibration_night'");
    // Cuts the CREATE text from the constraint to its end and closes the column list again. This
    // relies on the constraint being the last entry; if ", UNIQUE" were not found, replace would
    // throw std::out_of_range.
    older.replace(older.find(", UNIQUE"), std::string::npos, ")");
    // Rows 1 and 3 agree in camera, incarnation and night key and differ only in state, which is
    // not part of the constraint. Row 2 has its own night key.
    probe.Exec("DROP TABLE camera_auto_calibration_night;" + older +
               ";INSERT INTO camera_auto_calibration_night(id, camera_id, camera_incarnation_id, "
               "night_key, state)"
               " VALUES (1, 2, 'aa', 'n1', 'Pending'), (2, 2, 'aa', 'n2', 'Collecting'), (3, 2, "
               "'aa', 'n1', 'Collecting')");
    // Makes sure the constraint is really gone, as the test would prove nothing otherwise. The
    // integer primary key is the row id and has no index of its own, so the list is empty.
    ASSERT_EQ(
        probe.Value("SELECT count(*) FROM pragma_index_list('camera_auto_calibration_night')"),
        "0");

    // The probe stays open while the table is replaced. Its statements are finalised after each
    // query, so it holds no lock, and SQLite reloads the changed schema for the next one.
    Reopen();
    EXPECT_EQ(
        probe.Rows("SELECT id, night_key, state FROM camera_auto_calibration_night ORDER BY id"),
        (Rows{{"1", "n1", "Pending"}, {"2", "n2", "Collecting"}}));
    // Origin 'u' marks an index made by a UNIQUE constraint, so an index added by a separate
    // CREATE INDEX would not satisfy this check.
    EXPECT_EQ(probe.Value("SELECT count(*) FROM pragma_index_list('camera_auto_calibration_night') "
                          "WHERE origin = 'u'"),
              "1");
}
