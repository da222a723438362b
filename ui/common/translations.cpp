/*
 * Finds a text's pair by binary search over the strcmp-sorted kTranslations and hands the argument
 * back when no key matches.
 */
#include "translations.h"

#include <cstring>

int g_currentLang = kLangEnglish;

const char* tr(const char* english) {
    if (english == nullptr || g_currentLang == kLangEnglish || english[0] == '\0') return english;
    // Signed bounds: hi reaches -1 when the text sorts before every key.
    std::ptrdiff_t lo = 0;
    // With 593 pairs hi starts at 592 and the first key compared is number 296.
    std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(kTranslations.size()) - 1;
    while (lo <= hi) {
        const std::ptrdiff_t mid = lo + (hi - lo) / 2;
        const int order =
            std::strcmp(english, kTranslations[static_cast<std::size_t>(mid)].english);
        if (order == 0) return kTranslations[static_cast<std::size_t>(mid)].chinese;
        if (order > 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return english;
}
