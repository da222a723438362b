/*
 * Turns what happens to a list (a key, a deletion, a new reading) into changes of one
 * MeteorListUIState, without drawing. The functions ending in Target only compute a row; their
 * namesakes hand it to the loader, which makes it current. Classification rows are polled: each
 * call collects what has arrived before it decides whether to ask. Ticks are meteor ids, while the
 * selection points to one entry. The deletions lock list_mutex themselves, so their caller must
 * not hold it.
 */
#include "meteor_list_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr std::uint64_t kFingerprintSeed = 1315423911u;
constexpr std::uint64_t kFingerprintMix = 2654435769u;
// Fewer pixels than this beside the progress bar put "Stop" below it.
constexpr float kLeastBarWidth = 80.0f;
constexpr double kFallbackPlayFps = 25.0;

std::uint64_t IdOf(const MeteorList::value_type& meteor) {
    const std::int64_t id = meteor ? meteor->id : -1;
    return static_cast<std::uint64_t>(id);
}

bool HoldsMeteor(const MeteorList& list, int row) {
    return row >= 0 && row < static_cast<int>(list.size()) && list[static_cast<std::size_t>(row)];
}

void TickCurrentRow(MeteorListUIState& state, const MeteorList& list, bool tick) {
    if (!HoldsMeteor(list, state.current_row)) return;
    const std::int64_t id = list[static_cast<std::size_t>(state.current_row)]->id;
    if (tick)
        state.selected_ids.insert(id);
    else
        state.selected_ids.erase(id);
}

// The reload goes first: it replaces the whole cache and would throw away a looked-up row added
// before it. emplace keeps a row that is already cached.
void CollectExtras(MeteorListUIState& state) {
    if (state.extras_reload.Collect()) state.extras = std::move(state.extras_reload.Answer());
    if (state.extra_lookup.Collect())
        for (const auto& [id, extra] : state.extra_lookup.Answer()) state.extras.emplace(id, extra);
}

}  // namespace

void RefreshListExtras(MeteorListUIState& state, const MeteorList& list,
                       const ExtrasFetcher& fetch) {
    CollectExtras(state);
    const std::size_t fingerprint = MeteorListFingerprint(list);
    // exchange reads and clears the flag in one step, so a batch that sets it after this point
    // causes another reload at the next call instead of being lost.
    const bool dirty = state.extras_dirty.exchange(false);
    if (!dirty && fingerprint == state.list_fingerprint) return;
    // Stored when asking, not when the answer arrives, so the draws in between do not ask again.
    state.list_fingerprint = fingerprint;
    std::vector<std::int32_t> ids;
    for (const auto& meteor : list)
        if (meteor) ids.push_back(meteor->id);
    state.extras_reload.Ask([fetch, ids = std::move(ids)] { return fetch(ids); });
}

void AskMissingExtra(MeteorListUIState& state, std::int32_t id, const ExtrasFetcher& fetch) {
    CollectExtras(state);
    if (id < 0 || state.extras.count(id) != 0 || id == state.extra_lookup_id) return;
    state.extra_lookup_id = id;
    state.extra_lookup.Ask([fetch, id] { return fetch({id}); });
}

// The second step mixes into the result of the first. Entries between the two ends do not count,
// so after a change there alone a reload needs extras_dirty.
std::size_t MeteorListFingerprint(const MeteorList& list) {
    if (list.empty()) return 0;
    std::uint64_t h = static_cast<std::uint64_t>(list.size()) * kFingerprintSeed;
    h ^= IdOf(list.front()) + kFingerprintMix + (h << 6) + (h >> 2);
    h ^= IdOf(list.back()) + kFingerprintMix + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

// With {empty, A, B} and no current row the answer is 1; with row 2 current it is -1, as nothing
// needs loading.
int EnsureCurrentRowTarget(const MeteorList& list, int current_row) {
    if (list.empty() || HoldsMeteor(list, current_row)) return -1;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]) return static_cast<int>(i);
    return -1;
}

