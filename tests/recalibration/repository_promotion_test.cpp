// Promotion of a finalizing night's qualified candidate to the camera's
// pending calibration, with every refusal, and the report outcome of a night.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "repository_fixture.h"

using namespace recal_test;
using nlohmann::json;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A camera with its manual root, a finalizing night and two qualified
// candidates of it, plus a qualified candidate of another night.
class PromotionScene : public RepositoryScene {
  public:
    PromotionScene() {
        root = SaveRoot(7);
        night = OpenNight(root);
        candidate = repository.SaveCandidate(QualifiedRow(root, night), -1, "");
        sibling =
            repository.SaveCandidate(QualifiedRow(root, night, 43, kEventTime + 60.0), -1, "");
        other_night = OpenNight(root, "2024-03-11");
        stranger = repository.SaveCandidate(QualifiedRow(root, other_night, 44), -1, "");
        EXPECT_EQ(repository.MarkNightFinalizingDetailed(night, kEventTime + 7200.0, 0).code,
                  RepositoryDone);
    }

    PromotionResult Promote(const std::unordered_map<int, int>& clusters = {}) {
        return repository.PromoteCandidateToPendingDetailed(night, candidate, root.calibration_id,
                                                            root.root_fingerprint, clusters);
    }

    json StoredJson(const char* column) {
        return json::parse(probe.Value(
            std::string("SELECT ") + column +
            " FROM camera_auto_calibration_candidate WHERE id = " + std::to_string(candidate)));
    }
    void StoreJson(const char* column, const json& value) {
        probe.ExecWithText(std::string("UPDATE camera_auto_calibration_candidate SET ") + column +
                               " = ?1 WHERE id = " + std::to_string(candidate),
                           value.dump());
    }
    void EditSolution(const std::function<void(json&)>& edit) {
        json document = StoredJson("solution_json");
        edit(document);
        StoreJson("solution_json", document);
    }
    void EditDetails(const std::function<void(json&)>& edit) {
        json document = StoredJson("details_json");
        edit(document);
        StoreJson("details_json", document);
    }

    // What a refused promotion must leave as it was.
    Rows Untouched() {
        return probe.Rows(
            "SELECT (SELECT COUNT(*) FROM cameraCalibration), (SELECT COUNT(*) FROM "
            "cameraCalibrationStar), (SELECT group_concat(cluster_id) FROM "
            "camera_auto_calibration_candidate), (SELECT pending_calibration_id FROM "
            "camera_calibration_state), (SELECT state FROM camera_auto_calibration_night WHERE "
            "id = " +
            std::to_string(night) + ")");
    }

    CalibrationSnapshot root;
    int night = -1;
    int other_night = -1;
    int candidate = -1;
    int sibling = -1;
    int stranger = -1;
};

class PromotionTest : public ::testing::Test, public PromotionScene {};

}  // namespace

