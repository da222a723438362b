#pragma once

// How a calibration maps between the sky and the image, as the candidate fit
// and the night selection compare calibrations: the plate projection through
// the pointing as it stands (no re-pointing), with refraction as the context
// asks, and the lens model about the image centre (cx, cy). Positions are
// J2000 radians and image pixels. Pure functions.

#include <array>
#include <utility>

#include "config/diduvu_model.h"

namespace tw::sky_mapping {

// The pixels at which two calibrations are compared: the image centre
// (width * 0.5, height * 0.5), then the four corner pixels (0, 0),
// (width - 1, 0), (0, height - 1) and (width - 1, height - 1).
std::array<std::pair<double, double>, 5> SamplePixels(int width, int height);

// Where `solution` shows a sky position. False when the plate projection
// refuses it; the position may then still not be finite.
bool SkyToImage(const PlateCalibSolution& solution, const ProjectionContext& context, double ra,
                double dec, double cx, double cy, double* x, double* y);

// The sky position that `solution` shows at an image pixel, refraction
// removed when the context has it. False when it is not finite.
bool ImageToSky(const PlateCalibSolution& solution, const ProjectionContext& context, double px,
                double py, double cx, double cy, double* ra, double* dec);

// How far apart `from` and `to` show the sky position that `from` shows at
// the pixel (px, py), in pixels; `from`'s own position is that pixel carried
// to the sky and back, free of its own round-trip error. False when a
// mapping fails or a value is not finite.
bool PixelShift(const PlateCalibSolution& from, const PlateCalibSolution& to,
                const ProjectionContext& context, double px, double py, double cx, double cy,
                double* shift);

}  // namespace tw::sky_mapping
