// The questions about unsaved settings: as logic, sequences of navigation
// clicks, close requests and answers, with the open question, the stage shown
// and the window's closing after every event; and as the main window draws
// them, in a Dear ImGui context without a window. At most one question is
// ever open, and after every sequence the window answers again.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/pages.h"
#include "app/unsaved_settings_guard.h"
#include "tests/support/headless_imgui.h"
#include "ui/common/translations.h"

namespace {

using Answer = UnsavedSettingsGuard::Answer;
using Question = UnsavedSettingsGuard::Question;

// One event and what must hold after it.
struct Step {
    enum Kind { kClick, kClose, kSave, kSaveFails, kDiscard, kCancel } kind;
    int clicked = -1;  // kClick: the stage clicked
    Question question = Question::kNone;
    int stage = kStageSettings;
    bool closes = false;  // kClose: the window may close; otherwise quitting confirmed
};

Step Click(int stage, Question question, int shown) {
    return {Step::kClick, stage, question, shown};
}
Step Close(Question question, bool closes) {
    return {Step::kClose, -1, question, kStageSettings, closes};
}
Step Respond(Step::Kind kind, int shown, bool quit = false) {
    return {kind, -1, Question::kNone, shown, quit};
}

struct Sequence {
    const char* name;
    int start;  // the stage shown first, with the settings unsaved
    std::vector<Step> steps;
};

TEST(UnsavedSettings, OneQuestionAtATimeWhateverTheOrderOfEvents) {
    const int kSettings = kStageSettings;
    const int kLatest = kStageLatest;
    const Sequence sequences[] = {
        {"closing during the leave question asks to quit, and Cancel stays",
         kSettings,
         {Click(kLatest, Question::kLeave, kSettings), Close(Question::kQuit, false),
          Respond(Step::kCancel, kSettings), Click(kLatest, Question::kLeave, kSettings),
          Respond(Step::kDiscard, kLatest)}},
        {"closing during the leave question, then quitting without saving",
         kSettings,
         {Click(kLatest, Question::kLeave, kSettings), Close(Question::kQuit, false),
          Respond(Step::kDiscard, kSettings, true), Close(Question::kNone, true)}},
        {"closing during the leave question, then saving and quitting",
         kSettings,
         {Click(kStageStats, Question::kLeave, kSettings), Close(Question::kQuit, false),
          Respond(Step::kSave, kSettings, true), Close(Question::kNone, true)}},
        {"a save that fails keeps the settings page and the window open",
         kSettings,
         {Click(kLatest, Question::kLeave, kSettings), Close(Question::kQuit, false),
          Respond(Step::kSaveFails, kSettings), Close(Question::kQuit, false),
          Respond(Step::kCancel, kSettings)}},
        {"a second close request keeps the one quit question",
         kSettings,
         {Close(Question::kQuit, false), Close(Question::kQuit, false),
          Respond(Step::kCancel, kSettings)}},
        {"a click while the quit question is open moves nothing",
         kSettings,
         {Close(Question::kQuit, false), Click(kLatest, Question::kQuit, kSettings),
          Respond(Step::kCancel, kSettings), Click(kLatest, Question::kLeave, kSettings)}},
        {"a click while the leave question is open moves nothing",
         kSettings,
         {Click(kLatest, Question::kLeave, kSettings),
          Click(kStageStats, Question::kLeave, kSettings), Respond(Step::kDiscard, kLatest)}},
        {"leaving after a save goes where the click asked",
         kSettings,
         {Click(kStageHistory, Question::kLeave, kSettings), Respond(Step::kSave, kStageHistory),
          Close(Question::kNone, true)}},
        {"leaving with a save that fails stays on the settings",
         kSettings,
         {Click(kStageHistory, Question::kLeave, kSettings), Respond(Step::kSaveFails, kSettings),
          Click(kStageHistory, Question::kLeave, kSettings)}},
        {"leaving unsaved settings and closing later still asks",
         kSettings,
         {Click(kLatest, Question::kLeave, kSettings), Respond(Step::kDiscard, kLatest),
          Close(Question::kQuit, false), Respond(Step::kCancel, kLatest),
          Click(kStageLive, Question::kNone, kStageLive)}},
        {"other pages come and go without a question",
         kStageLive,
         {Click(kStageStats, Question::kNone, kStageStats),
          Click(kSettings, Question::kNone, kSettings)}},
        {"an answer without a question changes nothing",
         kSettings,
         {Respond(Step::kDiscard, kSettings), Respond(Step::kSave, kSettings),
          Click(kLatest, Question::kLeave, kSettings)}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        UnsavedSettingsGuard guard;
        int stage = sequence.start;
        bool unsaved = true;
        for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
            const Step& step = sequence.steps[i];
            SCOPED_TRACE("after event " + std::to_string(i + 1));
            switch (step.kind) {
                case Step::kClick:
                    stage = guard.Navigate(stage, step.clicked, unsaved);
                    break;
                case Step::kClose:
                    EXPECT_EQ(guard.RequestClose(unsaved), step.closes);
                    break;
                case Step::kSave:
                    // Only an open question saves.
                    if (guard.Open() != Question::kNone) unsaved = false;
                    stage = guard.Respond(Answer::kSave, !unsaved, stage);
                    break;
                case Step::kSaveFails:
                    stage = guard.Respond(Answer::kSave, false, stage);
                    break;
                case Step::kDiscard:
                    stage = guard.Respond(Answer::kDiscard, false, stage);
                    break;
                case Step::kCancel:
                    stage = guard.Respond(Answer::kCancel, false, stage);
                    break;
            }
            EXPECT_EQ(guard.Open(), step.question);
            if (step.kind != Step::kClose) {
                EXPECT_EQ(stage, step.stage);
            }
            if (step.kind != Step::kClose && step.kind != Step::kClick) {
                EXPECT_EQ(guard.QuitConfirmed(), step.closes);
            }
        }
    }
}

// The main window drawn frame after frame with pages that only say they
// were drawn; buttons are pressed as keyboard navigation would press them.
class MainWindow {
  public:
    MainWindow() : context_(tw::test::CreateHeadlessImGuiContext()) {
        PageTable& pages = Pages();
        pages.latest = [this] { shown = kStageLatest; };
        pages.stats = [this] { shown = kStageStats; };
        pages.settings = [this] { shown = kStageSettings; };
        pages.settings_unsaved = [this] { return unsaved; };
        pages.save_settings = [this] {
            unsaved = false;
            return true;
        };
    }
    ~MainWindow() {
        Pages() = PageTable();
        ImGui::DestroyContext(context_);
    }

