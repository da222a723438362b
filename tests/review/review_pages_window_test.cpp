// The Stats stage drawn for real in a virtual X server (a GLFW window with an
// OpenGL 3.3 core context, Dear ImGui with its OpenGL 3 renderer, ImPlot)
// over a database that is slow: a fault hook holds db_mtx for 1.5 s before
// every page question, as a query over years of meteors would. The window
// must go on drawing frames the whole time, say "Loading..." meanwhile, and
// stop saying it once the answer arrived. The frame drawn while waiting is
// written as "stats_loading.png" into TW_REVIEW_SHOT_DIR when that is set.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <implot.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/page_query.h"
#include "app/shell_globals.h"
#include "storage/database.h"
#include "tests/support/temp_folder.h"
#include "ui/common/translations.h"
#include "ui/review/review_pages.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr auto kQueryDelay = 1500ms;

class ReviewPagesWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        db = std::make_shared<DataBase>(folder.File("tw.db"));
        const double now = static_cast<double>(std::time(nullptr));
        for (int i = 0; i < 5; ++i) {
            DataBase::Meteor meteor;
            meteor.eventTime = now - 600.0 * (i + 1);
            db->storage.insert(meteor);
        }
        ASSERT_TRUE(glfwInit());
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        window_ = glfwCreateWindow(kWidth, kHeight, "review", nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        glfwMakeContextCurrent(window_);
        glfwSwapInterval(0);
        ImGui::CreateContext();
        ImPlot::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));
    }

    void TearDown() override {
        tw::SetPageQueryDelayForTesting(0ms);
        tw::StopPageQueries();
        ImGui_ImplOpenGL3_Shutdown();
        ImPlot::DestroyContext();
        ImGui::DestroyContext();
        glfwDestroyWindow(window_);
        glfwTerminate();
        db.reset();
    }

    // One frame of the stage; returns the texts it drew. `pixels`, when
    // given, receives the frame.
    std::string Frame(std::vector<std::uint8_t>* pixels = nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(kWidth, kHeight);
        io.DeltaTime = 1.0f / 60.0f;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##root", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::LogToBuffer();
        drawStatis();
        const std::string text = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
        ImGui::Render();
        glViewport(0, 0, kWidth, kHeight);
        glClearColor(0.45f, 0.55f, 0.60f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (pixels) {
            pixels->resize(kWidth * kHeight * 3);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels->data());
        }
        glfwSwapBuffers(window_);
        return text;
    }

    tw::test::TempFolder folder;
    GLFWwindow* window_ = nullptr;
};

// A copy for a person to look at, when TW_REVIEW_SHOT_DIR names a folder.
void SaveShot(const std::string& name, const std::vector<std::uint8_t>& pixels) {
    const char* shots = std::getenv("TW_REVIEW_SHOT_DIR");
    if (!shots) return;
    std::filesystem::create_directories(shots);
    stbi_flip_vertically_on_write(1);
    stbi_write_png((std::string(shots) + "/" + name).c_str(), kWidth, kHeight, 3, pixels.data(),
                   kWidth * 3);
}

TEST_F(ReviewPagesWindow, KeepsDrawingFramesWhileASlowQueryHoldsTheDatabase) {
    tw::SetPageQueryDelayForTesting(kQueryDelay);
    const std::string loading = tr("Loading...");
    int frames_while_held = 0;
    bool said_loading_while_held = false;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint8_t> pixels;
        const std::string text = Frame(frames_while_held == 3 ? &pixels : nullptr);
        if (!pixels.empty()) SaveShot("stats_loading.png", pixels);
        const bool says_loading = text.find(loading) != std::string::npos;
        // The worker holds db_mtx for the whole delay; a page that touched
        // the database on this thread would have waited here for all of it.
        const bool held = !db_mtx.try_lock();
        if (!held) db_mtx.unlock();
        if (held) {
            ++frames_while_held;
            said_loading_while_held = said_loading_while_held || says_loading;
        } else if (frames_while_held > 0 && !says_loading) {
            answered = true;
            break;
        }
    }
    EXPECT_GE(frames_while_held, 5) << "the window stopped drawing while the query ran";
    EXPECT_TRUE(said_loading_while_held);
    EXPECT_TRUE(answered) << "the answer never arrived";
    EXPECT_EQ(db_last_error, "");
}

}  // namespace
