#include "data_folder_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tw {
namespace {

struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long the file grows
    return lock;
}

// The id the holder wrote into the file, 0 when there is none.
pid_t WrittenHolder(int fd) {
    char text[32] = {};
    const ssize_t read = pread(fd, text, sizeof(text) - 1, 0);
    if (read <= 0) return 0;
    const long id = std::strtol(text, nullptr, 10);
    return id > 0 ? static_cast<pid_t>(id) : 0;
}

pid_t Holder(int fd) {
    struct flock probe = WholeFile(F_WRLCK);
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
        return probe.l_pid;
    return WrittenHolder(fd);
}

}  // namespace

DataFolderLock LockDataFolder(const std::filesystem::path& folder) {
    DataFolderLock result;
    const std::string path = (folder / kDataFolderLockFile).string();
    // No O_TRUNC: a second copy must not empty the holder's file.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        result.error = path + ": " + std::strerror(errno);
        return result;
    }
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        const int error = errno;
        if (error == EACCES || error == EAGAIN) {
            result.state = DataFolderLock::State::kHeldByOther;
            result.holder = Holder(fd);
        } else {
            result.error = path + ": " + std::strerror(error);
        }
        close(fd);
        return result;
    }
    result.state = DataFolderLock::State::kHeld;
    // For people; a full disk may refuse it, the kernel still knows.
    const std::string id = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(fd, id.data(), id.size(), 0);
    }
    return result;
}

}  // namespace tw
