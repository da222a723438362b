/*
 * Keeps the host's callback and its user pointer for the whole plug-in, and formats each message
 * on the caller's stack before handing it over.
 */
#include "plugin_log.h"

#include <cstdarg>
#include <cstdio>

namespace tarnwatch::plugin {

PluginLogCallback g_plog_fn = nullptr;
void* g_plog_user = nullptr;

void V1SetLog(PluginLogCallback fn, void* user) {
    g_plog_fn = fn;
    g_plog_user = user;
}

void plog(int level, const char* format, ...) {
    // One read serves both the null test and the call.
    const PluginLogCallback fn = g_plog_fn;
    if (!fn) return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    fn(g_plog_user, level, buffer);
}

}  // namespace tarnwatch::plugin
