// The astrometry report of a promoted candidate: its input as built from the
// stored row, and how its outcome is recorded.

#include <gtest/gtest.h>

#include <string>

#include "service_fixture.h"

using namespace recal_test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Each test starts from one qualified candidate that is saved and loaded back, so the report code
// is given what the database returns and not the row as first composed. The tests reach the
// service's implementation through Access and call it directly, without running a night up to a
// promotion. Two of them check the input builder, first on an intact row and then on rows it must
// refuse. The last runs the whole report step and compares the night's row, the published status
// and the newest status line after each outcome.
class ServiceReport : public ServiceTest {
  protected:
    void SetUp() override {
        root = AddCamera(1);
        night = OpenNight(root, kFirstKey, kFirstNight);
        CameraAutoCalibrationCandidate row = QualifiedRow(root, night, 42, kFirstNight + 60.0);
        // Set before the save, so the path makes the trip through the database; both output paths
        // expected below are this one with ".png" replaced.
        row.image_path = "/data/cam1/20240101_000000_1_7.png";
        const int id = repository.SaveCandidate(row, root.calibration_id, root.root_fingerprint);
        std::string error;
        candidate = *repository.LoadCandidate(id, &error);
        StartService();
    }

    // Night and fingerprint stay those of the fixture, so a test provokes a mismatch by changing
    // the row alone.
    bool Build(const CameraAutoCalibrationCandidate& row, AstrometryReportInput* input,
               std::string* error) {
        return Access::Impl(*service).BuildReportInput(row, night, root.root_fingerprint, input,
                                                       error);
    }

    CalibrationSnapshot root;
    int night = -1;
    CameraAutoCalibrationCandidate candidate;
};

