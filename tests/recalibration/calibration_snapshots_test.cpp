// Loading a camera's active calibration into a snapshot and making sure, at
// start-up, that every calibrated camera has a formal root calibration.

#include "recalibration/calibration_snapshots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "camera/camera_config_file.h"
#include "repository_fixture.h"

using namespace recal_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Rows are written with plain SQL through probe instead of through the repository, so a test can
// store rows that the loader has to refuse.
class SnapshotsTest : public RepositoryTest {
  protected:
    // A calibration row of camera 3 of that size, inserted as another program
    // left it, with further columns and their values (each list led by a comma).
    int InsertRow(int width, int height, const std::string& columns = "",
                  const std::string& values = "") {
        probe.Exec(
            "INSERT INTO cameraCalibration(camera_id, center_ra, center_dec, scale_x, "
            "scale_y, ref_time, image_width, image_height" +
            columns + ") VALUES (3, 1.0, 0.5, 60.0, 60.0, 1710000000.0, " + std::to_string(width) +
            ", " + std::to_string(height) + values + ")");
        // Reads the new row's id back as the highest one in the table, so it has to follow the
        // insert directly.
        return std::stoi(probe.Value("SELECT MAX(id) FROM cameraCalibration"));
    }

    // A width or height of 0 stands for a camera whose size is not known, and several tests use it
    // to leave the size check out.
    CamCfg CameraWith(int active, int width, int height) {
        CamCfg camera = Camera(3);
        camera.activeCalibrationId = active;
        camera.width = width;
        camera.height = height;
        return camera;
    }

    // A camera record as the start-up import leaves it: read from its
    // configuration file and added to the database under a new id, with an
    // embedded calibration that arrived valid.
    CamCfg ImportableCamera(DataBase& database) {
        CamCfg written = Camera(3);
        written.width = kWidth;
        written.height = kHeight;
        const std::string file = dir.File("cam3.config");
        std::string error;
        EXPECT_TRUE(SaveCameraConfigFile(written, StationCfg{}, file, &error)) << error;
        // A new object is filled from the file, so it holds what a configuration file can carry
        // and not what was set on the first one.
        CamCfg camera;
        EXPECT_TRUE(LoadCameraConfigFile(file, camera, nullptr, false, &error)) << error;
        database.AddCamera(camera);
        // Set after AddCamera and so just in memory. What the camera table says later about the
        // calibration must have been stored by EnsureFormalCalibrationSnapshot.
        camera.calibEnabled = true;
        camera.embeddedCalibration.valid = true;
        camera.embeddedCalibration.solved = true;
        camera.embeddedCalibration.solution = RootSolution();
        return camera;
    }

    StationCfg station;
    CalibrationStore store;
};

}  // namespace

