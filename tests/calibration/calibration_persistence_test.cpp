// Saving and loading a calibration through the database and the repository,
// and the session file's export and import.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "astrometry/diduvu_calibration_workflow.h"
#include "calibration_fixture.h"
#include "storage/calibration_store.h"
#include "ui/calibration/diduvu_persistence.h"

namespace calibration_test {
namespace {

// Binary mode on both helpers keeps every byte as it is on disk, which the byte comparisons below
// depend on. A file that can't be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the caller can import it at once. An existing file is truncated first.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Adds nothing to the scene. It gives these tests their suite name and ImportTest a base to
// extend.
class PersistenceTest : public CalibrationScene {};

// Checks a save in the places it writes to, then loads the new row into an empty session, so
// nothing that was still in memory can stand in for stored data.
TEST_F(PersistenceTest, SaveStoresRowStarsMatchesAndLoadBringsThemBack) {
    DidUvuState session;
    FillSession(session, image_path);
    CalibrationStore store;
    // Starts out non-empty so that the later comparison with "" proves that a successful save
    // clears the text, and doesn't merely leave it alone.
    std::string error = "stale";
    ASSERT_TRUE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), &error))
        << error;
    EXPECT_EQ(error, "");
    const std::vector<CameraCalibration> rows = db->GetCalibrations(camera_id);
    ASSERT_EQ(rows.size(), 1u);
    // The column is in degrees while the session works in radians: 0.5 * 180 / pi =
    // 28.64788975654116.
    EXPECT_DOUBLE_EQ(rows[0].roll_deg, 28.64788975654116);
    EXPECT_EQ(rows[0].model, "pointing_only");
    EXPECT_EQ(rows[0].source_kind, "manual");
    EXPECT_EQ(db->GetCalibrationStars(rows[0].id).size(), 3u);
    // Saving does more than insert a row. It also enables calibration on the camera, makes the new
    // row the active one and puts an entry in the store; all three have to agree on the row's id.
    EXPECT_TRUE(cfg.cameras[0].calibEnabled);
    EXPECT_EQ(cfg.cameras[0].activeCalibrationId, rows[0].id);
    ASSERT_TRUE(store.Get(camera_id));
    EXPECT_EQ(store.Get(camera_id)->calibration_id, rows[0].id);

    DidUvuState loaded;
    ASSERT_TRUE(LoadDidUvuCalibration(loaded, rows[0].id, &error)) << error;
    // Back in radians. The small tolerance leaves room for rounding on the way through storage.
    EXPECT_NEAR(loaded.solution.pointing.roll_rad, 0.5, 1e-12);
    EXPECT_TRUE(loaded.solution.converged);
    EXPECT_TRUE(loaded.has_initial_guess);
    EXPECT_EQ(loaded.width, kWidth);
    // The counter follows the highest id, 9 + 1, and not the number of stars, which would give 4
    // and hand out an id that is already taken.
    EXPECT_EQ(loaded.next_obs_id, 10);  // ids 3, 9, 4
    ASSERT_EQ(loaded.matches.size(), 3u);
    ASSERT_EQ(loaded.residuals.size(), 3u);
    EXPECT_DOUBLE_EQ(loaded.residuals[1].angular_err_arcsec, 360.0);
    EXPECT_DOUBLE_EQ(loaded.observations[0].mag, 99.0);
}

// Compares the stored text itself. Parsing it first would hide a change of member order or
// spacing.
TEST_F(PersistenceTest, StoredParameterTextOfAPointingOnlySolutionHasTheFourMembersInOrder) {
    DidUvuState session;
    FillSession(session, image_path);
    CalibrationStore store;
    ASSERT_TRUE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), nullptr));
    const std::string text = db->GetCalibrations(camera_id)[0].params_json;
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // "begins with" and anything else is npos.
    EXPECT_EQ(text.rfind("{\"distortion\":{", 0), 0u) << text;
    // The leading brace closes the distortion object, so this one search proves that the other
    // three members follow it directly, in alphabetical order and without spaces.
    EXPECT_NE(text.find("},\"distortion_params\":[],\"distortion_type\":0,\"pointing\":{"),
              std::string::npos)
        << text;
}

