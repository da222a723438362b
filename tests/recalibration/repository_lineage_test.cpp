// Activation, cancellation and rollback of a camera's calibrations, lineage
// invalidation, and one whole lineage walked from the camera row to its end.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "repository_fixture.h"

using namespace recal_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A camera whose night promoted a candidate: the root is active, the
// promoted calibration pending.
class PendingScene : public RepositoryScene {
  public:
    // Runs the shortest path to a pending calibration. The order matters: the night needs the root
    // as its base, the candidate needs the night, and promotion is asked for once the night is
    // finalizing. Tests that name rows by number rely on a fresh database, where the root gets id
    // 1 and the promoted calibration id 2.
    PendingScene() {
        root = SaveRoot(7);
        night = OpenNight(root);
        const int candidate = repository.SaveCandidate(QualifiedRow(root, night), -1, "");
        repository.MarkNightFinalizing(night, kEventTime + 7200.0, 0);
        const PromotionResult promoted = repository.PromoteCandidateToPendingDetailed(
            night, candidate, root.calibration_id, root.root_fingerprint, {});
        // Fatal googletest assertions do not compile in a constructor, so a failed promotion is
        // reported here and construction goes on. Tests that depend on the pending id check it
        // again themselves.
        EXPECT_EQ(promoted.code, RepositoryDone) << promoted.reason;
        pending = promoted.calibration_id;
    }

    // State row, the night and the camera row's active id: what a refused
    // transition must leave as it was.
    Rows Lineage() {
        // Packs three tables into one row of three texts, so a single comparison covers them all.
        // After construction it reads "1:-1:2", "Pending:" and "1". The aggregates give a row even
        // when a table is empty, so the method also works after a setup has deleted the state or
        // camera row.
        return probe.Rows(
            "SELECT (SELECT group_concat(active_calibration_id || ':' || previous_calibration_id "
            "|| ':' || pending_calibration_id) FROM camera_calibration_state), (SELECT "
            "group_concat(state || ':' || final_reason) FROM camera_auto_calibration_night), "
            "(SELECT group_concat(activeCalibrationId) FROM camera)");
    }

    CalibrationSnapshot root;
    int night = -1;
    // Stays -1 until the constructor has run the promotion; afterwards it is the id that
    // activation must return.
    int pending = -1;
};

// Gives each TEST_F a freshly built scene whose members can be used directly. Tables of cases that
// damage the database use plain TEST and build a PendingScene inside their loop instead.
class LineageTest : public ::testing::Test, public PendingScene {};

}  // namespace

