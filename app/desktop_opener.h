// Showing a folder in the desktop's file manager: the desktop opener
// "xdg-open" looked up on PATH and started directly (no shell) with the
// absolute folder as its only argument, then waited for. Its exit status
// says whether the desktop could show the folder; a failure comes with a
// reason the page shows beside its Open Folder button.
//
// Threading: OpenFolderInDesktop runs on any thread and blocks until the
// opener returns, which may be only when the file manager it started is
// closed. A page therefore opens through a FolderOpening, which runs the
// opener on a thread of its own; the FolderOpening itself belongs to the
// window's thread, which starts it and polls it every frame.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Why a folder was not shown, in English (each has a translation): the
// folder is empty or cannot be made absolute, the opener could not start,
// or it ended with one of its failure statuses (1 to 4) or otherwise.
inline constexpr const char* kOpenerNoFolder = "no folder to open";
inline constexpr const char* kOpenerNotStarted = "xdg-open could not be started";
inline constexpr const char* kOpenerSyntax = "xdg-open did not take the folder";
inline constexpr const char* kOpenerMissingFolder = "the folder does not exist";
inline constexpr const char* kOpenerNoTool = "no program to show folders was found";
inline constexpr const char* kOpenerActionFailed = "the desktop could not show it";
inline constexpr const char* kOpenerFailed = "xdg-open failed";

// The reason (one of the texts above) for the opener's wait status `status`
// as waitpid gives it; empty for a success (exit status 0).
const char* OpenerFailure(int status);

// True when the opener showed the folder. False when the folder is empty or
// cannot be made absolute, the opener cannot start, or it reports a
// failure; `reason` (may be null) then receives one of the texts above.
bool OpenFolderInDesktop(const std::string& folder, std::string* reason = nullptr);

// One Open Folder button's last opening. Start runs `open` (an opener as
// OpenFolderInDesktop, which fills the reason of a failure) on a thread of
// its own and forgets the previous outcome; Failure gives the reason of a
// failed opening once it has ended, and stays empty while the opener runs,
// after a success and before any opening.
class FolderOpening {
  public:
    using Opener = std::function<bool(std::string* reason)>;

    void Start(Opener open);
    // Polls the running opening; the English reason of its failure, or empty.
    const std::string& Failure();

  private:
    struct Outcome {
        std::mutex mutex;
        bool done = false;
        std::string reason;
    };
    std::shared_ptr<Outcome> running_;
    std::string failure_;
};
