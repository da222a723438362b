#pragma once

// The only writer of the three recalibration tables ("camera_calibration_state",
// "camera_auto_calibration_night", "camera_auto_calibration_candidate"); it
// also reads camera and calibration rows and writes a camera row's calibration
// summary. Every public operation is one unit of work on the shared DataBase
// storage: it locks the database mutex (when one was given) for its whole run,
// from before BEGIN to after COMMIT or ROLLBACK, so no caller may hold that
// mutex (db_mtx) while calling in. Writes are one transaction each, so a
// transition is applied completely or not at all. Any thread may call any
// operation; the repository has no state besides its two references.
//
// Ids are int32 (-1: none); times are Unix seconds as doubles; failures carry
// snake_case reason tokens, which are also stored in rows and shown in pages.
// "Detailed" operations return a code (RepositoryResultCode) with a token;
// their plain twins return a bool, an id or an optional and write the token
// into an optional error text that they empty on entry. No log lines.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/calibration_store.h"
#include "storage/database.h"

// The code of RepositoryOperationResult, CandidateSaveResult and PromotionResult.
enum RepositoryResultCode : std::int32_t {
    RepositoryDone = 0,               // the transaction committed
    RepositoryInvalidRequest = 1,     // refused before anything was locked or touched
    RepositoryNotFound = 2,           // a row the operation needs does not exist
    RepositoryWrongState = 3,         // a row is in the wrong state for the operation
    RepositoryMismatch = 4,           // a row differs from the caller's expectation
    RepositoryPersistenceFailed = 5,  // the database failed or the transaction rolled back
    RepositoryGuardRefused = 6,       // candidate saves only: the caller's guard said no
};

// Night states. The first three are the open states.
inline constexpr const char* kNightCollecting = "Collecting";
inline constexpr const char* kNightFinalizing = "Finalizing";
inline constexpr const char* kNightPending = "Pending";
inline constexpr const char* kNightActivated = "Activated";
inline constexpr const char* kNightFinalizedNoUpdate = "FinalizedNoUpdate";

// Candidate statuses.
inline constexpr const char* kCandidateQualified = "Qualified";
inline constexpr const char* kCandidateRejected = "Rejected";

// Calibration sources ("source_kind").
inline constexpr const char* kSourceManual = "manual";
inline constexpr const char* kSourceConfigImport = "config_import";
inline constexpr const char* kSourceEventStack = "event_stack";

// Report statuses accepted by RecordReportResult.
inline constexpr const char* kReportGenerated = "generated";
inline constexpr const char* kReportGenerationFailed = "report_generation_failed";

struct RepositoryOperationResult {
    std::int32_t code = RepositoryPersistenceFailed;
    std::string reason;  // empty on success
};

struct CandidateSaveResult {
    std::int32_t code = RepositoryPersistenceFailed;
    std::int32_t candidate_id = -1;  // the new row; -1 unless the code is RepositoryDone
};

struct PromotionResult {
    std::int32_t code = RepositoryPersistenceFailed;
    std::int32_t calibration_id = -1;  // the new pending calibration; -1 unless committed
    std::string reason;
};

class EventRecalibrationRepository {
  public:
    // Stores both; touches nothing. db_mutex may be null (nothing is locked).
    EventRecalibrationRepository(DataBase& db, std::mutex* db_mutex);

    // Loads by primary key, as full copies. Absent: empty, with the error
    // "camera_not_found", "calibration_not_found" or "candidate_not_found"
    // (an absent state row leaves the error empty). A storage failure: empty,
    // with the exception's text. Only a failed lock escapes (system_error).
    std::optional<CamCfg> LoadCamera(int camera_id, std::string* error);
    std::optional<CameraCalibration> LoadCalibration(int calibration_id, std::string* error);
    std::optional<CameraAutoCalibrationCandidate> LoadCandidate(int candidate_id,
                                                                std::string* error);
    std::optional<CameraCalibrationState> LoadCalibrationState(int camera_id, std::string* error);

    // Inserts a normalised copy of the camera under its own id unless a row
    // with that id exists (which is then left as it is). Throws
    // invalid_argument "camera_id must be non-negative", runtime_error
    // "camera insert transaction rolled back" or the storage's exception; a
    // failed insert is forgiven when the row exists afterwards.
    void EnsureCameraRow(const CamCfg& camera);

    // The camera's state row, created (with the given active calibration and
    // fingerprint, a new incarnation) when missing, and given a new
    // incarnation when its own is empty; an existing row ignores the
    // arguments. Throws invalid_argument "camera_id must be non-negative",
    // runtime_error "calibration state insert failed" or "camera incarnation
    // repair rolled back", or the storage's exception.
    CameraCalibrationState EnsureCalibrationState(int camera_id, int active_calibration_id,
                                                  const std::string& root_fingerprint);

