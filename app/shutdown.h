// The orderly end of the program: four steps run once, in order, each on its
// own so that a failing step never keeps the later ones from running.
//   1. StopGuiCameraRuntime: clear app_running, ask every camera to stop
//      (interrupting a source still opening), stop the cameras that capture
//      while waiting for the camera start-up, then stop the rest, then
//      cancel the pages' background tasks and wait for them.
//   2. JoinGuiConsumer: let the event consumer make its last pass over the
//      meteor queue, and join it. The consumer knows the end of its share
//      from the start of step 1 (consumer_stop, pipeline/event_output/
//      consumer_stop.h): it begins no event's files that could not be whole
//      by then, and names each meteor it gives up. At the end of the share
//      this step names what is left: the meteor a consumer still busy holds,
//      and every meteor still queued, one error line each.
//   3. StopGuiEventService: stop the recalibration service (5000 ms).
//   4. cleanup(window): the GUI back ends, contexts and window, then the
//      cameras and the mask snapshots.
// The remaining globals go with the program's static destruction.
//
// The whole shutdown ends within kShutdownBound whatever a plug-in does: each
// wait of steps 1 to 3 lasts at most until its share of that time is over
// (counted from the start of step 1), and a thread still busy then is named
// in the log and left behind (watched_thread.h). The cameras, the service and
// the plug-ins such a thread may use are then kept; main ends the process
// without destroying them.
//
// Pages register their background tasks (file detection, batch
// re-classification, automatic plate solving) with RegisterPageBackgroundTask
// once, on the GUI thread; the shutdown cancels every task first and then
// waits for each, so that no task still runs when the window and the
// cameras are gone.
#pragma once

#include <chrono>
#include <functional>
#include <string>

struct GLFWwindow;

// `cancel` asks the task to end (sets its cancel flag) and must not block;
// `wait` returns once the task has ended (at once when none runs).
void RegisterPageBackgroundTask(const std::string& name, std::function<void()> cancel,
                                std::function<void()> wait);
// Every registered cancel, then every wait, in registration order, then the
// pages' database questions (tw::StopPageQueries). A task whose function
// throws is logged and skipped.
void StopPageBackgroundTasks();

inline constexpr std::chrono::milliseconds kShutdownBound{10000};

void StopGuiCameraRuntime();
void JoinGuiConsumer();
void StopGuiEventService();
void cleanup(GLFWwindow* window);

// Milliseconds since StopGuiCameraRuntime began the shutdown (0 before).
long long ShutdownElapsedMs();

// What the shutdown's last line adds about the meteors the stop gave up:
// empty when it gave up none; otherwise "; <n> meteor(s) not saved: the stop
// had no time for them", followed, when a meteor's files were still being
// written as the consumer's share ended, by "; <n> meteor(s) still being
// saved when the stop ended". Never throws but for memory.
std::string MeteorsGivenUpAtStop();

// The four steps, run at most once: by Shutdown or by the destructor.
struct GuiRuntimeGuard {
    std::function<void()> stop_camera_runtime;
    std::function<void()> join_consumer;
    std::function<void()> stop_event_service;
    std::function<void()> cleanup;
    bool armed = false;

    GuiRuntimeGuard() = default;
    GuiRuntimeGuard(const GuiRuntimeGuard&) = delete;
    GuiRuntimeGuard& operator=(const GuiRuntimeGuard&) = delete;
    ~GuiRuntimeGuard() { Shutdown(); }

    // Disarms first, then runs each step that is set inside its own
    // catch-all. Never throws.
    void Shutdown() noexcept;
};
