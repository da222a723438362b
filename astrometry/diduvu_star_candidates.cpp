/*
 * Filters detector peaks through a chain of tests, measuring each one by the callback, and returns
 * the survivors sorted. The cheap border test runs before the measurement, and the tests on
 * measured values follow it. Since each candidate is compared with the stars already kept, the
 * order of the input decides which of two close stars survives.
 */
#include "diduvu_star_candidates.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

bool InsideBorder(double x, double y, double width, double height, double border) {
    // Pixel centres run from 0 to width - 1, so a width of 100 with a border of 10 accepts x from
    // 10 to 89.
    return x >= border && x <= width - 1.0 - border && y >= border && y <= height - 1.0 - border;
}

bool NearKeptStar(const std::vector<ImageStarObs>& stars, const ImageStarObs& candidate) {
    return std::any_of(stars.begin(), stars.end(), [&](const ImageStarObs& s) {
        const double dx = s.x - candidate.x;
        const double dy = s.y - candidate.y;
        return dx * dx + dy * dy <= 4.0;
    });
}

}  // namespace

std::vector<ImageStarObs> AcceptStarCandidates(const std::vector<StarCandidate>& candidates,
                                               int width, int height,
                                               const StarExtractionOptions& options,
                                               const StarMeasurement& measure) {
    const double w = width;
    const double h = height;
    const double border = options.border_px;
    // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const auto max_stars = static_cast<std::size_t>(std::max(0, options.max_stars));
    std::vector<ImageStarObs> stars;
    stars.reserve(std::min(max_stars, candidates.size()));
    std::int32_t next_id = 1;
    for (const StarCandidate& candidate : candidates) {
        if (stars.size() >= max_stars) break;
        if (!InsideBorder(candidate.x, candidate.y, w, h, border)) continue;
        ImageStarObs star;
        if (!measure(candidate.x, candidate.y, star)) continue;
        if (options.min_snr > star.snr) continue;
        // Tested again because the measurement can move the position into the margin.
        if (!InsideBorder(star.x, star.y, w, h, border)) continue;
        if (NearKeptStar(stars, star)) continue;
        // Taken only after every test has passed, so the ids have no gaps.
        star.id = next_id++;
        // RefineStarCentroid marks what it measures as manual, so the flag is reset here.
        star.manual = false;
        stars.push_back(star);
    }
    std::sort(stars.begin(), stars.end(), [](const ImageStarObs& a, const ImageStarObs& b) {
        return a.snr > b.snr || (a.snr == b.snr && a.flux > b.flux);
    });
    return stars;
}
