// Pacing of a recorded file that serves as a live camera: each picture is
// handed over when as much wall time has passed since the first one as the
// file's timestamps say, so that the host sees the file as a camera would
// deliver it (every frame, at its rate) instead of at decoding speed. Times
// are seconds; the clock is the caller's (monotonic).
#pragma once

#include <cmath>

namespace tw::cam_avstream {

class LivePacer {
  public:
    // `fps` spaces pictures without a timestamp.
    explicit LivePacer(double fps) : interval_s_(fps > 0.0 ? 1.0 / fps : 0.04) {}

    // Seconds to wait at `now_s` before handing over the picture stamped
    // `picture_s` (NaN: none, it follows the previous one by one frame).
    // The schedule starts again at the current picture when the timestamps
    // jump backwards or more than kLongestGapS forwards, and when the
    // consumer fell more than kLongestLagS behind it.
    double DelayFor(double picture_s, double now_s) {
        double t = std::isnan(picture_s) ? last_s_ + interval_s_ : picture_s;
        if (!started_ || t < last_s_ || t - last_s_ > kLongestGapS) Anchor(t, now_s);
        last_s_ = t;
        const double delay = anchor_now_s_ + (t - anchor_picture_s_) - now_s;
        if (delay < -kLongestLagS) {
            Anchor(t, now_s);
            return 0.0;
        }
        return delay > 0.0 ? delay : 0.0;
    }

    static constexpr double kLongestGapS = 5.0;
    static constexpr double kLongestLagS = 1.0;

  private:
    void Anchor(double picture_s, double now_s) {
        started_ = true;
        anchor_picture_s_ = picture_s;
        anchor_now_s_ = now_s;
    }

    double interval_s_;
    bool started_ = false;
    double last_s_ = 0.0;
    double anchor_picture_s_ = 0.0;
    double anchor_now_s_ = 0.0;
};

}  // namespace tw::cam_avstream