// Tries activation and then cancellation on the same damaged scene. This works because the lineage
// is compared after the first refusal, so the second call is known to start from the same rows.
TEST(Lineage, RefusedActivationsAndCancelsChangeNothing) {
    struct Case {
        const char* name;
        const char* setup;                 // SQL run first
        const char* expected_fingerprint;  // "root": the lineage's own
        const char* activation_error;
        // A nullptr leaves the cancel step out. CancelPending takes no fingerprint, so a wrong
        // expected fingerprint, for example, gives it nothing to refuse.
        const char* cancel_error;
    };
    // The reasons also fix what each call looks at. With pending id 99 activation misses the
    // calibration row, while cancelling misses a night that promoted 99. With two Pending nights
    // for calibration 2 both calls refuse, since the match must be unique.
    const Case cases[] = {
        {"no state row", "DELETE FROM camera_calibration_state", "root",
         "calibration_state_not_found", "calibration_state_not_found"},
        {"nothing pending", "UPDATE camera_calibration_state SET pending_calibration_id = -1",
         "root", "no_pending_calibration", "no_pending_calibration"},
        {"pending row missing", "UPDATE camera_calibration_state SET pending_calibration_id = 99",
         "root", "pending_calibration_not_found", "pending_night_not_found"},
        {"empty expected fingerprint", "", "", "root_fingerprint_mismatch", nullptr},
        {"other expected fingerprint", "", "ffffffffffffffff", "root_fingerprint_mismatch",
         nullptr},
        {"pending row of another camera", "UPDATE cameraCalibration SET camera_id = 8 WHERE id = 2",
         "root", "root_fingerprint_mismatch", nullptr},
        {"pending row of another root",
         "UPDATE cameraCalibration SET root_fingerprint = 'ffffffffffffffff' WHERE id = 2", "root",
         "root_fingerprint_mismatch", nullptr},
        {"two pending nights",
         "INSERT INTO camera_auto_calibration_night(camera_id, night_key, state, "
         "promoted_calibration_id) VALUES (7, 'copy', 'Pending', 2)",
         "root", "pending_night_not_found", "pending_night_not_found"},
        {"night no longer pending", "UPDATE camera_auto_calibration_night SET state = 'Activated'",
         "root", "pending_night_not_found", "pending_night_not_found"},
        {"camera row missing", "DELETE FROM camera", "root", "camera_not_found", nullptr},
    };
    for (const Case& c : cases) {
        PendingScene scene;
        // The setups address the pending row literally as id 2, so a different id would make them
        // damage nothing; the test stops here in that case.
        ASSERT_EQ(scene.pending, 2) << c.name;
        // An empty setup means the scene itself is intact and the refusal has to come from the
        // arguments.
        if (*c.setup) scene.probe.Exec(c.setup);
        // Taken after the setup, so the damage belongs to the baseline and only changes made by
        // the refused calls show up as a difference.
        const Rows before = scene.Lineage();
        // The real fingerprint is known only once the scene exists, so the table holds the marker
        // "root" and it is replaced here.
        const std::string expected = std::string(c.expected_fingerprint) == "root"
                                         ? scene.root.root_fingerprint
                                         : c.expected_fingerprint;
        // Starts with text that is no valid reason, so a call that refuses without setting the
        // error is noticed.
        std::string error = "left over";
        // The result is false on refusal and compares equal to the activated calibration's id on
        // success, which is how the later tests read it.
        EXPECT_FALSE(scene.repository.ActivatePending(7, expected, &error)) << c.name;
        EXPECT_EQ(error, c.activation_error) << c.name;
        EXPECT_EQ(scene.Lineage(), before) << c.name;
        if (!c.cancel_error) continue;
        EXPECT_FALSE(scene.repository.CancelPending(7, &error)) << c.name;
        EXPECT_EQ(error, c.cancel_error) << c.name;
        EXPECT_EQ(scene.Lineage(), before) << c.name;
    }
}

// A rollback exchanges active and previous instead of dropping one, so a second rollback undoes
// the first: the state goes from 2:1:-1 to 1:2:-1 and back to 2:1:-1.
TEST_F(LineageTest, ActivationThenRollbackSwapsBackAndForth) {
    const std::string root_id = std::to_string(root.calibration_id);
    std::string error = "left over";
    EXPECT_EQ(repository.ActivatePending(7, root.root_fingerprint, &error), pending);
    // Success must clear the text a caller passed in, or an old reason could be taken for a new
    // failure.
    EXPECT_EQ(error, "");
    // Three rows move together: the pending id becomes active with the root as previous, the night
    // becomes Activated, and the camera row points to calibration 2.
    EXPECT_EQ(Lineage(), (Rows{{"2:" + root_id + ":-1", "Activated:", "2"}}));

    EXPECT_EQ(repository.RollbackPrevious(7, &error), root.calibration_id);
    EXPECT_EQ(Lineage(), (Rows{{root_id + ":2:-1", "Activated:", root_id}}));
    // The camera row carries its own copy of the solution, so checking the active id is not
    // enough. The centre must follow the swap too: 1.25 for the root, 1.251 for the promoted
    // calibration.
    EXPECT_EQ(probe.Rows("SELECT calibModel, calibCenterRa FROM camera"),
              (Rows{{"radial3", "1.25"}}));

    EXPECT_EQ(repository.RollbackPrevious(7, &error), pending);
    EXPECT_EQ(Lineage(), (Rows{{"2:" + root_id + ":-1", "Activated:", "2"}}));
    EXPECT_EQ(probe.Rows("SELECT calibModel, calibCenterRa FROM camera"),
              (Rows{{"radial3", "1.251"}}));
}

