#pragma once

// Lens distortion between the ideal plate of the projection and the real
// image. Offsets are pixels from the image centre (cx, cy), which the caller
// passes (0 when no image size is known). The reverse coefficients take a
// plate offset into the image, the forward ones an image offset back to the
// plate. Evaluation allocates nothing and reports nothing: a model with too
// few coefficients leaves the offsets unchanged.

#include <cstddef>

#include "config/diduvu_model.h"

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

// A radial model's coefficients in usable form: the distortion centre as an
// offset from the image centre in pixels, the y stretch, the asymmetry
// amplitude and direction (radians, with its cosine and sine) and the two
// radial terms. Filled by the distortion code only.
struct RadialDecoded {
    double x0 = 0.5;
    double y0 = 0.5;
    double aspect = 0.0;
    double asym_amp = 0.0;
    double asym_angle = 0.0;
    double asym_cos = 1.0;
    double asym_sin = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
};

// A lens model ready for many ApplyDistortion calls in a row: a radial
// model's coefficients are decoded, and the sine and cosine of its asymmetry
// direction taken, once rather than at every point. Apply gives
// ApplyDistortion's offsets bit for bit (ApplyDistortion prepares the model
// afresh at every call). It refers to the model, which must outlive it
// unchanged.
class PreparedDistortion {
  public:
    PreparedDistortion(const DistortionModel& model, double cx, double cy);
    // Plate offset to image offset.
    void Apply(double& x, double& y) const;

  private:
    const DistortionModel& model_;
    double sx_;                  // the radial radius normalisation
    RadialDecoded radial_;       // radial types only
    bool radial_ready_ = false;  // decoded; else offsets stay unchanged
};

// Image offset to plate offset.
void RemoveDistortion(const DistortionModel& model, double cx, double cy, double& x, double& y);

// How far from the centre, in plate pixels, a star can lie and still show in
// the image or within `margin_px` of its edges: the farthest plate offset of
// the widened image's corners, with a 15 % allowance for a lens whose
// farthest point is not quite a corner and for a forward model that only
// nearly undoes the reverse one. Far outside its field a lens polynomial can
// turn back (a barrel's does) and fold distant stars into the picture; a
// star farther out on the plate than this is such a fold. Infinite when a
// corner does not map back to a finite plate offset.
double PlateReachPx(const DistortionModel& model, double cx, double cy, double margin_px);
