#include "shutdown.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "camera/cam.h"
#include "gui_window.h"
#include "page_query.h"
#include "recalibration/event_recalibration_service.h"
#include "shell_globals.h"
#include "startup.h"

namespace {

// How long the recalibration's event in progress may take to end at shutdown.
constexpr std::chrono::milliseconds kRecalibrationStopLimit{5000};

struct PageTask {
    std::string name;
    std::function<void()> cancel;
    std::function<void()> wait;
};

std::vector<PageTask>& PageTasks() {
    static std::vector<PageTask> tasks;
    return tasks;
}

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

void StopGuiCameraRuntime() {
    app_running.exchange(false);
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
    WaitForCameraBootstrap();
    for (const std::shared_ptr<Cam>& camera : cameras) {
        if (!camera) continue;
        try {
            camera->Stop(false);
        } catch (const std::exception& e) {
            spdlog::error("Failed to stop camera '{}': {}", camera->cam_cfg.name, e.what());
        } catch (...) {
            spdlog::error("Failed to stop camera '{}'", camera->cam_cfg.name);
        }
    }
    StopPageBackgroundTasks();
}

void JoinGuiConsumer() {
    ReleaseConsumerFinalPass();
    if (proc_thd && proc_thd->joinable()) proc_thd->join();
    proc_thd.reset();
}

void StopGuiEventService() {
    // The worker is joined within; the event being evaluated gets 5 s to end.
    if (g_eventRecalibrationService) g_eventRecalibrationService->Stop(kRecalibrationStopLimit);
}

void cleanup(GLFWwindow* window) {
    cleanupWindow(window);
    cameras.clear();
    g_cur_cam.reset();
    camMasks.Clear();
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
