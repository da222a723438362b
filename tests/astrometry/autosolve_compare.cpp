/*
 * Reduces two results to a verdict plus the name of one differing value, and formats two results
 * as a text table. For the verdict, one Comparison object is handed by reference through the
 * top-level fields, then the solution, projection context and lists, and it records the earliest
 * mismatch it meets. The order of the calls therefore decides which difference is reported when
 * several exist. The table is built separately from rounded numbers, so two results can look alike
 * there and still compare as different.
 */
#include "autosolve_compare.h"

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// 180 / pi. The table shows angles in degrees, so a roll of 0.5 rad prints as 28.647889757.
constexpr double kRadToDeg = 57.29577951308232;

// Walks two results in step and keeps the first difference.
class Comparison {
  public:
    // An empty first_ stands for "no difference yet". This holds because Differ writes at least ":
    // " and " vs ", so a recorded difference cannot be empty even if the field name were.
    bool Same() const { return first_.empty(); }
    const std::string& First() const { return first_; }

    // Compares the bit patterns as integers of the same width, with no tolerance, so a change in
    // the last bit counts. Two NaNs with different payloads are reported as different although
    // their printed texts may match.
    void Field(const std::string& name, double a, double b) {
        if (std::bit_cast<std::uint64_t>(a) != std::bit_cast<std::uint64_t>(b))
            Differ(name, Text(a), Text(b));
    }
    // The comparison is on the 32 float bits. For the message the value widens to double, which is
    // exact, so 0.1f appears as 0.10000000149011612.
    void Field(const std::string& name, float a, float b) {
        if (std::bit_cast<std::uint32_t>(a) != std::bit_cast<std::uint32_t>(b))
            Differ(name, Text(a), Text(b));
    }
    // Takes bools as well as integers, and a bool is shown as 0 or 1. Both values must have the
    // same type, since T is deduced from each of them.
    template <std::integral T>
    void Field(const std::string& name, T a, T b) {
        if (a != b) Differ(name, std::to_string(a), std::to_string(b));
    }
    // The quotes keep an empty string or a trailing space visible in the message.
    void Field(const std::string& name, const std::string& a, const std::string& b) {
        if (a != b) Differ(name, "\"" + a + "\"", "\"" + b + "\"");
    }
    // The size check has to come first because the loop indexes b by a's length. The loop does not
    // stop at a mismatch, which does no harm: Differ ignores whatever follows the first one.
    void Field(const std::string& name, const std::vector<double>& a,
               const std::vector<double>& b) {
        if (!Sizes(name, a.size(), b.size())) return;
        for (std::size_t i = 0; i < a.size(); ++i) Field(Item(name, i), a[i], b[i]);
    }
    // Walks two lists of structs by position, so the same elements in another order count as a
    // difference. The callback gets an indexed name such as "matches[3]" and appends its own
    // field, giving "matches[3].weight". The loop ends at the first difference, and does not start
    // if an earlier field already differed, which saves building names that would be thrown away.
    template <typename T, typename Each>
    void List(const std::string& name, const std::vector<T>& a, const std::vector<T>& b,
              Each each) {
        if (!Sizes(name, a.size(), b.size())) return;
        for (std::size_t i = 0; i < a.size() && Same(); ++i) each(Item(name, i), a[i], b[i]);
    }

  private:
    // 17 significant digits are enough to tell any two different finite doubles apart, so a
    // last-bit difference shows in the message. The longest such text, with sign and three-digit
    // exponent, is 24 characters and fits the buffer.
    static std::string Text(double v) {
        char text[48];
        std::snprintf(text, sizeof text, "%.17g", v);
        return text;
    }
    static std::string Item(const std::string& name, std::size_t i) {
        return name + "[" + std::to_string(i) + "]";
    }
    // Returns whether the caller may go on to index both lists together. Lists of 10 and 9 matches
    // are recorded as "matches.size(): 10 vs 9", and their elements are not looked at.
    bool Sizes(const std::string& name, std::size_t a, std::size_t b) {
        if (a == b) return true;
        Differ(name + ".size()", std::to_string(a), std::to_string(b));
        return false;
    }
    // Later calls leave the text alone, so callers can keep comparing after a mismatch without
    // checking for one.
    void Differ(const std::string& name, const std::string& a, const std::string& b) {
        if (first_.empty()) first_ = name + ": " + a + " vs " + b;
    }

