// The event consumer at a stop that must be over in time: how it judges
// what a save takes (learned from the saves it made, scaled to the meteor's
// frames, with a margin; the stop's own saves once it has some, before that
// the processor time of the saves made while the cameras ran); with each
// save taking a known time on the stop's clock, it begins no event it cannot
// finish before the stop's deadline, names every meteor it gives up, and
// gives up none after a busy night that a quiet stop saves; and when the
// stop ends while it holds a meteor (stuck before the files, or in the
// middle of them), that meteor and every one still queued are named, and
// nothing is begun after.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "event_test_support.h"
#include "pipeline/event_output/consumer_stop.h"
#include "pipeline/event_output/event_consumer.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace pipeline_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using tw::test::LogCapture;

constexpr const char* kNoTimeLine = "not saved: the stop had no time to save it";

// The line of a meteor of camera 3 given up, `minute` minutes after 21:00 at
// the pinned event time's seconds.
std::string GivenUpLine(int minute) {
    return fmt::format(
        "error Meteor of camera 3 at 2024-08-12 21:{:02}:07 not saved: the stop had no time to "
        "save it",
        minute);
}

// The stop's clock and the consumer's processor time, moved on by hand.
struct HandClocks {
    Clock::time_point now = Clock::time_point(1h);
    Clock::duration processor{0};

    EventConsumerStop::Clocks Clocks() {
        return {[this] { return now; }, [this] { return processor; }};
    }
    void Pass(Clock::duration on_the_clock, Clock::duration of_processor) {
        now += on_the_clock;
        processor += of_processor;
    }
};

// A meteor of camera 3 at 21:03:07 that kept `frames` frames (without
// pixels: the stop reads only their number).
MeteorPtr MeteorOf(std::size_t frames) {
    PinTimeZone();
    auto meteor = std::make_shared<Simd::Motion::Meteor>();
    meteor->camid = 3;
    meteor->eventTime = kEventTime;
    meteor->frames.resize(frames);
    return meteor;
}

// One save the consumer made: before the stop's deadline was set or after,
// of a meteor that kept `frames` frames, taking `wall_ms` on the clock and
// `processor_ms` of the consumer's processor time.
struct SaveMade {
    bool in_stop;
    std::size_t frames;
    int wall_ms;
    int processor_ms;
};

// Whether the stop lets the consumer take a meteor of `frames` frames with
// `left` to go until `deadline`; the clock is put back after.
bool Takes(EventConsumerStop& stop, HandClocks& clocks, Clock::time_point deadline,
           std::size_t frames, Clock::duration left) {
    const Clock::time_point was = clocks.now;
    clocks.now = deadline - left;
    const bool taken = stop.Take(MeteorOf(frames));
    if (taken) stop.Done();
    clocks.now = was;
    return taken;
}

