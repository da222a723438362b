// Manual and imported root calibrations, and adopting a stored calibration as
// the root of a camera's lineage.

#include <gtest/gtest.h>

#include <regex>

#include "repository_fixture.h"

using namespace recal_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Pairs a shortened manual save with a dump of the tables a save may change. A test takes the dump
// before a call and compares it afterwards, which proves that a refused or reused save wrote
// nothing there.
class RootsTest : public RepositoryTest {
  protected:
    // The camera is passed by reference because a save also writes the new calibration into the
    // caller's configuration. Both out and error may be null; a null out makes the save fail, a
    // null error only drops the text. Without stars and matches the calibration row is saved
    // alone.
    bool Save(CamCfg& camera, const CameraCalibration& row, const CalibrationSnapshot& snapshot,
              CalibrationSnapshot* out, std::string* error,
              const std::vector<CameraCalibrationStar>& stars = {},
              const std::vector<CameraCalibrationMatch>& matches = {}) {
        return repository.SaveManualRoot(camera, row, snapshot, stars, matches, out, error);
    }

    // Scalar subqueries fold all tables into a single row, so one comparison covers them. The
    // incarnation is included so that a new lineage shows even if the active id stays the same.
    // Match rows and timestamps are not in the dump; a test that depends on updated_at has to read
    // it separately.
    Rows Everything() {
        return probe.Rows(
            "SELECT (SELECT COUNT(*) FROM cameraCalibration), (SELECT COUNT(*) FROM "
            "cameraCalibrationStar), (SELECT group_concat(camera_id || ':' || "
            "active_calibration_id || ':' || incarnation_id) FROM camera_calibration_state), "
            "(SELECT group_concat(id || ':' || activeCalibrationId) FROM camera), (SELECT "
            "group_concat(state) FROM camera_auto_calibration_night)");
    }
};

}  // namespace

// Each case spoils one condition of a save, and none may change the database or the caller's
// configuration. Only camera 7 has a row, so the last case passes the argument checks and fails at
// the camera lookup, with an error of its own.
TEST_F(RootsTest, InvalidManualSavesTouchNothing) {
    repository.EnsureCameraRow(Camera(7));
    struct Case {
        const char* name;
        int camera_id;
        int row_camera;
        int snapshot_camera;
        int width;
        bool with_out;
        const char* error;
    };
    // The three ids agree except where the disagreement is the point. The negative camera uses -1
    // throughout and the camera without row uses 9 throughout, so neither can be refused for a
    // mismatch instead of for its own reason.
    const Case cases[] = {
        {"no out", 7, 7, 7, kWidth, false, "invalid_manual_calibration"},
        {"negative camera", -1, -1, -1, kWidth, true, "invalid_manual_calibration"},
        {"row of another camera", 7, 8, 7, kWidth, true, "invalid_manual_calibration"},
        {"snapshot of another camera", 7, 7, 8, kWidth, true, "invalid_manual_calibration"},
        {"snapshot without width", 7, 7, 7, 0, true, "invalid_manual_calibration"},
        {"camera without row", 9, 9, 9, kWidth, true, "camera_not_found"},
    };
    // Taken once for all cases: as no case may write, every later dump has to equal this first
    // one.
    const Rows before = Everything();
    for (const Case& c : cases) {
        CamCfg camera = Camera(c.camera_id);
        CalibrationSnapshot snapshot = Snapshot(c.snapshot_camera, RootSolution());
        snapshot.image_width = c.width;
        CalibrationSnapshot out;
        // Old text in the string shows that a refusal replaces the message instead of adding to it
        // or leaving it.
        std::string error = "left over";
        EXPECT_FALSE(Save(camera, CalibrationRow(c.row_camera, RootSolution()), snapshot,
                          c.with_out ? &out : nullptr, &error))
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // A refused save must not leave the caller believing that the camera is calibrated.
        EXPECT_FALSE(camera.calibEnabled) << c.name;
        EXPECT_EQ(Everything(), before) << c.name;
    }
}

