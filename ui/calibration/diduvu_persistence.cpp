/*
 * Moves a plate calibration between the page's state and two places: the calibration database and
 * a JSON session file. Saving normalises copies of the solution, hands rows and a snapshot to the
 * repository, and only then updates the configured camera and the store. Loading fills the state
 * from the rows under the database mutex. Export writes what import will accept, so the JSON
 * builders and readers must change together. Import first reads and checks a whole file into a
 * separate session object and then applies it, so a refused file leaves the state as it was.
 * Refusals come back as false plus a text.
 */
#include "diduvu_persistence.h"

#include <Simd/Simd.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "app/shell_globals.h"
#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_calibration_json.h"
#include "astrometry/diduvu_calibration_rows.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "camera/cam.h"
#include "common/read_binary_file.h"
#include "diduvu_state.h"
#include "recalibration/event_recalibration_repository.h"
#include "session_ranges.h"
#include "storage/calibration_store.h"
#include "storage/database.h"

using astro_detail::kHalfPi;
using astro_detail::kTwoPi;
using nlohmann::json;

namespace {

// Export writes this pair and CheckRoot demands it on import. Raising the version without teaching
// CheckRoot about the current one makes existing session files unreadable.
constexpr const char* kSessionKind = "diduvu_debug_session";
constexpr int kSessionVersion = 2;
constexpr const char* kOlderSessionMessage =
    "旧格式 JSON 不完整，缺少 image_info/proj_ctx/catalog_stars，无法恢复调试会话";

// The text is optional: a null pointer drops it. Successful paths call this with an empty string,
// so a message from an earlier attempt does not linger in the caller's buffer.
void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// The result is false in all cases, which lets a caller set the text and leave in one return
// statement.
bool Fail(std::string* error, const std::string& text) {
    SetError(error, text);
    return false;
}

// The result points into cfg.cameras itself, so writes through it change the live configuration,
// and it must not be kept across a change to that list. The first camera with the id wins; null
// means there is none.
CamCfg* FindConfiguredCamera(int camera_id) {
    for (CamCfg& camera : cfg.cameras)
        if (camera.id == camera_id) return &camera;
    return nullptr;
}

// ---- Session file: writing --------------------------------------------------

json ObservationJson(const ImageStarObs& o) {
    // ReadObservation looks these keys up again. It insists on id, x, y, raw_x, raw_y, flux, fwhm
    // and snr, so renaming or dropping one of those here makes new files fail on import; the
    // others fall back to defaults there.
    return json{{"id", o.id},         {"x", o.x},           {"y", o.y},
                {"raw_x", o.raw_x},   {"raw_y", o.raw_y},   {"flux", o.flux},
                {"peak", o.peak},     {"fwhm", o.fwhm},     {"snr", o.snr},
                {"manual", o.manual}, {"locked", o.locked}, {"quality", o.quality},
                {"mag", o.mag}};
}

// ReadCatalogStar requires id, ra_rad and dec_rad and range-checks the two angles; name, mag, bv
// and color may be absent.
json CatalogStarJson(const CatalogStar& s) {
    return json{{"id", s.id},   {"name", s.name}, {"ra_rad", s.ra_rad}, {"dec_rad", s.dec_rad},
                {"mag", s.mag}, {"bv", s.bv},     {"color", s.color}};
}

// The session's catalogue stars plus every matched star it lacks, taken from
// the page's catalogue view; false with the refusal text.
bool CompleteCatalogStars(const DidUvuState& state, std::vector<CatalogStar>& stars,
                          std::string* error) {
    stars = state.catalog_stars;
    // Both id sets exist for the match loop below: the first proves that a match has its
    // observation, the second tells which stars the session already carries.
    std::unordered_set<int> observation_ids;
    for (const ImageStarObs& o : state.observations) observation_ids.insert(o.id);
    std::unordered_set<int> star_ids;
    for (const CatalogStar& s : stars) star_ids.insert(s.id);
    for (const StarMatch& m : state.matches) {
        if (!observation_ids.count(m.obs_id))
            return Fail(error, "match references missing observation");
        if (star_ids.count(m.cat_id)) continue;
        const CatalogStar* found = nullptr;
        // The data pointer is tested in the loop condition, so with no catalogue view loaded
        // nothing is found and the match is refused rather than a null pointer being read.
        for (std::size_t i = 0; state.catalog.data && i < state.catalog.count; ++i) {
            if (state.catalog.data[i].id == m.cat_id) {
                found = &state.catalog.data[i];
                break;
            }
        }
        if (!found) return Fail(error, "match references missing catalog star");
        stars.push_back(*found);
        // Recording the id keeps a star used by two matches from being added twice, which the
        // import would refuse as a duplicate. With session stars {5} and matches to 5, 9 and 9,
        // the list becomes 5, 9.
        star_ids.insert(found->id);
    }
    return true;
}

// ---- Session file: reading --------------------------------------------------

// A list member: null and an empty object read as no elements; anything but
// an array otherwise fails with the JSON library's type error.
const json::array_t& ListOf(const json& value) {
    // Static because the function returns a reference: an empty list local to the call would be
    // gone before the caller iterates it. The other return refers into the parsed document, which
    // must outlive the loop.
    static const json::array_t kEmpty;
    if (value.is_null() || (value.is_object() && value.empty())) return kEmpty;
    return value.get_ref<const json::array_t&>();
}

template <typename T>
T Optional(const json& object, const char* key, T fallback) {
    // The fallback covers only a missing key. A key that is present with null or with the wrong
    // type still throws the JSON library's type error. T is deduced from the fallback, so its type
    // matters: 99.0f reads a float, 99.0 a double.
    const auto it = object.find(key);
    return it == object.end() ? fallback : it->get<T>();
}

// The latest time a session may carry: the end of the year 9999.
constexpr double kLatestSessionTimeUnix = 253402300799.0;

// Refuses a value no session can hold, naming it ("invalid
// initial_guess.fov_horiz_deg: -5"); the import shows the exception's text.
[[noreturn]] void RefuseValue(const char* where, const json& value) {
    throw std::out_of_range(std::string("invalid ") + where + ": " + value.dump());
}

// The number at `value` when it lies within [lowest, highest]; refused
// otherwise. A value that is no number fails with the JSON library's type
// error.
double Bounded(const json& value, const char* where, double lowest, double highest) {
    const double number = value.get<double>();
    // Both ends are accepted. Written as the negation of the accepted case, the test also refuses
    // a NaN, for which each comparison is false.
    if (!(number >= lowest && number <= highest)) RefuseValue(where, value);
    return number;
}

// A value of a page input, as the page keeps it, when its range accepts it;
// refused otherwise (see Bounded).
double Ranged(const json& value, const char* where, const InputRange& range) {
    const double number = value.get<double>();
    if (!range.Accepts(number)) RefuseValue(where, value);
    return range.Keep(number, number);
}

double OptionalBounded(const json& object, const char* key, const char* where, double fallback,
                       double lowest, double highest) {
    // The fallback is returned as it is, without a range check, so the caller must pass one that
    // is acceptable.
    const auto it = object.find(key);
    return it == object.end() ? fallback : Bounded(*it, where, lowest, highest);
}

// A whole number within [lowest, highest], written as one: 3.5 or 2^63 is no
// id, where get<int> would cut or wrap it into one.
std::int32_t WholeNumber(const json& value, const char* where,
                         std::int64_t lowest = std::numeric_limits<std::int32_t>::min(),
                         std::int64_t highest = std::numeric_limits<std::int32_t>::max()) {
    // Asking for a double first separates two failures: a string or null throws the library's type
    // error, while a number such as 3.5 passes here and is refused by name further down.
    static_cast<void>(value.get<double>());  // no number: the library's type error
    // Non-negative integers parse as unsigned, so the upper limit is compared in 64 unsigned bits
    // before any signed conversion. Otherwise 2^63 would turn negative and could pass the check
    // against the highest value. The cast needs `highest` to be 0 or more.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(highest))
            RefuseValue(where, value);
    } else if (!value.is_number_integer()) {
        // What reaches this is stored as floating point, which includes 3.0 and integers too long
        // for 64 bits, so these are refused even when their value is whole.
        RefuseValue(where, value);
    }
    // The value now fits a signed 64-bit integer, and the range test that follows makes the final
    // narrowing lossless. An id of -1 gets this far and is refused there because Id passes 0 as
    // the lowest value.
    const std::int64_t number = value.get<std::int64_t>();
    if (number < lowest || number > highest) RefuseValue(where, value);
    return static_cast<std::int32_t>(number);
}