TEST_F(ServiceReport, BuildsTheInputFromTheStoredRow) {
    AstrometryReportInput input;
    // Starts non-empty so that the check for "" proves a successful build clears the text.
    std::string error = "unset";
    ASSERT_TRUE(Build(candidate, &input, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(input.event_image_path, "/data/cam1/20240101_000000_1_7.png");
    EXPECT_EQ(input.output_image_path, "/data/cam1/20240101_000000_1_7.astrometry.png");
    EXPECT_EQ(input.output_json_path, "/data/cam1/20240101_000000_1_7.astrometry.json");
    // The identity joins a versioned prefix, the night, the candidate and the root fingerprint
    // with colons: night 1 and candidate 2 would give "event-recalibration-v1:1:2:" and then the
    // fingerprint.
    EXPECT_EQ(input.report_identity, "event-recalibration-v1:" + std::to_string(night) + ":" +
                                         std::to_string(candidate.id) + ":" +
                                         root.root_fingerprint);
    EXPECT_EQ(input.image_width, kWidth);
    EXPECT_EQ(input.image_height, kHeight);
    EXPECT_EQ(input.event_time, kFirstNight + 60.0);
    EXPECT_EQ(input.station.longitude, StationCfg().longitude);
    ASSERT_EQ(input.observations.size(), 3u);
    EXPECT_TRUE(input.observations[0].manual);
    EXPECT_FALSE(input.observations[0].locked);
    EXPECT_EQ(input.observations[0].mag, 99.0);
    EXPECT_EQ(input.observations[0].peak, 0.0);  // not stored
    EXPECT_EQ(input.observations[0].quality, 0.5f);
    ASSERT_EQ(input.catalog_stars.size(), 3u);
    EXPECT_EQ(input.catalog_stars[1].name, "HR 1002");
    EXPECT_EQ(input.catalog_stars[1].color, 0xFFEEDDu);
    ASSERT_EQ(input.matches.size(), 3u);
    ASSERT_EQ(input.residuals.size(), 3u);
    EXPECT_EQ(input.matches[2].cat_id, 1003);
    EXPECT_EQ(input.residuals[2].dx, 0.75);
    // Residuals run parallel to the matches: entry 2 of both describes the same pair, and its two
    // error values equal the stored ones exactly.
    EXPECT_EQ(input.residuals[2].radial_err_px, input.matches[2].residual_px);
    EXPECT_EQ(input.residuals[2].angular_err_arcsec, input.matches[2].residual_arcsec);
    EXPECT_EQ(input.solution.pointing.ref_time_unix, kFirstNight + 60.0);
}

TEST_F(ServiceReport, RefusesRowsThatDoNotFitOrCannotBeRead) {
    struct Case {
        const char* name;
        std::function<void(CameraAutoCalibrationCandidate&)> spoil;
        const char* error;
    };
    // Changes the first occurrence only, so one incomplete entry among three must be enough to
    // refuse the row. A failed ASSERT_NE leaves just this lambda; the case then still runs, with
    // its text unchanged.
    const auto replace = [](std::string& text, const std::string& from, const std::string& to) {
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    // Fields that disagree with the request give a mismatch, stored text that cannot be used gives
    // invalid. The renamed keys leave the JSON well formed, so those refusals must come from the
    // missing field. "{" breaks the syntax, while "[]" parses but is an array.
    const Case cases[] = {
        {"another night", [](auto& r) { r.night_id += 1; }, "report_input_mismatch"},
        {"no image path", [](auto& r) { r.image_path.clear(); }, "report_input_mismatch"},
        {"no image size", [](auto& r) { r.image_width = 0; }, "report_input_mismatch"},
        {"not stored", [](auto& r) { r.id = -1; }, "report_input_mismatch"},
        {"observation without snr",
         [&](auto& r) { replace(r.details_json, "\"snr\":", "\"snr_\":"); },
         "report_input_invalid"},
        {"match without residual_dy",
         [&](auto& r) { replace(r.details_json, "\"residual_dy\":", "\"residual_y\":"); },
         "report_input_invalid"},
        {"details not JSON", [](auto& r) { r.details_json = "{"; }, "report_input_invalid"},
        {"solution not JSON", [](auto& r) { r.solution_json = "[]"; }, "report_input_invalid"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        CameraAutoCalibrationCandidate row = candidate;
        c.spoil(row);
        AstrometryReportInput input;
        std::string error;
        EXPECT_FALSE(Build(row, &input, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // The intact candidate is refused too when the root fingerprint is empty. This bypasses Build,
    // which always passes the stored one.
    AstrometryReportInput input;
    std::string error;
    EXPECT_FALSE(Access::Impl(*service).BuildReportInput(candidate, night, "", &input, &error));
    EXPECT_EQ(error, "report_input_mismatch");
}

TEST_F(ServiceReport, RecordsEachOutcomeOnTheNightAndInTheStatus) {
    struct Case {
        const char* name;
        bool generator_ok;
        bool row_ok;
        const char* path;
        const char* status;
        const char* log_reason;
    };
    // The generated case comes first on purpose of the check: the failure after it must empty the
    // path already stored on the same night, not merely leave it unset.
    const Case cases[] = {
        {"generated", true, true, "/data/cam1/20240101_000000_1_7.astrometry.json", "generated",
         "report_generated"},
        {"generator refuses", false, true, "", "report_generation_failed",
         "report_generation_failed"},
        {"unreadable row", true, false, "", "report_generation_failed", "report_generation_failed"},
    };
    auto& impl = Access::Impl(*service);
    OpenFirstNight(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        report_ok = c.generator_ok;
        CameraAutoCalibrationCandidate row = candidate;
        // Valid JSON without any of the expected entries, so the step fails while building the
        // input.
        if (!c.row_ok) row.details_json = "{}";
        impl.GenerateSelectedReportBestEffort(1, night, row, root.root_fingerprint);
        EXPECT_EQ(probe.Rows("SELECT report_path, report_status FROM "
                             "camera_auto_calibration_night WHERE id = " +
                             std::to_string(night)),
                  (Rows{{c.path, c.status}}));
        EXPECT_EQ(service->GetStatus(1).report_status, c.status);
        EXPECT_NE(StatusLines(1).back().find(std::string("reason=") + c.log_reason),
                  std::string::npos);
    }
    // Three calls, two generator runs: the success and the refusal count, the unreadable row never
    // got that far.
    EXPECT_EQ(reports.load(), 2);

    // A night that cannot take the outcome leaves the status as it was.
    impl.GenerateSelectedReportBestEffort(1, night + 100, candidate, root.root_fingerprint);
    // The generator is still set to succeed from the last case and the candidate is intact, so a
    // status taken over without a stored outcome would read "generated" here.
    EXPECT_EQ(service->GetStatus(1).report_status, "report_generation_failed");
    EXPECT_NE(StatusLines(1).back().find("reason=report_result_persistence_failed"),
              std::string::npos);
}

}  // namespace
