// The full-frame refinement over a scripted solver: a plate whose catalogue
// stars sit exactly on the measured stars, so every pass pairs them all, and
// whose residuals the script sets through the stars' fwhm.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "astrometry/diduvu_projection.h"
#include "astrometry/diduvu_refine.h"
#include "astrometry/diduvu_solver_backend.h"
#include "scripted_solver.h"
#include "tests/support/log_capture.h"

using tw::test::LogCapture;

namespace {

// Half the diagonal is hypot(500, 400), about 640.3 px. The coverage and zone checks below divide
// distances from the centre by it, so another frame size would change their expected numbers.
constexpr int kWidth = 1000;
constexpr int kHeight = 800;
constexpr double kCx = kWidth / 2.0;
constexpr double kCy = kHeight / 2.0;
const ProjectionContext kNoTime{0.7, 1.9, 0.0, true};

// The two lists run in parallel: catalog[i] belongs to obs[i]. They agree because the catalogue
// positions are computed from this seed, so moving the stars or editing the seed afterwards breaks
// the pairing.
struct Plate {
    PlateCalibSolution seed;
    std::vector<ImageStarObs> obs;
    std::vector<CatalogStar> catalog;
};

// A 9 x 7 grid of stars over the frame, nearest to the centre first.
std::vector<std::pair<double, double>> GridNearestFirst() {
    // x runs from 60 to 940 and y from 60 to 720 in steps of 110, 63 points in all. The point
    // nearest the centre (500, 400) is (500, 390), 10 px away.
    std::vector<std::pair<double, double>> points;
    for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 9; ++col)
            points.emplace_back(60.0 + 110.0 * col, 60.0 + 110.0 * row);
    }
    // The grid has ties, such as (390, 390) and (610, 390), both hypot(110, 10) from the centre. A
    // stable sort keeps them in row and column order, so the first `count` points are the same set
    // on every run.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) {
        return std::hypot(a.first - kCx, a.second - kCy) <
               std::hypot(b.first - kCx, b.second - kCy);
    });
    return points;
}

// `count` stars of the grid, each with a catalogue star where the seed
// projects it onto the star, and a residual of `errorPx`.
Plate MakePlate(std::size_t count, double errorPx) {
    Plate plate;
    // This is a reference into plate.seed, so the model that places the catalogue stars below is
    // the very one handed to the refinement.
    PlatePointingModel& p = plate.seed.pointing;
    p.ra0_rad = 1.0;
    p.dec0_rad = 0.3;
    p.roll_rad = p.pos_angle_ref_rad = 0.2;
    p.scale_x = p.scale_y = 100.0;
    // Normalising has to come before the projections: positions computed from the model as it
    // stood earlier might not match the seed that the plate carries.
    NormalizePointingModel(p, nullptr, kCx, kCy, nullptr);
    const auto points = GridNearestFirst();
    // A count above 63 is cut to the size of the grid without any error.
    for (std::size_t i = 0; i < count && i < points.size(); ++i) {
        ImageStarObs o;
        // Observation ids start at 1 and catalogue ids at 100, so with at most 63 stars the two
        // ranges do not overlap and a mixed-up id cannot pass for a right one.
        o.id = static_cast<int>(i) + 1;
        o.x = o.raw_x = points[i].first;
        o.y = o.raw_y = points[i].second;
        o.snr = 30.0;
        o.flux = 1000.0;
        // Every star gets the same value, so an rms over any subset of the pairs equals errorPx as
        // well.
        o.fwhm = errorPx;
        plate.obs.push_back(o);
        CatalogStar star;
        star.id = 100 + static_cast<int>(i);
        star.mag = 3.0f;
        PixelToSky(p, o.x, o.y, kCx, kCy, star.ra_rad, star.dec_rad);
        plate.catalog.push_back(star);
    }
    return plate;
}

