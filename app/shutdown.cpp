#include "shutdown.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "camera/cam.h"
#include "gui_window.h"
#include "page_query.h"
#include "pipeline/event_output/consumer_stop.h"
#include "recalibration/event_recalibration_service.h"
#include "shell_globals.h"
#include "startup.h"
#include "watched_thread.h"

namespace {

using Clock = WatchedThread::Clock;
using std::chrono::milliseconds;

// How long the recalibration's event in progress may take to end at shutdown.
constexpr milliseconds kRecalibrationStopLimit{5000};

// The end of each step's share, from the start of the shutdown: the cameras
// (their start-up and their stops), the pages' tasks, the event consumer's
// last pass (saving what the cameras queued), the recalibration service; the
// GUI's own teardown takes the rest.
constexpr milliseconds kCamerasShareEnd{4000};
constexpr milliseconds kPageTasksShareEnd{5000};
constexpr milliseconds kConsumerShareEnd{8500};
constexpr milliseconds kServiceShareEnd{9500};
static_assert(kServiceShareEnd < kShutdownBound);

struct PageTask {
    std::string name;
    std::function<void()> cancel;
    std::function<void()> wait;
};

std::vector<PageTask>& PageTasks() {
    static std::vector<PageTask> tasks;
    return tasks;
}

// When the shutdown began; set by its first step (or by the first step that
// runs, when a caller runs them alone).
Clock::time_point shutdown_began;
bool shutdown_clock_running = false;

Clock::time_point ShareEnd(milliseconds share_end) {
    if (!shutdown_clock_running) {
        shutdown_began = Clock::now();
        shutdown_clock_running = true;
    }
    return shutdown_began + share_end;
}

milliseconds WaitedSince(Clock::time_point began) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - began);
}

// The recalibration service is used by the consumer and by its own stop; a
// thread of either left behind keeps it alive.
bool service_in_use_behind = false;

// Runs one piece of the shutdown; an exception is logged and swallowed.
template <typename F>
void Guarded(const char* what, const std::string& name, F&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        spdlog::error("{} '{}' failed: {}", what, name, e.what());
    } catch (...) {
        spdlog::error("{} '{}' failed", what, name);
    }
}

void RunStep(const std::function<void()>& step) noexcept {
    if (!step) return;
    try {
        step();
    } catch (...) {
        // A failing step must not keep the later ones from running.
    }
}

// Runs `work` on a watched thread and waits for it until `deadline`; false
// (the thread left behind) when it did not end by then.
bool RunUntil(const std::string& name, Clock::time_point deadline, std::function<void()> work) {
    const Clock::time_point began = Clock::now();
    WatchedThread thread(name, std::move(work));
    if (thread.JoinUntil(deadline)) return true;
    thread.LeaveBehind(WaitedSince(began));
    return false;
}

void RequestCameraStops() {
    for (const std::shared_ptr<Cam>& camera : cameras) {
        if (!camera) continue;
        try {
            camera->RequestStop();
        } catch (const std::exception& e) {
            spdlog::error("Failed to request camera '{}' stop: {}", camera->cam_cfg.name, e.what());
        } catch (...) {
            spdlog::error("Failed to request camera '{}' stop", camera->cam_cfg.name);
        }
    }
}

// The stops of the cameras, each on a thread of its own, all at once.
class CameraStops {
  public:
    // Starts the stop of every camera that `ready` accepts and whose stop
    // has not been started yet.
    void Launch(const std::function<bool(const Cam&)>& ready) {
        for (const std::shared_ptr<Cam>& camera : cameras) {
            if (!camera || !ready(*camera)) continue;
            if (std::find(launched_.begin(), launched_.end(), camera.get()) != launched_.end())
                continue;
            launched_.push_back(camera.get());
            auto stop = [camera] {
                try {
                    camera->Stop(false);
                } catch (const std::exception& e) {
                    spdlog::error("Failed to stop camera '{}': {}", camera->cam_cfg.name, e.what());
                } catch (...) {
                    spdlog::error("Failed to stop camera '{}'", camera->cam_cfg.name);
                }
            };
            const std::string name = "the stop of camera '" + camera->cam_cfg.name + "'";
            try {
                running_.push_back({std::make_unique<WatchedThread>(name, stop), Clock::now()});
            } catch (const std::system_error&) {
                stop();  // no thread to be had: stop it here
            }
        }
    }

    // Waits for every stop started until `deadline`; one still busy then is
    // left behind.
    void JoinUntil(Clock::time_point deadline) {
        for (Running& stop : running_)
            if (!stop.thread->JoinUntil(deadline))
                stop.thread->LeaveBehind(WaitedSince(stop.began));
        running_.clear();
    }

  private:
    struct Running {
        std::unique_ptr<WatchedThread> thread;
        Clock::time_point began;
    };
    std::vector<const Cam*> launched_;
    std::vector<Running> running_;
};

}  // namespace

