// The questions about settings not yet saved: one when the user leaves the
// settings page, one when the window is closed. At most one is open at a
// time, so that the window never waits on two: a close request while the
// leave question is open turns it into the quit question, which is then the
// only way on (the stage asked for is forgotten). Plain logic without a
// window; the main window draws the open question (app/main_window.cpp) and
// the render loop closes the window once quitting is confirmed.
//
// Threading: GUI thread only. Stages are the values of app/pages.h.
#pragma once

// The stage a navigation click leads to: the clicked one, except away from
// Settings while its changes are not saved: then the stage stays and the
// click waits for the user's answer (`ask`).
struct NavigationOutcome {
    int stage;
    bool ask;
};
NavigationOutcome Navigate(int current, int clicked, bool settings_unsaved);

class UnsavedSettingsGuard {
  public:
    enum class Question {
        kNone,
        kLeave,  // Save Settings, Leave without saving, Cancel
        kQuit,   // Save and Quit, Quit without saving, Cancel
    };
    enum class Answer {
        kSave,     // Save Settings / Save and Quit
        kDiscard,  // Leave without saving / Quit without saving
        kCancel,   // Cancel (or Escape)
    };

    // A navigation click from `current` to `clicked`: the stage to show now.
    // Away from the settings while `unsaved`, the stage stays and the leave
    // question opens for `clicked`; while a question is open nothing moves.
    int Navigate(int current, int clicked, bool unsaved);

    // The window's close request: true when the window may close now
    // (nothing unsaved, or quitting confirmed). Otherwise the quit question
    // opens, in place of the leave question when that was open.
    bool RequestClose(bool unsaved);

    // The user's answer to the open question, after the caller saved when
    // the answer is kSave (`saved`: the settings were written). Returns the
    // stage to show: the one asked for once the leave question is answered
    // by a save that wrote or by leaving without saving; the settings after
    // a save that failed, where its page shows why; `current` otherwise. A
    // save that wrote, or quitting without saving, confirms quitting. The
    // question closes in every case; without one nothing changes.
    int Respond(Answer answer, bool saved, int current);

    Question Open() const { return question_; }
    bool QuitConfirmed() const { return quit_confirmed_; }

  private:
    Question question_ = Question::kNone;
    int asked_stage_ = -1;  // what the leave question was opened for
    bool quit_confirmed_ = false;
};
