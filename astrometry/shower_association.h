#pragma once

// Single-station shower association: is a meteor's sky track consistent with
// a shower of the built-in table at the event's solar longitude? A shower
// fits when its radiant, drifted to the event's solar longitude and moved to
// the apparent position at the station (zenith attraction), lies near the
// meteor's great circle and behind its start, and the heights that the
// shower's speed and the meteor's duration imply fall in the band expected for
// that speed. Of the showers that fit, the lowest score wins; none makes the
// meteor sporadic. Pure functions, safe on any thread, no allocation.

#include <cstdint>
#include <span>

#include "config/config.h"
#include "detector/meteor.h"
#include "shower_catalog_builtin.h"

struct ShowerAssociationResult {
    std::int32_t state = tw::ShowerStateUnknown;  // a tw::ShowerState
    std::int32_t iauNo = -1;                      // -1 when no shower
    const char* code = "";                        // static text: the shower's code, "SPO" or ""
    double score = 0.0;                           // degrees; 0 when no shower
    double sol = 0.0;         // solar longitude of the event, degrees in [0, 360)
    double radiantSep = 0.0;  // degrees from the meteor's great circle
    double radiantRa = 0.0;   // apparent radiant at the site and time, radians
    double radiantDec = 0.0;
};

// Reads the meteor's begin and end RA/Dec (radians), eventTime and duration,
// and the station's longitude, latitude and altitude. maxRadiantSepDeg is the
// largest accepted distance of a radiant from the great circle, heightWeight
// the degrees of score per kilometre of height mismatch.
ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg,
                                              double heightWeight);

// The same against another table; its order decides ties.
ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg,
                                              double heightWeight,
                                              std::span<const ShowerRecord> showers);
