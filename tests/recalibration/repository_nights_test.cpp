// Observing nights from their opening to their end without an update, and
// the candidates stored and listed for them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "repository_fixture.h"

using namespace recal_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;
// Both values slip past a plain "greater than zero" or "not negative" check in one way or another,
// so the end times are tried with each of them.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// Starts each test with a camera 7 that has a manual root and one open night based on it. Tests
// call the repository and read the result back through probe, which goes to the tables directly.
class NightsTest : public RepositoryTest {
  protected:
    void SetUp() override {
        root = SaveRoot(7);
        night = OpenNight(root);
    }

    // Writes the night's row with plain SQL, past the repository's checks, so a test can put it
    // into a state or give it counts that no call would produce. Columns that are not named keep
    // their values from earlier steps.
    void SetNight(const std::string& assignments) {
        probe.Exec("UPDATE camera_auto_calibration_night SET " + assignments +
                   " WHERE id = " + std::to_string(night));
    }

    // Reads the fixture's night as text, so numbers appear as in "5.0" or "7". It reads that night
    // even when the call under test was aimed at another id.
    Rows NightRow(const std::string& columns) {
        return probe.Rows("SELECT " + columns + " FROM camera_auto_calibration_night WHERE id = " +
                          std::to_string(night));
    }

    // Keeps the solution and details of the qualified row it starts from. A test can then see
    // whether saving removes what a rejected candidate may not have.
    CameraAutoCalibrationCandidate RejectedRow() {
        CameraAutoCalibrationCandidate row = QualifiedRow(root, night);
        row.status = "Rejected";
        row.reject_reason = "too_few_stars";
        return row;
    }

    CalibrationSnapshot root;
    int night = -1;
};

}  // namespace

// Looks a night up by camera and key within the current incarnation. The remaining arguments
// matter when the night is created and are ignored when it is found.
TEST_F(NightsTest, GetOrCreateNightReturnsTheStoredNightWhateverTheArguments) {
    // The comparison inside the query yields 1 when the night carries the incarnation of the
    // camera's state row, which avoids spelling out an unpredictable id.
    EXPECT_EQ(NightRow("camera_id, night_key, base_calibration_id, root_fingerprint, state, "
                       "started_at, solver_type, solver_api_minor, camera_incarnation_id = "
                       "(SELECT incarnation_id FROM camera_calibration_state), ended_at, "
                       "processed_count, selected_candidate_id, promoted_calibration_id, "
                       "final_reason, report_path, report_status"),
              (Rows{{"7", "2024-03-10", std::to_string(root.calibration_id), root.root_fingerprint,
                     "Collecting", "1710096400.5", "SCRIPTED", "2", "1", "0.0", "0", "-1", "-1", "",
                     "", ""}}));
    // Moves the night on first, so the second call can show that it returns the stored state and
    // does not start the night over as Collecting.
    ASSERT_EQ(repository.MarkNightFinalizingDetailed(night, kEventTime, 0).code, RepositoryDone);
    // Base, fingerprint, solver and start time all differ from the stored ones. If one of them
    // took part in the lookup, a second night would appear and the count below would be 2.
    const CameraAutoCalibrationNight again =
        repository.GetOrCreateNight(7, "2024-03-10", 99, "ffffffffffffffff", "OTHER", 9, 5.0);
    EXPECT_EQ(again.id, night);
    EXPECT_EQ(again.state, "Finalizing");
    EXPECT_EQ(again.base_calibration_id, root.calibration_id);
    EXPECT_EQ(again.solver_type, "SCRIPTED");
    EXPECT_EQ(Count("camera_auto_calibration_night"), 1);
}

// One pair has a camera but no key, the other a key but no camera, so neither check can hide
// behind the other.
TEST_F(NightsTest, GetOrCreateNightNeedsACameraAndAKey) {
    for (const auto& [camera, key] :
         {std::pair{8, std::string()}, std::pair{-1, std::string("k")}}) {
        try {
            repository.GetOrCreateNight(camera, key, -1, "", "SCRIPTED", 2, 1.0);
            FAIL() << "no exception for camera " << camera;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "camera and night key are required");
        }
    }
    // Camera 8 is a usable id, so a state row for it would show that the call had begun to write
    // before it looked at the key.
    EXPECT_EQ(probe.Value("SELECT COUNT(*) FROM camera_calibration_state WHERE camera_id = 8"),
              "0");
}