// Ids of observations, catalogue stars and cameras: 0 or more; -1 is the
// page's "none".
std::int32_t Id(const json& value, const char* where) {
    return WholeNumber(value, where, 0);
}

ImageStarObs ReadObservation(const json& e) {
    // A missing required key throws from at(), which ends the whole import; there is no skipping
    // of single bad observations. An entry that does not say whether it is manual counts as
    // manual.
    ImageStarObs o;
    o.id = Id(e.at("id"), "observations.id");
    o.x = e.at("x").get<double>();
    o.y = e.at("y").get<double>();
    o.raw_x = e.at("raw_x").get<double>();
    o.raw_y = e.at("raw_y").get<double>();
    o.flux = e.at("flux").get<double>();
    o.peak = Optional(e, "peak", 0.0);
    o.fwhm = e.at("fwhm").get<double>();
    o.snr = e.at("snr").get<double>();
    o.manual = Optional(e, "manual", true);
    o.locked = Optional(e, "locked", false);
    o.quality = Optional(e, "quality", 0.0f);
    o.mag = Optional(e, "mag", 99.0);
    return o;
}

CatalogStar ReadCatalogStar(const json& e) {
    CatalogStar s;
    s.id = Id(e.at("id"), "catalog_stars.id");
    s.name = Optional(e, "name", std::string());
    // Right ascension must already be wrapped to 0..2π and declination to ±π/2, in radians. A file
    // holding degrees, say 120, is refused here instead of being wrapped.
    s.ra_rad = Bounded(e.at("ra_rad"), "catalog_stars.ra_rad", 0.0, kTwoPi);
    s.dec_rad = Bounded(e.at("dec_rad"), "catalog_stars.dec_rad", -kHalfPi, kHalfPi);
    s.mag = Optional(e, "mag", 99.0f);
    s.bv = Optional(e, "bv", 99.0f);
    // The explicit unsigned type makes Optional read 32 unsigned bits; a colour with its top bit
    // set would not fit a signed int.
    s.color = Optional(e, "color", std::uint32_t{0xFFFFFFFFu});
    return s;
}

