/*
 * Prepares swscale's colour handling: the full-range "J" pixel formats are split into the plain
 * format of the same layout plus a range flag, and the colour details are set on the scaler only
 * when they differ from those last applied.
 */
#include "scaler_colour.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace tw::avstream {

namespace {

// 1.0 in the scaler's 16.16 fixed point.
constexpr int kUnitFixed16 = 1 << 16;

}  // namespace

ScalerSource ScalerSourceFor(AVPixelFormat decoded) {
    switch (decoded) {
        case AV_PIX_FMT_YUVJ420P:
            return {AV_PIX_FMT_YUV420P, true};
        case AV_PIX_FMT_YUVJ422P:
            return {AV_PIX_FMT_YUV422P, true};
        case AV_PIX_FMT_YUVJ444P:
            return {AV_PIX_FMT_YUV444P, true};
        case AV_PIX_FMT_YUVJ440P:
            return {AV_PIX_FMT_YUV440P, true};
        case AV_PIX_FMT_YUVJ411P:
            return {AV_PIX_FMT_YUV411P, true};
        default:
            return {decoded, false};
    }
}

void ApplyColourDetails(SwsContext* scaler, int coefficients, bool source_full_range,
                        AppliedColourDetails& applied) {
    // The scaler pointer is part of the comparison because a different context has not received
    // these settings.
    if (applied.scaler == scaler && applied.coefficients == coefficients &&
        applied.source_full_range == source_full_range) {
        return;
    }
    // The output side is fixed to ITU-601 coefficients and full range, with brightness 0 and
    // contrast and saturation at 1.0.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(coefficients), source_full_range ? 1 : 0,
                             sws_getCoefficients(SWS_CS_ITU601), 1, 0, kUnitFixed16, kUnitFixed16);
    applied = {scaler, coefficients, source_full_range};
}

}  // namespace tw::avstream
