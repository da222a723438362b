// Per-frame costs of the image layer on a 1920 x 1080 frame, one thread.
// Targets: every per-pixel pass over a grey frame below 1 ms, UYVY to BGR
// below 3 ms.

#include <Simd/Simd.h>
#include <benchmark/benchmark.h>

#include <random>

namespace {

using View = Simd::View<Simd::MiAllocator>;

// Both sides are even: UYVY shares its colour bytes between two neighbouring pixels, and
// AreaDownscaleByTwo halves both sides without a remainder.
constexpr size_t kWidth = 1920;
constexpr size_t kHeight = 1080;

// A frame of noise over a gradient: neither constant (too easy for the
// codecs) nor pure noise.
View MakeFrame(View::Format format, size_t width = kWidth) {
    View frame(width, kHeight, format);
    // The fixed seed makes every call with the same format and width return the same bytes, so
    // runs can be compared.
    std::mt19937 random(7);
    // Counts bytes without the row padding that the stride may add: 5760 for Bgr24, 3840 for the
    // double-width UYVY frame.
    const size_t rowBytes = width * frame.PixelSize();
    for (size_t y = 0; y < kHeight; ++y) {
        // The cast wraps modulo 256. A grey frame peaks at (1919 + 1079) / 16 + 7 = 194 and never
        // wraps; the wider rows of Bgr24 and UYVY do.
        for (size_t i = 0; i < rowBytes; ++i)
            frame.Row(y)[i] = static_cast<uint8_t>((i + y) / 16 + random() % 8);
    }
    return frame;
}

// Call it after the timing loop, when iterations() is the full count. Each iteration counts
// 2,073,600 pixels, which gives the report a pixel rate.
void SetPixels(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWidth * kHeight));
}

void BgrToGray(benchmark::State& state) {
    const View bgr = MakeFrame(View::Bgr24);
    // Allocated once before the loop, so the timing covers the conversion and not the allocation.
    View gray(kWidth, kHeight, View::Gray8);
    for (auto _ : state)
        SimdBgrToGray(bgr.data, kWidth, kHeight, bgr.stride, gray.data, gray.stride);
    SetPixels(state);
}
BENCHMARK(BgrToGray)->Unit(benchmark::kMillisecond);

// UYVY rows hold two bytes per pixel: the "grey" frame here is 2 x wide.
void UyvyToBgr(benchmark::State& state) {
    const View uyvy = MakeFrame(View::Gray8, 2 * kWidth);
    View bgr(kWidth, kHeight, View::Bgr24);
    for (auto _ : state)
        SimdUyvy422ToBgr(uyvy.data, uyvy.stride, kWidth, kHeight, bgr.data, bgr.stride,
                         SimdYuvBt601);
    SetPixels(state);
}
BENCHMARK(UyvyToBgr)->Unit(benchmark::kMillisecond);

void UyvyToGray(benchmark::State& state) {
    const View uyvy = MakeFrame(View::Gray8, 2 * kWidth);
    // Grey is the second byte of each UYVY pair, so this call needs no colour matrix, unlike
    // UyvyToBgr.
    View gray(kWidth, kHeight, View::Gray8);
    for (auto _ : state)
        SimdUyvy422ToGray(uyvy.data, uyvy.stride, kWidth, kHeight, gray.data, gray.stride);
    SetPixels(state);
}
BENCHMARK(UyvyToGray)->Unit(benchmark::kMillisecond);

void AbsDifference(benchmark::State& state) {
    const View a = MakeFrame(View::Gray8);
    const View b = MakeFrame(View::Gray8);
    View out(kWidth, kHeight, View::Gray8);
    for (auto _ : state)
        SimdAbsDifference(a.data, a.stride, b.data, b.stride, out.data, out.stride, kWidth,
                          kHeight);
    SetPixels(state);
}
BENCHMARK(AbsDifference)->Unit(benchmark::kMillisecond);

