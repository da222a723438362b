/*
 * Turns a night's bursts into the text the fake camera renders, releases them one by one and keeps
 * the matching clock. The writer asks StarsAt for each burst's star places and writes their drift
 * per picture. Release and clock share no state: the caller joins them by giving both the same
 * steady-clock moment.
 */
#include "night_sky_reel.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace tw::recalibration_test {

// The burst must exist and hold a meteor. With the default 25 pictures a second, a meteor at
// picture 40 starts 1.6 s into the burst.
double NightReel::MeteorTime(std::size_t burst) const {
    return bursts[burst].start_unix + bursts[burst].meteor->first_picture / fps;
}

bool WriteSkyFile(const Scene& scene, const NightReel& reel, const std::string& path,
                  std::string* error) {
    std::ofstream out(path);
    // With the stream's usual six digits, 1234.5678 would be written as 1234.57.
    out.precision(10);
    out << "size " << kWidth << ' ' << kHeight << '\n'
        << "noise " << reel.noise_sigma << " 7\n"
        << "psf " << kStarSigmaPx << '\n'
        << "sky " << reel.sky_level << '\n'
        << "glow " << reel.glow_level << ' ' << reel.glow_x_px << ' ' << reel.glow_y_px << ' '
        << reel.glow_radius_px << '\n';
    for (const ReelBurst& burst : reel.bursts) {
        out << "burst " << burst.pictures << '\n';
        const double span_s = burst.pictures / reel.fps;
        for (const MovingStar& star : StarsAt(scene, burst.start_unix, span_s)) {
            // Movement over the burst becomes pixels per picture: 0.6 px over 75 pictures is
            // written as 0.008.
            out << "star " << star.x << ' ' << star.y << ' '
                << (star.later_x - star.x) / burst.pictures << ' '
                << (star.later_y - star.y) / burst.pictures << ' ' << star.flux * burst.starlight
                << '\n';
        }
        if (burst.meteor) {
            const ReelMeteor& m = *burst.meteor;
            out << "meteor " << m.first_picture << ' ' << m.pictures << ' ' << m.x0 << ' ' << m.y0
                << ' ' << m.x1 << ' ' << m.y1 << ' ' << m.flux_per_px << '\n';
        }
    }
    // Closing flushes the buffer, so the check below also catches a late write failure.
    out.close();
    if (!out) {
        if (error != nullptr) *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool ReleaseBurst(const std::string& gate, std::size_t burst,
                  std::chrono::steady_clock::time_point at, std::string* error) {
    // Written aside and renamed over the gate, so that the camera never
    // reads half a line.
    const std::string aside = gate + ".new";
    std::ofstream out(aside);
    out << "burst " << burst << ' '
        << std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count()
        << '\n';
    out.close();
    std::error_code failure;
    if (out) std::filesystem::rename(aside, gate, failure);
    if (!out || failure) {
        if (error != nullptr) *error = "cannot write " + gate;
        return false;
    }
    return true;
}

NightClock::NightClock(double unix_seconds) {
    settings_.push_back({std::chrono::steady_clock::now(), unix_seconds});
}

double NightClock::Now() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // The constructor leaves one setting, so front() exists. The last setting already begun wins,
    // which is why they must be added in time order; one that lies ahead is passed over.
    const Setting* current = &settings_.front();
    for (const Setting& setting : settings_)
        if (setting.from <= now) current = &setting;
    return current->unix_seconds + std::chrono::duration<double>(now - current->from).count();
}

void NightClock::Set(std::chrono::steady_clock::time_point from, double unix_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.push_back({from, unix_seconds});
}

}  // namespace tw::recalibration_test
