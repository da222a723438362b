/*
 * Adapts a detector plug-in's C function table to the detector back-end interface. The constructor
 * creates the plug-in context that later calls pass back, and the destructor releases it.
 * Configure sends settings and mask, NextFrame picks a pixel layout the plug-in can take and turns
 * the result record into meteors, and Finish converts one last record in the same way. Optional
 * table entries are tested with HasSlot before use, so a plug-in lacking one gets a neutral answer
 * instead of a call. Failures end in a log line and an empty result, not an exception.
 */
#include "plugin_detector_backend.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "plugin_error_text.h"
#include "plugin_host/plugin_options.h"

using nlohmann::json;

// The key text reads the member `entry`, not the parameter, which works because `entry` is
// declared before `next_frame_what` and so is initialised first. Every early return below leaves
// `ctx` null, the state the other methods test for.
PluginDetectorBackend::PluginDetectorBackend(const DetectorRegistry::Entry& entry_,
                                             std::string plugin_options_)
    : entry(entry_),
      plugin_options(std::move(plugin_options_)),
      next_frame_what("PluginDetectorBackend: next_frame of '" + entry.type + "'") {
    const DetPluginApiV1& api = entry.api;
    if (!HasSlot(api, &DetPluginApiV1::create)) {
        spdlog::error("PluginDetectorBackend: detector plugin '{}' has no create function",
                      entry.type);
        return;
    }
    DetPluginCtx* created = nullptr;
    const int32_t status = api.create(&created);
    // OK with a null context counts as a failure too. A context handed over together with an error
    // status is destroyed here, but only after its error text has been read from it.
    if (status != PLUGIN_STATUS_OK || created == nullptr) {
        spdlog::error("PluginDetectorBackend: failed to create detector plugin '{}' (status={}{})",
                      entry.type, status, ErrorSuffix(LastPluginError(api, created)));
        if (created != nullptr && HasSlot(api, &DetPluginApiV1::destroy)) api.destroy(created);
        return;
    }
    ctx = created;
}

PluginDetectorBackend::~PluginDetectorBackend() {
    // `entry` is a member and is destroyed after this body, so the function table is still there
    // for the call.
    if (ctx != nullptr && HasSlot(entry.api, &DetPluginApiV1::destroy)) entry.api.destroy(ctx);
}

std::string PluginDetectorBackend::ContextError() const {
    return LastPluginError(entry.api, ctx);
}

int PluginDetectorBackend::PreferredFormat() {
    if (ctx == nullptr || !HasSlot(entry.api, &DetPluginApiV1::preferred_format))
        return DET_PREFERRED_FORMAT_NATIVE;
    return entry.api.preferred_format(ctx);
}

