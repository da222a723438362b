// The calibration part of DataBase: reading a camera's calibrations with their
// stars and matches, saving stars and matches, and deleting a calibration.

#include <spdlog/spdlog.h>

#include <exception>

#include "database.h"

using namespace tw::orm;

namespace {

// Deletes the calibration's rows of this kind and inserts the given ones
// under that calibration with new ids, all or nothing.
template <class Row>
void ReplaceCalibrationRows(Storage& storage, std::int32_t calibrationId,
                            const std::vector<Row>& rows) {
    // The removal and the inserts share one transaction, so when an insert throws, the old rows
    // stay. An empty vector just clears the calibration's rows.
    storage.transaction([&] {
        storage.remove_all<Row>(where(c(&Row::calibration_id) == calibrationId));
        // Each row is copied because the caller's vector is const; the caller therefore never sees
        // the new ids. Rows read from calibration 3 and saved under 7 are stored with
        // calibration_id 7, and their obs_id is kept.
        for (Row row : rows) {
            row.calibration_id = calibrationId;
            storage.insert(row);
        }
        return true;
    });
}

}  // namespace

// Ordered by descending id, so the calibration inserted with the highest id is at the front.
std::vector<CameraCalibration> DataBase::GetCalibrations(std::int32_t cameraId) {
    return storage.get_all<CameraCalibration>(where(c(&CameraCalibration::camera_id) == cameraId),
                                              order_by(&CameraCalibration::id).desc());
}

CameraCalibration DataBase::GetCalibrationById(std::int32_t id) {
    return storage.get<CameraCalibration>(id);
}

// The query sets no order, so pair stars with matches through obs_id and not by position.
std::vector<CameraCalibrationStar> DataBase::GetCalibrationStars(std::int32_t calibrationId) {
    return storage.get_all<CameraCalibrationStar>(
        where(c(&CameraCalibrationStar::calibration_id) == calibrationId));
}

std::vector<CameraCalibrationMatch> DataBase::GetCalibrationMatches(std::int32_t calibrationId) {
    return storage.get_all<CameraCalibrationMatch>(
        where(c(&CameraCalibrationMatch::calibration_id) == calibrationId));
}

// Replaces the stars only. Matches refer to them by obs_id and are saved in a separate
// transaction, so new obs_id values need SaveCalibrationMatches as well.
void DataBase::SaveCalibrationStars(std::int32_t calibrationId,
                                    const std::vector<CameraCalibrationStar>& stars) {
    ReplaceCalibrationRows(storage, calibrationId, stars);
}

void DataBase::SaveCalibrationMatches(std::int32_t calibrationId,
                                      const std::vector<CameraCalibrationMatch>& matches) {
    ReplaceCalibrationRows(storage, calibrationId, matches);
}

// A std::exception is logged and goes no further, so a normal return does not prove that the rows
// are gone.
void DataBase::DeleteCalibration(std::int32_t id) {
    try {
        // Matches and stars go before the calibration row, so no step leaves them pointing at a
        // calibration that has been removed.
        storage.transaction([&] {
            storage.remove_all<CameraCalibrationMatch>(
                where(c(&CameraCalibrationMatch::calibration_id) == id));
            storage.remove_all<CameraCalibrationStar>(
                where(c(&CameraCalibrationStar::calibration_id) == id));
            storage.remove<CameraCalibration>(id);
            return true;
        });
    } catch (const std::exception& e) {
        spdlog::error("DeleteCalibration failed for calibration {}: {}", id, e.what());
    }
}
