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

void Append(IDetectorBackend::Meteors& from, IDetectorBackend::Meteors& to) {
    if (to.empty()) {
        to = std::move(from);
    } else {
        for (auto& meteor : from) to.push_back(std::move(meteor));
    }
    from.clear();
}

}  // namespace

void BuiltinDetectorBackend::Settle() {
    if (!ahead) return;
    try {
        Meteors meteors = ahead->Drain();
        Append(meteors, settled);
    } catch (const std::exception& e) {
        // As NextFrame would have thrown for that frame: the frame is lost.
        spdlog::error("BuiltinDetectorBackend: detection failed on a frame: {}", e.what());
    }
}

IDetectorBackend::Meteors BuiltinDetectorBackend::Step(Simd::Motion::Detector::FramePtr& frame,
                                                       double time) {
    Meteors result = std::move(settled);
    settled.clear();
    Meteors found = ahead ? ahead->NextFrame(std::move(frame), time)
                          : detector.NextFrame(frame, time, nullptr, nullptr);
    Append(found, result);
    return result;
}

void BuiltinDetectorBackend::DetectAhead(bool on) {
    if (!on) {
        Settle();
        ahead.reset();
        return;
    }
    if (ahead || std::thread::hardware_concurrency() < kAheadMinimumCores) return;
    try {
        ahead = std::make_unique<FrameAheadDetector>(detector, kAheadDepth);
    } catch (const std::system_error& e) {
        spdlog::warn("BuiltinDetectorBackend: detecting on one thread: {}", e.what());
    }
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
    Meteors result = std::move(settled);
    settled.clear();
    Meteors finished = detector.FinishInternal(nullptr);
    Append(finished, result);
    return result;
}

void BuiltinDetectorBackend::Clear() {
    if (ahead) ahead->Discard();
    settled.clear();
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
