/*
 * Improves a first calibration by pairing observed stars with predicted catalogue stars,
 * refitting, and pairing again from the better fit. RunIterativeRefine checks the input and starts
 * one run: two pointing-only passes near the centre, six full-frame passes with a shrinking
 * pairing radius, an outlier trim and a verdict. The latest accepted fit feeds the next pass,
 * while the best scored one is kept separately as the result. Pairs carry list indices, but the
 * matches given to the solver carry star ids, so observations are looked up by id afterwards.
 */
#include "diduvu_refine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "diduvu_distortion.h"
#include "diduvu_projection.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::size_t kFewestObservations = 6;
constexpr std::size_t kFewestPassCandidates = 6;
constexpr std::size_t kCentrePairCap = 80;
constexpr std::size_t kMainPairCap = 300;
// NormalisedRadius stops at 1.0, so this limit lies beyond even the image corners.
constexpr double kMainWindowEnd = 1.01;
// The lens terms are fitted only with enough stars that reach far enough out. Otherwise a main
// pass fits the pointing alone.
constexpr std::size_t kDistortionMinMatches = 16;
constexpr double kDistortionMinCoverage = 0.5;
constexpr double kFinalRadiusPx = 5.0;
constexpr std::size_t kFinalMinCandidates = 16;
constexpr std::size_t kFinalMinKept = 16;
constexpr std::size_t kSuccessMinMatches = 10;
constexpr double kSuccessMaxRmsPx = 6.0;
// Predicted stars this far outside the image still take part in the pairing.
constexpr double kPredictionMarginPx = 32.0;

// A pairing distance in pixels, and the outer edge of the zone as a share of the half diagonal.
// For a centre at (1200, 900) the half diagonal is 1500 pixels, so 0.55 reaches out to 825.
struct CentrePass {
    double radius_px;
    double radius_norm_end;
};
constexpr CentrePass kCentrePasses[] = {{14.0, 0.55}, {8.0, 0.6}};
// Ordered from wide to narrow: a wide radius tolerates the error of the early fits, and each later
// one relies on the passes before it.
constexpr double kMainRadiiPx[] = {25.0, 14.0, 9.0, 6.0, 4.0, 3.0};

// The type and the flags survive, so the model can be seeded again as the same kind.
void ClearCoefficients(DistortionModel& model) {
    model.params.clear();
    model.params_fwd_x.clear();
    model.params_fwd_y.clear();
    model.params_rev_x.clear();
    model.params_rev_y.clear();
}

void RemoveDistortionModel(DistortionModel& model) {
    model.type = DistortionNone;
    ClearCoefficients(model);
}

// Position of the first observation of each id.
std::unordered_map<int, std::size_t> FirstObservationById(const std::vector<ImageStarObs>& obs) {
    std::unordered_map<int, std::size_t> first;
    first.reserve(obs.size());
    // emplace leaves an id that is already present alone, so the first of several equal ids wins.
    for (std::size_t i = 0; i < obs.size(); ++i) first.emplace(obs[i].id, i);
    return first;
}

double Rms(double sum, std::size_t count) {
    // Infinity for an empty set makes the isfinite checks of the callers reject the fit, where 0
    // would look perfect.
    return count == 0 ? kInfinity : std::sqrt(sum / static_cast<double>(count));
}

// The observations with their positions taken back through the model's lens
// onto the ideal plate.
std::vector<ImageStarObs> UndistortedObservations(const std::vector<ImageStarObs>& obs,
                                                  const DistortionModel& model, double cx,
                                                  double cy) {
    // A copy with ids and order kept, so matches made for the raw observations hold for these too.
    std::vector<ImageStarObs> plate = obs;
    for (ImageStarObs& o : plate) {
        double dx = o.x - cx;
        double dy = o.y - cy;
        RemoveDistortion(model, cx, cy, dx, dy);
        o.x = cx + dx;
        o.y = cy + dy;
    }
    return plate;
}

// The shared inputs of every pass of one refinement.
struct RefineInputs {
    const DidUvuSolverBackend& solver;
    const std::vector<ImageStarObs>& obs;
    const std::vector<CatalogStar>& catalog;
    double cx;
    double cy;
    int width;
    int height;
    const ProjectionContext& ctx;

