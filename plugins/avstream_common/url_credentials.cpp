#include "url_credentials.h"

namespace tw::avstream {

namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kMask = "***";

// The authority ends where FFmpeg's own URL splitting ends it: at the first
// "/", "?" or "#". Whitespace and quotes also end it, because log lines
// embed URLs in prose.
bool EndsAuthority(char c) {
    switch (c) {
        case '/':
        case '?':
        case '#':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\'':
        case '"':
        case '<':
        case '>':
        case ')':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string MaskUrlCredentials(std::string_view text) {
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    std::size_t search_from = 0;
    while (true) {
        const std::size_t separator = text.find(kSchemeSeparator, search_from);
        if (separator == std::string_view::npos) break;
        const std::size_t authority = separator + kSchemeSeparator.size();
        std::size_t end = authority;
        while (end < text.size() && !EndsAuthority(text[end])) ++end;
        // A password may itself hold "@": the host starts after the last one.
        const std::size_t at = text.substr(authority, end - authority).rfind('@');
        if (at != std::string_view::npos) {
            masked.append(text.substr(copied, authority - copied));
            masked.append(kMask);
            copied = authority + at;
        }
        search_from = end;
    }
    masked.append(text.substr(copied));
    return masked;
}

}  // namespace tw::avstream
