#pragma once

// Synthetic night-sky frames for the star measurement, matching and fitting
// tests and benchmarks: catalogue stars rendered through a known camera
// model (pointing, refraction, lens distortion, vignetting) as Gaussian
// stars on a noisy background in an 8-bit grey image.

#include <Simd/Simd.h>

#include <cstdint>
#include <vector>

#include "astrometry/diduvu_matcher.h"
#include "catalog/catalog_star.h"
#include "config/diduvu_model.h"

namespace synthetic_sky {

using GreyImage = Simd::View<Simd::MiAllocator>;

// A Gray8 image filled with one value.
GreyImage FlatImage(int width, int height, std::uint8_t value);

// Adds a Gaussian star (each pixel receives the light falling on its area)
// to `light`, a width x height plane of grey levels.
void AddStar(std::vector<float>& light, int width, int height, double x, double y, double flux,
             double sigma);

// Adds a noise-free Gaussian star to an image, clipping at 255.
void DrawStar(GreyImage& image, double x, double y, double flux, double sigma);

struct CameraTruth {
    int width = 1920;
    int height = 1080;
    PlateCalibSolution solution;  // normalised pointing and distortion
    // A fisheye: the lens takes the angle from its axis to the radius
    // linearly (scale_x is its scale at the centre) before the distortion
    // model, instead of the plate's tangent. The host's models only
    // approximate such a lens.
    bool equidistant = false;
    ProjectionContext ctx;
    double zero_point = 0.0;   // mag_lev of the rendered fluxes
    double vignetting = 0.0;   // k of the cos^4(r k) law
    double psf_sigma = 1.2;    // pixels
    double background = 10.0;  // grey level of the sky
    double noise_sigma = 2.0;  // grey levels
    // Light lost in the air, magnitudes per airmass above one (the airmass
    // taken as 1 / sin(altitude)), and the camera's colour response,
    // magnitudes per unit of B-V (positive: red stars look fainter; a star
    // without a colour counts as B-V 0).
    double extinction_mag = 0.0;
    double colour_mag = 0.0;
    // A random error of every star's brightness, magnitudes (the sigma of a
    // Gaussian), such as the twinkling of a short exposure.
    double scatter_mag = 0.0;
    // A glow over the sky, such as a town's light dome on the horizon: grey
    // levels added at (glow_x, glow_y) in pixels (which may lie off the
    // image), falling off as a Gaussian of `glow_sigma_px`.
    double glow = 0.0;
    double glow_x = 0.0;
    double glow_y = 0.0;
    double glow_sigma_px = 1.0;
    std::uint32_t seed = 1;

    double Cx() const { return width / 2.0; }
    double Cy() const { return height / 2.0; }
};

// The standard scene: 1920x1080 at 150 arcsec per pixel from a station at
// 40 degrees north, looking 70 degrees up, with refraction. `distortion` is
// the truth's lens model (its reverse lists are what the image shows).
CameraTruth StandardCamera(const DistortionModel& distortion);

// A radial5 lens with a fixed centre, about 15 pixels of displacement at the
// image corners.
DistortionModel Radial5Lens(double cx, double cy);
// A poly3+radial lens with about 10 pixels of displacement at the corners.
DistortionModel Poly3RadialLens(double cx, double cy);

struct RenderedStar {
    std::int32_t cat_index;  // in the frame's catalogue
    double x;
    double y;
    double flux;  // grey levels above the sky, before clipping at 255
};

struct SyntheticFrame {
    GreyImage image;
    std::vector<CatalogStar> catalog;  // the field's stars down to the magnitude limit
    std::vector<RenderedStar> stars;   // those that landed in the image
};

SyntheticFrame RenderFrame(const CameraTruth& truth, float max_mag);

// Every catalogue star projected through `solution` with the host's chain:
// re-pointing to the context's time, refraction, distortion.
std::vector<PredictedCatalogStar> PredictCatalog(const PlateCalibSolution& solution,
                                                 const ProjectionContext& ctx,
                                                 const std::vector<CatalogStar>& catalog, int width,
                                                 int height);

// The image position of one star through the same chain; false when it does
// not project.
bool PredictPixel(const PlateCalibSolution& solution, const ProjectionContext& ctx, double ra,
                  double dec, double cx, double cy, double& x, double& y);

}  // namespace synthetic_sky
