/*
 * Resolves the links in /proc/self/fd and keeps targets under the folder's canonical path.
 */
#include "open_files.h"

#include <system_error>

namespace tw::test {

std::vector<std::string> OpenFilesIn(const std::filesystem::path& folder) {
    // The closing slash keeps /tmp/x from matching /tmp/xy/a.
    const std::string prefix = std::filesystem::weakly_canonical(folder).string() + "/";
    std::vector<std::string> open;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        // A link that cannot be read is skipped.
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(prefix)) open.push_back(target.string());
    }
    return open;
}

}  // namespace tw::test
