// The meteor list view's logic: fingerprint, moving the current row, keys,
// deletions, the texts of a row, and the classification rows that arrive
// from the page-query worker.
#include "ui/review/meteor_list_logic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Meteor = Simd::Motion::Meteor;
using MeteorPtr = std::shared_ptr<Meteor>;

// Each call makes a new record, so two meteors built with the same id still compare unequal as
// pointers. The selection tests rely on that difference.
MeteorPtr WithId(int id) {
    auto m = std::make_shared<Meteor>();
    m->id = id;
    return m;
}

// An id of 0 stands for an empty entry: Ids({1, 0, 3}) gives three rows with a null pointer in row
// 1. A meteor whose id is 0 cannot be built this way.
MeteorList Ids(std::initializer_list<int> ids) {
    MeteorList list;
    for (int id : ids) list.push_back(id == 0 ? nullptr : WithId(id));
    return list;
}

// A state whose loads only record the row and select the meteor, as the
// preview's loader does.
struct ListUnderTest {
    explicit ListUnderTest(MeteorList meteors) : list(std::move(meteors)) {}
    // The returned loader holds `this`, so the object must stay where it is for as long as the
    // loader may be called. The row is recorded just as it was passed, -1 included, which lets a
    // test tell a load without a row from no load at all.
    MeteorLoader Loader() {
        return [this](const MeteorPtr& meteor, int row) {
            state.selected = meteor;
            state.current_row = row;
            loads.push_back(row);
        };
    }
    void Key(MeteorListKey key) { ApplyMeteorListKey(state, list, key, Loader()); }

    MeteorList list;
    MeteorListUIState state;
    std::vector<int> loads;
};

// A classification store the fetcher reads on the worker: a row per id it
// holds, and every list of ids asked for.
class ExtrasStore {
  public:
    // A second Put for the same id replaces the row, which is how a test plays a new
    // classification. The lock is needed because the fetcher may be reading the rows on the worker
    // at that moment.
    void Put(std::int32_t id, std::int32_t label) {
        std::lock_guard lock(mutex_);
        MeteorExtra extra;
        extra.meteor_id = id;
        extra.yolo_label = label;
        rows_[id] = extra;
    }
    // The lambda holds `this`, so the store has to outlive any question still running; the tests
    // declare it before the state, which is therefore destroyed first. An id without a row is left
    // out of the answer instead of getting a default row.
    ExtrasFetcher Fetcher() {
        return [this](const std::vector<std::int32_t>& ids) {
            std::lock_guard lock(mutex_);
            // The question is recorded before the lookup, so ids that have no row show up in
            // Asked() as well.
            asked_.push_back(ids);
            MeteorListUIState::Extras found;
            for (const std::int32_t id : ids)
                if (rows_.count(id)) found[id] = rows_[id];
            return found;
        };
    }
    // Returns a copy made under the lock, so a test can compare it while the worker might still be
    // adding a question.
    std::vector<std::vector<std::int32_t>> Asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    // Guards both rows_ and asked_, which the test thread and the worker share.
    std::mutex mutex_;
    MeteorListUIState::Extras rows_;
    std::vector<std::vector<std::int32_t>> asked_;
};

