/*
 * Checks the kTranslations table and the lookup tr() does on it. Three tests walk the whole table,
 * so a new row is covered without further work: its key must be found, sit in strcmp order and
 * keep its printf conversions. The others fix the results for chosen texts, above all that a text
 * without a row comes back as the very pointer passed in. Tests that need Chinese set it through
 * LanguageScope first.
 */
#include "ui/common/translations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/language_scope.h"

namespace {

using tw::test::LanguageScope;

// The printf conversions of a text in order ("%%" included, so a literal
// percent sign has to survive too).
std::vector<std::string> Conversions(const std::string& text) {
    // A blank counts as a flag, so "50% done" yields "% d" although no conversion was meant. A
    // width given as "*" is not matched.
    static const std::regex conversion(
        R"(%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfFgGaAcspn%])");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), conversion);
         it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

TEST(Translations, EveryKeyIsFoundWhenChinese) {
    LanguageScope chinese(kLangChinese);
    for (const TranslationPair& pair : kTranslations) {
        SCOPED_TRACE(pair.english);
        // A copy, so the lookup cannot succeed by pointer identity.
        const std::string key = pair.english;
        EXPECT_EQ(tr(key.c_str()), pair.chinese);
    }
}

TEST(Translations, KeysAreSortedByStrcmpAndDistinct) {
    for (std::size_t i = 1; i < kTranslations.size(); ++i) {
        SCOPED_TRACE(kTranslations[i].english);
        // The strict comparison also rejects duplicates. strcmp orders by byte value, so a leading
        // blank sorts before letters and capitals before small letters.
        EXPECT_LT(std::strcmp(kTranslations[i - 1].english, kTranslations[i].english), 0);
    }
}

TEST(Translations, EveryChineseTextKeepsTheConversionsOfItsEnglishText) {
    for (const TranslationPair& pair : kTranslations) {
        SCOPED_TRACE(pair.english);
        // Order counts as well as content: swapping "%s" and "%d" in a translation would make
        // printf read each argument as the wrong type.
        EXPECT_EQ(Conversions(pair.chinese), Conversions(pair.english));
    }
}

TEST(Translations, EnglishReturnsTheArgumentItself) {
    const char* cancel = "Cancel";
    EXPECT_EQ(tr(cancel), cancel);
    EXPECT_EQ(tr(nullptr), nullptr);
}

TEST(Translations, ChineseLookupCases) {
    LanguageScope chinese(kLangChinese);
    struct Case {
        const char* name;
        const char* english;
        const char* expected;  // null: the argument itself
    };
    const Case cases[] = {
        {"plain key", "Cancel", "取消"},
        {"leading blank is part of the key", " stars", " 颗星"},
        {"trailing blank finds no key", "Cancel ", nullptr},
        {"product name stays", "Tarnwatch", "Tarnwatch"},
        {"format key", "%d cam(s)", "%d 个相机"},
        {"first row", "  Flags: equal=%s asym=%s force_centre=%s",
         "  标志: 等比=%s 非对称=%s 强制中心=%s"},
        {"last row", "v2.1", "v2.1"},
        {"before every key", " ", nullptr},
        {"after every key", "zzz", nullptr},
        {"text without a row stays English", "(Manual)", nullptr},
        {"empty text", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* result = tr(c.english);
        // EXPECT_EQ on two char pointers compares addresses, so a miss must return the argument
        // itself and not an equal copy; a hit is compared by its text.
        if (c.expected == nullptr)
            EXPECT_EQ(result, c.english);
        else
            EXPECT_STREQ(result, c.expected);
    }
    EXPECT_EQ(tr(nullptr), nullptr);
}

}  // namespace
