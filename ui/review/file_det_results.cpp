/*
 * Keeps the page's file list, the Latest list and the selection in step while results arrive, are
 * edited or are replaced. PrepareFileDetection or PrepareRedetection builds a request, and
 * WatchFileDetRun adds its bookkeeping to it; the callbacks they set fill the list and count files
 * under live_mtx, until EndFileDetRunWatch turns the outcome into a summary. For the table,
 * FinishedResults copies out the published meteors and BuildFileDetNavRows lays them out as rows.
 * The edits reset the poller, so that the classification rows are asked for again.
 */
#include "file_det_results.h"

#include <fmt/printf.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "ui/common/translations.h"

namespace fs = std::filesystem;

namespace {

using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

// The size is cast to int so that -1, which stands for no file, compares as negative and not as a
// huge unsigned number.
bool ValidIndex(const std::vector<FileDetEntry>& files, int index) {
    return index >= 0 && index < static_cast<int>(files.size());
}

// Compares pointers and reads no field, so it works on a meteor in any state. Every copy of the
// pointer goes; an absent one changes nothing.
void EraseFrom(MeteorList& list, const MeteorPtr& meteor) {
    std::erase(list, meteor);
}

bool Contains(const MeteorList& list, const MeteorPtr& meteor) {
    return std::find(list.begin(), list.end(), meteor) != list.end();
}

// Leaves playback and extras alone; callers that need those reset do it themselves.
void ClearSelection(MeteorListUIState& state) {
    state.selected.reset();
    state.current_row = -1;
    state.scroll_row = -1;
}

// A summary line naming files: `one` (with the name) for one file, `many`
// (with the count and the names) for more, the first ten names and then how
// many more; empty without a file.
std::string FilesLine(const std::vector<std::string>& names, const char* one, const char* many) {
    constexpr std::size_t kNamed = 10;
    if (names.empty()) return {};
    std::string listed;
    for (std::size_t i = 0; i < names.size() && i < kNamed; ++i)
        listed += (i == 0 ? "" : ", ") + names[i];
    // Twelve names give the first ten, then "and 2 more"; exactly ten give no such ending.
    if (names.size() > kNamed)
        listed += " " + fmt::sprintf(tr("and %zu more"), names.size() - kNamed);
    // `one` takes just the name, `many` the count and then the names, so a translation must keep
    // the placeholders in that order.
    if (names.size() == 1) return fmt::sprintf(tr(one), listed);
    return fmt::sprintf(tr(many), names.size(), listed);
}

}  // namespace

std::vector<FileDetEntry> FinishedResults(const std::vector<FileDetEntry>& entries,
                                          const MeteorList& published) {
    // Matching by address avoids reading any field of a meteor that the consumer may still be
    // writing.
    std::unordered_set<const Simd::Motion::Meteor*> finished;
    for (const auto& meteor : published) finished.insert(meteor.get());
    std::vector<FileDetEntry> copies;
    copies.reserve(entries.size());
    for (const FileDetEntry& entry : entries) {
        // An entry is copied even when none of its meteors is finished, so an index into the
        // copies is also an index into the original list.
        FileDetEntry& copy = copies.emplace_back(FileDetEntry{entry.path, entry.name, {}});
        for (const auto& meteor : entry.meteors)
            if (meteor && finished.count(meteor.get())) copy.meteors.push_back(meteor);
    }
    return copies;
}

std::vector<FileDetNavRow> BuildFileDetNavRows(const std::vector<FileDetEntry>& entries) {
    std::vector<FileDetNavRow> rows;
    for (std::size_t f = 0; f < entries.size(); ++f) {
        const auto file = static_cast<std::int32_t>(f);
        bool any = false;
        for (const auto& meteor : entries[f].meteors) {
            if (!meteor) continue;
            // The row number is the size before the push, hence the row's own position. Two
            // meteors in file 0 and none in file 1 give rows 0 and 1 for file 0, and row 2 without
            // a meteor for file 1.
            rows.push_back({file, static_cast<std::int32_t>(rows.size()), meteor, entries[f].name});
            any = true;
        }
        // A flag is used because a list holding just null pointers is not empty, yet its file
        // still needs the row that shows it without results.
        if (!any)
            rows.push_back(
                {file, static_cast<std::int32_t>(rows.size()), nullptr, entries[f].name});
    }
    return rows;
}

