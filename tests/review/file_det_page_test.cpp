// The File Detect stage's settings popup, drawn in a Dear ImGui context
// without a window: its title bar names it, it edits the file settings in
// the camera settings editor in file mode, keeps the editor's shared path
// buffers apart from the other pages' records, and saves the mask path only
// when it is left with Close.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/shell_globals.h"
#include "storage/database.h"
#include "tests/support/headless_imgui.h"
#include "tests/support/temp_folder.h"
#include "ui/cameras/editor/cam_cfg_editor.h"
#include "ui/review/review_pages.h"

namespace {

using tw::test::HeadlessImGui;
using tw::test::TempFolder;

ImGuiWindow* WindowNamed(const char* part) {
    for (ImGuiWindow* window : GImGui->Windows)
        if (std::strstr(window->Name, part) != nullptr) return window;
    return nullptr;
}

class FileDetPopup : public ::testing::Test {
  protected:
    void SetUp() override {
        db = std::make_shared<DataBase>(folder_.File("tw.db"));
        db_last_error.clear();
        saved_mask_ = cfg.filedet_mask;
    }
    void TearDown() override {
        db.reset();
        db_last_error.clear();
        cfg.filedet_mask = saved_mask_;
    }

    void DrawPage(int frames = 1) {
        for (int i = 0; i < frames; ++i) gui_.Frame(drawFileDetUI);
    }
    // Presses in one frame and releases in the next, as a click does.
    void ClickAt(ImVec2 at) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.MouseDown[0] = true;
        DrawPage(2);
        io.MousePos = ImVec2(-1, -1);
        DrawPage(2);
    }
    void OpenPopup() {
        DrawPage(2);
        const ImGuiWindow* header = WindowNamed("/##fd_left_hdr_");
        ASSERT_NE(header, nullptr);
        ClickAt(ImVec2(header->Pos.x + 10.0f, header->Pos.y + 0.5f * header->Size.y));
        ASSERT_TRUE(PopupOpen());
    }
    // Close is the popup's last item, the full width of its bottom line.
    void ClickClose() {
        const ImGuiWindow* popup = WindowNamed("###fd_cfg");
        ASSERT_NE(popup, nullptr);
        ClickAt(ImVec2(popup->Pos.x + 0.5f * popup->Size.x,
                       popup->DC.CursorMaxPos.y - 0.5f * ImGui::GetFrameHeight()));
    }
    static bool PopupOpen() {
        return !GImGui->OpenPopupStack.empty() &&
               std::strcmp(GImGui->OpenPopupStack.back().Window->Name, kPopupName) == 0;
    }
    // The popup's title bar shows its translated title over a fixed id.
    static constexpr const char* kPopupName = "Detection Config###fd_cfg";
    // Types `text` into the editor's field `widget` and leaves it.
    void TypeInto(const char* widget, const char* text) {
        gui_.Activate(widget);
        DrawPage();
        HeadlessImGui::Type(text);
        DrawPage();
        HeadlessImGui::ClickAway();
        DrawPage(2);
    }

    TempFolder folder_;
    HeadlessImGui gui_;
    std::string saved_mask_;
};

TEST_F(FileDetPopup, EditsTheFileSettingsAndOnlyCloseSavesTheMask) {
    const float font = ImGui::GetIO().Fonts->Fonts[0]->FontSize;
    cfg.filedet_mask.clear();
    OpenPopup();
    const ImGuiWindow* content = HeadlessImGui::EditorContentWindow();
    ASSERT_NE(content, nullptr);
    const std::string inside = std::string(kPopupName) + "/";
    EXPECT_EQ(std::strncmp(content->Name, inside.c_str(), inside.size()), 0) << content->Name;
    EXPECT_FLOAT_EQ(content->Size.y, 19.0f * font) << "file mode opens on Detection";

    // The Output tab is not the basic one: the editor grows and the start
    // time and output choice make way.
    SelectCamCfgTab(kCamTabOutput);
    DrawPage(3);
    EXPECT_FLOAT_EQ(HeadlessImGui::EditorContentWindow()->Size.y, 30.0f * font);

    TypeInto("##c_mask", "/masks/files.png");
    ASSERT_TRUE(PopupOpen());
    EXPECT_EQ(cfg.filedet_mask, "") << "not before Close";

    ClickClose();
    EXPECT_FALSE(PopupOpen());
    EXPECT_EQ(cfg.filedet_mask, "/masks/files.png");
    EXPECT_EQ(db_last_error, "");
    Config stored;
    ASSERT_TRUE(db->LoadConfig(stored));
    EXPECT_EQ(stored.filedet_mask, "/masks/files.png");
}

// The editor's dark and flat buffers are one set for every page; the popup
// must neither show another page's camera paths nor leave its own behind.
TEST_F(FileDetPopup, KeepsTheEditorsPathBuffersApartFromTheCameraPages) {
    CamCfg camera;
    camera.dark = "camera.dark";
    char name[kNameBufferSize] = "";
    char device[kDeviceBufferSize] = "";
    char mask[kMaskBufferSize] = "";
    // What the camera field shows when activated, as the settings page
    // draws the camera's record.
    const auto camera_dark_shown = [&] {
        const auto draw = [&] { drawCamCfg(camera, name, device, mask, false, 700.0f, nullptr); };
        SelectCamCfgTab(kCamTabImage);
        gui_.Frame(draw);
        gui_.Frame(draw);
        gui_.Activate("##c_dark");
        gui_.Frame(draw);
        const ImGuiInputTextState* state =
            ImGui::GetInputTextState(HeadlessImGui::EditorWidgetId("##c_dark"));
        const std::string shown = state ? state->InitialTextA.Data : "(not active)";
        HeadlessImGui::ClickAway();
        gui_.Frame(draw);
        return shown;
    };
    const auto popup_dark_shown = [&] {
        gui_.Activate("##c_dark");
        DrawPage();
        const ImGuiInputTextState* state =
            ImGui::GetInputTextState(HeadlessImGui::EditorWidgetId("##c_dark"));
        const std::string shown = state ? state->InitialTextA.Data : "(not active)";
        HeadlessImGui::ClickAway();
        DrawPage(2);
        return shown;
    };

    cam_cfg_reset_buffers = true;  // the settings page selecting the camera
    EXPECT_EQ(camera_dark_shown(), "camera.dark");

    OpenPopup();
    SelectCamCfgTab(kCamTabImage);
    DrawPage(3);
    EXPECT_NE(popup_dark_shown(), "camera.dark");
    TypeInto("##c_dark", "files.dark");
    ClickClose();
    ASSERT_FALSE(PopupOpen());

    EXPECT_EQ(camera_dark_shown(), "camera.dark");
    EXPECT_EQ(camera.dark, "camera.dark");

    OpenPopup();
    SelectCamCfgTab(kCamTabImage);
    DrawPage(3);
    EXPECT_EQ(popup_dark_shown(), "files.dark") << "the file settings keep their own path";
    ClickClose();
}

}  // namespace
