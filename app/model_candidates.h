// Where the classifier's model files are looked for.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tw {

// The model files that exist, in order of preference: in `model_folder`, then
// in "models" beside the executable (no second folder when
// `executable_folder` is empty), each folder by name: "meteor.param.enc",
// "meteor.bin.enc", "meteor.param", "meteor.bin", "meteor.onnx", "data.bin".
// Regular files only (a link to one counts); a path is listed once. Never
// throws for a missing folder.
std::vector<std::string> ClassifierModelCandidates(const std::filesystem::path& model_folder,
                                                   const std::filesystem::path& executable_folder);

}  // namespace tw
