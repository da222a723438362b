/*
 * Converts calibration rows into normalised snapshots and back, and settles which calibration a
 * camera starts from. A load fills a solution from the row's columns, lets params_json override
 * them, normalises the distortion and then the pointing, and refuses a result that is not usable.
 * Making a root runs under one mutex: it either imports the embedded solution and loads it back,
 * or loads the existing row, rewrites it and has it adopted. ApplySnapshotToCalibration serves
 * both routes, so imported and adopted rows are laid out alike. JSON helpers may throw; the two
 * functions that use the repository turn standard exceptions into a false result with the
 * exception's text.
 */
#include "calibration_snapshots.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_calibration_json.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "json_fields.h"

using astro_detail::kPi;
using nlohmann::json;

namespace {

// At most one camera's formal calibration is made at a time.
std::mutex gFormalMaterializationMutex;

// Returns false so that a caller can set the reason and leave in one statement; a null error
// pointer just drops the reason.
bool Fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return false;
}

// Each pointing key present overwrites its field; the JSON library refuses a
// value it cannot read as a number.
void LoadPointing(PlatePointingModel& model, const json& object) {
    // The same key table drives the writing in ApplySnapshotToCalibration, so a key added to it is
    // both stored and read back.
    for (const auto& [key, field] : kPointingJsonFields) {
        const auto member = object.find(key);
        if (member != object.end()) model.*field = member->get<double>();
    }
}

// A missing type, compact list or flag keeps the model's; a missing per-axis
// list is empty. Ends in canonical form.
void LoadDistortion(DistortionModel& model, const json& object) {
    if (const auto type = object.find("type"); type != object.end())
        model.type = type->get<std::int32_t>();
    // Each entry pairs a key with a pointer to a member list. A list that is present replaces the
    // model's; clearing the absent per-axis lists keeps old coefficients from mixing with the ones
    // just read.
    for (const auto& [key, list] : kDistortionJsonLists) {
        const auto member = object.find(key);
        if (member != object.end()) {
            model.*list = member->get<std::vector<double>>();
        } else if (list != &DistortionModel::params) {
            (model.*list).clear();
        }
    }
    for (const auto& [key, flag] : kDistortionJsonFlags) {
        const auto member = object.find(key);
        if (member != object.end()) model.*flag = member->get<bool>();
    }
    NormalizeDistortionModel(model, 0.0, 0.0);
}

// The station at the solution's reference time; no time when it has none.
ProjectionContext StationContext(const StationCfg& station, double ref_time_unix) {
    ProjectionContext context;
    context.lat_rad = station.latitude * kPi / 180.0;
    context.lon_rad = station.longitude * kPi / 180.0;
    // Unix time 0 would convert to 2440587.5, which looks like a real date, so a missing time is
    // marked with 0 instead. NormalizePointingForStation tests for that mark.
    context.jd = ref_time_unix > 0.0 ? UnixToJD(ref_time_unix) : 0.0;
    context.refraction = true;
    return context;
}

void NormalizePointingForStation(PlateCalibSolution& solution, const StationCfg& station, int width,
                                 int height) {
    const ProjectionContext context = StationContext(station, solution.pointing.ref_time_unix);
    // A null context tells the normaliser that there is no time to work with. The centre is half
    // the size in floating point, so a height of 1081 gives 540.5. The distortion goes in as well
    // and must already be normalised.
    NormalizePointingModel(solution.pointing, context.jd > 0.0 ? &context : nullptr, width / 2.0,
                           height / 2.0, &solution.distortion);
}

void NormalizeSnapshot(CalibrationSnapshot* snapshot, const StationCfg& station) {
    // The distortion comes first because the pointing step below reads it.
    NormalizeDistortionModel(snapshot->solution.distortion, snapshot->image_width / 2.0,
                             snapshot->image_height / 2.0);
    NormalizePointingForStation(snapshot->solution, station, snapshot->image_width,
                                snapshot->image_height);
}

