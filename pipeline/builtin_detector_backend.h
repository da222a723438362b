// The back-end over the program's own meteor motion detector.
#pragma once

#include <memory>

#include "detector/detector.h"
#include "detector/frame_ahead.h"
#include "detector_backend.h"

class BuiltinDetectorBackend : public IDetectorBackend {
  public:
    int PreferredFormat() override { return DET_PREFERRED_FORMAT_GRAY8; }
    // A Gray8 mask with pixels bounds the search; anything else means the
    // whole frame.
    void Configure(const Simd::Motion::Options& options, const View& mask) override;
    Meteors NextFrame(const std::shared_ptr<FrameBundle>& bundle, double time) override;
    // Without colour keeping, a grey bundle handed over gives the detector
    // its grey image itself: the copy that NextFrame makes is not needed.
    Meteors NextFrameHandedOver(std::shared_ptr<FrameBundle> bundle, double time) override;
    // The difference runs ahead on a helper thread (false on a machine of
    // fewer than four cores, or when the thread cannot be started). While it
    // is on, the helper writes the detector's difference state between
    // calls: DescribeMemory only after Finish, Clear or turning it off.
    bool DetectAhead(FrameCompleted completed) override;
    // The detector's bound (Detector::EarliestEventTimeToCome). While it
    // detects ahead, `time` must be a completed frame's (as FrameCompleted
    // gives it): the frames still in flight come later.
    double EarliestEventTimeToCome(double time) override {
        return detector.EarliestEventTimeToCome(time);
    }
    Meteors Finish() override;
    void Clear() override;
    // "SaveColor": on for exactly "true", "on" or "1". "FrameBufferCount": a
    // decimal number; text without one is logged and the limit kept. Other
    // keys are ignored.
    void SetOption(const std::string& key, const std::string& value) override;
    size_t TrackingObjectCount() override;
    size_t MovingRegionCount() override;
    // Six lines: settings, objects, frame buffer, motion chains, pending
    // candidates and scene images.
    std::vector<std::string> DescribeMemory() override;

    Simd::Motion::Detector detector;
    // Each detector frame keeps its source bundle, so the colour view and raw
    // pixels stay available with the frames a meteor keeps.
    bool save_color = true;

  private:
    Meteors Step(Simd::Motion::Detector::FramePtr& frame, double time);
    // Before the detector is read or changed: every frame in flight completed
    // (through the callback).
    void Settle();

    // Set while detecting ahead.
    std::unique_ptr<Simd::Motion::FrameAheadDetector> ahead;
};
