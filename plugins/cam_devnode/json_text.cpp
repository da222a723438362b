/*
 * Carries text between drivers, JSON and the host: fixed-size byte fields become strings, strings
 * are escaped byte by byte, and finished text is copied into malloc memory. The helpers share no
 * state.
 */
#include "json_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tw::devnode {

std::string JsonEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\t':
                escaped += "\\t";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(c));
                    escaped += code;
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

std::string BoundedString(const unsigned char* bytes, size_t size) {
    const void* end = std::memchr(bytes, 0, size);
    const size_t length =
        end ? static_cast<size_t>(static_cast<const unsigned char*>(end) - bytes) : size;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

char* DuplicateForHost(const std::string& text) {
    // The extra byte holds the terminator, so even an empty text yields a valid C string.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace tw::devnode