// The script is global state shared with the scripted solver. SetUp clears it before the backend
// is attached; tests that loop over cases clear it again so that call counts and failure settings
// do not carry over.
class RefineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetScript();
        ASSERT_TRUE(backend_.SetBackend(ScriptedSolverEntry()));
        ASSERT_TRUE(backend_.Configure("{}"));
    }
    // The requested distortion model carries nothing but its type here; its other fields keep
    // their defaults.
    RefineResult Refine(const Plate& plate, int requestedType) {
        DistortionModel requested;
        requested.type = requestedType;
        return RunIterativeRefine(backend_, plate.obs, plate.catalog, plate.seed, kCx, kCy, kWidth,
                                  kHeight, kNoTime, 1.0, requested);
    }
    DidUvuSolverBackend backend_;
};

// Ten stars without a catalogue and five stars with one both stop early, while six of each get
// through. Six is therefore the smallest number of observations accepted here.
TEST_F(RefineTest, TooFewInputsNeverCallTheSolver) {
    struct Case {
        std::size_t stars;
        bool dropCatalog;
        bool runs;
    };
    for (const Case c : {Case{10, true, false}, Case{5, false, false}, Case{6, false, true}}) {
        ResetScript();
        Plate plate = MakePlate(c.stars, 1.0);
        if (c.dropCatalog) plate.catalog.clear();
        const RefineResult result = Refine(plate, 3);
        // Either kind of call counts as reaching the solver, so the check does not depend on which
        // one the refinement makes first.
        const bool called = Script().pointing_calls + Script().residual_calls > 0;
        EXPECT_EQ(called, c.runs) << c.stars;
        EXPECT_EQ(result.message == "refine: catalog/observations 不足", !c.runs) << c.stars;
    }
}

// Both limits are probed from each side: ten pairs at exactly 6.0 px pass, nine pairs fail even at
// 1.0 px, and ten pairs at 6.01 px fail on the rms.
TEST_F(RefineTest, VerdictNeedsTenMatchesWithinSixPixels) {
    struct Case {
        std::size_t stars;
        double errorPx;
        bool ok;
        const char* message;
    };
    const Case cases[] = {{10, 6.0, true, ""},
                          {9, 1.0, false, "refine: 未获得稳定全帧匹配"},
                          {10, 6.01, false, "refine: RMS 过大"}};
    for (const Case& c : cases) {
        ResetScript();
        const RefineResult result = Refine(MakePlate(c.stars, c.errorPx), 3);
        EXPECT_EQ(result.ok, c.ok) << c.stars << " " << c.errorPx;
        EXPECT_EQ(result.message, c.message);
        // A rejected refinement still reports its model, pairs, residuals and rms, so these checks
        // hold for all three cases and not just for the accepted one.
        EXPECT_EQ(result.model_name, "pointing");
        EXPECT_EQ(result.matches.size(), c.stars);
        EXPECT_EQ(result.residuals.size(), c.stars);
        EXPECT_DOUBLE_EQ(result.rms_px, c.errorPx);
        // Under 16 pairs no lens is ever fitted.
        EXPECT_EQ(Script().distortion_calls, 0);
    }
}

// Eight stars are enough to pass the input check, so the run goes through its passes and ends with
// the matching message, not the one about missing input.
TEST_F(RefineTest, EveryMainPassSkipsWithoutPairs) {
    Plate plate = MakePlate(8, 1.0);
    for (CatalogStar& star : plate.catalog)
        star.dec_rad += 0.027;  // some 55 px off, between grid rows
    LogCapture log;
    const RefineResult result = Refine(plate, 3);
    EXPECT_EQ(result.message, "refine: 未获得稳定全帧匹配");
    // These are the search radii of the six main passes, from wide to narrow. Each must log its
    // own skip, which shows that an empty pass does not end the loop.
    for (const char* radius : {"25", "14", "9", "6", "4", "3"}) {
        EXPECT_NE(log.Text().find(std::string("[AutoSolve] refine r=") + radius +
                                  "px: only 0 pairs, skip"),
                  std::string::npos)
            << radius;
    }
}

