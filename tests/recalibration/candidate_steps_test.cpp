// The stages of the candidate fit on small hand-made inputs: screening,
// seed, projection, matching, the validation split, the fixed-scale solve,
// the formal form, residuals and their statistics, the mapping shifts and
// the grid coverage.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "recal_sky_scene.h"
#include "recalibration/candidate_checks.h"
#include "recalibration/candidate_fit_steps.h"
#include "scripted_fixed_scale_solver.h"
#include "tests/astrometry/synthetic_sky.h"

using namespace tw::candidate_fit;

namespace {

// Stands for a broken number. Every ordered comparison with it is false, so a check written as "x
// < 0 || x >= width" would let it through. The cases that plant it therefore need an explicit
// finiteness test in the code they exercise.
const double kNan = std::nan("");
using astro_detail::kTwoPi;

// An observation that passes the screening for a 640 x 480 image as long as its position lies
// inside. The raw and corrected positions start out equal, so a case that changes x or raw_x
// afterwards tests that one field alone. The magnitude is not set here.
ImageStarObs Obs(int id, double x, double y) {
    ImageStarObs o;
    o.id = id;
    o.x = o.raw_x = x;
    o.y = o.raw_y = y;
    o.flux = 1000.0;
    o.peak = 100.0;
    o.fwhm = 3.0;
    o.snr = 20.0;
    o.quality = 1.0f;
    o.manual = false;
    return o;
}

StarMatch Match(int obs_id, int cat_id) {
    return StarMatch{obs_id, cat_id, 1.0};
}

// Only the id, magnitude and colour are filled in. Tests that project the star must set ra_rad and
// dec_rad themselves. The others never look at the position, because the matches or the scripted
// solver stand in for it.
CatalogStar Star(int id, double mag) {
    CatalogStar s;
    s.id = id;
    s.mag = static_cast<float>(mag);
    s.bv = 0.5f;
    return s;
}

// Keeps the order of the matches, so comparing the result with a literal list checks the sort
// order as well as the pairs.
std::vector<std::pair<int, int>> Ids(const std::vector<StarMatch>& matches) {
    std::vector<std::pair<int, int>> ids;
    for (const StarMatch& m : matches) {
        ids.emplace_back(m.obs_id, m.cat_id);
    }
    return ids;
}

// A solver back-end bound to the scripted table, reset.
class ScriptedBackend {
  public:
    // The script is global and is wiped here. A case must therefore build its ScriptedBackend
    // first and write its script afterwards, because a script written earlier would be lost.
    // Building one per case also brings fit_calls back to its start.
    explicit ScriptedBackend(bool with_fixed_scale = true) {
        tw::recalibration_test::ResetScript();
        backend_.SetBackend(tw::recalibration_test::ScriptedFixedScaleEntry(with_fixed_scale));
        backend_.Configure("{}");
    }
    DidUvuSolverBackend& operator*() { return backend_; }

  private:
    DidUvuSolverBackend backend_;
};

// A pointing with equal scales on both axes and no distortion set. The position-angle reference is
// kept equal to the roll, and NormalizePointingModel runs last because it works on the fields set
// before it.
PlateCalibSolution PlainSolution() {
    PlateCalibSolution s;
    s.pointing.ra0_rad = 1.0;
    s.pointing.dec0_rad = 0.6;
    s.pointing.roll_rad = s.pointing.pos_angle_ref_rad = 0.1;
    s.pointing.scale_x = s.pointing.scale_y = 100.0;
    NormalizePointingModel(s.pointing, nullptr, 0.0, 0.0, nullptr);
    s.converged = true;
    return s;
}

}  // namespace

// Cells are numbered row by row, cell = row * 3 + column. In a 600 x 300 image a cell is 200 x 100
// pixels, so x = 400 starts column 2 while 399 / 200 = 1.995 truncates to column 1.
TEST(CandidateSteps, GridCellsTruncateAndClamp) {
    struct Case {
        double x;
        double y;
        int cell;
    };
    // The edge cases: -0.4 and -3.0 truncate or clamp to 0. The far corner (600, 300) would be
    // column 3, row 3 and is clamped to 2 and 2, which is cell 8. NaN has to land in column 0, and
    // it must be caught before the conversion, since converting NaN to an integer is undefined.
    // 1e9 clamps to column 2, giving cell 1 * 3 + 2 = 5.
    for (const Case& c :
         {Case{400.0, 0.0, 2}, Case{399.0, 0.0, 1}, Case{-0.4, -3.0, 0}, Case{600.0, 300.0, 8},
          Case{0.0, 100.0, 3}, Case{kNan, 99.9, 0}, Case{1e9, 150.0, 5}}) {
        EXPECT_EQ(GridCell(c.x, c.y, 600, 300), c.cell) << c.x << "," << c.y;
    }
}