TEST_F(PromotionTest, APromotedCandidateBecomesThePendingCalibration) {
    probe.Exec(
        "UPDATE camera_auto_calibration_night SET final_reason = 'x', report_path = "
        "'/old.png', report_status = 'generated' WHERE id = " +
        std::to_string(night));
    const PromotionResult result = Promote({{candidate, 0}, {sibling, 1}});
    ASSERT_EQ(result.code, RepositoryDone) << result.reason;
    EXPECT_EQ(result.reason, "");
    const std::string id = std::to_string(result.calibration_id);
    EXPECT_EQ(result.calibration_id, root.calibration_id + 1);

    const json solution = StoredJson("solution_json");
    EXPECT_EQ(probe.Rows("SELECT camera_id, model, rms_px, center_ra, center_dec, roll_deg, "
                         "scale_x, scale_y, ref_time, inliers, total, auto_generated, "
                         "parent_calibration_id, root_fingerprint, source_kind, source_event_id, "
                         "image_width, image_height, photom_valid, mag_lev, length(created_at) "
                         "FROM cameraCalibration WHERE id = " +
                         id),
              (Rows{{"7",
                     "radial3",
                     "0.5",
                     "1.251",
                     "0.625",
                     "28.6478897565412",
                     "61.5",
                     "61.25",
                     "1710100000.5",
                     "3",
                     "3",
                     "1",
                     std::to_string(root.calibration_id),
                     root.root_fingerprint,
                     "event_stack",
                     "42",
                     "1280",
                     "720",
                     "1",
                     "7.5",
                     "19"}}));
    const CameraCalibration row = db.GetCalibrationById(result.calibration_id);
    EXPECT_EQ(row.params_json, solution["solution"].dump());
    EXPECT_EQ(row.quality_json, probe.Value("SELECT quality_json FROM "
                                            "camera_auto_calibration_candidate WHERE id = " +
                                            std::to_string(candidate)));
    EXPECT_EQ(row.source_image_path, CanonicalReportPathString(dir.File("event.png")));
    EXPECT_EQ(row.roll_deg, 0.5 * 180.0 / 3.141592653589793);

    EXPECT_EQ(
        probe.Rows("SELECT obs_id, x, y, raw_x, raw_y, flux, fwhm, snr, manual, locked, "
                   "quality FROM cameraCalibrationStar WHERE calibration_id = " +
                   id + " ORDER BY id"),
        (Rows{
            {"1", "100.0", "50.0", "100.5", "49.5", "1000.0", "2.5", "21.0", "0", "0", "0.5"},
            {"2", "200.0", "100.0", "200.5", "99.5", "2000.0", "2.5", "22.0", "0", "0", "0.5"},
            {"3", "300.0", "150.0", "300.5", "149.5", "3000.0", "2.5", "23.0", "0", "0", "0.5"}}));
    EXPECT_EQ(probe.Rows("SELECT obs_id, catalog_id, weight, residual_dx, residual_dy, "
                         "residual_px, residual_arcsec FROM cameraCalibrationMatch WHERE "
                         "calibration_id = " +
                         id + " ORDER BY id"),
              (Rows{{"1", "1001", "1.0", "0.25", "-0.25", "0.5", "30.0"},
                    {"2", "1002", "1.0", "0.5", "-0.25", "0.5", "30.0"},
                    {"3", "1003", "1.0", "0.75", "-0.25", "0.5", "30.0"}}));
    EXPECT_EQ(probe.Rows("SELECT active_calibration_id, previous_calibration_id, "
                         "pending_calibration_id FROM camera_calibration_state"),
              (Rows{{std::to_string(root.calibration_id), "-1", id}}));
    EXPECT_EQ(probe.Rows("SELECT state, selected_candidate_id, promoted_calibration_id, "
                         "final_reason, report_path, report_status FROM "
                         "camera_auto_calibration_night WHERE id = " +
                         std::to_string(night)),
              (Rows{{"Pending", std::to_string(candidate), id, "", "", ""}}));
    EXPECT_EQ(
        probe.Rows("SELECT id, cluster_id FROM camera_auto_calibration_candidate ORDER BY id"),
        (Rows{{std::to_string(candidate), "0"},
              {std::to_string(sibling), "1"},
              {std::to_string(stranger), "-1"}}));
}

TEST_F(PromotionTest, WithoutExpectationsOrClustersNothingElseIsChecked) {
    const PromotionResult result =
        repository.PromoteCandidateToPendingDetailed(night, candidate, -1, "", {});
    EXPECT_EQ(result.code, RepositoryDone) << result.reason;
    EXPECT_EQ(probe.Value("SELECT group_concat(cluster_id) FROM camera_auto_calibration_candidate"),
              "-1,-1,-1");
    std::string error = "left over";
    EXPECT_EQ(repository.PromoteCandidateToPending(night, candidate, &error, -1, "", {}), -1);
    EXPECT_EQ(error, "night_not_finalizing");
}

