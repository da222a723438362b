/*
 * Checks the raw arrays of one solver call and joins each match to the observation and the
 * catalogue star it names. ResolveCall tests the arrays, the projection and the centre before it
 * builds the id indexes, so these never walk a null array or a negative count. The joined matches
 * hold pointers into the caller's arrays, which must therefore stay in place as long as the
 * SolverCall is used. The first broken rule ends the call with a StandinFailure, without a partial
 * result.
 */
#include "standin_inputs.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "standin_failure.h"

namespace tarnwatch::plugin {

// A null array with a count of zero passes, so an empty list needs no storage. `what` is worked
// into the text, as in "negative match count".
void RequireArray(const void* array, std::int32_t count, const char* what) {
    if (count < 0) {
        throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                             std::string("negative ") + what + " count");
    }
    if (count > 0 && !array) {
        throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                             std::string("null ") + what + " array with a positive count");
    }
}

namespace {

// Position of each id in its array; the first of duplicate ids wins.
template <typename Record>
std::unordered_map<std::int32_t, const Record*> IndexById(const Record* records,
                                                          std::int32_t count) {
    std::unordered_map<std::int32_t, const Record*> index;
    // Relies on RequireArray having run: a negative count would turn into a huge size here.
    index.reserve(static_cast<std::size_t>(count));
    // emplace leaves an existing key alone; assigning through operator[] would let the last
    // duplicate win.
    for (std::int32_t i = 0; i < count; ++i) index.emplace(records[i].id, &records[i]);
    return index;
}

}  // namespace

SolverCall ResolveCall(const SfsolveStarObs* observations, std::int32_t observation_count,
                       const SfsolveCatalogStar* catalog, std::int32_t catalog_count,
                       const SfsolveMatch* matches, std::int32_t match_count, double cx, double cy,
                       const SfsolveProjection* projection) {
    RequireArray(observations, observation_count, "observation");
    RequireArray(catalog, catalog_count, "catalogue");
    RequireArray(matches, match_count, "match");
    if (!projection) throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS, "null projection");
    // Any finite centre passes, zero and negative ones included; SolveDistortion adds a stricter
    // test of its own.
    if (!std::isfinite(cx) || !std::isfinite(cy)) {
        throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS, "image centre is not finite");
    }

    SolverCall call;
    call.ctx = {projection->lat_rad, projection->lon_rad, projection->jd,
                projection->refraction != 0};
    call.cx = cx;
    call.cy = cy;
    const auto observation_by_id = IndexById(observations, observation_count);
    const auto star_by_id = IndexById(catalog, catalog_count);
    call.matches.reserve(static_cast<std::size_t>(match_count));
    // Entry k of the result belongs to match k of the input. Nothing is merged, so an observation
    // named by two matches appears twice.
    for (std::int32_t k = 0; k < match_count; ++k) {
        const SfsolveMatch& m = matches[k];
        const auto observation = observation_by_id.find(m.obs_id);
        if (observation == observation_by_id.end()) {
            throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                                 "match names unknown observation id " + std::to_string(m.obs_id));
        }
        const auto star = star_by_id.find(m.cat_id);
        if (star == star_by_id.end()) {
            throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                                 "match names unknown catalogue id " + std::to_string(m.cat_id));
        }
        call.matches.push_back({observation->second, star->second, m.weight});
    }
    return call;
}

}  // namespace tarnwatch::plugin
