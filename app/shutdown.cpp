#include "shutdown.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>
#include <vector>

#include "camera/cam.h"
#include "gui_window.h"
#include "shell_globals.h"
#include "startup.h"

namespace {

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
    // The recalibration service stops here, with a limit of 5000 ms, once it
    // is part of the program; until then there is none.
}

void cleanup(GLFWwindow* window) {
    cleanupWindow(window);
    cameras.clear();
    camMasks.Clear();
}

void GuiRuntimeGuard::Shutdown() noexcept {
    if (!armed) return;
    armed = false;
    RunStep(stop_camera_runtime);
    RunStep(join_consumer);
    RunStep(stop_event_service);
    RunStep(cleanup);
}