TEST_F(NightsTest, ANewIncarnationOpensANewNightAndHidesTheOldOnes) {
    // Without a state row the next night opened starts a new incarnation. The old night is still
    // Collecting in its table, so it is the incarnation and not the state that hides it from the
    // list.
    probe.Exec("DELETE FROM camera_calibration_state");
    const int fresh = OpenNight(root);
    EXPECT_NE(fresh, night);
    std::string error = "left over";
    const std::vector<CameraAutoCalibrationNight> open =
        repository.LoadOpenNightsForCamera(7, 2, &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open.front().id, fresh);
}

TEST_F(NightsTest, OpenNightsAreCappedAtOneHundredNewestFirst) {
    probe.Exec("DELETE FROM camera_auto_calibration_night");
    // Rows inserted by hand must carry the current incarnation, or the list would skip them all.
    const std::string incarnation =
        probe.Value("SELECT incarnation_id FROM camera_calibration_state");
    // One transaction around the inserts saves a commit for each of the 121 rows.
    probe.Exec("BEGIN");
    // Ids 1..120, starting times paired so that every time is shared by two ids.
    for (int id = 1; id <= 120; ++id)
        probe.Exec(
            "INSERT INTO camera_auto_calibration_night(id, camera_id, "
            "camera_incarnation_id, night_key, state, started_at) VALUES (" +
            std::to_string(id) + ", 7, '" + incarnation + "', 'k" + std::to_string(id) + "', '" +
            (id % 3 == 0 ? "Finalizing" : "Collecting") + "', " + std::to_string((id + 1) / 2) +
            ")");
    // The latest start of all, but the night is closed. If the state were not filtered, it would
    // take the first place in the list.
    probe.Exec(
        "INSERT INTO camera_auto_calibration_night(id, camera_id, camera_incarnation_id, "
        "night_key, state, started_at) VALUES (500, 7, '" +
        incarnation + "', 'closed', 'Activated', 1000)");
    probe.Exec("COMMIT");

    // The limit of 500 is above the number of open nights, so the size of 100 comes from the
    // repository's own cap.
    const std::vector<CameraAutoCalibrationNight> open =
        repository.LoadOpenNightsForCamera(7, 500, nullptr);
    ASSERT_EQ(open.size(), 100u);
    // Ids 119 and 120 share the start time 60, and the higher id wins the tie. Counting down 100
    // places from 120 ends at 21, so ids 1 to 20 are cut. The multiples of 3 are Finalizing, which
    // counts as open as well.
    EXPECT_EQ(open[0].id, 120);
    EXPECT_EQ(open[1].id, 119);
    EXPECT_EQ(open[99].id, 21);
    EXPECT_EQ(repository.LoadOpenNightsForCamera(7, 2, nullptr).size(), 2u);
}

// An empty list has two meanings, and the error text tells them apart: it is cleared when there is
// nothing to list or the arguments are unusable, and filled when the database failed.
TEST_F(NightsTest, OpenNightListsRefuseBadArgumentsAndReportFailures) {
    std::string error = "left over";
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(-1, 2, &error).empty());
    EXPECT_EQ(error, "");
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(7, 0, &error).empty());
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(8, 2, &error).empty());
    EXPECT_EQ(error, "");
    probe.Exec("DROP TABLE camera_auto_calibration_night");
    EXPECT_TRUE(repository.LoadOpenNightsForCamera(7, 2, &error).empty());
    // The database's own message is passed on, so the check looks for a part of it and not for a
    // fixed reason.
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
}

