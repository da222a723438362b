/*
 * Plans the blind search of one image and carries out single attempts of it. Bands of field of
 * view, passes with solver limits and the crop table are multiplied into a list of attempts in
 * search order, and a second list gives the order in which to start them. An attempt then takes
 * its stars from the shared pool, picks index files by the angular size of its quads, runs the
 * solver and hands back the solver record on success. The match in that record is afterwards
 * turned into a pointing for the centre of the whole image. Attempts on several threads share the
 * index bundle, whose loading is guarded by a mutex, and a stop object may end a running search
 * from another thread.
 */
#include "diduvu_blind_solve.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "angle_wrap.h"
#include "diduvu_astrometry.h"
#include "diduvu_projection.h"

using namespace astro_detail;

namespace {

constexpr double kLowestFovDeg = 0.5;
constexpr double kHighestFovDeg = 180.0;
constexpr std::size_t kFewestCropStars = 10;
constexpr int kSmallestCropPx = 32;

// ln(1e5) and ln(1e6).
constexpr double kLogOddsPrintTune = 11.512925464970229;
constexpr double kLogOddsKeep = 13.815510557964274;

// Arcseconds per pixel at which the image width spans the narrowest field allowed: a width of 1800
// px gives 0.5 * 3600 / 1800 = 1, and HighestScale gives 360.
double LowestScale(int width) {
    return kLowestFovDeg * kArcsecPerDeg / ScaleWidth(width);
}
double HighestScale(int width) {
    return kHighestFovDeg * kArcsecPerDeg / ScaleWidth(width);
}

// "crop 0.500000" followed by the text.
std::string CropFailure(double size, const char* text) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "crop %f", size);
    return std::string(buffer) + text;
}

// The solver asks this about a match that has passed the keep threshold; TRUE takes it as the
// solution and ends the search, so the first such match wins, not the best of several.
anbool AcceptEveryMatch(MatchObj*, void*) {
    return TRUE;
}

// The scale limits are in arcseconds per pixel. A limit of 0 for quads or matches means no limit
// to the solver, which the last pass of BuildBlindPasses relies on. With tweaking on, a match can
// carry a second-order SIP distortion, which CropWcs prefers.
void ConfigureSolver(solver_t* solver, const CropAttempt& a) {
    solver->pixel_xscale = 0.0;
    solver->funits_lower = a.lo_arcsec_px;
    solver->funits_upper = a.hi_arcsec_px;
    solver->verify_pix = 5.0;
    solver->logratio_toprint = kLogOddsPrintTune;
    solver->logratio_tokeep = kLogOddsKeep;
    solver->logratio_totune = kLogOddsPrintTune;
    solver->record_match_callback = AcceptEveryMatch;
    solver->userdata = nullptr;
    solver->distance_from_quad_bonus = TRUE;
    solver->verify_dedup = FALSE;
    solver->do_tweak = TRUE;
    solver->tweak_aborder = 2;
    solver->tweak_abporder = 2;
    solver->maxquads = a.pass.max_quads;
    solver->maxmatches = a.pass.max_matches;
}

// An index may be held with only its metadata read; all three parts must be present before the
// solver can search it.
bool TreesLoaded(const index_t* index) {
    return index->codekd != nullptr && index->quads != nullptr && index->starkd != nullptr;
}

// How far a field of view lies from a band, as the log of the ratio to its
// nearer end; 0 inside.
double BandDistance(const ScaleBand& band, double fov_deg) {
    // The log makes the distance one of ratio, not of degrees: for a band of 30 to 75, fields of
    // 15 and 150 are both ln 2 away. The field must be above 0, which GuessFirstOrder checks
    // first.
    if (fov_deg < band.fov_min_deg) return std::log(band.fov_min_deg / fov_deg);
    if (fov_deg > band.fov_max_deg) return std::log(fov_deg / band.fov_max_deg);
    return 0.0;
}

}  // namespace

// Loads trees on first need, under the lock because attempts on other threads share the same index
// records and two of them must not reload one at once. An index that fails to reload is left out
// and tried again at the next call. The pointers returned are the bundle's own records.
std::vector<index_t*> IndexBundle::Select(double quad_lo_arcsec, double quad_hi_arcsec) const {
    const std::lock_guard<std::mutex> lock(read_mutex_);
    std::vector<index_t*> chosen;
    for (index_t* index : indexes_) {
        if (!index_overlaps_scale_range(index, quad_lo_arcsec, quad_hi_arcsec)) continue;
        if (!TreesLoaded(index) && index_reload(index) != 0) continue;
        chosen.push_back(index);
    }
    return chosen;
}

void SolverRecordDeleter::operator()(solver_t* solver) const {
    solver_free(solver);
}

double ScaleWidth(int width) {
    return width >= 2 ? static_cast<double>(width) : 1.0;
}

