#include "diduvu_auto_solve.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <iomanip>
#include <sstream>
#include <utility>

#include "angle_wrap.h"
#include "catalog_fov.h"
#include "diduvu_anchor_fit.h"
#include "diduvu_astrometry.h"
#include "diduvu_blind_solve.h"
#include "diduvu_refine.h"
#include "diduvu_solver_backend.h"
#include "diduvu_star_extractor.h"

using namespace astro_detail;

namespace {

constexpr std::size_t kFewestPoolStars = 8;
constexpr std::size_t kFewestAnchors = 6;
constexpr int kObservationIdGap = 1001;
constexpr double kRefineFieldMinRad = 0.08726646259971647;  // 5 degrees
constexpr double kRefineFieldMaxRad = 3.12413936106985;     // 179 degrees
constexpr std::size_t kPhotometricMinKept = 13;
constexpr double kPhotometricMaxDiffMag = 2.0;
constexpr int kPhotometricRounds = 2;
constexpr double kRematchRadiusPx = 8.0;
constexpr std::size_t kRematchPairCap = 300;

using GreyView = Simd::View<Simd::MiAllocator>;

int Rank(const AutoSolveResult& r) {
    return r.outcome >= AutoSolveBlindOnly && r.outcome <= AutoSolveDistortion ? r.outcome
                                                                               : AutoSolveFailed;
}

std::int32_t NextObservationId(const std::vector<ImageStarObs>& obs) {
    if (obs.empty()) return 1;
    std::int32_t largest = obs.front().id;
    for (const ImageStarObs& o : obs) largest = std::max(largest, o.id);
    return largest + 1;
}

// Field centre in the horizon frame and horizontal field of view of the
// result's solution, for an image `width` pixels wide.
void SetCentreAndFieldOfView(AutoSolveResult& r, int width) {
    const PlatePointingModel& p = r.solution.pointing;
    if (p.scale_x <= 0.0) return;
    r.fov_horiz_deg = 2.0 * (p.scale_x * width * 0.5 / kRadToArcsec) * kRadToDeg;
    double alt = 0.0;
    double az = 0.0;
    RaDecToAltAz(p.ra0_rad, p.dec0_rad, r.proj_ctx.lat_rad, LMST(r.proj_ctx.jd, r.proj_ctx.lon_rad),
                 alt, az);
    r.center_alt_deg = alt * kRadToDeg;
    r.center_az_deg = az * kRadToDeg;
}

void Fail(AutoSolveResult& result, std::string reason) {
    result.reason = std::move(reason);
    result.status = BuildStatusMessage(result);
}

// Sets the done flag when the worker leaves, after everything else.
class DoneOnExit {
  public:
    explicit DoneOnExit(std::atomic<bool>& done) : done_(done) {}
    DoneOnExit(const DoneOnExit&) = delete;
    DoneOnExit& operator=(const DoneOnExit&) = delete;
    ~DoneOnExit() { done_.exchange(true, std::memory_order_seq_cst); }

  private:
    std::atomic<bool>& done_;
};

struct RunInputs {
    GreyView image;
    std::string index_dir;
    CatalogView catalog;
    float max_catalog_mag;
    double time_unix;
    double lat_deg;
    double lon_deg;
    double fov_horiz_deg;
    double az_deg;
    double el_deg;
    int camera_id;
    DistortionModel requested_model;
    const std::atomic<bool>* cancel;
};

// One run: owns the back-end, the star pool and the index files.
class AutoSolveRun {
  public:
    explicit AutoSolveRun(RunInputs in) : in_(std::move(in)) {}