int FileDetKeyTarget(const std::vector<FileDetNavRow>& rows, int current_row,
                     const Simd::Motion::Meteor* selected, int selected_file, int move) {
    const int n = static_cast<int>(rows.size());
    int base = -1;
    // A current row left over from a longer table fails this check and falls through to the
    // selected meteor, then to the file.
    if (current_row >= 0 && current_row < n) {
        base = current_row;
    } else {
        for (int i = 0; i < n && base < 0; ++i)
            if (selected != nullptr && rows[static_cast<std::size_t>(i)].meteor.get() == selected)
                base = i;
        for (int i = 0; i < n && base < 0; ++i)
            if (rows[static_cast<std::size_t>(i)].file == selected_file) base = i;
        // With five rows and nothing to start from, Up starts at 5 and lands on row 4, the last;
        // Down starts at -1 and lands on row 0. An empty table gives -1 both ways.
        if (base < 0) base = move < 0 ? n : -1;
    }
    const int target = base + move;
    return target >= 0 && target < n ? target : -1;
}

FileExtrasPoller::Plan FileExtrasPoller::Prepare(
    bool dirty, const std::vector<std::int32_t>& saved_ids, std::size_t count,
    const std::unordered_map<std::int32_t, MeteorExtra>& extras, double now) {
    Plan plan;
    // A differing count shows that results came or went. Reset sets the remembered count to 0, so
    // any non-zero count then looks like a change.
    changed_ = dirty || count != last_count_;
    if (changed_) {
        // A change restores the full budget: 240 polls half a second apart, about two minutes of
        // waiting without progress.
        budget_ = count > 0 ? kBudget : 0;
        next_time_ = 0.0;
    }
    bool pending = false;
    for (const std::int32_t id : saved_ids) {
        const auto it = extras.find(id);
        const bool missing = it == extras.end() || it->second.yolo_label == YoloLabelNotClassified;
        pending = pending || missing;
        // After a change all saved ids are asked for, since known labels may be outdated too; a
        // timed poll asks just for those still lacking one.
        if (missing || changed_) plan.ids.push_back(id);
    }
    const bool timed = now >= next_time_;
    plan.query = changed_ || (pending && budget_ > 0 && timed);
    // Queries caused by a change are free. Only a poll made because the interval ran out spends
    // budget.
    plan.timed = plan.query && timed && !dirty && count == last_count_;
    if (plan.timed && !plan.ids.empty()) --budget_;
    return plan;
}

void FileExtrasPoller::Finish(const Plan& plan, std::size_t count,
                              const std::unordered_map<std::int32_t, MeteorExtra>& extras,
                              double now) {
    // Stored even when no query was made, or the same count would look like a change in the next
    // frame.
    last_count_ = count;
    if (!plan.query) return;
    std::size_t missing = 0;
    for (const std::int32_t id : plan.ids) {
        const auto it = extras.find(id);
        if (it == extras.end() || it->second.yolo_label == YoloLabelNotClassified) ++missing;
    }
    // Fewer missing rows than last time means the writer is still storing them, so the wait starts
    // over with a full budget. This compares with the previous answer and must come before
    // last_missing_ is overwritten.
    if (missing < last_missing_ && budget_ < kBudget) budget_ = kBudget;
    last_missing_ = missing;
    if (missing > 0 && budget_ > 0) next_time_ = now + kInterval;
    if (missing == 0) budget_ = 0;
}

void RemoveFileFromList(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                        std::mutex& live_mtx, int file) {
    if (!ValidIndex(page.files, file)) return;
    bool selected_left = false;
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        for (const auto& meteor : page.files[static_cast<std::size_t>(file)].meteors) {
            // Only a published meteor is finished, and only its id may be
            // read; Latest holds no other, so the meteor itself is what
            // leaves it.
            if (!meteor || !Contains(latest, meteor)) continue;
            state.extras.erase(meteor->id);
            EraseFrom(latest, meteor);
        }
        page.files.erase(page.files.begin() + file);
        // Looks through the remaining files, because the selection survives if one of them holds
        // the selected meteor.
        for (const FileDetEntry& entry : page.files)
            selected_left = selected_left || Contains(entry.meteors, state.selected);
    }
    if (state.selected && !selected_left) state.selected.reset();
    // Rows after the removed file move up, so a remembered row number would point at something
    // else.
    state.current_row = -1;
    state.scroll_row = -1;
    // Keeps the selection on the same file: with file 3 selected, removing file 1 makes it index
    // 2. Playback stops only when the selected file itself goes.
    if (file == page.sel_file_idx) {
        StopListPlayback(state);
        page.sel_file_idx = -1;
    } else if (file < page.sel_file_idx) {
        --page.sel_file_idx;
    }
    page.poller.Reset();
}

