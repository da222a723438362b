// The user-interface language of the program: 0 English, 1 Chinese. Defined
// beside tr (ui/common/translations.cpp) and set once at start-up, before
// the first frame, by the application shell; read from any thread.
#pragma once

// Values of g_currentLang.
inline constexpr int kLangEnglish = 0;
inline constexpr int kLangChinese = 1;

extern int g_currentLang;