    void Execute(AutoSolveResult& result, const DidUvuSolverRegistry::Entry& entry,
                 const std::string& config_json) {
        if (!solver_.SetBackend(entry) || !solver_.Configure(config_json)) {
            std::string reason = "DidUvu solver backend unavailable";
            if (!solver_.LastError().empty()) reason += ": " + solver_.LastError();
            Fail(result, std::move(reason));
            return;
        }
        const GreyView& image = in_.image;
        if (image.data == nullptr || image.width == 0 || image.height == 0 ||
            image.format != GreyView::Gray8) {
            Fail(result, "输入图像无效");
            return;
        }
        width_ = static_cast<int>(image.width);
        height_ = static_cast<int>(image.height);
        cx_ = width_ * 0.5;
        cy_ = height_ * 0.5;
        half_diag_ = std::max(1.0, std::hypot(cx_, cy_));
        spdlog::info("[AutoSolve] image {}x{}, index dir: {}", width_, height_, in_.index_dir);

        StarExtractionResult extraction = ExtractImageStars(image, StarExtractionOptions{});
        pool_ = std::move(extraction.stars);
        spdlog::info("[AutoSolve] observation pool: {} refined stars", pool_.size());
        if (pool_.size() < kFewestPoolStars) {
            Fail(result, extraction.error.empty() ? "Star detection failed or too few refined stars"
                                                  : extraction.error);
            return;
        }
        bundle_ = LoadIndexBundle(in_.index_dir);
        if (bundle_.Empty()) {
            Fail(result, "No valid index files found in " + in_.index_dir);
            return;
        }
        PrepareSearch();
        Search();
        Finish(result);
    }

  private:
    void PrepareSearch() {
        spdlog::info("[AutoSolve] FOV search range: {:.1f}-{:.1f} deg, scale {:.3f}-{:.3f}\"/px",
                     0.5, 180.0, 1800.0 / ScaleWidth(width_), 648000.0 / ScaleWidth(width_));
        time_unix_ = in_.time_unix > 0.0 ? in_.time_unix : static_cast<double>(std::time(nullptr));
        const double jd = UnixToJD(time_unix_);
        ctx_ = {in_.lat_deg * kDegToRad, in_.lon_deg * kDegToRad, 0.0, true};
        proj_ctx_ = {ctx_.lat_rad, ctx_.lon_rad, jd, true};
        hint_ = ResolvePointingHint(jd, in_.lat_deg, in_.lon_deg, in_.az_deg, in_.el_deg);
        bands_ = BuildScaleBands(in_.fov_horiz_deg);
        passes_ = BuildBlindPasses(hint_.valid);
        int largest = 0;
        for (const ImageStarObs& o : pool_) largest = std::max(largest, o.id);
        obs_id_counter_ = largest + kObservationIdGap;
    }

    bool Cancelled() const { return in_.cancel != nullptr && in_.cancel->load(); }

    void Search() {
        for (std::size_t p = 0; p < passes_.size(); ++p) {
            for (std::size_t b = 0; b < bands_.size(); ++b) {
                if (passes_[p].fov_band_only && in_.fov_horiz_deg > 0.0 && b != 0) continue;
                double lo = 0.0;
                double hi = 0.0;
                if (!BandScaleRange(bands_[b], width_, lo, hi)) continue;
                for (const CropSpec& crop : kAutoSolveCrops) {
                    if (Cancelled()) {
                        cancelled_ = true;
                        return;
                    }
                    const CropAttempt attempt{static_cast<int>(p),
                                              static_cast<int>(b),
                                              passes_[p],
                                              bands_[b],
                                              lo,
                                              hi,
                                              CropRectangle(crop, width_, height_),
                                              crop.size};
                    CropSolveResult solve = SolveCrop(bundle_, pool_, attempt, hint_, in_.cancel);
                    if (!solve.solved) {
                        last_failure_ = std::move(solve.failure);
                        continue;
                    }
                    if (TrySolvedCrop(attempt, solve)) {
                        accepted_ = true;
                        return;
                    }
                }
            }
        }
    }

    AutoSolveResult NewCandidate(const CropAttempt& a, const PlateCalibSolution& blind) const {
        AutoSolveResult c;
        c.outcome = AutoSolveBlindOnly;
        c.crop_fraction = a.size;
        c.model = "blind";
        c.solution = blind;
        c.proj_ctx = proj_ctx_;
        c.camera_id = in_.camera_id;
        return c;
    }

    void Reject(AutoSolveResult& candidate, std::string reason) {
        candidate.reason = std::move(reason);
        candidate.status = BuildStatusMessage(candidate);
        OfferAutoSolveCandidate(best_, candidate);
    }

