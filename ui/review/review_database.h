// The review pages' calls on the program's database: each takes db_mtx for
// the call alone, clears db_last_error after a success, and reports a
// failure through SetDbError (after releasing the lock) under the name the
// pages use. Without a database they do nothing and report nothing. Any
// thread; never throws for a database failure.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detector/meteor.h"
#include "statistics.h"
#include "storage/meteor_rows.h"

// The most meteors the History list shows of one day.
inline constexpr std::int32_t kHistoryDayLimit = 10000;

// Deletes a saved event's files and rows ("DelMeteor"). Only files inside
// the folders events are saved to (the data folder, the cameras' output
// roots, the event's own folder by the layout) are removed; others are left
// and logged. True when deleted, when its row was already gone (deleted on
// another page: nothing to report) or without a database; false when the
// deletion failed, which is reported, so the caller keeps listing the
// meteor. Takes cfg_mtx and storage_mtx briefly before db_mtx.
bool RemoveMeteorEvent(std::int32_t id);

// Replaces the meteor's classification row ("UpsertMeteorExtra").
void StoreMeteorExtra(const MeteorExtra& row);

// The classification rows of the meteors that have one ("GetMeteorExtras");
// empty without a database or after a failure.
std::unordered_map<std::int32_t, MeteorExtra> FetchMeteorExtras(
    const std::vector<std::int32_t>& ids);

// The meteors of the window, oldest first, at most `limit` of them, without
// their thumbnails, which no list shows ("GetMeteors"); empty without a
// database or after a failure.
std::vector<std::shared_ptr<Simd::Motion::Meteor>> FetchWindowMeteors(const TimeWindow& window,
                                                                      std::int32_t limit);

// The statistics over a window are read in slices of at most 30 UTC days,
// each its own database call: a year over a large database then never holds
// db_mtx for long at a time, and the event consumer waits at most one
// slice. The slices start at multiples of 30 days since the epoch, so no
// day or hour bucket is cut; an empty window has none.
inline constexpr std::int64_t kStatisticsSliceSeconds = 30 * kSecondsPerDay;
std::vector<TimeWindow> StatisticsSlices(const TimeWindow& window);

// Meteors per whole UTC hour or day of the window, ascending
// ("CountMeteors"). False, with nothing, after a failure or without a
// database.
bool FetchBucketCounts(const TimeWindow& window, bool hourly,
                       std::vector<std::pair<std::int64_t, std::int64_t>>& counts);
// The radiant tracks of the window in time order ("GetRadiantTracks").
// False, with nothing, after a failure or without a database.
bool FetchRadiantTracks(const TimeWindow& window, std::vector<RadiantTrackRecord>& tracks);
// The shower groups of the window, summed over its slices, in the order of
// ShowerGroupBefore ("CountMeteorShowers"). False, with nothing, after a
// failure or without a database.
bool FetchShowerCounts(const TimeWindow& window, std::vector<MeteorShowerCount>& groups);
