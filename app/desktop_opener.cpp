#include "desktop_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

extern char** environ;

namespace {

// The failure statuses xdg-open documents.
constexpr int kXdgOpenSyntax = 1;        // error in the command line
constexpr int kXdgOpenMissingFile = 2;   // a file named on it does not exist
constexpr int kXdgOpenToolMissing = 3;   // a required tool could not be found
constexpr int kXdgOpenActionFailed = 4;  // the action failed

bool Fail(std::string* reason, const char* why) {
    if (reason != nullptr) *reason = why;
    return false;
}

}  // namespace

const char* OpenerFailure(int status) {
    if (!WIFEXITED(status)) return kOpenerFailed;
    switch (WEXITSTATUS(status)) {
        case 0:
            return "";
        case kXdgOpenSyntax:
            return kOpenerSyntax;
        case kXdgOpenMissingFile:
            return kOpenerMissingFolder;
        case kXdgOpenToolMissing:
            return kOpenerNoTool;
        case kXdgOpenActionFailed:
            return kOpenerActionFailed;
        default:
            return kOpenerFailed;
    }
}

bool OpenFolderInDesktop(const std::string& folder, std::string* reason) {
    if (folder.empty()) return Fail(reason, kOpenerNoFolder);
    std::error_code error;
    // Absolute, so that a folder whose name begins with '-' can never be
    // read as an option of the opener.
    const std::string absolute = std::filesystem::absolute(folder, error).string();
    if (error || absolute.empty()) return Fail(reason, kOpenerNoFolder);
    std::string program = "xdg-open";
    char* const argv[] = {program.data(), const_cast<char*>(absolute.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return Fail(reason, kOpenerNotStarted);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Fail(reason, kOpenerFailed);
    }
    const char* failure = OpenerFailure(status);
    if (*failure != '\0') return Fail(reason, failure);
    return true;
}

void FolderOpening::Start(Opener open) {
    failure_.clear();
    running_ = std::make_shared<Outcome>();
    // Detached: the opener may run until its file manager is closed, and
    // neither the page nor the program's end waits for that. The thread
    // owns what it writes to with the page.
    std::thread([outcome = running_, open = std::move(open)] {
        std::string reason;
        const bool opened = open(&reason);
        std::lock_guard lock(outcome->mutex);
        outcome->done = true;
        if (!opened) outcome->reason = reason.empty() ? kOpenerFailed : reason;
    }).detach();
}

const std::string& FolderOpening::Failure() {
    if (!running_) return failure_;
    {
        std::lock_guard lock(running_->mutex);
        if (!running_->done) return failure_;
        failure_ = running_->reason;
    }
    running_.reset();
    return failure_;
}
