// The result side of the file-detection page without its drawing: the list
// of scanned files with the meteors found in each, the rows of the results
// table, the keyboard moves over them, the edits of the list (remove a file,
// clear the results or the list, delete one detection), the preparation of a
// run or a re-detection, and the polling of the classification rows that the
// event writer stores some time after a meteor was found.
//
// The file list is shared with the runs' result callbacks and guarded by the
// caller's `live_mtx` (passed in); the rest belongs to the GUI thread. The
// table shows only meteors the event consumer has finished with, that is
// meteors it has published in the Latest list, so that no field is read
// while the consumer still writes it. The page's edits keep the Latest list
// to what the page scans: a run, Clear All Results and Clear File List empty
// it, and removing a file or deleting a detection takes that file's or that
// detection's meteors out of it, so that during and after a file detection
// Latest shows the meteors found in the scanned videos (and the cameras'
// meteors saved since).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_det.h"
#include "meteor_list_logic.h"
#include "meteor_list_state.h"
#include "storage/meteor_rows.h"

// One file of the result list.
struct FileDetEntry {
    std::string path;
    std::string name;  // the file-name part, shown in the table
    FileDetMeteors meteors;
};

// One row of the results table: a file without results (no meteor) or one
// meteor of a file. It carries its file's name from the list it was built
// from, so that a row never shows another list's file.
struct FileDetNavRow {
    std::int32_t file = -1;
    std::int32_t row = -1;
    std::shared_ptr<Simd::Motion::Meteor> meteor;
    std::string name;
};

// The entries with only the meteors that `published` (the Latest list) holds;
// call under live_mtx.
std::vector<FileDetEntry> FinishedResults(const std::vector<FileDetEntry>& entries,
                                          const MeteorList& published);

std::vector<FileDetNavRow> BuildFileDetNavRows(const std::vector<FileDetEntry>& entries);

// The row an Up (move -1) or Down (+1) key goes to: from the current row,
// else the selected meteor's row, else the selected file's first row, else
// from beyond the end in the key's direction; -1 when that leaves the table.
int FileDetKeyTarget(const std::vector<FileDetNavRow>& rows, int current_row,
                     const Simd::Motion::Meteor* selected, int selected_file, int move);

// When the page asks the database for the classification rows of its
// results: right after a change, and then every half second while saved
// results lack one, for at most 240 polls without progress.
class FileExtrasPoller {
  public:
    static constexpr int kBudget = 240;
    static constexpr double kInterval = 0.5;  // seconds

    struct Plan {
        bool query = false;
        bool timed = false;  // a poll that spends budget
        std::vector<std::int32_t> ids;
    };

    // `saved_ids` are the ids of the results already saved (id >= 0), `count`
    // the number of results, `dirty` whether a re-classification just ended.
    Plan Prepare(bool dirty, const std::vector<std::int32_t>& saved_ids, std::size_t count,
                 const std::unordered_map<std::int32_t, MeteorExtra>& extras, double now);
    // After the query (or without one): books the answer now in `extras`.
    void Finish(const Plan& plan, std::size_t count,
                const std::unordered_map<std::int32_t, MeteorExtra>& extras, double now);
    // Makes the next frame query everything again.
    void Reset() { last_count_ = 0; }

    int Budget() const { return budget_; }
    double NextTime() const { return next_time_; }

  private:
    std::size_t last_count_ = 0;
    int budget_ = 0;
    double next_time_ = 0.0;
    std::size_t last_missing_ = 0;
    bool changed_ = false;
};

// A run the page waits for, with what its summary needs besides the results.
struct FileDetRunWatch {
    bool active = false;
    double started = 0.0;            // GUI clock, seconds
    std::string custom_output;       // FileDetCustomOutput of the request
    std::string input_folder;        // of the request
    std::vector<std::string> files;  // the request's files
    std::vector<std::string> not_scanned;
    bool cancelled = false;
    // How many of `files` the run came to (they come in order); under the
    // page's live_mtx, since the run's thread counts them.
    std::size_t reached = 0;
};

