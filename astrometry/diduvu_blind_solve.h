#pragma once

// The search half of automatic plate solving: the Astrometry.net index files
// of a folder, the plate-scale bands, passes and crops that are tried, the
// pointing hint, and the blind solve of one crop of the star pool with the
// pointing it yields. Runs on the plate-solving threads: a run's index files
// are shared by its blind solves, which may run at once (each with a solver
// record of its own), and read an index's trees under the bundle's lock;
// every other object here belongs to one thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
// The trees of an index are read the first time a blind solve picks it;
// several blind solves may pick at once.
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

    // The indexes whose quad sizes overlap [quad_lo, quad_hi] arcseconds, in
    // bundle order, with their trees read; an index whose trees cannot be
    // read is left out. Only here are trees read, under the bundle's lock,
    // so an index handed out is never written again while the run lasts.
    std::vector<index_t*> Select(double quad_lo_arcsec, double quad_hi_arcsec) const;

  private:
    std::vector<index_t*> indexes_;
    mutable std::mutex read_mutex_;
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
    int crop_index;  // row of kAutoSolveCrops
    const BlindPassSpec& pass;
    const ScaleBand& band;
    double lo_arcsec_px;
    double hi_arcsec_px;
    PixRect rect;
    double size;
};

// Every blind solve of a run in the search order: passes in order, within a
// pass the bands in order (with a known field of view, a pass that keeps to
// the field of view's band skips the others; a band empty within the run's
// scale limits is skipped), within a band the crops of kAutoSolveCrops in
// order. The attempts refer to `passes` and `bands`, which must outlive them.
std::vector<CropAttempt> BuildSearchAttempts(const std::vector<BlindPassSpec>& passes,
                                             const std::vector<ScaleBand>& bands, bool fov_known,
                                             int width, int height);

// The order in which to start the attempts, as indices into them: pass by
// pass, as the search goes, since a later pass is only needed when every
// attempt of the earlier ones fails and its attempts are far dearer; within
// a pass first the bands that hold the initial guess's field of view, then
// the bands ever farther from it (by the ratio of fields), each band's crops
// in search order. Without a field of view (0 or less) the search order
// itself.
std::vector<std::size_t> GuessFirstOrder(const std::vector<CropAttempt>& attempts,
                                         double fov_horiz_deg);

struct CropSolveResult {
    bool solved = false;
    std::string failure;          // when not solved
    SolverRecord solver;          // when solved; owns the best match
    std::vector<PixPoint> field;  // the positions handed to the solver, in order
};

// Stops blind solves from any thread, at any time: a solve running when
// Stop is called ends within milliseconds, and one that starts afterwards
// ends at once. Stopping cannot be undone.
class SolveStop {
  public:
    void Stop();
    bool Stopped() const { return stopped_.load(); }

    // SolveCrop's side: the solver record that Stop reaches while it runs.
    class Watch {
      public:
        Watch(SolveStop* stop, solver_t* solver);  // stop may be null
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

      private:
        SolveStop* stop_;
    };

  private:
    static void Quit(solver_t* solver);

    std::mutex mutex_;  // guards running_
    solver_t* running_ = nullptr;
    std::atomic<bool> stopped_{false};
};

// The blind solve of one crop. `stop` (may be null) ends it early; the solve
// then counts as failed, and the log says it stopped.
CropSolveResult SolveCrop(const IndexBundle& bundle, const std::vector<ImageStarObs>& pool,
                          const CropAttempt& attempt, const PointingHint& hint, SolveStop* stop);

// The world coordinates of a solved crop: the match's SIP solution, or its
// TAN solution wrapped for a crop of the rectangle's size.
sip_t CropWcs(const MatchObj& match, const PixRect& rect);

// The pointing of the whole image from a solved crop, as a solution without
// distortion. `ctx` is the run's working context (no time), `time_unix` the
// run's time.
PlateCalibSolution CropBlindSolution(const MatchObj& match, const PixRect& rect, int width,
                                     int height, double time_unix, const ProjectionContext& ctx,
                                     double size, double best_logodds);