void Binarization(benchmark::State& state) {
    const View src = MakeFrame(View::Gray8);
    View out(kWidth, kHeight, View::Gray8);
    for (auto _ : state) {
        // Values above 100 become 255, the rest 0, and 100 itself gives 0. The gradient crosses
        // the threshold, so both results occur.
        SimdBinarization(src.data, src.stride, kWidth, kHeight, 100, 255, 0, out.data, out.stride,
                         SimdCompareGreater);
    }
    SetPixels(state);
}
BENCHMARK(Binarization)->Unit(benchmark::kMillisecond);

void MedianRhomb3x3(benchmark::State& state) {
    const View src = MakeFrame(View::Gray8);
    View out(kWidth, kHeight, View::Gray8);
    for (auto _ : state)
        SimdMedianFilterRhomb3x3(src.data, src.stride, kWidth, kHeight, 1, out.data, out.stride);
    SetPixels(state);
}
BENCHMARK(MedianRhomb3x3)->Unit(benchmark::kMillisecond);

// The detector filters its difference image in place, which costs a copy.
void MedianRhomb3x3InPlace(benchmark::State& state) {
    // Source and destination are one buffer, so from the second iteration on the input is already
    // filtered.
    View image = MakeFrame(View::Gray8);
    for (auto _ : state)
        SimdMedianFilterRhomb3x3(image.data, image.stride, kWidth, kHeight, 1, image.data,
                                 image.stride);
    SetPixels(state);
}
BENCHMARK(MedianRhomb3x3InPlace)->Unit(benchmark::kMillisecond);

void AreaDownscaleByTwo(benchmark::State& state) {
    // The channel count comes from Arg; anything but 1 selects Bgr24, so 3 is the only other value
    // that matches the frame.
    const size_t channels = static_cast<size_t>(state.range(0));
    const View src = MakeFrame(channels == 1 ? View::Gray8 : View::Bgr24);
    View out(kWidth / 2, kHeight / 2, src.format);
    // Built once outside the loop, so its setup is not timed. At this exact ratio each output
    // pixel averages a 2 x 2 source block.
    void* resizer = SimdResizerInit(kWidth, kHeight, kWidth / 2, kHeight / 2, channels,
                                    SimdResizeChannelByte, SimdResizeMethodArea);
    for (auto _ : state) SimdResizerRun(resizer, src.data, src.stride, out.data, out.stride);
    SimdRelease(resizer);
    // Counts source pixels, four for each output pixel.
    SetPixels(state);
}
BENCHMARK(AreaDownscaleByTwo)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void PngEncodeGray(benchmark::State& state) {
    const View gray = MakeFrame(View::Gray8);
    size_t size = 0;
    for (auto _ : state) {
        // Every iteration gets a new buffer and must free it, so the timing includes both.
        uint8_t* png =
            SimdImageSaveToMemory(gray.data, gray.stride, kWidth, kHeight, SimdPixelFormatGray8,
                                  SimdImageFilePng, static_cast<int>(state.range(0)), &size);
        SimdFree(png);
    }
    // The size from the last iteration; the input never changes.
    state.counters["bytes"] = static_cast<double>(size);
    SetPixels(state);
}
BENCHMARK(PngEncodeGray)->Arg(7)->Unit(benchmark::kMillisecond);

// An MJPEG camera frame decoded straight to grey, as the detector asks for it.
void JpegDecodeToGray(benchmark::State& state) {
    const View bgr = MakeFrame(View::Bgr24);
    size_t size = 0;
    // Encoded once, untimed; the buffer must outlive the loop that reads it.
    uint8_t* jpeg = SimdImageSaveToMemory(bgr.data, bgr.stride, kWidth, kHeight,
                                          SimdPixelFormatBgr24, SimdImageFileJpeg, 85, &size);
    for (auto _ : state) {
        // Starts empty each time, so allocating the decoded image is part of the measured cost.
        View gray;
        if (!gray.Load(jpeg, size, View::Gray8)) state.SkipWithError("decode failed");
    }
    SimdFree(jpeg);
    SetPixels(state);
}
BENCHMARK(JpegDecodeToGray)->Unit(benchmark::kMillisecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
