// Loading and saving the configuration, station and camera records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_probe.h"
#include "storage/database.h"
#include "tests/support/temp_folder.h"

using tw::test::TempFolder;

namespace {

class ConfigPersistence : public ::testing::Test {
  protected:
    // Closes the current database before opening the same file again, so what is read next comes
    // from disk. db is null afterwards; a test must go on with the returned object.
    std::unique_ptr<DataBase> Reopen() {
        db.reset();
        return std::make_unique<DataBase>(path);
    }

    // The order of these members matters: the path needs the folder and the database needs the
    // path, and on destruction the database closes first.
    TempFolder dir;
    std::string path = dir.File("tw.db");
    std::unique_ptr<DataBase> db = std::make_unique<DataBase>(path);
};

}  // namespace

TEST(ConfigRecord, DefaultsOfANewConfiguration) {
    const Config config;
    // An id of -1 marks a record that has no row yet; the first save tells by it that it must
    // insert.
    EXPECT_EQ(config.id, -1);
    // The f suffix is needed, as 0.55 rounded to float is a different number from 0.55 as a
    // double.
    EXPECT_EQ(config.detConf, 0.55f);
    EXPECT_EQ(config.showerMaxRadiantSepDeg, 7.5f);
    EXPECT_EQ(config.storage_layout, "yyyymmdd");
    EXPECT_EQ(config.storage_subdir_format, "YYYY/YYYYMM/YYYYMMDD");
    // Joined so that one comparison covers three option texts, each an empty JSON object.
    EXPECT_EQ(
        config.classifier_options + config.video_reader_options + config.diduvu_solver_options,
        "{}{}{}");
    EXPECT_TRUE(config.overlayWatermark);
    EXPECT_TRUE(config.memmon_enabled);
    EXPECT_EQ(config.memmon_rss_critical_mb, 2048);
    EXPECT_TRUE(config.cameras.empty());
    EXPECT_EQ(config.station.id, -1);
    EXPECT_EQ(config.station.name, "MySite");
    EXPECT_EQ(config.station.longitude, 110.0f);
    EXPECT_EQ(config.station.latitude, 23.0f);
    EXPECT_EQ(config.station.altitude, 20.0f);
    EXPECT_EQ(config.station.utcoffset, 8.0f);
}

TEST_F(ConfigPersistence, FirstSavesInsertLaterSavesUpdate) {
    Config config;
    // Set before loading from empty tables: the load succeeds and leaves the record as it was,
    // with both ids still -1.
    config.plugin_dir = "/plugins";
    ASSERT_TRUE(db->LoadConfig(config));
    EXPECT_EQ(config.id, -1);
    EXPECT_EQ(config.station.id, -1);
    EXPECT_EQ(config.station.name, "MySite");
    EXPECT_EQ(config.plugin_dir, "/plugins");

    config.data = "/events";
    config.overlayWatermark = false;
    config.detConf = -1.0f;
    // The first save inserts and writes the new id back into the record. The next one finds that
    // id and updates the same row, so a caller must keep saving the same record or a copy that
    // carries the id.
    db->UpdateCfg(config);
    EXPECT_GE(config.id, 0);
    const int first_id = config.id;
    config.storage_layout = "flat";
    db->UpdateCfg(config);
    EXPECT_EQ(config.id, first_id);

    config.station.name = "Hill";
    // The station has its own row and id and follows the same pattern of insert, then update.
    db->UpdateStation(config.station);
    EXPECT_GE(config.station.id, 0);
    config.station.utcoffset = -3.5f;
    db->UpdateStation(config.station);
    // Two saves of each record, yet one row in each table.
    EXPECT_EQ(db->storage.count<Config>(), 1);
    EXPECT_EQ(db->storage.count<StationCfg>(), 1);

    auto reopened = Reopen();
    // Starts from the defaults, so the changed values below can only have come from the file.
    Config loaded;
    ASSERT_TRUE(reopened->LoadConfig(loaded));
    EXPECT_EQ(loaded.id, first_id);
    EXPECT_EQ(loaded.data, "/events");
    EXPECT_FALSE(loaded.overlayWatermark);
    // A negative value is not clamped on saving or loading.
    EXPECT_EQ(loaded.detConf, -1.0f);
    EXPECT_EQ(loaded.storage_layout, "flat");
    EXPECT_EQ(loaded.station.name, "Hill");
    EXPECT_EQ(loaded.station.utcoffset, -3.5f);
}