// Two outcomes are told apart: a bad field makes the list invalid with the duplicate flag off,
// while a repeated id or position makes it invalid with the flag on. An empty list is valid.
TEST(CandidateSteps, ObservationScreening) {
    struct Case {
        const char* name;
        std::function<void(std::vector<ImageStarObs>&)> change;
        bool valid;
        bool duplicate;
    };
    const std::vector<Case> cases = {
        {"good", [](std::vector<ImageStarObs>&) {}, true, false},
        {"empty", [](std::vector<ImageStarObs>& o) { o.clear(); }, true, false},
        {"same id", [](std::vector<ImageStarObs>& o) { o[2].id = o[0].id; }, false, true},
        {"same position",
         [](std::vector<ImageStarObs>& o) {
             // Only x and y are copied. The ids (2 and 3) and the raw positions (20 and 30) still
             // differ, so equal corrected positions alone must be enough to report a duplicate.
             o[2].x = o[1].x;
             o[2].y = o[1].y;
         },
         false, true},
        {"x at the width", [](std::vector<ImageStarObs>& o) { o[1].x = 640.0; }, false, false},
        {"negative y", [](std::vector<ImageStarObs>& o) { o[1].y = -0.001; }, false, false},
        {"raw x not finite", [](std::vector<ImageStarObs>& o) { o[0].raw_x = kNan; }, false, false},
        {"quality infinite",
         [](std::vector<ImageStarObs>& o) {
             o[0].quality = std::numeric_limits<float>::infinity();
         },
         false, false},
        {"negative id", [](std::vector<ImageStarObs>& o) { o[1].id = -1; }, false, false},
        {"bad before duplicate",
         [](std::vector<ImageStarObs>& o) {
             // One observation is both a repeat and broken. The flag has to stay off, so the
             // fields of an observation are checked before its id is compared with the earlier
             // ones.
             o[1].id = o[0].id;
             o[1].mag = kNan;
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ImageStarObs> observations = {Obs(1, 10, 10), Obs(2, 20, 20), Obs(3, 30, 30)};
        c.change(observations);
        // Starts at the opposite of the expected value, so a call that forgets to write the flag
        // fails the case, including the ones where the flag should end up false.
        bool duplicate = !c.duplicate;
        EXPECT_EQ(ValidObservations(observations, 640, 480, &duplicate), c.valid);
        EXPECT_EQ(duplicate, c.duplicate);
    }
}

TEST(CandidateSteps, ObservationsMustLieOnUsablePixels) {
    ImageQualityResult quality;
    // The mask is row-major, one byte per pixel of a 4 x 3 image: pixel (x, y) is entry y * 4 + x,
    // so (2, 1) is entry 6.
    quality.valid_pixels.assign(4 * 3, 1);
    quality.valid_pixels[1 * 4 + 2] = 0;  // (2, 1)
    quality.valid_pixels[0] = 0;          // (0, 0)
    struct Case {
        const char* name;
        double x;
        double y;
        bool passes;
    };
    // Positions are rounded to the nearest pixel and then clamped. (2.4, 0.6) becomes (2, 1),
    // which is excluded. (-0.4, 0.2) becomes (0, 0), also excluded. (3.7, 2.6) rounds to (4, 3),
    // is clamped to (3, 2) and passes, because that pixel is usable.
    const std::vector<Case> cases = {
        {"usable", 1.0, 1.0, true},
        {"rounds onto an excluded pixel", 2.4, 0.6, false},
        {"-0.4 reads column 0", -0.4, 0.2, false},
        {"rounds past the edge and is clamped", 3.7, 2.6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ObservationsOnValidPixels({Obs(1, c.x, c.y)}, quality, 4, 3), c.passes);
    }
    EXPECT_TRUE(ObservationsOnValidPixels({}, quality, 4, 3));
    // With five entries the mask no longer fits the 4 x 3 image. Pixel (1, 2) would be entry 9,
    // past its end, so the call must answer false instead of reading there.
    quality.valid_pixels.resize(5);
    EXPECT_FALSE(ObservationsOnValidPixels({Obs(1, 1.0, 2.0)}, quality, 4, 3));
}

// The seed is what CorrectedPointingModel makes of the base pointing for the event's context,
// stamped with the event time. The test repeats that call and compares exactly, without a
// tolerance, since the same arithmetic on the same input has to give the same bits.
TEST(CandidateSteps, SeedIsTheBaseAtTheEventWithItsFixedFields) {
    const tw::recalibration_test::Scene scene = tw::recalibration_test::MakeScene(0.0, 0.0);
    const double event_time = tw::recalibration_test::kFirstEventTime;
    const ProjectionContext context =
        tw::recalibration_test::EventContext(scene.station, event_time);
    PlateCalibSolution seed;
    ASSERT_TRUE(BuildSeed(scene.base, event_time, context, &seed));
    PlatePointingModel repointed;
    CorrectedPointingModel(scene.base.solution.pointing, context, 640.0, 360.0, repointed,
                           &scene.base.solution.distortion);
    EXPECT_EQ(seed.pointing.ra0_rad, repointed.ra0_rad);
    EXPECT_EQ(seed.pointing.roll_rad, repointed.roll_rad);
    EXPECT_EQ(seed.pointing.ref_time_unix, event_time);
    // Only the reference time may differ between the base and the seed here, so it is aligned by
    // hand first. Any other difference in a fixed field then fails the comparison.
    PlateCalibSolution base_at_event = scene.base.solution;
    base_at_event.pointing.ref_time_unix = event_time;
    EXPECT_TRUE(FixedFieldsEqual(base_at_event, seed));
    EXPECT_EQ(seed.rms_px, scene.base.solution.rms_px);

    // A right ascension that is not finite passes through the repointing into the seed, and
    // BuildSeed must report it by returning false.
    CalibrationSnapshot broken = scene.base;
    broken.solution.pointing.ra0_rad = kNan;
    EXPECT_FALSE(BuildSeed(broken, event_time, context, &seed));
    EXPECT_EQ(seed.pointing.ref_time_unix, event_time);  // written all the same
}

// Two filters are pinned down. Magnitude 6.5 stays and 6.6 goes. A star may lie up to 12 pixels
// outside the 640 x 480 image: x = -11.99 and 651.99 stay, -12.01 and 652.01 go, and below the
// image 491.99 stays while 492.01 goes.
TEST(CandidateSteps, ProjectionKeepsBrightStarsNearTheImage) {
    // No refraction (no time) and no lens: the projection is exact enough to
    // place stars a hundredth of a pixel either side of the margins.
    const PlateCalibSolution solution = PlainSolution();
    ProjectionContext context;
    context.jd = 0.0;
    // Works backwards from the wanted pixel to a sky position. It must use the same pointing and
    // the same image centre (320, 240) as the projection under test, otherwise the
    // hundredth-of-a-pixel margins mean nothing.
    const auto star_at = [&](int id, double mag, double x, double y) {
        CatalogStar s = Star(id, mag);
        PixelToSky(solution.pointing, x, y, 320.0, 240.0, s.ra_rad, s.dec_rad);
        return s;
    };
    const std::vector<CatalogStar> stars = {
        star_at(1, 6.5, 100.0, 100.0),          star_at(2, 6.6, 100.0, 100.0),
        star_at(3, 2.0, -11.99, 240.0),         star_at(4, 2.0, -12.01, 240.0),
        star_at(5, 2.0, 651.99, 240.0),         star_at(6, 2.0, 652.01, 240.0),
        star_at(7, 2.0, 320.0, 251.99 + 240.0), star_at(8, 2.0, 320.0, 480.0 + 12.01),
    };
    const ProjectedCatalog projected =
        ProjectCatalog(CatalogView{stars.data(), stars.size()}, solution, context, 640, 480);
    std::vector<int> ids;
    for (const CatalogStar& s : projected.stars) {
        ids.push_back(s.id);
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 3, 5, 7}));
    ASSERT_EQ(projected.predicted.size(), projected.stars.size());
    for (std::size_t i = 0; i < projected.predicted.size(); ++i) {
        // cat_index points into the filtered list, not into the input. Star 3 is entry 2 of the
        // input but entry 1 of projected.stars, so an index kept from the input would name the
        // wrong star.
        EXPECT_EQ(projected.predicted[i].cat_index, static_cast<int>(i));
    }
    EXPECT_NEAR(projected.predicted[0].x, 100.0, 1e-6);
    // The radius is measured from the image centre in units of the half diagonal: hypot(220, 140)
    // is about 260.8 and the half diagonal is 400, so the value is about 0.652.
    EXPECT_NEAR(projected.predicted[0].radius_norm,
                std::hypot(220.0, 140.0) / std::hypot(320.0, 240.0), 1e-9);
    EXPECT_TRUE(ProjectCatalog(CatalogView{}, solution, context, 640, 480).stars.empty());
}

