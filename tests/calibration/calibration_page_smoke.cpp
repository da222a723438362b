// The calibration stage drawn for real in a virtual X server: a GLFW window
// with an OpenGL 3.3 core context, Dear ImGui with its OpenGL 3 renderer and
// input written straight into ImGui's IO record (no GLFW platform back end).
// A synthetic star field whose stars sit where the catalogue overlay projects
// them is loaded into the page; a scripted click on a star adds an
// observation, Enter matches it with the proposed catalogue star, and the
// frame is read back and written as "calibration_smoke.png" (also into
// TW_CALIBRATION_SHOT_DIR when that is set), whose colours are checked.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "app/shell_globals.h"
#include "astrometry/catalog_fov.h"
#include "astrometry/diduvu_projection.h"
#include "calibration_fixture.h"
#include "compat/filedialog/scripted_file_dialog.h"
#include "tests/support/image_bombs.h"
#include "ui/calibration/calibration_page.h"
#include "ui/calibration/canvas_logic.h"
#include "ui/calibration/manual_page_logic.h"

namespace calibration_test {
namespace {

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 800;
constexpr int kSkyWidth = 640;
constexpr int kSkyHeight = 480;
constexpr std::uint8_t kSkyLevel = 10;

struct Rgb {
    int r, g, b;
};

// What an overlay colour with alpha looks like over the dark sky.
Rgb OverSky(int r, int g, int b, int a) {
    auto mix = [a](int c) { return (c * a + kSkyLevel * (255 - a) + 127) / 255; };
    return {mix(r), mix(g), mix(b)};
}

class CalibrationPageSmoke : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(glfwInit());
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, "calibration", nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
        glfwMakeContextCurrent(window_);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));
    }

    void TearDown() override {
        CancelAndJoinAutoSolve(g_sf);
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window_);
        glfwTerminate();
    }

    // One frame of the stage in a full-window ImGui window; `pixels`, when
    // given, receives the rendered frame (read before the buffers swap).
    void Frame(std::vector<std::uint8_t>* pixels = nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
        io.DeltaTime = 1.0f / 60.0f;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##root", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoBringToFrontOnFocus);
        drawDidUvuUI();
        ImGui::End();
        ImGui::Render();
        glViewport(0, 0, kWindowWidth, kWindowHeight);
        glClearColor(0.45f, 0.55f, 0.60f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (pixels) *pixels = ReadFrame();
        glfwSwapBuffers(window_);
    }

    void Frames(int count) {
        for (int i = 0; i < count; ++i) Frame();
    }

    // Asks the stage's tab bar to show "Manual" from the next frame on.
    void SelectManualTab() {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        for (int i = 0; i < g.TabBars.GetMapSize(); ++i) {
            ImGuiTabBar* bar = g.TabBars.TryGetMapData(i);
            if (!bar) continue;
            for (ImGuiTabItem& tab : bar->Tabs)
                if (std::string(bar->GetTabName(&tab)) == "Manual") bar->NextSelectedTabId = tab.ID;
        }
    }

    // The screen position of the canvas's top-left corner.
    ImVec2 CanvasOrigin() {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        for (ImGuiWindow* window : g.Windows)
            if (std::string(window->Name).find("##sf_center") != std::string::npos)
                return window->DC.CursorStartPos;
        ADD_FAILURE() << "no canvas window";
        return ImVec2(0, 0);
    }

    std::vector<std::uint8_t> ReadFrame() {
        std::vector<std::uint8_t> rows(kWindowWidth * kWindowHeight * 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, kWindowWidth, kWindowHeight, GL_RGB, GL_UNSIGNED_BYTE, rows.data());
        std::vector<std::uint8_t> flipped(rows.size());
        const int row = kWindowWidth * 3;
        for (int y = 0; y < kWindowHeight; ++y)
            std::copy_n(&rows[(kWindowHeight - 1 - y) * row], row, &flipped[y * row]);
        return flipped;
    }

    GLFWwindow* window_ = nullptr;
};