    std::string first_;
};

// The prefix n makes the reported name a full path, such as "solution.pointing.roll_rad". Nothing
// lists the members automatically: a field added to the model is compared once it has a line here.
void ComparePointing(Comparison& c, const std::string& n, const PlatePointingModel& a,
                     const PlatePointingModel& b) {
    c.Field(n + ".ra0_rad", a.ra0_rad, b.ra0_rad);
    c.Field(n + ".dec0_rad", a.dec0_rad, b.dec0_rad);
    c.Field(n + ".roll_rad", a.roll_rad, b.roll_rad);
    c.Field(n + ".scale_x", a.scale_x, b.scale_x);
    c.Field(n + ".scale_y", a.scale_y, b.scale_y);
    c.Field(n + ".ref_time_unix", a.ref_time_unix, b.ref_time_unix);
    c.Field(n + ".pos_angle_ref_rad", a.pos_angle_ref_rad, b.pos_angle_ref_rad);
    c.Field(n + ".rotation_from_horiz_rad", a.rotation_from_horiz_rad, b.rotation_from_horiz_rad);
    c.Field(n + ".az_center_rad", a.az_center_rad, b.az_center_rad);
    c.Field(n + ".alt_center_rad", a.alt_center_rad, b.alt_center_rad);
    c.Field(n + ".hour_angle_ref_rad", a.hour_angle_ref_rad, b.hour_angle_ref_rad);
    c.Field(n + ".f_scale_px_per_deg", a.f_scale_px_per_deg, b.f_scale_px_per_deg);
}

// Coefficient lists of different length are reported by size, for example
// "solution.distortion.params.size()", before any coefficient is compared.
void CompareSolution(Comparison& c, const PlateCalibSolution& a, const PlateCalibSolution& b) {
    ComparePointing(c, "solution.pointing", a.pointing, b.pointing);
    const DistortionModel& da = a.distortion;
    const DistortionModel& db = b.distortion;
    c.Field("solution.distortion.type", da.type, db.type);
    c.Field("solution.distortion.params", da.params, db.params);
    c.Field("solution.distortion.params_fwd_x", da.params_fwd_x, db.params_fwd_x);
    c.Field("solution.distortion.params_fwd_y", da.params_fwd_y, db.params_fwd_y);
    c.Field("solution.distortion.params_rev_x", da.params_rev_x, db.params_rev_x);
    c.Field("solution.distortion.params_rev_y", da.params_rev_y, db.params_rev_y);
    c.Field("solution.distortion.equal_aspect", da.equal_aspect, db.equal_aspect);
    c.Field("solution.distortion.force_distortion_centre", da.force_distortion_centre,
            db.force_distortion_centre);
    c.Field("solution.distortion.asymmetry_corr", da.asymmetry_corr, db.asymmetry_corr);
    c.Field("solution.rms_px", a.rms_px, b.rms_px);
    c.Field("solution.rms_arcsec", a.rms_arcsec, b.rms_arcsec);
    c.Field("solution.inliers", a.inliers, b.inliers);
    c.Field("solution.total", a.total, b.total);
    c.Field("solution.converged", a.converged, b.converged);
    c.Field("solution.mag_lev", a.mag_lev, b.mag_lev);
    c.Field("solution.vignetting_coeff", a.vignetting_coeff, b.vignetting_coeff);
    c.Field("solution.mag_lev_stddev", a.mag_lev_stddev, b.mag_lev_stddev);
    c.Field("solution.gamma_est", a.gamma_est, b.gamma_est);
    c.Field("solution.color_term", a.color_term, b.color_term);
    c.Field("solution.photom_valid", a.photom_valid, b.photom_valid);
}

}  // namespace

