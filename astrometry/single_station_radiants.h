#pragma once

// The data of a single-station radiant plot: each stored meteor track as an
// arc of its great circle, for shower members the backward extension towards
// the radiant, one marker per shower with a circle around its radiant, and
// the counts and time range covered. Positions are in a sinusoidal
// (equal-area) projection of the equatorial sphere centred on RA 0 and cut at
// RA 12h; a curve crossing the cut is split into separate segments. Draws
// nothing; pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/meteor_rows.h"

struct SingleStationRadiantOptions {
    double latitudeDeg = 0.0;   // station, degrees north
    double longitudeDeg = 0.0;  // station, degrees east
    double markerRadiusDeg = 0.0;
};

// A plot position in radians: (lambda cos dec, dec) with lambda in [-pi, pi),
// 0 at RA 0 and decreasing as RA grows.
struct EquatorialPlotPoint {
    double x = 0.0;
    double y = 0.0;
};

// Segments to be joined in order; each holds at least two points.
using EquatorialPlotCurve = std::vector<std::vector<EquatorialPlotPoint>>;

struct SingleStationRadiantTrack {
    double eventTime = 0.0;
    std::int32_t trackClass = tw::ShowerStateUnknown;  // a tw::ShowerState
    std::int32_t iauNo = -1;
    std::string code;
    EquatorialPlotCurve trail;           // start to end
    EquatorialPlotCurve backProjection;  // start backwards to the point nearest the radiant
    EquatorialPlotPoint backProjectionEnd;
    bool hasBackProjectionEnd = false;
};

struct SingleStationShowerMarker {
    std::int32_t iauNo = -1;
    std::string code;
    double radiantRa = 0.0;  // radians
    double radiantDec = 0.0;
    EquatorialPlotPoint radiantPoint;
    EquatorialPlotCurve radiusCircle;
};

struct SingleStationRadiantPlot {
    std::vector<SingleStationRadiantTrack> tracks;   // input order
    std::vector<SingleStationShowerMarker> markers;  // by IAU number, then code
    std::size_t skippedCount = 0;
    double firstEventTime = 0.0;  // 0 without tracks
    double lastEventTime = 0.0;
    double firstSol = 0.0;  // degrees, at firstEventTime
    double lastSol = 0.0;
};

// A shower's marker stands at the radiant recorded with the member whose
// radiant was highest above the horizon at its own time (earlier row on a
// tie).
SingleStationRadiantPlot BuildSingleStationRadiantPlot(
    const std::vector<RadiantTrackRecord>& records, const SingleStationRadiantOptions& options);

// The record's group: a shower member only with a shower code, sporadic, or
// unknown for anything else (a tw::ShowerState).
int ClassifyRadiantTrack(const RadiantTrackRecord& record);

// Shower members are always visible; sporadic and unknown tracks follow the
// switches.
bool IsSingleStationRadiantTrackVisible(const SingleStationRadiantTrack& track, bool showSporadic,
                                        bool showUnknown);

EquatorialPlotPoint ProjectEquatorialSinusoidal(double ra, double dec);