// The band around a known field must come first, since BuildSearchAttempts takes band 0 to be that
// one. A field of 60 gives 33 to 96; 120 gives 66 to 178, capped from 192. The fixed bands overlap
// at their ends, so a field near a border is not lost between two.
std::vector<ScaleBand> BuildScaleBands(double fov_horiz_deg) {
    std::vector<ScaleBand> bands;
    if (fov_horiz_deg > 0.0) {
        bands.push_back({0.55 * fov_horiz_deg, std::min(178.0, 1.6 * fov_horiz_deg)});
    }
    bands.push_back({30.0, 75.0});
    bands.push_back({70.0, 135.0});
    bands.push_back({10.0, 32.0});
    return bands;
}

// Cheap passes come before the deep one: a solution found with few stars and tight limits spares
// the long search. The hinted pass is added only with a hint, and the same limits are then tried
// over the whole sky in case the hint is wrong.
std::vector<BlindPassSpec> BuildBlindPasses(bool has_hint) {
    std::vector<BlindPassSpec> passes;
    if (has_hint) passes.push_back({4000, 30000, 30, true, false});
    passes.push_back({4000, 30000, 30, false, false});
    passes.push_back({400000, 0, 60, false, true});
    return passes;
}

// Uses the width of the whole image, as a crop keeps its pixel scale. False means the clamped
// range is empty: a guess of 400 degrees gives a band from 220 to 178, and the caller skips it.
bool BandScaleRange(const ScaleBand& band, int width, double& lo_arcsec_px, double& hi_arcsec_px) {
    const double w = ScaleWidth(width);
    lo_arcsec_px = std::max(band.fov_min_deg * kArcsecPerDeg / w, LowestScale(width));
    hi_arcsec_px = std::min(band.fov_max_deg * kArcsecPerDeg / w, HighestScale(width));
    return lo_arcsec_px < hi_arcsec_px;
}

PixRect CropRectangle(const CropSpec& crop, int width, int height) {
    const double s = std::clamp(crop.size, 0.05, 1.0);
    const int w = std::max(kSmallestCropPx, static_cast<int>(std::round(s * width)));
    const int h = std::max(kSmallestCropPx, static_cast<int>(std::round(s * height)));
    // A rectangle that would cross the border is shifted inwards, not cut. With an extent of 1000
    // and a size of 500, a centre of 0.9 gives corner 650, which becomes 500.
    const auto place = [](double centre, int extent, int size) {
        int corner = static_cast<int>(std::round(extent * centre - 0.5 * size));
        if (corner <= 0) corner = 0;
        if (corner > extent - size) corner = extent - size;
        return corner;
    };
    return {place(crop.centre_x, width, w), place(crop.centre_y, height, h), w, h};
}

// The nesting is the priority of the results: pass first, then band, then crop. With a hint, a
// known field and no empty band, the eight crops give (4 + 4 + 1) * 8 = 72 attempts.
std::vector<CropAttempt> BuildSearchAttempts(const std::vector<BlindPassSpec>& passes,
                                             const std::vector<ScaleBand>& bands, bool fov_known,
                                             int width, int height) {
    std::vector<CropAttempt> attempts;
    for (std::size_t p = 0; p < passes.size(); ++p) {
        for (std::size_t b = 0; b < bands.size(); ++b) {
            // A pass limited to the guessed band still runs over all bands when no field is known,
            // because band 0 is then just the first fixed one.
            if (passes[p].fov_band_only && fov_known && b != 0) continue;
            double lo = 0.0;
            double hi = 0.0;
            if (!BandScaleRange(bands[b], width, lo, hi)) continue;
            for (std::size_t c = 0; c < kAutoSolveCrops.size(); ++c) {
                const CropSpec& crop = kAutoSolveCrops[c];
                attempts.push_back({static_cast<int>(p), static_cast<int>(b), static_cast<int>(c),
                                    passes[p], bands[b], lo, hi, CropRectangle(crop, width, height),
                                    crop.size});
            }
        }
    }
    return attempts;
}

// Returns positions in `attempts`, which itself stays in search order. For a field of 20 the bands
// 11 to 32 and 10 to 32 have distance 0, so the last fixed band starts before 30 to 75 and 70 to
// 135. The stable sort keeps search order among equals.
std::vector<std::size_t> GuessFirstOrder(const std::vector<CropAttempt>& attempts,
                                         double fov_horiz_deg) {
    std::vector<std::size_t> order(attempts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Written as a negation so that NaN, too, leaves the search order unchanged.
    if (!(fov_horiz_deg > 0.0)) return order;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const CropAttempt& x = attempts[a];
        const CropAttempt& y = attempts[b];
        if (x.pass_index != y.pass_index) return x.pass_index < y.pass_index;
        return BandDistance(x.band, fov_horiz_deg) < BandDistance(y.band, fov_horiz_deg);
    });
    return order;
}

