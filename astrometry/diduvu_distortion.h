#pragma once

// Lens distortion between the ideal plate of the projection and the real
// image. Offsets are pixels from the image centre (cx, cy), which the caller
// passes (0 when no image size is known). The reverse coefficients take a
// plate offset into the image, the forward ones an image offset back to the
// plate. Evaluation allocates nothing and reports nothing: a model with too
// few coefficients leaves the offsets unchanged.

#include <cstddef>

#include "diduvu_model.h"

// Coefficients per list for the model's type and flags; 0 for DistortionNone
// and for unknown types.
std::size_t DistortionParamCount(const DistortionModel& model);

// Sizes the lists for a fit of the model's type and seeds the centre terms,
// keeping the old centre terms when asked to.
void InitializeDistortionModel(DistortionModel& model, double cx, double cy, bool keepExisting);

// Brings any loaded, stored or exchanged model into its canonical shape.
void NormalizeDistortionModel(DistortionModel& model, double cx, double cy);

// Plate offset to image offset.
void ApplyDistortion(const DistortionModel& model, double cx, double cy, double& x, double& y);

// Image offset to plate offset.
void RemoveDistortion(const DistortionModel& model, double cx, double cy, double& x, double& y);