    // Stage 1, refinement and photometry of a solved crop; true when the crop
    // is accepted.
    bool TrySolvedCrop(const CropAttempt& a, const CropSolveResult& solve) {
        const MatchObj* match = solver_get_best_match(solve.solver.get());
        const PlateCalibSolution blind = CropBlindSolution(
            *match, a.rect, width_, height_, time_unix_, ctx_, a.size, solve.solver->best_logodds);
        AutoSolveResult c = NewCandidate(a, blind);
        const std::vector<AnchorPair> anchors =
            ExtractAnchorsFromMatch(match, a.rect, solve.field, in_.image, pool_, cx_, cy_,
                                    half_diag_, obs_id_counter_, cat_id_counter_, a.size);
        c.anchor_count = static_cast<std::int32_t>(anchors.size());
        if (anchors.size() < kFewestAnchors) {
            Reject(c, "blind solve 成功，但 anchor 过少");
            return false;
        }
        Stage1Result stage1 = RunStage1(solver_, anchors, blind, a.rect, cx_, cy_, ctx_, a.size);
        if (!stage1.ok) {
            Reject(c, stage1.reason.empty() ? "无稳定 anchor fit" : stage1.reason);
            return false;
        }
        c.ok = true;
        c.has_solution = true;
        c.outcome = AutoSolvePointing;
        c.solution = stage1.solution;
        c.stage1_rms_px = stage1.rms_px;
        c.final_rms_px = stage1.rms_px;
        c.observations = stage1.observations;
        c.catalog_stars = stage1.catalog;
        c.matches = stage1.matches;
        c.residuals = stage1.residuals;
        c.next_obs_id = NextObservationId(c.observations);
        c.model = "pointing";
        SetCentreAndFieldOfView(c, width_);

        const PlatePointingModel& p = stage1.solution.pointing;
        const double radius =
            std::clamp(1.15 * std::hypot(width_, height_) * 0.5 * p.scale_x / kRadToArcsec,
                       kRefineFieldMinRad, kRefineFieldMaxRad);
        const std::vector<CatalogStar> field =
            FilterCatalogByFov(in_.catalog, p.ra0_rad, p.dec0_rad, radius, in_.max_catalog_mag);
        if (field.empty()) {
            Reject(c, "Pointing OK，但 refine catalog 为空");
            return false;
        }
        RefineResult refine =
            RunIterativeRefine(solver_, pool_, field, stage1.solution, cx_, cy_, width_, height_,
                               ctx_, stage1.rms_px, in_.requested_model);
        if (!refine.ok) {
            Reject(c, refine.message.empty() ? "refine 未稳定，尝试下一 crop" : refine.message);
            return false;
        }
        c.solution = refine.solution;
        c.catalog_stars = field;
        c.matches = refine.matches;
        c.residuals = refine.residuals;
        c.observations = CollectMatchedObservations(pool_, c.matches);
        c.next_obs_id = NextObservationId(c.observations);
        c.stage2_added = static_cast<std::int32_t>(
            std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(refine.matches.size()) -
                                            static_cast<std::ptrdiff_t>(stage1.matches.size())));
        c.final_rms_px = refine.rms_px;
        c.model = refine.model_name;
        c.fell_back = refine.fell_back;
        c.outcome = c.model == "pointing" ? AutoSolvePointing : AutoSolveDistortion;
        SetCentreAndFieldOfView(c, width_);

        FitPhotometry(c);
        RejectPhotometricOutliers(c, field);
        c.status = BuildStatusMessage(c);
        OfferAutoSolveCandidate(best_, c);
        spdlog::info(
            "[AutoSolve] pass {} band {} crop {:.2f}: accepted (model={}, rms={:.2f}px, "
            "matches={})",
            a.pass_index, a.band_index, a.size, refine.model_name, refine.rms_px,
            refine.matches.size());
        return true;
    }

    void FitPhotometry(AutoSolveResult& c) const {
        solver_.SolvePhotometry(c.catalog_stars, c.matches, cx_, cy_, c.observations, c.solution,
                                c.proj_ctx);
    }

