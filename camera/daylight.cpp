#include "daylight.h"

#include <solar/solar_calculator.h>

#include <cmath>
#include <utility>

DaylightTest::DaylightTest(Clock clock) : clock_(std::move(clock)) {}

bool DaylightTest::IsDayTime(double latitude, double longitude, double utc_offset_hours) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int count = cal_time_cnt_++;
    if (count <= 1800) return is_day_time_;
    cal_time_cnt_ = 0;

    const std::time_t now = clock_();
    const auto offset_seconds = static_cast<std::time_t>(std::llround(utc_offset_hours * 3600.0));
    const std::time_t station_clock = now + offset_seconds;
    std::tm station_time{};
    gmtime_r(&station_clock, &station_time);
    const double hour = station_time.tm_hour + station_time.tm_min / 60.0;

    if (station_time.tm_yday != day_) {
        day_ = station_time.tm_yday;
        calcCivilDawnDusk(now, latitude, longitude, transit_, dawn_, dusk_);
        dawn_ += utc_offset_hours;
        dusk_ += utc_offset_hours;
    }
    is_day_time_ = dawn_ <= hour && hour <= dusk_;
    return is_day_time_;
}
