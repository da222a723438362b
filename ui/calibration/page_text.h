// Texts of the calibration pages: printf-style formatting into a bounded
// buffer (the page's status lines have fixed sizes) and cutting UTF-8 text at
// a character boundary, so that a cut Chinese status never ends in half a
// character. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

// `text` cut to at most `max_bytes` bytes, ending before any UTF-8
// continuation byte that would lose its lead byte.
std::string CutAtCharBoundary(const std::string& text, std::size_t max_bytes);

// vsnprintf into a buffer of `buffer_bytes` (terminator included), then cut at
// a character boundary.
std::string FormatBounded(std::size_t buffer_bytes, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
