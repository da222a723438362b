#pragma once
// Small helpers for the hand-written compact JSON of the listings.

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::devnode {

// Escapes a string for a JSON string body; bytes from 0x20 up, UTF-8
// sequences included, pass unchanged.
std::string JsonEscape(std::string_view text);

// The bytes up to the first NUL, or all of them: driver name fields are not
// always terminated.
std::string BoundedString(const unsigned char* bytes, size_t size);

// Copies the text into memory from the C allocator, so the host can hand it
// back to free_string; null when the allocation fails.
char* DuplicateForHost(const std::string& text);

}  // namespace tw::devnode
