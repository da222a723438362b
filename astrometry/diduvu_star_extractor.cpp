#include "diduvu_star_extractor.h"

#include <algorithm>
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

// The detector loses its working buffers whenever a pass finds no peak at all
// (some 3.4 MB for a starless 1920x1080 frame with our downsampling), which a
// service measuring every event image of a cloudy night cannot afford. A
// bright spot planted in the top-left corner of the detector's copy, well
// inside every caller's edge margin, gives every pass a peak; its own peak is
// then dropped. A frame with nothing else still fails, at the first pass.
constexpr int kMarkerSize = 6;
constexpr float kMarkerValue = 1e4f;  // far above any 8-bit pixel
constexpr double kMarkerReach = 8.0;  // peaks this near the corner are the marker's

void PlantMarker(std::vector<float>& pixels, int width, int height) {
    for (int y = 0; y < std::min(kMarkerSize, height); ++y) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width,
                    std::min(kMarkerSize, width), kMarkerValue);
    }
}

bool IsMarker(double x, double y) {
    return x < kMarkerReach && y < kMarkerReach;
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

// Runs the detector on `pixels` (which it may overwrite) and returns the first
// `max_candidates` peaks in examination order. False when the detector fails
// or finds no peak.
bool DetectPeaks(std::vector<float>& pixels, int width, int height, int max_candidates,
                 std::vector<StarCandidate>& peaks) {
    if (width <= 0 || height <= 0) return false;
    PlantMarker(pixels, width, height);
    const std::lock_guard<std::mutex> lock(DetectorMutex());
    simplexy_t detector;
    std::memset(&detector, 0, sizeof detector);
    simplexy_fill_in_defaults(&detector);
    detector.image = pixels.data();
    detector.nx = width;
    detector.ny = height;
    // Downsample by 2; halve up to three more times while nothing is found.
    const int status = image2xy_run(&detector, 2, 3);
    detector.image = nullptr;
    // Frees the detector's outputs on every way out, also when ordering throws.
    const std::unique_ptr<simplexy_t, decltype(&simplexy_free_contents)> outputs(
        &detector, &simplexy_free_contents);
    if (status != 0 || detector.npeaks < 1) return false;

    std::vector<StarCandidate> found;
    found.reserve(static_cast<std::size_t>(detector.npeaks));
    for (const int index : OrderPeaks(detector)) {
        // The detector reports 1-based positions; ours put pixel (0, 0)'s
        // centre at 0.
        const StarCandidate peak{static_cast<double>(detector.x[index]) - 1.0,
                                 static_cast<double>(detector.y[index]) - 1.0};
        if (!IsMarker(peak.x, peak.y)) found.push_back(peak);
    }
    if (found.empty()) return false;
    const auto count =
        std::min(static_cast<std::size_t>(std::max(0, max_candidates)), found.size());
    peaks.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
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
    {
        std::vector<float> pixels(image.width * image.height);
        for (std::size_t row = 0; row < image.height; ++row) {
            const std::uint8_t* source = image.Row<std::uint8_t>(row);
            std::copy(source, source + image.width, pixels.begin() + row * image.width);
        }
        if (!DetectPeaks(pixels, width, height, options.max_candidates, peaks)) {
            result.error = kDetectionFailed;
            return result;
        }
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
