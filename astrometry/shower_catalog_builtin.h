#pragma once

// The built-in table of meteor showers that single-station meteors are
// associated with: per shower its activity window and the geocentric radiant
// and speed at the maximum, with their daily drift. The table is constant and
// shared by every thread; its row order decides ties.

#include <cstddef>
#include <cstdint>

struct ShowerRecord {
    std::int32_t iauNo;  // number in the IAU meteor-shower list
    const char* code;    // three-letter IAU code
    const char* name;    // English name
    // Solar longitude, degrees, of the start, maximum and end of activity;
    // begin and end are NaN where the activity period is not known, and such
    // a row is never active.
    double solBegin;
    double solPeak;
    double solEnd;
    double raPeak;   // geocentric radiant at the maximum, degrees
    double dRa;      // degrees of right ascension per degree of solar longitude
    double decPeak;  // degrees
    double dDec;     // degrees of declination per degree of solar longitude
    double vg;       // geocentric speed at the maximum, km/s
    double dVg;      // km/s per degree of solar longitude
};

inline constexpr std::size_t kBuiltinShowersCount = 88;
extern const ShowerRecord kBuiltinShowers[kBuiltinShowersCount];
