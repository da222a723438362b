/*
 * Carries out the actions of the manual calibration page on its record, apart from any drawing. A
 * picture arrives from a file, a camera frame, a detection or a session; it may inherit the
 * camera's stored calibration, or the user's guess supplies the pointing. The solve actions then
 * fit that pointing, and save or export passes it on. Actions that depend on time first resolve
 * the observation time, which sets up the projection context. Slow reads are split into a job that
 * touches no page state and a step that applies its result; the automatic solve runs on its own
 * thread and is collected by polling.
 */
#include "manual_page_logic.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "astrometry/angle_wrap.h"
#include "astrometry/catalog_fov.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_calibration_workflow.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "diduvu_persistence.h"
#include "page_text.h"
#include "session_ranges.h"
#include "storage/database.h"
#include "ui/common/translations.h"

using astro_detail::kDegToRad;
using astro_detail::kRadToDeg;
using astro_detail::kTwoPi;

namespace {

// The model the page starts every solution with.
void SetPageDistortionDefaults(DistortionModel& model) {
    model.type = DistortionPoly3Radial3;
    model.equal_aspect = true;
    model.force_distortion_centre = false;
    model.asymmetry_corr = false;
}

// "message" or "message: text".
std::string WithSolverError(const char* message, const std::string& error) {
    std::string text = tr(message);
    if (!error.empty()) text += ": " + error;
    return text;
}

// Call this after setting the action's own status, as the callers do: a failed write then replaces
// that text, while a successful one leaves it alone. Without a store function nothing is written.
void StoreCameraRow(DidUvuState& state, const CalibrationPageEnv& env, const CamCfg& camera) {
    if (!env.store_camera) return;
    // The values in memory are already set; a failed row write is shown and
    // the page goes on.
    try {
        env.store_camera(camera);
    } catch (const std::exception& e) {
        state.status = std::string("UpdateCamera: ") + e.what();
    }
}

// Rounds down, so 12.9 becomes 12 and the time never moves ahead of the clock.
double WholeSeconds(double t) {
    return std::floor(t);
}

}  // namespace

// ---- Frame ----------------------------------------------------------------------

PanelLayout ComputePanelLayout(float font_size, float width, float height, float spacing) {
    // Sizes follow the font. With font 16, window 1280 by 720 and spacing 8, the left panel is 256
    // wide, the centre 1024, the bottom bar 40 high and the panels 720 - 40 - 8 = 672. A window
    // smaller than the fixed parts gives 0, never a negative size.
    PanelLayout layout;
    layout.left_width = 16.0f * font_size;
    layout.panel_height = std::max(0.0f, height - 2.5f * font_size - spacing);
    layout.centre_width = std::max(0.0f, width - 16.0f * font_size);
    layout.bottom_height = 2.5f * font_size;
    return layout;
}

// Only an empty index folder is filled in, so a path that is already set survives.
void InitManualPage(DidUvuState& state, CatalogView catalog, double now_unix) {
    state.catalog = catalog;
    // An empty catalogue counts as not loaded; this flag is what LoadFovStars, the seeding and the
    // automatic solve test before they rely on the catalogue.
    state.catalog_loaded = catalog.data != nullptr && catalog.count != 0;
    state.status = state.catalog_loaded
                       ? std::string(tr("Catalog: ")) + std::to_string(catalog.count) + tr(" stars")
                       : std::string(tr("Catalog load failed"));
    state.obs_time_unix = now_unix;
    SetPageDistortionDefaults(state.solution.distortion);
    if (IndexPath(state).empty()) SetIndexPath(state, DefaultIndexFolder(kDebianIndexFolder));
}

// Returns `folder` unchanged when it holds at least one regular file whose name begins with
// "index" and ends in ".fits", otherwise an empty string. "index-1.fits" counts, "my-index.fits"
// does not. A missing or unreadable folder gives the empty string too, since the error-code
// overloads are used.
std::string DefaultIndexFolder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) return {};
    // The loop advances with increment(error), because the iterator's ++ would throw on a read
    // error; here an error just ends the search.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        // A separate error code, so that one entry whose status cannot be read is passed over
        // without ending the loop through `error`.
        std::error_code status;
        if (path.extension() == ".fits" && path.filename().string().rfind("index", 0) == 0 &&
            fs::is_regular_file(it->status(status)))
            return folder;
    }
    return {};
}

namespace {

// Why a button of the page is disabled (keys of the translation table).
constexpr const char* kNeedsImage = "Load an image first";
constexpr const char* kAutoSolveRunning = "Auto Solve is running";

}  // namespace

// Both buttons share one condition. When the image is missing and a solve is running, the missing
// image is the reason shown.
SolveButtons SolveButtonsState(bool image_loaded, bool auto_solve_running) {
    SolveButtons buttons;
    buttons.auto_solve = image_loaded && !auto_solve_running;
    buttons.fits = image_loaded && !auto_solve_running;
    if (!image_loaded)
        buttons.reason = kNeedsImage;
    else if (auto_solve_running)
        buttons.reason = kAutoSolveRunning;
    return buttons;
}

// The reset, unlike the view and export buttons, is also offered without an image, because a
// session can hold a solution or stars from a stored calibration alone.
ViewButtons ViewButtonsState(const DidUvuState& state) {
    const auto when = [](bool enabled, const char* reason) {
        return ButtonState{enabled, enabled ? nullptr : reason};
    };
    const bool image = !state.image_rgb.Empty();
    const bool session = state.has_initial_guess || state.solution.converged ||
                         !state.observations.empty() || !state.catalog_stars.empty() ||
                         !state.matches.empty();
    ViewButtons buttons;
    buttons.matched_stars = when(image || !state.observations.empty(), kNeedsImage);
    buttons.solution = when(image || state.solution.converged, kNeedsImage);
    // A running solve blocks the reset whatever else holds: CollectAutoSolve would write its
    // solution into the page afterwards and undo the reset.
    buttons.reset_solution = state.auto_solve_running.load() ? ButtonState{false, kAutoSolveRunning}
                                                             : when(image || session, kNeedsImage);
    buttons.reset_view = when(image, kNeedsImage);
    buttons.export_session = when(image, kNeedsImage);
    return buttons;
}