TEST(ConsumerAtAStop, JudgesASaveByTheQuickestOfTheSavesThatSpeakForTheStop) {
    struct Case {
        const char* name;
        std::vector<SaveMade> saves;
        std::size_t frames;
        // The least time left that lets the meteor be begun: the estimate.
        int estimate_ms;
    };
    const SaveMade slow{true, 10, 1000, 900};
    const Case cases[] = {
        {"nothing measured yet", {}, 50, 1500},
        {"before the stop's first save, the processor time of a busy night's save",
         {{false, 10, 6000, 1000}},
         10,
         1500},
        {"scaled up to a meteor with more frames", {{false, 10, 6000, 1000}}, 25, 3750},
        {"never scaled down to a meteor with fewer frames", {{false, 10, 6000, 1000}}, 4, 1500},
        {"the stop's own save, once there is one, on the clock",
         {{false, 10, 6000, 200}, {true, 10, 800, 700}},
         10,
         1200},
        {"one slow save before the stop among quick ones",
         {{false, 65, 700, 600}, {false, 65, 3500, 3400}, {false, 65, 800, 650}},
         195,
         2700},
        {"one slow save of the stop among quick ones",
         {{true, 65, 3500, 3400}, {true, 65, 700, 600}},
         195,
         3150},
        {"a smaller meteor's save, scaled up, is the tighter bound",
         {{true, 100, 2000, 1900}, {true, 10, 150, 100}},
         50,
         1125},
        {"a larger meteor's save, not scaled down, is the tighter bound",
         {{true, 100, 1000, 900}, {true, 10, 300, 250}},
         50,
         1500},
        {"a larger meteor's save, scaled up, is the tighter bound",
         {{true, 100, 1000, 900}, {true, 10, 300, 250}},
         200,
         3000},
        {"the last eight saves: a quick one seven saves ago still counts",
         {{true, 10, 200, 150}, slow, slow, slow, slow, slow, slow, slow},
         10,
         300},
        {"the last eight saves: a quick one eight saves ago is forgotten",
         {{true, 10, 200, 150}, slow, slow, slow, slow, slow, slow, slow, slow},
         10,
         1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandClocks clocks;
        EventConsumerStop stop(clocks.Clocks());
        const Clock::time_point deadline = clocks.now + 24h;
        bool deadline_set = false;
        for (const SaveMade& save : c.saves) {
            if (save.in_stop && !deadline_set) {
                stop.SetDeadline(deadline);
                deadline_set = true;
            }
            ASSERT_TRUE(stop.Take(MeteorOf(save.frames)));
            ASSERT_TRUE(stop.BeginFiles());
            clocks.Pass(milliseconds(save.wall_ms), milliseconds(save.processor_ms));
            stop.Done();
        }
        if (!deadline_set) stop.SetDeadline(deadline);

        LogCapture log;
        EXPECT_TRUE(Takes(stop, clocks, deadline, c.frames, milliseconds(c.estimate_ms)));
        EXPECT_EQ(log.Count(kNoTimeLine), 0u) << log.Text();
        EXPECT_FALSE(Takes(stop, clocks, deadline, c.frames, milliseconds(c.estimate_ms - 1)));
        EXPECT_EQ(log.Count(kNoTimeLine), 1u) << log.Text();
        EXPECT_EQ(log.Count(fmt::format("info Meteor of camera 3 at 2024-08-12 21:03:07 would "
                                        "take about {} ms to save; the stop has {} ms left",
                                        c.estimate_ms, c.estimate_ms - 1)),
                  1u)
            << log.Text();
        EXPECT_EQ(stop.NotSaved(), 1u);
    }
}

TEST(ConsumerAtAStop, JudgesAgainWhenItIsAboutToWriteTheFiles) {
    HandClocks clocks;
    EventConsumerStop stop(clocks.Clocks());
    const Clock::time_point deadline = clocks.now + 2s;
    stop.SetDeadline(deadline);
    LogCapture log;
    ASSERT_TRUE(stop.Take(MeteorOf(6)));
    // Stacking and classifying took the time the files needed.
    clocks.Pass(600ms, 600ms);
    EXPECT_FALSE(stop.BeginFiles());
    stop.Done();
    EXPECT_EQ(log.Count(GivenUpLine(3)), 1u) << log.Text();
    EXPECT_EQ(stop.NotSaved(), 1u);
}

// The files an event writes (or half-writes) below `root`.
std::vector<std::string> EventFilesBelow(const fs::path& root) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (name.starts_with("20240812_")) files.push_back(name);
    }
    return files;
}

// A workplace whose consumer answers to `stop`, with camera 3 named.
void Prepare(EventWorkplace& place, EventConsumerStop& stop) {
    place.config.overlayWatermark = false;
    place.config.detConf = -1.0f;
    {
        std::lock_guard lock(storage_mtx);
        live_storage[3] = {"", "Roof East", ""};
    }
    place.ctx.stop = &stop;
}

// `count` meteors of camera 3, one a minute from `first_minute` minutes past
// 21:00:07 (from 21:03:07 by default), queued.
std::vector<MeteorPtr> Queue(MeteorQueue& queue, int count, int first_minute = 3) {
    std::vector<MeteorPtr> queued;
    for (int i = 0; i < count; ++i) {
        MeteorShape shape;
        shape.event_time = kEventTime + 60 * (first_minute - 3 + i);
        queued.push_back(MakeMeteor(shape));
        queue.enqueue(queued.back());
    }
    return queued;
}