    // Predicts the catalogue afresh from the solution it is given, so pairs from an earlier
    // solution are never reused.
    std::vector<CandidateMatch> Pairs(const PlateCalibSolution& solution, double radiusNormEnd,
                                      double radiusPx, std::size_t cap) const {
        const std::vector<PredictedCatalogStar> predicted =
            BuildPredictedCatalog(catalog, solution, ctx, width, height, cx, cy);
        return BuildUniqueMatches(obs, catalog, predicted, {}, 0.0, radiusNormEnd, radiusPx, cap);
    }
    // Takes the observations as an argument because FitWithDistortion also calls it with
    // undistorted positions. FitDistortion uses the raw ones, as the lens is part of what it fits.
    bool FitPointing(const std::vector<ImageStarObs>& observations,
                     const std::vector<StarMatch>& matches, PlateCalibSolution& solution) const {
        return solver.SolvePointingOnly(observations, catalog, matches, cx, cy, solution, ctx);
    }
    bool FitDistortion(const std::vector<StarMatch>& matches, PlateCalibSolution& solution) const {
        return solver.SolveWithDistortion(obs, catalog, matches, cx, cy, solution, ctx);
    }
    ResidualMetrics Metrics(const std::vector<StarMatch>& matches,
                            const PlateCalibSolution& solution,
                            std::vector<ResidualSample>* residuals) const {
        return ComputeResidualMetrics(solver, obs, catalog, matches, solution, cx, cy, ctx,
                                      residuals);
    }
};

// A fresh model of the given type and flags, seeded for a fit.
DistortionModel SeededModel(DistortionModel model, double cx, double cy) {
    // The old coefficients go first, so that the seeding starts from empty lists.
    ClearCoefficients(model);
    InitializeDistortionModel(model, cx, cy, true);
    return model;
}

DistortionModel FallbackModel() {
    DistortionModel model;
    model.type = DistortionPoly3Radial;
    model.equal_aspect = true;
    model.force_distortion_centre = false;
    model.asymmetry_corr = false;
    return model;
}

// One refinement run. Each pass works on a copy of current_ and writes it back only on success, so
// a failed fit leaves no trace. Run moves the result out, so an object serves for a single run.
class IterativeRefine {
  public:
    IterativeRefine(const RefineInputs& in, const PlateCalibSolution& seed, double stage1RmsPx,
                    const DistortionModel& requested)
        : in_(in), current_(seed), working_(requested), stage1_rms_px_(stage1RmsPx) {
        // The seed gives only its pointing: any lens it carries is dropped, and the first
        // distortion fit starts from the requested type. A request without distortion is turned
        // into poly3+radial.
        RemoveDistortionModel(current_.distortion);
        ClearCoefficients(working_);
        if (working_.type == DistortionNone) working_.type = DistortionPoly3Radial;
    }

    RefineResult Run() {
        for (const CentrePass& pass : kCentrePasses) CentrePassAt(pass);
        for (const double radius : kMainRadiiPx) MainPassAt(radius);
        // The trim refits the lens, so it applies only when the best solution has one.
        if (scored_ && result_.solution.distortion.type != DistortionNone) FinalTrim();
        Verdict();
        return std::move(result_);
    }

  private:
    // Brings the pointing close using the inner field, where lens distortion matters least. These
    // passes are not scored, so they can improve the starting point but can't become the result.
    void CentrePassAt(const CentrePass& pass) {
        const std::vector<CandidateMatch> pairs =
            in_.Pairs(current_, pass.radius_norm_end, pass.radius_px, kCentrePairCap);
        if (pairs.size() < kFewestPassCandidates) return;
        const std::vector<StarMatch> matches =
            CandidatesToMatches(in_.obs, in_.catalog, pairs, pass.radius_px);
        PlateCalibSolution trial = current_;
        if (!in_.FitPointing(in_.obs, matches, trial)) return;
        const ResidualMetrics metrics = in_.Metrics(matches, trial, nullptr);
        if (!std::isfinite(metrics.rms_px) ||
            metrics.rms_px > std::max(8.0, 1.5 * stage1_rms_px_)) {
            return;
        }
        current_ = trial;
        spdlog::info("[AutoSolve] refine/center r={:.0f}px: {} pairs, rms={:.2f}px", pass.radius_px,
                     matches.size(), metrics.rms_px);
    }

