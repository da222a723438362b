#pragma once

// The plate model: an azimuthal equidistant projection about the field centre
// with a roll angle and the mean of the two plate scales; its inverse; the
// canonical pointing model; the re-pointing of a ground-fixed camera to
// another time; and the vignetting and magnitude formulas. With roll 0 north
// points up (-y) and east left (-x). (cx, cy) is the image centre in pixels;
// 0 for both switches off the steps that need an image size. Pure functions.

#include "config/diduvu_model.h"
#include "diduvu_distortion.h"

// False, with x and y untouched, for a point more than acos(-0.9) (about 154
// degrees) from the field centre.
bool SkyToPixel(const PlatePointingModel& model, double ra, double dec, double cx, double cy,
                double& x, double& y);
void PixelToSky(const PlatePointingModel& model, double x, double y, double cx, double cy,
                double& ra, double& dec);

// SkyToPixel of the position at which the star is seen through the atmosphere
// when the context has a time and asks for refraction.
bool SkyToPixelCorrected(const PlatePointingModel& model, const ProjectionContext& ctx, double ra,
                         double dec, double cx, double cy, double& x, double& y);

// SkyToPixelCorrected, then the lens distortion applied about (cx, cy): where
// the star lands in the image. False, with x and y untouched, where
// SkyToPixelCorrected fails.
bool SkyToDistortedPixel(const PlatePointingModel& model, const ProjectionContext& ctx,
                         const DistortionModel& distortion, double ra, double dec, double cx,
                         double cy, double& x, double& y);

// ctx and distortion may be null.
void NormalizePointingModel(PlatePointingModel& model, const ProjectionContext* ctx, double cx,
                            double cy, const DistortionModel* distortion);

// The same ground-fixed camera at the context's time. distortion may be null.
void CorrectedPointingModel(const PlatePointingModel& src, const ProjectionContext& ctx, double cx,
                            double cy, PlatePointingModel& out, const DistortionModel* distortion);
void CorrectedPointing(const PlatePointingModel& model, const ProjectionContext& ctx, double& ra,
                       double& dec);

// Flux corrected for vignetting by the cos^4(r k) law, r in pixels from the
// image centre.
double CorrectVignetting(double flux, double radius, double coefficient);
// Magnitude from flux; 99.0 when the corrected flux is not positive.
double ComputeMagnitude(double flux, double radius, double mag_lev, double coefficient);
