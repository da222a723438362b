// The translation of the pages' English texts to Chinese. Every text a page
// shows is written in English and passed through tr, which gives the Chinese
// text while the interface language (g_currentLang, plugin_host/ui_language.h)
// is Chinese. Pages translate a format string first and format afterwards: a
// text with a number already in it finds no pair and stays English.
//
// Threading: kTranslations is constant and g_currentLang is written once
// before the first frame, so tr may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "plugin_host/ui_language.h"

struct TranslationPair {
    const char* english;  // the key, UTF-8
    const char* chinese;  // UTF-8
};

inline constexpr std::size_t kTranslationCount = 593;

// Sorted by the English text in strcmp order, each English text once.
extern const std::array<TranslationPair, kTranslationCount> kTranslations;

// The pair's Chinese text while the language is Chinese and `english` is a
// key; otherwise `english` itself (null and "" included). The result points
// at the argument or into kTranslations and is never freed. At most nine
// comparisons, no allocation.
const char* tr(const char* english);

// The label of a window or popup: the translated title, then "###" and the
// fixed id, so that the title follows the language while the window keeps
// one identity (OpenPopup("###<id>") opens it in either language).
std::string WindowTitle(const char* english_title, const char* id);
