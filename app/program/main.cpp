#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/data_folder_lock.h"
#include "app/gui_window.h"
#include "app/main_window.h"
#include "app/memory_monitor.h"
#include "app/pages.h"
#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "app/watched_thread.h"
#include "recalibration/event_recalibration_repository.h"
#include "storage/database.h"

namespace {

constexpr double kEventWaitSeconds = 0.03;  // about 30 frames per second without input
constexpr auto kIconifiedSleep = std::chrono::milliseconds(100);

// Only the exact text "1" asks for one frame and a clean exit.
bool SmokeModeRequested() {
    const char* value = std::getenv("TW_GUI_SMOKE_EXIT");
    return value && std::strcmp(value, "1") == 0;
}

void RenderLoop(GLFWwindow* window, MemoryMonitor& monitor, bool smoke,
                std::chrono::steady_clock::time_point started) {
    bool first_frame = true;
    while (!glfwWindowShouldClose(window)) {
        if (const int signal = PendingStopSignal()) {
            spdlog::info("{} received; shutting down cleanly", StopSignalName(signal));
            glfwSetWindowShouldClose(window, GLFW_TRUE);
            break;
        }
        glfwWaitEventsTimeout(kEventWaitSeconds);
        monitor.Poll();
        if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
            std::this_thread::sleep_for(kIconifiedSleep);
            continue;
        }
        applyPendingDisplayScale();

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        drawUI();
        ImGui::Render();
        if (QuitConfirmed()) glfwSetWindowShouldClose(window, GLFW_TRUE);

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);

        if (first_frame) {
            first_frame = false;
            const auto elapsed = std::chrono::steady_clock::now() - started;
            spdlog::info("First frame rendered {} ms after start",
                         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            if (smoke) {
                spdlog::info("GUI smoke frame rendered; shutting down cleanly");
                glfwSetWindowShouldClose(window, GLFW_TRUE);
            }
        }
    }
}

// What a second copy says before it leaves the data folder to the first.
std::string DataFolderInUseMessage(pid_t holder) {
    const std::string process =
        holder > 0 ? "process " + std::to_string(holder) : std::string("another process");
    return "Tarnwatch is already running on the data folder '" + tw_dir_path + "' (" + process +
           "); this copy exits without touching it";
}

// Shuts down and says how it went, as the log's last line, with the number
// of meteors the stop had no time to save (each named above it). When a
// thread was left behind (stuck in a plug-in), the objects it may still use
// must not be destroyed under it: the process ends here, without the static
// destruction (the log flushed first).
int ShutDown(GuiRuntimeGuard& guard, int status) {
    guard.Shutdown();
    const std::size_t left = LeftBehindThreads();
    const std::string given_up = MeteorsGivenUpAtStop();
    if (left == 0) {
        // Closed here, not by the static destruction: marking the file
        // closed may fail (a full disk), and the log must still be there to
        // say so.
        {
            std::lock_guard lock(db_mtx);
            g_eventRecalibrationRepository.reset();
            db.reset();
        }
        spdlog::log(given_up.empty() ? spdlog::level::info : spdlog::level::warn,
                    "Tarnwatch stopped cleanly; the shutdown took {} ms{}", ShutdownElapsedMs(),
                    given_up);
        return status;
    }
    spdlog::warn("Tarnwatch stopped, leaving {} busy thread(s) behind; the shutdown took {} ms{}",
                 left, ShutdownElapsedMs(), given_up);
    spdlog::default_logger()->flush();
    std::_Exit(status);
}

}  // namespace

int main() {
    const auto started = std::chrono::steady_clock::now();
    spdlog::set_level(spdlog::level::trace);
    if (!InstallStopSignals()) std::fprintf(stderr, "Tarnwatch cannot catch stop signals\n");

    // The data folder is this program's before anything in it is opened,
    // repaired or rotated, and the log file opens next, so that it holds
    // every line of the start.
    OpenDataFolder();
    const tw::DataFolderLock lock = tw::LockDataFolder(tw_dir_path);
    if (lock.state == tw::DataFolderLock::State::kHeldByOther) {
        std::fprintf(stderr, "%s\n", DataFolderInUseMessage(lock.holder).c_str());
        return -1;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(tw_dir_path, ec)) InstallLogger();
    if (lock.state == tw::DataFolderLock::State::kNotLocked)
        spdlog::warn(
            "The data folder cannot be locked ({}); a second copy of Tarnwatch would "
            "not be stopped",
            lock.error);

    try {
        initDB();
    } catch (const std::exception& e) {
        spdlog::error("Tarnwatch cannot open its database in the data folder '{}': {}", tw_dir_path,
                      e.what());
        return -1;
    } catch (...) {
        spdlog::error("Tarnwatch cannot open its database in the data folder '{}'", tw_dir_path);
        return -1;
    }

    InstallPages(Pages());
    GLFWwindow* window = initImGui();
    if (!window) return -1;

    GuiRuntimeGuard guard;
    guard.stop_camera_runtime = StopGuiCameraRuntime;
    guard.join_consumer = JoinGuiConsumer;
    guard.stop_event_service = StopGuiEventService;
    guard.cleanup = [window] { cleanup(window); };
    guard.armed = true;

    std::unique_ptr<MemoryMonitor> monitor;
    try {
        StartServices();
        monitor = std::make_unique<MemoryMonitor>(
            MemoryMonitor::ApplyEnvOverrides(MemoryConfigFromCfg(cfg)), MemoryDiagnosticsProvider,
            MemoryConfigProvider);
        const bool smoke = SmokeModeRequested();
        RenderLoop(window, *monitor, smoke, started);
    } catch (const std::exception& e) {
        spdlog::error("GUI runtime failed: {}", e.what());
        monitor.reset();
        return ShutDown(guard, -1);
    } catch (...) {
        spdlog::error("GUI runtime failed: unknown error");
        monitor.reset();
        return ShutDown(guard, -1);
    }
    monitor.reset();
    return ShutDown(guard, 0);
}