TEST_F(SnapshotsTest, AnEmbeddedCalibrationIsImportedAsTheRootAtStartUp) {
    CamCfg camera = ImportableCamera(db);
    // The database gave the camera a new id; the 3 it was written with is gone.
    ASSERT_EQ(camera.id, 1);
    CalibrationSnapshot snapshot;
    // A text from an earlier failure must be emptied by a successful call.
    std::string error = "left over";
    ASSERT_TRUE(EnsureFormalCalibrationSnapshot(db, camera, station, repository, &snapshot, &error))
        << error;
    EXPECT_EQ(error, "");
    store.Seed(snapshot);

    // A root has no parent, shown as -1, and does not count as automatically generated. Its
    // fingerprint is 16 characters long.
    EXPECT_EQ(probe.Rows("SELECT source_kind, length(root_fingerprint), auto_generated, "
                         "parent_calibration_id FROM cameraCalibration"),
              (Rows{{"config_import", "16", "0", "-1"}}));
    // The comparisons are made in SQL and give 1 when they hold: the state row has to name the
    // same calibration and the same fingerprint as the calibration row. The incarnation id has 32
    // characters.
    EXPECT_EQ(probe.Rows("SELECT active_calibration_id = (SELECT id FROM cameraCalibration), "
                         "root_fingerprint = (SELECT root_fingerprint FROM cameraCalibration), "
                         "length(incarnation_id) FROM camera_calibration_state"),
              (Rows{{"1", "1", "32"}}));
    const auto stored = store.Get(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->root_fingerprint,
              probe.Value("SELECT root_fingerprint FROM cameraCalibration"));
    EXPECT_EQ(stored->calibration_id, 1);
    EXPECT_EQ(stored->image_width, kWidth);
    EXPECT_TRUE(camera.calibEnabled);
    EXPECT_EQ(camera.activeCalibrationId, 1);
    // The camera row is updated along with the calibration and its state, so all three tables
    // agree on the active calibration.
    EXPECT_EQ(probe.Rows("SELECT id, calibEnabled, activeCalibrationId FROM camera"),
              (Rows{{"1", "1", "1"}}));

    // The next start finds the root and imports nothing again.
    CamCfg again = camera;
    // The record forgets its active calibration while its embedded one is still valid. A call that
    // looked at the record alone would import a second root, so the existing one has to be found
    // through the database.
    again.activeCalibrationId = -1;
    CalibrationSnapshot second;
    ASSERT_TRUE(EnsureFormalCalibrationSnapshot(db, again, station, repository, &second, &error))
        << error;
    EXPECT_EQ(second.calibration_id, 1);
    EXPECT_EQ(second.root_fingerprint, stored->root_fingerprint);
    // Still one row, which shows that calling this at every start does not pile up calibrations.
    EXPECT_EQ(Count("cameraCalibration"), 1);
}

TEST_F(SnapshotsTest, EnsureRefusesWhatItCannotMakeARootOf) {
    // with_out tells whether a snapshot is passed at all; when it is false the call gets a null
    // pointer.
    struct Case {
        const char* name;
        std::function<void(CamCfg&)> change;
        bool with_out;
        const char* error;
    };
    // Each case spoils one thing in a call that would otherwise succeed. In the last one the
    // embedded calibration is still valid, but an active id of 42 without a row is an error and
    // does not fall back to importing.
    const Case cases[] = {
        {"no snapshot to fill", [](CamCfg&) {}, false, "invalid camera"},
        {"negative id", [](CamCfg& c) { c.id = -1; }, true, "invalid camera"},
        {"calibration switched off", [](CamCfg& c) { c.calibEnabled = false; }, true,
         "no valid embedded calibration to import"},
        {"embedded calibration not solved", [](CamCfg& c) { c.embeddedCalibration.solved = false; },
         true, "no valid embedded calibration to import"},
        {"no frame size", [](CamCfg& c) { c.width = 0; }, true,
         "no valid embedded calibration to import"},
        {"unusable embedded solution",
         [](CamCfg& c) { c.embeddedCalibration.solution.converged = false; }, true,
         "no valid embedded calibration to import"},
        {"active calibration missing", [](CamCfg& c) { c.activeCalibrationId = 42; }, true,
         "calibration_not_found"},
    };
    for (const Case& c : cases) {
        // A new database for each case, so the row count below cannot include anything left by an
        // earlier one.
        RepositoryScene scene;
        CamCfg camera = ImportableCamera(scene.db);
        c.change(camera);
        CalibrationSnapshot snapshot;
        std::string error;
        EXPECT_FALSE(EnsureFormalCalibrationSnapshot(scene.db, camera, station, scene.repository,
                                                     c.with_out ? &snapshot : nullptr, &error))
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // A refusal must not leave a calibration row behind, because a later start could take it
        // for a root.
        EXPECT_EQ(scene.Count("cameraCalibration"), 0) << c.name;
    }
}

