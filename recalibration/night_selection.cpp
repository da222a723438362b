/*
 * Picks one candidate of the night, or none with a reason, through a chain of checks that stops at
 * the first failure by returning through Finish. The candidates are sorted by id, compared with
 * the base, cut to one per event, re-pointed to a common time, measured pairwise and clustered;
 * the largest cluster must then pass the size, majority and time tests before its best member is
 * taken. `kept`, `corrected`, the distance matrix and the cluster members share one index, so the
 * order of `kept` must stay fixed once it is built.
 */
#include "night_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_projection.h"
#include "night_selection_steps.h"

namespace {

using tw::night_selection::Cluster;
using tw::night_selection::DistanceMatrix;

// Members this close to the cluster's best validation RMS are eligible.
constexpr double kEligibleBandPx = 0.1;
// Below this many candidates a thread for the re-pointing is not worth it.
constexpr std::size_t kRepointingsPerThread = 256;

// An empty list passes, so a distortion model may leave parameter lists unused.
bool FiniteVector(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

bool FiniteNotNegative(double v) {
    return std::isfinite(v) && v >= 0.0;
}

// The selection's own test of a solution's numbers: stricter than the
// candidate fit's on the focal scale and the residuals.
bool FiniteSolution(const PlateCalibSolution& s) {
    const PlatePointingModel& p = s.pointing;
    // The range is half open: 0 is accepted and a full turn is refused, so each direction has one
    // right ascension only.
    if (!std::isfinite(p.ra0_rad) || p.ra0_rad < 0.0 || p.ra0_rad >= astro_detail::kTwoPi) {
        return false;
    }
    if (!std::isfinite(p.dec0_rad) || std::fabs(p.dec0_rad) > astro_detail::kHalfPi) {
        return false;
    }
    if (!std::isfinite(p.roll_rad) || !std::isfinite(p.scale_x) || p.scale_x <= 0.0 ||
        !std::isfinite(p.scale_y) || p.scale_y <= 0.0) {
        return false;
    }
    // These need only be finite; no range is imposed on them here.
    for (double v : {p.ref_time_unix, p.pos_angle_ref_rad, p.rotation_from_horiz_rad,
                     p.az_center_rad, p.alt_center_rad, p.hour_angle_ref_rad}) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    if (!std::isfinite(p.f_scale_px_per_deg) || p.f_scale_px_per_deg <= 0.0) {
        return false;
    }
    const DistortionModel& d = s.distortion;
    if (d.type < 0 || d.type > 5 || !FiniteVector(d.params) || !FiniteVector(d.params_fwd_x) ||
        !FiniteVector(d.params_fwd_y) || !FiniteVector(d.params_rev_x) ||
        !FiniteVector(d.params_rev_y)) {
        return false;
    }
    if (!FiniteNotNegative(s.rms_px) || !FiniteNotNegative(s.rms_arcsec)) {
        return false;
    }
    for (double v : {s.mag_lev, s.vignetting_coeff, s.mag_lev_stddev, s.gamma_est, s.color_term}) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// The selection's own test of metrics: per-cell ratios have no upper bound
// here.
bool FiniteMetrics(const CandidateMetrics& m) {
    if (m.detectable_star_count < 0 || m.match_count < 0) {
        return false;
    }
    // The casts test both ends at once: an inlier count of -1 becomes 4294967295 and so exceeds
    // any match count. This relies on the match count having been found non-negative just above.
    if (static_cast<std::uint32_t>(m.inlier_count) > static_cast<std::uint32_t>(m.match_count) ||
        static_cast<std::uint32_t>(m.grid_cell_count) > 9u) {
        return false;
    }
    if (!std::isfinite(m.inlier_ratio) || m.inlier_ratio < 0.0 || m.inlier_ratio > 1.0) {
        return false;
    }
    if (!FiniteNotNegative(m.train_rms_px) || !FiniteNotNegative(m.base_validation_rms_px) ||
        !FiniteNotNegative(m.validation_rms_px) || !FiniteNotNegative(m.validation_p90_px)) {
        return false;
    }
    // The 90th percentile is already known to be non-negative, so this also keeps the maximum from
    // being negative.
    if (!std::isfinite(m.validation_max_px) || m.validation_max_px < m.validation_p90_px) {
        return false;
    }
    if (!FiniteNotNegative(m.center_shift_px) || !FiniteNotNegative(m.edge_shift_px) ||
        !std::isfinite(m.rank_score)) {
        return false;
    }
    // Nine 32-bit counts can exceed the 32-bit range when added, hence the wider sums.
    std::int64_t detectable = 0;
    std::int64_t matched = 0;
    for (std::size_t cell = 0; cell < 9; ++cell) {
        if (m.cell_detectable[cell] < 0 || m.cell_matched[cell] < 0 ||
            !FiniteNotNegative(m.cell_match_ratio[cell])) {
            return false;
        }
        detectable += m.cell_detectable[cell];
        matched += m.cell_matched[cell];
    }
    // The cells must account for every star: with 40 detectable stars in total, cells adding up to
    // 39 fail.
    return detectable == m.detectable_star_count && matched == m.match_count;
}

// What a fixed-scale pointing fit keeps; each candidate has its own event
// time, so the reference time is not compared here.
bool FixedFieldsEqual(const PlateCalibSolution& base, const PlateCalibSolution& candidate) {
    const DistortionModel& a = base.distortion;
    const DistortionModel& b = candidate.distortion;
    // The comparison is exact, without a tolerance, because these values are to be carried over
    // from the base and not computed again. Both solutions have passed FiniteSolution by now; a
    // NaN would compare unequal even to itself.
    return base.pointing.scale_x == candidate.pointing.scale_x &&
           base.pointing.scale_y == candidate.pointing.scale_y &&
           base.pointing.f_scale_px_per_deg == candidate.pointing.f_scale_px_per_deg &&
           a.type == b.type && a.params == b.params && a.params_fwd_x == b.params_fwd_x &&
           a.params_fwd_y == b.params_fwd_y && a.params_rev_x == b.params_rev_x &&
           a.params_rev_y == b.params_rev_y && a.equal_aspect == b.equal_aspect &&
           a.force_distortion_centre == b.force_distortion_centre &&
           a.asymmetry_corr == b.asymmetry_corr && base.mag_lev == candidate.mag_lev &&
           base.vignetting_coeff == candidate.vignetting_coeff &&
           base.mag_lev_stddev == candidate.mag_lev_stddev &&
           base.gamma_est == candidate.gamma_est && base.color_term == candidate.color_term &&
           base.photom_valid == candidate.photom_valid;
}

// Needs at least one candidate, since an empty list would be indexed before its start. The caller
// ensures this with its minimum count.
double MedianTime(const std::vector<const SelectionCandidate*>& candidates) {
    std::vector<double> times;
    times.reserve(candidates.size());
    for (const SelectionCandidate* c : candidates) {
        times.push_back(c->event_time);
    }
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    if (n % 2 == 1) {
        return times[n / 2];
    }
    const double a = times[n / 2 - 1];
    const double b = times[n / 2];
    // Halving the difference avoids the overflow that adding two huge times could cause. Times
    // 100, 200, 400 and 800 give 200 + 200 * 0.5 = 300.
    return a + (b - a) * 0.5;
}

// Works in two passes, as the band can only be drawn once the lowest RMS of the cluster is known.
// Accuracy decides who is eligible, and coverage decides among those, so the member with the
// lowest RMS need not win.
const SelectionCandidate* SelectBestCandidate(const Cluster& cluster,
                                              const std::vector<const SelectionCandidate*>& kept) {
    if (cluster.members.empty()) {
        return nullptr;
    }
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t m : cluster.members) {
        best = std::min(best, kept[m]->metrics.validation_rms_px);
    }
    const SelectionCandidate* choice = nullptr;
    for (std::size_t m : cluster.members) {
        const SelectionCandidate* c = kept[m];
        // With a best RMS of 0.30 px, a member at 0.35 is eligible and one at 0.45 is not. If the
        // one at 0.35 covers 9 cells and the best only 7, the one at 0.35 is chosen.
        if (!(c->metrics.validation_rms_px < best + kEligibleBandPx)) {
            continue;
        }
        if (choice == nullptr) {
            choice = c;
            continue;
        }
        const CandidateMetrics& a = c->metrics;
        const CandidateMetrics& b = choice->metrics;
        // More covered cells, then more inliers, then a smaller 90th
        // percentile, then a smaller id.
        if (std::make_tuple(-a.grid_cell_count, -a.inlier_count, a.validation_p90_px,
                            c->candidate_id) < std::make_tuple(-b.grid_cell_count, -b.inlier_count,
                                                               b.validation_p90_px,
                                                               choice->candidate_id)) {
            choice = c;
        }
    }
    return choice;
}

// Clears the id but leaves `cluster_ids` as it is, so a rejection after the clustering still tells
// which candidate fell into which cluster.
CandidateSelectionResult Finish(CandidateSelectionResult result, const char* reason) {
    result.selected_candidate_id = -1;
    result.reason = reason;
    return result;
}

}  // namespace

CandidateSelectionResult SelectConsistentCandidate(
    const std::vector<SelectionCandidate>& candidates, const CalibrationSnapshot& base,
    const StationCfg& station, const EventRecalibrationConfig& config) {
    CandidateSelectionResult result;
    // An empty fingerprint is refused here because candidates with an empty one would otherwise
    // match it further down.
    if (base.image_width <= 0 || base.image_height <= 0 || base.root_fingerprint.empty() ||
        !base.solution.converged || !FiniteSolution(base.solution)) {
        return Finish(std::move(result), "invalid_base");
    }
    // The longitude limit of 360 admits both the -180 to 180 and the 0 to 360 convention.
    if (!std::isfinite(station.latitude) || !std::isfinite(station.longitude) ||
        !std::isfinite(station.altitude) || std::fabs(station.latitude) > 90.0f ||
        std::fabs(station.longitude) > 360.0f) {
        return Finish(std::move(result), "invalid_station");
    }
    // The floor of 3 also protects later steps: the median and the leading cluster both need a
    // non-empty list.
    if (config.min_candidates < 3 || config.min_span_minutes < 0 ||
        !std::isfinite(config.cluster_radius_px) || !(config.cluster_radius_px > 0.0) ||
        !std::isfinite(config.cluster_majority) || !(config.cluster_majority > 0.0) ||
        config.cluster_majority > 1.0) {
        return Finish(std::move(result), "invalid_config");
    }

    // Pointers into the caller's vector are sorted, so no solution is copied; they stay valid
    // because that vector is not changed during the call.
    std::vector<const SelectionCandidate*> ordered;
    ordered.reserve(candidates.size());
    for (const SelectionCandidate& c : candidates) {
        ordered.push_back(&c);
    }
    // Sorting makes the result independent of the input order. The event id matters only between
    // equal candidate ids, which the next loop refuses.
    std::sort(ordered.begin(), ordered.end(),
              [](const SelectionCandidate* a, const SelectionCandidate* b) {
                  return std::tie(a->candidate_id, a->event_id) <
                         std::tie(b->candidate_id, b->event_id);
              });
    std::unordered_set<std::int32_t> seen_ids;
    seen_ids.reserve(ordered.size());
    // A repeated candidate id is refused because ids are the keys of `cluster_ids` and the last
    // tie-break. The insertion stands last in the condition, so an id is recorded only once its
    // candidate has passed the other tests.
    for (const SelectionCandidate* c : ordered) {
        if (c->candidate_id < 0 || c->event_id < 0 || !std::isfinite(c->event_time) ||
            c->event_time <= 0.0 || !c->solution.converged || !FiniteSolution(c->solution) ||
            !FiniteMetrics(c->metrics) || !seen_ids.insert(c->candidate_id).second) {
            return Finish(std::move(result), "invalid_candidate");
        }
    }
    // Each comparison has a loop of its own, so the reason follows the order of the checks and not
    // that of the candidates. A night with both a wrong size and a wrong fingerprint reports
    // "resolution_mismatch", whichever candidate has which.
    for (const SelectionCandidate* c : ordered) {
        if (c->image_width != base.image_width || c->image_height != base.image_height) {
            return Finish(std::move(result), "resolution_mismatch");
        }
    }
    for (const SelectionCandidate* c : ordered) {
        if (c->root_fingerprint != base.root_fingerprint) {
            return Finish(std::move(result), "root_fingerprint_mismatch");
        }
    }
    for (const SelectionCandidate* c : ordered) {
        if (!FixedFieldsEqual(base.solution, c->solution)) {
            return Finish(std::move(result), "fixed_solution_mismatch");
        }
    }

    // One candidate per event: the smaller validation RMS, then the smaller id.
    std::unordered_map<std::int32_t, const SelectionCandidate*> by_event;
    by_event.reserve(ordered.size());
    for (const SelectionCandidate* c : ordered) {
        auto [it, inserted] = by_event.emplace(c->event_id, c);
        if (!inserted) {
            const SelectionCandidate* other = it->second;
            // If candidates 4 and 9 of one event have RMS 0.31 and 0.28, 9 replaces 4; at equal
            // RMS, 4 stays.
            if (std::make_pair(c->metrics.validation_rms_px, c->candidate_id) <
                std::make_pair(other->metrics.validation_rms_px, other->candidate_id)) {
                it->second = c;
            }
        }
    }
    std::vector<const SelectionCandidate*> kept;
    kept.reserve(by_event.size());
    // Walks `ordered` and not the map, whose iteration order is unspecified. This keeps `kept` in
    // ascending id, on which the clustering and its tie-breaks depend.
    for (const SelectionCandidate* c : ordered) {
        if (by_event.at(c->event_id) == c) {
            kept.push_back(c);
        }
    }
    const std::size_t n = kept.size();
    // The minimum counts events, not candidates: five candidates from two events count as two.
    if (n < static_cast<std::size_t>(config.min_candidates)) {
        return Finish(std::move(result), "insufficient_candidates");
    }
    const double median_time = MedianTime(kept);
    if (!std::isfinite(median_time) || median_time <= 0.0) {
        return Finish(std::move(result), "invalid_candidate");
    }

    ProjectionContext context;
    context.lat_rad = station.latitude * astro_detail::kDegToRad;
    context.lon_rad = station.longitude * astro_detail::kDegToRad;
    // One time for all: pointings fitted at different event times can only be compared once they
    // are expressed for the same moment.
    context.jd = UnixToJD(median_time);
    context.refraction = true;
    const double cx = base.image_width * 0.5;
    const double cy = base.image_height * 0.5;
    std::vector<PlateCalibSolution> corrected;
    corrected.reserve(n);
    for (const SelectionCandidate* c : kept) {
        corrected.push_back(c->solution);
    }
    // Re-pointing takes some microseconds a candidate, tens of milliseconds
    // for a full night on one thread; the copies are made above, so that
    // nothing allocates (or throws) on the helpers.
    const std::size_t threads = std::min<std::size_t>(
        {std::max(std::thread::hardware_concurrency(), 1u), tw::night_selection::kMaxWorkThreads,
         n / kRepointingsPerThread + 1});
    // Each call writes only `corrected[i]` and reads shared data that nobody changes, so the
    // threads need no lock. Up to 255 candidates use one thread, and 256 allow a second. One
    // re-pointed solution that fails the test rejects the whole night.
    if (!tw::night_selection::ShareOut(n, threads, [&](std::size_t i, std::size_t) {
            PlateCalibSolution& solution = corrected[i];
            CorrectedPointingModel(kept[i]->solution.pointing, context, cx, cy, solution.pointing,
                                   &solution.distortion);
            return FiniteSolution(solution);
        })) {
        return Finish(std::move(result), "invalid_candidate");
    }

    DistanceMatrix distances;
    if (!tw::night_selection::MappingDistances(corrected, context, base.image_width,
                                               base.image_height, config.cluster_radius_px,
                                               &distances)) {
        return Finish(std::move(result), "invalid_candidate");
    }
    // Only the distances are needed from here on, so the solutions are released before the
    // clustering.
    corrected.clear();
    std::vector<Cluster> clusters;
    // The clustering overwrites the matrix as it merges, so its values are no longer distances
    // afterwards; it is emptied on the next line.
    tw::night_selection::BuildClusters(distances, config.cluster_radius_px, &clusters);
    distances = DistanceMatrix();

    const auto smallest_rms = [&](const Cluster& cluster) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t m : cluster.members) {
            best = std::min(best, kept[m]->metrics.validation_rms_px);
        }
        return best;
    };
    // Members are in ascending id, so the first is the cluster's smallest id.
    std::sort(clusters.begin(), clusters.end(), [&](const Cluster& a, const Cluster& b) {
        // Size comes first, then accuracy, then the smallest id. The RMS values are compared
        // exactly because a tolerance would break the consistent ordering that std::sort requires.
        // No candidate is in two clusters, so the ids differ and no tie is left.
        if (a.members.size() != b.members.size()) {
            return a.members.size() > b.members.size();
        }
        const double ra = smallest_rms(a);
        const double rb = smallest_rms(b);
        if (ra != rb) {
            return ra < rb;
        }
        return kept[a.members.front()]->candidate_id < kept[b.members.front()]->candidate_id;
    });
    // Done after the sort, so that 0 names the leading cluster, and before the remaining tests, so
    // that rejected nights carry the ids too.
    for (std::size_t k = 0; k < clusters.size(); ++k) {
        for (std::size_t m : clusters[k].members) {
            result.cluster_ids[kept[m]->candidate_id] = static_cast<std::int32_t>(k);
        }
    }

    const Cluster& leading = clusters.front();
    const std::size_t m = leading.members.size();
    if (m < static_cast<std::size_t>(config.min_candidates)) {
        return Finish(std::move(result), "no_majority_cluster");
    }
    const double share = static_cast<double>(m) / static_cast<double>(n);
    // With a majority of 0.6 and ten candidates, clusters of 5 and 4 conflict: 5 is not above 4 +
    // 1, and the share is 0.5. Clusters of 5, 3 and 2 fall through to "no_majority_cluster"
    // because the leader is clearly ahead. A leader that reaches the majority passes, however
    // close the second is.
    if (clusters.size() >= 2 && m <= clusters[1].members.size() + 1 &&
        share < config.cluster_majority) {
        return Finish(std::move(result), "conflicting_clusters");
    }
    if (share < config.cluster_majority) {
        return Finish(std::move(result), "no_majority_cluster");
    }
    // Members are in order of id, not of time, so the earliest and latest must be searched for.
    double first = std::numeric_limits<double>::infinity();
    double last = -std::numeric_limits<double>::infinity();
    for (std::size_t member : leading.members) {
        first = std::min(first, kept[member]->event_time);
        last = std::max(last, kept[member]->event_time);
    }
    // A span of exactly the minimum passes: 60 minutes need 3600 seconds between the first and
    // last event. Only the leading cluster's events count, not the whole night's.
    if (last - first < config.min_span_minutes * 60.0) {
        return Finish(std::move(result), "insufficient_time_span");
    }
    const SelectionCandidate* best = SelectBestCandidate(leading, kept);
    // A non-empty cluster can still give null: at an RMS near 1e17, adding 0.1 leaves the double
    // unchanged, so the strict comparison in the band test admits nobody.
    if (best == nullptr) {
        return Finish(std::move(result), "invalid_candidate");
    }
    result.selected_candidate_id = best->candidate_id;
    result.reason = "selected";
    return result;
}