// Steps after the root checks; false with the refusal text. Throws the JSON
// library's errors.
bool ReadSession(const json& root, DidUvuSessionFile& in, std::string* error) {
    // The sections are taken in dependency order: image, settings and context, solution, then
    // lists. On failure `in` may be partly filled, so the caller has to discard it.
    const json& image = root.at("image_info");
    const std::string source = image.at("source").get<std::string>();
    if (source.empty()) return Fail(error, "image_info.source is empty");
    CalibImageInfo::Source source_type = CalibImageInfo::Source::File;
    if (!ParseSourceType(image.at("src_type").get<std::string>(), source_type))
        return Fail(error, "invalid image_info.src_type");
    // "live" is a valid source word, so it parses and is then refused with its own message; only
    // an unknown word gives "invalid image_info.src_type".
    if (source_type == CalibImageInfo::Source::Live)
        return Fail(error, "only file image sessions can be imported");
    const json& width_value = image.at("width");
    const json& height_value = image.at("height");
    static_cast<void>(width_value.get<double>());  // no number: the library's type error
    static_cast<void>(height_value.get<double>());
    // The test must precede the get<int> calls, which would cut a larger value down. An unsigned
    // number of 2^63 or more becomes negative in the signed conversion and fails the test for
    // being positive.
    const auto dimension = [](const json& value) {
        return value.is_number_integer() && value.get<std::int64_t>() > 0 &&
               value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    };
    if (!dimension(width_value) || !dimension(height_value))
        return Fail(error, "invalid image dimensions");
    const int width = width_value.get<int>();
    const int height = height_value.get<int>();
    const double timestamp = OptionalBounded(image, "timestamp_unix", "image_info.timestamp_unix",
                                             0.0, 0.0, kLatestSessionTimeUnix);
    // Observations are stored as pixel positions, so the session is tied to an image of exactly
    // this size. A 1920×1080 session whose file is now 1280×720 is refused before anything else is
    // read.
    std::int32_t decoded_width = 0, decoded_height = 0;
    if (!ProbeImageFile(source, decoded_width, decoded_height))
        return Fail(error, "image file not found or unreadable");
    if (decoded_width != width || decoded_height != height)
        return Fail(error, "image dimensions do not match JSON");

    const json& catalog_settings = root.at("catalog_settings");
    in.max_catalog_mag =
        static_cast<float>(Ranged(catalog_settings.at("max_catalog_mag"),
                                  "catalog_settings.max_catalog_mag", kCatalogMagnitudeRange));
    in.fov_radius_deg = Ranged(catalog_settings.at("fov_radius_deg"),
                               "catalog_settings.fov_radius_deg", kCatalogRadiusRangeDeg);
    const json& guess = root.at("initial_guess");
    in.fov_horiz_deg =
        Ranged(guess.at("fov_horiz_deg"), "initial_guess.fov_horiz_deg", kGuessFovRangeDeg);
    in.az_deg = Ranged(guess.at("az_deg"), "initial_guess.az_deg", kGuessAzimuthRangeDeg);
    in.el_deg = Ranged(guess.at("el_deg"), "initial_guess.el_deg", kGuessElevationRangeDeg);
    in.obs_time_unix = Bounded(guess.at("obs_time_unix"), "initial_guess.obs_time_unix", 0.0,
                               kLatestSessionTimeUnix);
    in.has_initial_guess = Optional(guess, "has_initial_guess", false);
    // The context has to be complete before the solution is read, because LoadPointingFromJson
    // receives it. The longitude range of ±2π admits both the 0..2π and the ±π convention.
    const json& context = root.at("proj_ctx");
    in.proj_ctx.lat_rad = Bounded(context.at("lat_rad"), "proj_ctx.lat_rad", -kHalfPi, kHalfPi);
    in.proj_ctx.lon_rad = Bounded(context.at("lon_rad"), "proj_ctx.lon_rad", -kTwoPi, kTwoPi);
    // The upper bound is the same end of year 9999 that limits the Unix times, expressed as a
    // Julian date, so the time fields agree on their latest value.
    in.proj_ctx.jd =
        Bounded(context.at("jd"), "proj_ctx.jd", 0.0, UnixToJD(kLatestSessionTimeUnix));
    in.proj_ctx.refraction = Optional(context, "refraction", true);

    CalibSessionData& data = in.data;
    data.width = width;
    data.height = height;
    data.timestamp_unix = timestamp;
    data.source = source;
    data.src_type = CalibImageInfo::Source::File;
    const json& solution = root.at("solution");
    const json& pointing = solution.at("pointing");
    const json& distortion = solution.at("distortion");
    PlateCalibSolution& s = data.solution;
    s = PlateCalibSolution{};
    // Distortion comes before pointing since the pointing loader is given the distortion. The
    // image centre passed along is half the size, for example (960, 540) for 1920×1080.
    LoadDistortionFromJson(s.distortion, distortion);
    LoadPointingFromJson(s.pointing, pointing, &in.proj_ctx, width * 0.5, height * 0.5,
                         &s.distortion);
    // These figures are optional, so a sparse file still imports. Without `converged` the solution
    // counts as not converged, and SaveDidUvuCalibration will then refuse to store it.
    s.rms_px = Optional(solution, "rms_px", 0.0);
    s.rms_arcsec = Optional(solution, "rms_arcsec", 0.0);
    s.inliers = Optional(solution, "inliers", 0);
    s.total = Optional(solution, "total", 0);
    s.converged = Optional(solution, "converged", false);
    s.mag_lev = Optional(solution, "mag_lev", 0.0);
    s.vignetting_coeff = Optional(solution, "vignetting_coeff", 0.001);
    s.mag_lev_stddev = Optional(solution, "mag_lev_stddev", 0.0);
    s.gamma_est = Optional(solution, "gamma_est", 1.0);
    s.color_term = Optional(solution, "color_term", 0.0);
    s.photom_valid = Optional(solution, "photom_valid", false);

    std::set<int> observation_ids;
    int largest_id = 0;
    for (const json& e : ListOf(root.at("observations"))) {
        ImageStarObs o = ReadObservation(e);
        // Matches name observations by id, so two observations sharing one would make a match
        // ambiguous. insert reports a repeat through `second`.
        if (!observation_ids.insert(o.id).second) return Fail(error, "duplicate observation id");
        // Kept for the id counter at the end, which must lie beyond the ids read here.
        largest_id = std::max(largest_id, o.id);
        data.observations.push_back(o);
    }
    std::set<int> star_ids;
    for (const json& e : ListOf(root.at("catalog_stars"))) {
        CatalogStar star = ReadCatalogStar(e);
        if (!star_ids.insert(star.id).second) return Fail(error, "duplicate catalog star id");
        data.catalog_stars.push_back(std::move(star));
    }
    const json& matches = root.at("matches");
    // Tested before the loop so that a file with matches but no stars at all gets this message
    // instead of a complaint about its first match.
    if (data.catalog_stars.empty() && !ListOf(matches).empty())
        return Fail(error, "missing catalog_stars");
    for (const json& e : ListOf(matches)) {
        const int obs_id = Id(e.at("obs_id"), "matches.obs_id");
        const int cat_id = Id(e.at("cat_id"), "matches.cat_id");
        if (!observation_ids.count(obs_id))
            return Fail(error, "match references unknown observation");
        if (!star_ids.count(cat_id)) return Fail(error, "match references unknown catalog star");
        // Only the two ids and the weight are stored in the file; the two trailing fields start at
        // zero.
        data.matches.push_back(StarMatch{obs_id, cat_id, Optional(e, "weight", 1.0), 0.0, 0.0});
    }
    const auto residuals = root.find("residuals");
    if (residuals != root.end()) {
        // Residuals belong to matches by position, so the list is either empty or equally long: 4
        // matches with 3 residuals are refused. Unlike the lists read through ListOf, null or an
        // empty object is not accepted here.
        if (!residuals->is_array()) return Fail(error, "residuals must be an array");
        if (!residuals->empty() && residuals->size() != data.matches.size())
            return Fail(error, "residual count does not match matches");
        for (const json& e : *residuals)
            data.residuals.push_back(ResidualSample{Optional(e, "dx", 0.0), Optional(e, "dy", 0.0),
                                                    Optional(e, "radial_err_px", 0.0),
                                                    Optional(e, "angular_err_arcsec", 0.0)});
    }

    const json& meta = root.at("session_meta");
    // The next picked star must not reuse an id, whatever the file says.
    const auto counter = [&meta](const char* key, const char* where) {
        const auto it = meta.find(key);
        return it == meta.end() ? 1 : WholeNumber(*it, where);
    };
    // The larger of the stored counter and the highest id plus one wins: ids 3 and 7 with a stored
    // 5 give 8. The conditional avoids overflowing when the highest id is already the largest
    // 32-bit value.
    data.next_obs_id = std::max(
        counter("next_obs_id", "session_meta.next_obs_id"),
        largest_id == std::numeric_limits<std::int32_t>::max() ? largest_id : largest_id + 1);
    data.next_obs_id = std::max(data.next_obs_id, 1);
    data.next_match_id = counter("next_match_id", "session_meta.next_match_id");
    // WholeNumber lets zero and negative counters through, so they are replaced here: a stored 0
    // with 4 matches becomes 5.
    if (data.next_match_id < 1) data.next_match_id = static_cast<int>(data.matches.size()) + 1;
    // Read before anything is written, so that a bad id fails with the state
    // untouched.
    const auto camera_id = meta.find("camera_id");
    // The separate flag lets ApplyDidUvuSessionFile tell a file without a camera from one that
    // names camera 0.
    if (camera_id != meta.end()) {
        in.has_camera_id = true;
        in.camera_id = Id(*camera_id, "session_meta.camera_id");
    }
    return true;
}

