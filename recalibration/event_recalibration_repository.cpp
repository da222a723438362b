// The repository's loads, camera rows, state rows and incarnations, and the
// nights with their candidates; the steps its other source files share.

#include "event_recalibration_repository.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "repository_steps.h"

using namespace tw::orm;
using Night = CameraAutoCalibrationNight;
using Candidate = CameraAutoCalibrationCandidate;
using State = CameraCalibrationState;

namespace tw::repository {

// Keeps the database rows behind camera recalibration: camera settings, calibration state, nights
// and candidates. Each state row carries an incarnation id, and nights are created and listed
// under it, so nights of an earlier incarnation stay out of a camera's current view. A night
// collects candidates, may pass through finalizing and can be closed without an update; its
// counters change in the same transaction as the candidate insert. The shared steps take a Storage
// and do no locking, so their callers hold the lock; the member functions lock through the
// optional mutex or hand it to RunDetailed. A null mutex gives a lock that owns nothing.
std::unique_lock<std::mutex> LockDatabase(std::mutex* mutex) {
    return mutex ? std::unique_lock(*mutex) : std::unique_lock<std::mutex>();
}

std::string CurrentTimestamp(Storage& storage) {
    // datetime('now') yields exactly the text of CURRENT_TIMESTAMP; the
    // mapping layer writes calls, not bare keywords.
    const Expr<std::string> now{
        make_node(SqlNode::Kind::Call, "datetime", {value_node(std::string("now"))})};
    // A select without a table returns one row, and at(0) throws if it did not. The text is in UTC
    // with whole seconds.
    return storage.select(now).at(0);
}

// Turns 16 random bytes into 32 lowercase hex digits. The result is never empty, which lets an
// empty incarnation_id mean that a row has none yet.
std::string NewCameraIncarnationId() {
    std::array<unsigned char, 16> bytes{};
    sqlite3_randomness(static_cast<int>(bytes.size()), bytes.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // High half first: the byte 0xa7 becomes "a" and then "7".
        id.push_back(kHex[byte >> 4]);
        id.push_back(kHex[byte & 0x0f]);
    }
    return id;
}

// Returns the camera's state row with a non-empty incarnation, by one of three ways: the row as
// stored, a stored row repaired with a new incarnation, or a fresh insert. The calibration id and
// the fingerprint are used only for the insert; an existing row keeps its own values, so callers
// must read them from the result.
CameraCalibrationState EnsureCameraIncarnationState(Storage& storage, int camera_id,
                                                    int active_calibration_id,
                                                    const std::string& root_fingerprint) {
    std::optional<State> row = storage.get_optional<State>(camera_id);
    if (row && !row->incarnation_id.empty()) return *row;
    if (row) {
        // A row from before incarnations existed: it and the camera's nights
        // without one move to a new incarnation together.
        const std::string incarnation = NewCameraIncarnationId();
        // Both updates have to land together. Nights left with an empty incarnation would no
        // longer match the lookups by the new id, and GetOrCreateNight would start a second night
        // under the same key.
        const bool committed = storage.transaction([&] {
            row->incarnation_id = incarnation;
            row->updated_at = CurrentTimestamp(storage);
            storage.update(*row);
            storage.update_all(set(assign(&Night::camera_incarnation_id, incarnation)),
                               where(c(&Night::camera_id) == camera_id &&
                                     c(&Night::camera_incarnation_id) == std::string()));
            return true;
        });
        // The row in memory already holds the new id, so returning it after a rollback would hand
        // out an incarnation that the database does not know.
        if (!committed) throw std::runtime_error("camera incarnation repair rolled back");
        return *row;
    }
    State fresh;
    fresh.camera_id = camera_id;
    fresh.active_calibration_id = active_calibration_id;
    fresh.previous_calibration_id = -1;
    fresh.pending_calibration_id = -1;
    fresh.root_fingerprint = root_fingerprint;
    fresh.incarnation_id = NewCameraIncarnationId();
    fresh.updated_at = CurrentTimestamp(storage);
    // The insert does nothing when the camera already has a row, so the incarnation generated
    // above may not be the stored one. That is why the row is read back instead of returning
    // fresh.
    storage.insert_or_ignore(
        fresh, columns(&State::camera_id, &State::active_calibration_id,
                       &State::previous_calibration_id, &State::pending_calibration_id,
                       &State::root_fingerprint, &State::incarnation_id, &State::updated_at));
    // A row that appeared meanwhile was kept by the insert; it is the one read.
    std::optional<State> stored = storage.get_optional<State>(camera_id);
    if (!stored) throw std::runtime_error("calibration state insert failed");
    return *stored;
}

// Copies the solved values of a calibration into the camera's own row, so that the settings agree
// with the calibration named as active. It also switches calibEnabled on, whatever it was before.
// The whole row is read, changed and written back without a lock or transaction of its own, so the
// caller must keep other writers out.
void SynchronizeCamera(Storage& storage, int camera_id, const CameraCalibration& calibration) {
    std::optional<CamCfg> camera = storage.get_optional<CamCfg>(camera_id);
    if (!camera) throw std::runtime_error("camera_not_found");
    camera->calibEnabled = true;
    camera->activeCalibrationId = calibration.id;
    camera->calibModel = calibration.model;
    camera->calibRmsPx = calibration.rms_px;
    camera->calibCenterRa = calibration.center_ra;
    camera->calibCenterDec = calibration.center_dec;
    camera->calibRollDeg = calibration.roll_deg;
    camera->calibScaleX = calibration.scale_x;
    camera->calibScaleY = calibration.scale_y;
    storage.update(*camera);
}

namespace {

// The states that count as open when nights are listed or closed in bulk. A "Pending" night is
// among them although SaveCandidateGuarded accepts no more candidates for it.
const std::array<std::string, 3> kOpenNightStates{kNightCollecting, kNightFinalizing,
                                                  kNightPending};

}  // namespace

// Closes what is still open under one incarnation, "Pending" nights included, and gives them all
// the same reason and end time, replacing an end time set earlier. It changes night rows only; a
// pending id in the state row is left to the caller. Rows are written one by one, so the caller
// needs a transaction if a failure halfway must undo the earlier ones.
void FinalizeOpenNightsForIncarnation(Storage& storage, int camera_id,
                                      const std::string& incarnation_id, const std::string& reason,
                                      double ended_at) {
    for (Night night :
         storage.get_all<Night>(where(c(&Night::camera_id) == camera_id &&
                                      c(&Night::camera_incarnation_id) == incarnation_id &&
                                      in(c(&Night::state), kOpenNightStates)))) {
        night.state = kNightFinalizedNoUpdate;
        night.final_reason = reason;
        night.ended_at = ended_at;
        storage.update(night);
    }
}

}  // namespace tw::repository

