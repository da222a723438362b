// The files this process holds open inside a folder, as /proc/self/fd shows
// them: also those that no longer have a name there (unnamed or unlinked
// temporary files), which a folder listing cannot show.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tw::test {

// The targets of this process's open file descriptors that lie inside
// `folder`, e.g. "/tmp/x/#1234 (deleted)".
std::vector<std::string> OpenFilesIn(const std::filesystem::path& folder);

}  // namespace tw::test
