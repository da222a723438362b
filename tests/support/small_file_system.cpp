/*
 * Ties a tmpfs mount to an object's life and fills a file system through stdio. The destructor
 * unmounts only what was mounted and leaves the folder.
 */
#include "small_file_system.h"

#include <sys/mount.h>

#include <cstdio>
#include <vector>

namespace tw::test {

SmallFileSystem::SmallFileSystem(const std::filesystem::path& path, const std::string& size)
    : path_(path) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::MakeReadOnly() {
    return mounted_ &&
           ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool FillFileSystem(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    // Single bytes take the room left after the block writes. Each is flushed, since stdio's
    // buffer would otherwise accept bytes the file system refuses.
    while (std::fputc('x', file) != EOF && std::fflush(file) == 0) {
    }
    std::fclose(file);
    return true;
}

}  // namespace tw::test
