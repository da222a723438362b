/*
 * Opens the GUI window, draws frames until the window is flagged to close, then cleans up, all on
 * the thread that runs main. An exception that leaves a frame ends the loop, is logged and makes
 * the exit status -1, and cleanup still follows.
 */
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "gui_window.h"
#include "main_window.h"

namespace {

bool SmokeModeRequested() {
    const char* value = std::getenv("TW_GUI_SMOKE_EXIT");
    return value && std::strcmp(value, "1") == 0;
}

void RenderLoop(GLFWwindow* window, bool smoke) {
    bool smoke_done = false;
    while (!glfwWindowShouldClose(window)) {
        // Returns at once on input and otherwise after 30 ms, so an idle window is still redrawn,
        // at most about 33 times a second, and the bar's clock keeps moving.
        glfwWaitEventsTimeout(0.03);
        // A minimised window builds no frame; continue still passes through the loop's test, so a
        // close request ends the loop here too.
        if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        drawUI();
        ImGui::Render();

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.45f, 0.55f, 0.60f, 1.00f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);

        if (smoke && !smoke_done) {
            smoke_done = true;
            spdlog::info("GUI smoke frame rendered; shutting down cleanly");
            glfwSetWindowShouldClose(window, GLFW_TRUE);
        }
    }
}

}  // namespace

int main() {
    spdlog::set_level(spdlog::level::trace);

    GLFWwindow* window = initImGui();
    if (!window) return -1;

    int status = 0;
    try {
        RenderLoop(window, SmokeModeRequested());
    } catch (const std::exception& e) {
        spdlog::error("GUI runtime failed: {}", e.what());
        status = -1;
    } catch (...) {
        spdlog::error("GUI runtime failed: unknown error");
        status = -1;
    }
    cleanup(window);
    return status;
}
