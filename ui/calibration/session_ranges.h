// The ranges of the manual calibration page's inputs that a session file
// carries: the initial guess (horizontal field of view, azimuth and elevation
// of the image centre) and the catalogue filter (faintest magnitude, cone
// radius). One definition serves all three ends, so that every session the
// page exports imports again: the inputs keep each value inside its range
// (Keep), the export writes only values inside, and the import takes exactly
// what the export can write (Accepts). Angles are degrees, magnitudes V.
// Header only and pure; any thread.
#pragma once

#include <cmath>

#include "astrometry/angle_wrap.h"

struct InputRange {
    double lowest;
    double highest;
    // The lowest value lies outside: a field of view or a radius of 0 names
    // no part of the sky.
    bool above_lowest = false;
    // A turn, [lowest, highest): every finite value names one of its points,
    // the way an azimuth of -10 names 350.
    bool turn = false;

    bool Contains(double value) const {
        const bool low_ok = above_lowest ? value > lowest : value >= lowest;
        return low_ok && (turn ? value < highest : value <= highest);
    }

    // What the import takes: a value inside, or on a turn any finite value
    // (older files hold azimuths typed outside a turn).
    bool Accepts(double value) const { return Contains(value) || (turn && std::isfinite(value)); }

    // `value` brought inside: wrapped on a turn, otherwise cut to the nearer
    // end. `previous` (inside) stays when `value` names nothing: not a number,
    // infinite on a turn, or at or below an excluded lowest.
    double Keep(double value, double previous) const {
        if (std::isnan(value)) return previous;
        if (turn) {
            if (!std::isfinite(value)) return previous;
            return lowest + astro_detail::WrapTo(value - lowest, highest - lowest);
        }
        if (value > highest) return highest;
        if (above_lowest ? value <= lowest : value < lowest)
            return above_lowest ? previous : lowest;
        return value;
    }
};

// Initial guess, degrees: up to the whole circle of the horizon.
inline constexpr InputRange kGuessFovRangeDeg{0.0, 360.0, true, false};
inline constexpr InputRange kGuessAzimuthRangeDeg{0.0, 360.0, false, true};
inline constexpr InputRange kGuessElevationRangeDeg{-90.0, 90.0, false, false};
// Catalogue filter: magnitudes far beyond any star's either way; cone radii
// up to the whole sky, degrees.
inline constexpr InputRange kCatalogMagnitudeRange{-30.0, 30.0, false, false};
inline constexpr InputRange kCatalogRadiusRangeDeg{0.0, 180.0, true, false};
