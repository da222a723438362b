// Replacing a file's whole content so that readers and a crash in between
// only ever see the old file or the complete new one: the bytes go to a
// temporary file in the same folder ("<path>.tmp.<pid>.<n>"), are flushed to
// disk and renamed over the target, and the folder is synced so that the
// rename survives a crash. Safe from any thread (each call makes its own
// temporary name).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// The temporary file's name is the target's followed by at most this many
// bytes (".tmp.", a process id and a counter of at most ten digits each); a
// caller that chooses file names leaves room for them.
inline constexpr std::size_t kMaxTemporarySuffixBytes = 26;

// Writes `bytes` as the new content of `path`; no folder is created. False,
// with the step and the system's reason in *err ("open failed: ...", "write
// failed: ...", "rename failed: ...", "folder sync failed: ...") and the
// system's error number in *error_number (when given; ENOSPC for a full
// disk), when anything fails; before the rename the old file is then
// untouched, and no temporary file is left.
bool ReplaceFileContent(const std::string& path, std::string_view bytes, std::string* err,
                        int* error_number = nullptr);

// Whether a write failed for want of room on its disk: the file system is
// full (ENOSPC) or the user's quota is used up (EDQUOT).
bool IsOutOfRoom(int error_number);
// The same for a failure known only by its words (a plug-in's error text,
// which carries no number): whether `text` holds the system's words for
// either.
bool SaysOutOfRoom(std::string_view text);

// Whether `file_name` is a temporary file ReplaceFileContent made for a
// target whose name ends with `target_ending` (".json"): what a crash in the
// middle of a replacement leaves behind.
bool IsReplacementTemporary(std::string_view file_name, std::string_view target_ending);

// Whether `file_name` is `target_name` followed by ".tmp." and one number, or
// two joined by '.': a temporary file of ReplaceFileContent, or of a writer
// that names its temporaries the same way with one number (the clip
// exporter, the astrometry report).
bool IsTemporaryOf(std::string_view file_name, std::string_view target_name);

}  // namespace tw
