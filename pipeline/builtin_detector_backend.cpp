#include "builtin_detector_backend.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace {

// Objects smaller than this share of the frame are not worth a model region.
const Simd::Point<double> kMinimumObjectSize(0.005, 0.005);

}  // namespace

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
    return detector.NextFrame(frame, time, nullptr, nullptr);
}

IDetectorBackend::Meteors BuiltinDetectorBackend::NextFrameHandedOver(
    std::shared_ptr<FrameBundle> bundle, double time) {
    // The count is checked as well: a bundle that is still shared (a caller
    // that broke the rule) is only read, never emptied under its other owner.
    if (!save_color && bundle && bundle.use_count() == 1) {
        auto frame = std::make_shared<Simd::Motion::twFrame>();
        if (bundle->TakeSourceGray(frame->gray)) {
            bundle.reset();
            return detector.NextFrame(frame, time, nullptr, nullptr);
        }
    }
    return NextFrame(bundle, time);
}

IDetectorBackend::Meteors BuiltinDetectorBackend::Finish() {
    return detector.FinishInternal(nullptr);
}

void BuiltinDetectorBackend::Clear() {
    detector.Clear();
}

void BuiltinDetectorBackend::SetOption(const std::string& key, const std::string& value) {
    if (key == "SaveColor") {
        save_color = value == "true" || value == "on" || value == "1";
    } else if (key == "FrameBufferCount") {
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