    void MainPassAt(double radius) {
        const std::vector<CandidateMatch> pairs =
            in_.Pairs(current_, kMainWindowEnd, radius, kMainPairCap);
        if (pairs.size() < kFewestPassCandidates) {
            spdlog::info("[AutoSolve] refine r={:.0f}px: only {} pairs, skip", radius,
                         pairs.size());
            return;
        }
        const std::vector<StarMatch> matches =
            CandidatesToMatches(in_.obs, in_.catalog, pairs, radius);
        const double coverage = MatchedCoverageNorm(in_.obs, matches, in_.cx, in_.cy);

        PlateCalibSolution trial = current_;
        const bool distortionGate =
            matches.size() >= kDistortionMinMatches && coverage >= kDistortionMinCoverage;
        if (!distortionGate || !FitWithDistortion(radius, matches, trial)) {
            // The failed attempt may already have changed the pointing in trial, so it starts
            // again from current_. With the type set to none, a later distortion fit is seeded
            // anew.
            trial = current_;
            trial.distortion.type = DistortionNone;
            if (!in_.FitPointing(in_.obs, matches, trial)) return;
        }
        Score(radius, matches, coverage, trial);
    }

    // The distortion attempt of a main pass, with its fallback to
    // poly3+radial; true when `trial` holds a fitted distortion model.
    bool FitWithDistortion(double radius, const std::vector<StarMatch>& matches,
                           PlateCalibSolution& trial) {
        // With a lens from an earlier pass, the pointing is refitted first while that lens stays
        // fixed, which gives the joint fit below a better start. Only the pointing is taken over,
        // and if this step fails the old one serves.
        if (trial.distortion.type != DistortionNone) {
            const std::vector<ImageStarObs> plate =
                UndistortedObservations(in_.obs, trial.distortion, in_.cx, in_.cy);
            PlateCalibSolution plain = trial;
            RemoveDistortionModel(plain.distortion);
            if (in_.FitPointing(plate, matches, plain)) {
                trial.pointing = plain.pointing;
                spdlog::info(
                    "[AutoSolve] refine r={:.0f}px: pointing re-fit on undistorted plane, "
                    "scale={:.2f}\"/px",
                    radius, trial.pointing.scale_x);
            }
        } else {
            // working_ is the requested model, or poly3+radial once a pass has fallen back.
            trial.distortion = SeededModel(working_, in_.cx, in_.cy);
        }
        if (in_.FitDistortion(matches, trial)) return true;

        spdlog::warn("[AutoSolve] refine r={:.0f}px: distortion fit failed (model={})", radius,
                     DistortionShortName(trial.distortion.type));
        // The fallback is this same model, so a second attempt would add nothing.
        if (working_.type == DistortionPoly3Radial) return false;
        // Starts from current_, not from the trial that the failed fit may have altered.
        PlateCalibSolution fallback = current_;
        fallback.distortion = SeededModel(FallbackModel(), in_.cx, in_.cy);
        if (!in_.FitDistortion(matches, fallback)) return false;
        trial = fallback;
        // Later passes that seed a lens use the fallback at once instead of failing on the
        // requested model again.
        working_ = FallbackModel();
        result_.fell_back = true;
        spdlog::warn(
            "[AutoSolve] refine r={:.0f}px: requested model unavailable, fell back to poly3",
            radius);
        return true;
    }

