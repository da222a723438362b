#pragma once

// Position of the sun and the times at which it crosses a given altitude, after
// the NOAA solar-calculator formulas. Angles are degrees, latitude north
// positive, longitude east positive. Event times are hours after 00:00 UTC of
// the date in question; they are not wrapped, so an event that falls on the
// neighbouring UTC day comes out below 0 or above 24. An event that does not
// happen on that date (the sun never reaches the altitude) is NaN.

#include <cstdint>
#include <ctime>

// Altitude of the sun's centre at sunrise and sunset: the upper limb on the
// horizon under standard refraction.
inline constexpr double kSunriseAltitudeDeg = -0.833;
inline constexpr double kCivilTwilightAltitudeDeg = -6.0;
inline constexpr double kAstronomicalTwilightAltitudeDeg = -18.0;

// Apparent position of the sun at a UTC instant: azimuth from north through
// east in [0, 360), elevation including the NOAA atmospheric refraction
// correction.
void calcHorizontalCoordinates(std::uint64_t utc_seconds, double latitude, double longitude,
                               double& azimuth, double& elevation);

// Transit, and the times at which the sun's centre rises through and sets
// through `sun_altitude` degrees, on a calendar date (proleptic Gregorian).
void calcSunAltitudeEvents(int year, int month, int day, double latitude, double longitude,
                           double sun_altitude, double& transit, double& rising, double& setting);

// Civil dawn and dusk (sun at -6 degrees) of the UTC day that contains `utc`.
void calcCivilDawnDusk(std::time_t utc, double latitude, double longitude, double& transit,
                       double& dawn, double& dusk);

// Astronomical dawn and dusk (sun at -18 degrees) of a calendar date.
void calcAstronomicalDawnDusk(int year, int month, int day, double latitude, double longitude,
                              double& transit, double& dawn, double& dusk);