// Makes each save of `place` take `on_the_clock` on the stop's clock and
// `of_processor` of the consumer's processor time.
void EverySaveTakes(EventWorkplace& place, HandClocks& clocks, Clock::duration on_the_clock,
                    Clock::duration of_processor) {
    place.ctx.after_save_step = [&clocks, on_the_clock, of_processor](const char* step) {
        if (std::strcmp(step, "note") == 0) clocks.Pass(on_the_clock, of_processor);
    };
}

TEST(ConsumerAtAStop, BeginsNoEventItCannotFinishAndNamesEveryMeteorItGivesUp) {
    EventWorkplace place;
    HandClocks clocks;
    EventConsumerStop stop(clocks.Clocks());
    Prepare(place, stop);
    MeteorQueue queue;
    constexpr int kMeteors = 12;
    // Twelve saves of 400 ms each cannot all fit in 2.5 s: the first is
    // begun on the estimate before any save (1.5 s), the next ones on the
    // first's (600 ms), so the fifth is the last to fit (begun at 1.6 s).
    constexpr auto kSave = 400ms;
    constexpr std::size_t kFit = 5;
    std::vector<Clock::time_point> files_begun, rows_stored;
    place.ctx.after_save_step = [&](const char* step) {
        if (std::strcmp(step, "note") == 0) {
            files_begun.push_back(clocks.now);
            clocks.Pass(kSave, kSave);
        } else if (std::strcmp(step, "rows") == 0) {
            rows_stored.push_back(clocks.now);
        }
    };
    const std::vector<MeteorPtr> meteors = Queue(queue, kMeteors);
    const Clock::time_point deadline = clocks.now + 2500ms;
    stop.SetDeadline(deadline);
    LogCapture log;
    Detect(queue, place.ctx);

    EXPECT_EQ(queue.size_approx(), 0u);
    const std::size_t saved = MeteorRows(*place.database).size();
    EXPECT_EQ(saved, kFit);
    EXPECT_EQ(stop.NotSaved() + saved, static_cast<std::size_t>(kMeteors)) << log.Text();
    EXPECT_EQ(log.Count(kNoTimeLine), stop.NotSaved());
    for (int i = 0; i < kMeteors; ++i) {
        SCOPED_TRACE(i);
        const bool was_saved = !meteors[i]->picture.empty();
        EXPECT_EQ(was_saved, static_cast<std::size_t>(i) < kFit);
        EXPECT_EQ(log.Count(GivenUpLine(3 + i)), was_saved ? 0u : 1u) << log.Text();
    }
    EXPECT_EQ(place.latest.size(), saved) << "a meteor given up is not published";
    // Each event begun was whole before the deadline; none other was begun.
    EXPECT_EQ(files_begun.size(), saved);
    ASSERT_EQ(rows_stored.size(), saved);
    for (const Clock::time_point stored : rows_stored)
        EXPECT_LE(stored, deadline)
            << std::chrono::duration_cast<milliseconds>(stored - deadline).count() << " ms late";
    EXPECT_EQ(EventFilesBelow(place.Data()).size(), 4 * saved);  // picture, crop, input, sidecar
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
}