// The JSON library keeps object members sorted by name, so the text does not follow the order of
// this list. Widening a float shows its exact stored value: 0.1f is written as
// 0.10000000149011612. The names are what the camera's plug-in options must match to replace a
// setting.
std::string PluginDetectorBackend::OptionsJson(const Simd::Motion::Options& o) {
    const json settings = {
        {"CalibrationScaleLevelMax", o.CalibrationScaleLevelMax},
        {"DifferenceGrayFeatureWeight", o.DifferenceGrayFeatureWeight},
        {"DifferenceDxFeatureWeight", o.DifferenceDxFeatureWeight},
        {"DifferenceDyFeatureWeight", o.DifferenceDyFeatureWeight},
        {"BackgroundSabotageCountMax", o.BackgroundSabotageCountMax},
        {"TrackingTrajectoryMax", o.TrackingTrajectoryMax},
        {"TrackingAveragingHalfRange", o.TrackingAveragingHalfRange},
        {"FrameBufferCount", o.FrameBufferCount},
        {"UnlinearLimit", o.UnlinearLimit},
        {"DenoiseLevel", o.DenoiseLevel},
        {"MaxDetectSize", o.MaxDetectSize},
        {"brightThreshold", o.brightThreshold},
        {"regionWidthThresh", o.regionWidthThresh},
        {"objectsLimit", o.objectsLimit},
        {"SegmentationMergeBorder", o.SegmentationMergeBorder},
        {"PersistenceSearchRadius", o.PersistenceSearchRadius},
        {"MotionChainLimit", o.MotionChainLimit},
        {"AccumFrames", o.AccumFrames},
        {"BackgroundGrowTime", o.BackgroundGrowTime},
        {"BackgroundStatUpdateTime", o.BackgroundStatUpdateTime},
        {"BackgroundUpdateTime", o.BackgroundUpdateTime},
        {"SegmentationCreateThreshold", o.SegmentationCreateThreshold},
        {"SegmentationExpandCoefficient", o.SegmentationExpandCoefficient},
        {"StabilityRegionAreaMax", o.StabilityRegionAreaMax},
        {"TrackingRemoveTime", o.TrackingRemoveTime},
        {"TrackingAdditionalLinking", o.TrackingAdditionalLinking},
        {"ClassificationShiftMin", o.ClassificationShiftMin},
        {"ClassificationTimeMin", o.ClassificationTimeMin},
        {"DurationLimit", o.DurationLimit},
        {"PixelSpeedLimit", o.PixelSpeedLimit},
        {"MinLength", o.MinLength},
        {"LinkAngleThreshold", static_cast<double>(o.LinkAngleThreshold)},
        {"MotionChainHeadingTol", static_cast<double>(o.MotionChainHeadingTol)},
        {"MinAspectRatio", static_cast<double>(o.MinAspectRatio)},
        {"AdaptiveThreshK", static_cast<double>(o.AdaptiveThreshK)},
        {"MaxDeviationRatio", static_cast<double>(o.MaxDeviationRatio)},
        {"BboxDominance", static_cast<double>(o.BboxDominance)},
        {"BboxMinRatio", static_cast<double>(o.BboxMinRatio)},
        {"DifferencePropagateForward", o.DifferencePropagateForward},
        {"DifferenceRoiMaskEnable", o.DifferenceRoiMaskEnable},
        {"StrictConnectivity", o.StrictConnectivity},
        {"AccumBeforeBinarize", o.AccumBeforeBinarize},
    };
    return settings.dump();
}

// Works in two steps: the detector settings become JSON, then the camera's options are merged over
// them. Broken options cost only the overrides, since the plug-in is still configured with the
// plain settings.
void PluginDetectorBackend::Configure(const Simd::Motion::Options& options, const View& mask) {
    if (ctx == nullptr || !HasSlot(entry.api, &DetPluginApiV1::configure)) return;
    const std::string settings = OptionsJson(options);
    std::string text = settings;
    json overrides;
    std::string error;
    // The merge runs only when parsing succeeded, so `overrides` is never used half-read. Both
    // steps report through the same `error`.
    if (!ParsePluginOptionsJson(plugin_options, &overrides, &error) ||
        !MergePluginOptionsJson(settings, overrides, &text, &error)) {
        spdlog::warn("PluginDetectorBackend: ignoring invalid options for '{}'{}{}", entry.type,
                     error.empty() ? "" : ": ", error);
        // Put back in full, so that nothing a failed merge may have written to `text` reaches the
        // plug-in.
        text = settings;
    }
    // An unusable mask is passed as a null pointer with stride, width and height all 0, so the
    // plug-in never sees sizes without pixels.
    const bool has_mask = mask.format == View::Gray8 && mask.width != 0 && mask.height != 0;
    const int32_t status =
        entry.api.configure(ctx, text.c_str(), has_mask ? mask.data : nullptr,
                            has_mask ? static_cast<int32_t>(mask.stride) : 0,
                            has_mask ? mask.width : 0, has_mask ? mask.height : 0);
    if (status != PLUGIN_STATUS_OK)
        spdlog::error("PluginDetectorBackend: configure failed for '{}' (status={}{})", entry.type,
                      status, ErrorSuffix(ContextError()));
}