// Decides which refusal a foreign or old file gets. With the right kind, version 1 is called an
// older session and any other version but the current one, including a missing one read as 0, is
// unsupported. Without a kind, version 1 or the presence of observations or matches still marks an
// older session; everything else is "missing kind".
bool CheckRoot(const json& root, std::string* error) {
    if (!root.is_object()) return Fail(error, "invalid JSON root");
    const int version = Optional(root, "version", 0);
    const auto kind = root.find("kind");
    if (kind != root.end()) {
        const std::string text = kind->get<std::string>();
        if (text != kSessionKind) return Fail(error, "unsupported JSON kind");
        if (version == 1) return Fail(error, kOlderSessionMessage);
        if (version != kSessionVersion) return Fail(error, "unsupported JSON version");
        return true;
    }
    if (version == 1 || root.contains("observations") || root.contains("matches"))
        return Fail(error, kOlderSessionMessage);
    return Fail(error, "missing kind");
}

}  // namespace

// Writes the solution exactly as given. ExportDidUvuCalibration normalises its copy first, and
// ReadSession reads the same keys, so a key added here also needs reading there.
json BuildSolutionJson(const PlateCalibSolution& s) {
    return json{{"pointing", BuildPointingJson(s.pointing)},
                {"distortion", BuildDistortionJson(s.distortion)},
                {"rms_px", s.rms_px},
                {"rms_arcsec", s.rms_arcsec},
                {"inliers", s.inliers},
                {"total", s.total},
                {"converged", s.converged},
                {"mag_lev", s.mag_lev},
                {"vignetting_coeff", s.vignetting_coeff},
                {"mag_lev_stddev", s.mag_lev_stddev},
                {"gamma_est", s.gamma_est},
                {"color_term", s.color_term},
                {"photom_valid", s.photom_valid}};
}

