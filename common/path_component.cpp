/*
 * Turns a name into one file-name component in a single pass over its bytes, followed by repairs
 * on the result. ASCII bytes are checked one at a time; the others are copied as whole UTF-8
 * sequences or replaced byte by byte. The repairs run in a fixed order: trimming, the fallback for
 * an empty result, then the reserved-name test, which needs the trimmed text.
 */
#include "path_component.h"

#include <cstddef>
#include <cstdint>

namespace tw {
namespace {

bool IsForbiddenAscii(unsigned char byte) {
    if (byte < 0x20) return true;
    switch (byte) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

bool InRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the
// bytes there are not one (bad lead byte, bad follower, cut short).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    // C0 and C1 are no valid leads: they could only encode ASCII in two bytes, an overlong form.
    if (InRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        // Below A0 the sequence would be an overlong form of a code point under U+0800.
        second_low = 0xA0;
    } else if (InRange(lead, 0xE1, 0xEC) || InRange(lead, 0xEE, 0xEF)) {
        length = 3;
    } else if (lead == 0xED) {
        length = 3;
        // Above 9F lie the surrogates, U+D800 to U+DFFF, which UTF-8 does not allow.
        second_high = 0x9F;
    } else if (lead == 0xF0) {
        length = 4;
        second_low = 0x90;
    } else if (InRange(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        // Above 8F the code point would exceed U+10FFFF.
        second_high = 0x8F;
    } else {
        return 0;
    }
    // Must come before the followers are read, or a sequence cut short would be read past the end.
    if (at + length > text.size()) return 0;
    if (!InRange(static_cast<unsigned char>(text[at + 1]), second_low, second_high)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!InRange(static_cast<unsigned char>(text[at + i]), 0x80, 0xBF)) return 0;
    }
    return length;
}

}  // namespace

std::string SanitizePathComponent(std::string_view input) {
    std::string result;
    result.reserve(input.size());
    std::size_t at = 0;
    while (at < input.size()) {
        const auto byte = static_cast<unsigned char>(input[at]);
        if (byte < 0x80) {
            result.push_back(IsForbiddenAscii(byte) ? '_' : static_cast<char>(byte));
            ++at;
            continue;
        }
        const std::size_t length = Utf8SequenceLength(input, at);
        // Steps over one byte only, so that a valid character right after a broken one survives:
        // E2 82 41 gives "__A".
        if (length == 0) {
            result.push_back('_');
            ++at;
        } else {
            result.append(input.substr(at, length));
            at += length;
        }
    }
    while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
    if (result.empty()) return "camera";
    // Tested after trimming: "CON. " has become "CON" by now and turns into "_CON".
    if (path_detail::IsReservedWindowsName(result)) result.insert(result.begin(), '_');
    return result;
}

namespace path_detail {

bool IsReservedWindowsName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem.size() == 3) return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL";
    if (stem.size() == 4) {
        const std::string_view prefix(stem.data(), 3);
        return (prefix == "COM" || prefix == "LPT") && stem[3] >= '1' && stem[3] <= '9';
    }
    return false;
}

}  // namespace path_detail
}  // namespace tw