// Calls `step` until no classification question of the state is pending.
template <class Step>
void Settle(MeteorListUIState& state, Step step) {
    // A question that is never answered ends the loop after ten seconds, so the expectations that
    // follow fail and the test does not hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The step runs before the first check because it may be the call that asks the question. It
    // is then repeated because an answer enters the state through such a call, not by itself when
    // the worker finishes.
    do {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while ((state.extras_reload.Pending() || state.extra_lookup.Pending()) &&
             std::chrono::steady_clock::now() < deadline);
}

TEST(MeteorList, ClassificationRowsAreAskedWhenTheListChangesAndKeptUntilTheAnswer) {
    ExtrasStore store;
    store.Put(1, YoloLabelConfirmed);
    store.Put(3, YoloLabelNotConfirmed);
    MeteorListUIState state;
    MeteorList list = Ids({1, 0, 3});
    const ExtrasFetcher fetch = store.Fetcher();

    // The worker may have its answer ready before the next two lines run. They still hold, since
    // an answer has to wait for a later call on this thread before it reaches `extras`.
    RefreshListExtras(state, list, fetch);
    EXPECT_TRUE(state.extras_reload.Pending());
    EXPECT_TRUE(state.extras.empty()) << "nothing is read on the asking thread";
    Settle(state, [&] { RefreshListExtras(state, list, fetch); });
    EXPECT_EQ(state.extras.size(), 2u);
    EXPECT_EQ(state.extras.at(3).yolo_label, YoloLabelNotConfirmed);
    // One entry shows two things: the empty row 1 is left out of the question, and the repeated
    // calls made while it was pending did not ask again.
    EXPECT_EQ(store.Asked(), (std::vector<std::vector<std::int32_t>>{{1, 3}}));

    RefreshListExtras(state, list, fetch);
    EXPECT_FALSE(state.extras_reload.Pending()) << "an unchanged list asks nothing";

    // A batch ended: the rows are asked again and the old ones stay meanwhile.
    store.Put(1, YoloLabelNotConfirmed);
    // The list is the same as before, so this flag is the one thing that can cause a new question
    // here.
    state.extras_dirty = true;
    RefreshListExtras(state, list, fetch);
    EXPECT_EQ(state.extras.at(1).yolo_label, YoloLabelConfirmed);
    Settle(state, [&] { RefreshListExtras(state, list, fetch); });
    EXPECT_EQ(state.extras.at(1).yolo_label, YoloLabelNotConfirmed);

    // The flag is not set this time; the longer list alone brings the question. All listed ids are
    // asked again, not just the new one, and id 4 is asked although the store has no row for it.
    list.push_back(WithId(4));
    Settle(state, [&] { RefreshListExtras(state, list, fetch); });
    EXPECT_EQ(store.Asked().back(), (std::vector<std::int32_t>{1, 3, 4}));
}

TEST(MeteorList, AMissingRowIsAskedOncePerMeteor) {
    ExtrasStore store;
    store.Put(8, YoloLabelConfirmed);
    MeteorListUIState state;
    const ExtrasFetcher fetch = store.Fetcher();
    // Id 5 has no row in the store, so the empty answer itself must be remembered, or each of the
    // three rounds would add another {5}.
    for (int frame = 0; frame < 3; ++frame)
        Settle(state, [&] { AskMissingExtra(state, 5, fetch); });
    // A negative id stands for no meteor and must not reach the fetcher.
    Settle(state, [&] { AskMissingExtra(state, -1, fetch); });
    Settle(state, [&] { AskMissingExtra(state, 8, fetch); });
    // The row for 8 is already in `extras` by now, so this call has nothing to ask.
    Settle(state, [&] { AskMissingExtra(state, 8, fetch); });
    EXPECT_EQ(store.Asked(), (std::vector<std::vector<std::int32_t>>{{5}, {8}}))
        << "a meteor without a row is not asked for every frame";
    EXPECT_EQ(state.extras.at(8).yolo_label, YoloLabelConfirmed);
}

TEST(MeteorList, FingerprintSeesTheSizeAndTheFirstAndLastIds) {
    EXPECT_EQ(MeteorListFingerprint({}), 0u);
    const std::size_t base = MeteorListFingerprint(Ids({1, 2, 3}));
    EXPECT_NE(base, 0u);
    EXPECT_EQ(MeteorListFingerprint(Ids({1, 7, 3})), base) << "middle ids are not looked at";
    EXPECT_NE(MeteorListFingerprint(Ids({1, 2, 4})), base);
    EXPECT_NE(MeteorListFingerprint(Ids({5, 2, 3})), base);
    // The first and last ids equal those of the base list, so the difference can come only from
    // the size, 4 against 3.
    EXPECT_NE(MeteorListFingerprint(Ids({1, 2, 2, 3})), base);
    // n = 1, id 5: h = 1315423911, then two mixing steps with id 5.
    std::uint64_t h = 1315423911u;
    // The two equal lines are intended: in a list of one, the same id is mixed in once as the
    // first and once as the last. `h` has to be 64 bits wide, as the left shifts carry bits past
    // the lower 32.
    h ^= 5u + 2654435769u + (h << 6) + (h >> 2);
    h ^= 5u + 2654435769u + (h << 6) + (h >> 2);
    EXPECT_EQ(MeteorListFingerprint(Ids({5})), h);
}

TEST(MeteorList, StepAndEnsureFindTheRowsThatHoldMeteors) {
    struct Case {
        const char* name;
        MeteorList list;
        int current;
        int step;  // 0: EnsureCurrentRow
        // -1 means that there is no row to load. It covers both a list without a target and a
        // current row that may stay, so a caller must not take it as a row.
        int expected;
    };
    // Empty entries are passed over in the direction of the step: in {1, 0, 3}, going forward from
    // row 0 finds row 1 empty and gives 2. A current row outside the list counts as none, so row 5
    // of a list of two leads back to row 0.
    const Case cases[] = {
        {"ensure: empty list", Ids({}), -1, 0, -1},
        {"ensure: nothing current loads the first", Ids({0, 2, 3}), -1, 0, 1},
        {"ensure: a valid current row stays", Ids({1, 2, 3}), 2, 0, -1},
        {"ensure: a current row past the end", Ids({1, 2}), 5, 0, 0},
        {"forward from nothing", Ids({1, 2, 3}), -1, 1, 0},
        {"backward from nothing", Ids({1, 2, 3}), -1, -1, 2},
        {"forward skips empty entries", Ids({1, 0, 3}), 0, 1, 2},
        {"forward at the end", Ids({1, 2, 3}), 2, 1, -1},
        {"backward at the start", Ids({1, 2, 3}), 0, -1, -1},
        {"backward from an empty current row starts past the end", Ids({1, 2, 0}), 2, -1, 1},
        {"empty list", Ids({}), -1, 1, -1},
    };
    for (const Case& c : cases) {
        const int got = c.step == 0 ? EnsureCurrentRowTarget(c.list, c.current)
                                    : StepCurrentRowTarget(c.list, c.current, c.step);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(MeteorList, KeysMoveAndTickAsTheTableSays) {
    struct Case {
        const char* name;
        int current;  // before the key; -1 none
        MeteorListKey key;
        int after;
        // Holds meteor ids, not row numbers: row 2 is ticked as 30.
        std::vector<std::int64_t> ticked;
    };
    // With no current row the keys act as if row 0 were current, so Down ends on row 1, while
    // StepCurrentRowTarget gives row 0 for a forward step from -1. Shift ticks the row arrived at,
    // whereas Right ticks the row it leaves: from row 0 that is id 10, and then row 1 becomes
    // current.
    const Case cases[] = {
        {"Down with no current row goes to the second row", -1, MeteorListKey::kDown, 1, {}},
        {"Up with no current row stays on the first", -1, MeteorListKey::kUp, 0, {}},
        {"Shift+Down on the last row ticks it and stays", 2, MeteorListKey::kShiftDown, 2, {30}},
        {"Shift+Down ticks the row it moves to", 0, MeteorListKey::kShiftDown, 1, {20}},
        {"Shift+Up ticks the row it moves to", 2, MeteorListKey::kShiftUp, 1, {20}},
        {"Right ticks and moves on", 0, MeteorListKey::kRight, 1, {10}},
        {"Space ticks in place", 1, MeteorListKey::kSpace, 1, {20}},
    };
    for (const Case& c : cases) {
        ListUnderTest t(Ids({10, 20, 30}));
        t.state.current_row = c.current;
        t.Key(c.key);
        EXPECT_EQ(t.state.current_row, c.after) << c.name;
        // The ticks are an unordered set, so this comparison depends on no case ticking more than
        // one id. A case with two would have to compare sets.
        std::vector<std::int64_t> ticked(t.state.selected_ids.begin(), t.state.selected_ids.end());
        EXPECT_EQ(ticked, c.ticked) << c.name;
    }

    ListUnderTest t(Ids({10, 20, 30}));
    t.state.current_row = 0;
    t.Key(MeteorListKey::kSpace);
    t.Key(MeteorListKey::kSpace);
    EXPECT_TRUE(t.state.selected_ids.empty()) << "Space toggles";
    // Space has not moved the current row, so Left still acts on row 0, which holds id 10. Like
    // Right, it then moves on to row 1.
    t.state.selected_ids = {10};
    t.Key(MeteorListKey::kLeft);
    EXPECT_TRUE(t.state.selected_ids.empty()) << "Left unticks";
    EXPECT_EQ(t.state.current_row, 1);
}

TEST(MeteorList, PruningKeepsOnlyTicksOfListedMeteors) {
    ListUnderTest t(Ids({1, 0, 3}));
    // Id 2 has no row, so its tick must go; the empty entry in the list must be passed over while
    // the listed ids are gathered.
    t.state.selected_ids = {1, 2, 3};
    PruneSelectedIds(t.state, t.list);
    EXPECT_EQ(t.state.selected_ids, (std::unordered_set<std::int64_t>{1, 3}));
}

// A selection whose meteor left the list (its event deleted on another
// page, or the list moved on) would keep the preview and an enabled Delete
// that acts on nothing: it goes, with its preview and playback.
TEST(MeteorList, ASelectionThatLeftTheListGoesWithItsPreview) {
    struct Case {
        const char* name;
        bool listed;
    };
    for (const Case& c : {Case{"still listed", true}, Case{"left the list", false}}) {
        SCOPED_TRACE(c.name);
        ListUnderTest t(Ids({1, 2, 3}));
        const MeteorPtr gone = WithId(2);  // the same id, another record: not this list's
        t.state.selected = c.listed ? t.list[1] : gone;
        t.state.current_row = 1;
        // The size, the playback flag and the row start at values other than their cleared ones,
        // so that both a reset and its absence can be seen.
        t.state.preview_w = 640;
        t.state.preview_h = 480;
        t.state.playing = true;
        EXPECT_EQ(DropStaleSelection(t.state, t.list), !c.listed);
        EXPECT_EQ(static_cast<bool>(t.state.selected), c.listed);
        EXPECT_EQ(t.state.current_row, c.listed ? 1 : -1);
        EXPECT_EQ(t.state.preview_w, c.listed ? 640 : 0) << "no picture of a meteor not listed";
        EXPECT_EQ(t.state.playing, c.listed);
    }
    ListUnderTest none(Ids({1}));
    EXPECT_FALSE(DropStaleSelection(none.state, none.list)) << "nothing selected";
}

// History reads its day again each time it is shown: the new reading holds
// new records of the same meteors, and the user's choice stays where it was.
TEST(MeteorList, AListReadAgainKeepsTheSelectedMeteorByItsId) {
    struct Case {
        const char* name;
        // An initializer_list only refers to its array. Here the array lives as long as `cases`,
        // because the braces initialise the member directly; a Case returned from a helper
        // function would refer to an array that is gone.
        std::initializer_list<int> reading;
        int selected_row;  // -1: the selection is not the reading's
    };
    const Case cases[] = {
        {"still there, one row down", {1, 2, 3}, 1},
        {"no longer there", {1, 3}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListUnderTest t(Ids({2, 3}));
        t.state.selected = t.list[0];
        t.state.current_row = 0;
        const MeteorList reading = Ids(c.reading);
        // In the first case id 2 moves from row 0 to row 1, and both the selection and the current
        // row must follow it. Keeping the old pointer would not do, since the reading holds other
        // records and the selection would count as stale.
        TakeListReading(t.state, t.list, reading);
        EXPECT_EQ(t.list, reading);
        if (c.selected_row < 0) {
            // When the id is missing, the reading leaves the old selection in place, and dropping
            // it is left to this second call. The two therefore belong together, in this order.
            EXPECT_TRUE(DropStaleSelection(t.state, t.list)) << "the list view then forgets it";
            continue;
        }
        // Compares pointers: the selection must now be the new reading's own record, not merely
        // one with the same id.
        EXPECT_EQ(t.state.selected, reading[static_cast<std::size_t>(c.selected_row)]);
        EXPECT_EQ(t.state.current_row, c.selected_row);
        EXPECT_FALSE(DropStaleSelection(t.state, t.list));
    }
    ListUnderTest none(Ids({1}));
    TakeListReading(none.state, none.list, Ids({4}));
    EXPECT_FALSE(none.state.selected);
    EXPECT_EQ(none.state.current_row, -1);
}

TEST(MeteorList, APageDrawnAfterAFrameWithoutItIsShownAgain) {
    struct Case {
        const char* name;
        int last_frame;
        int frame;
        bool begins;
    };
    // Showing begins when at least one whole frame passed without the page: last drawn in 5 and
    // now in 7 leaves out frame 6, while 6 and 7 follow each other. A second draw within frame 7
    // does not begin it anew.
    const Case cases[] = {
        {"never drawn", -1, 7, true},
        {"drawn in the frame before", 6, 7, false},
        {"drawn twice in one frame", 7, 7, false},
        {"another page in between", 5, 7, true},
    };
    for (const Case& c : cases) EXPECT_EQ(BeginsShowing(c.last_frame, c.frame), c.begins) << c.name;
}

TEST(MeteorList, DeletedEventsLeaveAListByTheirIds) {
    MeteorList list = Ids({1, 2, 0, 3, 2});
    // Both rows with id 2 go, the empty entry stays, and id 7, which is not listed, changes
    // nothing.
    EraseMeteorsById(list, {2, 7});
    std::vector<int> ids;
    for (const auto& m : list) ids.push_back(m ? m->id : 0);
    EXPECT_EQ(ids, (std::vector<int>{1, 0, 3}));
}

TEST(MeteorList, DeletingTheSelectedMeteorPreviewsTheOneThatFollowed) {
    struct Case {
        const char* name;
        int selected_row;
        bool removed;
        std::vector<int> ids_after;
        int previewed;  // id, 0 none
    };
    const Case cases[] = {
        {"middle row", 1, true, {1, 3}, 3},
        {"last row leaves the preview", 2, true, {1, 2}, 0},
        {"a failed delete keeps the row", 1, false, {1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        ListUnderTest t(Ids({1, 2, 3}));
        t.state.selected = t.list[static_cast<std::size_t>(c.selected_row)];
        std::mutex mutex;
        std::vector<std::int32_t> removed;
        DeleteSelectedMeteor(
            t.state, t.list, mutex,
            [&](std::int32_t id) {
                // The callback's result decides whether the row leaves the list; false stands for
                // an event that could not be deleted.
                removed.push_back(id);
                return c.removed;
            },
            t.Loader());
        std::vector<int> ids;
        for (const auto& m : t.list) ids.push_back(m->id);
        EXPECT_EQ(ids, c.ids_after) << c.name;
        // The ids run from 1 to 3, so row r holds id r + 1. The event is asked to be deleted
        // exactly once, even when that fails.
        EXPECT_EQ(removed, std::vector<std::int32_t>{c.selected_row + 1}) << c.name;
        if (c.previewed != 0) {
            // The meteor that followed is loaded with row -1, not with its place in the list, so a
            // single deletion leaves no current row. Deleting ticked meteors loads row 0 instead.
            ASSERT_EQ(t.loads, std::vector<int>{-1}) << c.name;
            EXPECT_EQ(t.state.selected->id, c.previewed) << c.name;
        } else {
            EXPECT_TRUE(t.loads.empty()) << c.name;
        }
    }

    ListUnderTest gone(Ids({1, 2}));
    // The list has no id 9, so even a deletion that reports success must leave both rows alone and
    // just clear the selection.
    gone.state.selected = WithId(9);
    std::mutex mutex;
    DeleteSelectedMeteor(
        gone.state, gone.list, mutex, [](std::int32_t) { return true; }, gone.Loader());
    EXPECT_FALSE(gone.state.selected) << "a selection no longer listed is dropped";
    EXPECT_EQ(gone.list.size(), 2u);
}

TEST(MeteorList, DeletingTickedMeteorsKeepsThoseThatCouldNotBeDeleted) {
    ListUnderTest t(Ids({1, 2, 3, 4}));
    t.state.selected = t.list[1];
    t.state.current_row = 1;
    t.state.selected_ids = {2, 3, 4};
    std::mutex mutex;
    // Id 4 fails and stays listed, yet its tick is cleared along with the others, so trying again
    // means ticking it again.
    DeleteTickedMeteors(
        t.state, t.list, mutex, [](std::int32_t id) { return id != 4; }, t.Loader());
    std::vector<int> ids;
    for (const auto& m : t.list) ids.push_back(m->id);
    EXPECT_EQ(ids, (std::vector<int>{1, 4}));
    EXPECT_TRUE(t.state.selected_ids.empty());
    EXPECT_EQ(t.loads, std::vector<int>{0}) << "the selected meteor went: the first is previewed";
    EXPECT_EQ(t.state.selected->id, 1);
}

TEST(MeteorList, SelectNonMeteorsTicksExactlyTheRowsClassifiedOther) {
    ListUnderTest t(Ids({1, 2, 3, 4}));
    const auto label = [](int id, int value) {
        MeteorExtra e;
        e.meteor_id = id;
        e.yolo_label = value;
        return e;
    };
    // Only the label 0 counts as other; the row labelled -1 stays unticked, as does the one
    // labelled 1.
    t.state.extras = {{1, label(1, 1)}, {2, label(2, 0)}, {3, label(3, -1)}, {4, label(4, 0)}};
    t.state.selected_ids = {1};
    // The result is a row, not a count: two meteors get ticked, and the first of them, id 2, is in
    // row 1. The tick set before on id 1 is replaced, not added to.
    EXPECT_EQ(TickNonMeteors(t.state, t.list), 1);
    EXPECT_EQ(t.state.selected_ids, (std::unordered_set<std::int64_t>{2, 4}));
    t.state.extras.clear();
    // Without classification rows there is nothing to tick, which is reported as -1.
    EXPECT_EQ(TickNonMeteors(t.state, t.list), -1);
}

TEST(MeteorList, RowTimesArePaddedAndTheUnmeasuredMagnitudeIsBlank) {
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer hold after setenv. The
    // zone belongs to the whole process, so it has to be put back for the tests that run later.
    const std::string previous = saved ? saved : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    // The fraction is cut off, not rounded: .7 of a second still shows 03.
    EXPECT_EQ(FormatMeteorLocalTime(1709600523.7), "2024-03-05 01:02:03");
    // Two times of one minute keep their columns.
    EXPECT_EQ(FormatMeteorLocalTime(1765889467.0), "2025-12-16 12:51:07");
    EXPECT_EQ(FormatMeteorLocalTime(1765889880.0), "2025-12-16 12:58:00");
    // A variable that was not set must be removed again, since an empty TZ is not the same as
    // none.
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    EXPECT_EQ(FormatMagnitude(99.0), "");
    EXPECT_EQ(FormatMagnitude(std::nan("")), "");
    // -1.25 is exact in binary and lies halfway between two texts; the expected one ends in the
    // even digit, where rounding away from zero would give -1.3.
    EXPECT_EQ(FormatMagnitude(-1.25), "-1.2");
    EXPECT_EQ(FormatMagnitude(2.0), "2.0");
}

TEST(MeteorList, PlaybackKeepsTheClipsRateWithoutSkippingFrames) {
    EXPECT_DOUBLE_EQ(PlaybackFps(0.0), 25.0) << "a clip without a rate plays at 25";
    EXPECT_DOUBLE_EQ(PlaybackFps(-1.0), 25.0);
    EXPECT_DOUBLE_EQ(PlaybackFps(30.0), 30.0);
    struct Case {
        const char* name;
        double since_last;  // GUI seconds since the last clip frame
        bool due;
    };
    // A 25 fps clip on a 60 fps display: a new frame once 0.04 s passed.
    const Case cases[] = {
        {"one display frame later", 1.0 / 60.0, false},
        {"two display frames later", 2.0 / 60.0, false},
        {"three display frames later", 3.0 / 60.0, true},
        {"a slow display: every frame", 0.1, true},
    };
    // The current time comes first and the time of the last clip frame second. At 25 fps a frame
    // lasts 0.04 s: two display frames make 0.033 s and are too early, three make 0.05 s and are
    // enough.
    for (const Case& c : cases)
        EXPECT_EQ(PlaybackFrameDue(100.0 + c.since_last, 100.0, 25.0), c.due) << c.name;
}

TEST(MeteorList, StopGoesBelowTheBarWhenLessThan80PixelsAreLeft) {
    struct Case {
        const char* name;
        float available;
        bool below;
        float bar;
    };
    // "Stop" 50 pixels wide with 8 pixels of spacing.
    const Case cases[] = {
        {"room beside it", 200.0f, false, 142.0f},
        {"exactly 80 left", 138.0f, false, 80.0f},
        {"79 left", 137.0f, true, -1.0f},
    };
    for (const Case& c : cases) {
        // The bar gets what the button and the spacing leave: 200 - 50 - 8 = 142. With 138 exactly
        // 80 are left and Stop stays beside it; with 137 it is 79, so Stop goes below and the
        // width is given as -1.
        const DetectionBarLayout layout = LayoutDetectionBar(c.available, 50.0f, 8.0f);
        EXPECT_EQ(layout.stop_below, c.below) << c.name;
        EXPECT_FLOAT_EQ(layout.bar_width, c.bar) << c.name;
    }
}

}  // namespace
