#include "desktop_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

bool OpenFolderInDesktop(const std::string& folder) {
    std::error_code error;
    // Absolute, so that a folder whose name begins with '-' can never be
    // read as an option of the opener.
    const std::string absolute = std::filesystem::absolute(folder, error).string();
    if (error || absolute.empty()) return false;
    std::string program = "xdg-open";
    char* const argv[] = {program.data(), const_cast<char*>(absolute.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}
