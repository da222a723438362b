// The active calibration of every camera as immutable shared snapshots, for
// the threads that map pixels to the sky, with the checks and the lineage
// fingerprint of a snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config/diduvu_model.h"

// A camera's active calibration as it is handed out: immutable once in the
// store, shared by every reader for as long as it needs it.
struct CalibrationSnapshot {
    std::int32_t camera_id = -1;
    std::int32_t calibration_id = -1;  // -1 until stored
    std::int32_t image_width = 0;
    std::int32_t image_height = 0;
    std::string root_fingerprint;  // 16 lower-case hex digits; empty while unknown
    PlateCalibSolution solution;
};

// The active calibration snapshot per camera id. The mutex is held only for
// one map operation; snapshots are allocated before it is taken.
class CalibrationStore {
  public:
    // The camera's snapshot, or an empty pointer.
    std::shared_ptr<const CalibrationSnapshot> Get(int camera_id) const;
    // Makes the snapshot the camera's entry, replacing any previous one.
    void Seed(CalibrationSnapshot snapshot);
    // Replaces an existing entry only when the expected fingerprint is not
    // empty and both the stored and the new snapshot carry it; never inserts.
    bool Activate(CalibrationSnapshot snapshot, const std::string& expected_root_fingerprint);
    void Remove(int camera_id);

  private:
    mutable std::mutex mutex_;
    std::unordered_map<int, std::shared_ptr<const CalibrationSnapshot>> snapshots_;
};

// True when every pointing value, residual and photometric value is finite,
// both scales are positive, the distortion type is known with finite
// coefficients, and the fit converged.
bool IsUsableSolution(const PlateCalibSolution& solution);

// The identity of a calibration lineage: FNV-1a 64 over a canonical text of
// the root's id, image size, plate scales, distortion and photometry, as 16
// lower-case hex digits. Empty for a snapshot without camera, id, image size
// or usable solution. The pointing direction and residuals do not enter it.
std::string BuildRootCalibrationFingerprint(const CalibrationSnapshot& snapshot);
