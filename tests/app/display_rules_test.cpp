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
    EXPECT_FALSE(DisplayScaleDiffers(ClampDisplayScale(1.004f), 1.0f));
    EXPECT_TRUE(DisplayScaleDiffers(ClampDisplayScale(1.02f), 1.0f));
    EXPECT_TRUE(DisplayScaleDiffers(ClampDisplayScale(0.5f), 1.0f));
    // At start nothing was built yet, so any scale applies.
    EXPECT_TRUE(DisplayScaleDiffers(ClampDisplayScale(1.0f), 0.0f));
}

TEST(DisplayScale, RequestIsStoredUnchanged) {
    requestDisplayScale(-1.0f);
    EXPECT_EQ(pending_display_scale, -1.0f);  // 0 or less: nothing pending
    requestDisplayScale(10.0f);
    EXPECT_EQ(pending_display_scale, 10.0f);  // clamped only when applied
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
        env.Set("LC_ALL", c.lc_all);
        env.Set("LC_MESSAGES", c.lc_messages);
        env.Set("LANG", c.lang);
        EXPECT_EQ(DetectSystemLanguage(), c.expected);
    }
}

}  // namespace