    // Nights and candidates ----------------------------------------------

    // The camera's night of that key in its current incarnation, created as
    // "Collecting" when there is none; an existing night is returned as
    // stored, whatever the arguments say. Throws invalid_argument "camera and
    // night key are required", runtime_error "night insert failed", the
    // errors of EnsureCalibrationState, or the storage's exception.
    CameraAutoCalibrationNight GetOrCreateNight(int camera_id, const std::string& night_key,
                                                int base_calibration_id,
                                                const std::string& root_fingerprint,
                                                const std::string& solver_type,
                                                std::int32_t solver_api_minor, double started_at);
    // The open nights of the camera's current incarnation, newest start first,
    // at most min(limit, 100). A failure: empty, with its text as error.
    std::vector<CameraAutoCalibrationNight> LoadOpenNightsForCamera(int camera_id, int limit,
                                                                    std::string* error);
    // "Collecting" becomes "Finalizing" with that end time; a night already
    // finalizing only gains the drops. Tokens: "invalid_finalization_request",
    // "night_not_found", "night_not_collecting",
    // "finalization_transaction_rolled_back", "finalization_persistence_failed".
    RepositoryOperationResult MarkNightFinalizingDetailed(int night_id, double ended_at,
                                                          int dropped);
    bool MarkNightFinalizing(int night_id, double ended_at, int dropped);
    // Adds dropped events to a collecting night (saturating at INT32_MAX).
    // Tokens: "invalid_queue_drop_request", "night_not_found",
    // "night_not_collecting", "queue_drop_transaction_rolled_back",
    // "queue_drop_persistence_failed".
    RepositoryOperationResult AddQueueDropsDetailed(int night_id, int dropped);
    bool AddQueueDrops(int night_id, int dropped);
    // Inserts the candidate and counts it on its night when the night is of
    // the candidate's camera, collecting or finalizing, and matches the
    // expected base calibration (negative: not checked) and root fingerprint
    // (empty: not checked). The hook and then the guard run inside the open
    // transaction with the mutex held: they must not call the repository or
    // take db_mtx. An empty, false or throwing guard gives
    // RepositoryGuardRefused and a rollback. Never throws for database
    // failures (RepositoryPersistenceFailed).
    CandidateSaveResult SaveCandidateGuarded(const CameraAutoCalibrationCandidate& candidate,
                                             int expected_base_calibration_id,
                                             const std::string& expected_root_fingerprint,
                                             const std::function<bool()>& guard,
                                             const std::function<void()>& after_insert_hook);
    // The new candidate id. Throws invalid_argument "candidate finalization
    // token changed" for codes 1 to 4, runtime_error
    // "candidate_persistence_failed" otherwise.
    int SaveCandidate(const CameraAutoCalibrationCandidate& candidate,
                      int expected_base_calibration_id,
                      const std::string& expected_root_fingerprint);
    // The night's "Qualified" candidates, oldest event first, at most
    // min(limit, 4097). Storage exceptions reach the caller.
    std::vector<CameraAutoCalibrationCandidate> LoadQualifiedCandidates(int night_id, int limit);
    // The candidates of the camera's current incarnation, newest event first,
    // at most `limit` (not clamped here). Storage exceptions reach the caller.
    std::vector<CameraAutoCalibrationCandidate> LoadCandidatesForCamera(int camera_id, int limit);
    // A collecting or finalizing night becomes "FinalizedNoUpdate" with the
    // reason (may be empty). Tokens: "invalid_finalize_without_update_request",
    // "night_not_found", "night_not_open",
    // "finalize_without_update_transaction_rolled_back",
    // "finalize_without_update_persistence_failed".
    RepositoryOperationResult FinalizeWithoutUpdateDetailed(int night_id, const std::string& reason,
                                                            double ended_at);
    bool FinalizeWithoutUpdate(int night_id, const std::string& reason, double ended_at);

    // Promotion and report result -----------------------------------------