// The sizes are cast because the format takes %d. A zoom of 1.25 screen pixels per image pixel
// reads as 125%.
std::string BottomBarCounters(const DidUvuState& state) {
    return FormatBounded(128, tr("Obs: %d  Matches: %d  Zoom: %.0f%%"),
                         static_cast<int>(state.observations.size()),
                         static_cast<int>(state.matches.size()), state.zoom * 100.0);
}

// ---- Image source ------------------------------------------------------------------

bool SetDidUvuImageBgr(DidUvuState& state, GuiImage image, std::string* error) {
    // Both conversions go into local images and the state is written only after the two succeeded,
    // so a failure leaves the old picture whole. The source, the times and the texture flag are
    // left to the caller. `error` may stay empty when a conversion succeeds but yields an empty
    // image.
    if (image.Empty() || image.Format() != GuiImageFormat::Bgr24) {
        if (error) *error = "invalid BGR image";
        return false;
    }
    GuiImage rgb;
    if (!ConvertGuiImage(image, GuiImageFormat::Rgb24, rgb, error) || rgb.Empty()) return false;
    GuiImage gray;
    if (!ConvertGuiImage(image, GuiImageFormat::Gray8, gray, error) || gray.Empty()) return false;
    state.width = image.Width();
    state.height = image.Height();
    state.image_rgb = std::move(rgb);
    state.image_gray = std::move(gray);
    return true;
}

// A picture that was not read changes nothing but the status line. On success the two copies,
// their size and the source are replaced together.
bool ApplyFilePicture(DidUvuState& state, const std::string& path, CalibrationPicture picture,
                      double now_unix) {
    if (!picture.Ok()) {
        state.status = std::move(picture.failure);
        return false;
    }
    state.width = picture.rgb.Width();
    state.height = picture.rgb.Height();
    state.image_rgb = std::move(picture.rgb);
    state.image_gray = std::move(picture.gray);
    state.source = path;
    state.src_type = CalibImageInfo::Source::File;
    // A file carries no known capture time, marked by 0, while the observation time starts at now.
    // SeedFromActiveCalibration sees the 0 and then does not rotate the inherited pointing. A
    // caller that knows the time must set it after this function.
    state.timestamp_unix = 0.0;
    state.obs_time_unix = WholeSeconds(now_unix);
    // The canvas picks up both flags when it next draws: the first uploads the new pixels, the
    // second fits the view to the new size.
    state.texture_dirty = true;
    state.fit_view = true;
    state.status = std::string(tr("Loaded: ")) + path;
    return true;
}

bool LoadImageFromFile(DidUvuState& state, const std::string& path, double now_unix) {
    return ApplyFilePicture(state, path, ReadCalibrationPicture(path), now_unix);
}

// The outer function only reads the file and touches no page state; the inner one changes the
// page. The picture is held by a shared pointer so that the inner function can be copied without
// copying pixels. It moves the picture out, so it may run only once.
PageLoad::Job OpenFileJob(std::string path) {
    return [path = std::move(path)]() -> PageLoad::Apply {
        auto picture = std::make_shared<CalibrationPicture>(ReadCalibrationPicture(path));
        return [path, picture](DidUvuState& state, const CalibrationPageEnv& env) {
            if (!ApplyFilePicture(state, path, std::move(*picture), env.now_unix)) return false;
            SeedFromActiveCalibration(state, env);
            return true;
        };
    };
}

// When the loader refuses the job, the status stays as it was and the caller gets false.
bool StartPageLoad(DidUvuState& state, PageLoad& load, PageLoad::Use use, PageLoad::Job job,
                   const std::string& path) {
    if (!load.Start(use, std::move(job))) return false;
    state.status = std::string(tr("Loading: ")) + path;
    return true;
}

// Takes over the camera's stored solution as a starting point, but only into a page without a
// guess and without matches, so work already begun is not overwritten. Each early return leaves
// the state untouched.
void SeedFromActiveCalibration(DidUvuState& state, const CalibrationPageEnv& env) {
    if (state.has_initial_guess || !state.matches.empty()) return;
    const std::int32_t camera_id = PageCameraIdAt(env, state.camera_index);
    if (camera_id < 0 || !env.camera_configs || env.camera_configs->empty()) return;
    const CamCfg* camera = FindCameraConfig(env, camera_id);
    // Written as a negated comparison so that a scale that is not a number is refused along with
    // zero and negative ones.
    if (!camera || !camera->embeddedCalibration.solved ||
        !(camera->embeddedCalibration.solution.pointing.scale_x > 0.0))
        return;
    state.solution = camera->embeddedCalibration.solution;
    // The solution was fitted to another picture, so it must not count as converged here; saving
    // is refused until a solve has succeeded.
    state.solution.converged = false;
    PlatePointingModel& p = state.solution.pointing;
    const char* message;
    // Both times must be known to rotate. Right ascension grows by the difference in sidereal
    // time: for a picture taken one hour after the reference, about 15.04 degrees, so 80 becomes
    // 95.04. The result is wrapped to one turn.
    if (state.timestamp_unix > 0.0 && p.ref_time_unix > 0.0) {
        // Rotate with the sky: the field keeps its place against the meridian.
        p.ra0_rad = astro_detail::WrapTo(
            GMST(UnixToJD(state.timestamp_unix)) + p.ra0_rad - GMST(UnixToJD(p.ref_time_unix)),
            kTwoPi);
        // Replaced only after the old reference time was used above; moving this line up would
        // make the rotation zero.
        p.ref_time_unix = state.timestamp_unix;
        message = "Inherited active calibration (distortion + pointing, time-rotated)";
    } else {
        message =
            "Inherited active calibration (image time unknown — pan overlay with A/D/W/S keys)";
    }
    // Marks the page as having a guess, which stops a second seeding and keeps RefreshGuessInputs
    // from copying the camera's values over the inputs.
    state.has_initial_guess = true;
    if (state.catalog_loaded)
        state.catalog_stars =
            FilterCatalogByFov(state.catalog, p.ra0_rad, p.dec0_rad,
                               state.fov_radius_deg * kDegToRad, state.max_catalog_mag);
    state.status = tr(message);
}

