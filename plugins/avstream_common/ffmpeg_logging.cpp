#include "ffmpeg_logging.h"

#include <cstdio>
#include <string>

#include "url_credentials.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tw::avstream {

namespace {

constexpr int kLineBufferBytes = 1024;

// FFmpeg keeps the callback after this library is unloaded; hand it back its
// default so that it never calls into unmapped code.
__attribute__((destructor)) void RestoreFfmpegDefaultLogging() {
    av_log_set_callback(av_log_default_callback);
}

}  // namespace

void ConfigureFfmpegLogging() {
    av_log_set_level(kFfmpegLogLevel);
    av_log_set_callback(FfmpegLogToStderr);
}

void FfmpegLogToStderr(void* avclass_object, int level, const char* format, va_list arguments) {
    if (level > av_log_get_level()) return;
    // A message may arrive in pieces; the "[component @ address]" prefix
    // belongs only in front of the first piece of a line.
    thread_local int print_prefix = 1;
    char line[kLineBufferBytes];
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(avclass_object, level, format, copy, line, sizeof line, &print_prefix);
    va_end(copy);
    const std::string masked = MaskUrlCredentials(line);
    std::fputs(masked.c_str(), stderr);
}

}  // namespace tw::avstream
