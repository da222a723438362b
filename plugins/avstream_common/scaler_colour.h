// The colour range and coefficients the FFmpeg plug-ins tell the picture
// scaler, so that converted pictures keep the source's range and matrix.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace tw::avstream {

// What the scaler is told about a decoded picture's samples.
struct ScalerSource {
    AVPixelFormat format;
    // True when the format itself says full range (the "J" formats); the
    // caller decides from the picture's tags otherwise.
    bool full_range;
};

// The deprecated full-range "J" planar formats become their plain
// counterparts with full range declared; any other format is unchanged.
ScalerSource ScalerSourceFor(AVPixelFormat decoded);

// The colour details last applied to a scaler. Reset it whenever the scaler
// it describes is freed, because a new scaler may reuse the address.
struct AppliedColourDetails {
    const SwsContext* scaler = nullptr;
    int coefficients = -1;
    bool source_full_range = false;
};

// Gives the scaler the source's YUV coefficient set (an SWS_CS_* value) and
// range, with BT.601 full-range output. Applying details rebuilds the
// scaler's tables, so this does nothing when `applied` already matches.
void ApplyColourDetails(SwsContext* scaler, int coefficients, bool source_full_range,
                        AppliedColourDetails& applied);

}  // namespace tw::avstream