// Runs through all the comparisons even after a mismatch, with the list walks cut short by Same().
// When `difference` is given it is written in both cases, so equal results clear any text it held
// before.
bool SameAutoSolveResult(const AutoSolveResult& a, const AutoSolveResult& b,
                         std::string* difference) {
    Comparison c;
    c.Field("ok", a.ok, b.ok);
    c.Field("status", a.status, b.status);
    c.Field("outcome", a.outcome, b.outcome);
    c.Field("crop_fraction", a.crop_fraction, b.crop_fraction);
    c.Field("anchor_count", a.anchor_count, b.anchor_count);
    c.Field("stage1_rms_px", a.stage1_rms_px, b.stage1_rms_px);
    c.Field("final_rms_px", a.final_rms_px, b.final_rms_px);
    c.Field("stage2_added", a.stage2_added, b.stage2_added);
    c.Field("reason", a.reason, b.reason);
    c.Field("model", a.model, b.model);
    c.Field("fell_back", a.fell_back, b.fell_back);
    CompareSolution(c, a.solution, b.solution);
    c.Field("proj_ctx.lat_rad", a.proj_ctx.lat_rad, b.proj_ctx.lat_rad);
    c.Field("proj_ctx.lon_rad", a.proj_ctx.lon_rad, b.proj_ctx.lon_rad);
    c.Field("proj_ctx.jd", a.proj_ctx.jd, b.proj_ctx.jd);
    c.Field("proj_ctx.refraction", a.proj_ctx.refraction, b.proj_ctx.refraction);
    // The lambdas capture c by reference, so differences inside list elements land in the same
    // record as those of the plain fields.
    c.List("catalog_stars", a.catalog_stars, b.catalog_stars,
           [&c](const std::string& n, const CatalogStar& x, const CatalogStar& y) {
               c.Field(n + ".id", x.id, y.id);
               c.Field(n + ".name", x.name, y.name);
               c.Field(n + ".ra_rad", x.ra_rad, y.ra_rad);
               c.Field(n + ".dec_rad", x.dec_rad, y.dec_rad);
               c.Field(n + ".mag", x.mag, y.mag);
               c.Field(n + ".bv", x.bv, y.bv);
               c.Field(n + ".color", x.color, y.color);
           });
    c.List("observations", a.observations, b.observations,
           [&c](const std::string& n, const ImageStarObs& x, const ImageStarObs& y) {
               c.Field(n + ".id", x.id, y.id);
               c.Field(n + ".x", x.x, y.x);
               c.Field(n + ".y", x.y, y.y);
               c.Field(n + ".raw_x", x.raw_x, y.raw_x);
               c.Field(n + ".raw_y", x.raw_y, y.raw_y);
               c.Field(n + ".flux", x.flux, y.flux);
               c.Field(n + ".peak", x.peak, y.peak);
               c.Field(n + ".fwhm", x.fwhm, y.fwhm);
               c.Field(n + ".snr", x.snr, y.snr);
               c.Field(n + ".manual", x.manual, y.manual);
               c.Field(n + ".locked", x.locked, y.locked);
               c.Field(n + ".quality", x.quality, y.quality);
               c.Field(n + ".mag", x.mag, y.mag);
           });
    c.List("matches", a.matches, b.matches,
           [&c](const std::string& n, const StarMatch& x, const StarMatch& y) {
               c.Field(n + ".obs_id", x.obs_id, y.obs_id);
               c.Field(n + ".cat_id", x.cat_id, y.cat_id);
               c.Field(n + ".weight", x.weight, y.weight);
               c.Field(n + ".residual_px", x.residual_px, y.residual_px);
               c.Field(n + ".residual_arcsec", x.residual_arcsec, y.residual_arcsec);
           });
    c.List("residuals", a.residuals, b.residuals,
           [&c](const std::string& n, const ResidualSample& x, const ResidualSample& y) {
               c.Field(n + ".dx", x.dx, y.dx);
               c.Field(n + ".dy", x.dy, y.dy);
               c.Field(n + ".radial_err_px", x.radial_err_px, y.radial_err_px);
               c.Field(n + ".angular_err_arcsec", x.angular_err_arcsec, y.angular_err_arcsec);
           });
    c.Field("next_obs_id", a.next_obs_id, b.next_obs_id);
    c.Field("has_solution", a.has_solution, b.has_solution);
    c.Field("center_az_deg", a.center_az_deg, b.center_az_deg);
    c.Field("center_alt_deg", a.center_alt_deg, b.center_alt_deg);
    c.Field("fov_horiz_deg", a.fov_horiz_deg, b.fov_horiz_deg);
    c.Field("camera_id", a.camera_id, b.camera_id);
    if (difference != nullptr) *difference = c.First();
    return c.Same();
}

