/*
 * Builds reason texts from formats and takes them apart again. FillReason walks the format once,
 * left to right; MatchReason relies on the recursive Match, which backtracks over the lengths a %s
 * can take.
 */
#include "capture_reason.h"

namespace tarnwatch::plugin {

namespace {

constexpr std::string_view kText = "%s";
constexpr std::string_view kNumber = "%d";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Handles the front of the format and recurses on the rest; a failed call leaves `values` as it
// found it, so the caller can try another length.
bool Match(std::string_view format, std::string_view text, std::vector<std::string>& values) {
    if (format.empty()) return text.empty();
    if (format.starts_with(kText)) {
        // Shortest first: with "%s; next attempt in %d s" and "a; b; next attempt in 5 s", length
        // 1 fails at 'b' and length 4 matches.
        for (std::size_t length = 0; length <= text.size(); ++length) {
            values.emplace_back(text.substr(0, length));
            if (Match(format.substr(kText.size()), text.substr(length), values)) return true;
            values.pop_back();
        }
        return false;
    }
    if (format.starts_with(kNumber)) {
        // Takes the whole run of digits and tries no shorter one: "%d5" never matches "15".
        std::size_t length = 0;
        while (length < text.size() && IsDigit(text[length])) ++length;
        if (length == 0) return false;
        values.emplace_back(text.substr(0, length));
        if (Match(format.substr(kNumber.size()), text.substr(length), values)) return true;
        values.pop_back();
        return false;
    }
    return !text.empty() && format.front() == text.front() &&
           Match(format.substr(1), text.substr(1), values);
}

}  // namespace

std::string FillReason(std::string_view format, const std::vector<std::string>& values) {
    std::string text;
    std::size_t next = 0;
    while (!format.empty()) {
        const bool placeholder = format.starts_with(kText) || format.starts_with(kNumber);
        if (placeholder && next < values.size()) {
            text += values[next++];
            // Both placeholders are two characters long, so one size serves.
            format.remove_prefix(kText.size());
            continue;
        }
        text += format.front();
        format.remove_prefix(1);
    }
    return text;
}

std::optional<std::vector<std::string>> MatchReason(std::string_view format,
                                                    std::string_view text) {
    std::vector<std::string> values;
    if (!Match(format, text, values)) return std::nullopt;
    return values;
}

}  // namespace tarnwatch::plugin