TEST(ConsumerAtAStop, AnEstimateLearnedUnderLoadGivesUpNoMeteorThatAQuietStopSaves) {
    // A stop with 7.6 s left and six meteors queued, each of whose files take
    // 1.3 s once the cameras are still (1.1 s of it the consumer's work):
    // five fit. Before it, the same night's saves took 6 s each while four
    // cameras competed for the processor, the consumer's own work in them
    // no larger.
    struct Case {
        const char* name;
        int saves_before;
    };
    const Case cases[] = {{"a quiet stop", 0}, {"a stop after a busy night", 8}};
    constexpr int kQueued = 6;
    constexpr std::size_t kFit = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventWorkplace place;
        HandClocks clocks;
        EventConsumerStop stop(clocks.Clocks());
        Prepare(place, stop);
        MeteorQueue queue;
        EverySaveTakes(place, clocks, 6s, 1100ms);
        Queue(queue, c.saves_before, 0);
        Detect(queue, place.ctx);
        ASSERT_EQ(MeteorRows(*place.database).size(), static_cast<std::size_t>(c.saves_before));

        EverySaveTakes(place, clocks, 1300ms, 1100ms);
        const std::vector<MeteorPtr> meteors = Queue(queue, kQueued, 10);
        stop.SetDeadline(clocks.now + 7600ms);
        LogCapture log;
        Detect(queue, place.ctx);
        std::size_t saved = 0;
        for (const MeteorPtr& meteor : meteors) saved += meteor->picture.empty() ? 0 : 1;
        EXPECT_EQ(saved, kFit) << log.Text();
        EXPECT_EQ(stop.NotSaved(), kQueued - kFit);
        EXPECT_EQ(log.Count(kNoTimeLine), kQueued - kFit) << log.Text();
        EXPECT_EQ(log.Count(GivenUpLine(10 + static_cast<int>(kFit))), 1u) << log.Text();
    }
}

// Where the consumer is held when the stop ends.
enum class Held { kBeforeItsFiles, kInItsFiles };

TEST(ConsumerAtAStop, TheEndNamesTheMeteorItHoldsAndEveryOneQueued) {
    struct Case {
        const char* name;
        Held held;
        std::size_t not_saved;
        std::size_t still_saving;
        std::size_t saved;
    };
    const Case cases[] = {
        {"stuck before its files", Held::kBeforeItsFiles, 3, 0, 0},
        {"in the middle of its files", Held::kInItsFiles, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventWorkplace place;
        EventConsumerStop stop;
        Prepare(place, stop);
        MeteorQueue queue;
        Queue(queue, 3);

        // The consumer is held by the configuration's lock (a window that
        // keeps it) or by its picture's write (a disk that hangs).
        std::unique_lock config(place.cfg_mtx, std::defer_lock);
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool open = false;
        std::atomic<bool> in_files{false};
        if (c.held == Held::kBeforeItsFiles) config.lock();
        place.ctx.after_save_step = [&](const char* step) {
            if (c.held != Held::kInItsFiles || std::strcmp(step, "picture") != 0) return;
            in_files = true;
            std::unique_lock lock(gate_mutex);
            gate.wait(lock, [&] { return open; });
        };
        LogCapture log;
        std::thread consumer([&] { Detect(queue, place.ctx); });
        ASSERT_TRUE(tw::test::WaitUntil([&] {
            return c.held == Held::kInItsFiles ? in_files.load() : queue.size_approx() == 2u;
        }));

        // What the shutdown does when the consumer's time is over.
        stop.End();
        MeteorPtr meteor;
        while (queue.try_dequeue(meteor)) stop.GiveUp(*meteor);
        if (config.owns_lock()) config.unlock();
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate.notify_all();
        consumer.join();

        EXPECT_EQ(stop.NotSaved(), c.not_saved);
        EXPECT_EQ(stop.StillSaving(), c.still_saving);
        EXPECT_EQ(log.Count("not saved: the stop had no time to save it"), c.not_saved)
            << log.Text();
        for (int minute = 3 + static_cast<int>(c.still_saving); minute < 6; ++minute)
            EXPECT_EQ(log.Count(GivenUpLine(minute)), 1u) << log.Text();
        EXPECT_EQ(log.Count("warning Meteor of camera 3 at 2024-08-12 21:03:07 was still being "
                            "saved when the stop ended"),
                  c.still_saving);
        // Nothing begun after the end: the one being written is whole.
        EXPECT_EQ(MeteorRows(*place.database).size(), c.saved);
        EXPECT_EQ(EventFilesBelow(place.Data()).size(), 4 * c.saved);
        EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
    }
}

}  // namespace