    // Drops matches whose magnitude difference strays more than 2 mag from
    // the median, refits and re-matches; a round is kept only when its rms
    // stays small.
    void RejectPhotometricOutliers(AutoSolveResult& c,
                                   const std::vector<CatalogStar>& field) const {
        for (int round = 0; round < kPhotometricRounds && c.solution.photom_valid; ++round) {
            std::vector<double> diffs;
            diffs.reserve(c.matches.size());
            for (const StarMatch& m : c.matches) {
                const auto o =
                    std::find_if(c.observations.begin(), c.observations.end(),
                                 [&](const ImageStarObs& x) { return x.id == m.obs_id; });
                const auto s = std::find_if(c.catalog_stars.begin(), c.catalog_stars.end(),
                                            [&](const CatalogStar& x) { return x.id == m.cat_id; });
                const bool usable = o != c.observations.end() && s != c.catalog_stars.end() &&
                                    o->mag < 90.0 && s->mag < 90.0f;
                diffs.push_back(usable ? o->mag - s->mag : 0.0);
            }
            if (diffs.empty()) return;
            std::vector<double> sorted = diffs;
            std::sort(sorted.begin(), sorted.end());
            const double median = sorted[sorted.size() / 2];
            std::vector<StarMatch> kept;
            for (std::size_t k = 0; k < c.matches.size(); ++k) {
                if (std::abs(diffs[k] - median) <= kPhotometricMaxDiffMag)
                    kept.push_back(c.matches[k]);
            }
            if (kept.size() == c.matches.size() || kept.size() < kPhotometricMinKept) return;
            spdlog::info("[AutoSolve] photometric outlier reject: {} pairs dropped, refit on {}",
                         c.matches.size() - kept.size(), kept.size());

            PlateCalibSolution trial = c.solution;
            if (!solver_.SolveWithDistortion(pool_, field, kept, cx_, cy_, trial, ctx_)) return;
            const std::vector<CandidateMatch> pairs = BuildUniqueMatches(
                pool_, field, BuildPredictedCatalog(field, trial, ctx_, width_, height_, cx_, cy_),
                {}, 0.0, 1.01, kRematchRadiusPx, kRematchPairCap);
            if (pairs.size() >= kPhotometricMinKept) {
                std::vector<StarMatch> rematched =
                    CandidatesToMatches(pool_, field, pairs, kRematchRadiusPx);
                PlateCalibSolution refit = trial;
                if (solver_.SolveWithDistortion(pool_, field, rematched, cx_, cy_, refit, ctx_)) {
                    trial = refit;
                    kept = std::move(rematched);
                }
            }
            std::vector<ResidualSample> residuals;
            const ResidualMetrics metrics = ComputeResidualMetrics(
                solver_, pool_, field, kept, trial, cx_, cy_, ctx_, &residuals);
            if (!std::isfinite(metrics.rms_px) ||
                metrics.rms_px > std::max(3.0, 2.0 * c.final_rms_px)) {
                return;
            }
            c.solution = trial;
            c.matches = std::move(kept);
            c.residuals = std::move(residuals);
            c.observations = CollectMatchedObservations(pool_, c.matches);
            c.next_obs_id = NextObservationId(c.observations);
            c.final_rms_px = metrics.rms_px;
            SetCentreAndFieldOfView(c, width_);
            FitPhotometry(c);
            spdlog::info("[AutoSolve] photometric round {}: matches={} rms={:.2f}px", round,
                         c.matches.size(), c.final_rms_px);
        }
    }

    void Finish(AutoSolveResult& result) {
        if (cancelled_) {
            Fail(result, "cancelled");
            return;
        }
        if (Rank(best_) > 0) {
            result = best_;
            if (!accepted_ && result.outcome == AutoSolvePointing && result.reason.empty()) {
                result.reason = "没有 crop 通过全帧精化，保留最佳 pointing-only";
            }
            if (result.status.empty()) result.status = BuildStatusMessage(result);
            spdlog::info("[AutoSolve] done: {}", result.status);
            return;
        }
        Fail(result, last_failure_);
    }