TEST_F(LineageTest, CancellingDropsThePendingCalibrationButKeepsItsRows) {
    std::string error = "left over";
    EXPECT_TRUE(repository.CancelPending(7, &error));
    EXPECT_EQ(error, "");
    // The root stays active and previous stays -1, because the cancelled calibration was never
    // active. The night is closed with a reason of its own, so it cannot be activated later.
    EXPECT_EQ(Lineage(),
              (Rows{{std::to_string(root.calibration_id) + ":-1:-1",
                     "FinalizedNoUpdate:pending_cancelled", std::to_string(root.calibration_id)}}));
    // Cancelling removes the reference, not the data: root and cancelled calibration both remain,
    // and so do the three stars stored for the latter.
    EXPECT_EQ(Count("cameraCalibration"), 2);
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM cameraCalibrationStar WHERE calibration_id = 2"),
              "3");
    // The state row still exists, now with pending -1, so a repeated cancel is refused for having
    // nothing pending and not for a missing state.
    EXPECT_FALSE(repository.CancelPending(7, &error));
    EXPECT_EQ(error, "no_pending_calibration");
}

// Puts one obstacle at a time in the way of a rollback. The pending id 5 in the second case names
// no calibration row, so that refusal rests on the id in the state row alone.
TEST(Lineage, RefusedRollbacksChangeNothing) {
    struct Case {
        const char* name;
        const char* setup;
        const char* error;
    };
    // Each scene starts with the promoted calibration activated: 2 active, 1 previous.
    const Case cases[] = {
        {"no state row", "DELETE FROM camera_calibration_state", "calibration_state_not_found"},
        {"a pending calibration", "UPDATE camera_calibration_state SET pending_calibration_id = 5",
         "pending_calibration_exists"},
        {"no previous", "UPDATE camera_calibration_state SET previous_calibration_id = -1",
         "no_previous_calibration"},
        {"previous row missing", "UPDATE camera_calibration_state SET previous_calibration_id = 9",
         "previous_calibration_not_found"},
        {"previous of another camera", "UPDATE cameraCalibration SET camera_id = 8 WHERE id = 1",
         "root_fingerprint_mismatch"},
        {"previous of another root",
         "UPDATE cameraCalibration SET root_fingerprint = 'ffffffffffffffff' WHERE id = 1",
         "root_fingerprint_mismatch"},
        {"camera row missing", "DELETE FROM camera", "camera_not_found"},
    };
    for (const Case& c : cases) {
        PendingScene scene;
        // Without this activation there would be no previous calibration, and the cases would be
        // refused for that instead of for their own setup. Passing nullptr shows that the error
        // text is optional.
        ASSERT_TRUE(scene.repository.ActivatePending(7, scene.root.root_fingerprint, nullptr));
        scene.probe.Exec(c.setup);
        const Rows before = scene.Lineage();
        std::string error = "left over";
        EXPECT_FALSE(scene.repository.RollbackPrevious(7, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(scene.Lineage(), before) << c.name;
    }
}

// Each case spoils one argument of an otherwise acceptable request, and none of them may touch the
// scene. That is why one scene and one baseline serve the whole table.
TEST_F(LineageTest, InvalidationRefusesBadRequests) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int camera_id;
        const char* reason;
        double ended_at;
        int replacement_id;  // -2: none
        RepositoryOperationResult expected;
    };
    // NaN needs its own case because it compares false with everything: a check such as "time <=
    // 0" lets it through, and positive infinity as well, so the time must also be tested for being
    // finite.
    const Case cases[] = {
        {"negative camera", -1, "camera_replaced", 5.0, -2, {1, "invalid_camera_invalidation"}},
        {"empty reason", 7, "", 5.0, -2, {1, "invalid_camera_invalidation"}},
        {"time 0", 7, "camera_replaced", 0.0, -2, {1, "invalid_camera_invalidation"}},
        {"negative time", 7, "camera_replaced", -5.0, -2, {1, "invalid_camera_invalidation"}},
        {"infinite time", 7, "camera_replaced", inf, -2, {1, "invalid_camera_invalidation"}},
        {"NaN time", 7, "camera_replaced", nan, -2, {1, "invalid_camera_invalidation"}},
        {"replacement of another camera",
         7,
         "camera_replaced",
         5.0,
         8,
         {1, "replacement_camera_id_mismatch"}},
    };
    const Rows before = Lineage();
    for (const Case& c : cases) {
        // Built for every case but handed over only when the case asks for one; the marker -2
        // turns into a null pointer in the call below.
        const CamCfg replacement = Camera(c.replacement_id);
        const RepositoryOperationResult result = repository.InvalidateCameraLineage(
            c.camera_id, c.reason, c.ended_at, c.replacement_id == -2 ? nullptr : &replacement);
        EXPECT_EQ(result.code, c.expected.code) << c.name;
        EXPECT_EQ(result.reason, c.expected.reason) << c.name;
        EXPECT_EQ(Lineage(), before) << c.name;
    }
}

