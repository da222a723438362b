// Whether it is daylight at the station, for suppressing detection by day.
// Every camera's detection thread asks the same process-wide instance; the
// answer is recomputed only once per 1802 questions, and the sun only once
// per local day, because the question comes with every frame. By default it
// reads the detection clock (wall_clock.h), which stamps the frames it judges.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>

#include "wall_clock.h"

class DaylightTest {
  public:
    using Clock = std::function<std::time_t()>;

    explicit DaylightTest(Clock clock = [] {
        return static_cast<std::time_t>(WallClockSeconds());
    });

    // True between civil dawn and civil dusk at the station. Times are the
    // station's own (UTC plus its offset in hours), whatever time zone this
    // computer is set to. Between recomputations the cached answer is given,
    // whichever station asks.
    bool IsDayTime(double latitude, double longitude, double utc_offset_hours);

  private:
    Clock clock_;
    std::mutex mutex_;
    int cal_time_cnt_ = 1801;  // recompute when a question finds it above 1800
    int day_ = -1;             // station-local day of the year of the cached dawn and dusk
    bool is_day_time_ = false;
    double transit_ = 0.0;
    double dawn_ = 0.0;  // station-local hours
    double dusk_ = 0.0;
};
