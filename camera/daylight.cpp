/*
 * Tells whether the clock's time lies between a civil dawn and its dusk, using two caches under
 * one mutex. The last answer is reused until the question counter runs out or the station changes;
 * the daily windows behind it are rebuilt only for a new station or UTC day. The clock is read
 * only when the answer is recomputed.
 */
#include "daylight.h"

#include <solar/solar_calculator.h>

#include <cmath>
#include <utility>

namespace {

constexpr long long kSecondsPerDay = 86400;

long long UtcDay(std::time_t t) {
    const long long seconds = static_cast<long long>(t);
    // Division truncates toward zero, so times before 1970 need one day less: -1 / 86400 is 0, and
    // the day is -1.
    return seconds / kSecondsPerDay - (seconds % kSecondsPerDay < 0 ? 1 : 0);
}

}  // namespace

DaylightTest::DaylightTest(Clock clock) : clock_(std::move(clock)) {}

Daylight DaylightTest::Ask(double latitude, double longitude) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool same_station = have_station_ && latitude == latitude_ && longitude == longitude_;
    // Tests the count before the increment: after a reset, counts 0 to 1800 reuse the answer and
    // 1801 recomputes it.
    const int count = cal_time_cnt_++;
    if (count <= 1800 && same_station) return answer_;
    cal_time_cnt_ = 0;

    const std::time_t now = clock_();
    const long long day = UtcDay(now);
    if (!same_station || day != day_) {
        have_station_ = true;
        latitude_ = latitude;
        longitude_ = longitude;
        day_ = day;
        for (int i = 0; i < kWindowDays; ++i) {
            // With five windows, i from 0 to 4 gives day - 2 to day + 2.
            const long long window_day = day + i - kWindowDays / 2;
            const double midnight = static_cast<double>(window_day * kSecondsPerDay);
            double transit = 0.0, dawn = 0.0, dusk = 0.0;
            calcCivilDawnDusk(static_cast<std::time_t>(window_day * kSecondsPerDay), latitude,
                              longitude, transit, dawn, dusk);
            // Dawn and dusk are hours after that day's UTC midnight: 5.5 adds 19800 seconds.
            windows_[static_cast<std::size_t>(i)] = {midnight + dawn * 3600.0,
                                                     midnight + dusk * 3600.0};
        }
    }
    answer_ = {};
    const double t = static_cast<double>(now);
    for (const Window& window : windows_) {
        // A NaN event compares false: that day holds no daylight.
        if (window.dawn <= t && t <= window.dusk) {
            answer_ = {true, static_cast<std::time_t>(std::floor(window.dusk))};
            break;
        }
    }
    return answer_;
}
