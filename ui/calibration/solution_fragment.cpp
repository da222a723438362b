/*
 * Presents the session's solution in two forms: styled text lines for the result panel and a JSON
 * fragment to copy into a camera's configuration. Both work on normalized copies of the model
 * parts they normalize, so the session is only read. RefreshSnippetCache stands in front of the
 * fragment builder, so that the JSON is not rebuilt on each call.
 */
#include "solution_fragment.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "diduvu_persistence.h"
#include "page_text.h"
#include "ui/common/translations.h"

using astro_detail::kRadToDeg;
using nlohmann::json;

namespace {

const char* DistortionDisplayName(int type) {
    static const char* const kNames[5] = {"Radial3-Odd", "Radial5-Odd", "Poly3+Radial",
                                          "Poly3+Radial3", "Poly3+Radial5"};
    // Types count from 1 and the table from 0, so type 4 reads kNames[3], "Poly3+Radial3". Any
    // number outside 1..5 gives "None" instead of reading past the table.
    return type >= 1 && type <= 5 ? kNames[type - 1] : "None";
}

void Add(std::vector<ResultLine>& lines, std::string text,
         ResultLineStyle style = ResultLineStyle::Normal) {
    lines.push_back(ResultLine{style, std::move(text)});
}

void AddSeparator(std::vector<ResultLine>& lines) {
    // A separator has no text; its style alone tells the reader of the lines what it is.
    lines.push_back(ResultLine{ResultLineStyle::Separator, {}});
}

void AddDistortionLines(std::vector<ResultLine>& lines, const DidUvuState& state) {
    DistortionModel d = state.solution.distortion;
    // Normalizing needs the image centre, half of each side: a 1920 x 1080 picture gives 960, 540.
    // It works on the copy, so showing the result does not alter the stored distortion.
    NormalizeDistortionModel(d, state.width * 0.5, state.height * 0.5);
    if (d.type == DistortionNone) {
        Add(lines, tr("Distortion: None"));
        return;
    }
    if (IsPolynomialDistortionType(d.type)) {
        // Both reverse vectors must hold 12 values before any is read; with shorter ones the
        // section adds no line at all.
        if (d.params_rev_x.size() < 12 || d.params_rev_y.size() < 12) return;
        Add(lines, FormatBounded(128, tr("Distortion: %s"), DistortionDisplayName(d.type)));
        Add(lines, FormatBounded(128, tr("  Rev center: x=%.2f y=%.2f"), d.params_rev_x[0],
                                 d.params_rev_y[0]));
        // The forward centre is optional: without full forward vectors the reverse lines are still
        // shown.
        if (d.params_fwd_x.size() >= 12 && d.params_fwd_y.size() >= 12)
            Add(lines, FormatBounded(128, tr("  Fwd center: x=%.2f y=%.2f"), d.params_fwd_x[0],
                                     d.params_fwd_y[0]));
        // Element 0 was shown above as the centre, so the coefficients start at index 1; the first
        // three are shown.
        Add(lines, FormatBounded(128, tr("  Rev X: %.2e %.2e %.2e"), d.params_rev_x[1],
                                 d.params_rev_x[2], d.params_rev_x[3]));
        Add(lines, FormatBounded(128, tr("  Rev Y: %.2e %.2e %.2e"), d.params_rev_y[1],
                                 d.params_rev_y[2], d.params_rev_y[3]));
        return;
    }
    // The first forward parameter is read below without another check, so an empty vector has to
    // be turned away here.
    if (IsRadialDistortionType(d.type) && !d.params_fwd_x.empty()) {
        Add(lines, FormatBounded(128, tr("Distortion: %s"), DistortionDisplayName(d.type)));
        auto onoff = [](bool on) { return tr(on ? "on" : "off"); };
        Add(lines, FormatBounded(128, tr("  Flags: equal=%s asym=%s force_centre=%s"),
                                 onoff(d.equal_aspect), onoff(d.asymmetry_corr),
                                 onoff(d.force_distortion_centre)));
        // Two values are read here, one more than the outer condition guarantees, hence the extra
        // size check.
        if (d.type == DistortionRadial5 && d.params_fwd_x.size() >= 2)
            Add(lines, FormatBounded(128, tr("  Fwd params: %.3e %.3e"), d.params_fwd_x[0],
                                     d.params_fwd_x[1]));
        if (d.type == DistortionRadial3)
            Add(lines, FormatBounded(128, tr("  Fwd params: %.3e"), d.params_fwd_x[0]));
        if (!d.params_rev_x.empty())
            Add(lines,
                FormatBounded(128, tr("  Rev count: %d"), static_cast<int>(d.params_rev_x.size())));
    }
}

}  // namespace

