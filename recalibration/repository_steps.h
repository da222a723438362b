#pragma once

// The steps the repository's operations share across its source files: the
// lock, the two transaction frames, the database clock, incarnations, and the
// writes that several transitions make inside their own transactions. Only
// the repository's sources include this. Nothing here locks except
// LockDatabase; every other step runs under the caller's lock, and the
// writing steps inside the caller's transaction, so a throw rolls the caller
// back.

#include <exception>
#include <mutex>
#include <string>

#include "event_recalibration_repository.h"

namespace tw::repository {

using tw::orm::Storage;

// Locks the mutex when there is one; an empty lock otherwise. A failed lock
// throws std::system_error before anything is touched.
std::unique_lock<std::mutex> LockDatabase(std::mutex* mutex);

// The database's CURRENT_TIMESTAMP text (UTC, "YYYY-MM-DD HH:MM:SS").
std::string CurrentTimestamp(Storage& storage);

// 16 bytes of SQLite's randomness as 32 lower-case hexadecimal digits, high
// nibble first. Nothing else (no time, no camera id) goes into it.
std::string NewCameraIncarnationId();

// The camera's state row: created with the given active calibration and
// fingerprint and a new incarnation when missing (INSERT OR IGNORE, then read
// back), or given a new incarnation, together with the camera's nights that
// have none, when its own is empty (one transaction). Must not run inside
// another transaction.
CameraCalibrationState EnsureCameraIncarnationState(Storage& storage, int camera_id,
                                                    int active_calibration_id,
                                                    const std::string& root_fingerprint);

// Points the camera row's calibration summary at the calibration. Throws
// std::runtime_error "camera_not_found" when the camera has no row.
void SynchronizeCamera(Storage& storage, int camera_id, const CameraCalibration& calibration);

// Every open night of that camera and incarnation becomes "FinalizedNoUpdate"
// with the reason and end time (whole rows rewritten).
void FinalizeOpenNightsForIncarnation(Storage& storage, int camera_id,
                                      const std::string& incarnation_id, const std::string& reason,
                                      double ended_at);

// The plain transition: the error text is emptied, the body runs in one
// transaction under the lock and names its refusal in `reason`. A refusal
// sets the error to that reason, or to default_token when it named none. A
// std::exception sets exception_token, or the exception's own text when that
// is null; other exceptions pass after the lock is released. True when the
// transaction committed.
template <class Body>
bool RunPlainTransition(Storage& storage, std::mutex* mutex, std::string* error,
                        const char* default_token, const char* exception_token, Body&& body) {
    if (error) error->clear();
    const std::unique_lock lock = LockDatabase(mutex);
    std::string reason;
    try {
        if (storage.transaction([&] { return body(reason); })) return true;
        if (error) *error = reason.empty() ? default_token : reason;
    } catch (const std::exception& e) {
        if (error) *error = exception_token ? exception_token : e.what();
    }
    return false;
}

// The Detailed frame: the body runs in one transaction under the lock and
// sets the result's code (RepositoryDone, or a refusal code with its token).
// A body that returns false without naming a refusal gives rolled_back_token;
// any exception at all gives persistence_token. Both with
// RepositoryPersistenceFailed. Only a failed lock escapes.
template <class Body>
RepositoryOperationResult RunDetailed(Storage& storage, std::mutex* mutex,
                                      const char* rolled_back_token, const char* persistence_token,
                                      Body&& body) {
    RepositoryOperationResult result;
    const std::unique_lock lock = LockDatabase(mutex);
    try {
        const bool committed = storage.transaction([&] { return body(result); });
        if (!committed && (result.code == RepositoryDone || result.reason.empty()))
            result = {RepositoryPersistenceFailed, rolled_back_token};
    } catch (...) {
        result = {RepositoryPersistenceFailed, persistence_token};
    }
    return result;
}

}  // namespace tw::repository
