// Reading a video file picture by picture for the video-reader plug-in:
// opening, one RGB24 picture per call, and closing. Results are plug-in
// statuses; error texts stay in the context.
#pragma once

#include <cstdint>

#include "plugin_host/plugin_api/vreader_plugin_api.h"

struct VReaderPluginCtx;

namespace tw::vreader_avstream {

// Opens the file at `path` (non-empty) for reading, closing whatever the
// context held. Returns the status and leaves the error text in the context.
std::int32_t OpenReader(VReaderPluginCtx* ctx, const char* path);

// Fills `out` (already zeroed) with the next picture as RGB24;
// PLUGIN_STATUS_END_OF_STREAM at the end of the stream.
std::int32_t ReadFrame(VReaderPluginCtx* ctx, VReaderFrame* out);

// Frees every FFmpeg object and returns the context to its closed values;
// the picture buffer keeps its memory for reuse.
void CloseDecoder(VReaderPluginCtx* ctx);

}  // namespace tw::vreader_avstream