// ---- Save and load -----------------------------------------------------------

bool SaveDidUvuCalibration(DidUvuState& state, int camera_id, CalibrationStore* store,
                           EventRecalibrationRepository* repository, std::string* error) {
    if (!db) return Fail(error, "no database");
    if (!store || !repository) return Fail(error, "calibration persistence is unavailable");
    if (!state.solution.converged) return Fail(error, "no converged solution");
    if (state.width <= 0 || state.height <= 0)
        return Fail(error, "invalid calibration image dimensions");
    // An empty residual list is allowed because matches may not have been evaluated; otherwise
    // residuals pair with matches by index and the counts must agree.
    if (!state.residuals.empty() && state.residuals.size() != state.matches.size())
        return Fail(error, "residual count does not match matches");
    CamCfg* camera = FindConfiguredCamera(camera_id);
    if (!camera) return Fail(error, "camera not found");
    // A camera size of zero or less means unknown and accepts any image. A known 1920×1080 refuses
    // a 1280×720 calibration, whose pixel quantities would not apply to that camera's frames.
    if ((camera->width > 0 && camera->width != state.width) ||
        (camera->height > 0 && camera->height != state.height))
        return Fail(error, "calibration image dimensions do not match camera");

    try {
        // Normalisation works on copies, so saving does not alter the solution shown on the page.
        // The distortion goes first because normalising the pointing uses it.
        DistortionModel distortion = state.solution.distortion;
        NormalizeDistortionModel(distortion, 0.0, 0.0);
        PlatePointingModel pointing = state.solution.pointing;
        ProjectionContext context = state.proj_ctx;
        // The pointing's own reference time, when it has one, overrides the context's Julian date.
        // If no positive date remains, the pointing is normalised without a context.
        if (pointing.ref_time_unix > 0.0) context.jd = UnixToJD(pointing.ref_time_unix);
        NormalizePointingModel(pointing, context.jd > 0.0 ? &context : nullptr, state.width * 0.5,
                               state.height * 0.5, &distortion);

        const PlateCalibSolution& s = state.solution;
        CameraCalibration row =
            CalibrationRowOf(s, pointing, distortion, camera_id, state.width, state.height);
        // These fields mark the row as a manual root: no parent calibration and no source event.
        row.auto_generated = 0;
        row.parent_calibration_id = -1;
        row.source_kind = kSourceManual;
        row.source_event_id = -1;
        const std::vector<CameraCalibrationStar> stars = CalibrationStarRowsOf(state.observations);
        const std::vector<CameraCalibrationMatch> matches =
            CalibrationMatchRowsOf(state.matches, state.residuals);

        CalibrationSnapshot snapshot;
        snapshot.camera_id = camera_id;
        snapshot.image_width = state.width;
        snapshot.image_height = state.height;
        // The whole solution is copied first and then its pointing and distortion are replaced by
        // the normalised ones. In the reverse order the raw values would overwrite them, and the
        // snapshot would no longer agree with the row.
        snapshot.solution = s;
        snapshot.solution.pointing = pointing;
        snapshot.solution.distortion = distortion;
        // An empty fingerprint means the solution cannot be stored, and testing for it here
        // refuses the save before the repository is called. The probe is a separate copy with id
        // 0, since no id has been assigned yet.
        CalibrationSnapshot probe = snapshot;
        probe.calibration_id = 0;
        if (BuildRootCalibrationFingerprint(probe).empty())
            return Fail(error, "invalid calibration solution");

        // The repository works on a copy of the camera, so a failed save leaves the live
        // configuration unchanged.
        CamCfg updated = *camera;
        CalibrationSnapshot stored;
        std::string reason;
        if (!repository->SaveManualRoot(updated, row, snapshot, stars, matches, &stored, &reason))
            return Fail(error, reason);
        // Only the calibration fields are copied back, after the repository has succeeded;
        // assigning the whole copy would also replace settings that have nothing to do with this
        // save.
        camera->calibEnabled = updated.calibEnabled;
        camera->activeCalibrationId = updated.activeCalibrationId;
        camera->calibRmsPx = updated.calibRmsPx;
        camera->calibCenterRa = updated.calibCenterRa;
        camera->calibCenterDec = updated.calibCenterDec;
        camera->calibRollDeg = updated.calibRollDeg;
        camera->calibScaleX = updated.calibScaleX;
        camera->calibScaleY = updated.calibScaleY;
        // The store is given the snapshot the repository filled in, not the local one.
        store->Seed(stored);
        SetError(error, "");
        return true;
    } catch (const std::exception& e) {
        spdlog::error("SaveDidUvuCalibration: {}", e.what());
        return Fail(error, e.what());
    }
}