TEST_F(ConfigPersistence, LoadingTakesTheFirstRowsAndKeepsRunOnlySettings) {
    // With several rows present, the one with the lowest id is used and the second is ignored.
    SqliteProbe(path).Exec(
        "INSERT INTO config(id, data) VALUES(1, 'first'), (2, 'second');"
        "INSERT INTO station(id, name) VALUES(1, 'a'), (2, 'b')");
    Config config;
    // This setting lives only for the run, so loading must leave the 250 alone.
    config.memmon_interval_ms = 250;
    ASSERT_TRUE(db->LoadConfig(config));
    EXPECT_EQ(config.data, "first");
    EXPECT_EQ(config.station.name, "a");
    EXPECT_EQ(config.memmon_interval_ms, 250);
}

TEST_F(ConfigPersistence, OptionTextsAreNormalisedOnLoad) {
    struct Case {
        const char* stored;
        const char* loaded;
    };
    // Text that does not parse and valid JSON that is not an object both become an empty object. A
    // real object is rewritten without spaces and with its keys sorted at both levels, and its
    // UTF-8 bytes are kept rather than escaped. Two texts with the same content therefore compare
    // equal.
    const Case cases[] = {
        {"[1,2]", "{}"},
        {"null", "{}"},
        {"not json", "{}"},
        {"", "{}"},
        {"  ", "{}"},
        {"\"text\"", "{}"},
        {"{ \"b\" : 1,\n \"a\" : {\"d\": 2, \"c\": \"\xC3\xA9\"} }",
         "{\"a\":{\"c\":\"\xC3\xA9\",\"d\":2},\"b\":1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        SqliteProbe probe(path);
        // Each pass inserts id 1 again, which would clash with the row of the pass before.
        probe.Exec("DELETE FROM config; DELETE FROM camera");
        // The text is bound once and used for three columns, so its quotes need no escaping.
        probe.ExecWithText(
            "INSERT INTO config(id, classifier_options, video_reader_options, "
            "diduvu_solver_options)"
            " VALUES(1, ?1, ?1, ?1)",
            c.stored);
        probe.ExecWithText(
            "INSERT INTO camera(id, camera_plugin_options, detector_options, "
            "video_exporter_options)"
            " VALUES(1, ?1, ?1, ?1)",
            c.stored);

        Config config;
        ASSERT_TRUE(db->LoadConfig(config));
        EXPECT_EQ(config.classifier_options, c.loaded);
        EXPECT_EQ(config.video_reader_options, c.loaded);
        EXPECT_EQ(config.diduvu_solver_options, c.loaded);
        ASSERT_EQ(config.cameras.size(), 1u);
        EXPECT_EQ(config.cameras[0].camera_plugin_options, c.loaded);
        EXPECT_EQ(config.cameras[0].detector_options, c.loaded);
        EXPECT_EQ(config.cameras[0].video_exporter_options, c.loaded);
    }
}

TEST_F(ConfigPersistence, LoadedCamerasAreNormalisedAndLoseTheirOutputSettings) {
    // Row 7 is inserted before row 3 so that the order of the loaded list shows something. The two
    // rows carry values on opposite sides of the allowed ranges.
    SqliteProbe(path).Exec(
        "INSERT INTO camera(id, name, outDir, layout, subdir_format, autoRecalibrationMinGridCells,"
        " autoRecalibrationInitialRadiusPx, autoRecalibrationFinalRadiusPx, "
        "autoRecalibrationMinInlierRatio,"
        " autoRecalibrationClusterMajority) VALUES"
        " (7, 'second', '/o', 'flat', 'YYYY', 0, 6, 8, 1.5, 0),"
        " (3, 'first', '', '', '', 12, 0, 4, 0.5, 0.7)");
    Config config;
    // These five entries must be replaced by the two rows, not added to.
    config.cameras.resize(5);
    ASSERT_TRUE(db->LoadConfig(config));
    ASSERT_EQ(config.cameras.size(), 2u);
    // Row order as the table returns it (by row id).
    const CamCfg& first = config.cameras[0];
    const CamCfg& second = config.cameras[1];
    EXPECT_EQ(first.name, "first");
    // The cell count is held between 1 and 9: 12 is cut to 9 here, and the other row's 0 is raised
    // to 1.
    EXPECT_EQ(first.autoRecalibrationMinGridCells, 9);
    // An initial radius of 0 is not usable and becomes 12; the final radius of 4 is below that and
    // stays.
    EXPECT_EQ(first.autoRecalibrationInitialRadiusPx, 12.0);
    EXPECT_EQ(first.autoRecalibrationFinalRadiusPx, 4.0);
    EXPECT_EQ(second.name, "second");
    // The row does hold '/o', 'flat' and 'YYYY', but loading blanks all three.
    EXPECT_EQ(second.outDir + second.layout + second.subdir_format, "");
    EXPECT_EQ(second.autoRecalibrationMinGridCells, 1);
    // The final radius may not exceed the initial one, so 8 is lowered to 6.
    EXPECT_EQ(second.autoRecalibrationFinalRadiusPx, 6.0);
    EXPECT_EQ(second.autoRecalibrationMinInlierRatio, 1.0);
    // A majority of 0 is replaced by 0.6, whereas the ratio of 1.5 above is merely cut to its
    // limit of 1.
    EXPECT_EQ(second.autoRecalibrationClusterMajority, 0.6);
}

TEST_F(ConfigPersistence, RowDefaultsDifferFromTheRecordDefaultsInNinePlaces) {
    // Names no column but the id, so the table's own defaults fill the rest. They are kept apart
    // from the defaults of the C++ record, and a change to one set does not reach the other.
    SqliteProbe(path).Exec("INSERT INTO camera(id) VALUES(1)");
    const CamCfg row = db->storage.get<CamCfg>(1);
    const CamCfg record;
    EXPECT_EQ(row.type, "0");
    EXPECT_EQ(record.type, "");
    // Written as a difference to show both numbers: 35 is the table's default and 15 the record's.
    // The lines below follow the same pattern.
    EXPECT_EQ(row.brightThreshold - record.brightThreshold, 35 - 15);
    EXPECT_EQ(row.regionWidthThresh - record.regionWidthThresh, 3 - 5);
    EXPECT_EQ(row.speedLimit - record.speedLimit, 20.0f - 15.0f);
    EXPECT_EQ(row.timeLimit - record.timeLimit, 7.0f - 5.0f);
    EXPECT_EQ(row.downscale - record.downscale, 1.0f);
    EXPECT_NE(row.color, record.color);
    EXPECT_NE(row.strictConnectivity, record.strictConnectivity);
    EXPECT_EQ(row.accumFrames - record.accumFrames, 1 - 2);
}

TEST_F(ConfigPersistence, CamerasKeepFileOnlyMembersAtTheirDefaults) {
    CamCfg camera;
    camera.name = "roof";
    camera.width = 1920;
    camera.height = 1080;
    camera.fps = 25;
    camera.format = "MJPG";
    // The largest unsigned 32-bit number; stored through a signed 32-bit value it would come back
    // as -1 or fail.
    camera.skip = 4294967295u;
    camera.embeddedCalibration.valid = true;
    db->AddCamera(camera);

    const CamCfg row = db->storage.get<CamCfg>(camera.id);
    EXPECT_EQ(row.name, "roof");
    EXPECT_EQ(row.skip, 4294967295u);
    // Size, frame rate, format and the embedded calibration are not stored, so reading the row
    // gives the record's defaults: 1920 turns into 0 and 25 into 30.
    EXPECT_EQ(row.width, 0);
    EXPECT_EQ(row.height, 0);
    EXPECT_EQ(row.fps, 30);
    EXPECT_EQ(row.format, "");
    EXPECT_FALSE(row.embeddedCalibration.valid);
}

TEST_F(ConfigPersistence, AddCameraNormalisesTheRecordAndUpdateCameraOnlyItsCopy) {
    CamCfg camera;
    camera.detector_options = "not json";
    camera.autoRecalibrationMinCandidates = 1;
    // Adding a camera changes the caller's record: it receives the new id, the cleaned option text
    // and the candidate count raised from 1 to 3.
    db->AddCamera(camera);
    EXPECT_GE(camera.id, 0);
    EXPECT_EQ(camera.detector_options, "{}");
    EXPECT_EQ(camera.autoRecalibrationMinCandidates, 3);

    camera.detector_options = "[\"still not an object\"]";
    camera.autoRecalibrationQueueCapacity = 0;
    camera.name = "renamed";
    // An update cleans a copy instead. The caller keeps the raw text and the capacity of 0 while
    // the row holds "{}" and 1, so the record and the row differ until the camera is loaded again.
    db->UpdateCamera(camera);
    EXPECT_EQ(camera.detector_options, "[\"still not an object\"]");
    EXPECT_EQ(camera.autoRecalibrationQueueCapacity, 0);
    const CamCfg stored = db->storage.get<CamCfg>(camera.id);
    EXPECT_EQ(stored.detector_options, "{}");
    EXPECT_EQ(stored.autoRecalibrationQueueCapacity, 1);
    EXPECT_EQ(stored.name, "renamed");

    // Updating an id without a row neither throws nor inserts.
    camera.id = 999;
    db->UpdateCamera(camera);
    EXPECT_EQ(db->storage.count<CamCfg>(), 1);
}

TEST_F(ConfigPersistence, UpdateCfgNormalisesTheCameraListButStoresOnlyTheConfigRow) {
    Config config;
    config.classifier_options = "{\"z\":1, \"a\":2}";
    config.cameras.resize(2);
    config.cameras[1].video_exporter_options = "";
    config.cameras[1].autoRecalibrationMinSpanMinutes = -5;
    // Saving the configuration also cleans the cameras in memory, for example -5 minutes to 0, but
    // writes no camera row. Cameras have to be stored through AddCamera or UpdateCamera.
    db->UpdateCfg(config);
    EXPECT_EQ(config.classifier_options, "{\"a\":2,\"z\":1}");
    EXPECT_EQ(config.cameras[1].video_exporter_options, "{}");
    EXPECT_EQ(config.cameras[1].autoRecalibrationMinSpanMinutes, 0);
    EXPECT_EQ(db->storage.count<CamCfg>(), 0);
    EXPECT_EQ(db->storage.get<Config>(config.id).classifier_options, "{\"a\":2,\"z\":1}");
}

TEST_F(ConfigPersistence, FailedLoadKeepsWhatWasCopiedBefore) {
    // With the camera table gone, loading reads the config row and then fails.
    SqliteProbe(path).Exec("INSERT INTO config(id, data) VALUES(4, '/loaded'); DROP TABLE camera");
    Config config;
    config.cameras.resize(2);
    // The failure is reported as false, not thrown, and what was copied so far is not undone. A
    // caller that gets false holds a mixture: the loaded settings with its old camera list.
    EXPECT_FALSE(db->LoadConfig(config));
    EXPECT_EQ(config.id, 4);
    EXPECT_EQ(config.data, "/loaded");
    EXPECT_EQ(config.cameras.size(), 2u);
}

TEST_F(ConfigPersistence, WritesLetStorageErrorsEscape) {
    // Unlike loading, writing does not catch storage errors, so callers of these methods must be
    // ready for std::system_error.
    SqliteProbe(path).Exec("DROP TABLE config; DROP TABLE camera");
    Config config;
    EXPECT_THROW(db->UpdateCfg(config), std::system_error);
    CamCfg camera;
    EXPECT_THROW(db->AddCamera(camera), std::system_error);
}
