// The back-end that hands a camera's frames to a detector plug-in and turns
// its result records into meteors with their own copies of the track samples
// and frame images. The camera runtime uses it only when HasContext(). A
// failing frame is logged as a repeated failure (tw::RepeatedFailureLog).
#pragma once

#include <string>

#include "common/repeated_failure_log.h"
#include "detector_backend.h"
#include "plugin_host/plugin_registry.h"

class PluginDetectorBackend : public IDetectorBackend {
  public:
    // Copies the entry and creates the plug-in context; a failure is logged
    // and leaves the back-end without a context.
    PluginDetectorBackend(const DetectorRegistry::Entry& entry, std::string plugin_options);
    ~PluginDetectorBackend() override;
    PluginDetectorBackend(const PluginDetectorBackend&) = delete;
    PluginDetectorBackend& operator=(const PluginDetectorBackend&) = delete;

    bool HasContext() const { return ctx != nullptr; }

    // The plug-in's preferred_format, or DET_PREFERRED_FORMAT_NATIVE when it
    // has none.
    int PreferredFormat() override;
    // Sends the 42 detector settings as compact JSON with the camera's plug-in
    // options laid over them, and the mask when it is Gray8 with pixels.
    void Configure(const Simd::Motion::Options& options, const View& mask) override;
    Meteors NextFrame(const std::shared_ptr<FrameBundle>& bundle, double time) override;
    Meteors Finish() override;
    void Clear() override;
    void SetOption(const std::string& key, const std::string& value) override;
    size_t TrackingObjectCount() override { return 0; }
    size_t MovingRegionCount() override { return 0; }
    std::vector<std::string> DescribeMemory() override;

    // The detector settings as the plug-in receives them before the camera's
    // options: one member per setting, floats widened to double.
    static std::string OptionsJson(const Simd::Motion::Options& options);
    // New meteors from a result record; invalid frames are dropped with a
    // warning naming `type`.
    static Meteors ConvertResult(const DetResult& result, const std::string& type);

  private:
    std::string ContextError() const;

    DetectorRegistry::Entry entry;
    DetPluginCtx* ctx = nullptr;
    std::string plugin_options;
    // A plug-in that fails a frame fails the next ones too, 25 a second.
    tw::RepeatedFailureLog frame_failures;
    // Their key, made once rather than for every frame.
    std::string next_frame_what;
};