// Type 0 ends up as poly3 and type 2 as radial5. A failing type 1 is followed by a type 3 attempt
// within the same pass, while a failing type 3 leaves the pointing model. All 63 stars are used,
// well over the 16 pairs a lens fit needs.
TEST_F(RefineTest, RequestedModelAndFallBack) {
    struct Case {
        int requested;
        std::set<int> failing;
        const char* model;
        bool fellBack;
        std::vector<int> firstTypes;  // the distortion fits of the first main pass
    };
    const Case cases[] = {
        {0, {}, "poly3", false, {3}},
        {2, {}, "radial5", false, {2}},
        {1, {1}, "poly3", true, {1, 3}},
        {3, {3}, "pointing", false, {3}},
    };
    for (const Case& c : cases) {
        ResetScript();
        // This is set after the reset and before the run, since the reset would otherwise undo it.
        Script().failing_distortion_types = c.failing;
        LogCapture log;
        const RefineResult result = Refine(MakePlate(63, 0.5), c.requested);
        EXPECT_TRUE(result.ok) << c.requested << " " << result.message;
        EXPECT_EQ(result.model_name, c.model) << c.requested;
        EXPECT_EQ(result.fell_back, c.fellBack) << c.requested;
        const std::vector<int>& types = Script().distortion_types;
        // Later passes fit again, so the list may be longer than the expected start. The size must
        // be asserted first, because std::equal would read past the end of a shorter list.
        ASSERT_GE(types.size(), c.firstTypes.size());
        EXPECT_TRUE(std::equal(c.firstTypes.begin(), c.firstTypes.end(), types.begin()))
            << c.requested;
        if (c.requested == 3) {
            // A failing poly3+radial gets no fall-back: one attempt per main pass.
            EXPECT_EQ(types, std::vector<int>(6, 3));
        }
        EXPECT_EQ(log.Text().find("fell back to poly3") != std::string::npos, c.fellBack);
    }
}

// Type 3 has no fall-back, so the single scripted failure uses up the whole 25 px pass, which
// scores 0.5 px with pointing alone. Later passes score 0.5 + 1.0 = 1.5 px with a lens, and the
// result must still be the lens model.
TEST_F(RefineTest, LaterLensPassReplacesPointingOnlyBestDespiteHigherScore) {
    Script().distortion_failures_before_success = 1;  // the 25 px pass stays pointing-only
    Script().distortion_extra_px = 1.0;               // lens passes score worse
    LogCapture log;
    const RefineResult result = Refine(MakePlate(63, 0.5), 3);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.model_name, "poly3");
    EXPECT_DOUBLE_EQ(result.rms_px, 1.5);
    // The coverage of 0.87 comes from the farthest grid star, at (60, 60): hypot(440, 340) is
    // about 556 px, and 556 / 640.3 = 0.868.
    EXPECT_NE(
        log.Text().find("refine r=25px: 63 pairs cov=0.87 rms=0.50px outer=0.50px model=pointing"),
        std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("refine/final: 63 pairs (trim 0)"), std::string::npos);
}

TEST_F(RefineTest, ResidualMetricsByZone) {
    // Radii from the centre over the half-diagonal of 640 px: 0.1, 0.35, 0.5, 0.6, 0.9.
    const double radiiNorm[] = {0.1, 0.35, 0.5, 0.6, 0.9};
    // The star at 0.5 belongs to neither zone. Its error is the largest, so a leak would show: the
    // inner rms would rise from sqrt(5), about 2.24, to sqrt(35 / 3), about 3.42.
    const double errors[] = {1.0, 3.0, 5.0, 2.0, 4.0};
    std::vector<ImageStarObs> obs;
    std::vector<StarMatch> matches;
    std::vector<CatalogStar> catalog(1);
    for (int i = 0; i < 5; ++i) {
        ImageStarObs o;
        o.id = i + 1;
        o.x = kCx + radiiNorm[i] * std::hypot(kCx, kCy);
        o.y = kCy;
        o.fwhm = errors[i];
        obs.push_back(o);
        matches.push_back(MakeMatch(o.id, -1, 1.0));
    }
    matches.push_back(MakeMatch(99, -1, 1.0));  // names no observation: not counted
    std::vector<ResidualSample> residuals;
    const ResidualMetrics m = ComputeResidualMetrics(
        backend_, obs, catalog, matches, PlateCalibSolution{}, kCx, kCy, kNoTime, &residuals);
    // The unmatched id still takes a slot, so there are six residuals although the rms values
    // divide by five or two.
    EXPECT_EQ(residuals.size(), matches.size());
    EXPECT_DOUBLE_EQ(m.rms_px, std::sqrt((1.0 + 9.0 + 25.0 + 4.0 + 16.0) / 5.0));
    EXPECT_DOUBLE_EQ(m.outer_rms_px, std::sqrt((4.0 + 16.0) / 2.0));
    EXPECT_DOUBLE_EQ(m.inner_rms_px, std::sqrt((1.0 + 9.0) / 2.0));

    // The list is filled with three old samples first, so the final check proves that a failed
    // call empties it. The infinite rms values rank behind any finite score.
    Script().residuals_fail = true;
    residuals.assign(3, ResidualSample{});
    const ResidualMetrics failed = ComputeResidualMetrics(
        backend_, obs, catalog, matches, PlateCalibSolution{}, kCx, kCy, kNoTime, &residuals);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(failed.rms_px, inf);
    EXPECT_EQ(failed.outer_rms_px, inf);
    EXPECT_EQ(failed.inner_rms_px, inf);
    EXPECT_TRUE(residuals.empty());
}