TEST_F(NightsTest, MarkingANightFinalizing) {
    struct Case {
        const char* name;
        const char* state;  // set before the call
        // Offset 0 is the fixture's night, 50 an id that does not exist, and -1000 makes the id
        // negative.
        int night_offset;   // added to the night id
        double ended_at;
        int drops;
        RepositoryOperationResult expected;
        Rows row;  // state, ended_at, queue_drop_count afterwards
    };
    // A first call sets the end time and adds its drops: 4 + 3 = 7. On a night that is already
    // Finalizing the drops are added again, but the end time stays at 2.0 and the 9.0 is ignored.
    // An Activated night is refused untouched.
    const Case cases[] = {
        {"end time 0",
         "Collecting",
         0,
         0.0,
         0,
         {1, "invalid_finalization_request"},
         {{"Collecting", "0.0", "4"}}},
        {"negative end time",
         "Collecting",
         0,
         -1.0,
         0,
         {1, "invalid_finalization_request"},
         {{"Collecting", "0.0", "4"}}},
        {"infinite end time",
         "Collecting",
         0,
         kInf,
         0,
         {1, "invalid_finalization_request"},
         {{"Collecting", "0.0", "4"}}},
        {"NaN end time",
         "Collecting",
         0,
         kNan,
         0,
         {1, "invalid_finalization_request"},
         {{"Collecting", "0.0", "4"}}},
        {"negative drops",
         "Collecting",
         0,
         5.0,
         -1,
         {1, "invalid_finalization_request"},
         {{"Collecting", "0.0", "4"}}},
        {"negative night",
         "Collecting",
         -1000,
         5.0,
         0,
         {1, "invalid_finalization_request"},
         {{"Collecting", "0.0", "4"}}},
        {"missing night",
         "Collecting",
         50,
         5.0,
         0,
         {2, "night_not_found"},
         {{"Collecting", "0.0", "4"}}},
        {"collecting", "Collecting", 0, 5.0, 3, {0, ""}, {{"Finalizing", "5.0", "7"}}},
        {"already finalizing", "Finalizing", 0, 9.0, 3, {0, ""}, {{"Finalizing", "2.0", "7"}}},
        {"activated",
         "Activated",
         0,
         5.0,
         3,
         {3, "night_not_collecting"},
         {{"Activated", "2.0", "4"}}},
    };
    for (const Case& c : cases) {
        // All cases share one night, so state, drops and end time are put back before each. A
        // Collecting night has end time 0 and the others 2, which makes a kept time visible.
        SetNight(std::string("state = '") + c.state + "', queue_drop_count = 4, ended_at = " +
                 (std::string(c.state) == "Collecting" ? "0" : "2"));
        const RepositoryOperationResult result =
            repository.MarkNightFinalizingDetailed(night + c.night_offset, c.ended_at, c.drops);
        EXPECT_EQ(result.code, c.expected.code) << c.name;
        EXPECT_EQ(result.reason, c.expected.reason) << c.name;
        EXPECT_EQ(NightRow("state, ended_at, queue_drop_count"), c.row) << c.name;
    }
    // The short form folds code and reason into a bool. Its success case also shows that a
    // Collecting night takes the new end time even over the 2 left by the last case.
    SetNight("state = 'Collecting'");
    EXPECT_FALSE(repository.MarkNightFinalizing(night, 0.0, 0));
    EXPECT_TRUE(repository.MarkNightFinalizing(night, 8.0, 0));
    EXPECT_EQ(NightRow("state, ended_at"), (Rows{{"Finalizing", "8.0"}}));
}

// Stricter than finalizing, which accepts drops on a night that is already Finalizing: here the
// night has to be Collecting.
TEST_F(NightsTest, AddingDroppedEvents) {
    struct Case {
        const char* name;
        const char* state;
        int night_offset;
        int drops;
        RepositoryOperationResult expected;
        const char* count_after;
    };
    const Case cases[] = {
        {"negative drops", "Collecting", 0, -1, {1, "invalid_queue_drop_request"}, "2147483645"},
        {"negative night", "Collecting", -1000, 1, {1, "invalid_queue_drop_request"}, "2147483645"},
        {"missing night", "Collecting", 50, 1, {2, "night_not_found"}, "2147483645"},
        {"finalizing", "Finalizing", 0, 1, {3, "night_not_collecting"}, "2147483645"},
        {"saturates", "Collecting", 0, 5, {0, ""}, "2147483647"},
    };
    for (const Case& c : cases) {
        // Every case starts two below the limit, so a refused call that still added something
        // would show.
        SetNight(std::string("state = '") + c.state + "', queue_drop_count = 2147483645");
        const RepositoryOperationResult result =
            repository.AddQueueDropsDetailed(night + c.night_offset, c.drops);
        EXPECT_EQ(result.code, c.expected.code) << c.name;
        EXPECT_EQ(result.reason, c.expected.reason) << c.name;
        EXPECT_EQ(NightRow("queue_drop_count"), (Rows{{c.count_after}})) << c.name;
    }
    SetNight("state = 'Collecting', queue_drop_count = 0");
    EXPECT_TRUE(repository.AddQueueDrops(night, 2));
    EXPECT_FALSE(repository.AddQueueDrops(night, -2));
    EXPECT_EQ(NightRow("queue_drop_count"), (Rows{{"2"}}));
}