    // Makes the finalizing night's qualified candidate the camera's pending
    // calibration: a new "event_stack" calibration row with its stars and
    // matches, the candidates' cluster ids (candidate id to cluster id), the
    // state row's pending id and the night "Pending". Returns the new
    // calibration id, or -1 with a token in error: "night_not_found",
    // "night_not_finalizing", "finalization_token_changed",
    // "candidate_not_found", "candidate_not_qualified",
    // "calibration_state_changed", "invalid_candidate_payload",
    // "solver_invariant_violation", "invalid_cluster_assignment",
    // "promotion_persistence_failed" or "promotion_failed".
    int PromoteCandidateToPending(int night_id, int candidate_id, std::string* error,
                                  int expected_base_calibration_id,
                                  const std::string& expected_root_fingerprint,
                                  const std::unordered_map<int, int>& clusters);
    // The same with a code for the token ("invalid_promotion_request" for a
    // negative id, without locking).
    PromotionResult PromoteCandidateToPendingDetailed(int night_id, int candidate_id,
                                                      int expected_base_calibration_id,
                                                      const std::string& expected_root_fingerprint,
                                                      const std::unordered_map<int, int>& clusters);
    // Stores the report outcome on a night in any state: "generated" with a
    // path, or "report_generation_failed" with an empty path. Tokens:
    // "invalid_report_result", "night_not_found",
    // "report_result_transaction_rolled_back", "report_result_persistence_failed".
    RepositoryOperationResult RecordReportResultDetailed(int night_id,
                                                         const std::string& report_path,
                                                         const std::string& report_status);
    bool RecordReportResult(int night_id, const std::string& report_path,
                            const std::string& report_status);

    // Roots ---------------------------------------------------------------

    // Stores the row (with its stars and matches) as the root of a new
    // lineage: new root fingerprint, the old incarnation's open nights closed
    // with "manual_calibration_saved", a new state row with a new incarnation,
    // the camera row pointed at it. A "config_import" row reuses the camera's
    // active "config_import" calibration without writing anything. On success
    // the camera's calibration summary (not calibModel) is updated and *out
    // receives the snapshot with its id and fingerprint. Tokens:
    // "invalid_manual_calibration", "camera_not_found",
    // "calibration_state_insert_failed", "manual_calibration_save_failed",
    // "existing_config_import_has_no_root" (returned after the camera and
    // *out were updated), or a storage exception's text.
    bool SaveManualRoot(CamCfg& camera, CameraCalibration row, CalibrationSnapshot snapshot,
                        const std::vector<CameraCalibrationStar>& stars,
                        const std::vector<CameraCalibrationMatch>& matches,
                        CalibrationSnapshot* out, std::string* error);
    // Adopts the stored calibration as the root of the camera's lineage with
    // that fingerprint: the row (as given) is written back with it and the
    // state row (created when missing) takes it. No new incarnation. Tokens:
    // "invalid_root_lineage", "calibration_not_found",
    // "root_fingerprint_mismatch", "automatic_calibration_has_no_root",
    // "calibration_state_changed", "root_lineage_save_failed", or a storage
    // exception's text.
    bool EnsureExistingRoot(CameraCalibration row, const std::string& root_fingerprint,
                            std::string* error);

    // Activation, cancel, rollback and invalidation -----------------------

    // The pending calibration becomes active (the active one previous), the
    // camera row follows it and its night becomes "Activated". The id made
    // active, or empty with a token: "calibration_state_not_found",
    // "no_pending_calibration", "pending_calibration_not_found",
    // "root_fingerprint_mismatch", "pending_night_not_found",
    // "activation_failed", or a storage exception's text ("camera_not_found").
    std::optional<int> ActivatePending(int camera_id, const std::string& expected_root_fingerprint,
                                       std::string* error);
    // Drops the pending calibration (its rows stay); its night becomes
    // "FinalizedNoUpdate" with "pending_cancelled". Tokens:
    // "calibration_state_not_found", "no_pending_calibration",
    // "pending_night_not_found", "cancel_failed", or an exception's text.
    bool CancelPending(int camera_id, std::string* error);
    // Swaps the active and the previous calibration and points the camera row
    // at the one made active; no night is touched. Tokens:
    // "calibration_state_not_found", "pending_calibration_exists",
    // "no_previous_calibration", "previous_calibration_not_found",
    // "root_fingerprint_mismatch", "rollback_failed", or an exception's text.
    std::optional<int> RollbackPrevious(int camera_id, std::string* error);
    // Ends the camera's lineage: the open nights of its incarnation become
    // "FinalizedNoUpdate" with the reason, its state row is deleted and its
    // camera row (or the replacement, stored over it) loses its calibration.
    // Tokens: "invalid_camera_invalidation", "replacement_camera_id_mismatch"
    // (code 1), "replacement_camera_not_found" (2),
    // "camera_invalidation_transaction_rolled_back",
    // "camera_invalidation_persistence_failed" (5).
    RepositoryOperationResult InvalidateCameraLineage(int camera_id, const std::string& reason,
                                                      double ended_at, const CamCfg* replacement);

  private:
    DataBase& db;
    std::mutex* db_mutex;
};

// The form in which image and report paths are stored and compared: the
// weakly canonical path (symbolic links of the existing part resolved), or
// the absolute path when that fails, or the path itself; lexically normal.
std::filesystem::path CanonicalReportPath(const std::filesystem::path& path);
std::string CanonicalReportPathString(const std::string& path);