void ClearAllResults(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                     std::mutex& live_mtx) {
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        // The entries stay, so sel_file_idx remains valid and needs no reset here.
        for (FileDetEntry& entry : page.files) entry.meteors.clear();
        latest.clear();
    }
    StopListPlayback(state);
    ClearSelection(state);
    state.extras.clear();
    page.poller.Reset();
}

void ClearFileList(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                   std::mutex& live_mtx, std::vector<std::string>& paths) {
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        page.files.clear();
        latest.clear();
    }
    paths.clear();
    StopListPlayback(state);
    ClearSelection(state);
    state.extras.clear();
    page.poller.Reset();
    page.sel_file_idx = -1;
    // The summary describes files that are no longer listed, so it goes with them; ClearAllResults
    // keeps it.
    page.summary.reset();
}

void DeleteDetection(FileDetPageData& page, MeteorListUIState& state, MeteorList& latest,
                     std::mutex& live_mtx, int file, const MeteorPtr& meteor,
                     const MeteorRemover& remove) {
    // The event is deleted first and without live_mtx held, so slow work in `remove` does not
    // block the result callbacks. A failure returns before either list is touched.
    if (!meteor || !remove(meteor->id)) return;
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        if (ValidIndex(page.files, file))
            EraseFrom(page.files[static_cast<std::size_t>(file)].meteors, meteor);
        EraseFrom(latest, meteor);
    }
    if (state.selected == meteor) ClearSelection(state);
    state.extras.erase(meteor->id);
    page.poller.Reset();
}

FileDetRequest PrepareFileDetection(FileDetPageData& page, MeteorListUIState& state,
                                    MeteorList& latest, std::mutex& live_mtx,
                                    std::vector<std::string>& paths, FileDetRequest settings) {
    StopListPlayback(state);
    ClearSelection(state);
    state.extras.clear();
    page.poller.Reset();
    page.sel_file_idx = -1;

    std::error_code ec;
    std::vector<std::string> left_out;
    settings.files.clear();
    // Only a lone folder is walked. A folder among several paths is judged by its extension like
    // the rest.
    if (paths.size() == 1 && fs::is_directory(paths.front(), ec)) {
        settings.input_folder = paths.front();
        const std::string custom = FileDetCustomOutput(settings.custom_out, settings.outdir);
        settings.files = CollectVideoFiles(
            settings.input_folder, FileDetOutputRoots(settings.input_folder, custom), &left_out);
    } else {
        settings.input_folder.clear();
        for (const std::string& path : paths)
            (HasScannedExtension(path) ? settings.files : left_out).push_back(path);
    }
    paths.clear();
    settings.not_scanned.clear();
    for (const std::string& path : left_out)
        settings.not_scanned.push_back(fs::path(path).filename().string());
    // Kept for PrepareRedetection, which has just the page to learn the folder from; empty when
    // the files were chosen one by one.
    page.input_folder = settings.input_folder;

    // Built in the order of settings.files, because on_found reports a meteor by its index in that
    // list. Building before the lock keeps the locked part short.
    std::vector<FileDetEntry> entries;
    for (const std::string& path : settings.files)
        entries.push_back({path, fs::path(path).filename().string(), {}});
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        page.files = std::move(entries);
        latest.clear();
    }
    // The callback refers to `page` and `live_mtx`, so both must outlive the run. An index outside
    // the list, as after the list was emptied, is ignored.
    settings.on_found = [&page, &live_mtx](std::int32_t index, MeteorPtr meteor) {
        std::lock_guard<std::mutex> lock(live_mtx);
        if (index >= 0 && index < static_cast<std::int32_t>(page.files.size()))
            page.files[static_cast<std::size_t>(index)].meteors.push_back(std::move(meteor));
    };
    return settings;
}