TEST(Promotion, RefusalsNameTheirReasonAndWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(PromotionScene&)> prepare;
        std::function<PromotionResult(PromotionScene&)> promote;
        std::int32_t code;
        const char* reason;
    };
    const auto plain = [](PromotionScene& s) { return s.Promote(); };
    const auto nothing = [](PromotionScene&) {};
    const auto set_night = [](const char* sql) {
        return [sql](PromotionScene& s) {
            s.probe.Exec(std::string("UPDATE camera_auto_calibration_night SET ") + sql +
                         " WHERE id = " + std::to_string(s.night));
        };
    };
    const auto set_candidate = [](const char* sql) {
        return [sql](PromotionScene& s) {
            s.probe.Exec(std::string("UPDATE camera_auto_calibration_candidate SET ") + sql +
                         " WHERE id = " + std::to_string(s.candidate));
        };
    };
    const auto set_state = [](const char* sql) {
        return [sql](PromotionScene& s) {
            s.probe.Exec(std::string("UPDATE camera_calibration_state SET ") + sql);
        };
    };
    const auto solution = [](std::function<void(json&)> edit) {
        return [edit](PromotionScene& s) { s.EditSolution(edit); };
    };
    const auto details = [](std::function<void(json&)> edit) {
        return [edit](PromotionScene& s) { s.EditDetails(edit); };
    };
    const auto with_clusters =
        [](std::function<std::unordered_map<int, int>(PromotionScene&)> map) {
            return [map](PromotionScene& s) { return s.Promote(map(s)); };
        };

    const Case cases[] = {
        {"negative night", nothing,
         [](PromotionScene& s) {
             return s.repository.PromoteCandidateToPendingDetailed(-1, s.candidate, -1, "", {});
         },
         1, "invalid_promotion_request"},
        {"negative candidate", nothing,
         [](PromotionScene& s) {
             return s.repository.PromoteCandidateToPendingDetailed(s.night, -1, -1, "", {});
         },
         1, "invalid_promotion_request"},
        {"missing night", nothing,
         [](PromotionScene& s) {
             return s.repository.PromoteCandidateToPendingDetailed(s.night + 100, s.candidate, -1,
                                                                   "", {});
         },
         2, "night_not_found"},
        {"collecting night", set_night("state = 'Collecting'"), plain, 3, "night_not_finalizing"},
        {"another base calibration", nothing,
         [](PromotionScene& s) {
             return s.repository.PromoteCandidateToPendingDetailed(
                 s.night, s.candidate, s.root.calibration_id + 1, "", {});
         },
         4, "finalization_token_changed"},
        {"another root fingerprint", nothing,
         [](PromotionScene& s) {
             return s.repository.PromoteCandidateToPendingDetailed(s.night, s.candidate, -1,
                                                                   "ffffffffffffffff", {});
         },
         4, "finalization_token_changed"},
        {"missing candidate", nothing,
         [](PromotionScene& s) {
             return s.repository.PromoteCandidateToPendingDetailed(s.night, 999, -1, "", {});
         },
         2, "candidate_not_found"},
        {"rejected candidate", set_candidate("status = 'Rejected'"), plain, 3,
         "candidate_not_qualified"},
        {"candidate of another night", nothing,
         [](PromotionScene& s) {
             return s.repository.PromoteCandidateToPendingDetailed(s.night, s.stranger, -1, "", {});
         },
         3, "candidate_not_qualified"},
        {"a pending calibration exists", set_state("pending_calibration_id = 5"), plain, 4,
         "calibration_state_changed"},
        {"another active calibration", set_state("active_calibration_id = 99"), plain, 4,
         "calibration_state_changed"},
        {"solution is not JSON", set_candidate("solution_json = '{'"), plain, 1,
         "invalid_candidate_payload"},
        {"solution without root fingerprint",
         solution([](json& j) { j.erase("root_fingerprint"); }), plain, 1,
         "invalid_candidate_payload"},
        {"solution with an empty root fingerprint",
         solution([](json& j) { j["root_fingerprint"] = ""; }), plain, 1,
         "invalid_candidate_payload"},
        {"distortion type 6", solution([](json& j) { j["solution"]["distortion"]["type"] = 6; }),
         plain, 1, "invalid_candidate_payload"},
        {"distortion not canonical",
         solution([](json& j) { j["solution"]["distortion"]["params_rev_x"].push_back(0.5); }),
         plain, 1, "invalid_candidate_payload"},
        {"solution without converged", solution([](json& j) { j["solution"].erase("converged"); }),
         plain, 1, "invalid_candidate_payload"},
        {"photom_valid as a number", solution([](json& j) { j["solution"]["photom_valid"] = 1; }),
         plain, 1, "invalid_candidate_payload"},
        {"details are not JSON", set_candidate("details_json = 'x'"), plain, 1,
         "invalid_candidate_payload"},
        {"match names a missing observation",
         details([](json& j) { j["matches"][0]["obs_id"] = 9; }), plain, 1,
         "invalid_candidate_payload"},
        {"two observations with one id", details([](json& j) { j["observations"][1]["id"] = 1; }),
         plain, 1, "invalid_candidate_payload"},
        {"observations not an array", details([](json& j) { j["observations"] = json::object(); }),
         plain, 1, "invalid_candidate_payload"},
        {"match without residual", details([](json& j) { j["matches"][0].erase("residual_px"); }),
         plain, 1, "invalid_candidate_payload"},
        {"reference time is not the event time",
         solution([](json& j) { j["solution"]["pointing"]["ref_time_unix"] = kEventTime + 1e-6; }),
         plain, 1, "solver_invariant_violation"},
        {"scale differs in the last bit", solution([](json& j) {
             j["solution"]["pointing"]["scale_x"] = std::nextafter(61.5, 100.0);
         }),
         plain, 1, "solver_invariant_violation"},
        {"photometry differs", solution([](json& j) { j["solution"]["mag_lev"] = 7.0; }), plain, 1,
         "solver_invariant_violation"},
        {"not converged", solution([](json& j) { j["solution"]["converged"] = false; }), plain, 1,
         "solver_invariant_violation"},
        {"fitted on another image size", set_candidate("image_width = 1920"), plain, 1,
         "solver_invariant_violation"},
        {"solution of another lineage",
         solution([](json& j) { j["root_fingerprint"] = "ffffffffffffffff"; }), plain, 1,
         "solver_invariant_violation"},
        {"base calibration without root",
         [](PromotionScene& s) {
             s.probe.Exec("UPDATE cameraCalibration SET root_fingerprint = ''");
         },
         plain, 1, "solver_invariant_violation"},
        {"clusters without the promoted candidate", nothing, with_clusters([](PromotionScene& s) {
             return std::unordered_map<int, int>{{s.sibling, 0}};
         }),
         1, "invalid_cluster_assignment"},
        {"negative cluster", nothing, with_clusters([](PromotionScene& s) {
             return std::unordered_map<int, int>{{s.candidate, -1}};
         }),
         1, "invalid_cluster_assignment"},
        {"cluster member of another night", nothing, with_clusters([](PromotionScene& s) {
             return std::unordered_map<int, int>{{s.candidate, 0}, {s.stranger, 0}};
         }),
         1, "invalid_cluster_assignment"},
        {"rejected cluster member",
         [](PromotionScene& s) {
             s.probe.Exec(
                 "UPDATE camera_auto_calibration_candidate SET status = 'Rejected' "
                 "WHERE id = " +
                 std::to_string(s.sibling));
         },
         with_clusters([](PromotionScene& s) {
             return std::unordered_map<int, int>{{s.candidate, 0}, {s.sibling, 0}};
         }),
         1, "invalid_cluster_assignment"},
        {"star rows cannot be written",
         [](PromotionScene& s) { s.probe.Exec("DROP TABLE cameraCalibrationMatch"); },
         with_clusters([](PromotionScene& s) {
             return std::unordered_map<int, int>{{s.candidate, 4}};
         }),
         5, "promotion_persistence_failed"},
    };
    for (const Case& c : cases) {
        PromotionScene scene;
        c.prepare(scene);
        const Rows before = scene.Untouched();
        const PromotionResult result = c.promote(scene);
        EXPECT_EQ(result.code, c.code) << c.name;
        EXPECT_EQ(result.reason, c.reason) << c.name;
        EXPECT_EQ(result.calibration_id, -1) << c.name;
        EXPECT_EQ(scene.Untouched(), before) << c.name;
    }
}