    RunInputs in_;
    DidUvuSolverBackend solver_;
    std::vector<ImageStarObs> pool_;
    IndexBundle bundle_;
    int width_ = 0;
    int height_ = 0;
    double cx_ = 0.0;
    double cy_ = 0.0;
    double half_diag_ = 1.0;
    double time_unix_ = 0.0;
    ProjectionContext ctx_;
    ProjectionContext proj_ctx_;
    PointingHint hint_;
    std::vector<ScaleBand> bands_;
    std::vector<BlindPassSpec> passes_;
    int obs_id_counter_ = kObservationIdGap;
    int cat_id_counter_ = -1;
    AutoSolveResult best_;
    std::string last_failure_ = "所有 crop 尝试失败";
    bool accepted_ = false;
    bool cancelled_ = false;
};

}  // namespace

std::string BuildStatusMessage(const AutoSolveResult& r) {
    std::ostringstream text;
    switch (r.outcome) {
        case AutoSolveBlindOnly:
            text << "Auto Solve failed: no stable anchor fit";
            break;
        case AutoSolvePointing:
            text << (r.model == "pointing" ? "Auto Solve: Pointing OK, distortion skipped"
                                           : "Auto Solve: Pointing OK");
            break;
        case AutoSolveDistortion:
            text << "Auto Solve: Distortion OK";
            break;
        default:
            text << "Auto Solve failed";
            break;
    }
    if (r.crop_fraction > 0.0) text << " | crop=" << r.crop_fraction;
    text << std::fixed << std::setprecision(2);
    if (r.anchor_count > 0) text << " anchors=" << r.anchor_count;
    if (r.stage1_rms_px > 0.0) text << " stage1=" << r.stage1_rms_px << "px";
    if (r.stage2_added > 0) text << " stage2+=" << r.stage2_added;
    if (r.final_rms_px > 0.0) text << " final=" << r.final_rms_px << "px";
    if (!r.model.empty()) text << " model=" << r.model;
    if (r.fell_back) text << " | requested distortion model failed, fell back to Poly3+Radial";
    if (!r.reason.empty() && r.outcome != AutoSolveDistortion) text << " | " << r.reason;
    return text.str();
}

bool OfferAutoSolveCandidate(AutoSolveResult& best, const AutoSolveResult& candidate) {
    const int candidateRank = Rank(candidate);
    const int bestRank = Rank(best);
    bool take = false;
    const auto differ = [](double a, double b) {
        return a > 0.0 && b > 0.0 && std::abs(a - b) > 1e-6;
    };
    if (candidateRank != bestRank) {
        take = candidateRank > bestRank;
    } else if (differ(candidate.final_rms_px, best.final_rms_px)) {
        take = candidate.final_rms_px < best.final_rms_px;
    } else if (differ(candidate.stage1_rms_px, best.stage1_rms_px)) {
        take = candidate.stage1_rms_px < best.stage1_rms_px;
    } else {
        take = candidate.anchor_count > best.anchor_count;
    }
    if (take) best = candidate;
    return take;
}

void AutoSolveWorker(AutoSolveResult& result, std::atomic<bool>& done,
                     Simd::View<Simd::MiAllocator> image, std::string index_dir,
                     CatalogView catalog, float max_catalog_mag, double time_unix, double lat_deg,
                     double lon_deg, double fov_horiz_deg, double az_deg, double el_deg,
                     int camera_id, DidUvuSolverRegistry::Entry solver_entry,
                     std::string solver_config_json, DistortionModel requested_model,
                     const std::atomic<bool>* cancel) {
    const DoneOnExit doneOnExit(done);
    try {
        result = AutoSolveResult{};
        result.camera_id = camera_id;
        AutoSolveRun run({std::move(image), std::move(index_dir), catalog, max_catalog_mag,
                          time_unix, lat_deg, lon_deg, fov_horiz_deg, az_deg, el_deg, camera_id,
                          std::move(requested_model), cancel});
        run.Execute(result, solver_entry, solver_config_json);
    } catch (const std::exception& e) {
        result = AutoSolveResult{};
        result.camera_id = camera_id;
        Fail(result, std::string("Auto Solve stopped by an error: ") + e.what());
    } catch (...) {
        result = AutoSolveResult{};
        result.camera_id = camera_id;
        Fail(result, "Auto Solve stopped by an unknown error");
    }
}