bool LoadDidUvuCalibration(DidUvuState& state, int calibration_id, std::string* error) {
    if (!db) return Fail(error, "no database");
    // Held over all three queries, so the row, its stars and its matches are read without another
    // holder of this mutex getting in between. The code called from here must not lock it again.
    std::lock_guard<std::mutex> lock(db_mtx);
    try {
        const CameraCalibration row = db->GetCalibrationById(calibration_id);
        // The row's size is used only when the page has no image yet; a loaded image keeps its own
        // dimensions.
        if (state.width < 1 || state.height < 1) {
            state.width = row.image_width;
            state.height = row.image_height;
        }
        SolutionFromCalibrationRow(row, state.proj_ctx, state.solution);
        const std::vector<CameraCalibrationStar> stars = db->GetCalibrationStars(calibration_id);
        ObservationsFromStarRows(stars, state.observations, state.next_obs_id);
        const std::vector<CameraCalibrationMatch> rows = db->GetCalibrationMatches(calibration_id);
        MatchesFromRows(rows, state.matches, state.residuals);
        // Counts the loaded pointing as an applied guess, so the overlays have a model to draw
        // with even if the row's solution is not marked as converged.
        state.has_initial_guess = true;
        SetError(error, "");
        return true;
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    }
}

// ---- Session file -------------------------------------------------------------

