// Moving the manual calibration page's session out of the page and back in:
// saving its converged solution as a camera's new manual root calibration
// (the calibration row with its star and match rows, the camera's
// configuration and the calibration store), loading a stored calibration
// back, and the session file (kind "diduvu_debug_session", version 2) that
// export writes and import reads. The rows themselves are made and read by
// astrometry/diduvu_calibration_rows.h; this file works on the page's record
// and the shell's globals.
//
// Threading: GUI thread only. The save takes no lock itself (the repository
// takes db_mtx for its transaction); the load holds db_mtx for its whole run,
// so its caller must not hold it. The globals read are db, cfg's camera list
// and the runtime list cameras. Units as in the session: radians inside the
// solution and the file, degrees in the row's roll and the page's guess,
// Unix seconds for times.
//
// Failure: every function returns false with an English text in `error`
// (when not null) and leaves the page state as it was, except the load
// (see below). No function throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "astrometry/diduvu_calibration_types.h"

struct DidUvuState;
class CalibrationStore;
class EventRecalibrationRepository;

// Largest image file the import will open (bytes); anything larger, and
// anything that is not a regular file, counts as not found.
inline constexpr std::uintmax_t kMaxSessionImageBytes = 512ull * 1024 * 1024;
// Largest session file the import will read (bytes). A session of the whole
// bright-star catalogue with ten thousand measured stars takes about 6 MiB.
inline constexpr std::uintmax_t kMaxSessionFileBytes = 16ull * 1024 * 1024;

// Stores the converged solution as the camera's new manual root calibration.
// Refusals, in this order: "no database", "calibration persistence is
// unavailable", "no converged solution", "invalid calibration image
// dimensions", "residual count does not match matches", "camera not found",
// "calibration image dimensions do not match camera", "invalid calibration
// solution", the repository's reason, or an exception's text (logged).
// On success the camera's entry in cfg takes the saved calibration summary
// and the store the new snapshot; the state is not changed.
bool SaveDidUvuCalibration(DidUvuState& state, int camera_id, CalibrationStore* store,
                           EventRecalibrationRepository* repository, std::string* error);

// Loads one stored calibration: the solution (pointing reset first, then
// columns and parameter text; marked converged), the observations, matches
// and residuals, the initial-guess flag, and the image size when the state
// has none. "no database" or the database's text (a missing row changes
// nothing; a failure while reading the stars or matches leaves the solution
// already replaced).
bool LoadDidUvuCalibration(DidUvuState& state, int calibration_id, std::string* error);

// Writes the session file, with the guess and catalogue values inside their
// ranges (session_ranges.h). Refusals before anything is written: "no image
// source", "debug session export only supports file sources", "invalid image
// size", "residual count does not match matches", "match references missing
// observation", "match references missing catalog star", the JSON library's
// text (a name that is not UTF-8); then "open failed" or "write failed".
bool ExportDidUvuCalibration(const DidUvuState& state, const std::string& path, std::string* error);

// Everything a session file gives the page, read and checked.
struct DidUvuSessionFile {
    CalibSessionData data;
    ProjectionContext proj_ctx;
    float max_catalog_mag = 6.5f;
    double fov_radius_deg = 40.0;
    double fov_horiz_deg = 90.0;
    double az_deg = 0.0;
    double el_deg = 45.0;
    double obs_time_unix = 0.0;
    bool has_initial_guess = false;
    bool has_camera_id = false;
    std::int32_t camera_id = -1;
};

// The reading half of the import: every check of ImportDidUvuCalibration,
// with the same texts; `session` is written only on success. Reads no global
// and no page state, so it may run on any thread.
bool ReadDidUvuSessionFile(const std::string& path, DidUvuSessionFile& session, std::string* error);
// The writing half: the session into `state`, the page's camera from the
// file's camera id when a runtime camera has it. GUI thread (reads cameras).
void ApplyDidUvuSessionFile(DidUvuState& state, DidUvuSessionFile session);

// Reads a session file into `state` (the page passes a fresh one). Until
// every check passed the state is untouched. A file above
// kMaxSessionFileBytes is refused before it is read ("session file too large:
// <n> bytes, at most <m>"); a value no session can hold (a guess or
// catalogue value outside its range in session_ranges.h, a time after the
// year 9999, an id that is not a whole number from 0 to 2^31-1, ...) is named
// ("invalid initial_guess.fov_horiz_deg: -5.0"); an azimuth outside 0-360 is
// wrapped into it. Other texts: see the file's readers; JSON errors come as
// "session JSON invalid: " and the library's text.
bool ImportDidUvuCalibration(DidUvuState& state, const std::string& path, std::string* error);

// The session file's "solution" object (also the "solution" of the camera
// configuration fragment): the pointing and distortion objects of the
// solution's models and its eleven fit and photometry values.
nlohmann::json BuildSolutionJson(const PlateCalibSolution& solution);

// "file" or "live", exactly; otherwise false with `out` untouched.
bool ParseSourceType(const std::string& text, CalibImageInfo::Source& out);
// True with the size its header declares when `path` is a regular file of at
// most kMaxSessionImageBytes that starts as a PNG, JPEG, PGM or PPM image;
// its pixels are not decoded here (the page's picture load does that).
bool ProbeImageFile(const std::string& path, std::int32_t& width, std::int32_t& height);
// The first index of `cameras` whose camera exists and has this id; -1.
std::int32_t FindCameraIndexById(std::int32_t camera_id);
