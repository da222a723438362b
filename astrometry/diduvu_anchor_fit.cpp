/*
 * Turns a blind match on an image crop into pairs of a measured star and a synthetic catalogue
 * star, then fits the pointing to them. ExtractAnchorsFromMatch collects the pairs, scores them
 * and sorts them best first. RunStage1 relies on that order, as each run fits only the leading
 * ones. It tries the blind roll and the roll turned by half a circle, and each run alternates
 * between fitting and dropping outliers before an RMS gate decides.
 */
#include "diduvu_anchor_fit.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "angle_wrap.h"
#include "diduvu_matcher.h"
#include "diduvu_projection.h"
#include "diduvu_star_measure.h"

using namespace astro_detail;

namespace {

constexpr double kBorderPx = 10.0;
// A squared distance, so the search needs no square root.
constexpr double kPoolSearchDist2 = 16.0;
constexpr int kCentroidWindow = 40;
constexpr double kMinAnchorSnr = 3.0;
constexpr double kMinFillUpSnr = 4.0;
constexpr double kMinMatchWeight = 0.55;
// Serves as the target for filling up from the pool, as the minimum for a fit and as the floor
// that dropping outliers may not go below.
constexpr std::size_t kFewestAnchors = 6;
constexpr std::size_t kMostAnchors = 24;
constexpr std::size_t kFitAnchors = 16;
constexpr int kTightenRounds = 3;
constexpr double kGateRmsPx = 10.0;

// The pool star nearest to (x, y) within 4 pixels, the later one on a tie.
const ImageStarObs* NearestPoolStar(const std::vector<ImageStarObs>& pool, double x, double y) {
    const ImageStarObs* nearest = nullptr;
    double best = kPoolSearchDist2;
    for (const ImageStarObs& o : pool) {
        const double d2 = (o.x - x) * (o.x - x) + (o.y - y) * (o.y - y);
        if (d2 <= best) {
            best = d2;
            nearest = &o;
        }
    }
    return nearest;
}

// The sky position (degrees) of the index star paired with field star i.
void PairedStarRaDec(const MatchObj& match, int i, const sip_t& wcs, const PixPoint& p,
                     double& ra_deg, double& dec_deg) {
    // theta[i] is used as an index, so the caller must have skipped negative entries. The index
    // star's own position is preferred; without one, the pixel p, relative to the crop, is sent
    // through the WCS instead.
    const int star = match.theta[i];
    if (match.refradec != nullptr) {
        ra_deg = match.refradec[2 * star];
        dec_deg = match.refradec[2 * star + 1];
    } else if (match.refxyz != nullptr) {
        xyzarr2radecdeg(match.refxyz + 3 * star, &ra_deg, &dec_deg);
    } else {
        sip_pixelxy2radec(&wcs, p.x, p.y, &ra_deg, &dec_deg);
    }
}

// 0 at the centre and 1 at half_diag or beyond: an offset of (300, 400) with half_diag 1000 gives
// 0.5. half_diag must be positive.
double RadialFraction(const ImageStarObs& o, double cx, double cy, double half_diag) {
    return std::min(1.0, std::hypot(o.x - cx, o.y - cy) / half_diag);
}

}  // namespace

CatalogStar MakeSyntheticAnchorStar(int id, double ra_rad, double dec_rad) {
    CatalogStar star;
    star.id = id;
    star.name = SyntheticAnchorName(id);
    star.ra_rad = ra_rad;
    star.dec_rad = dec_rad;
    star.mag = 99.0f;
    star.bv = 99.0f;
    star.color = 0xFFFFFFFFu;
    return star;
}

// The id is widened before abs, because the smallest int has no positive counterpart in int. The
// sign is lost: -7 and 7 both give "anchor_7".
std::string SyntheticAnchorName(int id) {
    return "anchor_" + std::to_string(std::abs(static_cast<long long>(id)));
}