// A barrel lens's polynomial turns back far outside the field: a star some
// 80 degrees off the centre would land in the middle of the picture.
TEST(CandidateSteps, ProjectionLeavesOutStarsTheLensFoldsBack) {
    constexpr int kW = 1280;
    constexpr int kH = 720;
    PlateCalibSolution solution = PlainSolution();
    solution.distortion = synthetic_sky::Radial5Lens(kW * 0.5, kH * 0.5);
    ProjectionContext context;
    context.jd = 0.0;
    // Gives the pixel where an undistorted plate offset ends up once the lens is applied. The test
    // uses it to prove its premises and to know the expected positions independently of
    // ProjectCatalog.
    const auto image_of = [&](double plate_dx, double plate_dy) {
        double x = plate_dx;
        double y = plate_dy;
        ApplyDistortion(solution.distortion, kW * 0.5, kH * 0.5, x, y);
        return std::pair{kW * 0.5 + x, kH * 0.5 + y};
    };
    // The offset is taken before the lens, since PixelToSky gets the pointing only. That is what
    // allows a star to be put far out on the plate although its distorted image falls inside the
    // picture.
    const auto star_at_plate = [&](int id, double plate_dx, double plate_dy) {
        CatalogStar s = Star(id, 2.0);
        PixelToSky(solution.pointing, kW * 0.5 + plate_dx, kH * 0.5 + plate_dy, kW * 0.5, kH * 0.5,
                   s.ra_rad, s.dec_rad);
        return s;
    };
    // The fold: along +x the image runs out to about 2.3 half-widths and back
    // through the centre; 2900 plate pixels land just left of it.
    const auto [fold_x, fold_y] = image_of(2900.0, 0.0);
    // These assertions guard the premise. If the folded star landed outside the picture, the
    // ordinary margin test would drop it and the check on the ids would pass without exercising
    // the fold.
    ASSERT_GT(fold_x, 0.0);
    ASSERT_LT(fold_x, kW * 0.5);
    ASSERT_NEAR(fold_y, kH * 0.5, 1.0);
    // A star of the field that the lens pulls in from beyond the top-left
    // corner.
    const auto [corner_x, corner_y] = image_of(-648.0, -364.0);
    // The plate offset (-648, -364) exceeds the half size of 640 x 360, yet its image lies inside.
    // A fold test that simply cut off plate offsets at the image edge would wrongly lose this
    // star.
    ASSERT_GT(corner_x, 0.0);
    ASSERT_GT(corner_y, 0.0);
    const std::vector<CatalogStar> stars = {star_at_plate(1, -648.0, -364.0),
                                            star_at_plate(2, 2900.0, 0.0),
                                            star_at_plate(3, 100.0, 50.0)};
    const ProjectedCatalog projected =
        ProjectCatalog(CatalogView{stars.data(), stars.size()}, solution, context, kW, kH);
    std::vector<int> ids;
    for (const CatalogStar& s : projected.stars) {
        ids.push_back(s.id);
    }
    // Star 2 is bright and its distorted position is inside the picture, so only a test of the
    // lens's fold can remove it. Star 3, close to the centre, shows that ordinary stars pass.
    EXPECT_EQ(ids, (std::vector<int>{1, 3}));
    ASSERT_EQ(projected.predicted.size(), 2u);
    EXPECT_NEAR(projected.predicted[0].x, corner_x, 1e-6);
    EXPECT_NEAR(projected.predicted[0].y, corner_y, 1e-6);
}

TEST(CandidateSteps, MatchingPairsWithinTheRadiusInMatchOrder) {
    ProjectedCatalog projected;
    projected.stars = {Star(30, 3.0), Star(10, 3.0), Star(20, 3.0)};
    // The first number of each entry is the index into projected.stars, so the entry at (100, 100)
    // belongs to star 30, not to the star with the lowest id.
    projected.predicted = {{0, 100.0, 100.0, 0.3}, {1, 300.0, 100.0, 0.3}, {2, 200.0, 200.0, 0.3}};
    const std::vector<ImageStarObs> observations = {
        Obs(5, 103.0, 104.0),  // exactly 5 px from star 30
        Obs(6, 301.0, 100.0), Obs(7, 250.0, 250.0)};
    const std::vector<StarMatch> matches = BuildMatches(observations, projected, 5.0);
    // Observation 5 is off by (3, 4), exactly 5 pixels, and the radius is inclusive. Observation 7
    // is about 71 pixels from star 20 and stays unmatched. The pairs come out by catalogue id, so
    // star 10 precedes star 30 although its observation comes later.
    EXPECT_EQ(Ids(matches), (std::vector<std::pair<int, int>>{{6, 10}, {5, 30}}));
    for (const StarMatch& m : matches) {
        EXPECT_EQ(m.weight, 1.0);
        // Matching leaves the residual at zero even for the pair that is 5 pixels apart. Nobody
        // may read residual_px as the matching distance.
        EXPECT_EQ(m.residual_px, 0.0);
    }
    EXPECT_TRUE(BuildMatches({}, projected, 5.0).empty());
    EXPECT_TRUE(BuildMatches(observations, ProjectedCatalog{}, 5.0).empty());
    EXPECT_TRUE(BuildMatches(observations, projected, 0.0).empty());
    // A radius just short of 5 loses the pair at exactly 5 pixels and keeps the one that is 1
    // pixel apart.
    EXPECT_EQ(BuildMatches(observations, projected, 4.999).size(), 1u);
}