// A second save adds a row and leaves the first in place. The row listed first must be the
// camera's active one, so code going by the list and code going by activeCalibrationId see the
// same calibration.
TEST_F(PersistenceTest, SavingTwiceStoresTwoCalibrations) {
    DidUvuState session;
    FillSession(session, image_path);
    CalibrationStore store;
    ASSERT_TRUE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), nullptr));
    ASSERT_TRUE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), nullptr));
    const auto rows = db->GetCalibrations(camera_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(cfg.cameras[0].activeCalibrationId, rows[0].id);
}

// Each case starts from a session that would save and spoils one thing, so the error text shows
// which check refused it. No row and no store entry may be left behind.
TEST_F(PersistenceTest, SaveRefusesBeforeWritingAnything) {
    struct Case {
        const char* name;
        // Takes the session and the camera, because a size mismatch can be caused from either
        // side. The lambdas capture nothing, which is what lets them convert to plain function
        // pointers.
        void (*change)(DidUvuState&, CamCfg&);
        const char* error;
    };
    const Case cases[] = {
        {"not converged", [](DidUvuState& s, CamCfg&) { s.solution.converged = false; },
         "no converged solution"},
        {"no width", [](DidUvuState& s, CamCfg&) { s.width = 0; },
         "invalid calibration image dimensions"},
        {"three matches, two residuals", [](DidUvuState& s, CamCfg&) { s.residuals.pop_back(); },
         "residual count does not match matches"},
        {"camera of another size",
         [](DidUvuState&, CamCfg& c) {
             // Here the session stays valid and the camera is what changes, so this is the case
             // that makes restoring the camera necessary.
             c.width = 1280;
             c.height = 720;
         },
         "calibration image dimensions do not match camera"},
        {"NaN rms", [](DidUvuState& s, CamCfg&) { s.solution.rms_px = std::nan(""); },
         "invalid calibration solution"},
        {"no scale at all",
         [](DidUvuState& s, CamCfg&) {
             // All three scales have to go. With only scale_x at zero the save succeeds, as the
             // test after this one shows.
             s.solution.pointing.scale_x = s.solution.pointing.scale_y = 0.0;
             s.solution.pointing.f_scale_px_per_deg = 0.0;
         },
         "invalid calibration solution"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DidUvuState session;
        FillSession(session, image_path);
        CamCfg& camera = cfg.cameras[0];
        // The cases share one camera entry. Without this copy the 1280 x 720 size would still be
        // set for the two cases that follow it, and they could fail for the wrong reason.
        const CamCfg kept = camera;
        c.change(session, camera);
        CalibrationStore store;
        std::string error;
        EXPECT_FALSE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), &error));
        EXPECT_EQ(error, c.error);
        // The database is shared by all the cases too, so a row written by one of them would make
        // the later ones fail here as well.
        EXPECT_TRUE(db->GetCalibrations(camera_id).empty());
        EXPECT_FALSE(store.Get(camera_id));
        camera = kept;
    }
    DidUvuState session;
    FillSession(session, image_path);
    CalibrationStore store;
    std::string error;
    // Past the loop the session is valid again, and what is wrong is the surroundings: an id that
    // belongs to no camera, no store, then no database.
    EXPECT_FALSE(SaveDidUvuCalibration(session, camera_id + 100, &store, repository.get(), &error));
    EXPECT_EQ(error, "camera not found");
    EXPECT_FALSE(SaveDidUvuCalibration(session, camera_id, nullptr, repository.get(), &error));
    EXPECT_EQ(error, "calibration persistence is unavailable");
    // This second pointer keeps the database alive while db is empty. The repository is still
    // passed in, so the refusal depends on db itself, which is put back afterwards.
    const auto kept_db = db;
    db.reset();
    EXPECT_FALSE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), &error));
    EXPECT_EQ(error, "no database");
    db = kept_db;
}

// The counterpart of the "no scale at all" refusal: one usable scale is enough. Only the success
// of the save is checked, not the value that is filled in.
TEST_F(PersistenceTest, ScaleXZeroBesideAPositiveScaleYIsFilledInAndSaves) {
    DidUvuState session;
    FillSession(session, image_path);
    session.solution.pointing.scale_x = 0.0;
    CalibrationStore store;
    std::string error;
    EXPECT_TRUE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), &error))
        << error;
}

