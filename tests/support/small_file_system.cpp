#include "small_file_system.h"

#include <sys/mount.h>

namespace tw::test {

SmallFileSystem::SmallFileSystem(const std::filesystem::path& path, const std::string& size)
    : path_(path) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace tw::test
