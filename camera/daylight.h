// Whether it is daylight at the station, for suppressing detection by day,
// and when the daylight ends. Daylight is the time between a civil dawn and
// the civil dusk after it (the sun's centre 6 degrees below the horizon),
// taken as instants, so the answer does not hang on the station's UTC offset
// or on this computer's time zone. Every camera's detection thread asks the
// same process-wide instance; the answer is recomputed only once per 1802
// questions, because the question comes with every frame, and at once when a
// question names another station. The sun is computed once per UTC day and
// station. By default it reads the detection clock (wall_clock.h), which
// stamps the frames it judges. Latitudes are degrees north, longitudes
// degrees east; times are Unix seconds.
#pragma once

#include <array>
#include <ctime>
#include <functional>
#include <mutex>

#include "wall_clock.h"

struct Daylight {
    bool day = false;
    // While `day`: the civil dusk that ends this daylight, when detection
    // resumes; 0 otherwise.
    std::time_t resume_unix = 0;
};

class DaylightTest {
  public:
    using Clock = std::function<std::time_t()>;

    explicit DaylightTest(Clock clock = [] {
        return static_cast<std::time_t>(WallClockSeconds());
    });

    // Daylight at the station now. Between recomputations the cached answer
    // is given while the same station asks. A place where the sun does not
    // reach 6 degrees below the horizon on a day (a polar summer) has no
    // civil dawn or dusk that day and counts as not in daylight.
    Daylight Ask(double latitude, double longitude);
    bool IsDayTime(double latitude, double longitude) { return Ask(latitude, longitude).day; }

  private:
    // Civil dawn to civil dusk of one UTC day, Unix seconds; NaN when the
    // day has none.
    struct Window {
        double dawn = 0.0;
        double dusk = 0.0;
    };
    // The day's own window and those of two days either side: an event of
    // a far-west or far-east station can fall on a neighbouring UTC day.
    static constexpr int kWindowDays = 5;

    Clock clock_;
    std::mutex mutex_;
    int cal_time_cnt_ = 1801;  // recompute when a question finds it above 1800
    bool have_station_ = false;
    double latitude_ = 0.0;  // the station of the cached windows and answer
    double longitude_ = 0.0;
    long long day_ = 0;  // UTC day (days since 1970-01-01) of the middle window
    std::array<Window, kWindowDays> windows_{};
    Daylight answer_;
};
