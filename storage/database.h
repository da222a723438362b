// The database of the program: the one object that opens the file and every
// query and write the other subsystems make on it. The failure contract of each
// operation stands beside its declaration.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calibration_rows.h"
#include "config/cam_cfg.h"
#include "config/config.h"
#include "detector/meteor.h"
#include "meteor_rows.h"
#include "recalibration_rows.h"
#include "storage_schema.h"

// Whether `error` is SQLite's "database or disk is full".
bool IsOutOfSpace(const std::exception& error);

// The program's one handle on its database file. Constructing it opens (or
// creates) the file, brings it to the current schema and finishes any
// interrupted column repair; it then keeps its connection until destroyed.
//
// DataBase takes no lock: every caller holds db_mtx for the whole call.
// Unless noted, storage errors leave an operation as std::system_error.
class DataBase {
  public:
    using Meteor = Simd::Motion::Meteor;
    // Bucket start (Unix seconds) and the number of meteors in it.
    using BucketCount = std::pair<std::int64_t, std::int64_t>;

    // When opening runs SQLite's quick check over the whole file, which reads
    // every page (seconds for years of meteors).
    enum class IntegrityCheck {
        kAfterUncleanClose,  // only when the last run that opened the file did not close it
        kAlways,
    };

    // Throws when the file cannot be opened or brought to the schema; a file
    // this process may only read ("database file is read-only: <path>"), one
    // whose pages fail the quick check when it runs ("database integrity
    // check failed: <first finding>") and one whose tables cannot be brought
    // to the schema ("table \"<name>\" cannot be brought to the current
    // schema: <SQLite message>") are refused before anything is written. The
    // file stays marked as open (PRAGMA user_version 1) until the object is
    // destroyed, so that the next start knows whether this run closed it; the
    // indexes the pages need are built when missing. A disk without room for
    // those two (IsOutOfSpace) does not stop the opening: it is logged as a
    // warning, and they wait for MarkOpen.
    explicit DataBase(const std::string& path,
                      IntegrityCheck check = IntegrityCheck::kAfterUncleanClose);
    // Marks the file closed; a failure is logged (the next start then checks
    // the whole file).
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // How long a statement waits for another connection's lock before it
    // fails with "database is locked".
    static constexpr int kBusyTimeoutMs = 5000;

    // The storage of the twelve tables; other subsystems use it directly.
    tw::orm::Storage storage;

    // Whether this run's open mark is written: false while a full disk keeps
    // opening's marks waiting.
    bool MarkedOpen() const { return !marks_waiting_; }
    // Builds the indexes the file lacks and writes the open mark: a real
    // write to the file, so it also tells whether the file can be written
    // again. Throws std::exception on failure (a std::system_error for which
    // IsOutOfSpace holds while the disk stays full).
    void MarkOpen();

    // Configuration --------------------------------------------------------
    // Loads the first config and station rows (when present) and all cameras
    // into the record; false on a storage error, with what was copied before
    // it kept.
    bool LoadConfig(Config& config);
    // Normalises the record (its cameras too) and writes the config row:
    // an update for id >= 0, otherwise an insert whose id is stored back.
    void UpdateCfg(Config& config);
    void UpdateStation(StationCfg& station);
    // Normalises the record, inserts it and stores the new id into it.
    void AddCamera(CamCfg& camera);
    // Updates the row from a normalised copy; the record stays as it is.
    void UpdateCamera(const CamCfg& camera);

