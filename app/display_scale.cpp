/*
 * Holds the rules that turn requested, configured or typed numbers into a usable display scale,
 * and reads the interface language from the environment.
 */
#include "display_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "plugin_host/ui_language.h"

float pending_display_scale = 0.0f;
float current_display_scale = 0.0f;

float ClampDisplayScale(float requested) {
    // NaN fails every comparison, so the test for 0 or less alone would let it through to the
    // clamp.
    if (!std::isfinite(requested) || requested <= 0.0f) return 1.0f;
    return std::clamp(requested, kMinDisplayScale, kMaxDisplayScale);
}

bool DisplayScaleDiffers(float clamped, float current) {
    return std::fabs(clamped - current) >= kDisplayScaleStep;
}

float FontScaleFieldValue(float configured, float in_use) {
    if (configured > 0.0f) return configured;
    return in_use > 0.0f ? in_use : 1.0f;
}

float EditedFontScale(float typed) {
    // Minus infinity does not mean automatic here; like NaN it goes on to ClampDisplayScale and
    // becomes 1.
    if (std::isfinite(typed) && typed <= 0.0f) return 0.0f;
    return ClampDisplayScale(typed);
}

void requestDisplayScale(float scale) {
    pending_display_scale = scale;
}

int DetectSystemLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && (std::strstr(value, "zh_") || std::strstr(value, "zh-"))) return kLangChinese;
    }
    return kLangEnglish;
}