using namespace tw::repository;

namespace {

// Upper bound for LoadOpenNightsForCamera whatever limit the caller passes.
constexpr int kOpenNightListCap = 100;
constexpr int kQualifiedCandidateCap = 4097;
// Held in 64 bits so that clamp and min compare values of one type and the sums below cannot
// overflow before they are cut.
constexpr std::int64_t kCounterMax = std::numeric_limits<std::int32_t>::max();

// Night counters never wrap: the sum is taken in 64 bits and held to 0..INT32_MAX.
std::int32_t AddDrops(std::int32_t stored, std::int32_t added) {
    // A stored 2147483000 plus 1000 is held at 2147483647, and -5 plus 3 gives 0.
    return static_cast<std::int32_t>(
        std::clamp(std::int64_t{stored} + std::int64_t{added}, std::int64_t{0}, kCounterMax));
}

// One more counted candidate; a negative stored count restarts from 0.
std::int32_t CountOneMore(std::int32_t stored) {
    // A stored 7 gives 8, -5 is first raised to -1 and gives 0, and 2147483647 stays as it is.
    // Raising to -1 before the addition is what makes the restart land on 0.
    return static_cast<std::int32_t>(
        std::min(std::int64_t{std::max(stored, std::int32_t{-1})} + 1, kCounterMax));
}

// Infinity is greater than 0, so the comparison alone would let it through; NaN fails both tests.
bool IsFinitePositive(double value) {
    return std::isfinite(value) && value > 0.0;
}

// Shared body of the single-row loads, keyed by the row's primary key. An empty result has two
// causes that only the error text separates: an absent row gives the not-found token, a failed
// query gives the exception's message. With a null token an absent row leaves the text empty. The
// lock is held until the row has been read.
template <class Row>
std::optional<Row> LoadRow(Storage& storage, std::mutex* mutex, int key, std::string* error,
                           const char* not_found_token) {
    if (error) error->clear();
    const std::unique_lock lock = LockDatabase(mutex);
    try {
        std::optional<Row> row = storage.get_optional<Row>(key);
        if (!row && error && not_found_token) *error = not_found_token;
        return row;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

bool CameraRowExists(Storage& storage, int camera_id) {
    return storage.count<CamCfg>(where(c(&CamCfg::id) == camera_id)) > 0;
}

}  // namespace

// The mutex may be null, and then nothing is locked here. A non-null one is kept as a pointer and
// must outlive the repository.
EventRecalibrationRepository::EventRecalibrationRepository(DataBase& database, std::mutex* mutex)
    : db(database), db_mutex(mutex) {}

std::optional<CamCfg> EventRecalibrationRepository::LoadCamera(int camera_id, std::string* error) {
    return LoadRow<CamCfg>(db.storage, db_mutex, camera_id, error, "camera_not_found");
}

std::optional<CameraCalibration> EventRecalibrationRepository::LoadCalibration(int calibration_id,
                                                                               std::string* error) {
    return LoadRow<CameraCalibration>(db.storage, db_mutex, calibration_id, error,
                                      "calibration_not_found");
}

std::optional<CameraAutoCalibrationCandidate> EventRecalibrationRepository::LoadCandidate(
    int candidate_id, std::string* error) {
    return LoadRow<Candidate>(db.storage, db_mutex, candidate_id, error, "candidate_not_found");
}

// A camera without a state row is a normal case, so no token is passed: an empty result with an
// empty error means "no row yet", and a non-empty error means that the query failed.
std::optional<CameraCalibrationState> EventRecalibrationRepository::LoadCalibrationState(
    int camera_id, std::string* error) {
    return LoadRow<State>(db.storage, db_mutex, camera_id, error, nullptr);
}

// Makes sure that a camera row exists under the caller's id and leaves a row that is already there
// unchanged, even when its settings differ. Throws when the id is negative or the row could not be
// stored.
void EventRecalibrationRepository::EnsureCameraRow(const CamCfg& camera) {
    if (camera.id < 0) throw std::invalid_argument("camera_id must be non-negative");
    const std::unique_lock lock = LockDatabase(db_mutex);
    Storage& storage = db.storage;
    if (CameraRowExists(storage, camera.id)) return;
    CamCfg copy = camera;
    // Works on a copy, so the normalized settings reach the table but not the caller's object.
    NormalizeCameraConfig(copy);
    bool committed = false;
    try {
        committed = storage.transaction([&] {
            // The table assigns its own id; the camera keeps the one it has.
            const int assigned = storage.insert(copy);
            // For a camera with id 7 that the table numbers 3, the row is renumbered to 7 in the
            // same transaction, so no other connection sees a committed camera 3.
            if (assigned != copy.id)
                storage.update_all(set(assign(&CamCfg::id, copy.id)),
                                   where(c(&CamCfg::id) == assigned));
            return true;
        });
    } catch (...) {
        // Another writer may have stored the camera meanwhile.
        bool exists = false;
        // The check may fail as well. Its exception is swallowed so that the throw below passes on
        // the insert's own error, which tells more about the cause.
        try {
            exists = CameraRowExists(storage, camera.id);
        } catch (...) {
        }
        if (exists) return;
        throw;
    }
    if (!committed) throw std::runtime_error("camera insert transaction rolled back");
}

// Public entry to EnsureCameraIncarnationState that adds the id check and the lock. A row that
// already exists is returned with its own calibration id and fingerprint, not the ones passed in.
CameraCalibrationState EventRecalibrationRepository::EnsureCalibrationState(
    int camera_id, int active_calibration_id, const std::string& root_fingerprint) {
    if (camera_id < 0) throw std::invalid_argument("camera_id must be non-negative");
    const std::unique_lock lock = LockDatabase(db_mutex);
    return EnsureCameraIncarnationState(db.storage, camera_id, active_calibration_id,
                                        root_fingerprint);
}

// Nights and candidates ------------------------------------------------------

CameraAutoCalibrationNight EventRecalibrationRepository::GetOrCreateNight(
    int camera_id, const std::string& night_key, int base_calibration_id,
    const std::string& root_fingerprint, const std::string& solver_type,
    std::int32_t solver_api_minor, double started_at) {
    // The night key is part of the lookup and of the unique key, so an empty one would put
    // unrelated nights into a single row.
    if (camera_id < 0 || night_key.empty())
        throw std::invalid_argument("camera and night key are required");
    const std::unique_lock lock = LockDatabase(db_mutex);
    Storage& storage = db.storage;
    // Runs first because the night is looked up and stored under the incarnation; a camera seen
    // for the first time gets its state row here.
    const State state =
        EnsureCameraIncarnationState(storage, camera_id, base_calibration_id, root_fingerprint);
    // Used before and after the insert, so both reads select by the same key. Ordering by id makes
    // the oldest row win should several match.
    const auto find = [&] {
        return storage.get_all<Night>(
            where(c(&Night::camera_id) == camera_id &&
                  c(&Night::camera_incarnation_id) == state.incarnation_id &&
                  c(&Night::night_key) == night_key),
            order_by(&Night::id));
    };
    // A night that is already stored comes back unchanged in whatever state it has, closed ones
    // included. The base calibration, fingerprint, solver and start time passed in are ignored
    // then, so the caller must look at the returned row.
    if (std::vector<Night> found = find(); !found.empty()) return found.front();

    Night night;
    night.camera_id = camera_id;
    night.camera_incarnation_id = state.incarnation_id;
    night.night_key = night_key;
    night.base_calibration_id = base_calibration_id;
    night.root_fingerprint = root_fingerprint;
    night.state = kNightCollecting;
    night.started_at = started_at;
    night.solver_type = solver_type;
    night.solver_api_minor = solver_api_minor;
    // The unique key (camera, incarnation, night key) keeps a night that a
    // concurrent writer stored first.
    storage.insert_or_ignore(
        night, columns(&Night::camera_id, &Night::camera_incarnation_id, &Night::night_key,
                       &Night::base_calibration_id, &Night::root_fingerprint, &Night::state,
                       &Night::started_at, &Night::solver_type, &Night::solver_api_minor));
    // Reading back supplies the id the table assigned, or the row of the writer who came first.
    std::vector<Night> stored = find();
    if (stored.empty()) throw std::runtime_error("night insert failed");
    return stored.front();
}

// Lists the open nights of the current incarnation, latest start first and, for equal starts,
// highest id first. A bad argument or a camera without a state row gives an empty list with no
// error text, while a failed query gives an empty list with one.
std::vector<CameraAutoCalibrationNight> EventRecalibrationRepository::LoadOpenNightsForCamera(
    int camera_id, int limit, std::string* error) {
    if (error) error->clear();
    if (camera_id < 0 || limit < 1) return {};
    const std::unique_lock lock = LockDatabase(db_mutex);
    Storage& storage = db.storage;
    try {
        const std::optional<State> state = storage.get_optional<State>(camera_id);
        if (!state) return {};
        return storage.get_all<Night>(
            where(c(&Night::camera_id) == camera_id &&
                  c(&Night::camera_incarnation_id) == state->incarnation_id &&
                  in(c(&Night::state), kOpenNightStates)),
            order_by(&Night::started_at).desc(), order_by(&Night::id).desc(),
            tw::orm::limit(std::min(limit, kOpenNightListCap)));
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return {};
    }
}

// Moves a collecting night to finalizing and adds the drops counted since the last report. The
// number is an increment, not a total: with 4 stored, calls with 3 and then 2 leave 9. Calling
// again on a finalizing night is allowed and still adds, so a caller must not pass the same drops
// twice.
RepositoryOperationResult EventRecalibrationRepository::MarkNightFinalizingDetailed(int night_id,
                                                                                    double ended_at,
                                                                                    int dropped) {
    if (night_id < 0 || !IsFinitePositive(ended_at) || dropped < 0)
        return {RepositoryInvalidRequest, "invalid_finalization_request"};
    Storage& storage = db.storage;
    return RunDetailed(storage, db_mutex, "finalization_transaction_rolled_back",
                       "finalization_persistence_failed", [&](RepositoryOperationResult& result) {
                           // The state is read inside the operation that changes it, so the choice
                           // below rests on the row as it is now and not on a copy the caller
                           // loaded earlier.
                           const std::optional<Night> night = storage.get_optional<Night>(night_id);
                           if (!night) {
                               result = {RepositoryNotFound, "night_not_found"};
                               return false;
                           }
                           const std::int32_t drops = AddDrops(night->queue_drop_count, dropped);
                           if (night->state == kNightFinalizing) {
                               // Already finalizing: the first end time stays.
                               storage.update_all(set(assign(&Night::queue_drop_count, drops)),
                                                  where(c(&Night::id) == night_id));
                           } else if (night->state == kNightCollecting) {
                               // State, end time and drop count change in one statement, so a
                               // finalizing night is not seen without its end time.
                               storage.update_all(set(assign(&Night::state, kNightFinalizing),
                                                      assign(&Night::ended_at, ended_at),
                                                      assign(&Night::queue_drop_count, drops)),
                                                  where(c(&Night::id) == night_id));
                           } else {
                               // A pending or already finalized night is refused, so a late call
                               // cannot reopen it.
                               result = {RepositoryWrongState, "night_not_collecting"};
                               return false;
                           }
                           result = {RepositoryDone, ""};
                           return true;
                       });
}

// Short form for callers that need only success or failure; the code and the token are lost.
bool EventRecalibrationRepository::MarkNightFinalizing(int night_id, double ended_at, int dropped) {
    return MarkNightFinalizingDetailed(night_id, ended_at, dropped).code == RepositoryDone;
}

// Adds drops to a night that is still collecting. Unlike MarkNightFinalizingDetailed it refuses a
// finalizing night, so the last drops have to travel with the finalizing call. Zero is accepted
// and leaves a non-negative count unchanged.
RepositoryOperationResult EventRecalibrationRepository::AddQueueDropsDetailed(int night_id,
                                                                              int dropped) {
    if (night_id < 0 || dropped < 0)
        return {RepositoryInvalidRequest, "invalid_queue_drop_request"};
    Storage& storage = db.storage;
    return RunDetailed(
        storage, db_mutex, "queue_drop_transaction_rolled_back", "queue_drop_persistence_failed",
        [&](RepositoryOperationResult& result) {
            const std::optional<Night> night = storage.get_optional<Night>(night_id);
            if (!night) {
                result = {RepositoryNotFound, "night_not_found"};
                return false;
            }
            if (night->state != kNightCollecting) {
                result = {RepositoryWrongState, "night_not_collecting"};
                return false;
            }
            storage.update_all(
                set(assign(&Night::queue_drop_count, AddDrops(night->queue_drop_count, dropped))),
                where(c(&Night::id) == night_id));
            result = {RepositoryDone, ""};
            return true;
        });
}

bool EventRecalibrationRepository::AddQueueDrops(int night_id, int dropped) {
    return AddQueueDropsDetailed(night_id, dropped).code == RepositoryDone;
}

// Stores one evaluated candidate and counts it on its night, or changes nothing. Inside one
// transaction it checks the night, inserts, raises the counters, runs the hook and asks the guard;
// a refusal at any step returns false and rolls all of it back. Exceptions from the work become
// RepositoryPersistenceFailed, so callers learn the outcome from the code, and candidate_id is set
// only after a commit.
CandidateSaveResult EventRecalibrationRepository::SaveCandidateGuarded(
    const CameraAutoCalibrationCandidate& candidate, int expected_base_calibration_id,
    const std::string& expected_root_fingerprint, const std::function<bool()>& guard,
    const std::function<void()>& after_insert_hook) {
    CandidateSaveResult result;
    if (candidate.night_id < 0 || candidate.camera_id < 0) {
        result.code = RepositoryInvalidRequest;
        return result;
    }
    const bool qualified = candidate.status == kCandidateQualified;
    const bool rejected = candidate.status == kCandidateRejected;
    // A rejected candidate may come without its documents. A qualified one needs both, since a
    // report is later built from the solution and the details; any other status is invalid.
    if (!rejected &&
        !(qualified && !candidate.solution_json.empty() && !candidate.details_json.empty())) {
        result.code = RepositoryInvalidRequest;
        return result;
    }
    Candidate copy = candidate;
    // The table assigns the id, so one carried over from an earlier save must not be reused.
    copy.id = -1;
    if (!copy.image_path.empty()) copy.image_path = CanonicalReportPathString(copy.image_path);
    // A rejected candidate keeps its row and its count but not its documents, even when the caller
    // supplied them.
    if (rejected) {
        copy.solution_json.clear();
        copy.details_json.clear();
    }

    Storage& storage = db.storage;
    // Held through the hook and the guard below. The mutex is not recursive, so neither of them
    // may call a method of this repository that locks it again.
    const std::unique_lock lock = LockDatabase(db_mutex);
    try {
        std::int32_t code = RepositoryPersistenceFailed;
        int new_id = -1;
        const bool committed = storage.transaction([&] {
            const std::optional<Night> night = storage.get_optional<Night>(copy.night_id);
            if (!night) {
                code = RepositoryNotFound;
                return false;
            }
            // A night of another camera is a mismatch even when it is closed.
            if (night->camera_id != copy.camera_id) {
                code = RepositoryMismatch;
                return false;
            }
            // Finalizing nights still accept candidates, so events queued before the end of the
            // night can finish; pending and closed nights do not.
            if (night->state != kNightCollecting && night->state != kNightFinalizing) {
                code = RepositoryWrongState;
                return false;
            }
            // A negative expected id or an empty expected fingerprint skips its own comparison.
            // Otherwise the candidate must have been solved against the same base that the night
            // was opened with.
            if ((expected_base_calibration_id >= 0 &&
                 expected_base_calibration_id != night->base_calibration_id) ||
                (!expected_root_fingerprint.empty() &&
                 expected_root_fingerprint != night->root_fingerprint)) {
                code = RepositoryMismatch;
                return false;
            }
            new_id = storage.insert(copy);
            // One of the two counters rises together with processed_count: from 5 processed, 2
            // qualified and 3 rejected, a qualified candidate leads to 6, 3 and 3.
            const std::int32_t qualified_count =
                qualified ? CountOneMore(night->qualified_count) : night->qualified_count;
            const std::int32_t rejected_count =
                qualified ? night->rejected_count : CountOneMore(night->rejected_count);
            storage.update_all(
                set(assign(&Night::processed_count, CountOneMore(night->processed_count)),
                    assign(&Night::qualified_count, qualified_count),
                    assign(&Night::rejected_count, rejected_count)),
                where(c(&Night::id) == copy.night_id));
            // Runs while the insert is still uncommitted. An exception from it leaves the
            // transaction and ends as RepositoryPersistenceFailed.
            if (after_insert_hook) after_insert_hook();
            // The guard decides last, after the insert: a reservation that
            // went stale while the event was evaluated stores nothing.
            bool approved = false;
            try {
                // A missing guard refuses just like one that returns false or throws, so a caller
                // without a condition must pass one that returns true, as SaveCandidate does.
                approved = guard && guard();
            } catch (...) {
                approved = false;
            }
            if (!approved) {
                code = RepositoryGuardRefused;
                return false;
            }
            code = RepositoryDone;
            return true;
        });
        if (committed) {
            result.code = RepositoryDone;
            result.candidate_id = new_id;
        } else {
            // The steps can all succeed and the commit still fail. The code then says Done
            // although nothing was stored, so it is replaced here.
            result.code = code == RepositoryDone ? RepositoryPersistenceFailed : code;
        }
    } catch (...) {
        result.code = RepositoryPersistenceFailed;
        result.candidate_id = -1;
    }
    return result;
}

// Unconditional form of SaveCandidateGuarded that reports failure by exception and returns the new
// row's id.
int EventRecalibrationRepository::SaveCandidate(const CameraAutoCalibrationCandidate& candidate,
                                                int expected_base_calibration_id,
                                                const std::string& expected_root_fingerprint) {
    const CandidateSaveResult result =
        SaveCandidateGuarded(candidate, expected_base_calibration_id, expected_root_fingerprint,
                             [] { return true; }, {});
    if (result.code == RepositoryDone) return result.candidate_id;
    // The range test relies on the numeric order of the result codes: those from
    // RepositoryInvalidRequest to RepositoryMismatch mean that the request no longer fits the
    // night and throw invalid_argument. A new code placed between them would be treated the same
    // way.
    if (result.code >= RepositoryInvalidRequest && result.code <= RepositoryMismatch)
        throw std::invalid_argument("candidate finalization token changed");
    throw std::runtime_error("candidate_persistence_failed");
}

// Returns a night's qualified candidates in the order of their events, with the id deciding equal
// times, so repeated calls over the same rows give the same sequence. A limit of 5000 is cut to
// 4097. Database errors reach the caller as exceptions.
std::vector<CameraAutoCalibrationCandidate> EventRecalibrationRepository::LoadQualifiedCandidates(
    int night_id, int limit) {
    if (limit <= 0) return {};
    const std::unique_lock lock = LockDatabase(db_mutex);
    return db.storage.get_all<Candidate>(
        where(c(&Candidate::night_id) == night_id &&
              c(&Candidate::status) == std::string(kCandidateQualified)),
        order_by(&Candidate::event_time), order_by(&Candidate::id),
        tw::orm::limit(std::min(limit, kQualifiedCandidateCap)));
}

// Lists the camera's candidates of both statuses, latest event first. The limit is used as given,
// without a cap, and database errors are thrown to the caller.
std::vector<CameraAutoCalibrationCandidate> EventRecalibrationRepository::LoadCandidatesForCamera(
    int camera_id, int limit) {
    if (camera_id < 0 || limit <= 0) return {};
    const std::unique_lock lock = LockDatabase(db_mutex);
    Storage& storage = db.storage;
    const std::optional<State> state = storage.get_optional<State>(camera_id);
    if (!state) return {};
    // Two queries instead of a join: the nights of the current incarnation,
    // then their candidates. Orphans and older incarnations stay out.
    const std::vector<int> nights = storage.select(
        c(&Night::id), where(c(&Night::camera_id) == camera_id &&
                             c(&Night::camera_incarnation_id) == state->incarnation_id));
    if (nights.empty()) return {};
    // The camera id is compared again on the candidate, so a row that names another camera than
    // its night does stays out.
    return storage.get_all<Candidate>(
        where(c(&Candidate::camera_id) == camera_id && in(c(&Candidate::night_id), nights)),
        order_by(&Candidate::event_time).desc(), order_by(&Candidate::id).desc(),
        tw::orm::limit(limit));
}

// Closes a collecting or finalizing night with a reason and no new calibration. The end time given
// here replaces the one set when finalizing began. A second call finds the night closed and
// returns RepositoryWrongState, leaving the first reason in place.
RepositoryOperationResult EventRecalibrationRepository::FinalizeWithoutUpdateDetailed(
    int night_id, const std::string& reason, double ended_at) {
    if (night_id < 0 || !IsFinitePositive(ended_at))
        return {RepositoryInvalidRequest, "invalid_finalize_without_update_request"};
    Storage& storage = db.storage;
    return RunDetailed(
        storage, db_mutex, "finalize_without_update_transaction_rolled_back",
        "finalize_without_update_persistence_failed", [&](RepositoryOperationResult& result) {
            const std::optional<Night> night = storage.get_optional<Night>(night_id);
            if (!night) {
                result = {RepositoryNotFound, "night_not_found"};
                return false;
            }
            // A "Pending" night is ended by CancelPending, with its calibration.
            if (night->state != kNightCollecting && night->state != kNightFinalizing) {
                result = {RepositoryWrongState, "night_not_open"};
                return false;
            }
            storage.update_all(
                set(assign(&Night::state, kNightFinalizedNoUpdate),
                    assign(&Night::final_reason, reason), assign(&Night::ended_at, ended_at)),
                where(c(&Night::id) == night_id));
            result = {RepositoryDone, ""};
            return true;
        });
}

bool EventRecalibrationRepository::FinalizeWithoutUpdate(int night_id, const std::string& reason,
                                                         double ended_at) {
    return FinalizeWithoutUpdateDetailed(night_id, reason, ended_at).code == RepositoryDone;
}

// Gives one spelling per file so that paths can be compared as text. Links and ".." are resolved
// for the part that exists, and the rest may be missing, which suits reports not written yet. With
// no links involved, "/data/a/../b/ev.jpg" becomes "/data/b/ev.jpg".
std::filesystem::path CanonicalReportPath(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    if (!error) return canonical.lexically_normal();
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // absolute() clears the error code when it succeeds, so this tests the second attempt and not
    // the first. The last resort tidies the text only, and a relative path then stays relative.
    return error ? path.lexically_normal() : absolute.lexically_normal();
}

// Used for the image path when a candidate is saved and again for the report's input and output
// paths, so both sides spell a file the same way.
std::string CanonicalReportPathString(const std::string& path) {
    return CanonicalReportPath(std::filesystem::path(path)).string();
}