    // Meteors --------------------------------------------------------------
    // Windows are Unix seconds. GetMeteors, CountMeteors and
    // CountMeteorsByCam include `to`; the others stop before it.
    std::vector<std::shared_ptr<Meteor>> GetMeteors(std::int64_t from, std::int64_t to,
                                                    std::int32_t page, std::int32_t pageSize);
    // GetMeteors with every thumbnail left empty and unread: for lists that
    // never show one (a busy day's thumbnails weigh some 170 MB).
    std::vector<std::shared_ptr<Meteor>> GetMeteorsWithoutThumbnail(std::int64_t from,
                                                                    std::int64_t to,
                                                                    std::int32_t page,
                                                                    std::int32_t pageSize);
    std::vector<RadiantTrackRecord> GetRadiantTracks(std::int64_t from, std::int64_t to);
    std::vector<MeteorShowerCount> CountMeteorShowers(std::int64_t from, std::int64_t to);
    std::int64_t CountMeteors(std::int64_t from, std::int64_t to);
    std::int64_t CountMeteorsByCam(std::int64_t from, std::int64_t to, std::int32_t camid);
    std::vector<BucketCount> CountDailyMeteors(std::int64_t from, std::int64_t to);
    std::vector<BucketCount> CountHourlyMeteors(std::int64_t from, std::int64_t to);
    // Given an event's row, the folders whose trees may hold its files.
    using EventFolders = std::function<std::vector<std::string>(const Meteor&)>;
    // Removes the event's files, then its rows, and gives true. A row's paths
    // are outside input (a database can be edited or come from elsewhere), so
    // a file is removed only when it is a regular file lying, links resolved,
    // inside one of the folders `folders` gives for the row (relative ones
    // taken from the working folder, empty ones ignored); every other
    // existing file is left in place and logged as a warning naming it.
    // Without `folders` no file is removed. False (nothing logged) on any
    // error: the files removed before it stay removed, and an error in the
    // file steps keeps both rows.
    bool DelMeteor(std::int32_t id, const EventFolders& folders = {});
    // Whether the meteor's row is stored; throws on a storage error. Tells a
    // DelMeteor that failed from one whose meteor was already gone.
    bool HasMeteor(std::int32_t id);
    // The bytes of the event image or clip; empty on any error.
    std::string GetFullImg(std::int32_t id);
    std::string GetVideo(std::int32_t id);
    // Replaces the row of the extra's meteor; false (logged) on failure.
    bool UpsertMeteorExtra(const MeteorExtra& extra);
    std::unordered_map<std::int32_t, MeteorExtra> GetMeteorExtras(
        const std::vector<std::int32_t>& ids);
    std::int64_t CountMeteorExtras();
    // The highest id, or -1 for an empty table or on failure. A failure is
    // logged; one that repeats (a damaged table asked on every pass of a
    // loop) is logged as a count now and then, and its end once.
    std::int32_t MaxMeteorId();
    std::int32_t MaxMeteorExtraId();

    // Calibrations ---------------------------------------------------------
    // A camera's calibrations, newest (highest id) first.
    std::vector<CameraCalibration> GetCalibrations(std::int32_t cameraId);
    // Throws std::system_error "Not found" when the row does not exist.
    CameraCalibration GetCalibrationById(std::int32_t id);
    std::vector<CameraCalibrationStar> GetCalibrationStars(std::int32_t calibrationId);
    std::vector<CameraCalibrationMatch> GetCalibrationMatches(std::int32_t calibrationId);
    // Replace the calibration's stars or matches in one transaction (new
    // ids); on failure the old rows stay and the error is rethrown.
    void SaveCalibrationStars(std::int32_t calibrationId,
                              const std::vector<CameraCalibrationStar>& stars);
    void SaveCalibrationMatches(std::int32_t calibrationId,
                                const std::vector<CameraCalibrationMatch>& matches);
    // Deletes the matches, stars and row in one transaction; a failure is
    // logged and changes nothing.
    void DeleteCalibration(std::int32_t id);

  private:
    bool marks_waiting_ = false;
};

// True for a storage error that passes by itself, so that the same write
// succeeds later: another connection holds the database ("database is
// locked", SQLite's busy and locked results) or there is no room for it
// ("database or disk is full"). False for every other error.
bool IsTransientStorageError(const std::exception& error);