// Only the sign of step counts. Without a valid row the walk starts just outside the list: with
// three meteors, forward goes from -1 to 0 and backward from 3 to 2. At row 2 a forward step
// reaches 3, leaves the loop and gives -1.
int StepCurrentRowTarget(const MeteorList& list, int current_row, int step) {
    const int n = static_cast<int>(list.size());
    if (n == 0) return -1;
    const bool forward = step > 0;
    int row = HoldsMeteor(list, current_row) ? current_row : (forward ? -1 : n);
    for (row += forward ? 1 : -1; row >= 0 && row < n; row += forward ? 1 : -1)
        if (list[static_cast<std::size_t>(row)]) return row;
    return -1;
}

void EnsureCurrentRow(MeteorListUIState& state, const MeteorList& list, const MeteorLoader& load) {
    const int row = EnsureCurrentRowTarget(list, state.current_row);
    if (row >= 0) load(list[static_cast<std::size_t>(row)], row);
}

void StepCurrentRow(MeteorListUIState& state, const MeteorList& list, int step,
                    const MeteorLoader& load) {
    if (list.empty()) {
        state.current_row = -1;
        return;
    }
    const int row = StepCurrentRowTarget(list, state.current_row, step);
    if (row >= 0) load(list[static_cast<std::size_t>(row)], row);
}

void ApplyMeteorListKey(MeteorListUIState& state, const MeteorList& list, MeteorListKey key,
                        const MeteorLoader& load) {
    // Gives the key a row to work on. In a list without empty entries and without a current row,
    // Down therefore loads row 0 here and then row 1 in its own step.
    EnsureCurrentRow(state, list, load);
    switch (key) {
        case MeteorListKey::kShiftUp:
            // Moves first, then ticks, so the row arrived at gets the tick; when there is no
            // further row, that is the one already current.
            StepCurrentRow(state, list, -1, load);
            TickCurrentRow(state, list, true);
            break;
        case MeteorListKey::kShiftDown:
            StepCurrentRow(state, list, +1, load);
            TickCurrentRow(state, list, true);
            break;
        case MeteorListKey::kSpace:
            if (HoldsMeteor(list, state.current_row)) {
                const std::int64_t id = list[static_cast<std::size_t>(state.current_row)]->id;
                TickCurrentRow(state, list, state.selected_ids.count(id) == 0);
            }
            break;
        case MeteorListKey::kUp:
            StepCurrentRow(state, list, -1, load);
            break;
        case MeteorListKey::kDown:
            StepCurrentRow(state, list, +1, load);
            break;
        case MeteorListKey::kLeft:
            // The tick changes before the move: on row 4, Left unticks row 4 and then loads row 5.
            // The other order would change the neighbour's tick.
            TickCurrentRow(state, list, false);
            StepCurrentRow(state, list, +1, load);
            break;
        case MeteorListKey::kRight:
            TickCurrentRow(state, list, true);
            StepCurrentRow(state, list, +1, load);
            break;
    }
}

void PruneSelectedIds(MeteorListUIState& state, const MeteorList& list) {
    if (state.selected_ids.empty()) return;
    std::unordered_set<std::int64_t> present;
    for (const auto& meteor : list)
        if (meteor) present.insert(meteor->id);
    std::erase_if(state.selected_ids, [&present](std::int64_t id) { return !present.count(id); });
}

void StopListPlayback(MeteorListUIState& state) {
    state.playing = false;
    state.step_request = false;
    state.player.Close();
}

bool DropStaleSelection(MeteorListUIState& state, const MeteorList& list) {
    if (!state.selected || std::find(list.begin(), list.end(), state.selected) != list.end())
        return false;
    state.selected.reset();
    state.current_row = -1;
    state.scroll_row = -1;
    StopListPlayback(state);
    // The texture name is kept; a zero size is enough to show nothing.
    state.preview_w = 0;
    state.preview_h = 0;
    return true;
}

void TakeListReading(MeteorListUIState& state, MeteorList& list, MeteorList reading) {
    list = std::move(reading);
    if (!state.selected) return;
    const std::int32_t id = state.selected->id;
    const auto found = std::find_if(
        list.begin(), list.end(), [id](const auto& meteor) { return meteor && meteor->id == id; });
    // A meteor the reading lacks stays selected here; DropStaleSelection clears it at the next
    // draw.
    if (found == list.end()) return;
    state.selected = *found;
    state.current_row = static_cast<int>(found - list.begin());
}

// After frame 10, frames 10 and 11 continue the showing and 12 begins a new one.
bool BeginsShowing(int last_frame, int frame) {
    return last_frame < 0 || (frame != last_frame && frame != last_frame + 1);
}

