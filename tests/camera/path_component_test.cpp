// Camera names made into file-name components.
#include "common/path_component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct NameCase {
    std::string input;
    std::string expected;
};

TEST(SanitizePathComponent, MakesOneSafeComponent) {
    // Nine bytes of valid UTF-8, three to a character, which are expected to come back unchanged.
    const std::string chinese = "\xE5\xB1\x8B\xE9\xA1\xB6\xE4\xB8\x9C";  // three CJK characters
    // The table fixes the order of the rules. Trailing dots and spaces go first, and a name with
    // nothing left becomes "camera". A malformed UTF-8 sequence costs one underscore per byte, so
    // "\xE5\xB1" gives two. Device names are matched without regard to case on the part before the
    // first dot: "nul.tar.gz" gains a prefix, while "con .txt" does not, since the space belongs
    // to that part.
    const NameCase cases[] = {
        {"", "camera"},
        {".", "camera"},
        {"...", "camera"},
        {" ", "camera"},
        {". .", "camera"},
        {"a/b:c", "a_b_c"},
        {"\"*<>?\\|", "_______"},
        {"Cam 1. ", "Cam 1"},
        {"cam.north", "cam.north"},
        {"\t", "_"},
        {"\n", "_"},
        {"\x7F", "\x7F"},
        {chinese, chinese},
        {"\xFF", "_"},
        {"\xE5\xB1", "__"},                        // a three-byte character cut short
        {"\xED\xA0\x80", "___"},                   // an encoded surrogate
        {"\xC0\x80", "__"},                        // an overlong pair
        {"\xE5\xB1x", "__x"},                      // the walk goes on with the next byte
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // the last code point
        {"\xF4\x90\x80\x80", "____"},              // beyond it
        {"con", "_con"},
        {"CON.txt", "_CON.txt"},
        {"nul.tar.gz", "_nul.tar.gz"},
        {"Com1", "_Com1"},
        {"lpt9.config", "_lpt9.config"},
        {"AUX. ", "_AUX"},
        {"COM0", "COM0"},
        {"CON1", "CON1"},
        {"CONSOLE", "CONSOLE"},
        {"con .txt", "con .txt"},
        {"_con", "_con"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(tw::SanitizePathComponent(c.input), c.expected) << c.input;
}

TEST(SanitizePathComponent, NeverGivesASeparatorOrADotName) {
    // The last input is built with a count because a plain "\0" literal would convert to an empty
    // string and the zero byte would go untested.
    for (const std::string& input :
         std::vector<std::string>{"..", "/", "../..", "./.", "a/../b", std::string(1, '\0')}) {
        const std::string result = tw::SanitizePathComponent(input);
        EXPECT_EQ(result.find('/'), std::string::npos) << input;
        EXPECT_NE(result, ".");
        EXPECT_NE(result, "..");
        EXPECT_FALSE(result.empty());
    }
}

}  // namespace
