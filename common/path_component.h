// Camera and source names become file and folder names on every platform the
// files may be copied to; these helpers make one safe name component.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// One file-name component from a UTF-8 name: path separators, the characters
// Windows forbids and control bytes become '_', a malformed UTF-8 byte becomes
// one '_', trailing dots and spaces go, an empty result is "camera" and a
// reserved device name gets a leading '_'. Never empty, "." or "..", never
// holds '/'.
std::string SanitizePathComponent(std::string_view input);

namespace path_detail {

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, whatever the letter case, as the
// whole name or before its first '.'.
bool IsReservedWindowsName(const std::string& name);

}  // namespace path_detail
}  // namespace tw