std::string AutoSolveResultsSideBySide(const AutoSolveResult& a, const AutoSolveResult& b,
                                       const std::string& name_a, const std::string& name_b) {
    std::ostringstream out;
    char line[256];
    // The column widths are minimums: longer text pushes the row out of line instead of being cut,
    // within the 255 characters that the shared buffer can hold. A row whose texts all fit is 89
    // characters with its newline.
    const auto row = [&](const char* field, const std::string& x, const std::string& y) {
        std::snprintf(line, sizeof line, "| %-22s | %-28s | %-28s |\n", field, x.c_str(),
                      y.c_str());
        out << line;
    };
    // The format must hold exactly one conversion for a double, since that is the one argument
    // passed.
    const auto number = [](const char* format, double v) {
        char text[64];
        std::snprintf(text, sizeof text, format, v);
        return std::string(text);
    };
    // Integers and counts also arrive here as doubles, which is why they use "%.0f" and not "%d":
    // 24 anchors print as "24".
    const auto both = [&](const char* field, const char* format, double x, double y) {
        row(field, number(format, x), number(format, y));
    };
    // The status texts go straight to the stream, not through row, so their length neither breaks
    // the columns nor meets the line buffer's limit.
    out << "status " << name_a << ": " << a.status << "\n";
    out << "status " << name_b << ": " << b.status << "\n";
    row("field", name_a, name_b);
    row("model", a.model, b.model);
    both("outcome", "%.0f", a.outcome, b.outcome);
    both("crop_fraction", "%.2f", a.crop_fraction, b.crop_fraction);
    both("anchor_count", "%.0f", a.anchor_count, b.anchor_count);
    // Six decimals are for reading, not for judging equality: 1.0000001 and 1.0000002 both print
    // as 1.000000.
    both("stage1_rms_px", "%.6f", a.stage1_rms_px, b.stage1_rms_px);
    both("final_rms_px", "%.6f", a.final_rms_px, b.final_rms_px);
    both("stage2_added", "%.0f", a.stage2_added, b.stage2_added);
    both("matches", "%.0f", static_cast<double>(a.matches.size()),
         static_cast<double>(b.matches.size()));
    both("observations", "%.0f", static_cast<double>(a.observations.size()),
         static_cast<double>(b.observations.size()));
    const PlatePointingModel& pa = a.solution.pointing;
    const PlatePointingModel& pb = b.solution.pointing;
    both("ra0 deg", "%.9f", pa.ra0_rad * kRadToDeg, pb.ra0_rad * kRadToDeg);
    both("dec0 deg", "%.9f", pa.dec0_rad * kRadToDeg, pb.dec0_rad * kRadToDeg);
    both("roll deg", "%.9f", pa.roll_rad * kRadToDeg, pb.roll_rad * kRadToDeg);
    both("scale_x arcsec/px", "%.9f", pa.scale_x, pb.scale_x);
    both("scale_y arcsec/px", "%.9f", pa.scale_y, pb.scale_y);
    both("distortion type", "%.0f", a.solution.distortion.type, b.solution.distortion.type);
    const std::vector<double>& xa = a.solution.distortion.params_rev_x;
    const std::vector<double>& xb = b.solution.distortion.params_rev_x;
    // Runs to the longer list, and the index checks below keep the shorter one from being read
    // past its end. With 3 and 2 coefficients, the row for [2] shows a value beside "-". "%.12g"
    // keeps significant digits, so a coefficient of 1e-12 stays visible where "%.9f" would print
    // zero.
    for (std::size_t i = 0; i < std::max(xa.size(), xb.size()); ++i) {
        const std::string field = "params_rev_x[" + std::to_string(i) + "]";
        row(field.c_str(), i < xa.size() ? number("%.12g", xa[i]) : "-",
            i < xb.size() ? number("%.12g", xb[i]) : "-");
    }
    both("mag_lev", "%.9f", a.solution.mag_lev, b.solution.mag_lev);
    both("center_az_deg", "%.6f", a.center_az_deg, b.center_az_deg);
    both("center_alt_deg", "%.6f", a.center_alt_deg, b.center_alt_deg);
    both("fov_horiz_deg", "%.6f", a.fov_horiz_deg, b.fov_horiz_deg);
    return out.str();
}
