// The left column of the Cameras stage: the heading with an add button, one
// row per runtime camera with the number of meteors it saved since local
// midnight, and a context menu per row (pause or resume, settings, delete).
// It owns the selection g_cur_cam (app/shell_globals.h).
//
// Threading: GUI thread only. The counts are one database query per camera
// (under db_mtx, one lock per camera) at most every kSidebarRefreshSeconds,
// asked on the page-query worker (app/page_query.h); the rows read only the
// map of the last answer, which the next answer replaces. A failing query
// leaves that camera at 0 silently; without a database the counts are not
// refreshed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/page_query.h"

class DataBase;

// Seconds between two refreshes of the counts.
inline constexpr double kSidebarRefreshSeconds = 30.0;

struct SidebarCounts {
    std::map<int, int> today_counts;          // camera id -> meteors since local midnight
    double last_refresh = -60.0;              // GUI clock seconds; the first frame refreshes
    tw::PageQuery<std::map<int, int>> asked;  // the counts on their way
};

// The local midnight that begins the day of `now` (Unix seconds), letting
// the C library decide about daylight-saving time; false when the local
// time cannot be had.
bool LocalMidnight(std::int64_t now, std::int64_t* midnight);

// The meteors of each camera id from local midnight to `now`, each counted
// under `database_mutex`; a camera whose count fails is left out, and all
// are when local midnight cannot be had. A question of the page-query
// worker.
std::map<int, int> CountTodayMeteors(std::int64_t now, const std::vector<int>& camera_ids,
                                     DataBase& database, std::mutex& database_mutex);

// Takes the counts that arrived into today_counts; true then.
bool CollectTodayCounts(SidebarCounts& counts);

// Collects arrived counts, then asks for new ones when more than
// kSidebarRefreshSeconds passed since the last refresh (GUI clock `gui_now`)
// and `database` is not null. True when it asked. `database_mutex` must
// outlive the answer.
bool RefreshTodayCounts(SidebarCounts& counts, double gui_now, std::int64_t now,
                        const std::vector<int>& camera_ids, std::shared_ptr<DataBase> database,
                        std::mutex& database_mutex);

// Draws the sidebar; sets `add`, `edit` or `del` when the user asks for it
// (never clears them). Choosing a row's settings or delete item selects that
// row's camera first.
void drawCamSidebar(bool& add, bool& edit, bool& del);
