#pragma once

// The search half of automatic plate solving: the Astrometry.net index files
// of a folder, the plate-scale bands, passes and crops that are tried, the
// pointing hint, and the blind solve of one crop of the star pool with the
// pointing it yields. Runs on the plate-solving thread; every object here
// belongs to that thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "astrometry_net.h"
#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"

// A range of horizontal fields of view, degrees.
struct ScaleBand {
    double fov_min_deg;
    double fov_max_deg;
};

// A crop of the image, pixels: top-left corner and size.
struct PixRect {
    std::int32_t x;
    std::int32_t y;
    std::int32_t w;
    std::int32_t h;
};

// A star position handed to the solver, in crop coordinates.
struct PixPoint {
    double x;
    double y;
};

struct BlindPassSpec {
    std::int32_t max_quads;    // 0: no limit
    std::int32_t max_matches;  // 0: no limit
    std::int32_t max_stars;    // crop stars handed to the solver at most
    bool use_hint;             // search only around the pointing hint
    bool fov_band_only;        // with a known field of view, only its band
};

// A row of the crop table: centre as fractions of the image size, and the
// size fraction.
struct CropSpec {
    double centre_x;
    double centre_y;
    double size;
};

inline constexpr std::array<CropSpec, 8> kAutoSolveCrops{{{0.5, 0.5, 0.5},
                                                          {0.5, 0.5, 0.65},
                                                          {0.5, 0.5, 0.4},
                                                          {0.5, 0.5, 0.85},
                                                          {0.3, 0.5, 0.55},
                                                          {0.7, 0.5, 0.55},
                                                          {0.5, 0.3, 0.55},
                                                          {0.5, 0.7, 0.55}}};

// The loaded index files of one run, in descending path order; frees them.
class IndexBundle {
  public:
    IndexBundle() = default;
    IndexBundle(const IndexBundle&) = delete;
    IndexBundle& operator=(const IndexBundle&) = delete;
    IndexBundle(IndexBundle&& other) noexcept : indexes_(std::move(other.indexes_)) {}
    // The handles given up are freed with `other`.
    IndexBundle& operator=(IndexBundle&& other) noexcept {
        indexes_.swap(other.indexes_);
        return *this;
    }
    ~IndexBundle();

    void Add(index_t* index) { indexes_.push_back(index); }
    const std::vector<index_t*>& Indexes() const { return indexes_; }
    bool Empty() const { return indexes_.empty(); }

  private:
    std::vector<index_t*> indexes_;
};

// The ".fits" files of the folder (not recursive) that the library accepts
// as index files, loaded with their metadata only; empty when the path is no
// folder. Logs "[AutoSolve] loaded index: ..." per file.
IndexBundle LoadIndexBundle(const std::string& index_dir);

// The image width the plate-scale limits divide by: W, or 1 below 2.
double ScaleWidth(int width);

// {0.55 F, min(178, 1.6 F)} first when F > 0, then {30, 75}, {70, 135},
// {10, 32}.
std::vector<ScaleBand> BuildScaleBands(double fov_horiz_deg);

// The hinted pass only with a hint, then the two unhinted passes.
std::vector<BlindPassSpec> BuildBlindPasses(bool has_hint);

// The band's plate scales in arcseconds per pixel, within the run's limits of
// 1800 / W' to 648000 / W'; false when the band is empty there.
bool BandScaleRange(const ScaleBand& band, int width, double& lo_arcsec_px, double& hi_arcsec_px);

// The pixel rectangle of a crop table row, at least 32 pixels each way and
// inside the image.
PixRect CropRectangle(const CropSpec& crop, int width, int height);

struct PointingHint {
    bool valid = false;
    double ra_deg = 0.0;
    double dec_deg = 0.0;
};

// The J2000 position of the image centre seen at (az, el) from the station
// at Julian date jd; no hint unless az is finite and 0.5 < el <= 90.
PointingHint ResolvePointingHint(double jd, double lat_deg, double lon_deg, double az_deg,
                                 double el_deg);

// The pool stars inside the rectangle, brightest flux first.
std::vector<ImageStarObs> CropStars(const std::vector<ImageStarObs>& pool, const PixRect& rect);

struct SolverRecordDeleter {
    void operator()(solver_t* solver) const;
};
using SolverRecord = std::unique_ptr<solver_t, SolverRecordDeleter>;

// Where one crop of one pass and band is searched.
struct CropAttempt {
    int pass_index;
    int band_index;
    const BlindPassSpec& pass;
    const ScaleBand& band;
    double lo_arcsec_px;
    double hi_arcsec_px;
    PixRect rect;
    double size;
};

struct CropSolveResult {
    bool solved = false;
    std::string failure;          // when not solved
    SolverRecord solver;          // when solved; owns the best match
    std::vector<PixPoint> field;  // the positions handed to the solver, in order
};

// The blind solve of one crop. `cancel` (may be null) stops a running solve
// early; the solve then counts as failed.
CropSolveResult SolveCrop(const IndexBundle& bundle, const std::vector<ImageStarObs>& pool,
                          const CropAttempt& attempt, const PointingHint& hint,
                          const std::atomic<bool>* cancel);

// The world coordinates of a solved crop: the match's SIP solution, or its
// TAN solution wrapped for a crop of the rectangle's size.
sip_t CropWcs(const MatchObj& match, const PixRect& rect);

// The pointing of the whole image from a solved crop, as a solution without
// distortion. `ctx` is the run's working context (no time), `time_unix` the
// run's time.
PlateCalibSolution CropBlindSolution(const MatchObj& match, const PixRect& rect, int width,
                                     int height, double time_unix, const ProjectionContext& ctx,
                                     double size, double best_logodds);