// A night can end without an update from Collecting or from Finalizing. Pending is refused,
// because such a night already has a promoted calibration that must be activated or cancelled.
TEST_F(NightsTest, FinalizingANightWithoutUpdate) {
    struct Case {
        const char* name;
        const char* state;
        int night_offset;
        double ended_at;
        RepositoryOperationResult expected;
        Rows row;  // state, final_reason, ended_at
    };
    const Case cases[] = {
        {"end time 0",
         "Collecting",
         0,
         0.0,
         {1, "invalid_finalize_without_update_request"},
         {{"Collecting", "", "0.0"}}},
        {"NaN end time",
         "Collecting",
         0,
         kNan,
         {1, "invalid_finalize_without_update_request"},
         {{"Collecting", "", "0.0"}}},
        {"negative night",
         "Collecting",
         -1000,
         5.0,
         {1, "invalid_finalize_without_update_request"},
         {{"Collecting", "", "0.0"}}},
        {"missing night",
         "Collecting",
         50,
         5.0,
         {2, "night_not_found"},
         {{"Collecting", "", "0.0"}}},
        {"pending", "Pending", 0, 5.0, {3, "night_not_open"}, {{"Pending", "", "0.0"}}},
        {"collecting",
         "Collecting",
         0,
         5.0,
         {0, ""},
         {{"FinalizedNoUpdate", "insufficient_candidates", "5.0"}}},
        {"finalizing",
         "Finalizing",
         0,
         6.0,
         {0, ""},
         {{"FinalizedNoUpdate", "insufficient_candidates", "6.0"}}},
    };
    for (const Case& c : cases) {
        // Clears reason and end time along with the state, so values written by an earlier
        // successful case cannot pass for those of the current one.
        SetNight(std::string("state = '") + c.state + "', final_reason = '', ended_at = 0");
        const RepositoryOperationResult result = repository.FinalizeWithoutUpdateDetailed(
            night + c.night_offset, "insufficient_candidates", c.ended_at);
        EXPECT_EQ(result.code, c.expected.code) << c.name;
        EXPECT_EQ(result.reason, c.expected.reason) << c.name;
        EXPECT_EQ(NightRow("state, final_reason, ended_at"), c.row) << c.name;
    }
    SetNight("state = 'Collecting'");
    // The reason is stored as given and may be empty, unlike the reason of a lineage invalidation.
    EXPECT_TRUE(repository.FinalizeWithoutUpdate(night, "", 7.0));
    EXPECT_EQ(NightRow("state, final_reason"), (Rows{{"FinalizedNoUpdate", ""}}));
}

// The detailed calls turn a database error into a code and a reason of their own instead of
// throwing. Losing the night table breaks all five of them.
TEST_F(NightsTest, DetailedWritesReportAFailingDatabaseAsPersistenceFailure) {
    // Read before the table is dropped, to compare with the state row after the failed
    // invalidation.
    const std::string incarnation =
        probe.Value("SELECT incarnation_id FROM camera_calibration_state");
    probe.Exec("DROP TABLE camera_auto_calibration_night");
    struct Case {
        const char* name;
        // Wraps calls with different signatures into one type; the lambdas refer to the fixture,
        // which outlives the table.
        std::function<RepositoryOperationResult()> call;
        const char* reason;
    };
    const Case cases[] = {
        {"finalizing", [&] { return repository.MarkNightFinalizingDetailed(night, 5.0, 0); },
         "finalization_persistence_failed"},
        {"drops", [&] { return repository.AddQueueDropsDetailed(night, 1); },
         "queue_drop_persistence_failed"},
        {"without update",
         [&] { return repository.FinalizeWithoutUpdateDetailed(night, "x", 5.0); },
         "finalize_without_update_persistence_failed"},
        {"report",
         [&] { return repository.RecordReportResultDetailed(night, "/r.png", "generated"); },
         "report_result_persistence_failed"},
        {"invalidation",
         [&] { return repository.InvalidateCameraLineage(7, "camera_replaced", 5.0, nullptr); },
         "camera_invalidation_persistence_failed"},
    };
    for (const Case& c : cases) {
        const RepositoryOperationResult result = c.call();
        EXPECT_EQ(result.code, RepositoryPersistenceFailed) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
    }
    // The failed invalidation rolled back: the state row is still there.
    EXPECT_EQ(probe.Value("SELECT incarnation_id FROM camera_calibration_state"), incarnation);
}