// The ids and the image size are those of a save that succeeds, so only converged = false can
// cause this refusal. It reports the same error as bad arguments, and the dump must show neither a
// calibration nor a state row left behind.
TEST_F(RootsTest, AnUnusableSolutionIsRefusedAndRolledBack) {
    CamCfg camera = Camera(7);
    repository.EnsureCameraRow(camera);
    PlateCalibSolution unusable = RootSolution();
    unusable.converged = false;
    // Taken after the camera row exists, since creating that row is a change of its own and not
    // part of the save.
    const Rows before = Everything();
    CalibrationSnapshot out;
    std::string error;
    EXPECT_FALSE(Save(camera, CalibrationRow(7, unusable), Snapshot(7, unusable), &out, &error));
    EXPECT_EQ(error, "invalid_manual_calibration");
    EXPECT_EQ(Everything(), before);
}

// Follows one successful save through everything it writes: the returned snapshot, the calibration
// with its star and match, the state row, the camera row and the caller's configuration.
TEST_F(RootsTest, AManualSaveStartsANewLineage) {
    CamCfg camera = Camera(7);
    // A text that no solution would produce, so that the end of the test can tell whether the save
    // overwrote it.
    camera.calibModel = "as the page set it";
    repository.EnsureCameraRow(camera);
    CameraCalibrationStar star;
    star.obs_id = 4;
    // The star's own id is not kept: the stored row gets id 1, while obs_id 4 survives and still
    // links the star to its match.
    star.id = 77;
    CameraCalibrationMatch match;
    match.obs_id = 4;
    match.catalog_id = 1001;
    CalibrationSnapshot out;
    std::string error = "left over";
    ASSERT_TRUE(Save(camera, CalibrationRow(7, RootSolution()), Snapshot(7, RootSolution()), &out,
                     &error, {star}, {match}));
    // Success clears the old message, so a caller may reuse one string for several calls.
    EXPECT_EQ(error, "");
    EXPECT_EQ(out.calibration_id, 1);
    EXPECT_EQ(out.camera_id, 7);
    // regex_match has to cover the whole string, so this demands exactly 16 lowercase hex digits
    // and not just a run of them.
    EXPECT_TRUE(std::regex_match(out.root_fingerprint, std::regex("[0-9a-f]{16}")));
    // The expected snapshot is given the stored id 1 before its fingerprint is built, so that it
    // describes the same calibration as the returned one.
    CalibrationSnapshot expected = Snapshot(7, RootSolution());
    expected.calibration_id = 1;
    EXPECT_EQ(out.root_fingerprint, BuildRootCalibrationFingerprint(expected));

    // A root has no parent, hence -1, and counts as manual, hence auto_generated 0. The creation
    // time depends on the clock, so only its length of 19 characters is checked.
    EXPECT_EQ(probe.Rows("SELECT id, camera_id, source_kind, root_fingerprint, auto_generated, "
                         "parent_calibration_id, length(created_at) FROM cameraCalibration"),
              (Rows{{"1", "7", "manual", out.root_fingerprint, "0", "-1", "19"}}));
    EXPECT_EQ(probe.Rows("SELECT id, calibration_id, obs_id FROM cameraCalibrationStar"),
              (Rows{{"1", "1", "4"}}));
    EXPECT_EQ(probe.Rows("SELECT calibration_id, obs_id, catalog_id FROM cameraCalibrationMatch"),
              (Rows{{"1", "4", "1001"}}));
    // A new lineage starts with nothing to roll back to and nothing pending, so both ids are -1.
    // The state row repeats the calibration's fingerprint, which ties the two together. The
    // incarnation differs between saves, so only its length can be checked.
    EXPECT_EQ(probe.Rows("SELECT active_calibration_id, previous_calibration_id, "
                         "pending_calibration_id, root_fingerprint, length(incarnation_id) FROM "
                         "camera_calibration_state"),
              (Rows{{"1", "-1", "-1", out.root_fingerprint, "32"}}));
    // The numbers are binary fractions such as 0.75 and 0.625, which are stored exactly and read
    // back as the same text.
    EXPECT_EQ(probe.Rows("SELECT calibEnabled, activeCalibrationId, calibModel, calibRmsPx, "
                         "calibCenterRa, calibCenterDec, calibScaleX, calibScaleY FROM camera"),
              (Rows{{"1", "1", "radial3", "0.75", "1.25", "0.625", "61.5", "61.25"}}));
    EXPECT_TRUE(camera.calibEnabled);
    EXPECT_EQ(camera.activeCalibrationId, 1);
    EXPECT_EQ(camera.calibRmsPx, 0.75);
    EXPECT_EQ(camera.calibCenterRa, 1.25);
    // The solution's roll of 0.5 rad reaches the configuration in degrees, about 28.65. The
    // comparison is exact, so rearranging the conversion could change the last bit and fail here.
    EXPECT_EQ(camera.calibRollDeg, 0.5 * 180.0 / 3.141592653589793);
    EXPECT_EQ(camera.calibScaleY, 61.25);
    // The camera row received "radial3" above, but the caller's copy keeps its own model text: the
    // save fills in the numbers and leaves this field alone.
    EXPECT_EQ(camera.calibModel, "as the page set it");
}