bool ExportDidUvuCalibration(const DidUvuState& state, const std::string& path,
                             std::string* error) {
    // The checks up to the residual count mirror refusals in ReadSession, so a state that could
    // not be imported again is rejected before a file is created.
    if (state.source.empty()) return Fail(error, "no image source");
    if (state.src_type != CalibImageInfo::Source::File)
        return Fail(error, "debug session export only supports file sources");
    if (state.width < 1 || state.height < 1) return Fail(error, "invalid image size");
    if (!state.residuals.empty() && state.residuals.size() != state.matches.size())
        return Fail(error, "residual count does not match matches");
    try {
        std::vector<CatalogStar> stars;
        if (!CompleteCatalogStars(state, stars, error)) return false;

        // The library's default object keeps its keys sorted, so the order of the assignments
        // below does not affect the text written.
        json root = json::object();
        root["kind"] = kSessionKind;
        root["version"] = kSessionVersion;
        // The source type can be a literal because other sources were refused above;
        // ParseSourceType reads the same word back.
        root["image_info"] = json{{"source", state.source},
                                  {"src_type", "file"},
                                  {"width", state.width},
                                  {"height", state.height},
                                  {"timestamp_unix", state.timestamp_unix}};
        // The inputs keep their values inside their ranges; should one have
        // come in by another way, the file still holds what the import takes.
        const DidUvuSessionFile defaults;
        root["catalog_settings"] =
            json{{"max_catalog_mag", static_cast<float>(kCatalogMagnitudeRange.Keep(
                                         state.max_catalog_mag, defaults.max_catalog_mag))},
                 {"fov_radius_deg",
                  kCatalogRadiusRangeDeg.Keep(state.fov_radius_deg, defaults.fov_radius_deg)}};
        // An observation time that is not positive is replaced by the image's timestamp: with 0
        // here and 1000 there, the file gets 1000.
        root["initial_guess"] = json{
            {"fov_horiz_deg", kGuessFovRangeDeg.Keep(state.fov_horiz_deg, defaults.fov_horiz_deg)},
            {"az_deg", kGuessAzimuthRangeDeg.Keep(state.az_deg, defaults.az_deg)},
            {"el_deg", kGuessElevationRangeDeg.Keep(state.el_deg, defaults.el_deg)},
            {"obs_time_unix",
             state.obs_time_unix > 0.0 ? state.obs_time_unix : state.timestamp_unix},
            {"has_initial_guess", state.has_initial_guess}};
        root["proj_ctx"] = json{{"lat_rad", state.proj_ctx.lat_rad},
                                {"lon_rad", state.proj_ctx.lon_rad},
                                {"jd", state.proj_ctx.jd},
                                {"refraction", state.proj_ctx.refraction}};
        // The pointing as the import will rebuild it from this very file:
        // normalised with the session's context and image centre, so that an
        // imported session exports to the same bytes.
        PlateCalibSolution solution = state.solution;
        // Distortion before pointing, as the pointing step uses the distortion. The context is
        // passed even without a valid date, just as ReadSession does, which SaveDidUvuCalibration
        // does not.
        NormalizeDistortionModel(solution.distortion, 0.0, 0.0);
        NormalizePointingModel(solution.pointing, &state.proj_ctx, state.width * 0.5,
                               state.height * 0.5, &solution.distortion);
        root["solution"] = BuildSolutionJson(solution);
        json observations = json::array();
        for (const ImageStarObs& o : state.observations) observations.push_back(ObservationJson(o));
        root["observations"] = std::move(observations);
        json catalog = json::array();
        for (const CatalogStar& s : stars) catalog.push_back(CatalogStarJson(s));
        root["catalog_stars"] = std::move(catalog);
        json matches = json::array();
        for (const StarMatch& m : state.matches)
            matches.push_back(
                json{{"obs_id", m.obs_id}, {"cat_id", m.cat_id}, {"weight", m.weight}});
        root["matches"] = std::move(matches);
        json residuals = json::array();
        for (const ResidualSample& r : state.residuals)
            residuals.push_back(json{{"dx", r.dx},
                                     {"dy", r.dy},
                                     {"radial_err_px", r.radial_err_px},
                                     {"angular_err_arcsec", r.angular_err_arcsec}});
        root["residuals"] = std::move(residuals);
        json meta{{"next_obs_id", state.next_obs_id}, {"next_match_id", state.next_match_id}};
        // The index may be out of range, the slot empty or the camera without a valid id. In these
        // cases the key is left out; writing a negative id would make the import refuse the file.
        if (state.camera_index >= 0 && state.camera_index < static_cast<int>(cameras.size()) &&
            cameras[state.camera_index] && cameras[state.camera_index]->cam_cfg.id >= 0)
            meta["camera_id"] = cameras[state.camera_index]->cam_cfg.id;
        root["session_meta"] = std::move(meta);

        // Serialised first: a text that is not UTF-8 fails here, before the
        // target file is touched.
        const std::string text = root.dump(2) + "\n";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) return Fail(error, "open failed");
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Output is buffered, so an error such as a full disk may appear only on flush or close.
        // The stream state is therefore tested after both.
        out.flush();
        out.close();
        if (out.fail()) return Fail(error, "write failed");
        SetError(error, "");
        return true;
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    }
}

