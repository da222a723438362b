/*
 * Resolves the /proc/self/exe link on each call and strips the program's name, so the result does
 * not depend on the working directory unless the link cannot be read.
 */
#include "executable_directory.h"

#include <unistd.h>

#include <array>

namespace tw {

std::filesystem::path ExecutableDirectory() {
    std::array<char, 4096> target{};
    const ssize_t length = readlink("/proc/self/exe", target.data(), target.size() - 1);
    if (length <= 0) return ".";
    // readlink writes no terminating zero, so the text is built from the returned length.
    return std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length)))
        .parent_path();
}

}  // namespace tw
