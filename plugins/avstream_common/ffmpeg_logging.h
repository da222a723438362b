// The FFmpeg log setup every FFmpeg plug-in shares: one log level, and a
// callback that keeps credentials in URLs out of the log.
#pragma once

#include <cstdarg>

namespace tw::avstream {

// FFmpeg's own message level for everything the plug-ins open: warnings and
// worse (AV_LOG_WARNING).
inline constexpr int kFfmpegLogLevel = 24;

// Sets FFmpeg's log level and routes FFmpeg's own messages through
// `FfmpegLogToStderr`, so that the URLs FFmpeg echoes lose their credentials.
// Cheap and idempotent: every entry that may be the first to touch FFmpeg
// calls it.
void ConfigureFfmpegLogging();

// FFmpeg log callback: drops messages above FFmpeg's current level, masks URL
// credentials and writes the line to standard error.
void FfmpegLogToStderr(void* avclass_object, int level, const char* format, va_list arguments);

}  // namespace tw::avstream
