/*
 * Finds the sun's place at an instant and the times at which it passes an altitude on a given day.
 * Dates and Unix times become Julian dates, from which ComputeSun derives the declination and the
 * equation of time. One path turns clock time into an hour angle and then into azimuth and
 * elevation; the other solves for the hour angle at an altitude and turns it back into minutes.
 * The transit must be computed first, because both crossings start from it. No state is kept
 * between calls.
 */
#include "solar/solar_calculator.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;
// Julian days begin at noon, so midnight UTC falls on a half.
constexpr double kUnixEpochJd = 2440587.5;
constexpr double kJ2000Jd = 2451545.0;
constexpr double kSecondsPerDay = 86400.0;
constexpr double kMinutesPerDay = 1440.0;

double Wrap360(double degrees) {
    // fmod keeps the sign of its argument: -30 stays -30 and becomes 330 below.
    double w = std::fmod(degrees, 360.0);
    return w < 0.0 ? w + 360.0 : w;
}

// Days from 1970-01-01 to a proleptic Gregorian date (eras of 400 years).
long long DaysFromCivil(int year, int month, int day) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    const long long y = static_cast<long long>(year) - (month <= 2 ? 1 : 0);
    // Rounds down for negative years too, so yoe stays within 0..399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long mp = (month + 9) % 12;
    const long long doy = (153 * mp + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives era 4, yoe
    // 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The sun's geometry in one instant, in Julian centuries from J2000.0.
struct SunState {
    double declination_deg;
    // Solar time minus mean time: a positive value brings the transit forward.
    double equation_of_time_min;
};

SunState ComputeSun(double centuries) {
    const double t = centuries;
    const double mean_longitude = Wrap360(280.46646 + t * (36000.76983 + t * 0.0003032));
    // Can stay unwrapped, since it is used only inside sines.
    const double mean_anomaly = 357.52911 + t * (35999.05029 - 0.0001537 * t);
    const double eccentricity = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);

    const double m = mean_anomaly * kDegToRad;
    const double equation_of_centre = std::sin(m) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                                      std::sin(2.0 * m) * (0.019993 - 0.000101 * t) +
                                      std::sin(3.0 * m) * 0.000289;
    const double true_longitude = mean_longitude + equation_of_centre;
    const double omega = (125.04 - 1934.136 * t) * kDegToRad;
    const double apparent_longitude = true_longitude - 0.00569 - 0.00478 * std::sin(omega);

    const double obliquity_seconds = 21.448 - t * (46.8150 + t * (0.00059 - t * 0.001813));
    // Joins degrees, minutes and seconds: at t = 0, 23 degrees 26 minutes 21.448 seconds is about
    // 23.4393 degrees.
    const double mean_obliquity = 23.0 + (26.0 + obliquity_seconds / 60.0) / 60.0;
    const double obliquity = (mean_obliquity + 0.00256 * std::cos(omega)) * kDegToRad;

    const double declination =
        std::asin(std::sin(obliquity) * std::sin(apparent_longitude * kDegToRad));

    const double y = std::pow(std::tan(obliquity / 2.0), 2);
    const double l0 = mean_longitude * kDegToRad;
    const double e = eccentricity;
    const double equation_of_time = y * std::sin(2.0 * l0) - 2.0 * e * std::sin(m) +
                                    4.0 * e * y * std::sin(m) * std::cos(2.0 * l0) -
                                    0.5 * y * y * std::sin(4.0 * l0) -
                                    1.25 * e * e * std::sin(2.0 * m);

    // The sum is in radians; the sky turns one degree in 4 minutes, hence the factor.
    return {declination * kRadToDeg, 4.0 * equation_of_time * kRadToDeg};
}

double CenturiesFromJd(double jd) {
    return (jd - kJ2000Jd) / 36525.0;
}