    void Score(double radius, const std::vector<StarMatch>& matches, double coverage,
               const PlateCalibSolution& trial) {
        std::vector<ResidualSample> residuals;
        const ResidualMetrics metrics = in_.Metrics(matches, trial, &residuals);
        if (!std::isfinite(metrics.rms_px)) return;
        const double counted = static_cast<double>(std::min<std::size_t>(matches.size(), 60));
        // Lower is better. An RMS of 2.0 with 40 matches and coverage 0.9 scores 2.0 - 2.0 + 0.15
        // = 0.15. Matches beyond 60 earn nothing more, so numbers can offset at most 3 pixels of
        // RMS.
        const double score = metrics.rms_px - 0.05 * counted + 1.5 * (1.0 - coverage);
        spdlog::info(
            "[AutoSolve] refine r={:.0f}px: {} pairs cov={:.2f} rms={:.2f}px outer={:.2f}px "
            "model={} score={:.2f}",
            radius, matches.size(), coverage, metrics.rms_px, metrics.outer_rms_px,
            DistortionShortName(trial.distortion.type), score);
        // The next pass goes on from this fit even when it isn't the best so far. Only a
        // non-finite RMS stops it.
        current_ = trial;
        const bool distortionSeen = trial.distortion.type != DistortionNone || distortion_scored_;
        // A pointing-only best gives way to a distortion fit even at a worse score, since the two
        // kinds are not judged alike. In the other direction a lower score is required.
        if (!scored_ || score < best_score_ ||
            (result_.solution.distortion.type == DistortionNone && distortionSeen)) {
            TakeBest(trial, matches, std::move(residuals), metrics.rms_px, coverage);
            best_score_ = score;
        }
        scored_ = true;
        distortion_scored_ = distortionSeen;
    }

    // Pairs the best solution once more, fits, drops the outliers and fits again. Each early
    // return leaves the earlier result in place.
    void FinalTrim() {
        PlateCalibSolution trial = result_.solution;
        const std::vector<CandidateMatch> pairs =
            in_.Pairs(trial, kMainWindowEnd, kFinalRadiusPx, kMainPairCap);
        if (pairs.size() < kFinalMinCandidates) return;
        const std::vector<StarMatch> matches =
            CandidatesToMatches(in_.obs, in_.catalog, pairs, kFinalRadiusPx);
        if (!in_.FitDistortion(matches, trial)) return;

        std::vector<ResidualSample> residuals;
        const ResidualMetrics metrics = in_.Metrics(matches, trial, &residuals);
        // An RMS of 0.5 keeps residuals up to 2.5 pixels, one of 1.2 up to 3.6. The floor stops a
        // very good fit from discarding ordinary stars.
        const double threshold = std::max(2.5, 3.0 * metrics.rms_px);
        std::vector<StarMatch> kept;
        // Relies on residual k belonging to match k. A match without a residual is not kept.
        for (std::size_t k = 0; k < matches.size() && k < residuals.size(); ++k) {
            if (residuals[k].radial_err_px <= threshold) kept.push_back(matches[k]);
        }
        if (kept.size() < kFinalMinKept) return;
        PlateCalibSolution trimmed = trial;
        if (!in_.FitDistortion(kept, trimmed)) return;

        std::vector<ResidualSample> keptResiduals;
        const ResidualMetrics keptMetrics = in_.Metrics(kept, trimmed, &keptResiduals);
        const double coverage = MatchedCoverageNorm(in_.obs, kept, in_.cx, in_.cy);
        spdlog::info("[AutoSolve] refine/final: {} pairs (trim {}), rms={:.2f}px cov={:.2f}",
                     kept.size(), matches.size() - kept.size(), keptMetrics.rms_px, coverage);
        const double bestRms = result_.rms_px;
        // The trimmed fit may be slightly worse but must not lose matches. A best RMS of 1.0
        // allows 1.4, one of 2.0 allows 2.6.
        if (std::isfinite(keptMetrics.rms_px) &&
            keptMetrics.rms_px <= std::max(bestRms + 0.4, 1.3 * bestRms) &&
            kept.size() >= result_.matches.size()) {
            TakeBest(trimmed, kept, std::move(keptResiduals), keptMetrics.rms_px, coverage);
        }
    }

    // Replaces all the parts together, so the matches, residuals and figures describe the solution
    // stored beside them.
    void TakeBest(const PlateCalibSolution& solution, const std::vector<StarMatch>& matches,
                  std::vector<ResidualSample> residuals, double rms, double coverage) {
        result_.solution = solution;
        result_.matches = matches;
        result_.residuals = std::move(residuals);
        result_.rms_px = rms;
        result_.coverage = coverage;
    }