TEST_F(SnapshotsTest, AStoredManualCalibrationIsAdoptedWithItsOwnFingerprint) {
    // The row has no fingerprint and no parameter text, as a calibration entered by hand might.
    // The camera is given the size 0 by 0, so the row's 1280 by 720 is accepted without
    // comparison.
    const int id = InsertRow(1280, 720, ", roll_deg, rms_px, source_kind", ", 90, 0.5, 'manual'");
    CamCfg camera = CameraWith(id, 0, 0);
    CalibrationSnapshot snapshot;
    std::string error;
    ASSERT_TRUE(EnsureFormalCalibrationSnapshot(db, camera, station, repository, &snapshot, &error))
        << error;
    // The column holds degrees and the snapshot radians: 90 * pi / 180 is pi / 2, compared
    // exactly.
    EXPECT_EQ(snapshot.solution.pointing.roll_rad, std::numbers::pi / 2.0);
    EXPECT_EQ(snapshot.root_fingerprint.size(), 16u);
    // The row is rewritten from the normalised snapshot and names its root.
    EXPECT_EQ(probe.Rows("SELECT roll_deg, model, root_fingerprint, params_json LIKE "
                         "'{\"distortion\":{%},\"pointing\":{%}}' FROM cameraCalibration"),
              (Rows{{"90.0", "pointing_only", snapshot.root_fingerprint, "1"}}));
    // Adopting a row also writes the state row, so from then on the camera's formal root is found
    // there.
    EXPECT_EQ(probe.Rows("SELECT active_calibration_id, root_fingerprint FROM "
                         "camera_calibration_state"),
              (Rows{{std::to_string(id), snapshot.root_fingerprint}}));
    CalibrationSnapshot expected = snapshot;
    // Building the fingerprint again from the returned snapshot must give the stored one. This
    // holds when it was taken from the normalised values; one taken from the raw row could differ.
    EXPECT_EQ(BuildRootCalibrationFingerprint(expected), snapshot.root_fingerprint);
}

TEST_F(SnapshotsTest, SnapshotSizesComeFromTheRowOrTheCamera) {
    struct Case {
        const char* name;
        int row_width, row_height, camera_width, camera_height;
        const char* error;  // "" for a load
        int width, height;  // of the snapshot
    };
    // A complete size in the row wins. Without any size in the row the camera's is taken, and a
    // row with just one of the two numbers is refused. The sizes are compared when the camera
    // knows both of its own, so a camera of 0 by 1080 accepts a row of 1920 by 1080, while one of
    // 1280 by 720 does not.
    const Case cases[] = {
        {"row without size takes the camera's", 0, 0, 1280, 720, "", 1280, 720},
        {"no size anywhere", 0, 0, 0, 0, "invalid calibration image dimensions", 0, 0},
        {"camera with only a height", 1920, 1080, 0, 1080, "", 1920, 1080},
        {"camera of another size", 1920, 1080, 1280, 720,
         "calibration image dimensions do not match camera", 0, 0},
        {"row with half a size", 1920, 0, 0, 0, "invalid calibration image dimensions", 0, 0},
    };
    for (const Case& c : cases) {
        // Rows of earlier cases are removed, so the table holds just the row of this one.
        probe.Exec("DELETE FROM cameraCalibration");
        const int id = InsertRow(c.row_width, c.row_height);
        CalibrationSnapshot snapshot;
        // A marker that no row has. Finding it again after a failed load shows that the caller's
        // snapshot was left untouched.
        snapshot.calibration_id = -7;
        std::string error = "left over";
        const bool loaded =
            LoadCalibrationSnapshot(repository, CameraWith(id, c.camera_width, c.camera_height),
                                    station, &snapshot, &error);
        // An empty expected error stands for a load that succeeds, so one field describes both
        // results.
        EXPECT_EQ(loaded, *c.error == '\0') << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (!loaded) {
            EXPECT_EQ(snapshot.calibration_id, -7) << c.name;
            continue;
        }
        EXPECT_EQ(snapshot.image_width, c.width) << c.name;
        EXPECT_EQ(snapshot.image_height, c.height) << c.name;
    }
}