TEST_F(PromotionTest, OptionalDetailKeysTakeTheirDefaults) {
    EditDetails([](json& j) {
        for (json& obs : j["observations"]) {
            obs.erase("manual");
            obs.erase("locked");
            obs.erase("quality");
        }
        j["observations"][0]["locked"] = true;
        j["observations"][1]["quality"] = 0.25;
        j["observations"][2]["id"] = 3.9;  // integers are truncated
        for (json& match : j["matches"]) match.erase("weight");
    });
    const PromotionResult result = Promote();
    ASSERT_EQ(result.code, RepositoryDone) << result.reason;
    const std::string id = std::to_string(result.calibration_id);
    EXPECT_EQ(probe.Rows("SELECT obs_id, manual, locked, quality FROM cameraCalibrationStar "
                         "WHERE calibration_id = " +
                         id + " ORDER BY id"),
              (Rows{{"1", "0", "1", "0.0"}, {"2", "0", "0", "0.25"}, {"3", "0", "0", "0.0"}}));
    EXPECT_EQ(probe.Value("SELECT group_concat(weight) FROM cameraCalibrationMatch WHERE "
                          "calibration_id = " +
                          id),
              "1.0,1.0,1.0");
}

TEST(Promotion, TheModelIsNamedByTheDistortionType) {
    struct Case {
        int type;
        const char* model;
    };
    for (const Case& c :
         {Case{0, "pointing_only"}, Case{3, "poly3+radial"}, Case{5, "poly3+radial5"}}) {
        RepositoryScene scene;
        PlateCalibSolution solution = RootSolution();
        solution.distortion = DistortionModel{};
        solution.distortion.type = c.type;
        NormalizeDistortionModel(solution.distortion, kWidth / 2.0, kHeight / 2.0);
        CamCfg camera = Camera(7);
        scene.repository.EnsureCameraRow(camera);
        CalibrationSnapshot root;
        ASSERT_TRUE(scene.repository.SaveManualRoot(camera, CalibrationRow(7, solution),
                                                    Snapshot(7, solution), {}, {}, &root, nullptr));
        const int night = scene.OpenNight(root);
        const int candidate =
            scene.repository.SaveCandidate(scene.QualifiedRow(root, night), -1, "");
        scene.repository.MarkNightFinalizing(night, kEventTime + 1.0, 0);
        const PromotionResult result =
            scene.repository.PromoteCandidateToPendingDetailed(night, candidate, -1, "", {});
        ASSERT_EQ(result.code, RepositoryDone) << c.type << " " << result.reason;
        EXPECT_EQ(scene.db.GetCalibrationById(result.calibration_id).model, c.model) << c.type;
    }
}