// The pixels are borrowed from the bundle for the length of the call; the caller's shared pointer
// keeps them alive meanwhile. No meteors come back for a missing context, bundle or slot, nor for
// a failed frame, so the caller cannot tell these from a quiet frame.
IDetectorBackend::Meteors PluginDetectorBackend::NextFrame(
    const std::shared_ptr<FrameBundle>& bundle, double time) {
    if (ctx == nullptr || bundle == nullptr || !HasSlot(entry.api, &DetPluginApiV1::next_frame))
        return {};
    const uint8_t* pixels = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    // Only the raw branch below keeps this value; the two view branches overwrite it with the
    // format they deliver.
    int32_t pixel_format = bundle->format;
    const int preferred = PreferredFormat();
    const auto use_view = [&](const View& view, int32_t format) {
        pixels = view.data;
        stride = static_cast<int32_t>(view.stride);
        width = static_cast<int32_t>(view.width);
        height = static_cast<int32_t>(view.height);
        pixel_format = format;
    };
    // The plug-in's wish comes first: a grey bundle is still handed over as BGR24 when that is
    // preferred. With a native preference, a grey bundle takes the Gray8 view and any other format
    // goes out raw under its own format code.
    if (preferred == DET_PREFERRED_FORMAT_BGR24) {
        use_view(bundle->BGR24(), FRAME_PIXEL_FORMAT_BGR24);
    } else if (preferred == DET_PREFERRED_FORMAT_GRAY8 ||
               bundle->format == FRAME_PIXEL_FORMAT_GRAY8) {
        use_view(bundle->Gray8(), FRAME_PIXEL_FORMAT_GRAY8);
    } else {
        pixels = bundle->RawData();
        stride = bundle->RawStride();
        width = bundle->width;
        height = bundle->height;
    }
    // Zeroed first, so fields the plug-in does not fill in read as zero or null during conversion.
    DetResult result{};
    const int32_t status =
        entry.api.next_frame(ctx, pixels, stride, width, height, pixel_format, time, &result);
    if (status != PLUGIN_STATUS_OK) {
        // Failed and Succeeded must get the same key, because that is what ties a good frame to
        // the failures before it.
        frame_failures.Failed(next_frame_what,
                              fmt::format("PluginDetectorBackend: next_frame failed for '{}' "
                                          "(status={}{})",
                                          entry.type, status, ErrorSuffix(ContextError())));
        return {};
    }
    frame_failures.Succeeded(next_frame_what);
    return ConvertResult(result, entry.type);
}

// Runs once at the end rather than per frame, so a failure is logged directly instead of through
// the repeated-failure log.
IDetectorBackend::Meteors PluginDetectorBackend::Finish() {
    if (ctx == nullptr || !HasSlot(entry.api, &DetPluginApiV1::finish)) return {};
    DetResult result{};
    const int32_t status = entry.api.finish(ctx, &result);
    if (status != PLUGIN_STATUS_OK) {
        spdlog::error("PluginDetectorBackend: finish failed for '{}' (status={}{})", entry.type,
                      status, ErrorSuffix(ContextError()));
        return {};
    }
    return ConvertResult(result, entry.type);
}

void PluginDetectorBackend::Clear() {
    if (ctx != nullptr && HasSlot(entry.api, &DetPluginApiV1::clear)) entry.api.clear(ctx);
}

void PluginDetectorBackend::SetOption(const std::string& key, const std::string& value) {
    if (ctx == nullptr || !HasSlot(entry.api, &DetPluginApiV1::set_option)) return;
    const int32_t status = entry.api.set_option(ctx, key.c_str(), value.c_str());
    // A plug-in may not know every option, so this status is logged at debug level only; other
    // failures are errors. Neither reaches the caller.
    if (status == PLUGIN_STATUS_NOT_SUPPORTED) {
        spdlog::debug("PluginDetectorBackend: option '{}' unsupported by '{}'{}", key, entry.type,
                      ErrorSuffix(ContextError()));
    } else if (status != PLUGIN_STATUS_OK) {
        spdlog::error("PluginDetectorBackend: option '{}' failed for '{}' (status={}{})", key,
                      entry.type, status, ErrorSuffix(ContextError()));
    }
}

// Asks the plug-in nothing, so the line is the same with or without a context.
std::vector<std::string> PluginDetectorBackend::DescribeMemory() {
    return {"detector plugin type=" + entry.type + " memory_stats=unavailable"};
}
