// The user-interface language of the program: 0 English, 1 Chinese. Defined
// and set once at start-up by the application shell; read on the GUI thread.
#pragma once

// Values of g_currentLang.
inline constexpr int kLangEnglish = 0;
inline constexpr int kLangChinese = 1;

extern int g_currentLang;