// A copy for a person to look at, when TW_CALIBRATION_SHOT_DIR names a folder.
void SaveShot(const std::string& name, const std::vector<std::uint8_t>& pixels) {
    const char* shots = std::getenv("TW_CALIBRATION_SHOT_DIR");
    if (!shots) return;
    std::filesystem::create_directories(shots);
    stbi_write_png((std::string(shots) + "/" + name).c_str(), kWindowWidth, kWindowHeight, 3,
                   pixels.data(), kWindowWidth * 3);
}

bool Contains(const std::vector<std::uint8_t>& pixels, Rgb colour, int tolerance) {
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3)
        if (std::abs(pixels[i] - colour.r) <= tolerance &&
            std::abs(pixels[i + 1] - colour.g) <= tolerance &&
            std::abs(pixels[i + 2] - colour.b) <= tolerance)
            return true;
    return false;
}

TEST_F(CalibrationPageSmoke, ClickAddsAStarEnterMatchesItAndTheOverlayIsDrawn) {
    tw::test::TempFolder dir;
    diduvu_solver_ready = true;
    Frames(2);
    SelectManualTab();
    Frames(2);
    ASSERT_FALSE(g_sf.status.empty()) << "the manual page did not draw";

    // A model, then a sky painted from the catalogue through that model.
    DidUvuState& s = g_sf;
    s.width = kSkyWidth;
    s.height = kSkyHeight;
    s.solution.distortion = DistortionModel{};
    PlatePointingModel& p = s.solution.pointing;
    p.ra0_rad = 1.6;
    p.dec0_rad = 0.2;
    p.roll_rad = 0.3;
    p.scale_x = p.scale_y = 150.0;
    s.has_initial_guess = true;
    s.max_catalog_mag = 3.5f;
    s.catalog_stars = FilterCatalogByFov(s.catalog, p.ra0_rad, p.dec0_rad, 0.25, 3.5f);
    std::vector<SyntheticStar> painted;
    std::vector<std::pair<const CatalogStar*, ImVec2>> inside;
    const PlatePointingModel corrected = CorrectedModel(s);
    for (const CatalogStar& star : s.catalog_stars) {
        double x = 0, y = 0;
        if (!ProjectSky(s, corrected, star.ra_rad, star.dec_rad, x, y)) continue;
        if (x < 30 || y < 30 || x > kSkyWidth - 30 || y > kSkyHeight - 30) continue;
        painted.push_back({x, y, 220.0});
        inside.push_back({&star, ImVec2(float(x), float(y))});
    }
    ASSERT_GE(inside.size(), 3u) << "the field holds too few bright stars";
    const GuiImage gray = StarField(kSkyWidth, kSkyHeight, painted);
    GuiImage bgr;
    ConvertGuiImage(gray, GuiImageFormat::Bgr24, bgr, nullptr);
    const std::string sky = dir.File("sky.png");
    ASSERT_TRUE(SaveGuiImage(sky, bgr, SimdImageFileUndefined, 100, nullptr));
    ASSERT_TRUE(LoadImageFromFile(s, sky, 1710000000.0));

    // One star already measured and matched, a little off its catalogue
    // position so that the match vector has a length.
    ImageStarObs first;
    first.id = s.next_obs_id++;
    first.x = first.raw_x = inside[0].second.x + 24.0;
    first.y = first.raw_y = inside[0].second.y + 16.0;
    first.fwhm = 3.0;
    first.snr = 30.0;
    s.observations.push_back(first);
    s.matches.push_back(StarMatch{first.id, inside[0].first->id, 1.0, 0, 0});
    Frames(3);

    // Click the second star: a new observation, waiting for its match.
    const ImVec2 origin = CanvasOrigin();
    const ImVec2 target(origin.x + s.pan[0] + s.zoom * inside[1].second.x,
                        origin.y + s.pan[1] + s.zoom * inside[1].second.y);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = target;
    Frame();
    io.MouseDown[0] = true;
    Frame();
    io.MouseDown[0] = false;
    Frame();
    ASSERT_EQ(s.observations.size(), 2u) << s.status;
    EXPECT_EQ(s.pick_mode, kPickPending);
    EXPECT_NEAR(s.observations[1].x, inside[1].second.x, 1.0);

    // Enter takes the proposed star, the one under the new observation.
    io.MousePos = ImVec2(origin.x + 5, origin.y + 5);
    std::vector<std::uint8_t> picking;
    Frame(&picking);
    EXPECT_EQ(s.hover_cat_id, inside[1].first->id);
    SaveShot("calibration_picking.png", picking);
    io.KeysDown[GLFW_KEY_ENTER] = true;
    Frame();
    io.KeysDown[GLFW_KEY_ENTER] = false;
    Frame();
    ASSERT_EQ(s.matches.size(), 2u) << s.status;
    EXPECT_EQ(s.matches[1].cat_id, inside[1].first->id);
    EXPECT_EQ(s.pick_mode, kPickIdle);

    Frames(2);
    std::vector<std::uint8_t> pixels;
    Frame(&pixels);
    ASSERT_TRUE(stbi_write_png("calibration_smoke.png", kWindowWidth, kWindowHeight, 3,
                               pixels.data(), kWindowWidth * 3));
    SaveShot("calibration_smoke.png", pixels);
    EXPECT_TRUE(Contains(pixels, {8, 12, 24}, 0)) << "canvas background";
    EXPECT_TRUE(Contains(pixels, OverSky(200, 64, 64, 180), 3)) << "catalogue marker";
    EXPECT_TRUE(Contains(pixels, OverSky(100, 220, 100, 220), 3)) << "match vector";
    EXPECT_TRUE(Contains(pixels, {64, 220, 255}, 0)) << "observation marker";

    // The solution window and the matched-stars window draw over the page.
    s.solution.converged = true;
    s.residuals.assign(s.matches.size(), ResidualSample{0.5, -0.25, 0.56, 70.0});
    s.open_solution_popup = true;
    s.show_matched_stars = true;
    std::vector<std::uint8_t> windows;
    Frames(2);
    Frame(&windows);
    EXPECT_TRUE(s.solution_popup_open);
    SaveShot("calibration_windows.png", windows);
}