// Overwrites only the solution and size fields. The row's id, camera, lineage and fingerprint stay
// as they are, so it works on a new row and on one loaded from the database.
void ApplySnapshotToCalibration(const CalibrationSnapshot& snapshot, CameraCalibration* row) {
    const PlateCalibSolution& s = snapshot.solution;
    row->model = CalibrationModelName(s.distortion.type);
    row->rms_px = s.rms_px;
    row->rms_arcsec = s.rms_arcsec;
    row->center_ra = s.pointing.ra0_rad;
    row->center_dec = s.pointing.dec0_rad;
    // The column is in degrees, so pi/2 is stored as 90; LoadCalibrationSnapshot converts it back.
    row->roll_deg = s.pointing.roll_rad * 180.0 / kPi;
    row->scale_x = s.pointing.scale_x;
    row->scale_y = s.pointing.scale_y;
    row->ref_time = s.pointing.ref_time_unix;
    row->inliers = s.inliers;
    row->total = s.total;
    // The pointing as the snapshot holds it; the distortion in the
    // size-independent canonical form.
    json pointing = json::object();
    // The pointing is stored twice, in the columns and here. A load prefers this copy, so both
    // must come from the same snapshot.
    for (const auto& [key, field] : kPointingJsonFields) pointing[key] = s.pointing.*field;
    json params = json::object();
    params["distortion"] = BuildDistortionJson(s.distortion);
    params["pointing"] = std::move(pointing);
    row->params_json = params.dump();
    row->mag_lev = s.mag_lev;
    row->vignetting_coeff = s.vignetting_coeff;
    row->mag_lev_stddev = s.mag_lev_stddev;
    row->gamma_est = s.gamma_est;
    row->color_term = s.color_term;
    row->photom_valid = s.photom_valid ? 1 : 0;
    row->image_width = snapshot.image_width;
    row->image_height = snapshot.image_height;
}

// The row keeps its default id, and -1 marks that it has neither a parent calibration nor a source
// event. With auto_generated 0, a load may compute the root fingerprint itself if none is stored.
CameraCalibration BuildConfigImport(const CamCfg& camera, const CalibrationSnapshot& snapshot) {
    CameraCalibration row;
    row.camera_id = camera.id;
    ApplySnapshotToCalibration(snapshot, &row);
    row.auto_generated = 0;
    row.parent_calibration_id = -1;
    row.source_kind = kSourceConfigImport;
    row.source_event_id = -1;
    return row;
}

// Looks at the two flags only; whether the numbers can be used is a separate test with
// IsUsableSolution.
bool HasUsableEmbeddedCalibration(const CamCfg& camera) {
    return camera.embeddedCalibration.valid && camera.embeddedCalibration.solved;
}

}  // namespace

