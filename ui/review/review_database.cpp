/*
 * Wraps each database operation in RunDatabaseCall, whose result tells whether the call succeeded;
 * where the database signals failure by returning false, the lambda throws so that the failure is
 * reported with a message. The statistics readers cut their window with StatisticsSlices, make one
 * call per slice and join the parts. A failure in one slice discards the whole result, so a caller
 * does not get totals for half a window.
 */
#include "review_database.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>

#include "app/database_error.h"
#include "app/shell_globals.h"
#include "pipeline/event_output/event_output_location.h"
#include "storage/database.h"

bool RemoveMeteorEvent(std::int32_t id) {
    if (!db) return true;
    // Where events are saved, copied before db_mtx is taken: DelMeteor
    // removes a file only inside the folders these give for the event's row.
    Config places;
    {
        // Only these three settings are copied, and the lock ends with this block, before the
        // storage entries are read. The rest of `places` keeps its defaults, so a folder rule that
        // came to depend on another setting would need it copied here too.
        std::lock_guard lock(cfg_mtx);
        places.data = cfg.data;
        places.storage_layout = cfg.storage_layout;
        places.storage_subdir_format = cfg.storage_subdir_format;
    }
    const std::unordered_map<int, CamStorageCfg> entries = StorageEntries();
    // Works out the folders from the stored row's camera and time, so the caller needs to know
    // only the id. It refers to the local copies above and must not outlive this function.
    const DataBase::EventFolders folders = [&](const DataBase::Meteor& row) {
        return EventOutputFolders(row.camid, row.eventTime, places, entries);
    };
    return RunDatabaseCall("DelMeteor", [id, &folders] {
        // DelMeteor gives no reason of its own: the row could not be read,
        // or a file or row could not be removed. A meteor whose row is gone
        // is deleted, whoever deleted it.
        if (!db->DelMeteor(id, folders) && db->HasMeteor(id))
            throw std::runtime_error("meteor " + std::to_string(id) + " could not be deleted");
    });
}

// The caller gets no result: a failure is seen only through the reported error.
void StoreMeteorExtra(const MeteorExtra& row) {
    if (!db) return;
    RunDatabaseCall("UpsertMeteorExtra", [&row] {
        if (!db->UpsertMeteorExtra(row))
            throw std::runtime_error("classification of meteor " + std::to_string(row.meteor_id) +
                                     " could not be stored");
    });
}

std::unordered_map<std::int32_t, MeteorExtra> FetchMeteorExtras(
    const std::vector<std::int32_t>& ids) {
    std::unordered_map<std::int32_t, MeteorExtra> extras;
    // With no ids no call is made, so an earlier database error is left standing.
    if (!db || ids.empty()) return extras;
    if (!RunDatabaseCall("GetMeteorExtras", [&] { extras = db->GetMeteorExtras(ids); }))
        extras.clear();
    return extras;
}

// The limit goes to the query, before events on the window's end are dropped. Those are not
// replaced, so the list can come out shorter than `limit` even when more meteors exist.
std::vector<std::shared_ptr<Simd::Motion::Meteor>> FetchWindowMeteors(const TimeWindow& window,
                                                                      std::int32_t limit) {
    std::vector<std::shared_ptr<Simd::Motion::Meteor>> meteors;
    if (!db || !RunDatabaseCall("GetMeteors", [&] {
            meteors = db->GetMeteorsWithoutThumbnail(window.begin, window.end, 1, limit);
        }))
        return {};
    // The query includes its end, which belongs to the next window.
    std::erase_if(meteors, [&window](const auto& m) { return !window.Holds(m->eventTime); });
    return meteors;
}

// With slices of 2,592,000 seconds, a window from 1,000,000 to 6,000,000 gives 1,000,000 to
// 2,592,000, then up to 5,184,000, then up to 6,000,000. Only the first and last can be shorter
// than a full slice.
std::vector<TimeWindow> StatisticsSlices(const TimeWindow& window) {
    std::vector<TimeWindow> slices;
    for (std::int64_t begin = window.begin; begin < window.end;) {
        // The first multiple of the slice length above `begin`.
        std::int64_t boundary = begin / kStatisticsSliceSeconds * kStatisticsSliceSeconds;
        // Division rounds towards zero, so a `begin` of 0 or more yields a multiple at or below it
        // and needs this step. For a negative one such as -1 the result, 0, is already above. The
        // boundary must end up greater than `begin`, or the loop would not advance.
        if (boundary <= begin) boundary += kStatisticsSliceSeconds;
        const std::int64_t end = std::min(boundary, window.end);
        slices.push_back({begin, end});
        begin = end;
    }
    return slices;
}

bool FetchBucketCounts(const TimeWindow& window, bool hourly,
                       std::vector<std::pair<std::int64_t, std::int64_t>>& counts) {
    counts.clear();
    if (!db) return false;
    // The lock is free between slices, so a meteor saved meanwhile may be counted in a later
    // slice: the result is not one snapshot of the database.
    for (const TimeWindow& slice : StatisticsSlices(window)) {
        std::vector<DataBase::BucketCount> part;
        if (!RunDatabaseCall("CountMeteors", [&] {
                part = hourly ? db->CountHourlyMeteors(slice.begin, slice.end)
                              : db->CountDailyMeteors(slice.begin, slice.end);
            })) {
            counts.clear();
            return false;
        }
        // No bucket spans two slices and the slices ascend, so appending keeps the order and needs
        // no summing.
        counts.insert(counts.end(), part.begin(), part.end());
    }
    return true;
}

bool FetchRadiantTracks(const TimeWindow& window, std::vector<RadiantTrackRecord>& tracks) {
    tracks.clear();
    if (!db) return false;
    for (const TimeWindow& slice : StatisticsSlices(window)) {
        std::vector<RadiantTrackRecord> part;
        if (!RunDatabaseCall("GetRadiantTracks",
                             [&] { part = db->GetRadiantTracks(slice.begin, slice.end); })) {
            tracks.clear();
            return false;
        }
        // The slices follow each other in time, so appending them keeps the tracks in time order.
        // The records are moved because `part` is discarded afterwards.
        tracks.insert(tracks.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
    }
    return true;
}

bool FetchShowerCounts(const TimeWindow& window, std::vector<MeteorShowerCount>& groups) {
    groups.clear();
    if (!db) return false;
    // Unlike a time bucket, a shower can occur in several slices, so counts are added by state,
    // number and code together: 5 in one slice and 7 in the next make one group of 12. `groups`
    // stays empty until all slices are read, so a failure needs no clearing.
    std::map<std::tuple<std::int32_t, std::int32_t, std::string>, std::uint64_t> summed;
    for (const TimeWindow& slice : StatisticsSlices(window)) {
        std::vector<MeteorShowerCount> part;
        if (!RunDatabaseCall("CountMeteorShowers",
                             [&] { part = db->CountMeteorShowers(slice.begin, slice.end); }))
            return false;
        for (const MeteorShowerCount& group : part)
            summed[{group.showerState, group.showerIauNo, group.showerCode}] += group.count;
    }
    for (const auto& [key, count] : summed)
        groups.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
    // The map yields its groups in key order, which is not the order the pages expect.
    std::sort(groups.begin(), groups.end(), ShowerGroupBefore);
    return true;
}