// With the parameter text gone, the load has to rebuild the pointing from the row's columns. The
// roll must come out as the stored 0.5 rad whatever the target session held before.
TEST_F(PersistenceTest, LoadResetsTheSessionPointingSoNoStalePositionAngleSurvives) {
    DidUvuState session;
    FillSession(session, image_path);
    CalibrationStore store;
    ASSERT_TRUE(SaveDidUvuCalibration(session, camera_id, &store, repository.get(), nullptr));
    CameraCalibration row = db->GetCalibrations(camera_id)[0];
    row.params_json.clear();  // a row of the older kind: columns only
    // The row keeps its id, so the load below finds this reduced version of it.
    db->storage.update(row);
    DidUvuState loaded;
    loaded.solution.pointing.pos_angle_ref_rad = 2.0;  // left by an earlier session
    ASSERT_TRUE(LoadDidUvuCalibration(loaded, row.id, nullptr));
    EXPECT_NEAR(loaded.solution.pointing.roll_rad, 0.5, 1e-9);
}

// The two values checked at the end would show a load that resets or fills the session before it
// knows that the row exists.
TEST_F(PersistenceTest, LoadOfAMissingRowFailsAndChangesNothing) {
    DidUvuState loaded;
    loaded.solution.rms_px = 4.5;
    std::string error;
    EXPECT_FALSE(LoadDidUvuCalibration(loaded, 12345, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(loaded.solution.rms_px, 4.5);
    EXPECT_FALSE(loaded.has_initial_guess);
}

// Importing an export and exporting it again must give the same bytes. That covers every member
// the file holds, including those without a check of their own, but not a member that export
// leaves out.
TEST_F(PersistenceTest, ExportThenImportThenExportIsByteIdentical) {
    AddRuntimeCamera();
    DidUvuState session;
    FillSession(session, image_path);
    session.catalog = GetBsc5Catalog();
    // A match on a star the session's list lacks: export takes it from the
    // catalogue, once.
    const CatalogStar& extra = session.catalog.data[5];
    session.observations.push_back(
        ImageStarObs{11, 1, 2, 1, 2, 5, 6, 2, 9, true, false, 0.5f, 4.0});
    session.matches.push_back(StarMatch{11, extra.id, 1.0, 0, 0});
    // A second match on the same star, this time from observation 3. Matches may share a star,
    // while the file's star list may not repeat one.
    session.matches.push_back(StarMatch{3, extra.id, 1.0, 0, 0});
    // Residuals belong to matches by position, and export refuses unequal counts, so each added
    // match needs one. Eight different numbers make a swapped member or a shifted entry visible.
    session.residuals.push_back(ResidualSample{1, 2, 3, 4});
    session.residuals.push_back(ResidualSample{5, 6, 7, 8});
    session.next_obs_id = 12;
    const std::string first = dir.File("first.json");
    std::string error;
    ASSERT_TRUE(ExportDidUvuCalibration(session, first, &error)) << error;
    const nlohmann::json document = nlohmann::json::parse(ReadFile(first));
    // Three stars of the session plus the extra one, although two matches name it. A repeated
    // entry would be refused on import as a duplicate catalog star id.
    EXPECT_EQ(document["catalog_stars"].size(), 4u);
    EXPECT_EQ(document["session_meta"]["camera_id"], camera_id);
    EXPECT_EQ(ReadFile(first).back(), '\n');

    DidUvuState imported;
    // A deliberately wrong index. Import looks up the camera by the id in the file and must
    // replace the 5 with that camera's position, 0.
    imported.camera_index = 5;
    ASSERT_TRUE(ImportDidUvuCalibration(imported, first, &error)) << error;
    EXPECT_EQ(imported.camera_index, 0);
    EXPECT_EQ(imported.observations.size(), 4u);
    EXPECT_EQ(imported.matches.size(), 5u);
    EXPECT_EQ(imported.matches[0].residual_px, 0.0);
    EXPECT_DOUBLE_EQ(imported.residuals[4].angular_err_arcsec, 8.0);
    EXPECT_EQ(imported.next_obs_id, 12);
    // A fresh state has this flag unset, as the refusal test further down confirms, so it is the
    // import that raises it.
    EXPECT_TRUE(imported.texture_dirty);
    EXPECT_TRUE(imported.fit_view);
    const std::string second = dir.File("second.json");
    ASSERT_TRUE(ExportDidUvuCalibration(imported, second, &error)) << error;
    EXPECT_EQ(ReadFile(first), ReadFile(second));
}

// The page's guess and catalogue values at the edges of what they can hold
// and beyond (a value that came in by some other way than the inputs, which
// keep theirs inside): every session exports and imports again, with the
// values the page keeps.
TEST_F(PersistenceTest, ExportThenImportSucceedsAtTheEdgesOfEveryInput) {
    // Each case names only the member it is about, and the rest keep these values. An empty
    // `imported` therefore means that the odd value was replaced by its default, 90 for the field
    // of view or 40 for the cone.
    struct Values {
        double fov_horiz_deg = 90.0;
        double az_deg = 0.0;
        double el_deg = 45.0;
        float max_catalog_mag = 6.5f;
        double fov_radius_deg = 40.0;
    };
    // JSON has no way to write this as a number, so export has to put something else in the file.
    const double nan = std::nan("");
    struct Case {
        const char* name;
        Values set;
        Values imported;
    };
    // Values are corrected in three ways. Sizes, elevations and magnitudes are clamped: 400
    // becomes 360, 91 becomes 90. Azimuths wrap into a turn that includes 0 but not 360: 400 - 360
    // = 40 and -10 + 360 = 350. A zero or NaN size falls back to its default. The hair below 0 is
    // the trap: -1e-14 + 360 rounds to exactly 360.0 in a double, which lies outside the turn, so
    // it has to become 0.
    const Case cases[] = {
        {"the defaults", {}, {}},
        {"a field of view of the whole horizon",
         {.fov_horiz_deg = 360.0},
         {.fov_horiz_deg = 360.0}},
        {"a field of view beyond it", {.fov_horiz_deg = 400.0}, {.fov_horiz_deg = 360.0}},
        {"a tiny field of view", {.fov_horiz_deg = 1e-9}, {.fov_horiz_deg = 1e-9}},
        {"a field of view of 0", {.fov_horiz_deg = 0.0}, {}},
        {"a field of view that is not a number", {.fov_horiz_deg = nan}, {}},
        {"azimuth 400", {.az_deg = 400.0}, {.az_deg = 40.0}},
        {"azimuth 360", {.az_deg = 360.0}, {.az_deg = 0.0}},
        {"azimuth -10", {.az_deg = -10.0}, {.az_deg = 350.0}},
        {"azimuth a hair below 0", {.az_deg = -1e-14}, {.az_deg = 0.0}},
        {"azimuth just below 360", {.az_deg = 359.999}, {.az_deg = 359.999}},
        {"the zenith", {.el_deg = 90.0}, {.el_deg = 90.0}},
        {"beyond the zenith", {.el_deg = 91.0}, {.el_deg = 90.0}},
        {"the nadir", {.el_deg = -90.0}, {.el_deg = -90.0}},
        {"below the nadir", {.el_deg = -100.0}, {.el_deg = -90.0}},
        {"magnitudes far beyond any star's",
         {.max_catalog_mag = 40.0f},
         {.max_catalog_mag = 30.0f}},
        {"magnitudes far above any star's",
         {.max_catalog_mag = -40.0f},
         {.max_catalog_mag = -30.0f}},
        {"a cone over the whole sky", {.fov_radius_deg = 180.0}, {.fov_radius_deg = 180.0}},
        {"a cone beyond it", {.fov_radius_deg = 200.0}, {.fov_radius_deg = 180.0}},
        {"a cone of 0", {.fov_radius_deg = 0.0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DidUvuState session;
        FillSession(session, image_path);
        session.fov_horiz_deg = c.set.fov_horiz_deg;
        session.az_deg = c.set.az_deg;
        session.el_deg = c.set.el_deg;
        session.max_catalog_mag = c.set.max_catalog_mag;
        session.fov_radius_deg = c.set.fov_radius_deg;
        const std::string path = dir.File("edge.json");
        std::string error;
        ASSERT_TRUE(ExportDidUvuCalibration(session, path, &error)) << error;
        DidUvuState imported;
        if (!ImportDidUvuCalibration(imported, path, &error)) {
            // A failed import is recorded and the loop moves on, so one bad value doesn't hide the
            // results of the cases after it.
            ADD_FAILURE() << error;
            continue;
        }
        // Exact equality is intended: a value that needs no correction, such as 1e-9 or 359.999,
        // must survive being written as text and read back without losing a bit.
        EXPECT_EQ(imported.fov_horiz_deg, c.imported.fov_horiz_deg);
        EXPECT_EQ(imported.az_deg, c.imported.az_deg);
        EXPECT_EQ(imported.el_deg, c.imported.el_deg);
        EXPECT_EQ(imported.max_catalog_mag, c.imported.max_catalog_mag);
        EXPECT_EQ(imported.fov_radius_deg, c.imported.fov_radius_deg);
    }

    // The station's extremes travel in the context.
    DidUvuState session;
    FillSession(session, image_path);
    // The south pole and the 180th meridian, the lowest latitude and longitude there are. Import
    // refuses a latitude beyond the pole, so its limit has to include the pole itself, even after
    // the conversion to radians.
    ApplyDidUvuObservationTime(1710000000.0, -90.0, -180.0, session, session.proj_ctx);
    const std::string path = dir.File("pole.json");
    std::string error;
    ASSERT_TRUE(ExportDidUvuCalibration(session, path, &error)) << error;
    DidUvuState imported;
    ASSERT_TRUE(ImportDidUvuCalibration(imported, path, &error)) << error;
    EXPECT_EQ(imported.proj_ctx.lat_rad, session.proj_ctx.lat_rad);
    EXPECT_EQ(imported.proj_ctx.lon_rad, session.proj_ctx.lon_rad);
}

// Each case breaks one thing in a session that would export. Besides the message, the test makes
// sure that no file appears.
TEST_F(PersistenceTest, ExportRefusals) {
    struct Case {
        const char* name;
        void (*change)(DidUvuState&);
        const char* error;
    };
    // The star id -5 is neither in the session's list nor in the catalogue. A star missing from
    // the list alone would be fetched from the catalogue, as the round trip above shows.
    const Case cases[] = {
        {"no source", [](DidUvuState& s) { s.source.clear(); }, "no image source"},
        {"live capture", [](DidUvuState& s) { s.src_type = CalibImageInfo::Source::Live; },
         "debug session export only supports file sources"},
        {"no size", [](DidUvuState& s) { s.height = 0; }, "invalid image size"},
        {"residual count", [](DidUvuState& s) { s.residuals.pop_back(); },
         "residual count does not match matches"},
        {"unknown observation", [](DidUvuState& s) { s.matches[0].obs_id = 99; },
         "match references missing observation"},
        {"unknown star", [](DidUvuState& s) { s.matches[0].cat_id = -5; },
         "match references missing catalog star"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DidUvuState session;
        FillSession(session, image_path);
        c.change(session);
        // A file name per case, so the check for existence below can't be upset by a file from
        // another case.
        const std::string path = dir.File(std::string(c.name) + ".json");
        std::string error;
        EXPECT_FALSE(ExportDidUvuCalibration(session, path, &error));
        EXPECT_EQ(error, c.error);
        // Merely opening the file for writing would create it, so this holds only if all the
        // checks come before the open.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(PersistenceTest, ExportReportsWriteFailuresAndTextThatIsNotUtf8) {
    DidUvuState session;
    FillSession(session, image_path);
    std::string error;
    // A folder can't be opened as a file for writing, which makes the open itself fail.
    EXPECT_FALSE(ExportDidUvuCalibration(session, dir.PathString(), &error));
    EXPECT_EQ(error, "open failed");
    // This Linux device opens normally but fails every write as if the disk were full, so it
    // reaches the error path behind a successful open. Systems without it skip the check.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(ExportDidUvuCalibration(session, "/dev/full", &error));
        EXPECT_EQ(error, "write failed");
    }
    const std::string path = dir.File("kept.json");
    WriteFile(path, "previous content");
    // The byte 0xFF never occurs in UTF-8. The text has to be built completely before the target
    // is opened, otherwise the failure would leave the earlier file truncated.
    session.catalog_stars[0].name = "bad\xff";
    EXPECT_FALSE(ExportDidUvuCalibration(session, path, &error));
    EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(path), "previous content");
}

// The exported file with one edit, imported.
class ImportTest : public PersistenceTest {
  protected:
    // The base runs first because the session is filled from the scene's image_path. If the export
    // fails, the assertion ends SetUp and GoogleTest doesn't run the test body.
    void SetUp() override {
        PersistenceTest::SetUp();
        DidUvuState session;
        FillSession(session, image_path);
        ASSERT_TRUE(ExportDidUvuCalibration(session, path, nullptr));
        document = nlohmann::json::parse(ReadFile(path));
    }
    // Replaces the exported file with the edited document, so every import goes through a real
    // file and the full parser.
    bool Import(const nlohmann::json& edited, DidUvuState& state, std::string& error) {
        WriteFile(path, edited.dump(2));
        return ImportDidUvuCalibration(state, path, &error);
    }
    // Initialised while the fixture is being constructed, before SetUp runs, so dir must already
    // be usable by then.
    std::string path = dir.File("session.json");
    // The unedited, valid session. GoogleTest builds a new fixture for each test, so a test may
    // edit it in place; tests that loop over cases copy it instead.
    nlohmann::json document;
};

TEST_F(ImportTest, RefusalsLeaveTheStateUntouched) {
    // In English: the old-format JSON is incomplete, lacks image_info/proj_ctx/catalog_stars, and
    // the debug session can't be restored. It is expected for version 1 and for a file that has
    // observations but no kind.
    const std::string older =
        "旧格式 JSON 不完整，缺少 image_info/proj_ctx/catalog_stars，无法恢复调试会话";
    struct Case {
        const char* name;
        void (*edit)(nlohmann::json&);
        std::string error;
    };
    // Import is stricter than export: an elevation of 91 is exported as 90 but refused here. The
    // numbers sit past definite limits. 1e308 fits a double but not a float; a latitude of 2 rad
    // exceeds pi / 2, about 1.571; 2^63 is one more than a signed 64-bit integer holds; 1e10 is
    // beyond 32 bits. A width of 2^40 would become 0 if cut to 32 bits, and 3.5 must not be
    // rounded into a valid size or id.
    const Case cases[] = {
        {"root array", [](nlohmann::json& j) { j = nlohmann::json::array(); }, "invalid JSON root"},
        {"version 1", [](nlohmann::json& j) { j["version"] = 1; }, older},
        {"version 3", [](nlohmann::json& j) { j["version"] = 3; }, "unsupported JSON version"},
        {"other kind", [](nlohmann::json& j) { j["kind"] = "other"; }, "unsupported JSON kind"},
        {"no kind, observations", [](nlohmann::json& j) { j.erase("kind"); }, older},
        {"no kind at all",
         [](nlohmann::json& j) {
             // With observations and matches gone too, nothing marks the file as one of the older
             // format, so the plain message is expected instead of the one in the case before.
             j.erase("kind");
             j.erase("observations");
             j.erase("matches");
         },
         "missing kind"},
        {"empty source", [](nlohmann::json& j) { j["image_info"]["source"] = ""; },
         "image_info.source is empty"},
        {"bad source type", [](nlohmann::json& j) { j["image_info"]["src_type"] = "File"; },
         "invalid image_info.src_type"},
        {"live source", [](nlohmann::json& j) { j["image_info"]["src_type"] = "live"; },
         "only file image sessions can be imported"},
        {"no width", [](nlohmann::json& j) { j["image_info"]["width"] = 0; },
         "invalid image dimensions"},
        {"other size", [](nlohmann::json& j) { j["image_info"]["width"] = 1920; },
         "image dimensions do not match JSON"},
        {"image is a folder", [](nlohmann::json& j) { j["image_info"]["source"] = "/tmp"; },
         "image file not found or unreadable"},
        {"duplicate observation",
         [](nlohmann::json& j) { j["observations"][1]["id"] = j["observations"][0]["id"]; },
         "duplicate observation id"},
        {"duplicate star",
         [](nlohmann::json& j) { j["catalog_stars"][1]["id"] = j["catalog_stars"][0]["id"]; },
         "duplicate catalog star id"},
        {"no catalogue stars",
         [](nlohmann::json& j) { j["catalog_stars"] = nlohmann::json::array(); },
         "missing catalog_stars"},
        {"unknown observation", [](nlohmann::json& j) { j["matches"][0]["obs_id"] = 999; },
         "match references unknown observation"},
        {"unknown star", [](nlohmann::json& j) { j["matches"][0]["cat_id"] = 999; },
         "match references unknown catalog star"},
        {"residuals object", [](nlohmann::json& j) { j["residuals"] = nlohmann::json::object(); },
         "residuals must be an array"},
        {"two residuals", [](nlohmann::json& j) { j["residuals"].erase(0); },
         "residual count does not match matches"},
        {"camera id text", [](nlohmann::json& j) { j["session_meta"]["camera_id"] = "seven"; },
         "session JSON invalid: "},
        {"no session meta", [](nlohmann::json& j) { j.erase("session_meta"); },
         "session JSON invalid: "},
        // Values no session can hold, each named.
        {"negative field of view",
         [](nlohmann::json& j) { j["initial_guess"]["fov_horiz_deg"] = -5; },
         "invalid initial_guess.fov_horiz_deg: -5"},
        {"endless field of view",
         [](nlohmann::json& j) { j["initial_guess"]["fov_horiz_deg"] = 1e308; },
         "invalid initial_guess.fov_horiz_deg: 1e+308"},
        {"catalogue radius 0",
         [](nlohmann::json& j) { j["catalog_settings"]["fov_radius_deg"] = 0; },
         "invalid catalog_settings.fov_radius_deg: 0"},
        {"faintest magnitude beyond a float",
         [](nlohmann::json& j) { j["catalog_settings"]["max_catalog_mag"] = 1e308; },
         "invalid catalog_settings.max_catalog_mag: 1e+308"},
        {"elevation above the zenith", [](nlohmann::json& j) { j["initial_guess"]["el_deg"] = 91; },
         "invalid initial_guess.el_deg: 91"},
        {"image time 1e300", [](nlohmann::json& j) { j["image_info"]["timestamp_unix"] = 1e300; },
         "invalid image_info.timestamp_unix: 1e+300"},
        {"guess time before 1970",
         [](nlohmann::json& j) { j["initial_guess"]["obs_time_unix"] = -1; },
         "invalid initial_guess.obs_time_unix: -1"},
        {"latitude beyond the pole", [](nlohmann::json& j) { j["proj_ctx"]["lat_rad"] = 2; },
         "invalid proj_ctx.lat_rad: 2"},
        {"negative Julian date", [](nlohmann::json& j) { j["proj_ctx"]["jd"] = -1; },
         "invalid proj_ctx.jd: -1"},
        {"star declination beyond the pole",
         [](nlohmann::json& j) { j["catalog_stars"][0]["dec_rad"] = 1e10; },
         "invalid catalog_stars.dec_rad: 10000000000.0"},
        {"observation id 3.5", [](nlohmann::json& j) { j["observations"][0]["id"] = 3.5; },
         "invalid observations.id: 3.5"},
        {"observation id -1", [](nlohmann::json& j) { j["observations"][0]["id"] = -1; },
         "invalid observations.id: -1"},
        {"star id 2^63",
         [](nlohmann::json& j) { j["catalog_stars"][0]["id"] = std::uint64_t{1} << 63; },
         "invalid catalog_stars.id: 9223372036854775808"},
        {"match of star -1", [](nlohmann::json& j) { j["matches"][0]["cat_id"] = -1; },
         "invalid matches.cat_id: -1"},
        {"camera id 2^62",
         [](nlohmann::json& j) { j["session_meta"]["camera_id"] = std::int64_t{1} << 62; },
         "invalid session_meta.camera_id: 4611686018427387904"},
        {"counter beyond 32 bits",
         [](nlohmann::json& j) { j["session_meta"]["next_obs_id"] = 1e10; },
         "invalid session_meta.next_obs_id: 10000000000.0"},
        {"width 2^40", [](nlohmann::json& j) { j["image_info"]["width"] = std::int64_t{1} << 40; },
         "invalid image dimensions"},
        {"width 3.5", [](nlohmann::json& j) { j["image_info"]["width"] = 3.5; },
         "invalid image dimensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so the edits don't add up.
        nlohmann::json edited = document;
        c.edit(edited);
        DidUvuState state;
        // A marker value. Some refusals, such as those about residuals, concern the last parts of
        // a session; if import wrote into the state as it went along, this value or the source
        // would have changed by then.
        state.max_catalog_mag = 3.0f;
        std::string error;
        EXPECT_FALSE(Import(edited, state, error));
        // Compares only the beginning, because "session JSON invalid: " is followed by details
        // that the test doesn't pin down.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        EXPECT_TRUE(state.source.empty());
        EXPECT_EQ(state.max_catalog_mag, 3.0f);
        EXPECT_FALSE(state.texture_dirty);
    }
}

// Files of older versions hold azimuths as they were typed: each names a
// direction, which the import wraps into the page's turn.
TEST_F(ImportTest, AnAzimuthOutsideATurnIsWrappedIntoIt) {
    const struct {
        double written, imported;
    } cases[] = {{400.0, 40.0}, {-10.0, 350.0}, {-360.0, 0.0}, {1080.5, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // The azimuth is put into the file by hand because export already wraps it, which would
        // leave the import's own wrapping untested. For example, 1080.5 is three turns and 0.5
        // degrees.
        nlohmann::json edited = document;
        edited["initial_guess"]["az_deg"] = c.written;
        DidUvuState state;
        std::string error;
        ASSERT_TRUE(Import(edited, state, error)) << error;
        EXPECT_EQ(state.az_deg, c.imported);
    }
}

// A file far larger than a session is refused before it is read: the same
// session padded beyond the limit, which would import otherwise.
TEST_F(ImportTest, AFileLargerThanASessionIsRefusedBeforeItIsRead) {
    DidUvuState state;
    std::string error;
    // Proves that the unpadded document imports, so the refusal below can only be due to the size.
    ASSERT_TRUE(Import(document, state, error)) << error;
    const std::string padded = dir.File("padded.json");
    const std::string text = document.dump(2);
    // Trailing spaces are valid JSON, so the file would still parse. Its size is exactly one byte
    // over the limit. The subtraction is unsigned and needs the text to be shorter than the limit.
    WriteFile(padded, text + std::string(kMaxSessionFileBytes + 1 - text.size(), ' '));
    DidUvuState untouched;
    EXPECT_FALSE(ImportDidUvuCalibration(untouched, padded, &error));
    EXPECT_EQ(error, "session file too large: " + std::to_string(kMaxSessionFileBytes + 1) +
                         " bytes, at most " + std::to_string(kMaxSessionFileBytes));
    EXPECT_TRUE(untouched.source.empty());

    // Nor is a session path that is no plain file opened: a FIFO would block.
    const std::string fifo = dir.File("session.fifo");
    // Mode 0600 lets the owner open it, so permissions aren't what stops the import. Nobody writes
    // to the FIFO, so opening it for reading would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ImportDidUvuCalibration(untouched, fifo, &error));
    EXPECT_EQ(error, "open failed");
}

// The same hazard one step later: the session file is an ordinary one, but the picture path inside
// it names a FIFO. The message is the one a folder gets.
TEST_F(ImportTest, ImageThatIsAFifoIsNotOpened) {
    const std::string fifo = dir.File("image.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    document["image_info"]["source"] = fifo;
    DidUvuState state;
    std::string error;
    EXPECT_FALSE(Import(document, state, error));
    EXPECT_EQ(error, "image file not found or unreadable");
}

TEST_F(ImportTest, CountersNeverReuseAnId) {
    struct Case {
        const char* name;
        nlohmann::json next_obs_id;  // null: member absent
        nlohmann::json next_match_id;
        int expected_obs;
        int expected_match;
    };
    // The observation ids are 3, 9 and 4, so that counter is the larger of the file's value and
    // 10: 2 gives 10, 50 stays 50. The match counter has other rules: 0 becomes 4, one more than
    // the three matches, an absent member gives 1, and a positive value is kept, even 2.
    const Case cases[] = {
        {"zero", 0, 0, 10, 4},
        {"absent", nullptr, nullptr, 10, 1},
        {"below the ids", 2, 7, 10, 7},
        {"above the ids", 50, 2, 50, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json edited = document;
        // The exported document already has both counters. They are removed first so that a null
        // in the table really leaves the member out.
        edited["session_meta"].erase("next_obs_id");
        edited["session_meta"].erase("next_match_id");
        if (!c.next_obs_id.is_null()) edited["session_meta"]["next_obs_id"] = c.next_obs_id;
        if (!c.next_match_id.is_null()) edited["session_meta"]["next_match_id"] = c.next_match_id;
        DidUvuState state;
        std::string error;
        ASSERT_TRUE(Import(edited, state, error)) << error;
        EXPECT_EQ(state.next_obs_id, c.expected_obs);
        EXPECT_EQ(state.next_match_id, c.expected_match);
    }
}

// An empty star list is fine when nothing refers to it. The same list is refused above as "missing
// catalog_stars", where the observations and matches are still there.
TEST_F(ImportTest, EmptyListsAndAnUnknownCameraImport) {
    document["observations"] = nlohmann::json::array();
    document["catalog_stars"] = nlohmann::json::array();
    document["matches"] = nlohmann::json::array();
    document["residuals"] = nlohmann::json::array();
    document["session_meta"]["camera_id"] = 4242;
    DidUvuState state;
    // No camera has the id 4242, so the index already in the state must stay as it is. With a
    // known id the import replaces it, as the round trip shows.
    state.camera_index = 3;
    std::string error;
    ASSERT_TRUE(Import(document, state, error)) << error;
    EXPECT_EQ(state.camera_index, 3);
    EXPECT_EQ(state.next_obs_id, 10);  // kept from the file, above every (absent) id
}

}  // namespace
}  // namespace calibration_test