// Nights belong to the lineage they were opened in. A new root has to close every open one,
// whether it is still collecting or already waiting with a promoted calibration, and must reset
// the state row as well.
TEST_F(RootsTest, AManualSaveEndsTheOpenNightsOfTheOldIncarnation) {
    const CalibrationSnapshot first = SaveRoot(7);
    const int pending = OpenNight(first, "2024-03-09");
    const int collecting = OpenNight(first, "2024-03-10");
    // Turns the first night into one whose result awaits activation; the second stays as OpenNight
    // left it.
    probe.Exec(
        "UPDATE camera_auto_calibration_night SET state = 'Pending', "
        "promoted_calibration_id = 5 WHERE id = " +
        std::to_string(pending));
    // Ids 3 and 5 only need to differ from -1, so that the reset by the next save can be seen.
    probe.Exec(
        "UPDATE camera_calibration_state SET previous_calibration_id = 3, "
        "pending_calibration_id = 5");
    // Has to be read before the second save, which replaces the value in the same state row.
    const std::string old_incarnation =
        probe.Value("SELECT incarnation_id FROM camera_calibration_state");

    const CalibrationSnapshot second = SaveRoot(7);
    EXPECT_EQ(second.calibration_id, first.calibration_id + 1);
    EXPECT_NE(second.root_fingerprint, first.root_fingerprint);
    // The end time depends on the clock, so SQL tests its properties and returns 1 for true: above
    // 1.7e9 means Unix time in seconds, and equality with its integer cast means whole seconds.
    const Rows nights = probe.Rows(
        "SELECT id, state, final_reason, ended_at > 1.7e9, ended_at = CAST(ended_at AS INTEGER) "
        "FROM camera_auto_calibration_night ORDER BY id");
    EXPECT_EQ(
        nights,
        (Rows{{std::to_string(pending), "FinalizedNoUpdate", "manual_calibration_saved", "1", "1"},
              {std::to_string(collecting), "FinalizedNoUpdate", "manual_calibration_saved", "1",
               "1"}}));
    // The comparison with the old incarnation is done in SQL, so "1" in the result means that the
    // identity changed. The state table still holds one row: the save updates the camera's state
    // instead of adding a second.
    const Rows state = probe.Rows(
        "SELECT active_calibration_id, previous_calibration_id, pending_calibration_id, "
        "root_fingerprint, incarnation_id <> '" +
        old_incarnation + "', length(incarnation_id) FROM camera_calibration_state");
    EXPECT_EQ(state, (Rows{{std::to_string(second.calibration_id), "-1", "-1",
                            second.root_fingerprint, "1", "32"}}));
}