    // A rejected run still hands back its best attempt along with the message, so callers must
    // look at ok before using the solution.
    void Verdict() {
        if (!scored_ || result_.matches.size() < kSuccessMinMatches) {
            result_.message = "refine: 未获得稳定全帧匹配";
        } else if (result_.rms_px > kSuccessMaxRmsPx) {
            result_.message = "refine: RMS 过大";
        } else {
            result_.model_name = DistortionShortName(result_.solution.distortion.type);
            result_.ok = true;
        }
    }

    // A reference: the inputs must stay alive until Run returns.
    const RefineInputs& in_;
    PlateCalibSolution current_;
    DistortionModel working_;
    double stage1_rms_px_;
    RefineResult result_;
    double best_score_ = kInfinity;
    bool scored_ = false;
    bool distortion_scored_ = false;
};

}  // namespace

const char* DistortionShortName(int distortionType) {
    switch (distortionType) {
        case DistortionRadial3:
            return "radial3";
        case DistortionRadial5:
            return "radial5";
        case DistortionPoly3Radial:
            return "poly3";
        case DistortionPoly3Radial3:
            return "poly3r3";
        case DistortionPoly3Radial5:
            return "poly3r5";
        // No distortion and unknown types both end up here.
        default:
            return "pointing";
    }
}

double NormalisedRadius(double x, double y, double cx, double cy) {
    // The floor of 1 avoids a division by zero when the centre is (0, 0). With the centre at
    // (1200, 900), a star 900 pixels away gets 900 / 1500 = 0.6, and one outside the corners gets
    // 1.0.
    const double halfDiagonal = std::max(1.0, std::hypot(cx, cy));
    return std::min(1.0, std::hypot(x - cx, y - cy) / halfDiagonal);
}

std::vector<PredictedCatalogStar> BuildPredictedCatalog(const std::vector<CatalogStar>& catalog,
                                                        const PlateCalibSolution& solution,
                                                        const ProjectionContext& ctx, int width,
                                                        int height, double cx, double cy) {
    PlatePointingModel repointed;
    // One re-pointing serves the whole catalogue, as the time is the same for each star.
    CorrectedPointingModel(solution.pointing, ctx, cx, cy, repointed, &solution.distortion);
    std::vector<PredictedCatalogStar> predicted;
    for (std::size_t j = 0; j < catalog.size(); ++j) {
        double x = 0.0;
        double y = 0.0;
        if (!SkyToDistortedPixel(repointed, ctx, solution.distortion, catalog[j].ra_rad,
                                 catalog[j].dec_rad, cx, cy, x, y)) {
            continue;
        }
        // A star seen just inside the edge may be predicted just outside it, so such predictions
        // are kept.
        if (x < -kPredictionMarginPx || x > width + kPredictionMarginPx ||
            y < -kPredictionMarginPx || y > height + kPredictionMarginPx) {
            continue;
        }
        // Skipped stars make this list shorter than the catalogue, so each entry carries its
        // catalogue index.
        predicted.push_back({static_cast<std::int32_t>(j), x, y, NormalisedRadius(x, y, cx, cy)});
    }
    return predicted;
}

std::vector<StarMatch> CandidatesToMatches(const std::vector<ImageStarObs>& obs,
                                           const std::vector<CatalogStar>& catalog,
                                           const std::vector<CandidateMatch>& candidates,
                                           double radiusPx) {
    const double divisor = std::max(1.0, radiusPx);
    std::vector<StarMatch> matches;
    matches.reserve(candidates.size());
    for (const CandidateMatch& c : candidates) {
        // Close pairs weigh more. With a radius of 14 pixels, distances up to 2.8 get 1.0, 7 gets
        // 0.7, and 14 would give 0.2 but is raised to 0.35, so a distant pair still counts.
        const double weight = std::clamp(1.2 - c.distance_px / divisor, 0.35, 1.0);
        matches.push_back(MakeMatch(obs[static_cast<std::size_t>(c.obs_index)].id,
                                    catalog[static_cast<std::size_t>(c.cat_index)].id, weight));
    }
    return matches;
}

