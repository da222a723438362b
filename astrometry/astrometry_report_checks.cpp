/*
 * Decides whether a report's input is consistent enough to be drawn and published.
 * CheckResourceLimits comes first, since the later checks walk the lists and use the image size it
 * bounds. ResolveOutputPaths and PreflightPng deal with the files, and CheckReportValues then
 * tests the numbers and fills the observation lookup. Once the caller has projected the catalogue,
 * ValidateResidualSemantics uses that lookup to recompute the residuals and derive the RMS values.
 * There is no shared state: results travel through the reference parameters, and a null message
 * means success.
 */
#include "astrometry_report_checks.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <unordered_set>

#include "angle_wrap.h"
#include "config/station_cfg.h"
#include "diduvu_distortion.h"
#include "storage/event_file_names.h"

namespace fs = std::filesystem;

namespace tw::astrometry_report {

namespace {

// Both limits are needed: 16384 × 16384 is 2^28 pixels and too many, while 16384 × 4096 is exactly
// 2^26 and passes. The 64-bit type keeps such products from overflowing.
constexpr std::int64_t kMaxSide = 16384;
constexpr std::int64_t kMaxPixels = 67108864;  // 2^26
constexpr std::size_t kMaxListEntries = 100000;
using astro_detail::kHalfPi;
using astro_detail::kTwoPi;

bool Finite(double value) {
    return std::isfinite(value);
}

bool FiniteVector(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), Finite);
}

bool ValidRa(double ra) {
    // The range is half-open, so a direction has one value: 0 is accepted and a full turn is not.
    return Finite(ra) && ra >= 0.0 && ra < kTwoPi;
}
bool ValidDec(double dec) {
    return Finite(dec) && std::fabs(dec) <= kHalfPi;
}

