// Where the program's own files are: the log file in the data folder, and
// paths written in a configuration file relative to that file. The
// executable's folder is tw::ExecutableDirectory
// ("plugin_host/executable_directory.h") and the classifier's model files
// are tw::ClassifierModelCandidates ("app/model_candidates.h"). Pure path
// arithmetic: nothing here touches the file system.
#pragma once

#include <filesystem>

namespace tw {

// The rotating log file, "tw_log.txt" in the data folder.
std::filesystem::path GuiLogPath(const std::filesystem::path& data_folder);

// `value` as read from the configuration file `config_file`: empty stays
// empty, an absolute path is returned unchanged, anything else is taken
// relative to the file's folder and returned in lexically normal form.
std::filesystem::path ResolveConfigRelativePath(const std::filesystem::path& config_file,
                                                const std::filesystem::path& value);

}  // namespace tw
