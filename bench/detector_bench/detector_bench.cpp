// Speed and memory of the meteor detector on synthetic night-sky video.
//
// Each configuration runs in its own child process, pinned to one core, so
// that its peak memory is its own. Frames are made before each step and only
// Detector::NextFrame is timed. Heap allocations made inside NextFrame are
// counted (operator new, and the aligned image allocations of the image layer,
// which the link wraps); after warm-up a sky without meteors must need none.
//
// The detector with its difference ahead on a helper thread
// (FrameAheadDetector, as file scans drive it) runs on two cores against
// the detector alone on the same cores, fed the same frames: a cycle of
// frames drawn beforehand is copied into the frame handed in, and the whole
// loop is timed, since the helper works while the next frame is prepared.
// Allocations are counted over the whole loop there, the helper included.
//
// Usage: detector_bench [timed frames per configuration, default 1000]
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "detector/detector.h"
#include "detector/frame_ahead.h"

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<uint64_t> allocations{0};

void NoteAllocation() {
    if (countingAllocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Replacing the global operators lets the benchmark see every allocation the
// detector makes through new.
[[gnu::noinline]] static void* CountedAllocate(size_t size) {
    NoteAllocation();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] static void Release(void* p) noexcept {
    std::free(p);
}

void* operator new(size_t size) {
    return CountedAllocate(size);
}
void* operator new[](size_t size) {
    return CountedAllocate(size);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, size_t) noexcept {
    Release(p);
}

extern "C" void* __real_mi_malloc_aligned(size_t size, size_t alignment);
extern "C" void* __wrap_mi_malloc_aligned(size_t size, size_t alignment) {
    NoteAllocation();
    return __real_mi_malloc_aligned(size, alignment);
}

namespace {

using Simd::Motion::Detector;
using Simd::Motion::twFrame;
using View = Simd::View<Simd::MiAllocator>;
using Clock = std::chrono::steady_clock;

struct Config {
    const char* name;
    size_t width;
    size_t height;
    bool meteors;
    // Zero: the detector alone on one core, NextFrame timed. Otherwise the
    // cores of the run, with `ahead` choosing the helper or the detector
    // alone, the whole loop timed.
    int cores = 0;
    bool ahead = false;
};

struct Star {
    double x, y, peak;
};

// A still night sky: a gentle background gradient of 10 to 20, a few hundred
// stars, sensor noise of sigma 2, occasional twinkling and, when asked, a
// meteor now and then.
class NightSky {
  public:
    NightSky(size_t width, size_t height, bool meteors)
        : width(width),
          height(height),
          meteors(meteors),
          random(2024),
          base(width * height),
          noise(width * height + 65536) {
        scratch.resize(base.size());
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x)
                base[y * width + x] = static_cast<float>(10 + 10.0 * y / height);
        std::uniform_real_distribution<double> px(4, width - 4.0), py(4, height - 4.0),
            peak(30, 200);
        for (int i = 0; i < 300; ++i) {
            stars.push_back({px(random), py(random), peak(random)});
            AddStar(base, stars.back(), stars.back().peak);
        }
        std::normal_distribution<float> sensor(0, 2);
        for (auto& n : noise)
            n = static_cast<int8_t>(std::lround(std::clamp(sensor(random), -127.0f, 127.0f)));
    }

    void Render(int frame, View& view) {
        std::uniform_int_distribution<size_t> offset(0, 65535);
        const int8_t* n = noise.data() + offset(random);
        scratch = base;
        std::uniform_real_distribution<double> chance(0, 1), factor(0.7, 1.3);
        for (const Star& star : stars)
            if (chance(random) < 0.02) AddStar(scratch, star, star.peak * (factor(random) - 1));
        if (meteors) DrawMeteor(frame);
        for (size_t y = 0; y < height; ++y) {
            uint8_t* row = view.data + y * view.stride;
            for (size_t x = 0; x < width; ++x) {
                const float v = scratch[y * width + x] + n[y * width + x];
                row[x] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }

    int MeteorsShown() const { return shown; }

  private:
    void AddStar(std::vector<float>& image, const Star& star, double peak) const {
        const long cx = std::lround(star.x), cy = std::lround(star.y);
        for (long y = cy - 3; y <= cy + 3; ++y)
            for (long x = cx - 3; x <= cx + 3; ++x) {
                const double d2 = (x - star.x) * (x - star.x) + (y - star.y) * (y - star.y);
                image[y * width + x] += static_cast<float>(peak * std::exp(-d2 / 2));
            }
    }

    // One meteor every 80 frames, visible for 12 frames, 15 px per frame.
    void DrawMeteor(int frame) {
        const int phase = frame % 80;
        if (phase == 0) {
            std::uniform_real_distribution<double> px(0.2 * width, 0.8 * width),
                py(0.15 * height, 0.6 * height);
            std::uniform_real_distribution<double> angle(0, 2 * std::numbers::pi);
            const double a = angle(random);
            meteor = {px(random), py(random), 15 * std::cos(a), 15 * std::sin(a)};
            ++shown;
        }
        if (phase >= 12) return;
        const double cx = meteor.x + phase * meteor.dx, cy = meteor.y + phase * meteor.dy;
        const double ux = meteor.dx / 15, uy = meteor.dy / 15;
        for (double s = -12; s <= 12; s += 0.5)
            for (double t = -1; t <= 1; t += 0.5) {
                const long x = std::lround(cx + s * ux - t * uy),
                           y = std::lround(cy + s * uy + t * ux);
                if (x >= 0 && y >= 0 && x < static_cast<long>(width) &&
                    y < static_cast<long>(height))
                    scratch[y * width + x] = 200;
            }
    }

    struct Streak {
        double x, y, dx, dy;
    };

    size_t width, height;
    bool meteors;
    std::mt19937 random;
    std::vector<float> base;
    std::vector<float> scratch;
    std::vector<int8_t> noise;
    std::vector<Star> stars;
    Streak meteor{};
    int shown = 0;
};

long StatusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

// The first `count` cores for this process and the threads it starts.
void PinToCores(int count) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &cores);
    sched_setaffinity(0, sizeof(cores), &cores);
}

// Frames are reused once nobody else holds them any more, so the pool is
// as large as the number of frames the detector keeps alive.
std::shared_ptr<twFrame> FreeFrame(std::vector<std::shared_ptr<twFrame>>& pool,
                                   const Config& config) {
    auto free =
        std::find_if(pool.begin(), pool.end(), [](const auto& f) { return f.use_count() == 1; });
    if (free != pool.end()) return *free;
    pool.push_back(std::make_shared<twFrame>(config.width, config.height, View::Gray8));
    return pool.back();
}

void RunSpread(const Config& config, int timedFrames) {
    PinToCores(config.cores);
    NightSky sky(config.width, config.height, config.meteors);
    constexpr int kCycle = 64;
    std::vector<std::shared_ptr<twFrame>> drawn;
    for (int k = 0; k < kCycle; ++k) {
        drawn.push_back(std::make_shared<twFrame>(config.width, config.height, View::Gray8));
        sky.Render(k, drawn.back()->gray);
    }
    Detector detector;
    detector.SetOptions(Simd::Motion::Options());
    std::unique_ptr<Simd::Motion::FrameAheadDetector> ahead;
    if (config.ahead) ahead = std::make_unique<Simd::Motion::FrameAheadDetector>(detector, 3);
    std::vector<std::shared_ptr<twFrame>> pool;
    pool.reserve(1024);
    const int warmup = 160;
    const long baselineKiB = StatusKiB("VmRSS:");
    size_t meteorsFound = 0;
    Clock::time_point start;
    for (int k = 0; k < warmup + timedFrames; ++k) {
        if (k == warmup) {
            allocations = 0;
            countingAllocations = true;
            start = Clock::now();
        }
        auto frame = FreeFrame(pool, config);
        const View& source = drawn[k % kCycle]->gray;
        std::memcpy(frame->gray.data, source.data, source.stride * source.height);
        const double time = 1.7e9 + k * 0.04;
        meteorsFound += ahead ? ahead->NextFrame(frame, time).size()
                              : detector.NextFrame(frame, time, nullptr, nullptr).size();
    }
    if (ahead) meteorsFound += ahead->Drain().size();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    countingAllocations = false;
    meteorsFound += detector.FinishInternal(nullptr).size();

    const long peakKiB = StatusKiB("VmHWM:");
    std::printf(
        "%-46s %8.1f frames/s  %6.2f ms/frame  allocations per frame: %.2f  meteors %zu  frames "
        "alive at most %zu  peak RSS %6.1f MiB (detector and its frames %6.1f MiB)\n",
        config.name, timedFrames / seconds, 1000 * seconds / timedFrames,
        static_cast<double>(allocations.load()) / timedFrames, meteorsFound, pool.size(),
        peakKiB / 1024.0, (peakKiB - baselineKiB) / 1024.0);
    std::fflush(stdout);
}

void RunConfig(const Config& config, int timedFrames) {
    if (config.cores > 0) {
        RunSpread(config, timedFrames);
        return;
    }
    PinToCores(1);

    NightSky sky(config.width, config.height, config.meteors);
    Detector detector;
    Simd::Motion::Options options;
    detector.SetOptions(options);

    std::vector<std::shared_ptr<twFrame>> pool;
    pool.reserve(1024);
    const int warmup = 160;
    const long baselineKiB = StatusKiB("VmRSS:");
    double seconds = 0;
    double slowest = 0;
    uint64_t steadyAllocations = 0;
    size_t meteorsFound = 0;
    for (int k = 0; k < warmup + timedFrames; ++k) {
        auto frame = FreeFrame(pool, config);
        sky.Render(k, frame->gray);
        const bool timed = k >= warmup;
        allocations = 0;
        countingAllocations = timed;
        const auto start = Clock::now();
        const auto found = detector.NextFrame(frame, 1.7e9 + k * 0.04, nullptr, nullptr);
        const double step = std::chrono::duration<double>(Clock::now() - start).count();
        countingAllocations = false;
        meteorsFound += found.size();
        if (timed) {
            seconds += step;
            slowest = std::max(slowest, step);
            steadyAllocations += allocations;
        }
    }
    meteorsFound += detector.FinishInternal(nullptr).size();

    const long peakKiB = StatusKiB("VmHWM:");
    std::printf(
        "%-46s %8.1f frames/s  %6.2f ms/frame (slowest %6.2f)  allocations in NextFrame: %llu"
        " (%.2f per frame)  meteors %zu/%d  frames alive at most %zu  peak RSS %6.1f MiB (detector "
        "and its frames "
        "%6.1f MiB)\n",
        config.name, timedFrames / seconds, 1000 * seconds / timedFrames, 1000 * slowest,
        static_cast<unsigned long long>(steadyAllocations),
        static_cast<double>(steadyAllocations) / timedFrames, meteorsFound,
        config.meteors ? sky.MeteorsShown() : 0, pool.size(), peakKiB / 1024.0,
        (peakKiB - baselineKiB) / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int timedFrames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const Config configs[] = {
        {"1920x1080 night sky", 1920, 1080, false},
        {"1920x1080 night sky with meteors", 1920, 1080, true},
        {"1280x720 night sky", 1280, 720, false},
        {"1280x720 night sky with meteors", 1280, 720, true},
        {"1920x1080 night sky, 2 cores, alone", 1920, 1080, false, 2, false},
        {"1920x1080 night sky, 2 cores, ahead", 1920, 1080, false, 2, true},
        {"1920x1080 with meteors, 2 cores, alone", 1920, 1080, true, 2, false},
        {"1920x1080 with meteors, 2 cores, ahead", 1920, 1080, true, 2, true},
        {"1280x720 night sky, 2 cores, alone", 1280, 720, false, 2, false},
        {"1280x720 night sky, 2 cores, ahead", 1280, 720, false, 2, true},
    };
    std::printf(
        "detector_bench: %d timed frames per configuration after warm-up, default options\n",
        timedFrames);
    std::fflush(stdout);
    int failures = 0;
    for (const Config& config : configs) {
        const pid_t child = fork();
        if (child == 0) {
            RunConfig(config, timedFrames);
            std::_Exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failures == 0 ? 0 : 1;
}