bool ReadDidUvuSessionFile(const std::string& path, DidUvuSessionFile& session,
                           std::string* error) {
    try {
        // Nor is anything but a plain file opened: a FIFO would block.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return Fail(error, "open failed");
        // Before anything is read: a file far larger than a session can be
        // would cost its size many times over once parsed.
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (!ec && size > kMaxSessionFileBytes)
            return Fail(error, "session file too large: " + std::to_string(size) +
                                   " bytes, at most " + std::to_string(kMaxSessionFileBytes));
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) return Fail(error, "open failed");
        const json root = json::parse(in);
        if (!CheckRoot(root, error)) return false;
        // Filled separately and moved out only after the last check, so the caller's session keeps
        // its old content when reading fails.
        DidUvuSessionFile read;
        if (!ReadSession(root, read, error)) return false;
        session = std::move(read);
        SetError(error, "");
        // The JSON library's exceptions derive from std::exception, so their handler has to come
        // first to add its prefix. Range refusals from RefuseValue are standard exceptions and
        // show their text without it.
        return true;
    } catch (const json::exception& e) {
        return Fail(error, std::string("session JSON invalid: ") + e.what());
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    }
}

void ApplyDidUvuSessionFile(DidUvuState& state, DidUvuSessionFile session) {
    // Assigns only the base part of the state: image, solution, observations, stars, matches,
    // residuals and counters. Page fields outside it keep their values unless set below. The other
    // members of `session` are still intact after this move.
    static_cast<CalibSessionData&>(state) = std::move(session.data);
    state.proj_ctx = session.proj_ctx;
    state.max_catalog_mag = session.max_catalog_mag;
    state.fov_radius_deg = session.fov_radius_deg;
    state.fov_horiz_deg = session.fov_horiz_deg;
    state.az_deg = session.az_deg;
    state.el_deg = session.el_deg;
    state.obs_time_unix = session.obs_time_unix;
    state.has_initial_guess = session.has_initial_guess;
    // Selection, hover and pending match hold ids from the previous session, which could now be
    // missing or name different stars, so they are cleared together with the pick mode.
    state.selected_obs_id = -1;
    state.hover_cat_id = -1;
    state.pick_mode = kPickIdle;
    state.pending_match_obs_id = -1;
    // The image may be a different one, so both its texture and the fitted view have to be redone.
    state.texture_dirty = true;
    state.fit_view = true;
    if (session.has_camera_id) {
        // When no running camera has the stored id, the page keeps the camera it had.
        const int index = FindCameraIndexById(session.camera_id);
        if (index >= 0) state.camera_index = index;
    }
}

bool ImportDidUvuCalibration(DidUvuState& state, const std::string& path, std::string* error) {
    DidUvuSessionFile session;
    if (!ReadDidUvuSessionFile(path, session, error)) return false;
    ApplyDidUvuSessionFile(state, std::move(session));
    return true;
}

// Matches the exact lower-case words only, and leaves `out` untouched for anything else.
bool ParseSourceType(const std::string& text, CalibImageInfo::Source& out) {
    if (text == "file") {
        out = CalibImageInfo::Source::File;
        return true;
    }
    if (text == "live") {
        out = CalibImageInfo::Source::Live;
        return true;
    }
    return false;
}

bool ProbeImageFile(const std::string& path, std::int32_t& width, std::int32_t& height) {
    // The path comes from a file the user picked, so it may name a FIFO, a
    // device or something huge; only a plain file of sane size is read. Its
    // header is enough: decoding it is the picture load's work, which also
    // refuses a picture larger than a camera takes before decoding it.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The size limit is applied before the read, since ReadBinaryFile brings the whole file into
    // memory.
    if (ec || size > kMaxSessionImageBytes) return false;
    const std::vector<std::uint8_t> bytes = tw::ReadBinaryFile(path);
    std::size_t declared_width = 0, declared_height = 0;
    if (!SimdImageSizeFromMemory(bytes.data(), bytes.size(), &declared_width, &declared_height))
        return false;
    // The declared sizes are unsigned and may exceed 32 bits, so they are checked before the
    // narrowing casts. The outputs are written only on success.
    constexpr std::size_t kLargest = std::numeric_limits<std::int32_t>::max();
    if (declared_width > kLargest || declared_height > kLargest) return false;
    width = static_cast<std::int32_t>(declared_width);
    height = static_cast<std::int32_t>(declared_height);
    return true;
}

// Searches the running cameras, skipping empty slots, and returns a position in that list, whereas
// FindConfiguredCamera searches the configuration. The position holds only while the list stays
// unchanged, which is why the session file stores the id.
std::int32_t FindCameraIndexById(std::int32_t camera_id) {
    for (std::size_t i = 0; i < cameras.size(); ++i)
        if (cameras[i] && cameras[i]->cam_cfg.id == camera_id) return static_cast<std::int32_t>(i);
    return -1;
}