bool LoadCalibrationSnapshot(EventRecalibrationRepository& repository, const CamCfg& camera,
                             const StationCfg& station, CalibrationSnapshot* out,
                             std::string* error) {
    if (error) error->clear();
    // Negative ids mean "none", so id 0 is accepted.
    if (!out || camera.id < 0 || camera.activeCalibrationId < 0)
        return Fail(error, "no active formal calibration");
    try {
        std::string reason;
        const std::optional<CameraCalibration> row =
            repository.LoadCalibration(camera.activeCalibrationId, &reason);
        if (!row) return Fail(error, reason);
        // Catches an active id that points at another camera's row.
        if (row->camera_id != camera.id) return Fail(error, "calibration camera mismatch");
        // One non-zero dimension makes the row's size count as a whole. A row of 0x0 takes the
        // camera's size, but 1920x0 is not completed from the camera and fails the next check.
        const bool row_has_size = row->image_width != 0 || row->image_height != 0;
        const int width = row_has_size ? row->image_width : camera.width;
        const int height = row_has_size ? row->image_height : camera.height;
        if (width <= 0 || height <= 0) return Fail(error, "invalid calibration image dimensions");
        // A camera dimension that is not positive is unknown and is not compared: a 0x0 camera
        // accepts a 1920x1080 row, a 1280x720 camera refuses it.
        if ((camera.width > 0 && camera.width != width) ||
            (camera.height > 0 && camera.height != height))
            return Fail(error, "calibration image dimensions do not match camera");

        // Built in a local and moved out at the very end, so no failure can leave *out half
        // filled.
        CalibrationSnapshot snapshot;
        snapshot.camera_id = row->camera_id;
        snapshot.calibration_id = row->id;
        snapshot.image_width = width;
        snapshot.image_height = height;
        PlateCalibSolution& s = snapshot.solution;
        // The columns give the starting values; pointing keys found in params_json overwrite them
        // further down.
        s.pointing.ra0_rad = row->center_ra;
        s.pointing.dec0_rad = row->center_dec;
        s.pointing.roll_rad = row->roll_deg * kPi / 180.0;
        s.pointing.scale_x = row->scale_x;
        s.pointing.scale_y = row->scale_y;
        s.pointing.ref_time_unix = row->ref_time;
        s.rms_px = row->rms_px;
        s.rms_arcsec = row->rms_arcsec;
        s.inliers = row->inliers;
        s.total = row->total;
        s.converged = true;
        s.mag_lev = row->mag_lev;
        s.vignetting_coeff = row->vignetting_coeff;
        s.mag_lev_stddev = row->mag_lev_stddev;
        s.gamma_est = row->gamma_est;
        s.color_term = row->color_term;
        s.photom_valid = row->photom_valid != 0;

        if (row->params_json.empty()) {
            NormalizeDistortionModel(s.distortion, 0.0, 0.0);
        } else {
            // Malformed text throws here and ends in the catch below. The document stays a named
            // local because solution may refer into it.
            const json document = json::parse(row->params_json);
            const json& solution = tw::json_fields::SolutionObject(document);
            // Pointing and distortion are looked up independently: a document with only a pointing
            // object keeps that pointing and still takes its distortion from the older keys, which
            // default to DistortionNone and an empty list.
            bool distortion_read = false;
            if (solution.is_object()) {
                if (const auto pointing = solution.find("pointing");
                    pointing != solution.end() && pointing->is_object())
                    LoadPointing(s.pointing, *pointing);
                if (const auto distortion = solution.find("distortion");
                    distortion != solution.end() && distortion->is_object()) {
                    LoadDistortion(s.distortion, *distortion);
                    distortion_read = true;
                }
            }
            if (!distortion_read) {
                // The older form; value() refuses a document that is no object.
                s.distortion.type =
                    solution.value("distortion_type", static_cast<std::int32_t>(DistortionNone));
                s.distortion.params = solution.value("distortion_params", std::vector<double>{});
                NormalizeDistortionModel(s.distortion, 0.0, 0.0);
            }
        }
        // Must follow every distortion branch above, since it reads the normalised distortion; the
        // usability test then judges the final values.
        NormalizePointingForStation(s, station, width, height);
        if (!IsUsableSolution(s)) return Fail(error, "invalid calibration solution");

        if (!row->root_fingerprint.empty()) {
            snapshot.root_fingerprint = row->root_fingerprint;
        } else if (row->auto_generated == 0) {
            // A manual row without a stored fingerprint is its own root. The fingerprint is made
            // from the snapshot, so this has to stay after normalisation; an automatic row cannot
            // be its own root and is refused instead.
            snapshot.root_fingerprint = BuildRootCalibrationFingerprint(snapshot);
        } else {
            return Fail(error, "automatic calibration has no root lineage");
        }
        *out = std::move(snapshot);
        if (error) error->clear();
        return true;
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    }
}