// Both counters belong to the caller and carry on across calls: new observations count up and
// synthetic stars count down. A null match or a match without theta gives an empty list.
std::vector<AnchorPair> ExtractAnchorsFromMatch(const MatchObj* match, const PixRect& crop,
                                                const std::vector<PixPoint>& field,
                                                const Simd::View<Simd::MiAllocator>& image,
                                                const std::vector<ImageStarObs>& pool, double cx,
                                                double cy, double half_diag, int& obs_id_counter,
                                                int& cat_id_counter, double size) {
    std::vector<AnchorPair> anchors;
    if (match != nullptr && match->theta != nullptr) {
        const sip_t wcs = CropWcs(*match, crop);
        const double xMax = static_cast<double>(image.width) - 1.0 - kBorderPx;
        const double yMax = static_cast<double>(image.height) - 1.0 - kBorderPx;
        // theta and field are read with the same index, so the shorter length limits both.
        const int n = std::min(match->nfield, static_cast<int>(field.size()));
        std::unordered_set<int> used;
        for (int i = 0; i < n; ++i) {
            if (match->theta[i] < 0) continue;
            const double px = field[static_cast<std::size_t>(i)].x + crop.x;
            const double py = field[static_cast<std::size_t>(i)].y + crop.y;
            // Field positions are relative to the crop, but the border is that of the whole image:
            // with a width of 1000, px must lie within 10..989.
            if (px < kBorderPx || py < kBorderPx || px > xMax || py > yMax) continue;

            ImageStarObs obs;
            // Reusing the pool star keeps its id, which lets the check on used below notice two
            // field stars that land on the same measured star. The first one wins.
            if (const ImageStarObs* near = NearestPoolStar(pool, px, py)) {
                obs = *near;
            } else {
                if (!RefineStarCentroid(image, px, py, kCentroidWindow, obs, 1.0f)) continue;
                obs.id = obs_id_counter++;
                obs.manual = false;
            }
            if (obs.snr < kMinAnchorSnr || used.count(obs.id) != 0) continue;

            double ra_deg = 0.0;
            double dec_deg = 0.0;
            PairedStarRaDec(*match, i, wcs, field[static_cast<std::size_t>(i)], ra_deg, dec_deg);
            double w = 1.0;
            if (match->matchodds != nullptr) {
                w = verify_logodds_to_weight(match->matchodds[i]);
                if (w < kMinMatchWeight) continue;
            }
            const double r = RadialFraction(obs, cx, cy, half_diag);
            // With snr 10, w 0.9 and r 0.5 the clamped value is 0.5 + 0.72 + 0.4 = 1.62 and the
            // next one 0.9 + 0.29 + 0.1 = 1.29. The latter drops towards the image corners.
            AnchorPair anchor{
                obs,
                MakeSyntheticAnchorStar(cat_id_counter, ra_deg * kDegToRad, dec_deg * kDegToRad),
                std::clamp(std::min(0.5, obs.snr / 20.0) + 0.8 * w + 0.4, 0.4, 1.8),
                w + 0.35 * std::min(1.0, obs.snr / 12.0) + 0.2 * (1.0 - r), r};
            anchors.push_back(std::move(anchor));
            used.insert(obs.id);
            --cat_id_counter;
        }

        // Tops the list up to six in pool order, with stars inside the crop that aren't used yet.
        // Their sky position comes from the WCS rather than from an index star.
        for (const ImageStarObs& o : pool) {
            if (anchors.size() >= kFewestAnchors) break;
            const double lx = o.x - crop.x;
            const double ly = o.y - crop.y;
            if (o.snr < kMinFillUpSnr || used.count(o.id) != 0 || lx < 0.0 || lx >= crop.w ||
                ly < 0.0 || ly >= crop.h) {
                continue;
            }
            double ra_deg = 0.0;
            double dec_deg = 0.0;
            sip_pixelxy2radec(&wcs, lx, ly, &ra_deg, &dec_deg);
            const double r = RadialFraction(o, cx, cy, half_diag);
            anchors.push_back(
                {o,
                 MakeSyntheticAnchorStar(cat_id_counter, ra_deg * kDegToRad, dec_deg * kDegToRad),
                 0.5, 0.1 * (1.0 - r) + std::min(0.4, o.snr * 0.0625) + 0.35, r});
            used.insert(o.id);
            --cat_id_counter;
        }

        // The order decides which anchors survive the cut to 24 and which ones RunFlip fits.
        std::sort(anchors.begin(), anchors.end(), [](const AnchorPair& a, const AnchorPair& b) {
            if (a.score != b.score) return a.score > b.score;
            return a.obs.snr > b.obs.snr;
        });
        if (anchors.size() > kMostAnchors) anchors.resize(kMostAnchors);
    }
    spdlog::info("[AutoSolve] crop {:.2f}: extracted {} anchors", size, anchors.size());
    return anchors;
}

double Stage1TightenThresholdPx(double rms_px) {
    // An RMS of 1 gives 4, 3 gives 6.6 and 5 gives 9 pixels.
    return std::max(4.0, std::min(9.0, 2.2 * rms_px));
}