// A save passes through checks of the night, the expected base and fingerprint, and the guard. It
// either stores the candidate and counts it, or leaves both the candidate table and the counters
// alone.
TEST_F(NightsTest, GuardedCandidateSaves) {
    // Gives the night a base of 12, so that an expected 12 matches, 13 does not, and -1 leaves the
    // base unchecked. The loop resets state and counters but not this column.
    SetNight(
        "base_calibration_id = 12, processed_count = 4, qualified_count = 2, "
        "rejected_count = 2");
    // This night belongs to camera 8 and is closed as well, so it fails two checks at once. The
    // expected code is the one for a mismatch, not for the state, which fixes that ownership is
    // looked at first.
    const int other_night = OpenNight(SaveRoot(8));
    probe.Exec("UPDATE camera_auto_calibration_night SET state = 'Activated' WHERE id = " +
               std::to_string(other_night));
    const auto always = [] { return true; };
    const auto never = [] { return false; };
    // A guard that throws must count as a refusal, with the same code as one that returns false.
    const auto throwing = []() -> bool { throw std::runtime_error("guard"); };

    struct Case {
        const char* name;
        const char* state;
        std::function<void(CameraAutoCalibrationCandidate&)> change;
        int expected_base;
        std::string expected_fingerprint;
        // An empty function is a refusal too, so a caller who forgets the guard cannot store
        // anything.
        std::function<bool()> guard;
        // May be left empty, in contrast to the guard. If it throws, the save fails as a whole,
        // with no row and no change to the counters.
        std::function<void()> hook;
        std::int32_t code;
        Rows counters;  // processed, qualified, rejected afterwards
    };
    const Rows unchanged{{"4", "2", "2"}};
    const Case cases[] = {
        {"night of another camera, closed",
         "Collecting",
         [&](auto& row) { row.night_id = other_night; },
         -1,
         "",
         always,
         {},
         4,
         unchanged},
        {"missing night",
         "Collecting",
         [](auto& row) { row.night_id = 999; },
         -1,
         "",
         always,
         {},
         2,
         unchanged},
        {"pending night", "Pending", [](auto&) {}, -1, "", always, {}, 3, unchanged},
        {"other base calibration", "Collecting", [](auto&) {}, 13, "", always, {}, 4, unchanged},
        {"other root fingerprint",
         "Collecting",
         [](auto&) {},
         -1,
         "ffffffffffffffff",
         always,
         {},
         4,
         unchanged},
        {"guard says no", "Collecting", [](auto&) {}, 12, "", never, {}, 6, unchanged},
        {"no guard", "Collecting", [](auto&) {}, 12, "", {}, {}, 6, unchanged},
        {"guard throws", "Collecting", [](auto&) {}, 12, "", throwing, {}, 6, unchanged},
        {"hook throws", "Finalizing", [](auto&) {}, -1, "", always,
         [] { throw std::runtime_error("hook"); }, 5, unchanged},
        {"qualified, collecting",
         "Collecting",
         [](auto&) {},
         12,
         root.root_fingerprint,
         always,
         [] {},
         0,
         {{"5", "3", "2"}}},
        {"qualified, finalizing, base not checked",
         "Finalizing",
         [](auto&) {},
         -1,
         "",
         always,
         {},
         0,
         {{"5", "3", "2"}}},
    };
    for (const Case& c : cases) {
        SetNight(std::string("state = '") + c.state +
                 "', processed_count = 4, qualified_count = 2, rejected_count = 2");
        // Removes what an earlier case stored, so the count afterwards is 1 for a success and 0
        // for a refusal.
        probe.Exec("DELETE FROM camera_auto_calibration_candidate");
        CameraAutoCalibrationCandidate row = QualifiedRow(root, night);
        c.change(row);
        const CandidateSaveResult result = repository.SaveCandidateGuarded(
            row, c.expected_base, c.expected_fingerprint, c.guard, c.hook);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(Count("camera_auto_calibration_candidate"), c.code == 0 ? 1 : 0) << c.name;
        // The returned id must be that of the stored row; a refusal returns -1, so it cannot be
        // mistaken for a row.
        if (c.code == 0) {
            EXPECT_EQ(std::to_string(result.candidate_id),
                      probe.Value("SELECT id FROM camera_auto_calibration_candidate"))
                << c.name;
        } else {
            EXPECT_EQ(result.candidate_id, -1) << c.name;
        }
        // Checks the counters against the row: a qualified save takes processed from 4 to 5 and
        // qualified from 2 to 3, while rejected stays 2.
        EXPECT_EQ(NightRow("processed_count, qualified_count, rejected_count"), c.counters)
            << c.name;
    }
}

