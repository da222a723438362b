#include "diduvu_star_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "diduvu_star_candidates.h"
#include "diduvu_star_measure.h"

extern "C" {
#include <astrometry/image2xy.h>
#include <astrometry/permutedsort.h>
#include <astrometry/simplexy.h>
}

namespace {

constexpr const char* kDetectionFailed = "simplexy star detection failed";

// The detector first works on the frame downsampled by 2 and, when a pass
// finds no peak, halves it up to three more times.
constexpr int kFirstDownsample = 2;
constexpr int kFurtherHalvings = 3;

// The detector loses two working buffers, about five bytes per downsampled
// pixel, in every pass that finds no peak at all: its own halvings after an
// empty pass lose them again at each step (some 3.4 MB for a starless
// 1920x1080 frame), which a service measuring every event image of a cloudy
// night cannot afford, and the pointers never reach us to be freed. So the
// detector is never given a pass without a peak: each pass runs on a fresh
// copy of the frame with a bright square planted two downsampled pixels from
// its top-left corner (inside every caller's edge margin at the first pass),
// and that square's peak is dropped. The halvings are made here, each on a
// fresh copy downsampled twice as much, when a pass finds nothing but the
// square; the detector's own halvings would anyway work on the copy its
// failed pass left behind.
constexpr float kMarkerValue = 1e4f;  // far above any 8-bit pixel
// A pass needs this many downsampled pixels each way to hold the square.
constexpr int kSmallestPassSide = 8;

// The square covers downsampled pixels 1 and 2 each way: [d, 3d) at full size.
void PlantMarker(std::vector<float>& pixels, int width, int downsample) {
    for (int y = downsample; y < 3 * downsample; ++y) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width + downsample,
                    2 * downsample, kMarkerValue);
    }
}

bool IsMarker(const StarCandidate& peak, int downsample) {
    const double centre = 2.0 * downsample - 0.5;
    return std::abs(peak.x - centre) <= downsample && std::abs(peak.y - centre) <= downsample;
}

using Permutation = std::unique_ptr<int, decltype(&std::free)>;

// Indices of `values` by descending value, in the detector's own sort order.
Permutation SortDescending(const float* values, int count) {
    int* order = permuted_sort(values, sizeof(float), compare_floats_desc, nullptr, count);
    if (!order) throw std::bad_alloc();
    return Permutation(order, &std::free);
}

// Alternates between the order by flux and the order by flux plus background,
// each index taken once.
std::vector<int> OrderPeaks(const simplexy_t& detector) {
    const int count = detector.npeaks;
    if (count == 1) return {0};
    std::vector<float> with_background(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        with_background[static_cast<std::size_t>(i)] = detector.flux[i] + detector.background[i];
    }
    const Permutation by_flux = SortDescending(detector.flux, count);
    const Permutation by_total = SortDescending(with_background.data(), count);
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(count));
    std::vector<bool> taken(static_cast<std::size_t>(count), false);
    for (int i = 0; i < count; ++i) {
        for (const int index : {by_flux.get()[i], by_total.get()[i]}) {
            if (taken[static_cast<std::size_t>(index)]) continue;
            taken[static_cast<std::size_t>(index)] = true;
            order.push_back(index);
        }
    }
    return order;
}

// The detector keeps scratch state shared by every call in the process, so
// detections run one at a time.
std::mutex& DetectorMutex() {
    static std::mutex mutex;
    return mutex;
}

// The image as the detector takes it: 32-bit floats, rows without gaps.
std::vector<float> DetectorCopy(const Simd::View<Simd::MiAllocator>& image) {
    std::vector<float> pixels(image.width * image.height);
    for (std::size_t row = 0; row < image.height; ++row) {
        const std::uint8_t* source = image.Row<std::uint8_t>(row);
        std::copy(source, source + image.width, pixels.begin() + row * image.width);
    }
    return pixels;
}

enum class PassOutcome {
    Peaks,    // peaks found besides the square
    Nothing,  // only the square's peak
    Failed,   // the detector failed, or missed even the square
};

// One pass of the detector at `downsample` over a fresh copy with the square;
// the peaks besides the square's, in examination order.
PassOutcome DetectPass(const Simd::View<Simd::MiAllocator>& image, int downsample,
                       std::vector<StarCandidate>& found) {
    const auto width = static_cast<int>(image.width);
    std::vector<float> pixels = DetectorCopy(image);
    PlantMarker(pixels, width, downsample);
    const std::lock_guard<std::mutex> lock(DetectorMutex());
    simplexy_t detector;
    std::memset(&detector, 0, sizeof detector);
    simplexy_fill_in_defaults(&detector);
    detector.image = pixels.data();
    detector.nx = width;
    detector.ny = static_cast<int>(image.height);
    const int status = image2xy_run(&detector, downsample, 0);
    detector.image = nullptr;
    // Frees the detector's outputs on every way out, also when ordering throws.
    const std::unique_ptr<simplexy_t, decltype(&simplexy_free_contents)> outputs(
        &detector, &simplexy_free_contents);
    if (status != 0 || detector.npeaks < 1) return PassOutcome::Failed;

    found.clear();
    found.reserve(static_cast<std::size_t>(detector.npeaks));
    for (const int index : OrderPeaks(detector)) {
        // The detector reports 1-based positions; ours put pixel (0, 0)'s
        // centre at 0.
        const StarCandidate peak{static_cast<double>(detector.x[index]) - 1.0,
                                 static_cast<double>(detector.y[index]) - 1.0};
        if (!IsMarker(peak, downsample)) found.push_back(peak);
    }
    return found.empty() ? PassOutcome::Nothing : PassOutcome::Peaks;
}

// The first `max_candidates` peaks of the first pass that finds any, in
// examination order. False when the detector fails or no pass finds a peak.
bool DetectPeaks(const Simd::View<Simd::MiAllocator>& image, int max_candidates,
                 std::vector<StarCandidate>& peaks) {
    const auto shorter = static_cast<int>(std::min(image.width, image.height));
    std::vector<StarCandidate> found;
    for (int halvings = 0; halvings <= kFurtherHalvings; ++halvings) {
        const int downsample = kFirstDownsample << halvings;
        if (shorter < kSmallestPassSide * downsample) return false;
        const PassOutcome outcome = DetectPass(image, downsample, found);
        if (outcome == PassOutcome::Failed) return false;
        if (outcome == PassOutcome::Peaks) {
            const auto count =
                std::min(static_cast<std::size_t>(std::max(0, max_candidates)), found.size());
            peaks.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count));
            return true;
        }
    }
    return false;
}

}  // namespace

StarExtractionResult ExtractImageStars(const Simd::View<Simd::MiAllocator>& image,
                                       const StarExtractionOptions& options) {
    StarExtractionResult result;
    if (!image.data || image.format != Simd::View<Simd::MiAllocator>::Gray8) {
        result.error = "invalid grayscale image";
        return result;
    }
    const auto width = static_cast<std::int32_t>(image.width);
    const auto height = static_cast<std::int32_t>(image.height);

    std::vector<StarCandidate> peaks;
    if (!DetectPeaks(image, options.max_candidates, peaks)) {
        result.error = kDetectionFailed;
        return result;
    }
    result.stars = AcceptStarCandidates(
        peaks, width, height, options, [&](double x, double y, ImageStarObs& star) {
            return RefineStarCentroid(image, x, y, options.refine_window, star, 1.0f);
        });
    return result;
}

bool DidUvuStarExtractorAvailable() {
    return true;
}