namespace {

// One roll flip of stage 1.
Stage1Result RunFlip(const DidUvuSolverBackend& solver, const std::vector<AnchorPair>& anchors,
                     const PlateCalibSolution& blind, const PixRect& crop, double cx, double cy,
                     const ProjectionContext& ctx, bool flip) {
    Stage1Result s;
    s.solution = blind;
    if (flip) {
        PlatePointingModel& p = s.solution.pointing;
        // Half a turn, brought back below pi: 2.0 becomes 5.14 and then -1.14.
        double roll = p.roll_rad + kPi;
        if (roll > kPi) roll -= kTwoPi;
        p.roll_rad = roll;
        p.pos_angle_ref_rad = roll;
        NormalizePointingModel(p, &ctx, cx - crop.x, cy - crop.y, nullptr);
    }
    const std::size_t used = std::min(kFitAnchors, anchors.size());
    for (std::size_t i = 0; i < used; ++i) {
        s.observations.push_back(anchors[i].obs);
        s.catalog.push_back(anchors[i].star);
        s.matches.push_back(
            MakeMatch(anchors[i].obs.id, anchors[i].star.id, anchors[i].fit_weight));
    }

    for (int round = 0; round < kTightenRounds; ++round) {
        // This can only fail in the first round, when too few anchors came in, since the trimming
        // below never leaves fewer than six.
        if (s.matches.size() < kFewestAnchors) {
            s.reason = "可用 anchor 不足 6 对";
            return s;
        }
        if (!solver.SolvePointingOnly(s.observations, s.catalog, s.matches, cx, cy, s.solution,
                                      ctx)) {
            s.reason = "Stage 1 pointing 拟合失败";
            return s;
        }
        s.rms_px = ComputeResidualMetrics(solver, s.observations, s.catalog, s.matches, s.solution,
                                          cx, cy, ctx, &s.residuals)
                       .rms_px;
        const double threshold = Stage1TightenThresholdPx(s.rms_px);
        std::vector<StarMatch> kept;
        // Residual k must belong to match k, so the residuals have to be computed for the current
        // matches just before this loop.
        for (std::size_t k = 0; k < s.matches.size() && k < s.residuals.size(); ++k) {
            if (s.residuals[k].radial_err_px <= threshold) kept.push_back(s.matches[k]);
        }
        // Stops when nothing was dropped or too little would remain; in the second case the
        // untrimmed matches stay.
        if (kept.size() < kFewestAnchors || kept.size() == s.matches.size()) break;
        s.matches = std::move(kept);
    }

    // The last round may have dropped matches after its fit, so the residuals are computed again
    // to line up with the matches returned.
    const ResidualMetrics metrics = ComputeResidualMetrics(
        solver, s.observations, s.catalog, s.matches, s.solution, cx, cy, ctx, &s.residuals);
    s.rms_px = metrics.rms_px;
    if (s.matches.size() < kFewestAnchors) {
        s.reason = "anchor tightening 后不足 6 对";
    } else if (std::isfinite(metrics.rms_px) && metrics.rms_px <= kGateRmsPx &&
               metrics.inner_rms_px <= kGateRmsPx) {
        // Both the overall and the inner RMS are within 10 pixels here.
        s.ok = true;
    } else {
        s.reason = "Stage 1 RMS gate 未通过";
    }
    return s;
}

}  // namespace

Stage1Result RunStage1(const DidUvuSolverBackend& solver, const std::vector<AnchorPair>& anchors,
                       const PlateCalibSolution& blind, const PixRect& crop, double cx, double cy,
                       const ProjectionContext& ctx, double size) {
    Stage1Result best;
    bool haveOk = false;
    for (const bool flip : {false, true}) {
        Stage1Result s = RunFlip(solver, anchors, blind, crop, cx, cy, ctx, flip);
        spdlog::info("[AutoSolve] crop {:.2f}: Stage1 rollFlip={} ok={} rms={:.2f}px", size,
                     flip ? 1 : 0, s.ok, s.rms_px);
        if (s.ok) {
            // The lower RMS wins between two passing runs, and on a tie the unflipped one stays. A
            // passing run replaces best as a whole, including a reason left by an earlier failure.
            if (!haveOk || s.rms_px < best.rms_px) {
                best = std::move(s);
                haveOk = true;
            }
        } else if (!haveOk && best.reason.empty()) {
            // Keeps the reason of the first failure; the failed run's solution and RMS aren't
            // copied.
            best.reason = s.reason;
        }
    }
    if (haveOk) {
        spdlog::info("[AutoSolve] crop {:.2f}: Stage1 OK, anchors={}, rms={:.2f}px", size,
                     anchors.size(), best.rms_px);
    } else {
        spdlog::warn("[AutoSolve] crop {:.2f}: Stage1 failed, anchors={}, rms={:.2f}px, reason={}",
                     size, anchors.size(), best.rms_px,
                     best.reason.empty() ? "unknown" : best.reason);
    }
    return best;
}