// Hour angle (degrees, >= 0) at which the sun's centre stands at `altitude`;
// NaN when it never gets there that day.
double HourAngleAtAltitude(double latitude, double declination, double altitude) {
    const double lat = latitude * kDegToRad;
    const double dec = declination * kDegToRad;
    const double cos_h = (std::sin(altitude * kDegToRad) - std::sin(lat) * std::sin(dec)) /
                         (std::cos(lat) * std::cos(dec));
    // Above 1 the sun stays below the altitude, below -1 it stays above. At latitude 60,
    // declination 23.44 and altitude -18 the quotient is about -1.42, so there is no crossing. The
    // negated test also catches NaN.
    if (!(cos_h >= -1.0 && cos_h <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
    return std::acos(cos_h) * kRadToDeg;
}

// Minutes after 00:00 UTC (day at Julian date jd0) of the local solar noon.
double TransitMinutes(double jd0, double longitude) {
    // First guess without the equation of time: longitude 15 east gives 660, or 11:00 UTC. The
    // second pass evaluates the sun at the improved time.
    double minutes = 720.0 - 4.0 * longitude;
    for (int pass = 0; pass < 2; ++pass) {
        const SunState sun = ComputeSun(CenturiesFromJd(jd0 + minutes / kMinutesPerDay));
        minutes = 720.0 - 4.0 * longitude - sun.equation_of_time_min;
    }
    return minutes;
}

// Minutes after 00:00 UTC at which the sun crosses `altitude`, rising or
// setting. The sun's place is taken at the transit first and then at the
// estimated event, as the NOAA calculator does.
double CrossingMinutes(double jd0, double latitude, double longitude, double altitude, bool rising,
                       double transit_minutes) {
    double minutes = transit_minutes;
    for (int pass = 0; pass < 2; ++pass) {
        const SunState sun = ComputeSun(CenturiesFromJd(jd0 + minutes / kMinutesPerDay));
        const double hour_angle = HourAngleAtAltitude(latitude, sun.declination_deg, altitude);
        // Either pass can end here, and NaN survives the later division into hours.
        if (std::isnan(hour_angle)) return hour_angle;
        // Rising comes before the transit. At longitude 0 an hour angle of 90 gives 360 minutes
        // for rising and 1080 for setting, before the equation of time.
        const double signed_angle = rising ? hour_angle : -hour_angle;
        minutes = 720.0 - 4.0 * (longitude + signed_angle) - sun.equation_of_time_min;
    }
    return minutes;
}

// NOAA's correction for atmospheric refraction, degrees, of a geometric
// elevation in degrees.
double RefractionCorrectionDeg(double elevation) {
    if (elevation > 85.0) return 0.0;
    const double te = std::tan(elevation * kDegToRad);
    double arcsec;
    if (elevation > 5.0) {
        arcsec = 58.1 / te - 0.07 / (te * te * te) + 0.000086 / std::pow(te, 5);
    } else if (elevation > -0.575) {
        // This branch spans the horizon, where the tangent passes through zero and cannot be a
        // divisor. At elevation 0 it gives 1735 arcseconds, about 0.48 degrees.
        arcsec =
            1735.0 +
            elevation * (-518.2 + elevation * (103.4 + elevation * (-12.79 + elevation * 0.711)));
    } else {
        // The tangent is negative here, so the correction stays positive.
        arcsec = -20.774 / te;
    }
    return arcsec / 3600.0;
}

// Transit and altitude crossings, in hours, of the UTC day that begins
// `days` days after 1970-01-01.
void EventsOfDay(long long days, double latitude, double longitude, double altitude,
                 double& transit, double& rising, double& setting) {
    const double jd0 = static_cast<double>(days) + kUnixEpochJd;
    const double transit_minutes = TransitMinutes(jd0, longitude);
    transit = transit_minutes / 60.0;
    rising = CrossingMinutes(jd0, latitude, longitude, altitude, true, transit_minutes) / 60.0;
    setting = CrossingMinutes(jd0, latitude, longitude, altitude, false, transit_minutes) / 60.0;
}

}  // namespace

void calcHorizontalCoordinates(std::uint64_t utc_seconds, double latitude, double longitude,
                               double& azimuth, double& elevation) {
    const double seconds = static_cast<double>(utc_seconds);
    const SunState sun = ComputeSun(CenturiesFromJd(seconds / kSecondsPerDay + kUnixEpochJd));

    const double minutes_of_day = static_cast<double>(utc_seconds % 86400u) / 60.0;
    double true_solar_time =
        std::fmod(minutes_of_day + sun.equation_of_time_min + 4.0 * longitude, kMinutesPerDay);
    // Western longitudes can make the sum negative, and fmod keeps that sign.
    if (true_solar_time < 0.0) true_solar_time += kMinutesPerDay;
    // Solar noon, 720 minutes, becomes 0; mornings are negative and afternoons positive, so 900
    // gives 45.
    double hour_angle = true_solar_time / 4.0 - 180.0;
    if (hour_angle < -180.0) hour_angle += 360.0;

    const double lat = latitude * kDegToRad;
    const double dec = sun.declination_deg * kDegToRad;
    double cos_zenith = std::sin(lat) * std::sin(dec) +
                        std::cos(lat) * std::cos(dec) * std::cos(hour_angle * kDegToRad);
    // Rounding can push the cosine just past 1, where acos would return NaN.
    cos_zenith = std::fmin(1.0, std::fmax(-1.0, cos_zenith));
    const double zenith = std::acos(cos_zenith);

    const double az_denominator = std::cos(lat) * std::sin(zenith);
    double az;
    // At a pole or with the sun overhead the azimuth is undefined and the division unstable, so a
    // fixed direction is used instead.
    if (std::fabs(az_denominator) > 0.001) {
        double az_cos = (std::sin(lat) * std::cos(zenith) - std::sin(dec)) / az_denominator;
        az_cos = std::fmin(1.0, std::fmax(-1.0, az_cos));
        az = 180.0 - std::acos(az_cos) * kRadToDeg;
        // acos cannot tell east from west. Without this mirroring an afternoon sun due west would
        // come out as 90; it becomes -90, which Wrap360 turns into 270.
        if (hour_angle > 0.0) az = -az;
    } else {
        az = latitude > 0.0 ? 180.0 : 0.0;
    }
    azimuth = Wrap360(az);

    const double geometric_elevation = 90.0 - zenith * kRadToDeg;
    elevation = geometric_elevation + RefractionCorrectionDeg(geometric_elevation);
}

void calcSunAltitudeEvents(int year, int month, int day, double latitude, double longitude,
                           double sun_altitude, double& transit, double& rising, double& setting) {
    EventsOfDay(DaysFromCivil(year, month, day), latitude, longitude, sun_altitude, transit, rising,
                setting);
}

void calcCivilDawnDusk(std::time_t utc, double latitude, double longitude, double& transit,
                       double& dawn, double& dusk) {
    const long long seconds = static_cast<long long>(utc);
    // Division truncates towards zero, so times before 1970 need one day less: -1 second belongs
    // to day -1, not day 0.
    const long long days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
    EventsOfDay(days, latitude, longitude, kCivilTwilightAltitudeDeg, transit, dawn, dusk);
}

void calcAstronomicalDawnDusk(int year, int month, int day, double latitude, double longitude,
                              double& transit, double& dawn, double& dusk) {
    calcSunAltitudeEvents(year, month, day, latitude, longitude, kAstronomicalTwilightAltitudeDeg,
                          transit, dawn, dusk);
}
