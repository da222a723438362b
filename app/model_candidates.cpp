/*
 * Tries each fixed name in each folder and keeps the files found, so the order of the two loops is
 * the order of preference.
 */
#include "model_candidates.h"

#include <algorithm>
#include <system_error>

namespace tw {

std::vector<std::string> ClassifierModelCandidates(const std::filesystem::path& model_folder,
                                                   const std::filesystem::path& executable_folder) {
    static constexpr const char* kNames[] = {"meteor.param.enc", "meteor.bin.enc", "meteor.param",
                                             "meteor.bin",       "meteor.onnx",    "data.bin"};
    std::vector<std::filesystem::path> folders;
    if (!model_folder.empty()) folders.push_back(model_folder);
    if (!executable_folder.empty()) folders.push_back(executable_folder / "models");

    std::vector<std::string> candidates;
    for (const auto& folder : folders) {
        for (const char* name : kNames) {
            const std::filesystem::path path = folder / name;
            std::error_code error;
            // The error_code overload makes a missing folder or an unreadable path count as "no
            // file" instead of throwing.
            if (!std::filesystem::is_regular_file(path, error)) continue;
            const std::string text = path.string();
            // Repeats arise when both folders are the same. The comparison is by text, so two
            // spellings of one path both stay.
            if (std::find(candidates.begin(), candidates.end(), text) == candidates.end())
                candidates.push_back(text);
        }
    }
    return candidates;
}

}  // namespace tw