void EraseMeteorsById(MeteorList& list, const std::vector<std::int32_t>& ids) {
    if (ids.empty()) return;
    std::erase_if(list, [&ids](const MeteorList::value_type& meteor) {
        return meteor && std::find(ids.begin(), ids.end(), meteor->id) != ids.end();
    });
}

void DeleteSelectedMeteor(MeteorListUIState& state, MeteorList& list, std::mutex& list_mutex,
                          const MeteorRemover& remove, const MeteorLoader& load) {
    const auto selected = state.selected;
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(list_mutex);
        for (const auto& meteor : list) listed = listed || (meteor && meteor == selected);
    }
    if (!listed) {
        state.selected.reset();
        return;
    }
    // Runs without the lock, so the list may change meanwhile; the entry is therefore searched for
    // again below.
    if (!remove(selected->id)) return;
    MeteorList::value_type next;
    {
        std::lock_guard<std::mutex> lock(list_mutex);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it != selected) continue;
            it = list.erase(it);
            if (it != list.end()) next = *it;
            break;
        }
    }
    if (next) {
        state.selected = next;
        // The row is unknown once the lock is released; drawMeteorListUI looks it up by id when
        // the current row is -1.
        load(next, -1);
    }
}

void DeleteTickedMeteors(MeteorListUIState& state, MeteorList& list, std::mutex& list_mutex,
                         const MeteorRemover& remove, const MeteorLoader& load) {
    bool selected_gone = false;
    const std::int64_t selected_id = state.selected ? state.selected->id : -1;
    {
        std::lock_guard<std::mutex> lock(list_mutex);
        for (auto it = list.begin(); it != list.end();) {
            const auto& meteor = *it;
            // The tests run left to right, so remove is reached only for a ticked meteor, and a
            // failed removal leaves the entry in place.
            if (!meteor || state.selected_ids.count(meteor->id) == 0 || !remove(meteor->id)) {
                ++it;
                continue;
            }
            // Must come before the erase, which ends the life of the reference meteor.
            selected_gone = selected_gone || (state.selected && meteor->id == selected_id);
            it = list.erase(it);
        }
    }
    // Covers meteors whose removal failed too: they stay listed but lose their tick.
    state.selected_ids.clear();
    if (!selected_gone) return;
    state.selected.reset();
    state.current_row = -1;
    MeteorList::value_type first;
    int row = -1;
    {
        std::lock_guard<std::mutex> lock(list_mutex);
        row = EnsureCurrentRowTarget(list, -1);
        if (row >= 0) first = list[static_cast<std::size_t>(row)];
    }
    if (first) load(first, row);
}

int TickNonMeteors(MeteorListUIState& state, const MeteorList& list) {
    state.selected_ids.clear();
    int first = -1;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        const auto extra = state.extras.find(list[i]->id);
        if (extra == state.extras.end() || extra->second.yolo_label != YoloLabelNotConfirmed)
            continue;
        state.selected_ids.insert(list[i]->id);
        if (first < 0) first = static_cast<int>(i);
    }
    return first;
}

std::string FormatMeteorLocalTime(double event_time) {
    const std::time_t t = static_cast<std::time_t>(event_time);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return {};
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as 2024-03.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string FormatMagnitude(double magnitude) {
    if (magnitude == 99.0 || !std::isfinite(magnitude)) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", magnitude);
    return text;
}

double PlaybackFps(double clip_fps) {
    // NaN fails the comparison too and gets the fallback, so PlaybackFrameDue can divide by the
    // result.
    return clip_fps > 0.0 ? clip_fps : kFallbackPlayFps;
}

bool PlaybackFrameDue(double now, double last_frame_time, double play_fps) {
    // At 25 fps the interval is 0.04 s: after a frame at 10.00, 10.03 is too early and 10.05 is
    // due.
    return now - last_frame_time >= 1.0 / play_fps;
}

DetectionBarLayout LayoutDetectionBar(float available_width, float stop_button_width,
                                      float spacing_x) {
    // With 300 available, a button of 60 and a spacing of 8, 232 are left and the bar takes them;
    // with 140 only 72 are left, so the button goes below.
    const float rem = available_width - stop_button_width - spacing_x;
    if (rem < kLeastBarWidth) return {true, -1.0f};
    return {false, rem};
}
