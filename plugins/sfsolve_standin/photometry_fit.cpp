#include "photometry_fit.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "astrometry/diduvu_projection.h"
#include "standin_failure.h"

namespace tarnwatch::plugin {
namespace {

constexpr int kMinStars = 5;
// Below this many stars the offset is not fitted.
constexpr int kMinStarsForOffset = 8;
// Below this many stars k is kept as given. Vignetting shows only as a
// second-order fall-off with radius, so k needs more stars than the zero
// point: with twenty stars spread over the frame and 0.1 mag of scatter, the
// fall-off at the farthest star is known to better than 0.1 mag.
constexpr int kMinStarsForVignetting = 20;
// The largest r k allowed at the farthest usable star, in radians: cos^4 of
// it is 0.017 (4.4 mag of fall-off), more than an 8-bit frame can show, and
// cos stays clear of zero somewhat beyond that star as well.
constexpr double kMaxVignettingAngle = 1.2;
// k is searched on a grid over its range, then refined between the best grid
// point's neighbours down to this fraction of the range.
constexpr int kVignettingGridSteps = 48;
constexpr double kVignettingTolerance = 1e-9;
constexpr double kSaturatedPeak = 255.0;
constexpr int kClipRounds = 5;
constexpr double kClipSigmas = 3.0;
// Clipping never cuts closer than this, in magnitudes; the first cut, about
// a zero point without the offset, is wider.
constexpr double kMinClipMag = 0.05;
constexpr double kFirstClipMag = 0.5;

struct StarSample {
    double flux;        // measured
    double brightness;  // 10^(-0.4 mag)
    double radius;      // from the image centre
    double mag;
    bool saturated;
};

// cos^4(r k), as CorrectVignetting bounds it.
double Vignetting(double radius, double k) {
    return 1.0 / CorrectVignetting(1.0, radius, k);
}

// Flux per unit of A.
double UnitFlux(const StarSample& s, double k) {
    return s.brightness * Vignetting(s.radius, k);
}

struct FluxLaw {
    double vignetting = 0.0;  // k
    double scale = 0.0;       // A
    double offset = 0.0;      // flux measured for a star of no light

    bool operator==(const FluxLaw&) const = default;
};

using Stars = std::vector<const StarSample*>;

double Median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

FluxLaw MedianRatio(const Stars& kept, double k) {
    std::vector<double> ratios;
    ratios.reserve(kept.size());
    for (const StarSample* s : kept) ratios.push_back(s->flux / UnitFlux(*s, k));
    return {k, Median(std::move(ratios)), 0.0};
}

FluxLaw FitFluxLaw(const Stars& kept, double k) {
    const double n = static_cast<double>(kept.size());
    if (kept.size() >= static_cast<std::size_t>(kMinStarsForOffset)) {
        double se = 0.0, sf = 0.0, see = 0.0, sef = 0.0;
        for (const StarSample* s : kept) {
            const double expected = UnitFlux(*s, k);
            se += expected;
            sf += s->flux;
            see += expected * expected;
            sef += expected * s->flux;
        }
        const double determinant = n * see - se * se;
        if (determinant > 0.0) {
            const double scale = (n * sef - se * sf) / determinant;
            if (scale > 0.0) return {k, scale, (sf - scale * se) / n};
        }
    }
    // Too few stars, or too little spread in brightness, for an offset.
    return MedianRatio(kept, k);
}

// Magnitude difference between the measured and the modelled flux; infinite
// when the measured flux does not exceed the offset.
double MagnitudeResidual(const StarSample& s, const FluxLaw& law) {
    const double signal = s.flux - law.offset;
    if (!(signal > 0.0)) return std::numeric_limits<double>::infinity();
    return 2.5 * std::log10(signal / (law.scale * UnitFlux(s, law.vignetting)));
}

// The measured flux's departure from the modelled one, relative to the
// modelled starlight: about a magnitude residual where that is small, and
// finite for every star.
double RelativeResidual(const StarSample& s, const FluxLaw& law) {
    const double modelled = law.scale * UnitFlux(s, law.vignetting);
    return (s.flux - law.offset - modelled) / modelled;
}

// The k in [0, max_k] of the smallest cost: the best point of a grid, then a
// golden-section search between its neighbours, which must do better than
// that point to replace it (a flat cost leaves k = 0 exactly).
double MinimiseOverVignetting(double max_k, const std::function<double(double)>& cost) {
    const double step = max_k / kVignettingGridSteps;
    int best = 0;
    double best_cost = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= kVignettingGridSteps; ++i) {
        const double c = cost(i * step);
        if (c < best_cost) {
            best = i;
            best_cost = c;
        }
    }
    const double golden = (std::sqrt(5.0) - 1.0) / 2.0;
    double low = std::max(0, best - 1) * step;
    double high = std::min(kVignettingGridSteps, best + 1) * step;
    double inner_low = high - golden * (high - low);
    double inner_high = low + golden * (high - low);
    double cost_low = cost(inner_low);
    double cost_high = cost(inner_high);
    while (high - low > kVignettingTolerance * max_k) {
        if (cost_low <= cost_high) {
            high = inner_high;
            inner_high = inner_low;
            cost_high = cost_low;
            inner_low = high - golden * (high - low);
            cost_low = cost(inner_low);
        } else {
            low = inner_low;
            inner_low = inner_high;
            cost_low = cost_high;
            inner_high = low + golden * (high - low);
            cost_high = cost(inner_high);
        }
    }
    const double refined = cost_low <= cost_high ? inner_low : inner_high;
    return std::min(cost_low, cost_high) < best_cost ? refined : best * step;
}

// A first k that wrong pairs cannot drag: the least median magnitude
// residual about the median flux ratio.
double RobustVignetting(const Stars& kept, double max_k) {
    return MinimiseOverVignetting(max_k, [&](double k) {
        const FluxLaw law = MedianRatio(kept, k);
        std::vector<double> deviations;
        deviations.reserve(kept.size());
        for (const StarSample* s : kept)
            deviations.push_back(std::fabs(MagnitudeResidual(*s, law)));
        return Median(std::move(deviations));
    });
}

// The k whose flux law, with A and the offset fitted at it, leaves the
// smallest sum of squared relative residuals over the kept stars.
double LeastSquaresVignetting(const Stars& kept, double max_k) {
    return MinimiseOverVignetting(max_k, [&](double k) {
        const FluxLaw law = FitFluxLaw(kept, k);
        double sum = 0.0;
        for (const StarSample* s : kept) {
            const double residual = RelativeResidual(*s, law);
            sum += residual * residual;
        }
        return sum;
    });
}

}  // namespace