// The expected weights fit 1.2 - distance / radius held between 0.35 and 1, with a radius below 1
// counted as 1: 1.2 - 15 / 25 = 0.6, 1.2 - 24 / 25 = 0.24 is raised to 0.35, and 1.2 - 0.5 / 1 =
// 0.7.
TEST(RefineHelpers, CandidateWeights) {
    std::vector<ImageStarObs> obs(2);
    obs[0].id = 7;
    obs[1].id = 8;
    std::vector<CatalogStar> catalog(2);
    catalog[0].id = 70;
    catalog[1].id = 80;
    struct Case {
        double distance;
        double radius;
        double weight;
    };
    for (const Case c : {Case{0.0, 25.0, 1.0}, Case{5.0, 25.0, 1.0}, Case{15.0, 25.0, 0.6},
                         Case{24.0, 25.0, 0.35}, Case{0.5, 0.5, 0.7}}) {
        // A candidate holds list positions, not ids: observation 1 and catalogue star 0. The
        // crossed positions make a swap visible, since the match must carry ids 8 and 70.
        const std::vector<StarMatch> matches =
            CandidatesToMatches(obs, catalog, {{1, 0, c.distance, 0.0}}, c.radius);
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0].obs_id, 8);
        EXPECT_EQ(matches[0].cat_id, 70);
        EXPECT_NEAR(matches[0].weight, c.weight, 1e-12) << c.distance << " " << c.radius;
    }
}

TEST(RefineHelpers, MatchedObservationsAndCoverage) {
    std::vector<ImageStarObs> obs(4);
    // Id 5 occurs twice, at the centre and 200 px out, and id 9 has no match.
    const int ids[] = {5, 2, 5, 9};
    for (int i = 0; i < 4; ++i) {
        obs[static_cast<std::size_t>(i)].id = ids[i];
        obs[static_cast<std::size_t>(i)].x = kCx + 100.0 * i;
        obs[static_cast<std::size_t>(i)].y = kCy;
    }
    // Id 5 is matched twice and id 4 names no observation. Neither the repeat nor the stray id may
    // add an entry to the collected stars, which come back ordered by id.
    const std::vector<StarMatch> matches = {MakeMatch(5, 1, 1.0), MakeMatch(5, 2, 1.0),
                                            MakeMatch(2, 3, 1.0), MakeMatch(4, 4, 1.0)};
    const std::vector<ImageStarObs> matched = CollectMatchedObservations(obs, matches);
    ASSERT_EQ(matched.size(), 3u);  // both stars of id 5, once each, and id 2
    EXPECT_EQ(matched[0].id, 2);
    EXPECT_EQ(matched[1].id, 5);
    EXPECT_EQ(matched[2].id, 5);
    // The first star of id 5 counts (at the centre); id 2 lies 100 px out.
    EXPECT_DOUBLE_EQ(MatchedCoverageNorm(obs, matches, kCx, kCy), 100.0 / std::hypot(kCx, kCy));
    // Without matches the coverage is exactly zero, not an error or NaN.
    EXPECT_EQ(MatchedCoverageNorm(obs, {}, kCx, kCy), 0.0);
}

}  // namespace
