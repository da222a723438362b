// One running program per data folder. Two copies on one folder would each
// take the other's half-saved events for the remains of a killed run and
// delete them, so the program holds an advisory lock on the file "tw.lock"
// in the folder from before it opens the database until it ends, and a
// second copy that finds it held leaves at once, touching nothing.
//
// The lock is a POSIX record lock (fcntl) over the whole file: the kernel
// drops it when the process ends, however it ends, so a killed or crashed
// program leaves no stale lock, and it names the process that holds it, also
// when a full disk kept that process from writing its id into the file (the
// id is written there for people). It is held per process: a second request
// from the same process succeeds, and closing any other descriptor of the
// file would drop it, so nothing else opens the file.
//
// Threading: called once, on the main thread, before any other thread
// exists.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tw {

inline constexpr const char kDataFolderLockFile[] = "tw.lock";

// What LockDataFolder found.
struct DataFolderLock {
    enum class State {
        kHeld,         // this process holds the folder until it ends
        kHeldByOther,  // another running program holds it
        kNotLocked,    // no lock could be taken (no folder, no right to the file)
    };
    State state = State::kNotLocked;
    // The process that holds the folder (kHeldByOther): the kernel's answer,
    // else the id written in the file; 0 when neither can be had.
    pid_t holder = 0;
    // Why no lock could be taken (kNotLocked).
    std::string error;
};

// Takes the lock on "tw.lock" in `folder`, creating the file when missing,
// and writes this process's id into it. Never throws. A lock held by
// another process is never waited for, and the file is then neither
// truncated nor written. The lock, once held, stays until the process ends:
// its descriptor is never closed.
DataFolderLock LockDataFolder(const std::filesystem::path& folder);

}  // namespace tw