bool EnsureFormalCalibrationSnapshot(DataBase&, CamCfg& camera, const StationCfg& station,
                                     EventRecalibrationRepository& repository,
                                     CalibrationSnapshot* out, std::string* error) {
    // Held from the look-up to the save, so two threads cannot both find no active calibration and
    // import two roots. The mutex is not recursive: nothing called below may enter this function
    // again.
    const std::lock_guard lock(gFormalMaterializationMutex);
    if (error) error->clear();
    if (!out || camera.id < 0) return Fail(error, "invalid camera");
    try {
        // Comes before LoadCamera so that a camera not yet in the database has a row to load.
        repository.EnsureCameraRow(camera);
        std::string reason;
        const std::optional<CamCfg> stored = repository.LoadCamera(camera.id, &reason);
        if (!stored) return Fail(error, reason);
        // No reason is collected because a missing state is no failure here; the id in the camera
        // row is used instead.
        const std::optional<CameraCalibrationState> state =
            repository.LoadCalibrationState(camera.id, nullptr);

        // The state's id wins over the camera row's: 12 and 7 give 12, -1 and 7 give 7. If both
        // are negative, the caller's record decides: its own id, if it has one, skips both
        // branches below and is tried by the later load.
        const int active = state && state->active_calibration_id >= 0 ? state->active_calibration_id
                                                                      : stored->activeCalibrationId;
        if (active >= 0) {
            camera.activeCalibrationId = active;
            camera.calibEnabled = true;
        } else if (camera.activeCalibrationId < 0) {
            // The solution is tested as embedded, before normalisation works on it, and again
            // afterwards, since normalising can change its values.
            if (!camera.calibEnabled || !HasUsableEmbeddedCalibration(camera) ||
                camera.width <= 0 || camera.height <= 0 ||
                !IsUsableSolution(camera.embeddedCalibration.solution))
                return Fail(error, "no valid embedded calibration to import");
            CalibrationSnapshot imported;
            imported.camera_id = camera.id;
            // No row exists yet, so there is no id to give.
            imported.calibration_id = -1;
            imported.image_width = camera.width;
            imported.image_height = camera.height;
            imported.solution = camera.embeddedCalibration.solution;
            NormalizeSnapshot(&imported, station);
            if (!IsUsableSolution(imported.solution))
                return Fail(error, "embedded calibration is not canonical");
            if (!repository.SaveManualRoot(camera, BuildConfigImport(camera, imported), imported,
                                           {}, {}, out, error))
                return false;
            // Reads the saved row back, so *out holds what a later start would load. The load goes
            // by camera.activeCalibrationId, which was negative on entry to this branch, so it
            // depends on SaveManualRoot having set it.
            return LoadCalibrationSnapshot(repository, camera, station, out, error);
        }

        if (!LoadCalibrationSnapshot(repository, camera, station, out, error)) return false;
        // The snapshot lacks the row's lineage fields, so the full row is fetched again and only
        // its solution part is replaced.
        std::optional<CameraCalibration> row =
            repository.LoadCalibration(out->calibration_id, error);
        if (!row) return false;
        // The row takes the freshly normalised values and becomes the root.
        ApplySnapshotToCalibration(*out, &*row);
        return repository.EnsureExistingRoot(*row, out->root_fingerprint, error);
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    }
}

// The target's active id stays negative, which is what sends it into the import branch of
// EnsureFormalCalibrationSnapshot, provided the database has no active calibration either.
bool MergeEmbeddedCalibrationForRetry(const CamCfg& source, CamCfg* target) {
    if (!target || target->activeCalibrationId >= 0 || HasUsableEmbeddedCalibration(*target) ||
        !source.calibEnabled || !HasUsableEmbeddedCalibration(source))
        return false;
    // Only sizes known on both sides are compared. From a 1920x1080 source, a 1920x0 target is
    // accepted and gets height 1080 below, while a 1280x720 target is refused. The target is
    // written to only after this last check.
    if ((source.width > 0 && target->width > 0 && source.width != target->width) ||
        (source.height > 0 && target->height > 0 && source.height != target->height))
        return false;
    target->calibEnabled = true;
    if (target->width <= 0) target->width = source.width;
    if (target->height <= 0) target->height = source.height;
    target->embeddedCalibration = source.embeddedCalibration;
    return true;
}
