// How a plug-in's log messages reach the host: the callback installed through
// the table's set_log slot, shared by all contexts of the plug-in.
#pragma once

#include "plugin_abi.h"

namespace tarnwatch::plugin {

// Written once by set_log before other threads log; null means logging is off.
extern PluginLogCallback g_plog_fn;
extern void* g_plog_user;

// The set_log slot.
void V1SetLog(PluginLogCallback fn, void* user);

// Formats with printf rules into 512 bytes (a longer message keeps its first
// 511) and passes it to the host on the calling thread. The format must be a
// literal carrying the plug-in's own tag; outside texts go in as "%s"
// arguments only.
void plog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tarnwatch::plugin