// The index is checked against the list and its entry, since the camera may have gone since it was
// chosen. Seeding comes last because it needs the new capture time; when it takes over a
// calibration, its message replaces the one about the capture.
void ApplyCapturedFrame(DidUvuState& state, const CalibrationPageEnv& env, GuiImage frame) {
    const bool camera_known = state.camera_index >= 0 &&
                              state.camera_index < static_cast<int>(env.cameras.size()) &&
                              env.cameras[state.camera_index].present;
    if (camera_known) {
        const PageCamera& camera = env.cameras[state.camera_index];
        if (frame.Empty()) {
            state.status = tr("No frame available");
        } else {
            std::string error;
            if (!SetDidUvuImageBgr(state, std::move(frame), &error)) {
                state.status = std::string(tr("Failed to prepare frame: ")) + error;
            } else {
                state.source = "live:" + std::to_string(camera.id);
                state.src_type = CalibImageInfo::Source::Live;
                // Unlike a file, a live frame has a known time, so seeding can rotate the
                // inherited pointing to it.
                state.timestamp_unix = state.obs_time_unix = WholeSeconds(env.now_unix);
                state.texture_dirty = true;
                state.fit_view = true;
                state.status = std::string(tr("Captured from ")) + camera.name;
            }
        }
    }
    SeedFromActiveCalibration(state, env);
}

std::vector<std::shared_ptr<Simd::Motion::Meteor>> LatestDetections(DataBase& database,
                                                                    double now_unix, int limit) {
    // The table is read oldest first, so the newest `limit` rows are the last
    // ones of the window: at most two pages of `limit` rows hold them.
    const std::int64_t to = static_cast<std::int64_t>(now_unix);
    const std::int64_t total = database.CountMeteors(0, to);
    // The check that follows must stay ahead of the page arithmetic, which divides by `limit`.
    std::vector<std::shared_ptr<Simd::Motion::Meteor>> rows;
    if (total <= 0 || limit <= 0) return rows;
    // With 25 rows and a limit of 10, `first` is 15 and the page is 15 / 10 + 1 = 2. Pages 2 and 3
    // bring rows 10 to 24, `skip` is 15 - 10 = 5, and rows 15 to 24 remain, which are then
    // reversed to newest first.
    const std::int64_t first = std::max<std::int64_t>(0, total - limit);
    const std::int32_t page = static_cast<std::int32_t>(first / limit) + 1;
    for (std::int32_t p = page; p <= page + 1; ++p) {
        auto part = database.GetMeteors(0, to, p, limit);
        rows.insert(rows.end(), part.begin(), part.end());
    }
    const std::int64_t skip = first - static_cast<std::int64_t>(page - 1) * limit;
    // The skip is capped at the rows received, in case rows were removed between the count and the
    // reads; erasing past the end would be undefined.
    rows.erase(rows.begin(), rows.begin() + std::min<std::int64_t>(skip, rows.size()));
    // Rows added between the count and the reads can leave more than `limit`, because two pages
    // may hold up to twice as many.
    if (static_cast<int>(rows.size()) > limit) rows.resize(limit);
    std::reverse(rows.begin(), rows.end());
    return rows;
}

// The time is shown in the machine's local time zone. With the pattern as written here, a label
// reads like "Cam3 | 08/12 23:41:07 | #57".
std::string DetectionLabel(const Simd::Motion::Meteor& meteor) {
    const std::time_t t = static_cast<std::time_t>(meteor.eventTime);
    std::tm local{};
    localtime_r(&t, &local);
    char time_text[32];
    std::strftime(time_text, sizeof(time_text), "%m/%d %H:%M:%S", &local);
    return FormatBounded(256, tr("Cam%d | %s | #%d"), meteor.camid, time_text, meteor.id);
}

namespace {

// The detection's picture taken in: its time and camera, then seeding.
bool ApplyDetectionPicture(DidUvuState& state, const CalibrationPageEnv& env,
                           const std::string& path, double event_time, std::int32_t camera_id,
                           CalibrationPicture picture) {
    // The order matters: taking in the picture clears the capture time, so the event time is set
    // afterwards, and the seeding comes last because it reads both that time and the camera index.
    if (!ApplyFilePicture(state, path, std::move(picture), env.now_unix)) return false;
    state.timestamp_unix = state.obs_time_unix = event_time;
    // The entry's position is stored, not the camera's id. When no present camera has the id, the
    // page keeps the camera it had.
    for (std::size_t i = 0; i < env.cameras.size(); ++i) {
        if (env.cameras[i].present && env.cameras[i].id == camera_id) {
            state.camera_index = static_cast<std::int32_t>(i);
            break;
        }
    }
    SeedFromActiveCalibration(state, env);
    return true;
}

}  // namespace

// Reads the picture within the call, so the caller waits for it; DetectionJob does the same in two
// steps.
bool PickDetection(DidUvuState& state, const CalibrationPageEnv& env,
                   const Simd::Motion::Meteor& meteor) {
    return ApplyDetectionPicture(state, env, meteor.picture, meteor.eventTime, meteor.camid,
                                 ReadCalibrationPicture(meteor.picture));
}

// Copies the path, time and camera id out of the detection, so the job does not depend on the
// detection still existing when it runs. As with OpenFileJob, the returned step may run only once.
PageLoad::Job DetectionJob(const Simd::Motion::Meteor& meteor) {
    return [path = meteor.picture, event_time = meteor.eventTime,
            camera_id = meteor.camid]() -> PageLoad::Apply {
        auto picture = std::make_shared<CalibrationPicture>(ReadCalibrationPicture(path));
        return [=](DidUvuState& state, const CalibrationPageEnv& env) {
            return ApplyDetectionPicture(state, env, path, event_time, camera_id,
                                         std::move(*picture));
        };
    };
}

// ---- Catalogue and initial guess ------------------------------------------------------

void LoadFovStars(DidUvuState& state) {
    const PlatePointingModel& p = state.solution.pointing;
    // A right ascension of exactly 0, the value before any guess, counts as no guess.
    if (!state.catalog_loaded || p.ra0_rad == 0.0) {
        state.status = tr("Need catalog and initial RA/Dec guess");
        return;
    }
    state.catalog_stars =
        FilterCatalogByFov(state.catalog, p.ra0_rad, p.dec0_rad, state.fov_radius_deg * kDegToRad,
                           state.max_catalog_mag);
    state.status =
        std::string(tr("FOV: ")) + std::to_string(state.catalog_stars.size()) + tr(" stars loaded");
}