bool PathsAlias(const fs::path& a, const fs::path& b) {
    // Comparing names also works for outputs that do not exist yet. The second test finds two
    // different names of one existing file, such as hard links. If it reports an error, as when
    // neither file exists, the paths count as different.
    if (NormalizedAbsolutePath(a) == NormalizedAbsolutePath(b)) return true;
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

// The coefficient lists hold one of the shapes a stored or exchanged model
// may have for its type.
bool ValidDistortionStorage(const DistortionModel& model) {
    // The length of one coefficient list. A polynomial model has one such list per axis, so its
    // joined form holds 2n values.
    const std::size_t n = DistortionParamCount(model);
    if (IsRadialDistortionType(model.type)) {
        if (!model.params_fwd_y.empty() || !model.params_rev_y.empty()) return false;
        if (model.params_fwd_x.empty() && model.params_rev_x.empty()) {
            // With `params` alone, a radial model may hold a short form, 1 value for
            // DistortionRadial3 and 2 for the other radial types, or the full n values.
            const std::size_t bare = model.type == DistortionRadial3 ? 1 : 2;
            return model.params.size() == bare || model.params.size() == n;
        }
        // The reverse list is required and the forward list may be absent. `params` may be empty
        // too, but otherwise must repeat the reverse list exactly, so that the two cannot
        // contradict each other.
        return model.params_rev_x.size() == n &&
               (model.params_fwd_x.empty() || model.params_fwd_x.size() == n) &&
               (model.params.empty() || model.params == model.params_rev_x);
    }
    if (IsPolynomialDistortionType(model.type)) {
        const bool noAxes = model.params_fwd_x.empty() && model.params_fwd_y.empty() &&
                            model.params_rev_x.empty() && model.params_rev_y.empty();
        if (noAxes) return model.params.size() == 2 * n;
        if (model.params_rev_x.size() != n || model.params_rev_y.size() != n) return false;
        // The forward lists come as a pair: a model with only one axis filled, or with a wrong
        // length, is refused.
        const bool forwardEmpty = model.params_fwd_x.empty() && model.params_fwd_y.empty();
        const bool forwardFull = model.params_fwd_x.size() == n && model.params_fwd_y.size() == n;
        if (!forwardEmpty && !forwardFull) return false;
        if (model.params.empty()) return true;
        // The joined form is the x list followed by the y list: {1, 2} and {3, 4} must appear as
        // {1, 2, 3, 4}. The comparison is exact, with no tolerance.
        std::vector<double> joined = model.params_rev_x;
        joined.insert(joined.end(), model.params_rev_y.begin(), model.params_rev_y.end());
        return model.params == joined;
    }
    // Other types put no demand on the lists here. FiniteSolution has already refused unknown
    // types and coefficients that are not finite.
    return true;
}

// The report's own acceptance rules for a solution (photom_valid is not
// looked at). Kept to this file: other units judge solutions by other rules.
bool FiniteSolution(const PlateCalibSolution& solution) {
    if (!solution.converged) return false;
    const PlatePointingModel& p = solution.pointing;
    if (!ValidRa(p.ra0_rad) || !ValidDec(p.dec0_rad) || !Finite(p.roll_rad)) return false;
    // Zero is refused as well as negative values. ValidateResidualSemantics relies on positive
    // scales when it turns pixels into arcseconds.
    for (double positive : {p.scale_x, p.scale_y, p.ref_time_unix}) {
        if (!(Finite(positive) && positive > 0.0)) return false;
    }
    for (double value : {p.pos_angle_ref_rad, p.rotation_from_horiz_rad, p.az_center_rad,
                         p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg}) {
        if (!Finite(value)) return false;
    }
    const DistortionModel& d = solution.distortion;
    if (!IsKnownDistortionType(d.type)) return false;
    for (const auto* list :
         {&d.params, &d.params_fwd_x, &d.params_fwd_y, &d.params_rev_x, &d.params_rev_y}) {
        if (!FiniteVector(*list)) return false;
    }
    if (!ValidDistortionStorage(d)) return false;
    if (!(Finite(solution.rms_px) && solution.rms_px >= 0.0)) return false;
    if (!(Finite(solution.rms_arcsec) && solution.rms_arcsec >= 0.0)) return false;
    // Together the two tests give 0 <= inliers <= total, so 0 of 0 passes.
    if (solution.inliers < 0 || solution.total < solution.inliers) return false;
    for (double value : {solution.mag_lev, solution.vignetting_coeff, solution.mag_lev_stddev,
                         solution.gamma_est, solution.color_term}) {
        if (!Finite(value)) return false;
    }
    return true;
}

bool FiniteObservation(const ImageStarObs& obs, std::int32_t width, std::int32_t height) {
    if (obs.id < 0) return false;
    for (double value : {obs.x, obs.y, obs.raw_x, obs.raw_y, obs.flux, obs.peak, obs.fwhm, obs.snr,
                         static_cast<double>(obs.quality), obs.mag}) {
        if (!Finite(value)) return false;
    }
    // The far edges are exclusive: in an image 1920 wide, x = 1919.9 passes and x = 1920 does not.
    return obs.x >= 0.0 && obs.x < width && obs.y >= 0.0 && obs.y < height;
}

bool FiniteCatalogStar(const CatalogStar& star) {
    // Magnitude and colour need only be finite, since bright stars have negative magnitudes.
    return star.id >= 0 && ValidRa(star.ra_rad) && ValidDec(star.dec_rad) && Finite(star.mag) &&
           Finite(star.bv);
}

// Negative weights and residuals pass here; ValidateResidualSemantics refuses them later.
bool FiniteMatch(const StarMatch& match) {
    return match.obs_id >= 0 && match.cat_id >= 0 && Finite(match.weight) &&
           Finite(match.residual_px) && Finite(match.residual_arcsec);
}

bool FiniteResidual(const ResidualSample& sample) {
    return Finite(sample.dx) && Finite(sample.dy) && Finite(sample.radial_err_px) &&
           Finite(sample.angular_err_arcsec);
}

// The tolerance is relative for large values and absolute below 1: numbers up to 1 may differ by
// 1e-7, numbers near 250 by about 2.5e-5. A NaN on either side makes the comparison false, so it
// counts as disagreement.
bool Agree(double a, double b) {
    return std::fabs(a - b) <= 1e-7 * std::max({std::fabs(a), std::fabs(b), 1.0});
}

// The caller must make sure that offset + 3 lies inside the buffer. The bytes are widened before
// the shift, so a first byte of 0x80 or more does not run into a sign bit. Bytes 00 00 07 80 give
// 1920.
std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

bool ValidColourAndDepth(std::uint8_t colourType, std::uint8_t depth) {
    switch (colourType) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        // Palette images hold indices of at most 8 bits, so depth 16 is missing here.
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        default:
            return false;
    }
}

}  // namespace