// These mistakes can be seen in the candidate itself, so they are refused before the repository's
// lock is needed and a bad request does not wait for other work.
TEST_F(NightsTest, InvalidCandidatesAreRefusedWithoutTakingTheLock) {
    struct Case {
        const char* name;
        std::function<void(CameraAutoCalibrationCandidate&)> change;
    };
    const Case cases[] = {
        {"negative night", [](auto& row) { row.night_id = -1; }},
        {"negative camera", [](auto& row) { row.camera_id = -1; }},
        {"qualified without details", [](auto& row) { row.details_json.clear(); }},
        {"qualified without solution", [](auto& row) { row.solution_json.clear(); }},
        {"unknown status", [](auto& row) { row.status = "Maybe"; }},
    };
    for (const Case& c : cases) {
        CameraAutoCalibrationCandidate row = QualifiedRow(root, night);
        c.change(row);
        // Declared outside the lambda so the outcome can still be examined after the helper
        // returns.
        CandidateSaveResult result;
        EXPECT_TRUE(ReturnsWithoutLocking([&] {
            result = repository.SaveCandidateGuarded(row, -1, "", [] { return true; }, {});
        })) << c.name;
        EXPECT_EQ(result.code, RepositoryInvalidRequest) << c.name;
        EXPECT_EQ(result.candidate_id, -1) << c.name;
    }
    EXPECT_EQ(Count("camera_auto_calibration_candidate"), 0);
}

// A rejected candidate keeps its reason and quality figures but loses solution and details, so it
// can never be read back as something to promote.
TEST_F(NightsTest, StoredCandidatesKeepOnlyWhatTheirStatusAllows) {
    namespace fs = std::filesystem;
    fs::create_directory(dir / "events");
    CameraAutoCalibrationCandidate rejected = RejectedRow();
    // A detour through ".." that names the same place. The image itself is never created, so the
    // path has to be cleaned up even when its file is missing.
    rejected.image_path = (dir / "events" / ".." / "events" / "e.png").string();
    rejected.id = 55;
    // Puts two counters at values normal use would not give: processed below zero, and rejected at
    // the 32-bit limit, where one more would overflow.
    SetNight("processed_count = -3, rejected_count = 2147483647");
    const int id = repository.SaveCandidate(rejected, -1, "");
    // The expected path starts from the canonical form of the directory, because a temporary
    // directory may itself be reached through a symbolic link.
    EXPECT_EQ(probe.Rows("SELECT id, status, reject_reason, solution_json, details_json, "
                         "image_path FROM camera_auto_calibration_candidate"),
              (Rows{{std::to_string(id), "Rejected", "too_few_stars", "", "",
                     (fs::canonical(dir.Path()) / "events" / "e.png").string()}}));
    EXPECT_EQ(probe.Value("SELECT quality_json FROM camera_auto_calibration_candidate"),
              rejected.quality_json);
    // A negative count restarts from 0; a full one stays full.
    EXPECT_EQ(NightRow("processed_count, qualified_count, rejected_count"),
              (Rows{{"0", "0", "2147483647"}}));
}

