// The state of one meteor list view: preview texture and playback, the
// selected meteor, current and scroll-target rows, the ticked ids, the cache
// of classification rows, the batch re-classification's flags and task, and
// the radiant popup's filters, view and snapshot. The Latest, History and
// File Detect pages keep one each for the life of the program. Everything is
// used on the GUI thread except the four atomics, which the batch task
// writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/gui_video_reader.h"
#include "app/page_query.h"
#include "detector/meteor.h"
#include "radiant_view.h"
#include "reclassification.h"
#include "storage/meteor_rows.h"

struct MeteorListUIState {
    using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;
    using Extras = std::unordered_map<std::int32_t, MeteorExtra>;

    MeteorListUIState() = default;
    MeteorListUIState(const MeteorListUIState&) = delete;
    MeteorListUIState& operator=(const MeteorListUIState&) = delete;
    // Waits for a batch task that still runs.
    ~MeteorListUIState();

    unsigned int preview_tex = 0;  // GL texture name; 0 = none yet
    int preview_w = 0;             // size of the image in preview_tex; 0 = nothing to show
    int preview_h = 0;
    MeteorPtr selected;   // shown in the preview
    int scroll_row = -1;  // scrolled to at the next full draw
    GuiVideoReader player;
    bool playing = false;
    double play_fps = 25.0;
    double last_frame_time = 0.0;                   // GUI seconds of the last frame shown
    bool step_request = false;                      // show one more frame at the next draw
    std::unordered_set<std::int64_t> selected_ids;  // the ticked meteors
    int current_row = -1;
    Extras extras;                        // classification rows by meteor id
    std::size_t list_fingerprint = 0;     // of the list when extras was last asked for
    tw::PageQuery<Extras> extras_reload;  // the whole list's rows, replacing extras
    tw::PageQuery<Extras> extra_lookup;   // one meteor's row, joining extras
    std::int32_t extra_lookup_id = -1;    // the meteor whose row was asked for last
    std::atomic<float> yolo_progress{1.0f};
    std::atomic<bool> yolo_cancel{false};
    std::atomic<bool> yolo_running{false};
    std::atomic<bool> extras_dirty{false};
    std::future<void> yolo_future;
    bool yolo_selected_request = false;
    bool radiant_open_request = false;
    bool radiant_show_associated = true;
    bool radiant_show_sporadic = true;
    bool radiant_show_shower_points = true;
    float radiant_zoom = 1.0f;
    std::pair<float, float> radiant_pan{0.0f, 0.0f};
    std::vector<RadiantRenderMeteor> radiant_meteors;
    // Counts the snapshots taken, so that the crossing cache knows a new one.
    std::uint64_t radiant_snapshot = 0;
    RadiantCrossingCache radiant_cache;

    ReclassificationFlags Flags() {
        return {&yolo_progress, &yolo_cancel, &yolo_running, &extras_dirty};
    }
    // A batch task is still working (its future is not ready).
    bool BatchRunning() const;
    // Asks a running batch to stop and waits until it has.
    void CancelAndWaitBatch();
};
