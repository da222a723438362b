/*
 * Joins path text for the log file and for entries read from configuration files.
 */
#include "runtime_paths.h"

namespace tw {

std::filesystem::path GuiLogPath(const std::filesystem::path& data_folder) {
    return data_folder / "tw_log.txt";
}

std::filesystem::path ResolveConfigRelativePath(const std::filesystem::path& config_file,
                                                const std::filesystem::path& value) {
    // With the file "/a/b/tw.cfg", the value "../m/x" is joined to "/a/b/../m/x" and returned as
    // "/a/m/x".
    if (value.empty() || value.has_root_directory()) return value;
    return (config_file.parent_path() / value).lexically_normal();
}

}  // namespace tw
