// The event consumer at a stop that must be over in time: with each save
// slowed down, it begins no event it cannot finish before the stop's
// deadline and names every meteor it gives up; and when the stop ends while
// it holds a meteor (stuck before the files, or in the middle of them), that
// meteor and every one still queued are named, and nothing is begun after.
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
using tw::test::LogCapture;

// The line of a meteor of camera 3 given up, `minute` minutes after 21:00 at
// the pinned event time's seconds.
std::string GivenUpLine(int minute) {
    return fmt::format(
        "error Meteor of camera 3 at 2024-08-12 21:{:02}:07 not saved: the stop had no time to "
        "save it",
        minute);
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

// `count` meteors of camera 3, one a minute from 21:03:07, queued.
std::vector<MeteorPtr> Queue(MeteorQueue& queue, int count) {
    std::vector<MeteorPtr> queued;
    for (int i = 0; i < count; ++i) {
        MeteorShape shape;
        shape.event_time = kEventTime + 60 * i;
        queued.push_back(MakeMeteor(shape));
        queue.enqueue(queued.back());
    }
    return queued;
}

TEST(ConsumerAtAStop, BeginsNoEventItCannotFinishAndNamesEveryMeteorItGivesUp) {
    EventWorkplace place;
    EventConsumerStop stop;
    Prepare(place, stop);
    MeteorQueue queue;
    constexpr int kMeteors = 12;
    // Twelve saves of at least 400 ms each cannot all fit in 2.5 s.
    constexpr auto kSlowSave = 400ms;
    std::vector<Clock::time_point> files_begun, rows_stored;
    place.ctx.after_save_step = [&](const char* step) {
        if (std::strcmp(step, "note") == 0) {
            files_begun.push_back(Clock::now());
            std::this_thread::sleep_for(kSlowSave);
        } else if (std::strcmp(step, "rows") == 0) {
            rows_stored.push_back(Clock::now());
        }
    };
    const std::vector<MeteorPtr> meteors = Queue(queue, kMeteors);
    const Clock::time_point deadline = Clock::now() + 2500ms;
    stop.SetDeadline(deadline);
    LogCapture log;
    Detect(queue, place.ctx);

    EXPECT_EQ(queue.size_approx(), 0u);
    const std::size_t saved = MeteorRows(*place.database).size();
    EXPECT_GE(saved, 1u) << "the first save fits";
    EXPECT_EQ(stop.NotSaved() + saved, static_cast<std::size_t>(kMeteors)) << log.Text();
    EXPECT_EQ(log.Count("not saved: the stop had no time to save it"), stop.NotSaved());
    for (int i = 0; i < kMeteors; ++i) {
        SCOPED_TRACE(i);
        const bool was_saved = !meteors[i]->picture.empty();
        EXPECT_EQ(log.Count(GivenUpLine(3 + i)), was_saved ? 0u : 1u) << log.Text();
    }
    EXPECT_EQ(place.latest.size(), saved) << "a meteor given up is not published";
    // Each event begun was whole before the deadline; none other was begun.
    EXPECT_EQ(files_begun.size(), saved);
    ASSERT_EQ(rows_stored.size(), saved);
    for (const Clock::time_point stored : rows_stored)
        EXPECT_LE(stored, deadline)
            << std::chrono::duration_cast<std::chrono::milliseconds>(stored - deadline).count()
            << " ms late";
    EXPECT_EQ(EventFilesBelow(place.Data()).size(), 4 * saved);  // picture, crop, input, sidecar
    EXPECT_TRUE(NotesIn(place.ctx.event_notes_dir).empty());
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