// Meant to be called repeatedly: the camera's values are copied only when its id differs from
// `remembered_camera_id`, so inputs edited since then are not overwritten on the next call. The
// caller keeps that id between calls.
void RefreshGuessInputs(DidUvuState& state, const CalibrationPageEnv& env,
                        std::int32_t& remembered_camera_id) {
    const std::int32_t camera_id = PageCameraIdAt(env, state.camera_index);
    if (camera_id != remembered_camera_id) {
        // Remembered even when a guess exists and nothing is copied. Clearing the guess later
        // therefore does not bring in this camera's values until another camera is chosen.
        remembered_camera_id = camera_id;
        const CamCfg* camera = FindCameraConfig(env, camera_id);
        if (camera && !state.has_initial_guess) {
            state.fov_horiz_deg = kGuessFovRangeDeg.Keep(camera->fovHorizDeg, state.fov_horiz_deg);
            state.az_deg = kGuessAzimuthRangeDeg.Keep(camera->azimuthDeg, state.az_deg);
            state.el_deg = kGuessElevationRangeDeg.Keep(camera->elevationDeg, state.el_deg);
        }
    }
    // Fills only an unset time, preferring the picture's capture time over the current time. The
    // negated comparison also catches a value that is not a number.
    if (!(state.obs_time_unix > 0.0))
        state.obs_time_unix = state.timestamp_unix > 0.0 ? state.timestamp_unix : env.now_unix;
}

// Keeps the local calendar day of `time_unix` and replaces only its clock; fractions of a second
// are lost. Fields out of range are clamped, so 25:70 becomes 23:59.
double ApplyClock(double time_unix, int hour, int minute, int second) {
    std::time_t t = static_cast<std::time_t>(time_unix);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = std::clamp(hour, 0, 23);
    local.tm_min = std::clamp(minute, 0, 59);
    local.tm_sec = std::clamp(second, 0, 59);
    // Lets mktime work out whether daylight saving applies at the new clock time; the old flag
    // could be wrong across a change and shift the result by an hour.
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local));
}

// Run before each calculation that reads `proj_ctx`, so that the context belongs to the chosen
// time and the site's present position. The time chosen is written back, so the page shows the
// time that was really used.
void ResolveObservationTime(DidUvuState& state, const CalibrationPageEnv& env) {
    const double t =
        ResolveDidUvuObservationTime(state.obs_time_unix, state.timestamp_unix, env.now_unix);
    ApplyDidUvuObservationTime(t, env.lat_deg, env.lon_deg, state, state.proj_ctx);
    state.obs_time_unix = t;
}

// Turns the azimuth, elevation and field of view into a pointing and a scale. The time has to be
// resolved first, because the conversion to right ascension reads the Julian date and refraction
// from the context. A field of 90 degrees over 1920 pixels gives 90 * 3600 / 1920 = 168.75 arc
// seconds per pixel.
void ApplyInitialGuess(DidUvuState& state, const CalibrationPageEnv& env) {
    ResolveObservationTime(state, env);
    const double t = state.obs_time_unix;
    double ra = 0.0, dec = 0.0;
    ApparentAltAzToTrueRaDec(state.proj_ctx.jd, env.lat_deg * kDegToRad, env.lon_deg * kDegToRad,
                             state.proj_ctx.refraction, state.el_deg * kDegToRad,
                             state.az_deg * kDegToRad, ra, dec);
    PlatePointingModel& p = state.solution.pointing;
    p.ra0_rad = ra;
    p.dec0_rad = dec;
    // The inputs hold no roll, so every guess starts from the same 90 degrees.
    p.roll_rad = astro_detail::kHalfPi;
    p.ref_time_unix = t;
    // Without an image width the scale cannot follow from the field of view;
    // the previous one stays, as for a field of view of 0.
    if (state.fov_horiz_deg > 0.0 && state.width > 0)
        p.scale_x = p.scale_y = state.fov_horiz_deg * 3600.0 / state.width;
    // Runs only once position, roll, time and scale are all in place, since it works on the
    // complete pointing.
    NormalizePointingModel(p, &state.proj_ctx, state.width / 2.0, state.height / 2.0,
                           &state.solution.distortion);
    // The search radius is three quarters of the field: 90 degrees give 67.5, beyond the 45 from
    // the centre to the side edge, so that corner stars are included.
    state.catalog_stars = FilterCatalogByFov(
        state.catalog, ra, dec, state.fov_horiz_deg * kDegToRad * 0.75, state.max_catalog_mag);
    state.has_initial_guess = true;
    state.status = FormatBounded(128, tr("Guess applied: Az=%.1f El=%.1f → %zu catalog stars"),
                                 state.az_deg, state.el_deg, state.catalog_stars.size());
    // The guess is also kept in the camera's configuration, first in memory and then through
    // StoreCameraRow. Without a configuration for this camera the guess holds for the page only.
    CamCfg* camera = FindCameraConfig(env, PageCameraIdAt(env, state.camera_index));
    if (camera) {
        camera->fovHorizDeg = state.fov_horiz_deg;
        camera->azimuthDeg = state.az_deg;
        camera->elevationDeg = state.el_deg;
        StoreCameraRow(state, env, *camera);
    }
}

bool CanUpdateTimeOnly(const DidUvuState& state) {
    return state.has_initial_guess || state.solution.converged;
}

