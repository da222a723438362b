// Reservations, submissions and the tick as the event consumer uses them.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "service_fixture.h"

using namespace recal_test;

namespace {

using ServiceIntake = ServiceTest;
using CameraState = Access::CameraState;

// Each refusal has another cause, from a service not yet started to one already stopped, and a
// full queue is none of them. The drop count must therefore stay at 0 for all three ids, the
// unknown camera 9 included.
TEST_F(ServiceIntake, RefusesWithoutCountingADropWhenTheCameraDoesNotCollect) {
    AddCamera(1);
    CamCfg disabled = ConfiguredCamera(2);
    disabled.autoRecalibrationEnabled = false;
    repository.EnsureCameraRow(disabled);
    cameras.push_back(disabled);

    EventRecalibrationService& svc = MakeService();
    EXPECT_FALSE(svc.TryReserve(1)) << "service not started";
    ASSERT_TRUE(svc.Start(nullptr));
    EXPECT_FALSE(svc.TryReserve(1)) << "night not opened yet";
    EXPECT_FALSE(svc.TryReserve(9)) << "camera unknown";
    svc.Tick(kFirstNight);
    EXPECT_FALSE(svc.TryReserve(2)) << "recalibration off";
    svc.Stop(std::chrono::milliseconds(5000));
    EXPECT_FALSE(svc.TryReserve(1)) << "service stopped";
    for (const int camera : {1, 2, 9}) EXPECT_EQ(svc.GetStatus(camera).dropped, 0) << camera;
}

// Reservations fill the queue just as submitted events do: with a capacity of 2, two tickets held
// are enough for the third request to be refused and counted.
TEST_F(ServiceIntake, AFullQueueCountsADropThatReachesTheNightRow) {
    AddCamera(1, 2);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    std::optional<Reservation> first = svc.TryReserve(1);
    std::optional<Reservation> second = svc.TryReserve(1);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(svc.TryReserve(1));
    EXPECT_EQ(svc.GetStatus(1).dropped, 1);
    EXPECT_EQ(svc.GetStatus(1).queued, 2);

    first.reset();  // an unsubmitted reservation gives its slot back
    EXPECT_EQ(svc.GetStatus(1).queued, 1);
    // The reservation made here is a temporary and gives its slot back at the end of the
    // statement.
    EXPECT_TRUE(svc.TryReserve(1));

    // The drop waits in `pending_drops` until a tick adds it to the night's row and brings the
    // pending count back to 0.
    svc.Tick(kFirstNight + 10.0);
    EXPECT_EQ(probe.Value("SELECT queue_drop_count FROM camera_auto_calibration_night"), "1");
    EXPECT_EQ(Access::Camera(svc, 1)->pending_drops, 0);
}

// The limit covers reserved events as well as processed ones: 4095 processed and 1 reserved make
// 4096, so the second request is refused although the queue of 2 has a free slot. With 4096
// processed, the refusal comes without any reservation held.
TEST_F(ServiceIntake, ANightTakesAtMost4096Events) {
    AddCamera(1, 2);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    Access::WithCamera(svc, 1, [](CameraState& c) { c.status.processed = 4095; });
    std::optional<Reservation> last = svc.TryReserve(1);
    EXPECT_TRUE(last);
    EXPECT_FALSE(svc.TryReserve(1));
    EXPECT_EQ(svc.GetStatus(1).dropped, 1);
    last.reset();
    Access::WithCamera(svc, 1, [](CameraState& c) { c.status.processed = 4096; });
    EXPECT_FALSE(svc.TryReserve(1));
    EXPECT_EQ(svc.GetStatus(1).dropped, 2);
}

TEST_F(ServiceIntake, DropCountsSaturate) {
    AddCamera(1, 1);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
    // Both counters start at 2147483647. Adding the refused request to them would overflow, which
    // is undefined for signed integers, so they have to stay at the top.
    Access::WithCamera(svc, 1, [](CameraState& c) {
        c.status.dropped = kTop;
        c.pending_drops = kTop;
    });
    std::optional<Reservation> held = svc.TryReserve(1);
    ASSERT_TRUE(held);
    EXPECT_FALSE(svc.TryReserve(1));
    EXPECT_EQ(svc.GetStatus(1).dropped, kTop);
    EXPECT_EQ(Access::Camera(svc, 1)->pending_drops, kTop);
}

// The queued count goes 2, 2, 1, 1, 0: unchanged by the move out of `a`, lowered by the assignment
// to `b`, unchanged when the emptied `a` goes, and lowered when `b` goes.
TEST_F(ServiceIntake, AMovedReservationGivesItsSlotBackOnce) {
    AddCamera(1, 3);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    std::optional<Reservation> a = svc.TryReserve(1);
    std::optional<Reservation> b = svc.TryReserve(1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(svc.GetStatus(1).queued, 2);
    {
        Reservation moved(std::move(*a));
        EXPECT_TRUE(a->released());
        EXPECT_FALSE(moved.released());
        // Moving onto a ticket that holds a slot gives that slot back first.
        *b = std::move(moved);
        EXPECT_EQ(svc.GetStatus(1).queued, 1);
    }
    a.reset();
    EXPECT_EQ(svc.GetStatus(1).queued, 1);
    b.reset();
    EXPECT_EQ(svc.GetStatus(1).queued, 0);
    EXPECT_EQ(Access::Camera(svc, 1)->reserved, 0);
}

// The queue has a single slot, so a case that failed to give it back would make the next round's
// TryReserve fail.
TEST_F(ServiceIntake, RefusesAnUnusableTaskAndTakesTheSlotBack) {
    AddCamera(1, 1);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    struct Case {
        const char* name;
        std::function<void(EventRecalibrationTask&)> spoil;
    };
    const Case cases[] = {
        {"image of another size",
         [](EventRecalibrationTask& t) {
             t.image.Recreate(kWidth / 2, kHeight, Simd::View<Simd::MiAllocator>::Gray8);
         }},
        {"no image", [](EventRecalibrationTask& t) { t.image = {}; }},
        {"event id -1", [](EventRecalibrationTask& t) { t.event_id = -1; }},
        {"event time 0", [](EventRecalibrationTask& t) { t.event_time = 0.0; }},
        {"event time not finite",
         [](EventRecalibrationTask& t) { t.event_time = std::numeric_limits<double>::infinity(); }},
        {"another camera", [](EventRecalibrationTask& t) { t.camera_id = 2; }},
    };
    for (const Case& c : cases) {
        std::optional<Reservation> reservation = svc.TryReserve(1);
        ASSERT_TRUE(reservation) << c.name;
        EventRecalibrationTask task = Task(1, 5, kFirstNight + 60.0, dir.File("event.png"));
        c.spoil(task);
        // Noted after the spoiling and before the call. std::move by itself changes nothing, so
        // the task is emptied only if the service really takes it over.
        const std::string path = task.image_path;
        EXPECT_FALSE(svc.Submit(std::move(*reservation), std::move(task))) << c.name;
        EXPECT_EQ(task.image_path, path) << c.name << ": a refused task is left alone";
        EXPECT_EQ(svc.GetStatus(1).queued, 0) << c.name;
    }
    EXPECT_EQ(Access::QueueLength(svc), 0u);
    EXPECT_EQ(svc.GetStatus(1).dropped, 0);
}

// A reservation belongs to the night in which it was made: after the tick into the second night it
// is refused, while one made afterwards goes through.
TEST_F(ServiceIntake, AReservationOfAnEarlierNightIsStale) {
    AddCamera(1, 2);
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    std::optional<Reservation> old = svc.TryReserve(1);
    ASSERT_TRUE(old);
    svc.Tick(kSecondNight);
    ASSERT_EQ(svc.GetStatus(1).night_key, kSecondKey);
    std::optional<Reservation> current = svc.TryReserve(1);
    ASSERT_TRUE(current);
    // The earlier night's reservation still counts until it is settled.
    EXPECT_EQ(Access::Camera(svc, 1)->reserved, 2);

    EXPECT_FALSE(Submit(std::move(old), 1, 5, kSecondNight + 60.0));
    EXPECT_EQ(Access::Camera(svc, 1)->reserved, 2);
    EXPECT_TRUE(Submit(std::move(current), 1, 6, kSecondNight + 60.0));
}

TEST_F(ServiceIntake, ASubmittedEventMovesItsImagesWithoutCopying) {
    AddCamera(1);
    // Atomic, since the worker thread writes it while the test polls it.
    std::atomic<const std::uint8_t*> seen{nullptr};
    process = [&seen](const EventRecalibrationTask& task, const CalibrationSnapshot& snapshot) {
        seen = task.image.data;
        return ConsistentResult(snapshot, task.event_time);
    };
    EventRecalibrationService& svc = StartService();
    OpenFirstNight(1);
    std::optional<Reservation> reservation = svc.TryReserve(1);
    ASSERT_TRUE(reservation);
    EventRecalibrationTask task = Task(1, 5, kFirstNight + 60.0, dir.File("event.png"));
    // Noted before the submission, as the task's own pointer is null afterwards. Equal addresses
    // in the end mean that the evaluation saw the same pixel buffer.
    const std::uint8_t* pixels = task.image.data;
    ASSERT_TRUE(svc.Submit(std::move(*reservation), std::move(task)));
    EXPECT_EQ(task.image.data, nullptr);
    ASSERT_TRUE(WaitFor([&] { return seen.load() != nullptr; }));
    EXPECT_EQ(seen.load(), pixels);
}

TEST_F(ServiceIntake, ATickSkipsWhileTheLifecycleLockIsBusy) {
    AddCamera(1);
    EventRecalibrationService& svc = StartService();
    std::mutex& lifecycle = Access::Lifecycle(svc);
    std::mutex released;
    std::unique_lock<std::mutex> hold(released);
    std::atomic<bool> holding{false};
    // The holder takes the lifecycle lock, reports it and then blocks on `released`, which the
    // test already holds; unlocking `hold` lets it go. A Tick that waited for the lock would hang,
    // as the unlocking comes after it.
    std::thread holder([&] {
        std::lock_guard<std::mutex> busy(lifecycle);
        holding = true;
        std::lock_guard<std::mutex> wait(released);
    });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    svc.Tick(kFirstNight);
    EXPECT_EQ(svc.GetStatus(1).state, "Idle");
    hold.unlock();
    holder.join();
    svc.Tick(kFirstNight);
    EXPECT_EQ(svc.GetStatus(1).state, "Collecting");

    // After a stop, a tick for the next night changes nothing: the night key is still that of the
    // first.
    svc.Stop(std::chrono::milliseconds(5000));
    svc.Tick(kSecondNight);
    EXPECT_EQ(svc.GetStatus(1).state, "Stopped");
    EXPECT_EQ(svc.GetStatus(1).night_key, kFirstKey);
}

}  // namespace
