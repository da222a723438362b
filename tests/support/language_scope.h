// The interface language for the span of one test or one case: a test that
// checks Chinese texts sets it, and English, which every other test expects,
// comes back when the scope ends, whatever the test asserted in between.
// Header only; the language is the one global tr reads
// (plugin_host/ui_language.h), set from the test's own thread.
#pragma once

#include "plugin_host/ui_language.h"

namespace tw::test {

// Sets g_currentLang to `language` (kLangEnglish or kLangChinese) and puts
// English back when it goes.
class LanguageScope {
  public:
    explicit LanguageScope(int language) { g_currentLang = language; }
    ~LanguageScope() { g_currentLang = kLangEnglish; }
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;
};

}  // namespace tw::test