// Moves the sky to a new time without a new fit. The stored pointing is not changed; a corrected
// copy supplies the centre for the new star list and the roll in the message. The measured stars
// are dropped.
void UpdateTimeOnly(DidUvuState& state, const CalibrationPageEnv& env) {
    ResolveObservationTime(state, env);
    PlatePointingModel corrected;
    const double cx = state.width / 2.0, cy = state.height / 2.0;
    CorrectedPointingModel(state.solution.pointing, state.proj_ctx, cx, cy, corrected,
                           &state.solution.distortion);
    const double s = (state.solution.pointing.scale_x + state.solution.pointing.scale_y) / 2.0;
    const double d = std::sqrt(cx * cx + cy * cy);
    // Scale times half the diagonal is an angle in arc seconds; 206265 arc seconds make a radian,
    // and 1.3 adds a margin. At 168.75 per pixel and 1920 by 1080, d is about 1101.5 and the
    // radius about 1.17 radians, or 67 degrees. Without a scale or an image size the page's own
    // radius is used.
    const double radius =
        (s > 0.0 && d > 0.0) ? s * d / 206265.0 * 1.3 : state.fov_radius_deg * kDegToRad;
    state.catalog_stars = FilterCatalogByFov(state.catalog, corrected.ra0_rad, corrected.dec0_rad,
                                             radius, state.max_catalog_mag);
    // Matches refer to observations by id and residuals belong to matches, so the three lists go
    // together. The counters may restart at 1 only because no old id is left; the selection and
    // the pending pick would otherwise name observations that are gone.
    state.observations.clear();
    state.matches.clear();
    state.residuals.clear();
    state.next_obs_id = state.next_match_id = 1;
    state.selected_obs_id = -1;
    state.pick_mode = kPickIdle;
    state.pending_match_obs_id = -1;
    state.status = FormatBounded(
        192,
        tr("Time updated, %zu catalog stars loaded, Roll=%.2f° — enable Catalog overlay to "
           "verify alignment"),
        state.catalog_stars.size(), corrected.roll_rad * kRadToDeg);
}

// Shows the horizontal scale only, although the model keeps a separate vertical one.
std::string GuessLine(const DidUvuState& state) {
    const PlatePointingModel& p = state.solution.pointing;
    return FormatBounded(128, tr("RA=%.3f Dec=%.3f Scale=%.1f\"/px"), p.ra0_rad * kRadToDeg,
                         p.dec0_rad * kRadToDeg, p.scale_x);
}

// ---- Solving ------------------------------------------------------------------------

bool BackendPageSolver::SolvePointingOnly(DidUvuState& s, double cx, double cy) {
    return backend_.SolvePointingOnly(s.observations, s.catalog_stars, s.matches, cx, cy,
                                      s.solution, s.proj_ctx);
}
bool BackendPageSolver::RefinePointingAndDistortion(DidUvuState& s, double cx, double cy) {
    return backend_.RefinePointingAndDistortion(s.observations, s.catalog_stars, s.matches, cx, cy,
                                                s.solution, s.proj_ctx);
}
bool BackendPageSolver::ComputeResiduals(DidUvuState& s, double cx, double cy) {
    return backend_.ComputeResiduals(s.observations, s.catalog_stars, s.matches, s.solution, cx, cy,
                                     s.residuals, s.proj_ctx);
}
bool BackendPageSolver::SolvePhotometry(DidUvuState& s, double cx, double cy) {
    return backend_.SolvePhotometry(s.catalog_stars, s.matches, cx, cy, s.observations, s.solution,
                                    s.proj_ctx);
}
std::string BackendPageSolver::LastError() const {
    return backend_.LastError();
}

// Turns a fitted solution back into the page's guess inputs, so that they describe what was
// solved. If the values cannot be derived it returns false before touching the state. On success
// the context is rebuilt for the solution's time and the site in `env`.
bool RefreshGuessFromSolution(DidUvuState& state, const CalibrationPageEnv& env) {
    DidUvuInitialGuessValues g{};
    if (!DeriveDidUvuInitialGuessValues(state.solution, state.proj_ctx, state.width, g))
        return false;
    state.obs_time_unix = g.time_unix;
    state.fov_horiz_deg = kGuessFovRangeDeg.Keep(g.fov_horiz_deg, state.fov_horiz_deg);
    state.az_deg = kGuessAzimuthRangeDeg.Keep(g.az_deg, state.az_deg);
    state.el_deg = kGuessElevationRangeDeg.Keep(g.el_deg, state.el_deg);
    ApplyDidUvuObservationTime(g.time_unix, env.lat_deg, env.lon_deg, state, state.proj_ctx);
    return true;
}

// Fits the pointing without the earlier distortion coefficients. On failure the whole previous
// solution comes back, though the resolved observation time stays.
void SolvePointingAction(DidUvuState& state, const CalibrationPageEnv& env, PageSolver& solver) {
    ResolveObservationTime(state, env);
    // Copied before the coefficients are cleared; taken later, the copy could not give the
    // distortion back after a failed solve.
    const PlateCalibSolution previous = state.solution;
    DistortionModel& d = state.solution.distortion;
    // Only the coefficient lists are emptied; the model's type and its switches stay as they are.
    d.params.clear();
    d.params_fwd_x.clear();
    d.params_fwd_y.clear();
    d.params_rev_x.clear();
    d.params_rev_y.clear();
    // A reference into the live solution, not a copy, so the log line after the solve and the
    // final status show the fitted values.
    const PlatePointingModel& p = state.solution.pointing;
    spdlog::info(
        "[SolvePointing] before: RA={:.4f} Dec={:.4f} Roll={:.4f} ScaleX={:.3f} "
        "ScaleY={:.3f}",
        p.ra0_rad * kRadToDeg, p.dec0_rad * kRadToDeg, p.roll_rad * kRadToDeg, p.scale_x,
        p.scale_y);
    spdlog::info("[SolvePointing] matches={} obs={} catStars={}", state.matches.size(),
                 state.observations.size(), state.catalog_stars.size());
    const bool ok = solver.SolvePointingOnly(state, state.width * 0.5, state.height * 0.5);
    spdlog::info(
        "[SolvePointing] after:  RA={:.4f} Dec={:.4f} Roll={:.4f} ScaleX={:.3f} "
        "ScaleY={:.3f} ok={} converged={}",
        p.ra0_rad * kRadToDeg, p.dec0_rad * kRadToDeg, p.roll_rad * kRadToDeg, p.scale_x, p.scale_y,
        ok, state.solution.converged);
    if (!ok) {
        const std::string error = solver.LastError();
        state.solution = previous;
        state.status = WithSolverError("Pointing solve failed — restored previous solution", error);
        return;
    }
    // The result is not checked: when no inputs can be derived from the solution, the earlier ones
    // stay and the solve still counts as done.
    RefreshGuessFromSolution(state, env);
    state.has_initial_guess = true;
    state.status = FormatBounded(
        128, tr("Pointing OK! RA=%.3f Dec=%.3f Scale=%.2f\"/px RMS=%.2f px"), p.ra0_rad * kRadToDeg,
        p.dec0_rad * kRadToDeg, p.scale_x, state.solution.rms_px);
}

