// Replacing a file's whole content so that readers and a crash in between
// only ever see the old file or the complete new one: the bytes go to a
// temporary file in the same folder, are flushed to disk and renamed over the
// target. Safe from any thread (each call makes its own temporary name).
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Writes `bytes` as the new content of `path`; no folder is created. False,
// with the step and the system's reason in *err ("open failed: ...", "write
// failed: ...", "rename failed: ..."), when anything fails; the old file is
// then untouched and no temporary file is left.
bool ReplaceFileContent(const std::string& path, std::string_view bytes, std::string* err);

}  // namespace tw