// The camera already runs on an imported calibration, so importing again must hand that one back,
// even with a different solution. Otherwise each repeated import would start a new lineage and
// throw away what had been built on the old one.
TEST_F(RootsTest, ARepeatedConfigurationImportWritesNothing) {
    CamCfg camera = Camera(7);
    repository.EnsureCameraRow(camera);
    CalibrationSnapshot imported;
    ASSERT_TRUE(Save(camera, CalibrationRow(7, RootSolution(), kSourceConfigImport),
                     Snapshot(7, RootSolution()), &imported, nullptr));
    const Rows before = Everything();
    // The dump leaves out timestamps, so this one is kept to show that the state row was not
    // touched.
    const std::string stamp = probe.Value("SELECT updated_at FROM camera_calibration_state");

    // A fresh configuration, not the one the first import filled in, so that whatever it holds
    // afterwards must come from the reuse.
    CamCfg again_camera = Camera(7);
    PlateCalibSolution other = RootSolution();
    // Moves the centre to 2.0 rad against the stored 1.25, which makes it visible whose values the
    // caller gets.
    other.pointing.ra0_rad = 2.0;
    CalibrationSnapshot again;
    std::string error = "left over";
    ASSERT_TRUE(Save(again_camera, CalibrationRow(7, other, kSourceConfigImport),
                     Snapshot(7, other), &again, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(again.calibration_id, imported.calibration_id);
    EXPECT_EQ(again.root_fingerprint, imported.root_fingerprint);
    EXPECT_EQ(again_camera.activeCalibrationId, imported.calibration_id);
    EXPECT_EQ(again_camera.calibCenterRa, 1.25);  // the stored row's, not the new one's
    EXPECT_EQ(Everything(), before);
    EXPECT_EQ(probe.Value("SELECT updated_at FROM camera_calibration_state"), stamp);

    // A manual save is never a reuse.
    CalibrationSnapshot manual;
    // The same solution and camera as in the reused import, but with the default manual source:
    // this alone makes the save insert a calibration with the next id.
    ASSERT_TRUE(Save(again_camera, CalibrationRow(7, other), Snapshot(7, other), &manual, nullptr));
    EXPECT_EQ(manual.calibration_id, imported.calibration_id + 1);
}

// A failed save does not always leave its arguments alone. The reuse fills in the camera and the
// snapshot first and only then finds that the stored import has no root, so a caller must go by
// the return value and not by what out contains.
TEST_F(RootsTest, AReusedImportWithoutRootFailsAfterUpdatingTheCaller) {
    CamCfg camera = Camera(7);
    repository.EnsureCameraRow(camera);
    // The row is inserted without a root fingerprint, which a save would have set. Its centre of
    // 2.5 differs from the 1.25 of the solution passed in, so the checks below can tell the two
    // apart.
    probe.Exec(
        "INSERT INTO cameraCalibration(id, camera_id, source_kind, rms_px, center_ra) "
        "VALUES (4, 7, 'config_import', 0.5, 2.5)");
    // Makes calibration 4 the camera's active one, so that the import finds it and reuses it.
    probe.Exec("UPDATE camera SET activeCalibrationId = 4");
    const Rows before = Everything();
    CalibrationSnapshot out;
    std::string error;
    EXPECT_FALSE(Save(camera, CalibrationRow(7, RootSolution(), kSourceConfigImport),
                      Snapshot(7, RootSolution()), &out, &error));
    EXPECT_EQ(error, "existing_config_import_has_no_root");
    EXPECT_EQ(out.calibration_id, 4);
    EXPECT_EQ(out.root_fingerprint, "");
    EXPECT_TRUE(camera.calibEnabled);
    EXPECT_EQ(camera.activeCalibrationId, 4);
    EXPECT_EQ(camera.calibCenterRa, 2.5);
    // Only the caller's objects changed; the database is as it was.
    EXPECT_EQ(Everything(), before);
}

// Adoption gives a stored calibration a root fingerprint and makes it the camera's active one. It
// must refuse whenever the calibration or the state row already says something else, and then
// leave both as they were.
TEST_F(RootsTest, AdoptingAnExistingRoot) {
    struct Case {
        const char* name;
        const char* setup;  // SQL run first
        int id;             // calibration adopted (camera 7)
        const char* fingerprint;
        bool ok;
        const char* error;
    };
    // A manual calibration without a root may be given one, but an automatic one may not and has
    // to carry the matching root already. An existing state row must agree on the active id: 3
    // against the adopted 1 is refused. Its fingerprint may be empty, as in the accepted automatic
    // case, but not a different one.
    const Case cases[] = {
        {"negative id", "", -1, "aaaaaaaaaaaaaaaa", false, "invalid_root_lineage"},
        {"empty fingerprint", "", 1, "", false, "invalid_root_lineage"},
        {"missing calibration", "", 9, "aaaaaaaaaaaaaaaa", false, "calibration_not_found"},
        {"calibration of another camera", "UPDATE cameraCalibration SET camera_id = 8", 1,
         "aaaaaaaaaaaaaaaa", false, "calibration_not_found"},
        {"other root", "UPDATE cameraCalibration SET root_fingerprint = 'bbbbbbbbbbbbbbbb'", 1,
         "aaaaaaaaaaaaaaaa", false, "root_fingerprint_mismatch"},
        {"automatic without root", "UPDATE cameraCalibration SET auto_generated = 1", 1,
         "aaaaaaaaaaaaaaaa", false, "automatic_calibration_has_no_root"},
        {"state points elsewhere",
         "INSERT INTO camera_calibration_state(camera_id, active_calibration_id) VALUES (7, 3)", 1,
         "aaaaaaaaaaaaaaaa", false, "calibration_state_changed"},
        {"state of another root",
         "INSERT INTO camera_calibration_state(camera_id, active_calibration_id, "
         "root_fingerprint) VALUES (7, 1, 'bbbbbbbbbbbbbbbb')",
         1, "aaaaaaaaaaaaaaaa", false, "calibration_state_changed"},
        {"automatic with its root",
         "UPDATE cameraCalibration SET auto_generated = 1, root_fingerprint = "
         "'aaaaaaaaaaaaaaaa'; INSERT INTO camera_calibration_state(camera_id, "
         "active_calibration_id, incarnation_id) VALUES (7, 1, 'kept')",
         1, "aaaaaaaaaaaaaaaa", true, ""},
        {"manual without state row", "", 1, "aaaaaaaaaaaaaaaa", true, ""},
    };
    for (const Case& c : cases) {
        // A scene of its own for each case, as the setup statements would otherwise add up, and a
        // second insert of calibration 1 would clash with the first.
        RepositoryScene scene;
        scene.probe.Exec(
            "INSERT INTO cameraCalibration(id, camera_id, source_kind, rms_px) "
            "VALUES (1, 7, 'manual', 0.5)");
        if (*c.setup) scene.probe.Exec(c.setup);
        // The first row holds the calibration's root and rms, the second the state's root and
        // active id with the number of state rows. The count is what reveals a state row created
        // by a refused adoption.
        const Rows before = scene.probe.Rows(
            "SELECT root_fingerprint, rms_px FROM cameraCalibration UNION ALL SELECT "
            "group_concat(root_fingerprint || ':' || active_calibration_id), COUNT(*) FROM "
            "camera_calibration_state");
        CameraCalibration row;
        row.id = c.id;
        row.camera_id = 7;
        row.source_kind = "manual";
        row.rms_px = 0.25;  // the caller's values replace the stored ones
        std::string error = "left over";
        EXPECT_EQ(scene.repository.EnsureExistingRoot(row, c.fingerprint, &error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.ok) {
            // The rms in this dump also shows that the caller's 0.25 did not replace the stored
            // 0.5 before the refusal.
            EXPECT_EQ(scene.probe.Rows("SELECT root_fingerprint, rms_px FROM cameraCalibration "
                                       "UNION ALL SELECT group_concat(root_fingerprint || ':' || "
                                       "active_calibration_id), COUNT(*) FROM "
                                       "camera_calibration_state"),
                      before)
                << c.name;
            continue;
        }
        EXPECT_EQ(scene.probe.Rows("SELECT root_fingerprint, rms_px FROM cameraCalibration"),
                  (Rows{{"aaaaaaaaaaaaaaaa", "0.25"}}))
            << c.name;
        // The outcome is the same whether the state row existed or had to be created: active 1, no
        // previous, nothing pending, and the adopted root filled in.
        EXPECT_EQ(scene.probe.Rows("SELECT active_calibration_id, previous_calibration_id, "
                                   "pending_calibration_id, root_fingerprint, length(updated_at) "
                                   "FROM camera_calibration_state"),
                  (Rows{{"1", "-1", "-1", "aaaaaaaaaaaaaaaa", "19"}}))
            << c.name;
    }
}

// Adopting a root into a camera without a state row leaves the incarnation empty. The next
// EnsureCalibrationState fills it in, and although it is called with -1 and an empty fingerprint,
// it keeps the adopted id and root.
TEST_F(RootsTest, AnAdoptedRootWithoutIncarnationGetsOneOnTheNextEnsure) {
    probe.Exec("INSERT INTO cameraCalibration(id, camera_id, source_kind) VALUES (1, 7, 'manual')");
    CameraCalibration row = db.GetCalibrationById(1);
    ASSERT_TRUE(repository.EnsureExistingRoot(row, "aaaaaaaaaaaaaaaa", nullptr));
    EXPECT_EQ(probe.Value("SELECT incarnation_id FROM camera_calibration_state"), "");
    const CameraCalibrationState state = repository.EnsureCalibrationState(7, -1, "");
    EXPECT_EQ(state.incarnation_id.size(), 32u);
    EXPECT_EQ(state.active_calibration_id, 1);
    EXPECT_EQ(state.root_fingerprint, "aaaaaaaaaaaaaaaa");
}
