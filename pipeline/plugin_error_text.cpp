/*
 * Keeps null plug-in texts out of std::string and formats optional error endings.
 */
#include "plugin_error_text.h"

std::string PluginText(const char* text) {
    return text ? std::string(text) : std::string();
}

std::string ErrorSuffix(const std::string& text) {
    return text.empty() ? std::string() : ", error=" + text;
}
