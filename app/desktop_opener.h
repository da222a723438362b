// Showing a folder in the desktop's file manager: the desktop opener
// "xdg-open" looked up on PATH and started directly (no shell) with the
// absolute folder as its only argument, then waited for; its exit status is
// ignored.
//
// Threading: any thread; the call blocks until the opener returns.
#pragma once

#include <string>

// False when the folder cannot be made absolute or the opener cannot start.
bool OpenFolderInDesktop(const std::string& folder);
