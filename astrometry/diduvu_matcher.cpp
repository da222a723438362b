/*
 * Scores each pair of a measured star and a predicted catalogue star that lie close enough, and
 * keeps the pairs that are the best choice from both sides. That search works on list positions
 * and reads ids only to leave out stars already matched. The other functions make or remove stored
 * matches by id, or look up the catalogue stars near a sky position.
 */
#include "diduvu_matcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "diduvu_astrometry.h"

namespace {

// An infinite score means no pair yet: any finite score replaces it, and a NaN never does.
struct BestPair {
    double score = std::numeric_limits<double>::infinity();
    CandidateMatch pair{};
};

// The caller must ensure max_dist is above zero. At 5 px of 10, radius_norm 0.5, snr 20 and
// magnitude 4, the score is 0.5 + 0.04 - 0.2 - 0.09 = 0.25. The two bonuses reach 0.38 together,
// so a clear, bright pair can beat a closer one, and scores can be negative.
double PairScore(double distance, double max_dist, double radius_norm, const ImageStarObs& o,
                 const CatalogStar& star) {
    const double signal = std::clamp(o.snr / 20.0, 0.0, 1.0);
    // Magnitudes of 90 and more (made-up stars) earn no brightness bonus.
    const double brightness =
        star.mag < 90.0f ? std::clamp((8.0 - star.mag) * 0.125, 0.0, 1.0) : 0.0;
    return distance / max_dist + 0.08 * radius_norm - 0.2 * signal - 0.18 * brightness;
}

}  // namespace

StarMatch MakeMatch(int obs_id, int cat_id, double weight) {
    return StarMatch{obs_id, cat_id, weight, 0.0, 0.0};
}

void RemoveMatchesByObs(std::vector<StarMatch>& matches, int obs_id) {
    // Removes every match with this id and keeps the order of the rest. Residuals held in match
    // order no longer fit afterwards.
    std::erase_if(matches, [obs_id](const StarMatch& m) { return m.obs_id == obs_id; });
}

void RemoveMatchesByCat(std::vector<StarMatch>& matches, int cat_id) {
    std::erase_if(matches, [cat_id](const StarMatch& m) { return m.cat_id == cat_id; });
}

std::vector<int> FindCandidates(const std::vector<CatalogStar>& catalog, double ra, double dec,
                                double radius, std::size_t max_count) {
    std::vector<std::pair<double, int>> near;
    near.reserve(catalog.size());
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const double separation = AngularSep(catalog[i].ra_rad, catalog[i].dec_rad, ra, dec);
        // A NaN separation fails the test.
        if (separation <= radius) near.emplace_back(separation, static_cast<int>(i));
    }
    // Sorted before the cut, so max_count keeps the nearest stars and not the first ones found.
    std::sort(near.begin(), near.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<int> positions;
    positions.reserve(std::min(max_count, near.size()));
    for (std::size_t i = 0; i < near.size() && i < max_count; ++i) {
        positions.push_back(near[i].second);
    }
    return positions;
}

std::vector<CandidateMatch> BuildUniqueMatches(const std::vector<ImageStarObs>& obs,
                                               const std::vector<CatalogStar>& catalog,
                                               const std::vector<PredictedCatalogStar>& predicted,
                                               const std::vector<StarMatch>& existing,
                                               double radius_norm_min, double radius_norm_max,
                                               double max_dist_px, std::size_t max_count) {
    // Written as a negated comparison so that a NaN distance limit is refused too.
    if (!(max_dist_px > 0.0) || obs.empty() || catalog.empty() || predicted.empty()) return {};

    std::unordered_set<int> taken_obs;
    std::unordered_set<int> taken_cat;
    for (const StarMatch& m : existing) {
        taken_obs.insert(m.obs_id);
        taken_cat.insert(m.cat_id);
    }

    std::vector<BestPair> best_of_obs(obs.size());
    std::vector<BestPair> best_of_cat(catalog.size());
    for (const PredictedCatalogStar& p : predicted) {
        if (p.cat_index < 0 || static_cast<std::size_t>(p.cat_index) >= catalog.size()) continue;
        // The upper bound is left out so that adjoining rings never share a star.
        if (p.radius_norm < radius_norm_min || p.radius_norm >= radius_norm_max) continue;
        const CatalogStar& star = catalog[static_cast<std::size_t>(p.cat_index)];
        if (taken_cat.count(star.id) != 0) continue;
        BestPair& cat_best = best_of_cat[static_cast<std::size_t>(p.cat_index)];
        for (std::size_t i = 0; i < obs.size(); ++i) {
            const ImageStarObs& o = obs[i];
            if (taken_obs.count(o.id) != 0) continue;
            const double distance = std::hypot(o.x - p.x, o.y - p.y);
            // A NaN distance gets past this test, but its NaN score then fails both comparisons
            // below. On equal scores the pair found first stays.
            if (distance > max_dist_px) continue;
            const double score = PairScore(distance, max_dist_px, p.radius_norm, o, star);
            const CandidateMatch pair{static_cast<std::int32_t>(i), p.cat_index, distance, score};
            if (score < best_of_obs[i].score) best_of_obs[i] = {score, pair};
            if (score < cat_best.score) cat_best = {score, pair};
        }
    }

    std::vector<CandidateMatch> pairs;
    pairs.reserve(std::min(obs.size(), catalog.size()));
    for (std::size_t i = 0; i < obs.size(); ++i) {
        const BestPair& best = best_of_obs[i];
        if (!std::isfinite(best.score)) continue;
        // Both sides must agree, which keeps any star from being used twice. If two observations
        // both prefer one star with scores 0.1 and 0.2, the second goes unpaired; it is not given
        // its next best star.
        const BestPair& cat_best = best_of_cat[static_cast<std::size_t>(best.pair.cat_index)];
        if (std::isfinite(cat_best.score) && cat_best.pair.obs_index == best.pair.obs_index) {
            pairs.push_back(best.pair);
        }
    }
    std::sort(pairs.begin(), pairs.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        return a.score < b.score || (a.score == b.score && a.distance_px < b.distance_px);
    });
    // The list is sorted by now, so the cut drops the worst pairs.
    if (pairs.size() > max_count) pairs.resize(max_count);
    return pairs;
}