TEST_F(SnapshotsTest, LoadingRefusesRowsThatAreNoUsableRoot) {
    struct Case {
        const char* name;
        // A function and not a value, because the row has to be made after the loop has emptied
        // the table.
        std::function<int()> insert;  // the row's id, or the id to ask for
        int camera;
        // Null where the exact text is not fixed; then the error just has to contain "parse
        // error".
        const char* error;
    };
    // The updates have no WHERE clause and need none, since the table holds a single row at that
    // point. The two library exceptions reach the caller as error texts, so a damaged parameter
    // text makes the load fail instead of throwing.
    const Case cases[] = {
        {"no active calibration", [] { return -1; }, 3, "no active formal calibration"},
        {"negative camera", [] { return 1; }, -1, "no active formal calibration"},
        {"missing row", [] { return 5; }, 3, "calibration_not_found"},
        {"row of another camera",
         [&] {
             const int id = InsertRow(1280, 720);
             probe.Exec("UPDATE cameraCalibration SET camera_id = 4");
             return id;
         },
         3, "calibration camera mismatch"},
        {"no scale",
         [&] {
             const int id = InsertRow(1280, 720);
             probe.Exec("UPDATE cameraCalibration SET scale_x = 0, scale_y = 0");
             return id;
         },
         3, "invalid calibration solution"},
        {"automatic without root", [&] { return InsertRow(1280, 720, ", auto_generated", ", 1"); },
         3, "automatic calibration has no root lineage"},
        {"distortion type 7",
         [&] { return InsertRow(1280, 720, ", params_json", ", '{\"distortion_type\":7}'"); }, 3,
         "invalid calibration solution"},
        {"a text for a number",
         [&] {
             return InsertRow(1280, 720, ", params_json",
                              ", '{\"pointing\":{\"ra0_rad\":\"east\"}}'");
         },
         3, "[json.exception.type_error.302] type must be number, but is string"},
        {"not JSON", [&] { return InsertRow(1280, 720, ", params_json", ", '{'"); }, 3, nullptr},
    };
    for (const Case& c : cases) {
        probe.Exec("DELETE FROM cameraCalibration");
        // The row is inserted while the camera is being built, and the camera's id is replaced
        // afterwards. That order lets a case ask with a camera id of -1.
        CamCfg camera = CameraWith(c.insert(), 0, 0);
        camera.id = c.camera;
        CalibrationSnapshot snapshot;
        std::string error;
        EXPECT_FALSE(LoadCalibrationSnapshot(repository, camera, station, &snapshot, &error))
            << c.name;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.name;
        } else {
            EXPECT_NE(error.find("parse error"), std::string::npos) << c.name << ": " << error;
        }
    }
}

TEST_F(SnapshotsTest, TheParameterTextIsReadInEachOfItsForms) {
    // The expected model goes through the same normalising step as a loaded one, because the test
    // compares the derived forward and reverse parameters and not just the single value 1e-7.
    DistortionModel radial;
    radial.type = 1;
    radial.params = {1e-7};
    NormalizeDistortionModel(radial, 0.0, 0.0);
    struct Case {
        const char* name;
        std::string params_json;
        double ra0_rad;
        DistortionModel distortion;
        const char* error;
    };
    // Where the text gives no pointing, the 1.0 comes from the center_ra column of the inserted
    // row. A pointing inside a solution object is used, but a solution that is a number is passed
    // over and the outer keys are read. A distortion object wins over the older keys: its type 1
    // stands although distortion_type says 0. An array at the top is refused.
    const Case cases[] = {
        {"empty text", "", 1.0, DistortionModel{}, ""},
        {"pointing inside a solution", R"({"solution":{"pointing":{"ra0_rad":1.5}}})", 1.5,
         DistortionModel{}, ""},
        {"a solution that is a number",
         R"({"solution":3,"pointing":{"ra0_rad":0.5},"distortion_type":1,"distortion_params":[1e-7]})",
         0.5, radial, ""},
        {"older distortion keys", R"({"distortion_type":1,"distortion_params":[1e-7]})", 1.0,
         radial, ""},
        {"distortion object", R"({"distortion":{"type":1,"params":[1e-7]},"distortion_type":0})",
         1.0, radial, ""},
        {"an array", "[1,2]", 0.0, DistortionModel{},
         "[json.exception.type_error.306] cannot use value() with array"},
    };
    for (const Case& c : cases) {
        probe.Exec("DELETE FROM cameraCalibration");
        const int id = InsertRow(1280, 720);
        // The text is bound as a parameter, so the quotes in the JSON need no escaping.
        probe.ExecWithText("UPDATE cameraCalibration SET params_json = ?1", c.params_json);
        CalibrationSnapshot snapshot;
        std::string error = "left over";
        const bool loaded =
            LoadCalibrationSnapshot(repository, CameraWith(id, 0, 0), station, &snapshot, &error);
        EXPECT_EQ(error, c.error) << c.name;
        // The array case has no snapshot to compare; its error text has been checked already.
        if (!loaded) continue;
        EXPECT_EQ(snapshot.solution.pointing.ra0_rad, c.ra0_rad) << c.name;
        EXPECT_EQ(snapshot.solution.distortion.type, c.distortion.type) << c.name;
        // The parameters are compared exactly, without a tolerance, so both sides must come from
        // the same calculation.
        EXPECT_EQ(snapshot.solution.distortion.params_fwd_x, c.distortion.params_fwd_x) << c.name;
        EXPECT_EQ(snapshot.solution.distortion.params_rev_x, c.distortion.params_rev_x) << c.name;
    }
}