ZeroPointFit FitZeroPoint(const SolverCall& call, double vignetting) {
    std::vector<StarSample> samples;
    samples.reserve(call.matches.size());
    double max_radius = 0.0;
    for (const ResolvedMatch& m : call.matches) {
        const double flux = m.observation->flux;
        if (!(m.star->mag < 90.0f) || !(flux > 0.0) || !std::isfinite(flux)) continue;
        const double r = std::hypot(m.observation->x - call.cx, m.observation->y - call.cy);
        max_radius = std::max(max_radius, r);
        samples.push_back({flux, std::pow(10.0, -0.4 * m.star->mag), r, m.star->mag,
                           m.observation->peak >= kSaturatedPeak});
    }
    if (samples.size() < static_cast<std::size_t>(kMinStars)) {
        throw StandinFailure(PLUGIN_STATUS_FAILURE,
                             "photometry needs at least 5 matched stars with a catalogue "
                             "magnitude and a positive flux");
    }
    const auto unsaturated = std::count_if(samples.begin(), samples.end(),
                                           [](const StarSample& s) { return !s.saturated; });
    const bool skip_saturated = unsaturated >= kMinStars;
    Stars kept;
    for (const StarSample& s : samples) {
        if (!skip_saturated || !s.saturated) kept.push_back(&s);
    }
    const bool fit_vignetting =
        kept.size() >= static_cast<std::size_t>(kMinStarsForVignetting) && max_radius > 0.0;
    const double max_k = kMaxVignettingAngle / max_radius;

    // A first fit from the median flux ratio, which wrong pairs cannot drag,
    // sets aside the gross outliers before k and the offset are fitted.
    FluxLaw fit = MedianRatio(kept, fit_vignetting ? RobustVignetting(kept, max_k) : vignetting);
    double min_clip = kFirstClipMag;
    for (int round = 0; round < kClipRounds; ++round) {
        std::vector<double> deviations;
        deviations.reserve(kept.size());
        for (const StarSample* s : kept)
            deviations.push_back(std::fabs(MagnitudeResidual(*s, fit)));
        const double limit = std::max(min_clip, kClipSigmas * 1.4826 * Median(deviations));
        Stars inliers;
        for (const StarSample* s : kept) {
            if (std::fabs(MagnitudeResidual(*s, fit)) <= limit) inliers.push_back(s);
        }
        if (inliers.size() >= static_cast<std::size_t>(kMinStars)) kept = std::move(inliers);
        const double k = fit_vignetting ? LeastSquaresVignetting(kept, max_k) : vignetting;
        const FluxLaw refit = FitFluxLaw(kept, k);
        const bool settled = refit == fit;
        fit = refit;
        min_clip = kMinClipMag;
        if (settled) break;
    }

    ZeroPointFit result;
    result.mag_lev = 2.5 * std::log10(fit.scale);
    result.vignetting = fit.vignetting;
    result.used = static_cast<int>(kept.size());
    double sum = 0.0, sum_sq = 0.0;
    int count = 0;
    for (const StarSample* s : kept) {
        const double signal = s->flux - fit.offset;
        if (!(signal > 0.0)) continue;
        const double zero_point =
            s->mag + 2.5 * std::log10(signal / Vignetting(s->radius, fit.vignetting));
        sum += zero_point;
        sum_sq += zero_point * zero_point;
        ++count;
    }
    if (count > 1) {
        const double mean = sum / count;
        result.mag_lev_stddev =
            std::sqrt(std::max(0.0, (sum_sq - count * mean * mean) / (count - 1)));
    }
    return result;
}

}  // namespace tarnwatch::plugin
