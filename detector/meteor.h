// Plain records that the meteor motion detector shares with the rest of the
// program: the detector settings, the detector frame and the meteor record
// with its track samples. Subsystems that only pass meteors around (camera
// runtime, event output, database, astrometry, pages) include this header and
// nothing else of the detector.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shower_state.h"

// The camera frame a detector frame may come from; defined by the camera
// runtime. The detector itself never looks inside it.
struct FrameBundle;
// The images of a kept frame that an offline scan moved to disk; defined by
// the camera runtime. The detector itself never looks inside it.
struct SpilledFrameImages;

namespace Simd::Motion {

// Every setting of one detector. Times are seconds, lengths and sizes working
// pixels, angles degrees. The camera runtime overwrites some members from the
// camera configuration before it hands the record to Detector::SetOptions.
struct Options {
    int32_t CalibrationScaleLevelMax = 3;
    int32_t DifferenceGrayFeatureWeight = 130;
    int32_t DifferenceDxFeatureWeight = 0;
    int32_t DifferenceDyFeatureWeight = 0;
    bool DifferencePropagateForward = true;
    bool DifferenceRoiMaskEnable = true;
    double BackgroundGrowTime = 0.2;
    double BackgroundStatUpdateTime = 0.2;
    double BackgroundUpdateTime = 1.0;
    int32_t BackgroundSabotageCountMax = 3;
    double SegmentationCreateThreshold = 0.1;
    double SegmentationExpandCoefficient = 0.5;
    double StabilityRegionAreaMax = 0.3;
    int32_t TrackingTrajectoryMax = 300;  // frames an object keeps at most
    double TrackingRemoveTime = 0.3;      // unseen this long: an object is retired
    double TrackingAdditionalLinking = 1.1;
    int32_t TrackingAveragingHalfRange = 12;
    double ClassificationShiftMin = 0.0001;
    double ClassificationTimeMin = 0.001;
    int32_t FrameBufferCount = 20;  // recent frames kept for new objects
    double DurationLimit = 10.0;    // longest track; also steers the pending stage
    double PixelSpeedLimit = 20.0;  // slowest meteor, pixels per second
    double MinLength = 5.0;
    int32_t UnlinearLimit = 5;
    int32_t DenoiseLevel = 0;  // carried for detector plug-ins only
    int32_t MaxDetectSize = 1000;
    int32_t brightThreshold = 15;
    int32_t regionWidthThresh = 5;
    int32_t objectsLimit = 32;
    float LinkAngleThreshold = 30.0f;
    float LinkAngleCos2 = 0.75f;  // derived from LinkAngleThreshold by SetOptions
    int32_t SegmentationMergeBorder = 20;
    int32_t PersistenceSearchRadius = 60;
    bool StrictConnectivity = false;
    float MinAspectRatio = 0.0f;
    int32_t AccumFrames = 2;
    float AdaptiveThreshK = 0.0f;
    bool RescueTooShort = false;
    float MaxDeviationRatio = 0.15f;
    bool AccumBeforeBinarize = true;
    float BboxDominance = 1.5f;
    float BboxMinRatio = 0.25f;
    float MonotonicMaxBacktrack = 0.25f;
    float SpeedCVMax = 1.2f;
    float PersistenceAngleTol = 25.0f;
    int32_t HitAccumIncrement = 8;
    int32_t HitAccumDecay = 2;
    int32_t HitAccumDecayInterval = 25;
    int32_t HitSuppressThreshold = 96;
    int32_t MotionChainLimit = 128;
    float MotionChainHeadingTol = -1.0f;
    bool DebugTsvEnable = false;  // with DebugDir set: write the diagnostics files
    std::string DebugDir;
    std::string SourceName;  // camera device or stream text
};

// Seconds that the pending stage, the chain retention and the clock-jump test
// work with: DurationLimit clamped to 1..60 when it is a positive finite
// number, else 0 (pending off).
double PendingTimeLimit(const Options& options);

// One frame as the detector sees it, shared between the detector, the objects
// and meteors that keep it, and the event output. Always made with
// std::make_shared.
struct twFrame {
    using View = Simd::View<Simd::MiAllocator>;

    View gray;                            // grey 8-bit, owned or a view into the bundle
    std::shared_ptr<View> color;          // BGR 24-bit copy, or empty
    std::shared_ptr<FrameBundle> bundle;  // held only while colour saving is on
    double time = 0;                      // seconds since the epoch, set by the detector
    // Set while an offline scan keeps this frame's pixels on disk: `gray`
    // then gives the size without pixels and `color` is empty, until the
    // event output reads them back.
    std::shared_ptr<SpilledFrameImages> spilled;

    twFrame() = default;
    twFrame(size_t width, size_t height, View::Format format);
    twFrame(int width, int height, View::Format format);
};

// One track sample, copied from one moving region (working pixels).
struct TPoint {
    int32_t label = 0;  // segmentation label 3..255; 0 in samples from a plug-in
    Simd::Rectangle<long> rect;
    double time = 0;
    Simd::Point<long> centre;
    int32_t bmax = 0;
    int32_t bavg = 0;
    int32_t bsum = 0;
    int32_t bcnt = 0;
};

// One detected meteor. The detector fills the track, points, times, box and
// frames; the camera runtime, event output and astrometry fill the rest. It is
// also the row type of the database table "meteor".
struct Meteor {
    bool monotonic = true;     // the backtrack test passed
    bool bboxCompact = false;  // accepted as a short, compact, box-dominated track
    int32_t id = -1;
    int32_t camid = 0;
    int32_t type = 0;
    int32_t group = 0;
    int32_t beginX = 0;
    int32_t beginY = 0;
    int32_t endX = 0;
    int32_t endY = 0;
    float fps = 0;
    double beginRa = 0;
    double beginDec = 0;
    double endRa = 0;
    double endDec = 0;
    int32_t showerState = tw::ShowerStateUnknown;  // a tw::ShowerState
    int32_t showerIauNo = -1;
    std::string showerCode;
    double showerScore = 0;
    double showerSol = 0;
    double showerRadiantSep = 0;
    double showerRadiantRa = 0;
    double showerRadiantDec = 0;
    double pixelSpeed = 0;
    double magnitude = 99.0;  // 99: not measured
    double eventTime = 0;     // seconds since the epoch of the first region
    double duration = 0;
    double speed = 0;
    double length = 0;
    std::string picture;
    std::string video;
    // Why the event output could not save the meteor; empty while it waits
    // and once it is saved. Not stored.
    std::string save_error;
    // Union of the region rectangles in frame pixels; starts as an empty union.
    Simd::Rectangle<long> box{2147483647L, 2147483647L, -2147483647L, -2147483647L};
    std::vector<std::shared_ptr<twFrame>> frames;  // oldest first
    std::vector<TPoint> track;                     // one sample per region, in time order
    std::vector<uint8_t> thumbnail;                // PNG
};

}  // namespace Simd::Motion
