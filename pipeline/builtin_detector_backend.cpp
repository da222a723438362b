#include "builtin_detector_backend.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "detector/frame_recycling.h"

namespace {

using Simd::Motion::FrameAheadDetector;

// Objects smaller than this share of the frame are not worth a model region.
const Simd::Point<double> kMinimumObjectSize(0.005, 0.005);
// Below this many cores the helper would mostly wait for the decoder's
// threads and the caller's.
constexpr unsigned kAheadMinimumCores = 4;
constexpr size_t kAheadDepth = 3;

}  // namespace

void BuiltinDetectorBackend::Settle() {
    if (!ahead) return;
    // The frames go to the caller's callback; a frame that fails is lost as
    // NextFrame would lose it, and the frames after it are still completed.
    for (;;) {
        try {
            ahead->Drain();
            return;
        } catch (const std::exception& e) {
            spdlog::error("BuiltinDetectorBackend: detection failed on a frame: {}", e.what());
        }
    }
}

IDetectorBackend::Meteors BuiltinDetectorBackend::Step(Simd::Motion::Detector::FramePtr& frame,
                                                       double time) {
    return ahead ? ahead->NextFrame(std::move(frame), time)
                 : detector.NextFrame(frame, time, nullptr, nullptr);
}

bool BuiltinDetectorBackend::DetectAhead(FrameCompleted completed) {
    Settle();
    ahead.reset();
    if (!completed || std::thread::hardware_concurrency() < kAheadMinimumCores) return false;
    try {
        ahead = std::make_unique<FrameAheadDetector>(detector, kAheadDepth, std::move(completed));
    } catch (const std::system_error& e) {
        spdlog::warn("BuiltinDetectorBackend: detecting on one thread: {}", e.what());
    }
    return ahead != nullptr;
}

void BuiltinDetectorBackend::Configure(const Simd::Motion::Options& options, const View& mask) {
    const bool has_mask = mask.format == View::Gray8 && mask.width != 0 && mask.height != 0;
    detector.roiModel =
        has_mask ? Simd::Motion::Model(kMinimumObjectSize, mask)
                 : Simd::Motion::Model(kMinimumObjectSize, std::vector<Simd::Point<double>>{});
    detector.SetOptions(options);
}

IDetectorBackend::Meteors BuiltinDetectorBackend::NextFrame(
    const std::shared_ptr<FrameBundle>& bundle, double time) {
    auto frame = std::make_shared<Simd::Motion::twFrame>();
    const View* gray = bundle ? &bundle->Gray8() : nullptr;
    if (gray != nullptr && gray->data != nullptr) {
        if (save_color) {
            frame->gray = View(gray->width, gray->height, gray->stride, View::Gray8, gray->data);
            frame->bundle = bundle;
        } else {
            frame->gray = gray->Clone();
        }
    }
    return Step(frame, time);
}

IDetectorBackend::Meteors BuiltinDetectorBackend::NextFrameHandedOver(
    std::shared_ptr<FrameBundle> bundle, double time) {
    // The count is checked as well: a bundle that is still shared (a caller
    // that broke the rule) is only read, never emptied under its other owner.
    if (!save_color && bundle && bundle.use_count() == 1) {
        // A scan makes and lets go of a frame for every picture: its pixels
        // are used again.
        auto frame = tw::motion::RecyclingFrame();
        if (bundle->TakeSourceGray(frame->gray)) {
            bundle.reset();
            return Step(frame, time);
        }
    }
    return NextFrame(bundle, time);
}

IDetectorBackend::Meteors BuiltinDetectorBackend::Finish() {
    Settle();
    return detector.FinishInternal(nullptr);
}

void BuiltinDetectorBackend::Clear() {
    if (ahead) ahead->Discard();
    detector.Clear();
}

void BuiltinDetectorBackend::SetOption(const std::string& key, const std::string& value) {
    if (key == "SaveColor") {
        save_color = value == "true" || value == "on" || value == "1";
    } else if (key == "FrameBufferCount") {
        Settle();
        // A bad value must not end the camera's detection thread.
        try {
            detector.options.FrameBufferCount = std::stoi(value);
        } catch (const std::logic_error& e) {
            spdlog::warn(
                "BuiltinDetectorBackend: FrameBufferCount '{}' is not a number ({}); keeping {}",
                value, e.what(), detector.options.FrameBufferCount);
        }
    }
}

size_t BuiltinDetectorBackend::TrackingObjectCount() {
    return detector.tracking.objects.size();
}

size_t BuiltinDetectorBackend::MovingRegionCount() {
    return detector.scene.regions.size();
}
