#pragma once

// Measures one star near a pixel of an 8-bit grey image: the brightest 3x3
// spot within a few pixels, the sky level and noise from an annulus, the
// half-light ring, an intensity-weighted centroid in a circular aperture, and
// flux, peak, FWHM, signal-to-noise ratio and a quality figure. Pixel (i, j)
// has its centre at (i, j). No state; safe on any thread while nobody writes
// the image.

#include <Simd/Simd.h>

#include "diduvu_calibration_types.h"

// `window` sets the radii (measuring radius max(3, window / 4), outer sky
// radius max(window / 2, twice that), search radius at most 5); `gamma`
// linearises the pixel values (within 0.01 of 1, or not above 0.01: taken as
// they are). True when a star was measured: then x, y, raw_x, raw_y (the
// start), flux, peak, fwhm, snr and quality are written and manual is set;
// id, locked and mag are never touched. On false nothing is written.
bool RefineStarCentroid(const Simd::View<Simd::MiAllocator>& image, double x, double y, int window,
                        ImageStarObs& out, float gamma);