PointingHint ResolvePointingHint(double jd, double lat_deg, double lon_deg, double az_deg,
                                 double el_deg) {
    PointingHint hint;
    // The value -1000 for no hint fails the elevation test here, as do directions at or below half
    // a degree. The return comes before `valid` is set.
    if (!std::isfinite(az_deg) || !std::isfinite(el_deg) || el_deg <= 0.5 || el_deg > 90.0) {
        return hint;
    }
    double ra = 0.0;
    double dec = 0.0;
    ApparentAltAzToTrueRaDec(jd, lat_deg * kDegToRad, lon_deg * kDegToRad, true, el_deg * kDegToRad,
                             az_deg * kDegToRad, ra, dec);
    hint.valid = true;
    hint.ra_deg = ra * kRadToDeg;
    hint.dec_deg = dec * kRadToDeg;
    spdlog::info("[AutoSolve] pointing hint az={:.1f} el={:.1f} -> RA={:.2f} Dec={:.2f}", az_deg,
                 el_deg, hint.ra_deg, hint.dec_deg);
    return hint;
}

std::vector<ImageStarObs> CropStars(const std::vector<ImageStarObs>& pool, const PixRect& rect) {
    std::vector<ImageStarObs> stars;
    for (const ImageStarObs& o : pool) {
        // The far edges are excluded, so a star exactly on the border between two adjoining crops
        // belongs to one of them. Positions stay in whole-image pixels.
        if (o.x >= rect.x && o.x < rect.x + rect.w && o.y >= rect.y && o.y < rect.y + rect.h) {
            stars.push_back(o);
        }
    }
    // Brightest first, because SolveCrop keeps only the leading stars up to the pass's limit.
    std::sort(stars.begin(), stars.end(),
              [](const ImageStarObs& a, const ImageStarObs& b) { return a.flux > b.flux; });
    return stars;
}

// The lock keeps the solver record alive during the store: a Watch must take the same lock to
// withdraw its pointer before the record can be freed.
void SolveStop::Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_.store(true);
    if (running_ != nullptr) Quit(running_);
}

void SolveStop::Quit(solver_t* solver) {
    // The solver reads its quit flag all the time as it searches, so a
    // store from here ends the search within milliseconds; its timer
    // callback, the other way in, comes round only every second or two.
    std::atomic_ref<anbool>(solver->quit_now).store(TRUE, std::memory_order_relaxed);
}