const char* CheckResourceLimits(const AstrometryReportInput& input) {
    constexpr const char* kLimit = "astrometry report resource limit exceeded";
    const std::int64_t width = input.image_width;
    const std::int64_t height = input.image_height;
    // The sides are tested before the product, which is formed in 64 bits. Negative sizes fail the
    // lower bounds, so later code can take width and height as positive.
    if (width < 128 || width > kMaxSide || height < 64 || height > kMaxSide ||
        width * height > kMaxPixels)
        return kLimit;
    if (input.observations.size() > kMaxListEntries ||
        input.catalog_stars.size() > kMaxListEntries || input.matches.size() > kMaxListEntries ||
        input.residuals.size() > kMaxListEntries)
        return kLimit;
    const DistortionModel& d = input.solution.distortion;
    // Coefficient lists are bounded as well, because FiniteSolution walks them and may copy and
    // compare them.
    for (const auto* list :
         {&d.params, &d.params_fwd_x, &d.params_fwd_y, &d.params_rev_x, &d.params_rev_y}) {
        if (list->size() > kMaxListEntries) return kLimit;
    }
    return nullptr;
}

fs::path NormalizedAbsolutePath(const fs::path& path) {
    std::error_code ec;
    // Resolves links in the part of the path that exists, so it also serves an output still to be
    // created. On an error the absolute path is used, and failing that the path as given, so the
    // caller gets something to compare in each case.
    fs::path result = fs::weakly_canonical(path, ec);
    if (ec) {
        result = fs::absolute(path, ec);
        if (ec) result = path;
    }
    return result.lexically_normal();
}

const char* ResolveOutputPaths(const AstrometryReportInput& input, fs::path& image,
                               fs::path& json) {
    const bool imageEmpty = input.output_image_path.empty();
    const bool jsonEmpty = input.output_json_path.empty();
    // Either both paths are given or neither is; one alone would leave it unclear where the other
    // file belongs.
    if (imageEmpty != jsonEmpty) return "output image and JSON paths must both be set";
    const fs::path event(input.event_image_path);
    if (!imageEmpty) {
        image = input.output_image_path;
        json = input.output_json_path;
    } else {
        // The stem drops the last extension, so for "a/ev1.png" both outputs go into "a" and their
        // names start with "ev1".
        const std::string stem = event.stem().string();
        if (stem.empty()) return "invalid event image path";
        image = event.parent_path() / (stem + kEventAstrometryImageSuffix);
        json = event.parent_path() / (stem + kEventAstrometryReportSuffix);
    }
    // Each of the three pairs is compared, so an output can neither stand for the source image nor
    // share a file with the other output.
    if (PathsAlias(event, image) || PathsAlias(event, json) || PathsAlias(image, json))
        return "source and report paths must be distinct";
    return nullptr;
}

int PreflightPng(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // 33 bytes hold the 8-byte signature and the whole first chunk: length 4, type 4, data 13 and
    // checksum 4. The fixed offsets read below end at byte 28 and so stay inside the buffer.
    if (bytes.size() < 33 ||
        !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()))
        return PngHeaderInvalid;
    // The first chunk must be IHDR with 13 bytes of data; this is what places the width at offset
    // 16 and the height at offset 20.
    if (BigEndian32(bytes, 8) != 13 || bytes[12] != 'I' || bytes[13] != 'H' || bytes[14] != 'D' ||
        bytes[15] != 'R')
        return PngHeaderInvalid;
    const std::uint64_t pngWidth = BigEndian32(bytes, 16);
    const std::uint64_t pngHeight = BigEndian32(bytes, 20);
    if (pngWidth == 0 || pngHeight == 0) return PngHeaderInvalid;
    if (!ValidColourAndDepth(bytes[25], bytes[24])) return PngHeaderInvalid;
    // Compression and filter method must be 0, and the interlace flag 0 or 1.
    if (bytes[26] != 0 || bytes[27] != 0 || bytes[28] > 1) return PngHeaderInvalid;
    // Tested before the comparison with the expected size, so an oversized image is reported as
    // too large even though its size differs too.
    if (pngWidth > kMaxSide || pngHeight > kMaxSide || pngWidth * pngHeight > kMaxPixels)
        return PngTooLarge;
    if (pngWidth != static_cast<std::uint64_t>(width) ||
        pngHeight != static_cast<std::uint64_t>(height))
        return PngSizeDiffers;
    return PngHeaderFits;
}