    void Frames(int count = 3) {
        for (int i = 0; i < count; ++i) {
            ImGui::NewFrame();
            drawUI();
            ImGui::Render();
        }
    }
    // Presses a navigation button (its English label) in the next frame.
    void PressNav(const char* label) {
        for (const NavEntry& entry : BuildNavEntries(false)) {
            if (std::strcmp(entry.label, label) != 0) continue;
            char text[64];
            std::snprintf(text, sizeof(text), "%s %s", entry.icon, tr(entry.label));
            ImGui::ActivateItem(ImHashStr(text, 0, WindowNamed("/##navbar_")->ID));
        }
        Frames();
    }
    // Presses a button of the open question.
    void Answer(const char* label) {
        ASSERT_NE(Question(), nullptr);
        ImGui::ActivateItem(ImHashStr(label, 0, Question()->ID));
        Frames();
    }
    // The question shown, null when none is open; a popup that is opened
    // again every frame is never shown.
    static ImGuiWindow* Question() {
        if (GImGui->OpenPopupStack.Size != 1) return nullptr;
        ImGuiWindow* window = GImGui->OpenPopupStack.back().Window;
        return window != nullptr && window->Active && !window->Hidden && !window->Appearing
                   ? window
                   : nullptr;
    }
    int shown = kStageLive;
    bool unsaved = true;

  private:
    static ImGuiWindow* WindowNamed(const char* part) {
        for (ImGuiWindow* window : GImGui->Windows)
            if (std::strstr(window->Name, part) != nullptr) return window;
        return nullptr;
    }
    ImGuiContext* context_;
};

// A close request while the leave question is open turns it into the quit
// question, shown and answered; the window then takes clicks again.
TEST(UnsavedSettings, TheWindowKeepsAnsweringAfterACloseDuringTheLeaveQuestion) {
    MainWindow window;
    window.Frames();
    window.PressNav("Settings");
    EXPECT_EQ(window.shown, kStageSettings);

    window.PressNav("Latest");
    EXPECT_NE(MainWindow::Question(), nullptr) << "the leave question";
    EXPECT_EQ(window.shown, kStageSettings);

    EXPECT_FALSE(AllowWindowClose());
    window.Frames();
    ASSERT_NE(MainWindow::Question(), nullptr) << "the quit question, shown";
    window.Frames(10);
    ASSERT_NE(MainWindow::Question(), nullptr) << "and still shown";

    window.Answer("Cancel");
    EXPECT_EQ(MainWindow::Question(), nullptr);
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
    EXPECT_EQ(window.shown, kStageSettings);

    // The window answers again: a click asks to leave, leaving goes.
    window.PressNav("Latest");
    ASSERT_NE(MainWindow::Question(), nullptr);
    window.Answer("Leave without saving");
    EXPECT_EQ(window.shown, kStageLatest);
    EXPECT_EQ(MainWindow::Question(), nullptr);

    // Closing with the settings still unsaved asks once more; saving quits.
    EXPECT_FALSE(AllowWindowClose());
    window.Frames();
    ASSERT_NE(MainWindow::Question(), nullptr);
    EXPECT_FALSE(QuitConfirmed());
    window.Answer("Save and Quit");
    EXPECT_TRUE(QuitConfirmed());
    EXPECT_FALSE(window.unsaved);
    EXPECT_TRUE(AllowWindowClose());
}

}  // namespace
