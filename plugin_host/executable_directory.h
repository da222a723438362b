// The folder of the running program, where plug-ins and models are looked for.
#pragma once

#include <filesystem>

namespace tw {

// The parent of /proc/self/exe's target, or "." when the link cannot be read.
// Never throws for a missing link.
std::filesystem::path ExecutableDirectory();

}  // namespace tw