FileDetRequest PrepareRedetection(FileDetPageData& page, MeteorListUIState& state,
                                  MeteorList& latest, std::mutex& live_mtx,
                                  const MeteorRemover& remove, FileDetRequest settings) {
    const int file = page.sel_file_idx;
    std::vector<MeteorPtr> earlier;
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        // Needs a selected file: with sel_file_idx at -1, at() throws before anything has been
        // deleted.
        FileDetEntry& entry = page.files.at(static_cast<std::size_t>(file));
        settings.files = {entry.path};
        // Collects only meteors found in Latest, since their ids are read below. The shared
        // pointers keep them alive once the entry is cleared.
        for (const auto& meteor : entry.meteors)
            if (meteor && Contains(latest, meteor)) earlier.push_back(meteor);
        entry.meteors.clear();
    }
    // The lock is taken anew for each meteor, so `remove` runs without it.
    for (const auto& meteor : earlier) {
        remove(meteor->id);
        {
            std::lock_guard<std::mutex> lock(live_mtx);
            EraseFrom(latest, meteor);
        }
        state.extras.erase(meteor->id);
    }
    ClearSelection(state);
    StopListPlayback(state);
    page.poller.Reset();

    settings.input_folder = page.input_folder;
    // The reported index is ignored: it counts within the one-file request, whereas the results
    // belong at `file` in the page's list.
    settings.on_found = [&page, &live_mtx, file](std::int32_t, MeteorPtr meteor) {
        std::lock_guard<std::mutex> lock(live_mtx);
        if (file < static_cast<int>(page.files.size()))
            page.files[static_cast<std::size_t>(file)].meteors.push_back(std::move(meteor));
    };
    return settings;
}

void WatchFileDetRun(FileDetPageData& page, FileDetRequest& request, std::mutex& live_mtx,
                     double now) {
    // Takes copies, so the summary does not depend on the request staying around. The request must
    // already hold its files, and on_reached must be set before the run starts.
    FileDetRunWatch& watch = page.watch;
    watch.active = true;
    watch.started = now;
    watch.custom_output = FileDetCustomOutput(request.custom_out, request.outdir);
    watch.input_folder = request.input_folder;
    watch.files = request.files;
    watch.not_scanned = request.not_scanned;
    watch.cancelled = false;
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        watch.reached = 0;
    }
    request.on_reached = [&page, &live_mtx](std::int32_t index) {
        std::lock_guard<std::mutex> lock(live_mtx);
        // The index starts at 0, so coming to index 2 means that three files were reached.
        page.watch.reached = static_cast<std::size_t>(index) + 1;
    };
    page.summary.reset();
}

FileDetRunSummary SummarizeFileDetRun(const FileDetRunWatch& watch,
                                      const std::vector<FileDetEntry>& results, double now) {
    FileDetRunSummary summary;
    // With five files and three reached, `files` is 3 and the names of the last two go into
    // not_reached. A file counts once the run comes to it, even if it was stopped there.
    summary.files = std::min(watch.reached, watch.files.size());
    summary.seconds = std::max(0.0, now - watch.started);
    summary.cancelled = watch.cancelled;
    summary.not_scanned = watch.not_scanned;
    for (std::size_t i = summary.files; i < watch.files.size(); ++i)
        summary.not_reached.push_back(fs::path(watch.files[i]).filename().string());
    // A file that gave no event made no folder: naming its folder would
    // offer to open one that is not there.
    for (const std::string& file : watch.files) {
        const bool gave_events =
            std::any_of(results.begin(), results.end(), [&](const FileDetEntry& entry) {
                return entry.path == file && !entry.meteors.empty();
            });
        if (!gave_events) continue;
        const std::string folder = FileDetOutputRoot(watch.custom_output, watch.input_folder, file);
        // A linear search keeps the folders distinct and in file order.
        if (std::find(summary.folders.begin(), summary.folders.end(), folder) ==
            summary.folders.end())
            summary.folders.push_back(folder);
    }
    // A re-detection watches one file of a longer list: only its results count.
    for (const FileDetEntry& entry : results)
        if (std::find(watch.files.begin(), watch.files.end(), entry.path) != watch.files.end())
            summary.events += entry.meteors.size();
    return summary;
}

bool EndFileDetRunWatch(FileDetPageData& page, bool running, bool cancelled, std::mutex& live_mtx,
                        double now) {
    if (!page.watch.active || running) return false;
    // Must be set before the summary is made, which copies it from the watch.
    page.watch.cancelled = cancelled;
    {
        std::lock_guard<std::mutex> lock(live_mtx);
        // Passes the whole list, including meteors not yet published; the summary only counts them
        // and reads none of their fields.
        page.summary = SummarizeFileDetRun(page.watch, page.files, now);
    }
    // Makes the next call return false, so a run is reported once.
    page.watch.active = false;
    return true;
}

std::string NotScannedLine(const std::vector<std::string>& names) {
    return FilesLine(names, "1 file not scanned: %s (only .avi, .mp4 and .wmv are scanned)",
                     "%zu files not scanned: %s (only .avi, .mp4 and .wmv are scanned)");
}

std::string NotReachedLine(const std::vector<std::string>& names) {
    return FilesLine(names, "1 file not scanned: %s (the detection was stopped before it)",
                     "%zu files not scanned: %s (the detection was stopped before them)");
}