void RegisterPageBackgroundTask(const std::string& name, std::function<void()> cancel,
                                std::function<void()> wait) {
    PageTasks().push_back({name, std::move(cancel), std::move(wait)});
}

void StopPageBackgroundTasks() {
    for (const PageTask& task : PageTasks())
        if (task.cancel) Guarded("Cancelling page task", task.name, task.cancel);
    for (const PageTask& task : PageTasks())
        if (task.wait) Guarded("Waiting for page task", task.name, task.wait);
    // The questions every page asks of the database share one worker.
    Guarded("Stopping page task", "page queries", tw::StopPageQueries);
}

long long ShutdownElapsedMs() {
    return shutdown_clock_running ? WaitedSince(shutdown_began).count() : 0;
}

void StopGuiCameraRuntime() {
    shutdown_began = Clock::now();
    shutdown_clock_running = true;
    // The consumer keeps saving while the cameras stop; from now on it begins
    // only what it can finish within its share.
    if (consumer_stop) consumer_stop->SetDeadline(ShareEnd(kConsumerShareEnd));
    app_running.exchange(false);
    RequestCameraStops();
    const Clock::time_point cameras_done = ShareEnd(kCamerasShareEnd);
    // The cameras that capture stop at once, beside the start-up still
    // opening others, so that a camera whose plug-in never gives up its
    // opening takes no time from theirs.
    CameraStops stops;
    stops.Launch(
        [](const Cam& camera) { return camera.start_phase.load() == StartPhase::kStarted; });
    // A camera may still be opening a source that never answers; asked
    // again and again, it gives up at once (a request may come before its
    // plug-in listens).
    const bool started_all = FinishCameraBootstrap(cameras_done, RequestCameraStops);
    // Then the rest; a camera whose start-up was left behind still opening
    // is not touched: its start thread owns it.
    stops.Launch([started_all](const Cam& camera) {
        return started_all || camera.start_phase.load() != StartPhase::kStarting;
    });
    stops.JoinUntil(cameras_done);
    RunUntil("the pages' background tasks", ShareEnd(kPageTasksShareEnd), StopPageBackgroundTasks);
}

void JoinGuiConsumer() {
    const Clock::time_point share_end = ShareEnd(kConsumerShareEnd);
    if (consumer_stop) consumer_stop->SetDeadline(share_end);
    ReleaseConsumerFinalPass();
    const Clock::time_point began = Clock::now();
    const bool joined = !proc_thd || proc_thd->JoinUntil(share_end);
    // The consumer's time is over, whether it ended or not (starved of the
    // processor, or stuck): what it holds unbegun and what is still queued
    // (by a camera whose stop came late, or never taken) is named here.
    if (consumer_stop) {
        consumer_stop->End();
        std::shared_ptr<Simd::Motion::Meteor> meteor;
        while (meteorQueue.try_dequeue(meteor))
            if (meteor != nullptr) consumer_stop->GiveUp(*meteor);
    }
    if (!joined) {
        proc_thd->LeaveBehind(WaitedSince(began));
        service_in_use_behind = true;
    }
    proc_thd.reset();
}

std::string MeteorsGivenUpAtStop() {
    if (!consumer_stop) return "";
    std::string said;
    if (const std::size_t given_up = consumer_stop->NotSaved())
        said = fmt::format("; {} meteor(s) not saved: the stop had no time for them", given_up);
    if (const std::size_t saving = consumer_stop->StillSaving())
        said += fmt::format("; {} meteor(s) still being saved when the stop ended", saving);
    return said;
}

void StopGuiEventService() {
    if (!g_eventRecalibrationService) return;
    const Clock::time_point deadline = ShareEnd(kServiceShareEnd);
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const milliseconds limit = std::clamp(left, milliseconds(0), kRecalibrationStopLimit);
    EventRecalibrationService* service = g_eventRecalibrationService.get();
    // The worker is joined within; the event being evaluated gets its limit
    // to end.
    if (!RunUntil("the recalibration service's stop", deadline,
                  [service, limit] { service->Stop(limit); }))
        service_in_use_behind = true;
}

void cleanup(GLFWwindow* window) {
    cleanupWindow(window);
    cameras.clear();
    g_cur_cam.reset();
    camMasks.Clear();
    // A thread left behind may still use the service: it stays, and the
    // process ends without destroying it.
    if (service_in_use_behind)
        static_cast<void>(g_eventRecalibrationService.release());
    else
        g_eventRecalibrationService.reset();
}

void GuiRuntimeGuard::Shutdown() noexcept {
    if (!armed) return;
    armed = false;
    RunStep(stop_camera_runtime);
    RunStep(join_consumer);
    RunStep(stop_event_service);
    RunStep(cleanup);
}