TEST(CalibrationSnapshots, MergingAnEmbeddedCalibrationForTheNextStart) {
    // A source that can be merged as it stands; the cases below change copies of it or the target.
    CamCfg source = Camera(3);
    source.calibEnabled = true;
    source.width = 1920;
    source.height = 1080;
    source.embeddedCalibration.valid = true;
    source.embeddedCalibration.solved = true;
    source.embeddedCalibration.solution = RootSolution();
    struct Case {
        const char* name;
        std::function<void(CamCfg& target, CamCfg& source)> change;
        bool merged;
        int width_after;
    };
    // Merging needs a source that is switched on and solved, and a target that has neither an
    // active nor an embedded calibration. The target's width must be unset or equal: 0 takes over
    // 1920, 1920 stays, and 1280 is refused and kept.
    const Case cases[] = {
        {"target of size 0 takes the size", [](CamCfg&, CamCfg&) {}, true, 1920},
        {"target with an active calibration", [](CamCfg& t, CamCfg&) { t.activeCalibrationId = 3; },
         false, 0},
        {"target of another width", [](CamCfg& t, CamCfg&) { t.width = 1280; }, false, 1280},
        {"target of the same width", [](CamCfg& t, CamCfg&) { t.width = 1920; }, true, 1920},
        {"target already embedded",
         [](CamCfg& t, CamCfg&) {
             t.embeddedCalibration.valid = true;
             t.embeddedCalibration.solved = true;
         },
         false, 0},
        {"source switched off", [](CamCfg&, CamCfg& s) { s.calibEnabled = false; }, false, 0},
        {"source not solved", [](CamCfg&, CamCfg& s) { s.embeddedCalibration.solved = false; },
         false, 0},
    };
    for (const Case& c : cases) {
        CamCfg target = Camera(3);
        // A copy, so a case that spoils the source does not affect the next case or the last call
        // of the test.
        CamCfg from = source;
        c.change(target, from);
        // Read before the merge, so the answer describes the target as the case set it up.
        const bool had_active = target.activeCalibrationId >= 0;
        EXPECT_EQ(MergeEmbeddedCalibrationForRetry(from, &target), c.merged) << c.name;
        EXPECT_EQ(target.width, c.width_after) << c.name;
        // The new target starts switched off, so the flag is on exactly when the merge took place.
        EXPECT_EQ(target.calibEnabled, c.merged) << c.name;
        if (c.merged) {
            // In the case with the width already set to 1920, the height still has to be filled in
            // from the source.
            EXPECT_EQ(target.height, 1080) << c.name;
            EXPECT_TRUE(target.embeddedCalibration.valid && target.embeddedCalibration.solved)
                << c.name;
            // 61.5 is the scale of RootSolution, so finding it shows that the solution was copied
            // and not just the two flags.
            EXPECT_EQ(target.embeddedCalibration.solution.pointing.scale_x, 61.5) << c.name;
        } else if (!had_active) {
            // 1.0 is the scale of a solution that was not filled in, so a refused merge must not
            // have copied anything.
            EXPECT_EQ(target.embeddedCalibration.solution.pointing.scale_x, 1.0) << c.name;
        }
    }
    // The source is good here, so the refusal is due to the null target alone.
    EXPECT_FALSE(MergeEmbeddedCalibrationForRetry(source, nullptr));
}
