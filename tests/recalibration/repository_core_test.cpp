// The repository's loads, camera rows, calibration-state rows with their
// incarnations, and the canonical form of stored paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>

#include "repository_fixture.h"

using namespace recal_test;

namespace {

// regex_match has to cover the whole string, so exactly 32 lower-case hex digits pass; an empty
// id, capitals or dashes do not.
bool IsIncarnationId(const std::string& id) {
    return std::regex_match(id, std::regex("[0-9a-f]{32}"));
}

using CoreTest = RepositoryTest;

}  // namespace

TEST_F(CoreTest, LoadsOfAbsentRowsNameWhatIsMissing) {
    struct Case {
        const char* name;
        // Each load returns a different optional type; reducing them to a bool lets one table hold
        // them all.
        std::function<bool(std::string*)> load;  // true when a row came back
        const char* error;
    };
    const Case cases[] = {
        {"camera", [&](std::string* e) { return repository.LoadCamera(9, e).has_value(); },
         "camera_not_found"},
        {"calibration",
         [&](std::string* e) { return repository.LoadCalibration(9, e).has_value(); },
         "calibration_not_found"},
        {"candidate", [&](std::string* e) { return repository.LoadCandidate(9, e).has_value(); },
         "candidate_not_found"},
        // An absent state row is not an error.
        {"state", [&](std::string* e) { return repository.LoadCalibrationState(9, e).has_value(); },
         ""},
    };
    for (const Case& c : cases) {
        // The old text shows that a load always sets the error. For the state row the expected
        // result is an empty string, which a load that left the argument alone would fail.
        std::string error = "left over";
        EXPECT_FALSE(c.load(&error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // The error pointer is optional; without it the load must still report the missing row.
        EXPECT_FALSE(c.load(nullptr)) << c.name;
    }
}

TEST_F(CoreTest, LoadsReturnStoredRowsAndStorageFailuresAsText) {
    // Writes the camera row, its root calibration and the state row that makes this root the
    // active one.
    const CalibrationSnapshot root = SaveRoot(7);
    std::string error = "left over";
    const std::optional<CameraCalibration> row =
        repository.LoadCalibration(root.calibration_id, &error);
    ASSERT_TRUE(row);
    EXPECT_EQ(error, "");
    EXPECT_EQ(row->camera_id, 7);
    EXPECT_EQ(row->root_fingerprint, root.root_fingerprint);
    const std::optional<CameraCalibrationState> state = repository.LoadCalibrationState(7, &error);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->active_calibration_id, root.calibration_id);

    // The table is dropped through the probe's own connection, so the next load fails inside
    // SQLite. That failure must leave a text, unlike a missing state row, which leaves the error
    // empty.
    probe.Exec("DROP TABLE camera_calibration_state");
    EXPECT_FALSE(repository.LoadCalibrationState(7, &error));
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
}

TEST_F(CoreTest, EnsureCameraRowStoresTheCameraUnderItsOwnIdNormalised) {
    CamCfg camera = Camera(7);
    // JSON options are stored with sorted keys and no spaces, so this becomes {"a":2,"b":1}. Text
    // that does not parse is stored as an empty object, and the capacity of -4 rises to the floor
    // of 1.
    camera.camera_plugin_options = R"({ "b": 1, "a": 2 })";
    camera.detector_options = "not json";
    camera.autoRecalibrationQueueCapacity = -4;
    repository.EnsureCameraRow(camera);
    EXPECT_EQ(probe.Rows("SELECT id, name, camera_plugin_options, detector_options FROM camera"),
              (std::vector<std::vector<std::string>>{{"7", "cam7", R"({"a":2,"b":1})", "{}"}}));
    EXPECT_EQ(probe.Value("SELECT autoRecalibrationQueueCapacity FROM camera"), "1");

    // The database would have given the next camera id 8; it keeps its own.
    repository.EnsureCameraRow(Camera(3));
    EXPECT_EQ(probe.Rows("SELECT id FROM camera ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"3"}, {"7"}}));
}

// The call only inserts and never updates. The stored exposure of 10.0 comes from the first call,
// which left that setting at its default.
TEST_F(CoreTest, EnsureCameraRowLeavesAnExistingRowAlone) {
    repository.EnsureCameraRow(Camera(7));
    CamCfg changed = Camera(7);
    changed.name = "renamed";
    changed.exposureMs = 99.0;
    repository.EnsureCameraRow(changed);
    EXPECT_EQ(probe.Rows("SELECT id, name, exposureMs FROM camera"),
              (std::vector<std::vector<std::string>>{{"7", "cam7", "10.0"}}));
}

// The exceptions are caught by hand so that their text can be checked as well as their type. The
// two counts at the end show that neither call left a row behind.
TEST_F(CoreTest, NegativeCameraIdsAreRefusedBeforeTheDatabase) {
    try {
        repository.EnsureCameraRow(Camera(-1));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "camera_id must be non-negative");
    }
    try {
        repository.EnsureCalibrationState(-1, -1, "");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "camera_id must be non-negative");
    }
    EXPECT_EQ(Count("camera"), 0);
    EXPECT_EQ(Count("camera_calibration_state"), 0);
}

TEST_F(CoreTest, EnsureCalibrationStateCreatesOneRowWithANewIncarnation) {
    // An id of -1 means that there is no active calibration yet, and the empty text that there is
    // no root fingerprint.
    const CameraCalibrationState first = repository.EnsureCalibrationState(3, -1, "");
    EXPECT_EQ(first.camera_id, 3);
    EXPECT_EQ(first.active_calibration_id, -1);
    EXPECT_EQ(first.previous_calibration_id, -1);
    EXPECT_EQ(first.pending_calibration_id, -1);
    EXPECT_EQ(first.root_fingerprint, "");
    EXPECT_TRUE(IsIncarnationId(first.incarnation_id)) << first.incarnation_id;
    EXPECT_TRUE(
        std::regex_match(first.updated_at, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
        << first.updated_at;

    // Later calls find the row; their arguments are ignored.
    const CameraCalibrationState again =
        repository.EnsureCalibrationState(3, 12, "0123456789abcdef");
    EXPECT_EQ(again.incarnation_id, first.incarnation_id);
    EXPECT_EQ(again.active_calibration_id, -1);
    EXPECT_EQ(again.root_fingerprint, "");

    // These are the arguments that were just ignored for camera 3. Camera 4 has no row yet, so
    // here they are stored, and the camera gets an incarnation of its own.
    const CameraCalibrationState other =
        repository.EnsureCalibrationState(4, 12, "0123456789abcdef");
    EXPECT_EQ(other.active_calibration_id, 12);
    EXPECT_EQ(other.root_fingerprint, "0123456789abcdef");
    EXPECT_TRUE(IsIncarnationId(other.incarnation_id));
    EXPECT_NE(other.incarnation_id, first.incarnation_id);
}

TEST_F(CoreTest, AnEmptyIncarnationIsRepairedWithOnlyThatCamerasNights) {
    // The insert names no incarnation, which leaves the row in the state that the repair looks
    // for.
    probe.Exec(
        "INSERT INTO camera_calibration_state(camera_id, active_calibration_id) VALUES (3, 5)");
    // Only night 1 meets both conditions, camera 3 and an empty incarnation. Night 2 already
    // belongs to an older incarnation and night 3 to another camera, so both must come through
    // unchanged.
    probe.Exec(
        "INSERT INTO camera_auto_calibration_night(id, camera_id, camera_incarnation_id, "
        "night_key) VALUES (1, 3, '', '2024-01-01'), (2, 3, 'older', '2024-01-02'), "
        "(3, 4, '', '2024-01-01')");
    const CameraCalibrationState repaired = repository.EnsureCalibrationState(3, -1, "");
    EXPECT_TRUE(IsIncarnationId(repaired.incarnation_id));
    // The repair fills in the incarnation and nothing else: the row keeps calibration 5, although
    // the call passed -1.
    EXPECT_EQ(repaired.active_calibration_id, 5);
    EXPECT_EQ(probe.Value("SELECT incarnation_id FROM camera_calibration_state"),
              repaired.incarnation_id);
    // Night 1 must carry the same new id as the state row, or it would no longer belong to the
    // camera's current incarnation.
    EXPECT_EQ(probe.Rows("SELECT id, camera_incarnation_id FROM camera_auto_calibration_night "
                         "ORDER BY id"),
              (std::vector<std::vector<std::string>>{
                  {"1", repaired.incarnation_id}, {"2", "older"}, {"3", ""}}));
}

TEST_F(CoreTest, CanonicalPathsResolveLinksAndDotsOfTheExistingPart) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "real" / "events");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The temporary folder may itself lie behind a link, so the expected paths are built from the
    // resolved folder and not from `dir`.
    const fs::path real = fs::canonical(dir / "real");
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // None of the three files exists, so only the leading part of each path can be resolved on
    // disk. For link/none/c.png that part is link, which becomes real, and none/c.png is appended
    // as it stands. In the second case "events/.." cancels out, leaving real/b.png.
    const Case cases[] = {
        {"file not yet written", (dir / "link" / "events" / "a.png").string(),
         (real / "events" / "a.png").string()},
        {"dot and dot-dot parts", (dir / "link" / "." / "events" / ".." / "b.png").string(),
         (real / "b.png").string()},
        {"missing folder", (dir / "link" / "none" / "c.png").string(),
         (real / "none" / "c.png").string()},
    };
    for (const Case& c : cases) EXPECT_EQ(CanonicalReportPathString(c.input), c.expected) << c.name;
}
