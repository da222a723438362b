// Replacing a file's whole content so that readers and a crash in between
// only ever see the old file or the complete new one: the bytes go to a
// temporary file in the same folder ("<path>.tmp.<pid>.<n>"), are flushed to
// disk and renamed over the target, and the folder is synced so that the
// rename survives a crash. Safe from any thread (each call makes its own
// temporary name).
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Writes `bytes` as the new content of `path`; no folder is created. False,
// with the step and the system's reason in *err ("open failed: ...", "write
// failed: ...", "rename failed: ...", "folder sync failed: ..."), when
// anything fails; before the rename the old file is then untouched, and no
// temporary file is left.
bool ReplaceFileContent(const std::string& path, std::string_view bytes, std::string* err);

}  // namespace tw