// The replacement deliberately arrives with calibration settings switched on. Its name and
// detector options are taken over, while the calibration fields are reset, since the new camera
// must not start with a solution of the old one.
TEST_F(LineageTest, InvalidationWithAReplacementRewritesTheCameraRow) {
    CamCfg replacement = Camera(7);
    replacement.name = "replaced";
    replacement.calibEnabled = true;
    replacement.activeCalibrationId = 1;
    replacement.calibModel = "radial3";
    replacement.calibScaleX = 61.5;
    // Keys out of order and with spaces: the stored text comes back as {"a":2,"z":1}, so the
    // options are parsed and written again, not copied.
    replacement.detector_options = R"({"z": 1, "a": 2})";
    const RepositoryOperationResult result =
        repository.InvalidateCameraLineage(7, "camera_replaced", 1710200000.0, &replacement);
    EXPECT_EQ(result.code, RepositoryDone);
    EXPECT_EQ(result.reason, "");
    EXPECT_EQ(Count("camera_calibration_state"), 0);
    // The night was Pending and is closed too, with the invalidation's reason and time, so its
    // promoted calibration can no longer be activated.
    EXPECT_EQ(probe.Rows("SELECT state, final_reason, ended_at FROM camera_auto_calibration_night"),
              (Rows{{"FinalizedNoUpdate", "camera_replaced", "1710200000.0"}}));
    EXPECT_EQ(probe.Rows("SELECT name, calibEnabled, activeCalibrationId, calibModel, "
                         "calibScaleX, detector_options FROM camera"),
              (Rows{{"replaced", "0", "-1", "", "0.0", R"({"a":2,"z":1})"}}));
    EXPECT_EQ(Count("cameraCalibration"), 2);
    // The next ensure starts a new incarnation without previous or pending.
    const CameraCalibrationState fresh = repository.EnsureCalibrationState(7, -1, "");
    EXPECT_EQ(fresh.pending_calibration_id, -1);
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(7, 2, nullptr).empty());
}

// The missing camera row makes the replacement impossible, and the refusal must undo the
// invalidation as a whole. State row and night have to be found as they were, or the camera would
// be left with half a lineage.
TEST_F(LineageTest, AReplacementWithoutCameraRowRollsEverythingBack) {
    probe.Exec("DELETE FROM camera");
    const Rows before = Lineage();
    const CamCfg replacement = Camera(7);
    const RepositoryOperationResult result =
        repository.InvalidateCameraLineage(7, "camera_replaced", 5.0, &replacement);
    EXPECT_EQ(result.code, RepositoryNotFound);
    EXPECT_EQ(result.reason, "replacement_camera_not_found");
    EXPECT_EQ(Lineage(), before);
}

// With no replacement to write, an absent camera counts as success, so an invalidation can be
// asked for without checking first. It must not create rows for the unknown id either.
TEST(Lineage, InvalidatingAnUnknownCameraChangesNothing) {
    RepositoryScene scene;
    const RepositoryOperationResult result =
        scene.repository.InvalidateCameraLineage(5, "camera_deleted", 5.0, nullptr);
    EXPECT_EQ(result.code, RepositoryDone);
    EXPECT_EQ(scene.Count("camera"), 0);
    EXPECT_EQ(scene.Count("camera_calibration_state"), 0);
}

