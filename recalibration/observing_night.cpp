#include "observing_night.h"

#include <solar/solar_calculator.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

constexpr double kNightSunElevationDeg = -18.0;
constexpr double kSecondsPerDay = 86400.0;
// Dates scanned back for the latest dusk: a year and a week, so that a night
// at a high latitude still finds its dusk after a long twilight season.
constexpr int kDuskScanDays = 373;
// Just below 2^63: whole seconds must fit the solar kit's unsigned argument
// and the local-date arithmetic in signed 64 bits.
constexpr double kLatestTime = 9.22337203685469e18;

// A proleptic Gregorian date. The year is kept in 64 bits so that absurd
// times still give a date, which then fails to print as a key.
struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
};

// Days since 1970-01-01 to a civil date, in eras of 400 years counted from
// 0000-03-01 (months from March, so January and February close the year).
CivilDate CivilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilDate date;
    date.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    date.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

// Whole local days since 1970-01-01, rounded towards minus infinity.
std::int64_t LocalDayNumber(double unix_seconds, double utc_offset_hours) {
    const auto s = static_cast<std::int64_t>(std::floor(unix_seconds + utc_offset_hours * 3600.0));
    std::int64_t days = s / 86400;
    if (s % 86400 < 0) --days;
    return days;
}

std::string FormatDate(const CivilDate& date) {
    char text[11];
    const int length = std::snprintf(text, sizeof text, "%04lld-%02u-%02u",
                                     static_cast<long long>(date.year), date.month, date.day);
    if (length != 10) return {};
    return std::string(text, 10);
}

bool ValidStation(const StationCfg& station) {
    return std::isfinite(station.latitude) && std::fabs(station.latitude) <= 90.0f &&
           std::isfinite(station.longitude) && std::fabs(station.longitude) <= 180.0f &&
           std::isfinite(station.altitude) && std::isfinite(station.utcoffset) &&
           std::fabs(station.utcoffset) < 24.0f;
}

}  // namespace

ObservingNight ClassifyObservingNight(double unix_seconds, const StationCfg& station) {
    ObservingNight result;
    if (!std::isfinite(unix_seconds) || unix_seconds <= 0.0 || unix_seconds >= kLatestTime) {
        return result;
    }
    if (!ValidStation(station)) return result;

    const double latitude = station.latitude;
    float wrapped = std::fmod(station.longitude + 180.0f, 360.0f);
    if (wrapped < 0.0f) wrapped += 360.0f;
    const double longitude = wrapped - 180.0f;
    const double utc_offset = station.utcoffset;

    double azimuth = 0.0;
    double elevation = 0.0;
    calcHorizontalCoordinates(static_cast<std::uint64_t>(std::floor(unix_seconds)), latitude,
                              longitude, azimuth, elevation);
    if (!std::isfinite(elevation) || elevation > kNightSunElevationDeg) return result;
    result.night = true;

    // The dusk times are hours after 00:00 UTC of the date asked for, while
    // the dates scanned are station-local ones: the dusk of a local date is
    // the evening that opens that date's night.
    const std::int64_t today = LocalDayNumber(unix_seconds, utc_offset);
    const CivilDate local_today = CivilFromDays(today);
    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    for (int k = 0; k < kDuskScanDays; ++k) {
        const std::int64_t day_number = today - k;
        const CivilDate date = CivilFromDays(day_number);
        if (date.year < std::numeric_limits<int>::min() ||
            date.year > std::numeric_limits<int>::max()) {
            continue;
        }
        double transit = 0.0;
        double dawn = 0.0;
        double dusk = 0.0;
        calcAstronomicalDawnDusk(static_cast<int>(date.year), static_cast<int>(date.month),
                                 static_cast<int>(date.day), latitude, longitude, transit, dawn,
                                 dusk);
        if (!std::isfinite(dusk)) continue;
        const double dusk_unix = static_cast<double>(day_number) * kSecondsPerDay + dusk * 3600.0;
        if (!std::isfinite(dusk_unix) || dusk_unix > unix_seconds || !(dusk_unix > best)) continue;
        best = dusk_unix;
        found = true;
    }
    result.night_key =
        FormatDate(found ? CivilFromDays(LocalDayNumber(best, utc_offset)) : local_today);
    return result;
}