// "Open File..." reads its picture away from the window's thread: the page
// draws on, and a picture larger than a camera takes is refused from its
// header with a clear status while the page keeps its own.
TEST_F(CalibrationPageSmoke, APictureTooLargeIsRefusedWhileThePageDrawsOn) {
    tw::test::TempFolder dir;
    Frames(2);
    SelectManualTab();
    Frames(2);
    DidUvuState& s = g_sf;
    // The texture of an earlier test belonged to its own GL context.
    s.texture_id = 0;
    s.show_matched_stars = false;
    const std::string sky = dir.File("sky.png");
    const GuiImage gray = StarField(kSkyWidth, kSkyHeight, {{100.0, 100.0, 220.0}});
    ASSERT_TRUE(SaveGuiImage(sky, gray, SimdImageFileUndefined, 100, nullptr));
    const std::string bomb = dir.File("bomb.jpg");
    {
        const std::vector<std::uint8_t> bytes = tw::test::ForgedProgressiveJpeg(16000, 16000);
        std::ofstream(bomb, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    }
    auto scripted = std::make_unique<ScriptedFileDialog>();
    ScriptedFileDialog& dialog = *scripted;
    std::unique_ptr<FileDialogBackend> previous = SetFileDialogBackend(std::move(scripted));
    // The page's "Open File..." dialog, answered with `path`; frames until
    // the page took the answer in.
    const auto open = [&](const std::string& path, const std::string& status) {
        dialog.Script(FileDialogAnswer{FileDialogResult::Okay, {path}, ""});
        dialog.Open("sf_open_image", FileDialogRequest{});
        for (int frame = 0; frame < 600 && s.status.rfind(status, 0) != 0; ++frame) Frame();
        EXPECT_EQ(s.status.rfind(status, 0), 0u) << s.status;
    };
    open(sky, "Loaded: ");
    EXPECT_EQ(s.image_rgb.Width(), kSkyWidth);
    open(bomb, "Picture too large: ");
    EXPECT_EQ(s.status,
              "Picture too large: " + bomb + " is 16000 x 16000 pixels, at most 100 megapixels");
    EXPECT_EQ(s.image_rgb.Width(), kSkyWidth) << "the page keeps its picture";
    std::vector<std::uint8_t> pixels;
    Frame(&pixels);
    SaveShot("calibration_picture_too_large.png", pixels);
    SetFileDialogBackend(std::move(previous));
}

}  // namespace
}  // namespace calibration_test
