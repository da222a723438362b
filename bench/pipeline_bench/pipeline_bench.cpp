// Per-frame costs of the detection pipeline at 1920 x 1080, one thread:
// frame bundles from UYVY and MJPEG camera frames (grey and colour views) and
// the built-in detector back-end. Targets: the grey view of a UYVY frame
// below 1 ms, an MJPEG decode below 8 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "pipeline/builtin_detector_backend.h"
#include "pipeline/frame_bundle.h"

namespace {

using View = Simd::View<Simd::MiAllocator>;

// Both sizes are even, as UYVY needs: two neighbouring pixels share four bytes, so a row takes 2 *
// 1920 = 3840 bytes.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A night sky in full-range grey: background 10..20 with sensor noise, a few
// hundred stars, and on some frames a meteor crossing.
std::vector<uint8_t> SkyGray(int index, std::mt19937& random) {
    std::vector<uint8_t> gray(static_cast<size_t>(kWidth) * kHeight);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    // 10.0f * y is a float before the division, so the background rises smoothly: row 540 gets 10
    // + 5 = 15. The clamp comes before the cast because a negative float has no defined value as
    // uint8_t.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            gray[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(
                std::clamp(10.0f + 10.0f * y / kHeight + noise(random), 0.0f, 255.0f));
    std::mt19937 stars(99);  // the same stars on every frame
    for (int s = 0; s < 300; ++s) {
        // The margin of two pixels keeps the 3 x 3 star inside the image: x runs from 2 to 1917
        // and y from 2 to 1077.
        const int x = 2 + static_cast<int>(stars() % (kWidth - 4));
        const int y = 2 + static_cast<int>(stars() % (kHeight - 4));
        const int peak = 60 + static_cast<int>(stars() % 180);
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                gray[static_cast<size_t>(y + dy) * kWidth + x + dx] =
                    static_cast<uint8_t>(dx == 0 && dy == 0 ? peak : peak / 3);
    }
    // The streak shows in 12 of every 50 frames and moves 14 pixels a frame, its centre going from
    // 400 to 554. Index 0 has none, so the single frames used for the bundle timings hold only sky
    // and stars.
    const int phase = index % 50;
    if (phase >= 10 && phase < 22) {
        const int cx = 400 + 14 * (phase - 10);
        for (int y = 500; y < 503; ++y)
            for (int x = cx - 10; x < cx + 10; ++x) gray[static_cast<size_t>(y) * kWidth + x] = 230;
    }
    return gray;
}

// UYVY with the grey values as luma (video range) and neutral chroma.
std::vector<uint8_t> ToUyvy(const std::vector<uint8_t>& gray) {
    std::vector<uint8_t> uyvy(gray.size() * 2);
    for (size_t i = 0; i < gray.size(); ++i) {
        uyvy[2 * i] = 128;
        // Luma sits in the odd bytes. The product is computed as int, so it cannot overflow a
        // byte: grey 10 gives 16 + 2190 / 255 = 24, and 255 gives 235.
        uyvy[2 * i + 1] = static_cast<uint8_t>(16 + gray[i] * 219 / 255);
    }
    return uyvy;
}

std::vector<uint8_t> ToJpeg(const std::vector<uint8_t>& gray) {
    View bgr(kWidth, kHeight, View::Bgr24);
    SimdGrayToBgr(gray.data(), kWidth, kHeight, kWidth, bgr.data, bgr.stride);
    size_t size = 0;
    uint8_t* bytes = SimdImageSaveToMemory(bgr.data, bgr.stride, kWidth, kHeight,
                                           SimdPixelFormatBgr24, SimdImageFileJpeg, 90, &size);
    std::vector<uint8_t> jpeg(bytes, bytes + size);
    // The encoded buffer comes from Simd's own allocator, so it is copied into the vector first
    // and then released with SimdFree.
    SimdFree(bytes);
    return jpeg;
}

// Built on the first call and shared afterwards. Callers fetch it before their timing loop, so
// that making the frame is not measured.
const std::vector<uint8_t>& UyvyFrame() {
    static const std::vector<uint8_t> frame = [] {
        std::mt19937 random(1);
        return ToUyvy(SkyGray(0, random));
    }();
    return frame;
}

const std::vector<uint8_t>& JpegFrame() {
    static const std::vector<uint8_t> frame = [] {
        std::mt19937 random(2);
        return ToJpeg(SkyGray(0, random));
    }();
    return frame;
}

