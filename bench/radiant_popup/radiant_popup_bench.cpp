// Times the radiant popup's geometry for a History day of 10,000 meteors:
// pairing every two backward rays (once per snapshot and filter setting),
// culling the crossings to a view (once per zoom or pan), and a frame that
// finds everything cached.
//
// radiant_popup_bench [--meteors N] [--frames F]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ui/review/radiant_view.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Meteors of three showers and sporadic ones, each track 3 to 10 degrees
// long and, for shower members, pointing away from the radiant.
std::vector<RadiantRenderMeteor> Snapshot(int count) {
    constexpr double kRad = std::numbers::pi / 180.0;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double radiants[][2] = {{48, 58}, {112, 33}, {95, 16}};
    std::vector<RadiantRenderMeteor> meteors;
    for (int i = 0; i < count; ++i) {
        RadiantRenderMeteor m;
        const bool member = unit(random) < 0.7;
        const double* radiant = radiants[i % 3];
        const double ra = member ? radiant[0] : unit(random) * 360.0;
        const double dec = member ? radiant[1] : unit(random) * 90.0 - 10.0;
        const double angle = unit(random) * 2.0 * std::numbers::pi;
        const double start = member ? 8.0 + unit(random) * 25.0 : 0.0;
        const double length = 3.0 + unit(random) * 7.0;
        m.showerState = member ? 1 : 0;
        m.beginRa = (ra + start * std::cos(angle)) * kRad;
        m.beginDec = (dec + start * std::sin(angle)) * kRad;
        m.endRa = (ra + (start + length) * std::cos(angle)) * kRad;
        m.endDec = (dec + (start + length) * std::sin(angle)) * kRad;
        meteors.push_back(m);
    }
    return meteors;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 10000;
    int frames = 600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--meteors") count = std::atoi(argv[i + 1]);
        if (key == "--frames") frames = std::atoi(argv[i + 1]);
    }
    const std::vector<RadiantRenderMeteor> meteors = Snapshot(count);

    RadiantCrossingCache cache;
    auto start = Clock::now();
    cache.Update(meteors, 1, true, true, RadiantView{});
    const double build = Milliseconds(Clock::now() - start);

    start = Clock::now();
    cache.Update(meteors, 1, true, true, RadiantView{2.0f, -300.0f, -200.0f});
    const double view = Milliseconds(Clock::now() - start);

    start = Clock::now();
    for (int f = 0; f < frames; ++f)
        cache.Update(meteors, 1, true, true, RadiantView{2.0f, -300.0f, -200.0f});
    const double cached = Milliseconds(Clock::now() - start) / frames;

    std::printf("meteors %d, rays %zu, crossings on canvas %zu at zoom 2\n", count,
                cache.Rays().size(), cache.Visible().size());
    std::printf("pairing (once per snapshot and filters): %.1f ms\n", build);
    std::printf("culling to a new view (once per zoom or pan): %.2f ms\n", view);
    std::printf("a frame with everything cached: %.4f ms (the pairing on every frame: %.1f ms)\n",
                cached, build);
    return 0;
}