// Uses literal ids because the database starts empty. The expected night rows are carried from
// step to step and changed column by column, so each comparison also proves that the other listed
// columns stayed the same.
TEST(Lineage, AWholeLineageFromCameraRowToInvalidation) {
    RepositoryScene s;
    // The incarnation id cannot be predicted, so its length stands in for its value here.
    const auto state = [&] {
        return s.probe.Rows(
            "SELECT camera_id, active_calibration_id, previous_calibration_id, "
            "pending_calibration_id, root_fingerprint, length(incarnation_id) FROM "
            "camera_calibration_state");
    };
    // The column order is part of the test, because the steps below edit expected rows by index: 5
    // state, 7 end time, 8 and 9 processed and qualified, 11 drops, 12 selected candidate, 13
    // promoted calibration, 14 final reason.
    const auto nights = [&] {
        return s.probe.Rows(
            "SELECT id, camera_id, night_key, base_calibration_id, root_fingerprint, state, "
            "started_at, ended_at, processed_count, qualified_count, rejected_count, "
            "queue_drop_count, selected_candidate_id, promoted_calibration_id, final_reason, "
            "solver_type, solver_api_minor, report_path, report_status FROM "
            "camera_auto_calibration_night ORDER BY id");
    };
    const auto calibrations = [&] {
        return s.probe.Rows(
            "SELECT id, camera_id, model, center_ra, source_kind, auto_generated, "
            "parent_calibration_id, root_fingerprint, source_event_id FROM cameraCalibration "
            "ORDER BY id");
    };
    const auto camera = [&] {
        return s.probe.Rows(
            "SELECT id, calibEnabled, activeCalibrationId, calibModel, calibCenterRa, calibScaleX "
            "FROM camera");
    };

    // 1. The camera row under its own id.
    CamCfg config = Camera(7);
    s.repository.EnsureCameraRow(config);
    EXPECT_EQ(camera(), (Rows{{"7", "0", "-1", "", "0.0", "0.0"}}));
    // A camera row alone does not start a lineage; the state row appears with the manual root.
    EXPECT_TRUE(state().empty());

    // 2. The manual root.
    CalibrationSnapshot root;
    ASSERT_TRUE(s.repository.SaveManualRoot(config, CalibrationRow(7, RootSolution()),
                                            Snapshot(7, RootSolution()), {}, {}, &root, nullptr));
    const std::string fp = root.root_fingerprint;
    const std::string incarnation =
        s.probe.Value("SELECT incarnation_id FROM camera_calibration_state");
    EXPECT_EQ(calibrations(), (Rows{{"1", "7", "radial3", "1.25", "manual", "0", "-1", fp, "-1"}}));
    EXPECT_EQ(state(), (Rows{{"7", "1", "-1", "-1", fp, "32"}}));
    // Saving the root also switches calibration on and copies the solution into the camera row,
    // with no separate activation.
    EXPECT_EQ(camera(), (Rows{{"7", "1", "1", "radial3", "1.25", "61.5"}}));

    // 3. The night.
    const CameraAutoCalibrationNight night =
        s.repository.GetOrCreateNight(7, "2024-03-10", 1, fp, "SCRIPTED", 2, 1710096400.5);
    // No argument of GetOrCreateNight names the incarnation; the night takes it from the camera's
    // state row.
    EXPECT_EQ(night.camera_incarnation_id, incarnation);
    Rows expected_nights{{"1", "7", "2024-03-10", "1", fp, "Collecting", "1710096400.5", "0.0", "0",
                          "0", "0", "0", "-1", "-1", "", "SCRIPTED", "2", "", ""}};
    EXPECT_EQ(nights(), expected_nights);

    // 4. The candidate the worker built for one event.
    const CameraAutoCalibrationCandidate row = s.QualifiedRow(root, night.id);
    ASSERT_EQ(row.status, "Qualified");
    // Passing base 1 and the fingerprint ties the save to the lineage the candidate was computed
    // from.
    EXPECT_EQ(s.repository.SaveCandidate(row, 1, fp), 1);
    expected_nights[0][8] = "1";
    expected_nights[0][9] = "1";
    EXPECT_EQ(nights(), expected_nights);

    // 5. Daylight: the night is finalizing, with the drops the service held.
    EXPECT_EQ(s.repository.MarkNightFinalizingDetailed(1, 1710107200.5, 2).code, RepositoryDone);
    expected_nights[0][5] = "Finalizing";
    expected_nights[0][7] = "1710107200.5";
    expected_nights[0][11] = "2";
    EXPECT_EQ(nights(), expected_nights);

    // 6. Promotion.
    const PromotionResult promoted =
        s.repository.PromoteCandidateToPendingDetailed(1, 1, 1, fp, {{1, 0}});
    ASSERT_EQ(promoted.code, RepositoryDone) << promoted.reason;
    EXPECT_EQ(promoted.calibration_id, 2);
    EXPECT_EQ(calibrations(),
              (Rows{{"1", "7", "radial3", "1.25", "manual", "0", "-1", fp, "-1"},
                    {"2", "7", "radial3", "1.251", "event_stack", "1", "1", fp, "42"}}));
    // Promotion fills the pending slot only. Active stays 1, and the camera row checked below
    // still holds the root's centre.
    EXPECT_EQ(state(), (Rows{{"7", "1", "-1", "2", fp, "32"}}));
    expected_nights[0][5] = "Pending";
    expected_nights[0][12] = "1";
    expected_nights[0][13] = "2";
    EXPECT_EQ(nights(), expected_nights);
    EXPECT_EQ(camera(), (Rows{{"7", "1", "1", "radial3", "1.25", "61.5"}}));

    // 7. The next night activates it.
    EXPECT_EQ(s.repository.ActivatePending(7, fp, nullptr), 2);
    EXPECT_EQ(state(), (Rows{{"7", "2", "1", "-1", fp, "32"}}));
    expected_nights[0][5] = "Activated";
    EXPECT_EQ(nights(), expected_nights);
    EXPECT_EQ(camera(), (Rows{{"7", "1", "2", "radial3", "1.251", "61.5"}}));

    // 8. The operator goes back.
    EXPECT_EQ(s.repository.RollbackPrevious(7, nullptr), 1);
    EXPECT_EQ(state(), (Rows{{"7", "1", "2", "-1", fp, "32"}}));
    // A rollback leaves the night Activated: it records what the night led to, not which
    // calibration is in use now.
    EXPECT_EQ(nights(), expected_nights);
    EXPECT_EQ(camera(), (Rows{{"7", "1", "1", "radial3", "1.25", "61.5"}}));

    // 9. Another night opens in the same incarnation.
    EXPECT_EQ(s.repository.GetOrCreateNight(7, "2024-03-11", 1, fp, "SCRIPTED", 2, 1710182800.0).id,
              2);
    // The new night is based on calibration 1, the one active again after the rollback.
    expected_nights.push_back({"2", "7", "2024-03-11", "1", fp, "Collecting", "1710182800.0", "0.0",
                               "0", "0", "0", "0", "-1", "-1", "", "SCRIPTED", "2", "", ""});
    EXPECT_EQ(nights(), expected_nights);

    // 10. The camera is replaced: its lineage ends, its rows stay.
    EXPECT_EQ(
        s.repository.InvalidateCameraLineage(7, "camera_replaced", 1710190000.0, nullptr).code,
        RepositoryDone);
    EXPECT_TRUE(state().empty());
    // Only the second night is still open, so only it is closed. The first keeps its Activated
    // state and its own end time.
    expected_nights[1][5] = "FinalizedNoUpdate";
    expected_nights[1][7] = "1710190000.0";
    expected_nights[1][14] = "camera_replaced";
    EXPECT_EQ(nights(), expected_nights);
    EXPECT_EQ(calibrations().size(), 2u);
    // The same row as in step 1: nothing of the calibration is left in the camera row.
    EXPECT_EQ(camera(), (Rows{{"7", "0", "-1", "", "0.0", "0.0"}}));
}