std::vector<ResultLine> SolutionResultLines(const DidUvuState& state) {
    std::vector<ResultLine> lines;
    const PlateCalibSolution& s = state.solution;
    // Without convergence the hint is the only line, and no numbers from an unfinished fit are
    // shown.
    if (!s.converged) {
        Add(lines, tr("No solution yet. Add matches and click Solve Pointing or Solve Distortion."),
            ResultLineStyle::Disabled);
        return lines;
    }
    Add(lines, tr("Converged"), ResultLineStyle::Converged);
    Add(lines, FormatBounded(128, tr("RMS: %.3f px / %.2f\""), s.rms_px, s.rms_arcsec));
    Add(lines, FormatBounded(128, tr("Inliers: %d / %d"), s.inliers, s.total));
    AddSeparator(lines);
    const PlatePointingModel& p = s.pointing;
    Add(lines, FormatBounded(128, tr("RA0:  %.4f deg"), p.ra0_rad * kRadToDeg));
    Add(lines, FormatBounded(128, tr("Dec0: %.4f deg"), p.dec0_rad * kRadToDeg));
    Add(lines, FormatBounded(128, tr("Roll: %.4f deg"), p.roll_rad * kRadToDeg));
    Add(lines, FormatBounded(128, tr("ScaleX: %.3f \"/px"), p.scale_x));
    Add(lines, FormatBounded(128, tr("ScaleY: %.3f \"/px"), p.scale_y));
    AddSeparator(lines);
    const double w = state.width, h = state.height;
    // The scales are arcseconds per pixel, so side times scale over 3600 gives degrees: 1920 px at
    // 120 arcseconds per pixel is 64 degrees. This is a linear estimate that leaves the distortion
    // out.
    Add(lines, FormatBounded(128, tr("FOV: %.2f x %.2f deg"), w * 0.5 * 2.0 * p.scale_x / 3600.0,
                             h * 0.5 * 2.0 * p.scale_y / 3600.0));
    // Azimuth and elevation depend on the time and the station, so the line is left out while the
    // context has no Julian date.
    if (state.proj_ctx.jd > 0.0) {
        const double lst = LMST(state.proj_ctx.jd, state.proj_ctx.lon_rad);
        double alt = 0.0, az = 0.0;
        // The outputs come back in radians, altitude before azimuth, while the line below prints
        // azimuth first.
        RaDecToAltAz(p.ra0_rad, p.dec0_rad, state.proj_ctx.lat_rad, lst, alt, az);
        Add(lines,
            FormatBounded(128, tr("Az: %.2f deg  El: %.2f deg"), az * kRadToDeg, alt * kRadToDeg));
    }
    AddSeparator(lines);
    AddDistortionLines(lines, state);
    AddSeparator(lines);
    if (!s.photom_valid) {
        Add(lines, tr("Photometry: not calibrated"), ResultLineStyle::Disabled);
    } else {
        Add(lines, FormatBounded(128, tr("Photometry: mag0=%.2f +/- %.2f  vign=%.4f  ct=%+.3f"),
                                 s.mag_lev, s.mag_lev_stddev, s.vignetting_coeff, s.color_term));
        // The gamma line appears only for an estimate strictly between 0.1 and 5.0; 0.1 itself is
        // left out.
        if (s.gamma_est > 0.1 && s.gamma_est < 5.0)
            Add(lines, FormatBounded(128, tr("Gamma est: %.3f"), s.gamma_est));
    }
    if (!state.residuals.empty()) {
        AddSeparator(lines);
        // This entry only marks where the residuals belong; its text is empty, and it is added
        // only when there are residuals.
        lines.push_back(ResultLine{ResultLineStyle::Residuals, {}});
    }
    return lines;
}

std::string BuildCalibrationSnippetJson(const DidUvuState& state, std::int32_t camera_id,
                                        const std::vector<CamCfg>& camera_configs) {
    // An empty string means there is nothing to export: no image size, no camera, or, further
    // down, an id without a configured record.
    if (state.width <= 0 || state.height <= 0 || camera_id < 0) return std::string();
    const CamCfg* camera = nullptr;
    for (const CamCfg& c : camera_configs) {
        if (c.id == camera_id) {
            camera = &c;
            break;
        }
    }
    if (!camera) return std::string();
    const PlateCalibSolution& s = state.solution;
    PlatePointingModel pointing = s.pointing;
    // The copy is normalized with the session's projection context, the image centre and the
    // distortion, leaving the pointing in the session as it was.
    NormalizePointingModel(pointing, &state.proj_ctx, state.width * 0.5, state.height * 0.5,
                           &s.distortion);
    PlateCalibSolution exported = s;
    // The nested solution gets the same normalized pointing as the top-level fields, so the two
    // parts of the fragment cannot disagree.
    exported.pointing = pointing;
    const json solution = BuildSolutionJson(exported);
    // The calibration id and model name come from the camera's configured record, the numbers from
    // the session. Units are mixed: the centre is written in radians, the roll in degrees.
    json root{{"calibEnabled", true},
              {"activeCalibrationId", camera->activeCalibrationId},
              {"calibModel", camera->calibModel},
              {"calibRmsPx", s.rms_px},
              {"calibCenterRa", pointing.ra0_rad},
              {"calibCenterDec", pointing.dec0_rad},
              {"calibRollDeg", pointing.roll_rad * kRadToDeg},
              {"calibScaleX", pointing.scale_x},
              {"calibScaleY", pointing.scale_y},
              {"calibration", json{{"version", 1}, {"enabled", true}, {"solution", solution}}}};
    // A model name typed elsewhere may not be UTF-8; the fragment is only
    // for copying, so such bytes are replaced instead of failing the frame.
    return root.dump(2, ' ', false, json::error_handler_t::replace);
}

bool RefreshSnippetCache(SnippetCache& cache, const DidUvuState& state, std::int32_t camera_id,
                         const std::vector<CamCfg>& camera_configs, bool force) {
    // The RMS stands in for the whole solution: going from 0.812 to 0.815 px rebuilds, a
    // difference up to 1e-9 does not. A change that leaves camera and RMS alone needs `force`. An
    // empty snippet never counts as cached, so a failed build is tried again on the next call.
    if (!force && camera_id == cache.last_cam_id &&
        !(std::fabs(cache.last_rms_px - state.solution.rms_px) > 1e-9) && !cache.snippet.empty())
        return false;
    cache.snippet = BuildCalibrationSnippetJson(state, camera_id, camera_configs);
    cache.last_cam_id = camera_id;
    cache.last_rms_px = state.solution.rms_px;
    // True means a rebuild took place, even if the new snippet came out empty.
    return true;
}
