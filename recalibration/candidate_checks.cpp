/*
 * Tests whether numbers can be used before and after a fit, as plain comparisons that change
 * nothing. The candidate fit calls FiniteSolution on the base at its gates and again on the
 * finished candidate, there together with FiniteMetrics on the totals and FixedFieldsEqual against
 * the base. A NaN compares false with any number, so a range test written as a rejection would let
 * it through; such tests are therefore paired with std::isfinite.
 */
#include "candidate_checks.h"

#include <cmath>
#include <cstdint>

#include "astrometry/angle_wrap.h"

namespace tw::candidate_fit {

namespace {

bool FiniteNotNegative(double value) {
    // -0 passes: it compares equal to 0.
    return std::isfinite(value) && value >= 0.0;
}

}  // namespace

bool FiniteVector(const std::vector<double>& values) {
    for (double value : values) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

bool FiniteSolution(const PlateCalibSolution& solution) {
    const PlatePointingModel& p = solution.pointing;
    const DistortionModel& d = solution.distortion;
    // The upper bound is exclusive, so a direction has one accepted value: 0 passes and 2 pi, the
    // same direction, fails.
    if (!std::isfinite(p.ra0_rad) || p.ra0_rad < 0.0 || p.ra0_rad >= astro_detail::kTwoPi) {
        return false;
    }
    if (!std::isfinite(p.dec0_rad) || std::abs(p.dec0_rad) > astro_detail::kHalfPi) {
        return false;
    }
    if (!std::isfinite(p.roll_rad)) {
        return false;
    }
    if (!std::isfinite(p.scale_x) || p.scale_x <= 0.0 || !std::isfinite(p.scale_y) ||
        p.scale_y <= 0.0) {
        return false;
    }
    for (double value :
         {p.ref_time_unix, p.pos_angle_ref_rad, p.rotation_from_horiz_rad, p.az_center_rad,
          p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg}) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    if (d.type < 0 || d.type > 5) {
        return false;
    }
    if (!FiniteVector(d.params) || !FiniteVector(d.params_fwd_x) || !FiniteVector(d.params_fwd_y) ||
        !FiniteVector(d.params_rev_x) || !FiniteVector(d.params_rev_y)) {
        return false;
    }
    for (double value :
         {solution.rms_px, solution.rms_arcsec, solution.mag_lev, solution.vignetting_coeff,
          solution.mag_lev_stddev, solution.gamma_est, solution.color_term}) {
        if (!std::isfinite(value)) {
            return false;
        }
    }
    return true;
}

// Equality is exact, with no tolerance, so a scale that changed only in its last bit counts as
// changed. ref_time_unix is compared too: a caller that moves a solution to another time must
// first set that time in the copy it compares with.
bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b) {
    const PlatePointingModel& pa = a.pointing;
    const PlatePointingModel& pb = b.pointing;
    const DistortionModel& da = a.distortion;
    const DistortionModel& db = b.distortion;
    // Vector == compares element-wise with ==, so a NaN coefficient is never
    // equal, as for the scalars.
    return pa.scale_x == pb.scale_x && pa.scale_y == pb.scale_y &&
           pa.f_scale_px_per_deg == pb.f_scale_px_per_deg && pa.ref_time_unix == pb.ref_time_unix &&
           da.type == db.type && da.params == db.params && da.params_fwd_x == db.params_fwd_x &&
           da.params_fwd_y == db.params_fwd_y && da.params_rev_x == db.params_rev_x &&
           da.params_rev_y == db.params_rev_y && da.equal_aspect == db.equal_aspect &&
           da.force_distortion_centre == db.force_distortion_centre &&
           da.asymmetry_corr == db.asymmetry_corr && a.mag_lev == b.mag_lev &&
           a.vignetting_coeff == b.vignetting_coeff && a.mag_lev_stddev == b.mag_lev_stddev &&
           a.gamma_est == b.gamma_est && a.color_term == b.color_term &&
           a.photom_valid == b.photom_valid;
}

bool FiniteMetrics(const CandidateMetrics& m) {
    // match_count has to be known as not negative before the unsigned comparison below: -1 would
    // turn into 4294967295 there and admit nearly any inlier count.
    if (m.detectable_star_count < 0 || m.match_count < 0) {
        return false;
    }
    // Compared as unsigned, so that a negative count fails too.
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
    // The 90th percentile is already known to be 0 or more, so this also keeps the maximum from
    // being negative.
    if (!std::isfinite(m.validation_max_px) || m.validation_max_px < m.validation_p90_px) {
        return false;
    }
    if (!FiniteNotNegative(m.center_shift_px) || !FiniteNotNegative(m.edge_shift_px) ||
        !std::isfinite(m.rank_score)) {
        return false;
    }
    // The sums are 64 bits wide so that nine large counts cannot wrap around and match a total by
    // accident.
    std::int64_t detectable = 0;
    std::int64_t matched = 0;
    for (std::size_t cell = 0; cell < 9; ++cell) {
        const double ratio = m.cell_match_ratio[cell];
        if (m.cell_detectable[cell] < 0 || m.cell_matched[cell] < 0 || !std::isfinite(ratio) ||
            ratio < 0.0 || ratio > 1.0) {
            return false;
        }
        detectable += m.cell_detectable[cell];
        matched += m.cell_matched[cell];
    }
    // A star or match left out of the cells, or counted in two, shows up here as a sum that
    // differs from its total.
    return detectable == m.detectable_star_count && matched == m.match_count;
}

}  // namespace tw::candidate_fit