// One iteration handles one frame, so the items per second reported are frames per second. Call it
// after the loop, when the iteration count is final.
void SetFrames(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Times the bare conversion into one reused buffer, leaving out the allocation and byte copy that
// UyvyBundleGray includes.
void UyvyLumaOnly(benchmark::State& state) {
    const auto& uyvy = UyvyFrame();
    View gray(kWidth, kHeight, View::Gray8);
    for (auto _ : state)
        UyvyToGray8(uyvy.data(), 2 * kWidth, kWidth, kHeight, gray.data, gray.stride);
    SetFrames(state);
}
BENCHMARK(UyvyLumaOnly)->Unit(benchmark::kMillisecond);

// The copy of the delivered bytes that every raw bundle makes.
void UyvyBundleCopy(benchmark::State& state) {
    const auto& uyvy = UyvyFrame();
    for (auto _ : state) {
        FrameBundle bundle(uyvy.data(), 2 * kWidth, kWidth, kHeight, FRAME_PIXEL_FORMAT_UYVY);
        benchmark::DoNotOptimize(bundle.raw.data());
    }
    SetFrames(state);
}
BENCHMARK(UyvyBundleCopy)->Unit(benchmark::kMillisecond);

// A new bundle each time means no view made for an earlier iteration can be reused. Subtracting
// UyvyBundleCopy leaves roughly the cost of the grey view.
void UyvyBundleGray(benchmark::State& state) {
    const auto& uyvy = UyvyFrame();
    for (auto _ : state) {
        FrameBundle bundle(uyvy.data(), 2 * kWidth, kWidth, kHeight, FRAME_PIXEL_FORMAT_UYVY);
        benchmark::DoNotOptimize(bundle.Gray8().data);
    }
    SetFrames(state);
}
BENCHMARK(UyvyBundleGray)->Unit(benchmark::kMillisecond);

void UyvyBundleBgr(benchmark::State& state) {
    const auto& uyvy = UyvyFrame();
    for (auto _ : state) {
        FrameBundle bundle(uyvy.data(), 2 * kWidth, kWidth, kHeight, FRAME_PIXEL_FORMAT_UYVY);
        benchmark::DoNotOptimize(bundle.BGR24().data);
    }
    SetFrames(state);
}
BENCHMARK(UyvyBundleBgr)->Unit(benchmark::kMillisecond);

void MjpegBundleGray(benchmark::State& state) {
    const auto& jpeg = JpegFrame();
    for (auto _ : state) {
        // For MJPEG the second argument is the number of compressed bytes, where the UYVY bundles
        // pass the row stride.
        FrameBundle bundle(jpeg.data(), static_cast<int>(jpeg.size()), kWidth, kHeight,
                           FRAME_PIXEL_FORMAT_MJPEG);
        benchmark::DoNotOptimize(bundle.Gray8().data);
    }
    SetFrames(state);
    state.counters["jpeg_kib"] = static_cast<double>(jpeg.size()) / 1024.0;
}
BENCHMARK(MjpegBundleGray)->Unit(benchmark::kMillisecond);

void MjpegBundleBgr(benchmark::State& state) {
    const auto& jpeg = JpegFrame();
    for (auto _ : state) {
        FrameBundle bundle(jpeg.data(), static_cast<int>(jpeg.size()), kWidth, kHeight,
                           FRAME_PIXEL_FORMAT_MJPEG);
        benchmark::DoNotOptimize(bundle.BGR24().data);
    }
    SetFrames(state);
}
BENCHMARK(MjpegBundleBgr)->Unit(benchmark::kMillisecond);

// The built-in back-end per frame, as the camera runtime feeds it: grey
// bundles (FRAME_PIXEL_FORMAT_GRAY8) made beforehand, or UYVY bundles converted on the way.
void BuiltinBackend(benchmark::State& state) {
    const bool from_uyvy = state.range(0) == 1;
    // Equals the period of the streak in SkyGray, so each pass through the frames holds exactly
    // one crossing, in frames 10 to 21.
    constexpr int kFrames = 50;
    std::vector<std::vector<uint8_t>> frames;
    std::mt19937 random(3);
    for (int i = 0; i < kFrames; ++i) {
        const auto gray = SkyGray(i, random);
        frames.push_back(from_uyvy ? ToUyvy(gray) : gray);
    }
    BuiltinDetectorBackend backend;
    backend.Configure(Simd::Motion::Options(), View());
    backend.SetOption("SaveColor", "0");
    // Time keeps rising by 0.04 s a frame, or 25 fps, even when the frames start again; one pass
    // covers 2 s.
    double time = 1.7e9;
    size_t meteors = 0;
    int index = 0;
    for (auto _ : state) {
        // Building the bundle is kept out of the measurement, while work that NextFrame asks of it
        // is timed.
        state.PauseTiming();
        const auto& frame = frames[index++ % kFrames];
        std::shared_ptr<FrameBundle> bundle;
        if (from_uyvy) {
            bundle = std::make_shared<FrameBundle>(frame.data(), 2 * kWidth, kWidth, kHeight,
                                                   FRAME_PIXEL_FORMAT_UYVY);
        } else {
            View gray(kWidth, kHeight, View::Gray8);
            // Copied with both strides given, since the view's rows may be padded beyond 1920
            // bytes.
            SimdCopy(frame.data(), kWidth, kWidth, kHeight, 1, gray.data, gray.stride);
            bundle = std::make_shared<FrameBundle>(std::move(gray), FRAME_PIXEL_FORMAT_GRAY8);
        }
        state.ResumeTiming();
        meteors += backend.NextFrame(bundle, time).size();
        time += 0.04;
    }
    SetFrames(state);
    // A total over the whole run, so it grows with the number of iterations.
    state.counters["meteors"] = static_cast<double>(meteors);
}
BENCHMARK(BuiltinBackend)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"uyvy"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

// Supplies main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
