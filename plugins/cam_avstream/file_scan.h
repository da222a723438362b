// Scanning a whole video file for the host's offline detection, with
// progress and cancellation, apart from any open camera.
#pragma once

#include <cstdint>
#include <string>

#include "plugin_host/plugin_api/cam_plugin_api.h"

namespace tw::cam_avstream {

enum class ScanOutcome {
    kCompleted,   // read to the end of the file (or stopped by the cancel flag)
    kOpenFailed,  // the file could not be opened; outputs untouched
    kReadFailed,  // a read error, or an end before the frames the file states,
                  // cut the scan short
};

// Decodes the whole file at `path` into BGR24 pictures for `frame_cb`, with
// progress reports and a cancel flag that is polled at every packet and
// before every picture. Both callbacks run on the calling thread; the
// decoding itself runs a few pictures ahead on a thread of its own, which
// ends before the call returns. Rate, frame count and start time are written
// before the first picture. Uses a temporary context; touches no camera
// state. A local path that names no regular file (a FIFO, a device) is not
// opened. Unless the scan completes, `reason` receives the cause. With a
// `lender`, grey pictures come in memory it lends where it does; what it
// lent and was not handed to `frame_cb` is given back before the return.
ScanOutcome ScanFile(const char* path, CamFrameCallback frame_cb, void* frame_user,
                     CamProgressCallback progress_cb, void* progress_user,
                     const volatile std::int32_t* cancel, double* fps_out,
                     std::int64_t* frame_count_out, std::int64_t* start_time_out,
                     const CamPictureLender* lender, std::string* reason);

}  // namespace tw::cam_avstream
