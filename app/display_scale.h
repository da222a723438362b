// The display scale (fonts and style sizes) and the interface language.
//
// Scale rule: a requested scale is valid when positive and finite; a valid
// one is clamped to 0.75..4, anything else becomes 1. A change is applied
// only when it differs from the current scale by 0.01 or more, and only
// between frames (fonts and style are rebuilt then).
//
// Threading: the two scale globals are read and written on the GUI thread
// (the settings page, the GLFW content-scale callback, the render loop).
#pragma once

// A scale asked for the next frame; 0 or less: nothing pending.
extern float pending_display_scale;
// The scale fonts and style were last built for; 0 before the first build.
extern float current_display_scale;

inline constexpr float kMinDisplayScale = 0.75f;
inline constexpr float kMaxDisplayScale = 4.0f;
// Changes smaller than this are not worth a rebuild.
inline constexpr float kDisplayScaleStep = 0.01f;

// The requested scale by the rule above.
float ClampDisplayScale(float requested);
// Whether a clamped scale differs enough from the current one to apply.
bool DisplayScaleDiffers(float clamped, float current);

// What the Font Scale field shows and steps from: the configured scale, or
// in automatic mode (0 or less) the scale in use, so that "+" and "-" move
// from what the user sees rather than from 0.
float FontScaleFieldValue(float configured, float in_use);
// The configured scale once the field is left after an edit: 0 or less goes
// back to automatic (0); any other value by the scale rule, so the field
// never shows a scale other than the one applied.
float EditedFontScale(float typed);

// Stores the value unchanged for the next frame.
void requestDisplayScale(float scale);

// 1 (Chinese) when the first of LC_ALL, LC_MESSAGES and LANG, examined in
// that order, whose value contains "zh_" or "zh-" is found; otherwise 0
// (English). A variable without it does not stop the search.
int DetectSystemLanguage();
