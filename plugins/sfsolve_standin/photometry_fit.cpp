#include "photometry_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "astrometry/DidUvuProjection.h"
#include "standin_failure.h"

namespace tarnwatch::plugin {
namespace {

constexpr int kMinStars = 5;
// Below this many stars the offset is not fitted.
constexpr int kMinStarsForOffset = 8;
constexpr double kSaturatedPeak = 255.0;
constexpr int kClipRounds = 5;
constexpr double kClipSigmas = 3.0;
// Clipping never cuts closer than this, in magnitudes; the first cut, about
// a zero point without the offset, is wider.
constexpr double kMinClipMag = 0.05;
constexpr double kFirstClipMag = 0.5;

struct StarSample {
    double flux;        // measured
    double expected;    // 10^(-0.4 mag) cos^4(r k): flux per unit of A
    double vignetting;  // cos^4(r k), as CorrectVignetting bounds it
    double mag;
    bool saturated;
};

struct LinearFit {
    double scale = 0.0;   // A
    double offset = 0.0;  // flux measured for a star of no light
};

double Median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

LinearFit MedianRatio(const std::vector<const StarSample*>& kept) {
    std::vector<double> ratios;
    ratios.reserve(kept.size());
    for (const StarSample* s : kept) ratios.push_back(s->flux / s->expected);
    return {Median(std::move(ratios)), 0.0};
}

LinearFit FitFluxLaw(const std::vector<const StarSample*>& kept) {
    const double n = static_cast<double>(kept.size());
    if (kept.size() >= static_cast<std::size_t>(kMinStarsForOffset)) {
        double se = 0.0, sf = 0.0, see = 0.0, sef = 0.0;
        for (const StarSample* s : kept) {
            se += s->expected;
            sf += s->flux;
            see += s->expected * s->expected;
            sef += s->expected * s->flux;
        }
        const double determinant = n * see - se * se;
        if (determinant > 0.0) {
            const double scale = (n * sef - se * sf) / determinant;
            if (scale > 0.0) return {scale, (sf - scale * se) / n};
        }
    }
    // Too few stars, or too little spread in brightness, for an offset.
    return MedianRatio(kept);
}

// Magnitude difference between the measured and the modelled flux; infinite
// when the measured flux does not exceed the offset.
double MagnitudeResidual(const StarSample& s, const LinearFit& fit) {
    const double signal = s.flux - fit.offset;
    if (!(signal > 0.0)) return std::numeric_limits<double>::infinity();
    return 2.5 * std::log10(signal / (fit.scale * s.expected));
}

}  // namespace

ZeroPointFit FitZeroPoint(const SolverCall& call, double vignetting) {
    std::vector<StarSample> samples;
    samples.reserve(call.matches.size());
    for (const ResolvedMatch& m : call.matches) {
        const double flux = m.observation->flux;
        if (!(m.star->mag < 90.0f) || !(flux > 0.0) || !std::isfinite(flux)) continue;
        const double r = std::hypot(m.observation->x - call.cx, m.observation->y - call.cy);
        // CorrectVignetting divides by the bounded cos^4 law.
        const double v = 1.0 / CorrectVignetting(1.0, r, vignetting);
        samples.push_back({flux, std::pow(10.0, -0.4 * m.star->mag) * v, v, m.star->mag,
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
    std::vector<const StarSample*> kept;
    for (const StarSample& s : samples) {
        if (!skip_saturated || !s.saturated) kept.push_back(&s);
    }

    // A first zero point from the median flux ratio, which wrong pairs cannot
    // drag, sets aside the gross outliers before the offset is fitted.
    LinearFit fit = MedianRatio(kept);
    double min_clip = kFirstClipMag;
    for (int round = 0; round < kClipRounds; ++round) {
        std::vector<double> deviations;
        deviations.reserve(kept.size());
        for (const StarSample* s : kept)
            deviations.push_back(std::fabs(MagnitudeResidual(*s, fit)));
        const double limit = std::max(min_clip, kClipSigmas * 1.4826 * Median(deviations));
        std::vector<const StarSample*> inliers;
        for (const StarSample* s : kept) {
            if (std::fabs(MagnitudeResidual(*s, fit)) <= limit) inliers.push_back(s);
        }
        if (inliers.size() >= static_cast<std::size_t>(kMinStars)) kept = std::move(inliers);
        const LinearFit refit = FitFluxLaw(kept);
        const bool settled = refit.scale == fit.scale && refit.offset == fit.offset;
        fit = refit;
        min_clip = kMinClipMag;
        if (settled) break;
    }

    ZeroPointFit result;
    result.mag_lev = 2.5 * std::log10(fit.scale);
    result.used = static_cast<int>(kept.size());
    double sum = 0.0, sum_sq = 0.0;
    int count = 0;
    for (const StarSample* s : kept) {
        const double signal = s->flux - fit.offset;
        if (!(signal > 0.0)) continue;
        const double zero_point = s->mag + 2.5 * std::log10(signal / s->vignetting);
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