TEST_F(PromotionTest, ReportOutcomesAreStoredOnANightInAnyState) {
    struct Case {
        const char* name;
        int night_offset;
        const char* path;
        const char* status;
        RepositoryOperationResult expected;
    };
    const Case cases[] = {
        {"generated without path", 0, "", "generated", {1, "invalid_report_result"}},
        {"failed with a path",
         0,
         "/r.png",
         "report_generation_failed",
         {1, "invalid_report_result"}},
        {"unknown status", 0, "/r.png", "done", {1, "invalid_report_result"}},
        {"negative night", -1000, "/r.png", "generated", {1, "invalid_report_result"}},
        {"missing night", 100, "/r.png", "generated", {2, "night_not_found"}},
        {"generated", 0, "/r.png", "generated", {0, ""}},
        {"failed", 0, "", "report_generation_failed", {0, ""}},
    };
    for (const Case& c : cases) {
        probe.Exec(
            "UPDATE camera_auto_calibration_night SET state = 'Activated', report_path = "
            "'before', report_status = 'before'");
        const RepositoryOperationResult result =
            repository.RecordReportResultDetailed(night + c.night_offset, c.path, c.status);
        EXPECT_EQ(result.code, c.expected.code) << c.name;
        EXPECT_EQ(result.reason, c.expected.reason) << c.name;
        const Rows stored = probe.Rows(
            "SELECT report_path, report_status FROM "
            "camera_auto_calibration_night WHERE id = " +
            std::to_string(night));
        const Rows expected =
            c.expected.code == 0 ? Rows{{c.path, c.status}} : Rows{{"before", "before"}};
        EXPECT_EQ(stored, expected) << c.name;
    }
    EXPECT_TRUE(repository.RecordReportResult(night, "/s.png", "generated"));
    EXPECT_FALSE(repository.RecordReportResult(night, "", "generated"));
}
