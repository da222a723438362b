#pragma once

// Stage 1 of automatic plate solving: the stars an Astrometry.net match
// pairs with index stars become anchors (an image star and a synthetic
// catalogue star at the sky position the match gives it), and a
// pointing-only fit on the best anchors, with the blind roll and turned by
// 180 degrees, seeds the full-frame refinement.

#include <Simd/Simd.h>

#include <string>
#include <vector>

#include "astrometry_net.h"
#include "catalog/catalog_star.h"
#include "config/diduvu_model.h"
#include "diduvu_blind_solve.h"
#include "diduvu_calibration_types.h"
#include "diduvu_refine.h"
#include "diduvu_solver_backend.h"

struct AnchorPair {
    ImageStarObs obs;
    CatalogStar star;
    double fit_weight;
    double score;
    double radial_frac;  // normalised radius of obs
};

struct Stage1Result {
    bool ok = false;
    PlateCalibSolution solution;
    std::vector<ImageStarObs> observations;
    std::vector<CatalogStar> catalog;
    std::vector<StarMatch> matches;
    std::vector<ResidualSample> residuals;
    double rms_px = 0.0;
    std::string reason;  // empty when ok
};

// Named SyntheticAnchorName(id); magnitude and colour index 99, colour all
// ones.
CatalogStar MakeSyntheticAnchorStar(int id, double ra_rad, double dec_rad);

// "anchor_" and the digits of |id|.
std::string SyntheticAnchorName(int id);

// Anchors of one solved crop, best first, at most 24. `field` is what the
// solver was given, in crop coordinates; (cx, cy) is the image centre, so
// the image is 2 cx by 2 cy. The two id counters run on over every crop of a
// run: the next id of a star measured anew, and the next (negative) id of a
// synthetic star. `size` is the crop's size fraction, for the log.
std::vector<AnchorPair> ExtractAnchorsFromMatch(const MatchObj* match, const PixRect& crop,
                                                const std::vector<PixPoint>& field,
                                                const Simd::View<Simd::MiAllocator>& image,
                                                const std::vector<ImageStarObs>& pool, double cx,
                                                double cy, double half_diag, int& obs_id_counter,
                                                int& cat_id_counter, double size);

// The tightening threshold for an rms: 2.2 rms within [4, 9] pixels.
double Stage1TightenThresholdPx(double rms_px);

// The pointing-only fit on the best 16 anchors with both roll flips; the
// better flip that passes the rms gate, or the first failure reason.
Stage1Result RunStage1(const DidUvuSolverBackend& solver, const std::vector<AnchorPair>& anchors,
                       const PlateCalibSolution& blind, const PixRect& crop, double cx, double cy,
                       const ProjectionContext& ctx, double size);