namespace {

// Writes to the log only. The coefficients are read from a normalized copy, so the page's model is
// not altered, and nothing is logged unless both reverse lists hold at least 12 values.
void LogDistortionCorners(const DidUvuState& state) {
    DistortionModel copy = state.solution.distortion;
    const double cx = state.width * 0.5, cy = state.height * 0.5;
    NormalizeDistortionModel(copy, cx, cy);
    if (copy.params_rev_x.size() < 12 || copy.params_rev_y.size() < 12) return;
    spdlog::info("[Solve] Poly3+R X: x0={:.4e} c1={:.4e} c2={:.4e} c3={:.4e}", copy.params_rev_x[0],
                 copy.params_rev_x[1], copy.params_rev_x[2], copy.params_rev_x[3]);
    spdlog::info("[Solve] Poly3+R Y: y0={:.4e} d1={:.4e} d2={:.4e} d3={:.4e}", copy.params_rev_y[0],
                 copy.params_rev_y[1], copy.params_rev_y[2], copy.params_rev_y[3]);
    // The last pixel of a 1920 wide picture is 1919; without a picture the limit is 0 and not -1.
    const double w = std::max(state.width - 1, 0), h = std::max(state.height - 1, 0);
    const double corners[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    for (const auto& corner : corners) {
        // ApplyDistortion changes the two offsets in place, so the originals are kept in ux and
        // uy. An offset of (-960, -540) that comes back as (-950, -534) is logged as a delta of
        // (10, 6).
        double dx = corner[0] - cx, dy = corner[1] - cy;
        const double ux = dx, uy = dy;
        ApplyDistortion(state.solution.distortion, cx, cy, dx, dy);
        spdlog::info("[Solve]   corner ({:.0f},{:.0f}) delta=({:.1f},{:.1f})", corner[0], corner[1],
                     dx - ux, dy - uy);
    }
}

}  // namespace

// Refines pointing and distortion, then computes residuals, then photometry. Only a failed
// refinement restores the previous solution; when a later step fails, the refined solution stays
// and the status names that step.
void SolveDistortionAction(DidUvuState& state, const CalibrationPageEnv& env, PageSolver& solver) {
    ResolveObservationTime(state, env);
    const PlateCalibSolution previous = state.solution;
    // Coefficients of another model type mean something else, so they are dropped. With the same
    // type they stay and are handed to the solver as they are.
    if (state.solution.distortion.type != DistortionPoly3Radial3)
        state.solution.distortion = DistortionModel{};
    SetPageDistortionDefaults(state.solution.distortion);
    const double cx = state.width * 0.5, cy = state.height * 0.5;
    if (!solver.RefinePointingAndDistortion(state, cx, cy)) {
        const std::string error = solver.LastError();
        state.solution = previous;
        state.status =
            WithSolverError("Distortion solve failed — restored previous solution", error);
        return;
    }
    // Must come before the residuals, because it may rebuild the projection context that
    // ComputeResiduals and SolvePhotometry are given.
    RefreshGuessFromSolution(state, env);
    const bool residuals_ok = solver.ComputeResiduals(state, cx, cy);
    // The text is fetched right after the step it belongs to, before the photometry can replace
    // it. Photometry is not tried when the residuals failed.
    const std::string residual_error = solver.LastError();
    const bool photometry_ok = residuals_ok && solver.SolvePhotometry(state, cx, cy);
    const std::string photometry_error = solver.LastError();
    state.has_initial_guess = true;
    if (!residuals_ok) {
        state.status = std::string(tr("Residual calculation failed")) + ": " +
                       (residual_error.empty() ? "unknown error" : residual_error);
    } else if (!photometry_ok) {
        state.status = std::string(tr("Photometry solve failed")) + ": " +
                       (photometry_error.empty() ? "unknown error" : photometry_error);
    } else {
        state.status = FormatBounded(128, tr("Distortion OK! RMS=%.2f px (%.1f\")"),
                                     state.solution.rms_px, state.solution.rms_arcsec);
    }
    // The solution window is opened even if residuals or photometry failed, since the refined
    // solution is in place by then.
    state.open_solution_popup = true;
    LogDistortionCorners(state);
}

// Clears the session but keeps the picture, the chosen camera, the guess inputs and the catalogue,
// so a new attempt can start at once. The projection context goes back to its defaults; the next
// action that resolves the time fills it again.
void ResetSolution(DidUvuState& state) {
    state.observations.clear();
    state.catalog_stars.clear();
    state.matches.clear();
    state.residuals.clear();
    state.solution = PlateCalibSolution{};
    state.next_obs_id = state.next_match_id = 1;
    state.proj_ctx = ProjectionContext{};
    state.has_initial_guess = false;
    state.selected_obs_id = -1;
    state.pick_mode = kPickIdle;
    state.pending_match_obs_id = -1;
    // While a solve runs its thread owns the result.
    if (!state.auto_solve_running.load()) state.auto_solve_result = AutoSolveResult{};
    // Needed because the fresh solution above also dropped the distortion settings that
    // InitManualPage had made.
    SetPageDistortionDefaults(state.solution.distortion);
    state.status = tr("Solve state reset");
}

void ResetView(DidUvuState& state) {
    if (state.image_rgb.Empty()) {
        state.status = tr("Load an image first");
        return;
    }
    state.fit_view = true;
    state.status = tr("View reset");
}

// Each missing requirement sets the status and returns false with `args` untouched. Past the
// checks it also resolves the page's observation time. The arguments hold all that the solve
// needs, so that the thread does not read the page's inputs.
bool BuildAutoSolveArgs(DidUvuState& state, const CalibrationPageEnv& env,
                        const DidUvuSolverRegistry::Entry* solver, AutoSolveArgs& args) {
    if (state.image_gray.Empty()) {
        state.status = tr("Load an image first");
        return false;
    }
    const std::string index_dir = IndexPath(state);
    if (index_dir.empty()) {
        state.status = tr("Set index folder path in Catalog section");
        state.open_catalog_section = true;
        return false;
    }
    if (!state.catalog_loaded) {
        state.status = tr("Star catalog not loaded");
        return false;
    }
    if (!solver) {
        state.status = tr("Calibration solver plugin unavailable");
        return false;
    }
    ResolveObservationTime(state, env);
    args = AutoSolveArgs{};
    // The solving thread gets pixels of its own: the page may load another picture while the solve
    // is still running.
    args.image = CloneGuiImage(state.image_gray);
    args.index_dir = index_dir;
    args.catalog = state.catalog;
    args.max_catalog_mag = state.max_catalog_mag;
    args.time_unix = state.obs_time_unix;
    args.lat_deg = env.lat_deg;
    args.lon_deg = env.lon_deg;
    args.camera_id = PageCameraIdAt(env, state.camera_index);

    // The first known field of view wins: the camera's configured one, then the one last solved
    // for this camera, then the one that follows from the present scale. 0 means unknown.
    double fov = 0.0;
    if (const CamCfg* camera = FindCameraConfig(env, args.camera_id);
        camera && camera->fovHorizDeg > 0.0)
        fov = camera->fovHorizDeg;
    if (!(fov > 0.0)) {
        const auto remembered = state.auto_fov_by_camera.find(args.camera_id);
        if (remembered != state.auto_fov_by_camera.end()) fov = remembered->second;
    }
    // The scale counts only when the session has a guess and matches. 1920 pixels at 168.75 arc
    // seconds give 1920 * 168.75 / 3600 = 90 degrees.
    if (!(fov > 0.0) && state.has_initial_guess && !state.matches.empty() &&
        state.solution.pointing.scale_x > 0.0)
        fov = state.image_gray.Width() * state.solution.pointing.scale_x / 3600.0;
    // A value outside 5 to 178 degrees is passed on as unknown: 3 becomes 0, and no other source
    // is tried after that.
    if (fov > 0.0 && (fov < 5.0 || fov > 178.0)) fov = 0.0;
    args.fov_horiz_deg = fov;
    // The untouched defaults say nothing about where the camera looks.
    const bool untouched = state.az_deg == 0.0 && state.el_deg == 45.0;
    // The pair is judged as a whole: azimuth 0 with elevation 45 sends -1000 for both, while
    // azimuth 0 with elevation 50 is passed on as entered.
    args.az_deg = untouched ? -1000.0 : state.az_deg;
    args.el_deg = untouched ? -1000.0 : state.el_deg;
    args.requested = DistortionModel{};
    SetPageDistortionDefaults(args.requested);
    return true;
}

AutoSolveRunner DefaultAutoSolveRunner() {
    return [](AutoSolveResult& result, std::atomic<bool>& done, AutoSolveArgs args,
              DidUvuSolverRegistry::Entry solver, std::string options, AutoSolveControl control) {
        const GuiImage& image = args.image;
        // The first view only points into the memory of `args.image`; Clone makes a view with its
        // own pixels, which can be moved into the worker. Only single fields of `args` are moved
        // out afterwards, never the image.
        Simd::View<Simd::MiAllocator> view =
            Simd::View<Simd::MiAllocator>(image.width, image.height, image.stride, image.format,
                                          image.data)
                .Clone();
        AutoSolveWorker(result, done, std::move(view), std::move(args.index_dir), args.catalog,
                        args.max_catalog_mag, args.time_unix, args.lat_deg, args.lon_deg,
                        args.fov_horiz_deg, args.az_deg, args.el_deg, args.camera_id,
                        std::move(solver), std::move(options), std::move(args.requested), control);
    };
}

// The caller must make sure that no solve is running, because the join would hold up the GUI
// thread until it ended. A thread that has finished but was not joined is cleaned up here, since
// assigning over a joinable thread terminates the program.
void StartAutoSolve(DidUvuState& state, AutoSolveArgs args, DidUvuSolverRegistry::Entry solver,
                    std::string options, const AutoSolveRunner& runner) {
    if (state.auto_solve_thread.joinable()) state.auto_solve_thread.join();
    // All flags are set before the thread starts. A cancel left from the last run would stop this
    // one, and clearing `auto_solve_done` later could erase the signal of a very quick run.
    state.auto_solve_cancel.store(false);
    state.auto_solve_running.store(true);
    state.auto_solve_done.store(false);
    state.auto_solve_progress.Start();
    state.status = tr("Auto Solve running...");
    AutoSolveControl control(&state.auto_solve_cancel);
    control.progress = &state.auto_solve_progress;
    // The result and the flags are passed by reference, so the record must stay in place until the
    // join; it cannot be copied, and its destructor joins. The other arguments are handed over to
    // the thread.
    state.auto_solve_thread =
        std::thread(runner, std::ref(state.auto_solve_result), std::ref(state.auto_solve_done),
                    std::move(args), std::move(solver), std::move(options), control);
}

// Only asks and does not wait, so the page stays responsive; CollectAutoSolve ends the run once
// the thread reports back. A second request does nothing.
void CancelAutoSolve(DidUvuState& state) {
    if (!state.auto_solve_running.load() || state.auto_solve_cancel.load()) return;
    state.auto_solve_cancel.store(true);
    state.status = tr("Cancelling Auto Solve...");
}

// Meant to be polled: it returns at once until the thread has raised its flag. A finished run
// without a solution changes the status and leaves the session as it was.
void CollectAutoSolve(DidUvuState& state, const CalibrationPageEnv& env) {
    if (!state.auto_solve_done.load()) return;
    state.auto_solve_done.store(false);
    // The thread raises the flag as its last act, so this join is short. After it the result
    // belongs to the GUI thread and can be read and moved.
    if (state.auto_solve_thread.joinable()) state.auto_solve_thread.join();
    state.auto_solve_running.store(false);
    AutoSolveResult& r = state.auto_solve_result;
    // A cancel that came too late does not discard a solution that was found; it is taken over
    // like any other.
    if (state.auto_solve_cancel.load() && !r.has_solution) {
        state.status = tr("Auto Solve cancelled");
        return;
    }
    state.status = !r.status.empty()   ? r.status
                   : !r.reason.empty() ? r.reason
                                       : std::string(tr("Auto Solve finished"));
    if (!r.has_solution) return;
    // Remembered under the camera the solve was started for. BuildAutoSolveArgs falls back on it
    // when that camera's configuration has no field of view.
    if (r.fov_horiz_deg > 0.0) state.auto_fov_by_camera[r.camera_id] = r.fov_horiz_deg;
    state.has_initial_guess = true;
    state.solution = r.solution;
    state.proj_ctx = r.proj_ctx;
    state.catalog_stars = std::move(r.catalog_stars);
    state.observations = std::move(r.observations);
    state.matches = std::move(r.matches);
    state.residuals = std::move(r.residuals);
    // A moved-from vector is valid, but its content is not specified, so the lists are cleared to
    // leave the result definitely empty.
    r.catalog_stars.clear();
    r.observations.clear();
    r.matches.clear();
    r.residuals.clear();
    state.next_obs_id = r.next_obs_id;
    // Needs the solution and the context assigned above. When the inputs cannot be derived, the
    // result's own centre and field of view go into the configuration instead.
    const bool refreshed = RefreshGuessFromSolution(state, env);
    if (r.camera_id < 0) return;
    // Found by the result's camera id and not by the page's selection, which may have changed
    // during the solve.
    CamCfg* camera = FindCameraConfig(env, r.camera_id);
    if (!camera) return;
    camera->azimuthDeg = refreshed ? state.az_deg : r.center_az_deg;
    camera->elevationDeg = refreshed ? state.el_deg : r.center_alt_deg;
    camera->fovHorizDeg = refreshed ? state.fov_horiz_deg : r.fov_horiz_deg;
    StoreCameraRow(state, env, *camera);
}

// The tests are ordered: a cancel hides everything else, then a running pass, then a total of 0
// for the time before any attempt. What remains, attempts known but no pass active, is the
// refinement. Counters start at 0 inside and at 1 in the text, so pass 0 reads as 1.
AutoSolveProgressText DescribeAutoSolveProgress(const AutoSolveProgress::Snapshot& at,
                                                bool cancelling) {
    AutoSolveProgressText text;
    if (cancelling)
        text.stage = tr("Cancelling...");
    else if (at.pass >= 0)
        text.stage = FormatBounded(96, tr("Pass %d, scale band %d, crop %d"), at.pass + 1,
                                   at.band + 1, at.crop + 1);
    else if (at.total == 0)
        text.stage = tr("Measuring the image's stars...");
    else
        text.stage = tr("Refining the solution...");
    if (at.total > 0 && at.pass >= 0)
        text.attempts = FormatBounded(96, tr("Attempts: %d of %d done, %d running"), at.finished,
                                      at.total, at.running);
    // Whole seconds are cut off, not rounded, and a negative time counts as 0: 125.8 seconds
    // become 125 and read as 2:05.
    const long seconds = std::max(0L, std::lround(std::floor(at.elapsed_s)));
    text.elapsed = FormatBounded(64, tr("Elapsed %ld:%02ld"), seconds / 60, seconds % 60);
    return text;
}

// ---- Save, export, import, load ---------------------------------------------------------

std::int32_t TargetCameraId(const DidUvuState& state, const CalibrationPageEnv& env) {
    return PageCameraIdAt(env, state.camera_index);
}

// The camera is passed in and not read from the page's selection here, so the caller decides which
// camera receives the calibration. After a refusal `notify_changed` is not called; it may be
// empty.
void SaveAction(DidUvuState& state, std::int32_t camera_id, CalibrationStore* store,
                EventRecalibrationRepository* repository,
                const std::function<void(int)>& notify_changed) {
    std::string error;
    if (!SaveDidUvuCalibration(state, camera_id, store, repository, &error)) {
        state.status = std::string(tr("Save failed: ")) + error;
        return;
    }
    // The service hears of the new root only once the store and the database
    // hold it.
    if (notify_changed) notify_changed(camera_id);
    state.status = tr("Saved calibration");
}

void ExportAction(DidUvuState& state, const std::string& path) {
    std::string error;
    // The condition is evaluated before either branch, so `error` already holds the refusal's text
    // when the second branch reads it. LoadAction relies on the same order.
    state.status = ExportDidUvuCalibration(state, path, &error)
                       ? std::string(tr("Exported"))
                       : std::string(tr("Export failed: ")) + error;
}

// Uses no page state, which lets ImportJob run it apart from the page. The picture's path comes
// from the session, so it is read only after the session itself passed its checks; otherwise the
// picture stays empty.
SessionImport ReadSessionImport(const std::string& path) {
    SessionImport import;
    import.read = ReadDidUvuSessionFile(path, import.session, &import.error);
    if (import.read) import.picture = ReadCalibrationPicture(import.session.data.source);
    return import;
}

// Both the session and its picture are checked before anything but the status changes, so a
// refused import leaves the page's session and picture as they were.
bool ApplySessionImport(DidUvuState& state, SessionImport import) {
    if (!import.read) {
        state.status = std::string(tr("Import failed: ")) + import.error;
        return false;
    }
    // A picture refused from its header says so; any other failure is the
    // import's own text.
    if (!import.picture.Ok()) {
        state.status = import.picture.too_large
                           ? std::string(tr("Import failed: ")) + import.picture.failure
                           : std::string(tr("Import failed: unable to load image"));
        return false;
    }
    // Nothing refuses from here on, so the picture and the session that belongs to it enter the
    // page together.
    state.image_rgb = std::move(import.picture.rgb);
    state.image_gray = std::move(import.picture.gray);
    ApplyDidUvuSessionFile(state, std::move(import.session));
    state.status = tr("Imported debug session");
    return true;
}

void ImportAction(DidUvuState& state, const std::string& path) {
    ApplySessionImport(state, ReadSessionImport(path));
}

// As with OpenFileJob, the returned step moves the loaded data out of the shared pointer and may
// run only once.
PageLoad::Job ImportJob(std::string path) {
    return [path = std::move(path)]() -> PageLoad::Apply {
        auto import = std::make_shared<SessionImport>(ReadSessionImport(path));
        return [import](DidUvuState& state, const CalibrationPageEnv&) {
            return ApplySessionImport(state, std::move(*import));
        };
    };
}

std::string CalibrationRowLabel(const CameraCalibration& row) {
    return FormatBounded(128, "#%d RMS=%.2f %s", row.id, row.rms_px, row.created_at.c_str());
}

void LoadAction(DidUvuState& state, std::int32_t calibration_id) {
    std::string error;
    state.status = LoadDidUvuCalibration(state, calibration_id, &error)
                       ? std::string(tr("Loaded calibration #")) + std::to_string(calibration_id)
                       : std::string(tr("Load failed: ")) + error;
}
