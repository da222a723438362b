/*
 * Keeps the one open question about unsaved settings and turns its answer into the stage to show.
 * Navigate or RequestClose opens the question and Respond closes it; once quitting is confirmed,
 * later close requests pass.
 */
#include "unsaved_settings_guard.h"

#include "pages.h"

NavigationOutcome Navigate(int current, int clicked, bool settings_unsaved) {
    if (current == kStageSettings && clicked != kStageSettings && settings_unsaved)
        return {current, true};
    return {clicked, false};
}

int UnsavedSettingsGuard::Navigate(int current, int clicked, bool unsaved) {
    if (question_ != Question::kNone) return current;
    // The leading :: reaches the free function; without it the name would mean this member.
    const NavigationOutcome outcome = ::Navigate(current, clicked, unsaved);
    if (outcome.ask) {
        question_ = Question::kLeave;
        asked_stage_ = clicked;
    }
    return outcome.stage;
}

bool UnsavedSettingsGuard::RequestClose(bool unsaved) {
    if (quit_confirmed_ || !unsaved) return true;
    question_ = Question::kQuit;
    asked_stage_ = -1;
    return false;
}

int UnsavedSettingsGuard::Respond(Answer answer, bool saved, int current) {
    // Copied first, because the reset clears both and the branches below still need them.
    const Question question = question_;
    const int asked = asked_stage_;
    question_ = Question::kNone;
    asked_stage_ = -1;
    if (question == Question::kNone || answer == Answer::kCancel) return current;
    if (answer == Answer::kSave && !saved) return kStageSettings;
    if (question == Question::kQuit) {
        quit_confirmed_ = true;
        return current;
    }
    return asked;
}