ResidualMetrics ComputeResidualMetrics(const DidUvuSolverBackend& solver,
                                       const std::vector<ImageStarObs>& obs,
                                       const std::vector<CatalogStar>& catalog,
                                       const std::vector<StarMatch>& matches,
                                       const PlateCalibSolution& solution, double cx, double cy,
                                       const ProjectionContext& ctx,
                                       std::vector<ResidualSample>* residualsOut) {
    std::vector<ResidualSample> residuals;
    solver.ComputeResiduals(obs, catalog, matches, solution, cx, cy, residuals, ctx);
    // Handed over before the empty check, so the caller's list is replaced even when the metrics
    // come back infinite.
    if (residualsOut != nullptr) *residualsOut = residuals;
    if (residuals.empty() || obs.empty()) return {kInfinity, kInfinity, kInfinity};

    const std::unordered_map<int, std::size_t> firstById = FirstObservationById(obs);
    double sum = 0.0, outerSum = 0.0, innerSum = 0.0;
    std::size_t count = 0, outerCount = 0, innerCount = 0;
    for (std::size_t k = 0; k < matches.size() && k < residuals.size(); ++k) {
        // A match whose id is not among the observations is left out of the sums. If none remains,
        // the RMS is infinite.
        const auto it = firstById.find(matches[k].obs_id);
        if (it == firstById.end()) continue;
        const ImageStarObs& o = obs[it->second];
        const double e2 = residuals[k].radial_err_px * residuals[k].radial_err_px;
        sum += e2;
        ++count;
        const double r = NormalisedRadius(o.x, o.y, cx, cy);
        // Stars between 0.35 and 0.6 count only towards the overall RMS, which keeps the two zones
        // clearly apart. An empty zone reports the overall value.
        if (r >= 0.6) {
            outerSum += e2;
            ++outerCount;
        } else if (r <= 0.35) {
            innerSum += e2;
            ++innerCount;
        }
    }
    const double rms = Rms(sum, count);
    return {rms, outerCount == 0 ? rms : Rms(outerSum, outerCount),
            innerCount == 0 ? rms : Rms(innerSum, innerCount)};
}

// Coverage is the largest normalised radius among the matched stars, not an area: a single match
// in a corner gives 1.0.
double MatchedCoverageNorm(const std::vector<ImageStarObs>& obs,
                           const std::vector<StarMatch>& matches, double cx, double cy) {
    if (obs.empty() || matches.empty()) return 0.0;
    const std::unordered_map<int, std::size_t> firstById = FirstObservationById(obs);
    double coverage = 0.0;
    for (const StarMatch& m : matches) {
        const auto it = firstById.find(m.obs_id);
        if (it == firstById.end()) continue;
        const ImageStarObs& o = obs[it->second];
        coverage = std::max(coverage, NormalisedRadius(o.x, o.y, cx, cy));
    }
    return coverage;
}

std::vector<ImageStarObs> CollectMatchedObservations(const std::vector<ImageStarObs>& obs,
                                                     const std::vector<StarMatch>& matches) {
    // The set absorbs repeated ids in the matches, so an observation isn't added twice.
    std::unordered_set<int> ids;
    for (const StarMatch& m : matches) ids.insert(m.obs_id);
    std::vector<ImageStarObs> matched;
    for (const ImageStarObs& o : obs) {
        if (ids.count(o.id) != 0) matched.push_back(o);
    }
    std::sort(matched.begin(), matched.end(),
              [](const ImageStarObs& a, const ImageStarObs& b) { return a.id < b.id; });
    return matched;
}

RefineResult RunIterativeRefine(const DidUvuSolverBackend& solver,
                                const std::vector<ImageStarObs>& obs,
                                const std::vector<CatalogStar>& catalog,
                                const PlateCalibSolution& seed, double cx, double cy, int width,
                                int height, const ProjectionContext& ctx, double stage1RmsPx,
                                const DistortionModel& requested) {
    if (catalog.empty() || obs.size() < kFewestObservations) {
        RefineResult result;
        result.message = "refine: catalog/observations 不足";
        return result;
    }
    // Lives until Run has returned, as the refinement object keeps only a reference to it.
    const RefineInputs inputs{solver, obs, catalog, cx, cy, width, height, ctx};
    return IterativeRefine(inputs, seed, stage1RmsPx, requested).Run();
}