// What the page says once a run has ended: the events found in how many
// files (those the run came to), in how long, whether it was stopped, the
// folders the events were written to (distinct, in file order; none when
// nothing was found), the files that were left out and those the run did
// not come to.
struct FileDetRunSummary {
    std::size_t files = 0;
    std::size_t events = 0;
    double seconds = 0.0;
    bool cancelled = false;
    std::vector<std::string> folders;
    std::vector<std::string> not_scanned;  // file names, as the request gave them
    std::vector<std::string> not_reached;  // file names; the run was stopped first
};

// The summary's line on the files left out for their extension, translated:
// "1 file not scanned: a.MP4 (only .avi, .mp4 and .wmv are scanned)"; the
// first ten names, then how many more; empty when none was left out.
std::string NotScannedLine(const std::vector<std::string>& names);
// The same for the files a stopped run did not come to: "1 file not
// scanned: c.mp4 (the detection was stopped before it)".
std::string NotReachedLine(const std::vector<std::string>& names);

// The page's shared statics besides the list state.
struct FileDetPageData {
    std::vector<FileDetEntry> files;  // under live_mtx
    int sel_file_idx = -1;
    std::string input_folder;  // of the last run, for its re-detections
    FileExtrasPoller poller;
    FileDetRunWatch watch;
    std::optional<FileDetRunSummary> summary;  // of the last run that ended
};

// Starts waiting for the run of `request`, begun at GUI time `now`; the last
// summary goes. Sets the request's `on_reached` to count the files the run
// comes to (under `live_mtx`).
void WatchFileDetRun(FileDetPageData& page, FileDetRequest& request, std::mutex& live_mtx,
                     double now);
// The summary of the watched run at its end (`now`): the events of its files
// in `results` (a file's row counts once per found meteor); call under
// live_mtx.
FileDetRunSummary SummarizeFileDetRun(const FileDetRunWatch& watch,
                                      const std::vector<FileDetEntry>& results, double now);
// Once the watched run is no longer `running`, makes its summary (under
// live_mtx for the results; `cancelled`: the run's cancel flag) and stops
// watching; true in that frame.
bool EndFileDetRunWatch(FileDetPageData& page, bool running, bool cancelled, std::mutex& live_mtx,
                        double now);

// The edits of the result list. `latest` is the Latest list, `live_mtx`
// guards both lists. Removing a file or clearing the list changes the list's
// shape, which the page does only between frames (the table's rows index it).
// Removing a file takes its meteors out of Latest too; their events stay.
void RemoveFileFromList(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                        std::mutex& live_mtx, int file);
// Empties every file's results and the Latest list; the files stay listed.
void ClearAllResults(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                     std::mutex& live_mtx);
// Empties the file list, the queue and the Latest list.
void ClearFileList(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                   std::mutex& live_mtx, std::vector<std::string>& paths);
// Deletes one detection's event through `remove`; when that fails the
// detection stays listed. `meteor` is a finished meteor of the table.
void DeleteDetection(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                     std::mutex& live_mtx, int file,
                     const std::shared_ptr<Simd::Motion::Meteor>& meteor,
                     const MeteorRemover& remove);

// Prepares a run over the queued paths (one folder is walked here): resets
// the selection and playback, fills the file list, empties the queue and the
// Latest list, and returns the request whose results land in the list. Only
// files with an accepted extension are scanned, whether chosen one by one or
// found in the folder; the request names the others. Replaces the list:
// between frames.
FileDetRequest PrepareFileDetection(FileDetPageData& page, MeteorListUIState& state,
                                    MeteorList& latest, std::mutex& live_mtx,
                                    std::vector<std::string>& paths, FileDetRequest settings);
// Prepares the re-detection of the selected file: deletes its earlier
// events, keeps the file list and returns a one-file request whose results
// join that file's emptied list as they are found.
FileDetRequest PrepareRedetection(FileDetPageData& page, MeteorListUIState& state,
                                  MeteorList& latest, std::mutex& live_mtx,
                                  const MeteorRemover& remove, FileDetRequest settings);
