// The review pages' calls on the program's database: each takes db_mtx for
// the call alone, clears db_last_error after a success, and reports a
// failure through SetDbError (after releasing the lock) under the name the
// pages use. Without a database they do nothing and report nothing. Any
// thread; never throws for a database failure.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "detector/meteor.h"
#include "statistics.h"
#include "storage/meteor_rows.h"

// The most meteors the History list shows of one day.
inline constexpr std::int32_t kHistoryDayLimit = 10000;

// Deletes a saved event's files and rows ("DelMeteor"). Only files inside
// the folders events are saved to (the data folder, the cameras' output
// roots, the event's own folder by the layout) are removed; others are left
// and logged. True when deleted or without a database; false when the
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