// Within a cell, matches are ranked in match order and ranks 0, 5, 10 and so on are reserved for
// validation. A cell with a single match reserves nothing, so its only match stays in the fit.
TEST(CandidateSteps, SplitReservesEveryFifthMatchOfACell) {
    struct Case {
        int count;
        std::vector<int> reserved_positions;
    };
    const std::vector<Case> cases = {
        {1, {}}, {2, {0}}, {5, {0}}, {6, {0, 5}}, {10, {0, 5}}, {11, {0, 5, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // All in cell 4 of a 300 x 300 image, given in reverse match order.
        std::vector<ImageStarObs> observations;
        std::vector<StarMatch> matches;
        // The catalogue id is 10 plus the rank, and the matches go in backwards. A split that
        // counted in input order would reserve the wrong ones: with 6 matches it has to pick ids
        // 10 and 15, the last and the first of the input.
        for (int i = c.count - 1; i >= 0; --i) {
            observations.push_back(Obs(100 + i, 150.0 + i, 150.0));
            matches.push_back(Match(100 + i, 10 + i));
        }
        const MatchSplit split = SplitMatches(matches, observations, 300, 300);
        std::vector<int> reserved;
        for (const StarMatch& m : split.validation) {
            reserved.push_back(m.cat_id - 10);
        }
        std::sort(reserved.begin(), reserved.end());
        EXPECT_EQ(reserved, c.reserved_positions);
        EXPECT_EQ(split.fit.size() + split.validation.size(), matches.size());
        // The flags follow the input order of the matches, not the sorted order in which the ranks
        // were counted, so each flag is checked against the match at the same index.
        ASSERT_EQ(split.validation_flags.size(), matches.size());
        for (std::size_t i = 0; i < matches.size(); ++i) {
            const bool reserved_here =
                std::count(c.reserved_positions.begin(), c.reserved_positions.end(),
                           matches[i].cat_id - 10) != 0;
            EXPECT_EQ(split.validation_flags[i], reserved_here ? 1 : 0);
        }
        // A cell is listed only if it gave a match to the validation set, so the case with one
        // match leaves the set empty.
        EXPECT_EQ(split.validation_cells,
                  c.reserved_positions.empty() ? std::set<int>{} : std::set<int>{4});
    }
}

TEST(CandidateSteps, SplitCountsCellsSeparatelyAndFitsUnknownObservations) {
    const std::vector<ImageStarObs> observations = {Obs(1, 10, 10), Obs(2, 20, 20),
                                                    Obs(3, 250, 250), Obs(4, 260, 260)};
    // Observations 1 and 2 lie in cell 0, observations 3 and 4 in cell 8. Observation 99 does not
    // exist, so its match has no cell. It cannot be reserved and goes to the fit.
    const std::vector<StarMatch> matches = {Match(4, 1), Match(3, 2), Match(2, 3), Match(1, 4),
                                            Match(99, 5)};
    const MatchSplit split = SplitMatches(matches, observations, 300, 300);
    // Cell 0 holds stars 3 and 4 (first: 3); cell 8 holds 1 and 2 (first: 1).
    EXPECT_EQ(Ids(split.validation), (std::vector<std::pair<int, int>>{{4, 1}, {2, 3}}));
    EXPECT_EQ(Ids(split.fit), (std::vector<std::pair<int, int>>{{3, 2}, {1, 4}, {99, 5}}));
    EXPECT_EQ(split.validation_flags, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
    EXPECT_EQ(split.validation_cells, (std::set<int>{0, 8}));
}

// The second argument is the smallest number of cells. The count alone is not enough: {0, 3, 6}
// fills one column and {0, 1, 2} one row. {0, 4} spans two rows and two columns but has only two
// of the three cells asked for. An empty set fails even when zero cells are asked for.
TEST(CandidateSteps, DistributedCellsNeedTwoRowsAndTwoColumns) {
    EXPECT_TRUE(DistributedCells({0, 1, 2, 5}, 4));
    EXPECT_FALSE(DistributedCells({0, 3, 6}, 3));
    EXPECT_FALSE(DistributedCells({0, 1, 2}, 3));
    EXPECT_FALSE(DistributedCells({0, 4}, 3));
    EXPECT_TRUE(DistributedCells({0, 4}, 1));
    EXPECT_FALSE(DistributedCells({}, 0));
}

// A successful return from the back-end is not enough. The answer must also be marked converged
// and must have kept the fixed scale, otherwise the reason is SolverInvariantViolation.
TEST(CandidateSteps, SolveChecksWhatTheBackendReturns) {
    const std::vector<ImageStarObs> observations = {Obs(1, 10, 10), Obs(2, 20, 20), Obs(3, 30, 30),
                                                    Obs(4, 40, 40)};
    const std::vector<CatalogStar> stars = {Star(1, 2), Star(2, 2), Star(3, 2), Star(4, 2)};
    const std::vector<StarMatch> four = {Match(1, 1), Match(2, 2), Match(3, 3), Match(4, 4)};
    struct Case {
        const char* name;
        std::vector<StarMatch> matches;
        std::function<void(tw::recalibration_test::FixedScaleScript&)> script;
        bool solved;
        CandidateRejectReason reason;
        int fit_calls;
    };
    const std::vector<Case> cases = {
        {"three matches",
         {four.begin(), four.begin() + 3},
         [](tw::recalibration_test::FixedScaleScript&) {},
         false,
         CandidateRejectReason::TooFewMatches,
         0},
        {"solved", four,
         [](tw::recalibration_test::FixedScaleScript& s) {
             s.fit = [](SfsolveSolution& solution) {
                 // The pointing may move, because that is what the fit is for. Only the scale is
                 // held fixed, as the "scale changed" case shows with a factor of 1.001.
                 solution.pointing.ra0_rad += 1e-4;
                 solution.converged = 1;
                 return 0;
             };
         },
         true, CandidateRejectReason::None, 1},
        {"not converged", four,
         [](tw::recalibration_test::FixedScaleScript& s) {
             s.fit = [](SfsolveSolution& solution) {
                 solution.converged = 0;
                 return 0;
             };
         },
         false, CandidateRejectReason::SolverInvariantViolation, 1},
        {"scale changed", four,
         [](tw::recalibration_test::FixedScaleScript& s) {
             s.fit = [](SfsolveSolution& solution) {
                 solution.pointing.scale_x *= 1.001;
                 solution.converged = 1;
                 return 0;
             };
         },
         false, CandidateRejectReason::SolverInvariantViolation, 1},
        {"failed", four,
         [](tw::recalibration_test::FixedScaleScript& s) {
             s.fit = [](SfsolveSolution&) { return 4; };
             s.error_text = "no convergence";
         },
         false, CandidateRejectReason::SolverFailed, 1},
        {"failed with the invariant text", four,
         [](tw::recalibration_test::FixedScaleScript& s) {
             s.fit = [](SfsolveSolution&) { return 4; };
             // The return code is the same 4 as in the case before. Only the error text differs,
             // and it alone turns SolverFailed into SolverInvariantViolation, so this string must
             // stay in step with what Solve looks for.
             s.error_text = "solver_invariant_violation";
         },
         false, CandidateRejectReason::SolverInvariantViolation, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend;
        c.script(tw::recalibration_test::Script());
        PlateCalibSolution solution = PlainSolution();
        const PlateCalibSolution start = solution;
        CandidateRejectReason reason = CandidateRejectReason::None;
        EXPECT_EQ(Solve(*backend, observations, stars, c.matches, 320.0, 240.0, ProjectionContext{},
                        &solution, &reason),
                  c.solved);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(tw::recalibration_test::Script().fit_calls, c.fit_calls);
        // Checked only where no fit ran. After a fit was called, the test says nothing about what
        // a rejected solution holds.
        if (c.fit_calls == 0) {
            EXPECT_EQ(solution.pointing.ra0_rad, start.pointing.ra0_rad);
        }
    }
}

// After rematching, a reserved match must not slip back into the fit in any form. A new match is
// dropped if it shares its observation or its star with a reserved one, so three of the five go
// and only (3, 12) and (5, 15) remain.
TEST(CandidateSteps, SecondSplitKeepsTheReservedMatchesApart) {
    const std::vector<ImageStarObs> observations = {
        Obs(1, 10, 10), Obs(2, 20, 200), Obs(3, 250, 20), Obs(4, 260, 260), Obs(5, 150, 150)};
    const std::vector<StarMatch> reserved = {Match(1, 11), Match(4, 14)};
    const std::vector<StarMatch> matches = {
        Match(1, 11),  // a reserved pair again
        Match(2, 14),  // a reserved star with another observation
        Match(4, 13),  // a reserved observation with another star
        Match(3, 12), Match(5, 15)};
    const MatchSplit split = SplitReservedValidation(matches, observations, reserved, 300, 300);
    EXPECT_EQ(Ids(split.fit), (std::vector<std::pair<int, int>>{{3, 12}, {5, 15}}));
    EXPECT_EQ(Ids(split.validation), Ids(reserved));
    // The flags here describe the fit list followed by the validation list: two zeros, then two
    // ones. They do not follow the five matches passed in, unlike the flags of SplitMatches.
    EXPECT_EQ(split.validation_flags, (std::vector<std::uint8_t>{0, 0, 1, 1}));
    EXPECT_EQ(split.validation_cells, (std::set<int>{0, 8}));
}

// The same star seen through another observation is allowed: (1, 1) against (2, 1) passes. The
// same observation paired with another star is not: (2, 2) against (2, 9) fails.
TEST(CandidateSteps, ValidationNeverFitComparesObservationIdsOnly) {
    EXPECT_TRUE(ValidationNeverFit({Match(1, 1)}, {}));
    EXPECT_TRUE(ValidationNeverFit({Match(1, 1)}, {Match(2, 1)}));
    EXPECT_FALSE(ValidationNeverFit({Match(1, 1), Match(2, 2)}, {Match(3, 3), Match(2, 9)}));
}

TEST(CandidateSteps, ResidualStatistics) {
    // An empty list gives 0 instead of failing, and so do Rms and P90 below. An even count
    // averages the two middle values: 1 and 3 give 2.
    EXPECT_EQ(Median({}), 0.0);
    EXPECT_EQ(Median({3.0, 1.0}), 2.0);
    EXPECT_EQ(Median({5.0, 1.0, 3.0}), 3.0);

    // The last value of each sample is a hundred times the radial one, so a statistic that read
    // the wrong field would be far off the expected number.
    const auto samples = [](std::vector<double> radial) {
        std::vector<ResidualSample> out;
        for (double r : radial) {
            out.push_back(ResidualSample{r, 0.0, r, r * 100.0});
        }
        return out;
    };
    EXPECT_EQ(Rms({}), 0.0);
    EXPECT_DOUBLE_EQ(Rms(samples({3.0, 4.0})), std::sqrt(12.5));
    EXPECT_EQ(Rms(samples({0.0, 0.0})), 0.0);
    EXPECT_DOUBLE_EQ(Rms(samples({0.0, 2.0})), std::sqrt(2.0));  // the zero still counts
    // Squaring 1e200 gives infinity in a double and squaring 1e-200 gives zero. The sum of squares
    // therefore has to be scaled, for instance by the largest value. A plain sum fails this line
    // and the next.
    EXPECT_DOUBLE_EQ(Rms(samples({1e200, 1e200})), 1e200);       // no overflow
    EXPECT_DOUBLE_EQ(Rms(samples({1e-200, 1e-200})), 1e-200);    // no underflow

    EXPECT_EQ(P90({}), 0.0);
    // The 90th percentile is the sample at rank ceil(0.9 * n), with no interpolation. Nine samples
    // give ceil(8.1) = 9, the largest. Ten give rank 9, twenty give rank 18 and one gives rank 1.
    // The inputs are unsorted on purpose, since the function must order them itself.
    EXPECT_EQ(P90(samples({4, 9, 1, 2, 8, 3, 7, 6, 5})), 9.0);
    EXPECT_EQ(P90(samples({10, 4, 9, 1, 2, 8, 3, 7, 6, 5})), 9.0);
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i) {
        twenty.push_back(i);
    }
    EXPECT_EQ(P90(samples(twenty)), 18.0);
    EXPECT_EQ(P90(samples({0.7})), 0.7);
}

// The solver reports dx, dy and a radial length for each match. Residuals recomputes the length
// from dx and dy and rejects the whole set if one sample disagrees, is not finite or is missing.
TEST(CandidateSteps, ResidualsAreCheckedSampleBySample) {
    const std::vector<ImageStarObs> observations = {Obs(1, 10, 10), Obs(2, 20, 20)};
    const std::vector<CatalogStar> stars = {Star(1, 2), Star(2, 2)};
    const std::vector<StarMatch> matches = {Match(1, 1), Match(2, 2)};
    // Gives every match the same scripted residual whatever it is asked for, so one inconsistent
    // triple is enough to describe a case.
    const auto sample = [](double dx, double dy, double radial) {
        return [=](int, int, int, const SfsolveSolution&) {
            return SfsolveResidual{dx, dy, radial, 1.0};
        };
    };
    struct Case {
        const char* name;
        std::function<void(tw::recalibration_test::FixedScaleScript&)> script;
        CandidateRejectReason reason;
    };
    const std::vector<Case> cases = {
        {"consistent",
         [&](tw::recalibration_test::FixedScaleScript& s) { s.residual = sample(3, 4, 5); },
         CandidateRejectReason::None},
        {"4e-9 off at 5",
         [&](tw::recalibration_test::FixedScaleScript& s) { s.residual = sample(3, 4, 5 + 4e-9); },
         CandidateRejectReason::None},
        {"6e-9 off at 5",
         [&](tw::recalibration_test::FixedScaleScript& s) { s.residual = sample(3, 4, 5 + 6e-9); },
         CandidateRejectReason::SolverInvariantViolation},
        {"tolerance 1e-9 below a length of 1",
         [&](tw::recalibration_test::FixedScaleScript& s) {
             // A purely relative tolerance would be 1e-10 at a length of 0.1 and would refuse this
             // error of 9e-10. The lower bound of 1e-9 lets it pass.
             s.residual = sample(0.1, 0, 0.1 + 9e-10);
         },
         CandidateRejectReason::None},
        {"negative radial",
         [&](tw::recalibration_test::FixedScaleScript& s) { s.residual = sample(0, 0, -0.0001); },
         CandidateRejectReason::SolverInvariantViolation},
        {"dy not finite",
         [&](tw::recalibration_test::FixedScaleScript& s) { s.residual = sample(0, kNan, 0); },
         CandidateRejectReason::SolverInvariantViolation},
        {"one sample short",
         [](tw::recalibration_test::FixedScaleScript& s) { s.residual_shortfall = 1; },
         CandidateRejectReason::SolverInvariantViolation},
        {"back-end failure",
         [](tw::recalibration_test::FixedScaleScript& s) { s.residuals_fail = true; },
         CandidateRejectReason::SolverFailed},
        {"back-end failure with the invariant text",
         [](tw::recalibration_test::FixedScaleScript& s) {
             s.residuals_fail = true;
             s.error_text = "solver_invariant_violation";
         },
         CandidateRejectReason::SolverInvariantViolation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend;
        c.script(tw::recalibration_test::Script());
        std::vector<ResidualSample> residuals;
        EXPECT_EQ(Residuals(*backend, observations, stars, matches, PlainSolution(), 320.0, 240.0,
                            ProjectionContext{}, &residuals),
                  c.reason);
    }
}

// RenderToFormalEvent is the inverse of the correction that BuildSeed applies. The test checks it
// by a round trip: fitted to formal, then CorrectedPointingModel back, and the result has to meet
// the fitted pointing within 1e-10 rad.
TEST(CandidateSteps, FormalFormReproducesTheFitAtTheEvent) {
    const tw::recalibration_test::Scene scene = tw::recalibration_test::MakeScene(0.0, 0.0);
    const double event_time = tw::recalibration_test::kFirstEventTime;
    const ProjectionContext context =
        tw::recalibration_test::EventContext(scene.station, event_time);
    PlateCalibSolution fitted;
    ASSERT_TRUE(BuildSeed(scene.base, event_time, context, &fitted));
    fitted.pointing.ra0_rad += 2e-4;  // as a fit would move it
    fitted.pointing.roll_rad += 1e-3;

    PlateCalibSolution formal;
    ASSERT_TRUE(RenderToFormalEvent(fitted, context, 640.0, 360.0, &formal));
    PlatePointingModel repointed;
    CorrectedPointingModel(formal.pointing, context, 640.0, 360.0, repointed, &formal.distortion);
    // The remainder folds the difference into -pi to pi, so two right ascensions on either side of
    // zero still compare as close. The declination does not wrap and needs no folding.
    EXPECT_LE(std::fabs(std::remainder(repointed.ra0_rad - fitted.pointing.ra0_rad, kTwoPi)),
              1e-10);
    EXPECT_LE(std::fabs(repointed.dec0_rad - fitted.pointing.dec0_rad), 1e-10);
    EXPECT_LE(std::fabs(std::remainder(repointed.roll_rad - fitted.pointing.roll_rad, kTwoPi)),
              1e-10);
    EXPECT_NE(formal.pointing.ra0_rad, fitted.pointing.ra0_rad);  // refraction removed
    EXPECT_EQ(formal.pointing.scale_x, fitted.pointing.scale_x);
    EXPECT_EQ(formal.pointing.scale_y, fitted.pointing.scale_y);
    EXPECT_EQ(formal.pointing.f_scale_px_per_deg, fitted.pointing.f_scale_px_per_deg);
    EXPECT_EQ(formal.pointing.ref_time_unix, fitted.pointing.ref_time_unix);
    // Removing the refraction changes the roll, and the position-angle reference has to follow it.
    // A reference left at the fitted roll would make the two disagree.
    EXPECT_EQ(formal.pointing.pos_angle_ref_rad, formal.pointing.roll_rad);

    PlateCalibSolution broken = fitted;
    broken.pointing.dec0_rad = kNan;
    EXPECT_FALSE(RenderToFormalEvent(broken, context, 640.0, 360.0, &formal));
}

TEST(CandidateSteps, FormalCentreJustWestOfRightAscensionZeroWrapsBelowTwoPi) {
    // West of the meridian refraction raises a star towards it, so removing it
    // lowers the right ascension: a centre at 1e-9 rad goes negative.
    const tw::recalibration_test::Scene scene = tw::recalibration_test::MakeScene(0.0, 0.0);
    ProjectionContext context = tw::recalibration_test::EventContext(
        scene.station, tw::recalibration_test::kFirstEventTime);
    // The centre sits at right ascension zero, so the sidereal time is its hour angle, and 0.3 to
    // 1.0 rad puts it west of the meridian. One hour advances the sidereal time by about 0.263
    // rad, less than the width of the window, so the loop cannot step over it.
    while (LMST(context.jd, context.lon_rad) < 0.3 || LMST(context.jd, context.lon_rad) > 1.0) {
        context.jd += 1.0 / 24.0;
    }
    PlateCalibSolution fitted = PlainSolution();
    fitted.pointing.ra0_rad = 1e-9;
    // Keeps the field well up in the sky at whatever latitude the station has. The sine of the
    // altitude is at least cos(0.4) - (1 - cos(1.0)), about 0.46, which is some 27 degrees.
    fitted.pointing.dec0_rad = context.lat_rad - 0.4;
    // The loop has moved the context's time, so the reference time must be moved too. 2440587.5 is
    // the Julian date of the Unix epoch and a day has 86400 seconds.
    fitted.pointing.ref_time_unix = (context.jd - 2440587.5) * 86400.0;
    PlateCalibSolution formal;
    RenderToFormalEvent(fitted, context, 640.0, 360.0, &formal);
    // A value slightly below zero must come back as slightly below 2 pi. The upper bound is
    // strict, because 2 pi itself would be outside the range of a right ascension.
    EXPECT_GT(formal.pointing.ra0_rad, kTwoPi - 1e-3);
    EXPECT_LT(formal.pointing.ra0_rad, kTwoPi);
}

TEST(CandidateSteps, MappingShiftsMeasureTheCandidateAgainstTheBaseAtTheEvent) {
    const tw::recalibration_test::Scene scene = tw::recalibration_test::MakeScene(0.0, 0.0);
    const double event_time = tw::recalibration_test::kFirstEventTime;
    const ProjectionContext context =
        tw::recalibration_test::EventContext(scene.station, event_time);
    PlateCalibSolution at_event;
    ASSERT_TRUE(BuildSeed(scene.base, event_time, context, &at_event));

    // Values that no check here expects. They show that the function really wrote the zeros below.
    double centre = 77.0;
    double edge = 77.0;
    ASSERT_TRUE(MappingShifts(scene.base, at_event, context, &centre, &edge));
    EXPECT_EQ(centre, 0.0);
    EXPECT_EQ(edge, 0.0);

    // The centre moved by three plate pixels.
    PlateCalibSolution moved = at_event;
    // The sky position three pixels right of the centre becomes the new centre, so a point at the
    // old centre appears three pixels away. The lens and the refraction bend this slightly, hence
    // the tolerance of 0.05.
    PixelToSky(at_event.pointing, 643.0, 360.0, 640.0, 360.0, moved.pointing.ra0_rad,
               moved.pointing.dec0_rad);
    ASSERT_TRUE(MappingShifts(scene.base, moved, context, &centre, &edge));
    EXPECT_NEAR(centre, 3.0, 0.05);
    EXPECT_GT(edge, 2.0);

    // A candidate looking the other way cannot show the sample points.
    PlateCalibSolution away = at_event;
    // Adding pi to the right ascension and negating the declination gives the opposite point of
    // the sky. Points of the base image then lie behind the candidate's view and have no pixel to
    // compare.
    away.pointing.ra0_rad = std::fmod(away.pointing.ra0_rad + astro_detail::kPi, kTwoPi);
    away.pointing.dec0_rad = -away.pointing.dec0_rad;
    EXPECT_FALSE(MappingShifts(scene.base, away, context, &centre, &edge));

    CalibrationSnapshot broken = scene.base;
    broken.solution.pointing.scale_y = 0.0;
    // A scale of zero makes the base unusable. Here the outputs must keep the values set before
    // the call, so a caller does not find half-written shifts after a false return.
    centre = edge = 77.0;
    EXPECT_FALSE(MappingShifts(broken, at_event, context, &centre, &edge));
    EXPECT_EQ(centre, 77.0);
    EXPECT_EQ(edge, 77.0);
}

// The order is by catalogue id, then by observation id, and each flag travels with its match: (2,
// 7) carries 0 and ends up last, behind (9, 3) and (1, 7), which both carry 1.
TEST(CandidateSteps, MatchesAndFlagsAreSortedTogether) {
    std::vector<StarMatch> matches = {Match(2, 7), Match(1, 7), Match(9, 3)};
    std::vector<std::uint8_t> flags = {0, 1, 1};
    ASSERT_TRUE(SortMatchesAndFlags(&matches, &flags));
    EXPECT_EQ(Ids(matches), (std::vector<std::pair<int, int>>{{9, 3}, {1, 7}, {2, 7}}));
    EXPECT_EQ(flags, (std::vector<std::uint8_t>{1, 1, 0}));

    std::vector<StarMatch> none;
    std::vector<std::uint8_t> no_flags;
    ASSERT_TRUE(SortMatchesAndFlags(&none, &no_flags));
    EXPECT_TRUE(no_flags.empty());

    // A flag without its match cannot be placed: nothing is touched.
    std::vector<std::uint8_t> extra = {0, 1, 1, 0};
    matches = {Match(2, 7), Match(1, 7), Match(9, 3)};
    EXPECT_FALSE(SortMatchesAndFlags(&matches, &extra));
    EXPECT_EQ(Ids(matches), (std::vector<std::pair<int, int>>{{2, 7}, {1, 7}, {9, 3}}));
    EXPECT_EQ(extra.size(), 4u);
}

TEST(CandidateSteps, MatchedCatalogueStarsAreAddedOnceAndSortedById) {
    // Id 3 occurs twice with different magnitudes, which makes it visible which of the two is
    // taken.
    const std::vector<CatalogStar> catalogue = {Star(5, 1), Star(3, 2), Star(9, 3), Star(3, 4)};
    const CatalogView view{catalogue.data(), catalogue.size()};
    std::vector<CatalogStar> stars = {Star(9, 3)};
    // Star 3 is matched twice but added once, and star 9 is in the list already. The result is
    // sorted by id even though 9 was there first.
    ASSERT_TRUE(IncludeMatchedCatalogStars(view, {Match(1, 3), Match(2, 9), Match(3, 3)}, &stars));
    ASSERT_EQ(stars.size(), 2u);
    EXPECT_EQ(stars[0].id, 3);
    EXPECT_EQ(stars[0].mag, 2.0f);  // the first star of an id
    EXPECT_EQ(stars[1].id, 9);

    std::vector<CatalogStar> partial;
    // Id 5 is in the catalogue but 42 is not, and a single match that cannot be resolved is enough
    // for the call to fail.
    EXPECT_FALSE(IncludeMatchedCatalogStars(view, {Match(1, 5), Match(2, 42)}, &partial));
}

// The threshold is the 90 percent rank of the matched stars' magnitudes. Every star at least that
// bright counts as detectable, and every matched star counts whatever its magnitude.
TEST(CandidateSteps, DetectableStarsAreThoseAsBrightAsMostMatchedOnes) {
    std::vector<CatalogStar> stars;
    for (int id = 1; id <= 12; ++id) {
        stars.push_back(Star(id, id));  // magnitude = id
    }
    // A star without a usable magnitude must not turn up in the sets below, and a match to it
    // alone gives no threshold, so the call then fails.
    stars.push_back(Star(50, kNan));
    struct Case {
        const char* name;
        std::vector<StarMatch> matches;
        std::unordered_set<int> ids;
    };
    std::vector<StarMatch> ten;
    for (int id = 1; id <= 10; ++id) {
        ten.push_back(Match(id, id));
    }
    std::vector<StarMatch> with_faint(ten.begin(), ten.end() - 1);
    with_faint.push_back(Match(10, 12));
    const std::vector<Case> cases = {
        {"one match: its magnitude", {Match(1, 4)}, {1, 2, 3, 4}},
        // Rank (9 * 10 - 1) / 10 = 8: the ninth smallest magnitude.
        {"ten matches: the ninth", ten, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"a matched star beyond the threshold", with_faint, {1, 2, 3, 4, 5, 6, 7, 8, 9, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 777 must be gone after a successful call, which shows the set is replaced and not
        // added to. After a failed call, further down, it must still be there.
        std::unordered_set<int> ids = {777};
        ASSERT_TRUE(BuildDetectableCatalogIds(stars, c.matches, &ids));
        EXPECT_EQ(ids, c.ids);
    }
    std::unordered_set<int> untouched = {777};
    EXPECT_FALSE(BuildDetectableCatalogIds(stars, {}, &untouched));
    EXPECT_FALSE(BuildDetectableCatalogIds(stars, {Match(1, 50)}, &untouched));
    EXPECT_FALSE(BuildDetectableCatalogIds(stars, {Match(1, 99)}, &untouched));
    EXPECT_EQ(untouched, (std::unordered_set<int>{777}));
}

namespace {

// A 300 x 300 image (cells of 100 px), every pixel usable unless cleared.
struct GridScene {
    ProjectedCatalog projection;
    std::vector<ImageStarObs> observations;
    std::vector<StarMatch> matches;
    ImageQualityResult quality;
    std::unordered_set<int> detectable;

    GridScene() { quality.valid_pixels.assign(300 * 300, 1); }

    // Adds a star to both halves of the projection and marks it detectable. The prediction is
    // pushed first because its index is the size of stars before the new star goes in. Swapping
    // the two lines would make each index one too large.
    void Expect(int id, double x, double y) {
        projection.predicted.push_back(
            {static_cast<std::int32_t>(projection.stars.size()), x, y, 0.5});
        projection.stars.push_back(Star(id, 3.0));
        detectable.insert(id);
    }
    // Adds an observation and its match only. The star does not have to have been expected, which
    // one of the tests below relies on.
    void See(int obs_id, int cat_id, double x, double y) {
        observations.push_back(Obs(obs_id, x, y));
        matches.push_back(Match(obs_id, cat_id));
    }
    bool Populate(int min_cells, bool* inconsistent, CandidateMetrics* metrics) const {
        return PopulateGrid(projection, matches, observations, quality, detectable, 300, 300,
                            min_cells, inconsistent, metrics);
    }
};

}  // namespace

// A cell counts as covered with at least two expected stars and a match ratio of at least 0.25.
// Cell 0 has a perfect ratio but one star, while cell 4 passes exactly on the limit with 1 of 4.
TEST(CandidateSteps, GridCoverageNeedsTwoExpectedStarsAndAQuarterMatched) {
    GridScene scene;
    scene.Expect(1, 50, 50);  // cell 0: 1 expected, 1 matched
    scene.See(1, 1, 50, 51);
    for (int i = 0; i < 4; ++i) {  // cell 4: 4 expected, 1 matched
        scene.Expect(10 + i, 120 + 10 * i, 150);
    }
    scene.See(10, 10, 120, 151);
    for (int i = 0; i < 2; ++i) {  // cell 8: 2 expected, both matched
        scene.Expect(20 + i, 250, 250 + 10 * i);
        scene.See(20 + i, 20 + i, 250, 251 + 10 * i);
    }
    scene.Expect(30, 150, 50);  // cell 1, expected but not detectable
    scene.detectable.erase(30);
    scene.Expect(31, 150, 60);  // cell 1, on an excluded pixel
    scene.quality.valid_pixels[60 * 300 + 150] = 0;
    // The projection keeps stars up to 12 pixels outside the image, so such entries do reach the
    // grid. Without a check, clamping would count this one in cell 2.
    scene.Expect(32, 305, 60);  // outside the image

    CandidateMetrics metrics;
    bool inconsistent = true;
    EXPECT_TRUE(scene.Populate(2, &inconsistent, &metrics));
    EXPECT_FALSE(inconsistent);
    // 1 + 4 + 2 from cells 0, 4 and 8. Stars 30, 31 and 32 are each left out for a different
    // reason.
    EXPECT_EQ(metrics.detectable_star_count, 7);
    EXPECT_EQ(metrics.cell_detectable, (std::array<std::int32_t, 9>{1, 0, 0, 0, 4, 0, 0, 0, 2}));
    EXPECT_EQ(metrics.cell_matched, (std::array<std::int32_t, 9>{1, 0, 0, 0, 1, 0, 0, 0, 2}));
    EXPECT_EQ(metrics.cell_match_ratio[4], 0.25);
    // No star is expected in cell 1, and the ratio has to be 0 there, not the NaN of 0 / 0.
    EXPECT_EQ(metrics.cell_match_ratio[1], 0.0);
    EXPECT_EQ(metrics.grid_cell_count, 2);  // cells 4 and 8, not 0
    // The metrics are reset inside the argument so that no count from the first call remains. Two
    // covered cells are now too few, but that is poor coverage and not an inconsistency, so the
    // flag stays off.
    EXPECT_FALSE(scene.Populate(3, &inconsistent, &(metrics = CandidateMetrics{})));
    EXPECT_FALSE(inconsistent);
}

// Cells 0, 1 and 2 each have two expected and two matched stars, so the count of three is met. The
// call still fails because they share one row. The count is reported all the same.
TEST(CandidateSteps, CoveredCellsInOneRowAreNotEnough) {
    GridScene scene;
    for (int cell = 0; cell < 3; ++cell) {
        for (int i = 0; i < 2; ++i) {
            const int id = cell * 10 + i;
            scene.Expect(id, 50 + 100 * cell, 40 + 10 * i);
            scene.See(id, id, 50 + 100 * cell, 41 + 10 * i);
        }
    }
    CandidateMetrics metrics;
    bool inconsistent = true;
    EXPECT_FALSE(scene.Populate(3, &inconsistent, &metrics));
    EXPECT_FALSE(inconsistent);
    EXPECT_EQ(metrics.grid_cell_count, 3);
}

TEST(CandidateSteps, AStarSeenInANeighbouringCellCountsWhereItWasSeen) {
    GridScene scene;
    // A two-pixel offset across the border at x = 100. Counting the star as expected in cell 0 but
    // matched in cell 1 would let cell 1 hold more matches than expected stars, so a matched star
    // is counted as expected where it was observed.
    scene.Expect(1, 99.0, 50.0);   // predicted in cell 0
    scene.See(1, 1, 101.0, 50.0);  // seen in cell 1
    scene.See(2, 2, 150.0, 50.0);  // matched, never expected: counted in cell 1
    CandidateMetrics metrics;
    bool inconsistent = true;
    scene.Populate(1, &inconsistent, &metrics);
    EXPECT_FALSE(inconsistent);
    EXPECT_EQ(metrics.cell_detectable, (std::array<std::int32_t, 9>{0, 2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(metrics.cell_matched, (std::array<std::int32_t, 9>{0, 2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(metrics.detectable_star_count, 2);
    EXPECT_TRUE(tw::candidate_fit::FiniteMetrics([&] {
        CandidateMetrics m = metrics;
        // Set by hand to the number of matches in the scene, since the finished metrics are to be
        // judged together with the grid counts.
        m.match_count = 2;
        return m;
    }()));
}

// These inputs contradict themselves, which is different from a sky with poor coverage: both
// return false, but only these raise the flag. It starts as false here, so the call has to set it.
TEST(CandidateSteps, ImpossibleGridCountsAreInconsistencies) {
    struct Case {
        const char* name;
        std::function<void(GridScene&)> build;
    };
    const std::vector<Case> cases = {
        {"match without observation",
         [](GridScene& s) {
             s.Expect(1, 50, 50);
             s.matches.push_back(Match(42, 1));
         }},
        {"star expected twice",
         [](GridScene& s) {
             s.Expect(1, 50, 50);
             s.Expect(1, 60, 60);
         }},
        {"two matches of one star in one cell",
         [](GridScene& s) {
             s.Expect(1, 50, 50);
             s.See(1, 1, 50, 50);
             // The second match repeats star 1 with another observation in the same cell. Counting
             // both would give two matches for one expected star, a ratio above 1.
             s.See(2, 1, 60, 60);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridScene scene;
        c.build(scene);
        CandidateMetrics metrics;
        bool inconsistent = false;
        EXPECT_FALSE(scene.Populate(1, &inconsistent, &metrics));
        EXPECT_TRUE(inconsistent);
    }
}

// One match whose star is missing from the ids is enough for true, as with star 6 here. With no
// matches the answer is false, even against an empty catalogue.
TEST(CandidateSteps, CatalogueMembershipOfMatches) {
    EXPECT_FALSE(MatchOutsideCatalog({Match(1, 3), Match(2, 4)}, {3, 4, 5}));
    EXPECT_TRUE(MatchOutsideCatalog({Match(1, 3), Match(2, 6)}, {3, 4, 5}));
    EXPECT_FALSE(MatchOutsideCatalog({}, {}));
}