const char* CheckReportValues(const AstrometryReportInput& input, ObservationLookup& observations) {
    constexpr const char* kInvalid = "invalid astrometry report values";
    const StationCfg& station = input.station;
    if (!(Finite(input.event_time) && input.event_time > 0.0)) return kInvalid;
    if (!Finite(station.longitude) || !Finite(station.latitude) || !Finite(station.altitude))
        return kInvalid;
    if (std::fabs(station.latitude) > kMaxStationLatitudeDeg ||
        std::fabs(station.longitude) > kMaxStationLongitudeDeg)
        return kInvalid;
    if (!FiniteSolution(input.solution)) return kInvalid;
    // Matches and residuals are paired by index later, so the lists must have the same length.
    if (input.matches.size() != input.residuals.size()) return "match and residual counts differ";

    observations.clear();
    observations.reserve(input.observations.size());
    for (const ImageStarObs& obs : input.observations) {
        if (!FiniteObservation(obs, input.image_width, input.image_height)) return kInvalid;
        // A repeated id makes emplace report false and refuses the input. The stored pointer
        // refers to the caller's list and must not outlive it.
        if (!observations.emplace(obs.id, &obs).second) return kInvalid;
    }
    std::unordered_set<std::int32_t> catalogIds;
    catalogIds.reserve(input.catalog_stars.size());
    for (const CatalogStar& star : input.catalog_stars) {
        if (!FiniteCatalogStar(star) || !catalogIds.insert(star.id).second) return kInvalid;
    }
    for (const ResidualSample& sample : input.residuals) {
        if (!FiniteResidual(sample)) return kInvalid;
    }
    // Runs after both id collections are complete, so a match that names an unknown star is
    // recognised wherever it stands in the list.
    for (const StarMatch& match : input.matches) {
        if (!FiniteMatch(match)) return kInvalid;
        if (!observations.contains(match.obs_id) || !catalogIds.contains(match.cat_id))
            return "invalid match reference";
    }
    return nullptr;
}

bool ValidateResidualSemantics(const AstrometryReportInput& input,
                               const ObservationLookup& observations,
                               const ProjectedPositions& projected, ReportMetrics& metrics) {
    metrics = {};
    const PlatePointingModel& pointing = input.solution.pointing;
    // Used as arcseconds per pixel: scales of 60 and 62 give 61, so a radial error of 0.5 px must
    // come with 30.5 arcseconds.
    const double meanScale = (pointing.scale_x + pointing.scale_y) / 2.0;
    std::unordered_set<std::int32_t> seenObservations;
    std::unordered_set<std::int32_t> seenCatalogStars;
    seenObservations.reserve(input.matches.size());
    seenCatalogStars.reserve(input.matches.size());
    long double sumPx = 0.0L;
    long double sumArcsec = 0.0L;

    for (std::size_t i = 0; i < input.matches.size(); ++i) {
        const StarMatch& match = input.matches[i];
        const ResidualSample& sample = input.residuals[i];
        if (match.weight < 0.0 || match.residual_px < 0.0 || match.residual_arcsec < 0.0 ||
            sample.radial_err_px < 0.0 || sample.angular_err_arcsec < 0.0)
            return false;
        // Matching is one to one: an observation or a catalogue star used a second time refuses
        // the report.
        if (!seenObservations.insert(match.obs_id).second ||
            !seenCatalogStars.insert(match.cat_id).second)
            return false;
        const auto obs = observations.find(match.obs_id);
        const auto cat = projected.find(match.cat_id);
        if (obs == observations.end() || cat == projected.end()) return false;

        // The sign is projected minus observed. A star projected to (103, 204) and observed at
        // (100, 200) gives 3 and 4, hence a radial error of 5 px.
        const double ex = cat->second.x - obs->second->x;
        const double ey = cat->second.y - obs->second->y;
        // The tests form a chain: the sample's offsets against the recomputed ones, its radial
        // error against its own offsets, its angle against the radial error, and finally the
        // match's two residuals against the sample.
        if (!Agree(sample.dx, ex) || !Agree(sample.dy, ey) ||
            !Agree(sample.radial_err_px, std::hypot(sample.dx, sample.dy)) ||
            !Agree(sample.angular_err_arcsec, meanScale * sample.radial_err_px) ||
            !Agree(match.residual_px, sample.radial_err_px) ||
            !Agree(match.residual_arcsec, sample.angular_err_arcsec))
            return false;

        // Squares are summed in long double, which limits the rounding error over long lists where
        // that type is wider than double.
        sumPx += static_cast<long double>(sample.radial_err_px) * sample.radial_err_px;
        sumArcsec +=
            static_cast<long double>(sample.angular_err_arcsec) * sample.angular_err_arcsec;
    }

    // Without matches the metrics keep their reset values, which avoids dividing by zero.
    if (!input.matches.empty()) {
        const long double count = static_cast<long double>(input.matches.size());
        metrics.rms_px = std::sqrt(static_cast<double>(sumPx / count));
        metrics.rms_arcsec = std::sqrt(static_cast<double>(sumArcsec / count));
    }
    return Finite(metrics.rms_px) && Finite(metrics.rms_arcsec);
}

}  // namespace tw::astrometry_report
