#include "page_text.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string CutAtCharBoundary(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes (10xxxxxx) to the lead byte of the
    // character that would be split, and drop it too.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string FormatBounded(std::size_t buffer_bytes, const char* format, ...) {
    if (buffer_bytes == 0) return std::string();
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return std::string();
    }
    std::vector<char> full(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(full.data(), full.size(), format, args);
    va_end(args);
    return CutAtCharBoundary(std::string(full.data(), static_cast<std::size_t>(needed)),
                             buffer_bytes - 1);
}