SolveStop::Watch::Watch(SolveStop* stop, solver_t* solver) : stop_(stop) {
    if (stop_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(stop_->mutex_);
    stop_->running_ = solver;
    // Catches a stop that came before this solver was registered; without it, that request would
    // reach no solver and the search would run to its limits.
    if (stop_->stopped_.load()) Quit(solver);
}

SolveStop::Watch::~Watch() {
    if (stop_ == nullptr) return;
    const std::lock_guard<std::mutex> lock(stop_->mutex_);
    stop_->running_ = nullptr;
}

CropSolveResult SolveCrop(const IndexBundle& bundle, const std::vector<ImageStarObs>& pool,
                          const CropAttempt& a, const PointingHint& hint, SolveStop* stop) {
    CropSolveResult result;
    const std::vector<ImageStarObs> stars = CropStars(pool, a.rect);
    if (stars.size() < kFewestCropStars) {
        result.failure = CropFailure(a.size, " 星池内星数不足");
        spdlog::warn("[AutoSolve] band {} crop {:.2f}: {} ({} stars in crop)", a.band_index, a.size,
                     result.failure, stars.size());
        return result;
    }

    SolverRecord solver(solver_new());
    ConfigureSolver(solver.get(), a);
    // The hint is used without looking at `valid`, so a hinted pass must be built only when there
    // is a hint. The search radius is the band's widest field, 75 degrees for the band of 30 to
    // 75.
    if (a.pass.use_hint)
        solver_set_radec(solver.get(), hint.ra_deg, hint.dec_deg, a.band.fov_max_deg);
    // Quads span from 12% of the shorter side to 72% of the diagonal: 90 to 900 px for a crop of
    // 1000 by 750.
    const double quad_min_px = 0.12 * std::min(a.rect.w, a.rect.h);
    const double quad_max_px = 0.72 * std::hypot(a.rect.w, a.rect.h);
    solver_set_quad_size_range(solver.get(), quad_min_px, quad_max_px);
    // The smallest quad at the finest scale and the largest at the coarsest bound the sizes on the
    // sky: 90 to 900 px at 100 to 300 arcseconds per pixel give 9000 to 270000 arcseconds.
    const std::vector<index_t*> chosen =
        bundle.Select(quad_min_px * a.lo_arcsec_px, quad_max_px * a.hi_arcsec_px);
    for (index_t* index : chosen) solver_add_index(solver.get(), index);
    const auto indexes = chosen.size();
    if (indexes == 0) {
        result.failure = "No indexes match crop scale range";
        return result;
    }

    const std::size_t n =
        std::min(static_cast<std::size_t>(std::max(0, a.pass.max_stars)), stars.size());
    starxy_t* field = starxy_new(static_cast<int>(n), FALSE, FALSE);
    result.field.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The solver works in crop pixels: x = 1300 in a crop starting at 1000 becomes 300.
        // `result.field` gets the same points in the same order, so an index into the solver's
        // field is valid there too.
        const PixPoint p{stars[i].x - a.rect.x, stars[i].y - a.rect.y};
        starxy_set(field, static_cast<int>(i), p.x, p.y);
        result.field.push_back(p);
    }
    solver_set_field(solver.get(), field);  // the solver record owns the field from here
    solver_set_field_bounds(solver.get(), 0.0, a.rect.w, 0.0, a.rect.h);

    spdlog::info(
        "[AutoSolve] pass {} band {} crop {:.2f}: blind solve with {} stars, {} indexes, "
        "scale=[{:.1f},{:.1f}]\"/px",
        a.pass_index, a.band_index, a.size, n, indexes, a.lo_arcsec_px, a.hi_arcsec_px);
    {
        // The block ends the watch before the record is moved or freed, so a later Stop cannot
        // reach it.
        const SolveStop::Watch watch(stop, solver.get());
        solver_run(solver.get());
    }

    if (!solver_did_solve(solver.get())) {
        result.failure = CropFailure(a.size, " blind solve failed");
        // A stopped search still returns a failure text; only the log differs. A match found
        // before the stop took effect counts as solved, since this branch is reached only without
        // one.
        if (stop != nullptr && stop->Stopped()) {
            spdlog::info("[AutoSolve] pass {} band {} crop {:.2f}: blind solve stopped",
                         a.pass_index, a.band_index, a.size);
            return result;
        }
        spdlog::warn(
            "[AutoSolve] pass {} band {} crop {:.2f}: blind solve failed (tries={}, matches={}, "
            "verified={})",
            a.pass_index, a.band_index, a.size, solver->numtries, solver->nummatches,
            solver->num_verified);
        return result;
    }
    result.solved = true;
    // The match is held by the solver record, so the record goes along for the caller to read it.
    result.solver = std::move(solver);
    return result;
}

sip_t CropWcs(const MatchObj& match, const PixRect& rect) {
    sip_t wcs;
    std::memset(&wcs, 0, sizeof wcs);
    if (match.sip != nullptr) return *match.sip;
    sip_wrap_tan(&match.wcstan, &wcs);
    // Set after the wrap, which overwrites the whole of `wcstan`.
    wcs.wcstan.imagew = rect.w;
    wcs.wcstan.imageh = rect.h;
    return wcs;
}

PlateCalibSolution CropBlindSolution(const MatchObj& match, const PixRect& rect, int width,
                                     int height, double time_unix, const ProjectionContext& ctx,
                                     double size, double best_logodds) {
    const sip_t wcs = CropWcs(match, rect);
    // The centre of the whole image in crop pixels, which may lie outside the crop. For an image
    // 4000 wide and a crop starting at x = 2500 it is -500, and the crop's WCS is extrapolated to
    // that point, so the pointing describes the full frame.
    const double centre_x = width * 0.5 - rect.x;
    const double centre_y = height * 0.5 - rect.y;
    double ra_deg = 0.0;
    double dec_deg = 0.0;
    sip_pixelxy2radec(&wcs, centre_x, centre_y, &ra_deg, &dec_deg);
    const double scale = sip_pixel_scale(&wcs);
    const double orientation = sip_get_orientation(&wcs);

    PlateCalibSolution blind;
    PlatePointingModel& p = blind.pointing;
    p = PlatePointingModel{};
    p.ra0_rad = ra_deg * kDegToRad;
    p.dec0_rad = dec_deg * kDegToRad;
    p.roll_rad = orientation * kDegToRad;
    // The WCS yields one mean scale, in arcseconds per pixel, so both axes start out equal.
    p.scale_x = scale;
    p.scale_y = scale;
    p.ref_time_unix = time_unix;
    NormalizePointingModel(p, &ctx, centre_x, centre_y, nullptr);
    spdlog::info(
        "[AutoSolve] crop {:.2f}: solved RA={:.4f} Dec={:.4f} scale={:.3f}\"/px orient={:.2f} "
        "logodds={:.1f}",
        size, ra_deg, dec_deg, scale, orientation, best_logodds);
    return blind;
}
