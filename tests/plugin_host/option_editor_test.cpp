// The option editor driven headless: an ImGui context with a built font
// atlas, frames without any renderer, and input fed through ImGuiIO.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "option_test_support.h"
#include "plugin_host/plugin_option_editor.h"

// Stands outside the unnamed namespace to have external linkage, so code linked into this test can
// refer to it. The tests leave it at 0.
int g_currentLang = 0;

namespace {

// The tooltip test counts hover time in frames of this length, so a change here shifts its 0.2 s
// and 0.5 s marks.
constexpr float kFrameSeconds = 0.1f;

// GoogleTest builds a new fixture object for each test, so each one starts with a fresh ImGui
// context. Focus, opened headers and hover time last from frame to frame within a test but do not
// leak into the next.
class OptionEditor : public testing::Test {
  protected:
    // ImGui needs a display size and a built font atlas before the first NewFrame. Asking for the
    // texture data builds the atlas as a side effect; the pixels themselves are not used. The null
    // IniFilename keeps window settings from being loaded from or saved to disk.
    OptionEditor() {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = kFrameSeconds;
        // Ties Backspace to slot 8 of KeysDown, the slot that LongTextCanShrinkButNotGrow presses.
        // Both places must use the same number.
        io.KeyMap[ImGuiKey_Backspace] = 8;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~OptionEditor() override { ImGui::DestroyContext(); }

    // Runs one frame that draws the editor in a fixed window; returns its
    // result and records how far it moved the cursor down.
    bool Frame(const char* id, const std::vector<PluginOption>& options, std::string* text) {
        bool changed = false;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove);
        // The distance measured from here includes the spacing after the last line, which is why
        // the tests compare it with heights that include spacing.
        const float top = ImGui::GetCursorPosY();
        first_row_ = ImGui::GetCursorScreenPos();
        changed = RenderPluginOptionsEditor(id, options, text);
        height_ = ImGui::GetCursorPosY() - top;
        // These queries describe the item submitted last, so they must come straight after the
        // editor and before End. With a one-option schema that item is the option's value field,
        // which the tests then click or drag.
        last_item_ = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        last_item_id_ = ImGui::GetItemID();
        ImGui::End();
        ImGui::Render();
        return changed;
    }

    // One click: hover, press, release, one frame each. Returns whether any
    // of the frames reported a change.
    bool Click(ImVec2 at, const char* id, const std::vector<PluginOption>& options,
               std::string* text) {
        // ImGui samples the mouse in NewFrame, so each button state needs a frame of its own. The
        // results are combined because widgets react at different moments: a checkbox, for
        // example, changes on release. The pointer stays where it was clicked.
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        bool changed = Frame(id, options, text);
        io.MouseDown[0] = true;
        changed |= Frame(id, options, text);
        io.MouseDown[0] = false;
        changed |= Frame(id, options, text);
        return changed;
    }

    // Height of a line of plain text, as used by the error and warning lines.
    static float TextLine() { return ImGui::GetTextLineHeightWithSpacing(); }
    // Height of a row that holds a framed widget, such as an option or the advanced header.
    static float Row() { return ImGui::GetFrameHeightWithSpacing(); }

