/*
 * Checks the rules that turn a requested display scale, a typed font scale and the locale
 * variables into the values the program uses. A scale request is kept raw in a global, and
 * clamping is a separate step whose result is compared with the scale already built. The font
 * field has its own rules, since there 0 means automatic. The language check sets environment
 * variables anew for each case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/display_scale.h"
#include "plugin_host/ui_language.h"
#include "tests/app/env_scope.h"

namespace {

TEST(DisplayScale, RequestsAreClampedOrReplaced) {
    struct Case {
        const char* name;
        float requested;
        float applied;
    };
    // The range is 0.75 to 4, but clamping alone doesn't explain the table: zero, negative and
    // non-finite requests become 1, so infinity gives 1 and not the upper bound 4.
    const Case cases[] = {
        {"too large", 10.0f, 4.0f},
        {"too small", 0.5f, 0.75f},
        {"in range", 1.5f, 1.5f},
        {"upper bound", 4.0f, 4.0f},
        {"zero", 0.0f, 1.0f},
        {"negative", -1.0f, 1.0f},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), 1.0f},
        {"infinite", std::numeric_limits<float>::infinity(), 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClampDisplayScale(c.requested), c.applied);
    }
}

TEST(DisplayScale, SmallChangesAreIgnored) {
    // A difference of 0.004 is ignored and one of 0.02 counts. The 0.5 below is clamped first, so
    // 0.75 is what gets compared with 1.
    EXPECT_FALSE(DisplayScaleDiffers(ClampDisplayScale(1.004f), 1.0f));
    EXPECT_TRUE(DisplayScaleDiffers(ClampDisplayScale(1.02f), 1.0f));
    EXPECT_TRUE(DisplayScaleDiffers(ClampDisplayScale(0.5f), 1.0f));
    // At start nothing was built yet, so any scale applies.
    EXPECT_TRUE(DisplayScaleDiffers(ClampDisplayScale(1.0f), 0.0f));
}

TEST(DisplayScale, FontScaleStepsStartFromTheScaleInUse) {
    // Automatic mode at a window scale of 1.25: "+" gives 1.35, "-" 1.15.
    const float shown = FontScaleFieldValue(0.0f, 1.25f);
    EXPECT_FLOAT_EQ(shown, 1.25f);
    EXPECT_FLOAT_EQ(EditedFontScale(shown + 0.1f), 1.35f);
    EXPECT_FLOAT_EQ(EditedFontScale(shown - 0.1f), 1.15f);
    // A manual scale steps from itself; nothing built yet counts as 1.
    EXPECT_FLOAT_EQ(FontScaleFieldValue(2.0f, 1.25f), 2.0f);
    EXPECT_FLOAT_EQ(FontScaleFieldValue(0.0f, 0.0f), 1.0f);

    struct Case {
        const char* name;
        float typed;
        float stored;
    };
    // Unlike a display scale request, zero or less is stored as 0, automatic, and not as 1. A
    // small positive value such as 0.1 is still a manual scale and rises to 0.75.
    const Case cases[] = {
        {"0 is automatic", 0.0f, 0.0f},
        {"negative is automatic", -0.1f, 0.0f},
        {"below the smallest scale", 0.1f, 0.75f},
        {"above the largest", 9.0f, 4.0f},
        {"not a number", std::nanf(""), 1.0f},
        {"in range", 1.6f, 1.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(EditedFontScale(c.typed), c.stored);
    }
}

TEST(DisplayScale, RequestIsStoredUnchanged) {
    requestDisplayScale(-1.0f);
    EXPECT_EQ(pending_display_scale, -1.0f);  // 0 or less: nothing pending
    requestDisplayScale(10.0f);
    EXPECT_EQ(pending_display_scale, 10.0f);  // clamped only when applied
    // The pending request is a global that outlives this test; 0 leaves nothing pending for
    // whatever runs next in the process.
    pending_display_scale = 0.0f;
}

TEST(SystemLanguage, FirstVariableWithAChineseNameWins) {
    struct Case {
        const char* name;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        int expected;
    };
    // A value counts as Chinese when it contains "zh" followed by "_" or "-", at any position, so
    // "x.zh_CN" matches and a bare "zh" doesn't.
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, kLangEnglish},
        {"LANG Chinese", nullptr, nullptr, "zh_CN.UTF-8", kLangChinese},
        {"LC_ALL Chinese over English LANG", "zh_TW.UTF-8", nullptr, "en_US.UTF-8", kLangChinese},
        {"C locale does not stop the search", nullptr, "C", "zh-Hans", kLangChinese},
        {"English everywhere", "en_GB.UTF-8", "en_GB.UTF-8", "en_GB.UTF-8", kLangEnglish},
        {"zh without separator", nullptr, nullptr, "zh", kLangEnglish},
        {"text anywhere in the value", nullptr, nullptr, "x.zh_CN", kLangChinese},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tw::test::EnvScope env;
        // Each case gives all three variables, nullptr for one that is unset, so the locale of the
        // machine running the test can't decide the result.
        env.Set("LC_ALL", c.lc_all);
        env.Set("LC_MESSAGES", c.lc_messages);
        env.Set("LANG", c.lang);
        EXPECT_EQ(DetectSystemLanguage(), c.expected);
    }
}

}  // namespace
