#pragma once

// The rendered sky of one night for the end-to-end recalibration run, and
// the clock that goes with it. The night is a row of bursts, each a few
// seconds of the sky as the scene's truth shows it (the catalogue stars
// moving at the sidereal rate, a glow low in one corner, sensor noise) with
// at most one meteor at a known moment; from one burst to the next the sky
// skips ahead by minutes. The fake camera plug-in (tests/fixtures/cam_dot,
// options "sky" and "gate") renders the written file picture by picture; the
// test releases each burst through the gate file at a steady-clock time of
// its choosing and sets the clock to the burst's sky time from then on, so
// that the frames the camera runtime stamps carry the time their sky was
// rendered for, and the next burst waits until the program has dealt with
// the last (which goes on meanwhile, its stars moving on, as a live camera
// keeps delivering). Times are Unix seconds unless a name says otherwise.
//
// Threading: a reel is built and written on the test's thread; the clock is
// read from any thread and set from the test's.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recal_sky_scene.h"

namespace tw::recalibration_test {

struct ReelMeteor {
    int first_picture = 40;  // within its burst
    int pictures = 12;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;  // the head's flight
    double flux_per_px = 360.0;                     // grey levels per pixel of track
};

struct ReelBurst {
    double start_unix = 0.0;  // the sky time of its first picture
    int pictures = 75;
    double starlight = 1.0;  // the share of the stars' light a cloud lets through
    std::optional<ReelMeteor> meteor;
};

struct NightReel {
    double fps = 25.0;
    double sky_level = 20.0;   // grey levels
    double noise_sigma = 2.0;  // grey levels, in every picture anew
    // A glow of light pollution low in the bottom-left corner.
    double glow_level = 35.0;
    double glow_x_px = 0.0;
    double glow_y_px = kHeight;
    double glow_radius_px = 420.0;
    std::vector<ReelBurst> bursts;

    // The sky time of the first picture of the burst's meteor.
    double MeteorTime(std::size_t burst) const;
};

// Writes the reel as a rendered-sky file of the fake camera; false with the
// reason in `error` when the file cannot be written.
bool WriteSkyFile(const Scene& scene, const NightReel& reel, const std::string& path,
                  std::string* error);

// Lets the fake camera play `burst` from the steady-clock time `at` on, by
// the line its gate file then holds (the bursts before have played); false with the reason in
// `error` when the file cannot be written.
bool ReleaseBurst(const std::string& gate, std::size_t burst,
                  std::chrono::steady_clock::time_point at, std::string* error);

// The clock of the run: a row of settings, each making it read a given time
// from a given steady-clock moment on, running at the real rate from there.
class NightClock {
  public:
    // Reads `unix_seconds` now.
    explicit NightClock(double unix_seconds);

    double Now() const;
    // From `from` on (it may lie ahead), the clock reads `unix_seconds` at
    // `from`; `from` must not lie before an earlier setting's.
    void Set(std::chrono::steady_clock::time_point from, double unix_seconds);
    void JumpTo(double unix_seconds) { Set(std::chrono::steady_clock::now(), unix_seconds); }

  private:
    struct Setting {
        std::chrono::steady_clock::time_point from;
        double unix_seconds = 0.0;
    };
    mutable std::mutex mutex_;
    std::vector<Setting> settings_;
};

}  // namespace tw::recalibration_test