// The plain form has no code to return, so it throws: invalid_argument when the request is
// refused, runtime_error when the database fails. Neither type derives from the other, so each
// catch accepts just its own case.
TEST_F(NightsTest, PlainCandidateSavesThrowOnRefusal) {
    SetNight("state = 'Pending'");
    try {
        repository.SaveCandidate(QualifiedRow(root, night), -1, "");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "candidate finalization token changed");
    }
    // The night must be open again, or the save would be refused for its state before it reached
    // the dropped table.
    SetNight("state = 'Collecting'");
    probe.Exec("DROP TABLE camera_auto_calibration_candidate");
    try {
        repository.SaveCandidate(QualifiedRow(root, night), -1, "");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "candidate_persistence_failed");
    }
}

TEST_F(NightsTest, QualifiedCandidatesAreCappedOldestEventFirst) {
    probe.Exec("BEGIN");
    // Event times run downwards from 5000 to 901 while ids run upwards, so a list in insertion
    // order would come out the wrong way round.
    for (int i = 0; i < 4100; ++i)
        probe.Exec(
            "INSERT INTO camera_auto_calibration_candidate(night_id, camera_id, "
            "event_time, status) VALUES (" +
            std::to_string(night) + ", 7, " + std::to_string(5000 - i) + ", '" +
            (i == 4099 ? "Rejected" : "Qualified") + "')");
    probe.Exec("COMMIT");
    const std::vector<CameraAutoCalibrationCandidate> rows =
        repository.LoadQualifiedCandidates(night, 10000);
    // 4099 rows are Qualified and the requested limit is 10000, so the repository's cap of 4097
    // decides. The times kept are 902 to 4998; the two latest events, 4999 and 5000, are cut.
    ASSERT_EQ(rows.size(), 4097u);
    EXPECT_EQ(rows.front().event_time, 902.0);  // the Rejected one (901) is left out
    for (std::size_t i = 1; i < rows.size(); ++i)
        ASSERT_LT(rows[i - 1].event_time, rows[i].event_time);
    EXPECT_EQ(repository.LoadQualifiedCandidates(night, 3).size(), 3u);
    // A limit of 0 or a negative night gives an empty list, not an exception.
    EXPECT_TRUE(repository.LoadQualifiedCandidates(night, 0).empty());
    EXPECT_TRUE(repository.LoadQualifiedCandidates(-1, 10).empty());
}

// Lists the latest event first, the opposite of the qualified list above, and joins candidates to
// nights of the current incarnation.
TEST_F(NightsTest, ACamerasCandidatesAreThoseOfItsCurrentIncarnation) {
    const int first = repository.SaveCandidate(QualifiedRow(root, night, 1, 100.0), -1, "");
    const int second = repository.SaveCandidate(QualifiedRow(root, night, 2, 300.0), -1, "");
    // The same event time as the one before, so the order of the two depends on the id: the later
    // save comes first.
    const int tie = repository.SaveCandidate(QualifiedRow(root, night, 3, 300.0), -1, "");
    // An orphan without a night and a candidate of an older incarnation.
    probe.Exec(
        "INSERT INTO camera_auto_calibration_candidate(night_id, camera_id, event_time) "
        "VALUES (999, 7, 900)");
    // A night of the same camera under another incarnation. Its candidate at 800 and the orphan at
    // 900 are later than the real ones, so either would head the list if it were let in.
    probe.Exec(
        "INSERT INTO camera_auto_calibration_night(id, camera_id, camera_incarnation_id, "
        "night_key) VALUES (77, 7, 'older', 'k')");
    probe.Exec(
        "INSERT INTO camera_auto_calibration_candidate(night_id, camera_id, event_time) "
        "VALUES (77, 7, 800)");

    // Reduces the rows to their ids, which is enough to check both selection and order.
    const auto ids = [&](int limit) {
        std::vector<int> list;
        for (const auto& row : repository.LoadCandidatesForCamera(7, limit)) list.push_back(row.id);
        return list;
    };
    EXPECT_EQ(ids(1000), (std::vector<int>{tie, second, first}));
    // The limit is applied after sorting, so the two latest remain and the event at 100 drops out.
    EXPECT_EQ(ids(2), (std::vector<int>{tie, second}));
    EXPECT_TRUE(ids(0).empty());
    EXPECT_TRUE(repository.LoadCandidatesForCamera(-1, 10).empty());
    EXPECT_TRUE(repository.LoadCandidatesForCamera(9, 10).empty());
}
