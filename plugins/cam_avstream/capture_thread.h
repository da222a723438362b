// The capture thread of the FFmpeg camera plug-in: reading, decoding and
// reconnecting until the host stops it.
#pragma once

struct CamPluginCtx;

namespace tw::cam_avstream {

// Body of a camera context's capture thread: reads, decodes and hands every
// picture to the host's frame callback until stopped, reconnecting network
// sources after a loss. Ends by itself at the end of a file or after a run of
// read errors on a file. Clears `running` as its last act.
void RunCapture(CamPluginCtx* ctx) noexcept;

}  // namespace tw::cam_avstream
