// The parts of the meteor list view that need no window: the list's
// fingerprint, moving the current row, the navigation keys, the deletions
// with their bookkeeping, and the texts of a table row. The functions work
// on a list state (GUI thread) and take the preview loader as a callable
// that makes the given row current, as loadMeteorPreviewImage does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "meteor_list_state.h"

using MeteorList = std::vector<std::shared_ptr<Simd::Motion::Meteor>>;
// Loads a meteor into the preview and makes `row` (-1: unknown) the current row.
using MeteorLoader = std::function<void(const MeteorList::value_type& meteor, int row)>;
// Deletes a saved event's files and rows; false (already reported) when that
// failed and the meteor must stay listed.
using MeteorRemover = std::function<bool(std::int32_t id)>;

// Reads the classification rows of the given meteors; a question on the
// page-query worker, so it reports its own failures (FetchMeteorExtras).
using ExtrasFetcher =
    std::function<MeteorListUIState::Extras(const std::vector<std::int32_t>& ids)>;

// Keeps the classification cache in step with the list without waiting on
// the database: takes the rows that arrived (a reload replaces the cache, a
// single meteor's row joins it), then, when the list's fingerprint changed
// or a batch ended (extras_dirty), asks for the rows of every meteor of the
// list. The cache keeps its rows until the reload's answer replaces them.
void RefreshListExtras(MeteorListUIState& state, const MeteorList& list,
                       const ExtrasFetcher& fetch);
// Asks for the row of a saved meteor (id >= 0) that the cache lacks, once
// per meteor: a meteor without a row is not asked for again until another
// one was.
void AskMissingExtra(MeteorListUIState& state, std::int32_t id, const ExtrasFetcher& fetch);

// 0 for an empty list; else a hash of the size and the first and last ids
// (an empty entry counts as id -1), so the classification cache is reloaded
// only when the list visibly changed.
std::size_t MeteorListFingerprint(const MeteorList& list);

// The row EnsureCurrentRow loads: -1 when the list is empty or the current
// row holds a meteor, else the first row that holds one (-1 without).
int EnsureCurrentRowTarget(const MeteorList& list, int current_row);
// The row StepCurrentRow loads: the next (step > 0) or previous row holding
// a meteor from the current row, or from before the first / after the last
// row without a valid current row; -1 when there is none.
int StepCurrentRowTarget(const MeteorList& list, int current_row, int step);

void EnsureCurrentRow(MeteorListUIState& state, const MeteorList& list, const MeteorLoader& load);
void StepCurrentRow(MeteorListUIState& state, const MeteorList& list, int step,
                    const MeteorLoader& load);

// The keys of the list, in the order they are tested.
enum class MeteorListKey {
    kShiftUp,    // previous row, ticked
    kShiftDown,  // next row, ticked
    kSpace,      // toggles the current row's tick
    kUp,
    kDown,
    kLeft,   // unticks the current row and moves on
    kRight,  // ticks the current row and moves on
};
void ApplyMeteorListKey(MeteorListUIState& state, const MeteorList& list, MeteorListKey key,
                        const MeteorLoader& load);

// Drops ticked ids that no meteor of the list carries.
void PruneSelectedIds(MeteorListUIState& state, const MeteorList& list);

// Clears playback: not playing, no step pending, reader closed.
void StopListPlayback(MeteorListUIState& state);

// Forgets a selected meteor that is no longer in the list (its event was
// deleted on another page, or the list moved on without it): no selection,
// no current row, playback stopped and an empty preview, so that nothing on
// the page shows or acts on a meteor the list does not hold. True when the
// selection went.
bool DropStaleSelection(MeteorListUIState& state, const MeteorList& list);

// A list read again (the same day once more) takes the place of `list`; a
// selected meteor that the new reading still holds, by id, stays selected as
// the reading's entry and at its row, so that the page keeps the user's place
// (DropStaleSelection goes by the entry itself, and would forget it).
void TakeListReading(MeteorListUIState& state, MeteorList& list, MeteorList reading);

// Whether a page drawn in frame `frame` begins a showing of its own: the main
// window draws the page of its stage in every frame, so a page drawn in the
// frame after one that drew it is still on show, and one drawn after a frame
// that did not is shown again (a page switch). `last_frame`: the frame that
// drew it last, -1 for never. Frame numbers count up, one per frame.
bool BeginsShowing(int last_frame, int frame);

// Erases from `list` every meteor whose id is in `ids`: events that were
// deleted. Only for meteors whose id may be read (saved and published).
void EraseMeteorsById(MeteorList& list, const std::vector<std::int32_t>& ids);

// Deletes the selected meteor: its event through `remove` (kept listed when
// that fails), then its entry in the shared `list` under `list_mutex`; the
// meteor that followed it, if any, becomes the selected one.
void DeleteSelectedMeteor(MeteorListUIState& state, MeteorList& list, std::mutex& list_mutex,
                          const MeteorRemover& remove, const MeteorLoader& load);
// Deletes every ticked meteor the same way, holding `list_mutex` for the
// walk; empties the ticks and, when the selected meteor went, previews the
// first meteor left.
void DeleteTickedMeteors(MeteorListUIState& state, MeteorList& list, std::mutex& list_mutex,
                         const MeteorRemover& remove, const MeteorLoader& load);

// Ticks exactly the meteors whose cached classification says "not a
// meteor"; returns the first such row, or -1.
int TickNonMeteors(MeteorListUIState& state, const MeteorList& list);

// "2024-03-05 01:02:03": the event time in whole seconds, local time, every
// field but the year two digits wide so that the column lines up.
std::string FormatMeteorLocalTime(double event_time);
// "%.1f", or empty for the unmeasured 99 and for values that are not finite.
std::string FormatMagnitude(double magnitude);

// The rate a clip plays at: its own, or 25 frames per second when it gives
// none (0 or less).
double PlaybackFps(double clip_fps);
// Whether playback shows the next clip frame at GUI time `now`: at least one
// clip frame interval after the last one shown. Frames are never skipped, so
// a slow display plays the clip slower.
bool PlaybackFrameDue(double now, double last_frame_time, double play_fps);

// Where the file detection's progress bar and its "Stop" button go beside
// the list: below a full-width bar when fewer than 80 pixels are left.
struct DetectionBarLayout {
    bool stop_below = false;
    float bar_width = -1.0f;  // negative: the full width
};
DetectionBarLayout LayoutDetectionBar(float available_width, float stop_button_width,
                                      float spacing_x);