    float height_ = 0;
    ImVec2 first_row_;
    ImRect last_item_;
    ImGuiID last_item_id_ = 0;
};

const std::vector<PluginOption> kBoolSchema = {MakeOption("key", 0, "false")};

// Drawing must not write defaults into the text, so it stays empty until the click. The second
// frame draws the one-option schema to make last_item_ the checkbox of key; the click then flips
// its default false to true.
TEST_F(OptionEditor, ShowsDefaultsForAnEmptyTextAndWritesOnlyTheClickedMember) {
    std::vector<PluginOption> schema = kBoolSchema;
    schema.push_back(MakeOption("n", 1, "5", 0, 10, 1));
    std::string text;
    EXPECT_FALSE(Frame("camera-options", schema, &text));
    EXPECT_EQ(text, "");
    EXPECT_FLOAT_EQ(height_, 2 * Row());

    EXPECT_FALSE(Frame("camera-options", kBoolSchema, &text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(Click(last_item_.GetCenter(), "camera-options", kBoolSchema, &text));
    EXPECT_EQ(text, R"({"key":true})");
}

// The cases cover missing storage, a schema refused for its duplicate key, and text that is valid
// JSON but not an object. Each must leave its text as it was.
TEST_F(OptionEditor, DrawsOnlyTheErrorLineWhenItCannotEdit) {
    const std::vector<PluginOption> duplicate = {MakeOption("a", 0, "true"),
                                                 MakeOption("a", 0, "true")};
    struct ErrorCase {
        std::vector<PluginOption> schema;
        std::optional<std::string> text;  // nullopt: no storage at all
    };
    std::vector<ErrorCase> cases = {
        {kBoolSchema, std::nullopt}, {duplicate, "{}"}, {kBoolSchema, "[]"}};
    for (ErrorCase& c : cases) {
        const std::optional<std::string> before = c.text;
        EXPECT_FALSE(Frame("x", c.schema, c.text ? &*c.text : nullptr));
        EXPECT_FLOAT_EQ(height_, TextLine());
        EXPECT_EQ(c.text, before);
    }
}

// 2.5 is no integer, so the stored value breaks the schema, yet the row stays usable. An edit
// replaces only that member and keeps the one the schema does not know.
TEST_F(OptionEditor, KeepsEditingAValueThatBreaksTheSchema) {
    const std::vector<PluginOption> schema = {MakeOption("n", 1, "5", 0, 100, 1)};
    std::string text = R"({"n":2.5,"other":"kept"})";
    EXPECT_FALSE(Frame("detector-options", schema, &text));
    EXPECT_FLOAT_EQ(height_, TextLine() + Row());  // the warning line, then the row

    // Drag the field to the right.
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 start = last_item_.GetCenter();
    io.MousePos = start;
    bool changed = Frame("detector-options", schema, &text);
    io.MouseDown[0] = true;
    // The press falls in the same frame as the first move, so ImGui registers it 5 pixels right of
    // start. The five further moves drag 25 pixels from there, well past ImGui's default drag
    // threshold.
    for (int step = 1; step <= 6; ++step) {
        io.MousePos = ImVec2(start.x + 5.0f * static_cast<float>(step), start.y);
        changed |= Frame("detector-options", schema, &text);
    }
    io.MouseDown[0] = false;
    changed |= Frame("detector-options", schema, &text);
    ASSERT_TRUE(changed);
    const nlohmann::json values = nlohmann::json::parse(text);
    ASSERT_TRUE(values["n"].is_number_integer()) << text;
    EXPECT_GT(values["n"].get<int>(), 5);  // dragging started from the default, not from 2.5
    EXPECT_EQ(values["other"], "kept");

    EXPECT_FALSE(Frame("detector-options", schema, &text));
    EXPECT_FLOAT_EQ(height_, Row());  // the warning is gone
}

// The header takes up a row only when some option is advanced: one row without b, two with the
// header closed, three once it is open. Opening it is not an edit, so the click reports no change.
TEST_F(OptionEditor, ShowsAdvancedOptionsOnlyUnderTheOpenedHeader) {
    const std::vector<PluginOption> plain = {MakeOption("a", 0, "true")};
    std::vector<PluginOption> with_advanced = plain;
    with_advanced.push_back(MakeOption("b", 0, "true", 0, 0, 0, "", PLUGIN_OPTION_FLAG_ADVANCED));
    std::string text;

    Frame("exporter-options", plain, &text);
    EXPECT_FLOAT_EQ(height_, Row());
    Frame("exporter-options", with_advanced, &text);
    EXPECT_FLOAT_EQ(height_, 2 * Row());  // the row and the closed header
    // One row down skips option a, and half a frame height more reaches the middle of the header.
    const ImVec2 header(first_row_.x + 40.0f, first_row_.y + Row() + ImGui::GetFrameHeight() / 2);
    EXPECT_FALSE(Click(header, "exporter-options", with_advanced, &text));
    Frame("exporter-options", with_advanced, &text);
    EXPECT_FLOAT_EQ(height_, 3 * Row());
    EXPECT_EQ(text, "");
}

// The 300-character value is already longer than the field lets a text grow, so the typed x is
// dropped without a reported change. Deleting still works and leaves 299 characters.
TEST_F(OptionEditor, LongTextCanShrinkButNotGrow) {
    const std::vector<PluginOption> schema = {MakeOption("t", 3, "\"\"")};
    const std::string long_value(300, 'a');
    std::string text = nlohmann::json{{"t", long_value}}.dump();
    Frame("camera-options", schema, &text);
    Click(last_item_.GetCenter(), "camera-options", schema, &text);  // focus the field

    ImGuiIO& io = ImGui::GetIO();
    io.AddInputCharacter('x');
    EXPECT_FALSE(Frame("camera-options", schema, &text));
    EXPECT_EQ(nlohmann::json::parse(text)["t"], long_value);

    // The key is down for a single frame to get a single deletion, since ImGui repeats a key held
    // past its repeat delay.
    io.KeysDown[8] = true;
    EXPECT_TRUE(Frame("camera-options", schema, &text));
    io.KeysDown[8] = false;
    Frame("camera-options", schema, &text);
    EXPECT_EQ(nlohmann::json::parse(text)["t"].get<std::string>().size(), 299u);
}

// Typing edits the default shown in the field, so the stored text is the default plus one
// character. Where the c lands depends on the caret position the click chose, so only its presence
// is checked.
TEST_F(OptionEditor, ShortTextGrowsAsTyped) {
    const std::vector<PluginOption> schema = {MakeOption("t", 5, "\"ab\"")};
    std::string text;
    Frame("camera-options", schema, &text);
    Click(last_item_.GetCenter(), "camera-options", schema, &text);
    ImGui::GetIO().AddInputCharacter('c');
    EXPECT_TRUE(Frame("camera-options", schema, &text));
    const std::string value = nlohmann::json::parse(text)["t"];
    EXPECT_EQ(value.size(), 3u);
    EXPECT_NE(value.find('c'), std::string::npos);
}

// A stored value missing from the list brings up the warning line but is not replaced by the
// default f. Several frames are drawn to show that repeated drawing does not change it either.
TEST_F(OptionEditor, LeavesAnUnlistedChoiceAloneUntilPicked) {
    const std::vector<PluginOption> schema = {
        MakeOption("c", 4, "\"f\"", 0, 0, 0,
                   R"([{"value":"f","label":"Fast"},{"value":"s","label":"Slow"}])")};
    std::string text = R"({"c":"gone"})";
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_FALSE(Frame("video-reader-options", schema, &text));
    EXPECT_EQ(text, R"({"c":"gone"})");
    EXPECT_FLOAT_EQ(height_, TextLine() + Row());
}

// ImGui hashes an item's label together with the ID stack, which starts from the window. The
// expected ID is therefore rebuilt inside the window of the same name with the same nesting:
// default id, option key, then the value label. Renaming any of these in the editor breaks this
// test.
TEST_F(OptionEditor, UsesPluginOptionsAsTheDefaultId) {
    std::string text;
    Frame(nullptr, kBoolSchema, &text);
    ImGui::NewFrame();
    ImGui::Begin("editor");
    ImGui::PushID("PluginOptions");
    ImGui::PushID("key");
    const ImGuiID expected = ImGui::GetID("##value");
    ImGui::PopID();
    ImGui::PopID();
    ImGui::End();
    ImGui::Render();
    EXPECT_EQ(last_item_id_, expected);
}

TEST_F(OptionEditor, ShowsHelpAfterTheCaptionIsHoveredForAWhile) {
    const std::vector<PluginOption> schema = {
        MakeOption("r", 0, "true", 0, 0, 0, "", PLUGIN_OPTION_FLAG_READ_ONLY)};
    std::string text;
    Frame("diduvu-options", schema, &text);
    ImGui::GetIO().MousePos =
        ImVec2(first_row_.x + 2.0f, first_row_.y + ImGui::GetFrameHeight() / 2);
    // ImGui gives its first tooltip window this internal name. The window object outlives its
    // display, so finding it is not enough and Active has to be checked too.
    const auto tooltip_shown = [] {
        ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip && tooltip->Active;
    };
    Frame("diduvu-options", schema, &text);
    Frame("diduvu-options", schema, &text);
    EXPECT_FALSE(tooltip_shown());  // hovered for 0.2 s
    for (int frame = 0; frame < 3; ++frame) Frame("diduvu-options", schema, &text);
    EXPECT_TRUE(tooltip_shown());  // 0.5 s, on a read-only option too
    ImGui::GetIO().MousePos = ImVec2(-100, -100);
    Frame("diduvu-options", schema, &text);
    EXPECT_FALSE(tooltip_shown());
    EXPECT_EQ(text, "");
}

}  // namespace
