// The meteor motion detector of one camera. Fed grey frames with their times,
// it finds moving regions, tracks them as objects, links the fragments of one
// moving body into motion chains and returns the tracks that look like meteors.
//
// One detector serves one camera and is driven from one thread; nothing in it
// is locked. A FrameAheadDetector (frame_ahead.h) drives one from two: the
// difference, whose state nothing else touches, on a helper thread, and the
// rest on the caller's. It shares only twFrame and Meteor records, through
// shared pointers. Every time inside it is the time passed with a frame; coordinates
// are working pixels; rectangles are left, top, right, bottom with right and
// bottom exclusive.
//
// Where each stage group below lives, in the order of a frame:
//   detector.cpp             the frame driver: settings, NextFrame, calibration on
//                            a size change, the reset after a clock jump,
//                            FinishInternal and Clear
//   frame_ingest.cpp         the new frame and the recent frames (frame_buffer.h)
//   scene.cpp                calibration: region of interest, search region,
//                            threshold blocks (roi_model.h: the ROI polygon)
//   difference.cpp           the thresholded frame difference, made row by row
//                            in one sweep (difference_rows.h)
//   segmentation.cpp         moving regions cut from the difference
//   tracking.cpp             linking regions to objects (object.cpp: the object,
//                            object_frames.h: the frames it keeps)
//   object_lifecycle.cpp     retiring old objects, creating new ones
//   meteor_decision.cpp      which objects are meteors: the reject rules
//                            (track_measures.h, speed_cv.h)
//   too_short_rescue.cpp     the rescue of a single bright, compact region
//   motion_chain.cpp         the motion-chain store; its bounds in
//                            motion_chain_housekeeping.cpp, its limits in
//                            motion_chain_rules.h
//   chain_association.cpp    joining a new object to an earlier chain
//   chain_evaluation.cpp     the verdict on a whole chain (chain_shape.h)
//   pending.cpp              the pending stage (pending_caps.h: its memory caps)
//   insect_reassembly.cpp    insect-like chains in the pending stage
//   metadata_report.cpp      object reports for a metadata record
//   diagnostics.cpp          the tab-separated diagnostics files
//   frame_ahead.cpp          the same stages on two cores: the difference a few
//                            frames ahead on a helper thread
// Shared helpers: geometry.h (rectangles, rounding, angle units) and
// image_ops.h (whole-image operations).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame_buffer.h"
#include "metadata.h"
#include "meteor.h"
#include "roi_model.h"

namespace Simd::Motion {

class Detector {
  public:
    using View = Simd::View<Simd::MiAllocator>;
    using Pyramid = std::vector<View>;
    using Rect = Simd::Rectangle<long>;
    using Point = Simd::Point<long>;
    using Meteor = Simd::Motion::Meteor;
    using TPoint = Simd::Motion::TPoint;
    using MeteorPtr = std::shared_ptr<Meteor>;
    using Meteors = std::vector<MeteorPtr>;
    using FramePtr = std::shared_ptr<twFrame>;

    // A region whose centre row (in frame pixels) lies below this is ignored:
    // the bottom of the picture usually shows the horizon, trees and lights.
    static constexpr int64_t BottomMaskBoundaryY = 900;
    // Labels 3..255 of the segmentation mask; 1 marks a seed, 2 the border.
    static constexpr size_t RegionLimit = 253;

    // The detector's own copy of the settings, plus values no setting changes.
    struct Options : Simd::Motion::Options {
        // Calibration never works below the full frame size.
        int32_t CalibrationScaleLevelCap = 0;
    };

    // ---- Scene: calibration model and per-frame images ----

    struct Scanline {
        int64_t begin = 0;  // offset y * stride + x of the first pixel of a run
        int64_t end = 0;    // one past the last pixel
    };

    struct SearchArea {
        Rect rect;
        int32_t level = 0;
        std::vector<Scanline> scanlines;
    };

    struct ThresholdBlock {
        Rect rect;
        int32_t roiPixels = 0;  // ROI pixels in the block, or its area when it has none
    };

    // The calibration model: frame and working size and the search structures.
    struct Model {
        Point frameSize;
        Point size;
        int64_t scale = 1;
        int64_t scaleLevel = 0;
        int64_t levelCount = 1;
        std::vector<Point> roi;
        Pyramid roiMask;
        std::vector<ThresholdBlock> thresholdBlocks;
        std::vector<SearchArea> searchRegion;
    };

    // Feature images sized at calibration and counted in the memory report;
    // no stage of this detector reads their pixels.
    struct Texture {
        struct Bound {
            Pyramid value;
            Pyramid count;
            void Create(const Point& size, size_t levels);
        };
        struct Feature {
            Pyramid value;
            Bound lo;
            Bound hi;
            int32_t weight = 0;
            void Create(const Point& size, size_t levels, int weight);
        };

        Feature gray;
        Feature dx;
        Feature dy;
        std::vector<Feature*> enabled;

        Texture() = default;
        Texture(const Texture&) = delete;
        Texture& operator=(const Texture&) = delete;
        void Create(const Point& size, size_t levels, const Options& options);
    };

    struct Object;

    // One segmented region of one frame.
    struct MovingRegion {
        std::vector<Rect> levelRects;  // one zero rectangle per level up to `level`
        uint8_t label = 0;
        Rect rect;
        int32_t level = 0;
        double time = 0;
        Point centre;             // centre of rect, rounded half away from zero
        Object* owner = nullptr;  // set by tracking during the frame of the region
        int32_t bmax = 0;
        int32_t bavg = 0;
        int32_t bsum = 0;
        int32_t bcnt = 0;
        std::shared_ptr<View> image;  // the difference image over rect
    };
    using MovingRegionPtr = std::shared_ptr<MovingRegion>;

    // One frame on its way through the stages: the difference (which
    // depends only on it, the frame before it and counts of its own), then
    // segmentation, then the stages that carry state from frame to frame
    // (tracking and everything after it). NextFrame passes one through all
    // of them at once; a FrameAheadDetector makes the difference of a few
    // ahead on a thread of its own, with the same result.
    struct FrameWork {
        FramePtr frame;
        double time = 0;
        // A frame was compared before this one since calibration or Clear.
        bool follows = false;
        // The thresholded difference; it changes places with the scene's
        // when the frame is completed.
        View diff;
        // Per row of diff: 0 when the row is known to be all 0, so that
        // segmentation need not look for seeds in it. Empty when unknown.
        std::vector<uint8_t> rowsOn;
        std::vector<MovingRegionPtr> regions;
    };

    struct Scene {
        FramePtr frame;
        // The grey pixels of the previous frame, borrowed from it; the frame
        // is held so that they stay.
        View lastFrame;
        FramePtr lastFrameSource;
        bool lastFrameValid = false;
        View diff;
        View accum;
        int32_t accumCount = 0;
        std::vector<int32_t> blockThresholds;
        int32_t blockThresholdCount = 0;
        View hitAccum;
        // Per row of hitAccum: 0 when every count in it is 0.
        std::vector<uint8_t> hitRows;
        View hitDecay;
        int32_t hitDecayCount = 0;
        double time = 0;
        double frameInterval = 0.04;
        Pyramid scaled;
        Metadata* metadata = nullptr;
        Pyramid workBuffer;
        // The three raw difference rows around the row being finished.
        std::vector<uint8_t> rowRing;
        Model model;
        Texture texture;
        Pyramid difference;
        Pyramid segMask;
        // Per level of segMask: the rectangle that segmentation wrote labels
        // into since the mask was last cleared, and whether the level has its
        // border of 2. Empty after Create, which makes the next segmentation
        // clear the whole mask.
        std::vector<Rect> segWritten;
        std::vector<uint8_t> segFramed;
        int32_t createThreshold = 0;
        std::vector<MovingRegionPtr> regions;
        int64_t minShift2 = 0;

        bool Create(const Options& options);
    };

    // ---- Tracking ----

    struct Object {
        enum State : int32_t { Static = 0, Moving = 1, Confirmed = 2, Deleted = 3 };

        // Why an object ended: the value of `decisionCode`, reported as is in
        // the object reports of the metadata. The words in quotes are the
        // reasons the diagnostics rows give.
        enum Decision : int32_t {
            NotRejected = 0,            // still live, accepted, or rescued as a meteor
            RemovedAfterGap = -1,       // unseen longer than the remove time
            TooSlow = -2,               // "speed"
            OverDuration = -3,          // longer than the duration limit
            SingleRegion = -4,          // one region at its end, not rescued
            TooShort = -5,              // "length"
            TooCrooked = -6,            // "deviation"
            CompactBox = -7,            // "bbox": compact bounding box refused
            NotMonotonic = -8,          // "monotonic": moves backwards too often
            UnsteadySpeed = -9,         // "speed_cv"
            ChainRefused = -10,         // its motion chain's shape is refused
            ChainOverDuration = -11,    // its pending group's chain is over the duration
            BelowBottomBoundary = -12,  // reaches below BottomMaskBoundaryY
        };

        int32_t id = 0;
        int32_t publicId = -1;                 // moving number, given when it starts moving
        Point centre;                          // of the latest region
        Rect rect;                             // smoothed rectangle
        Rect box;                              // union of all region rectangles
        std::vector<MovingRegionPtr> regions;  // oldest first
        int32_t chainId = -1;
        uint64_t chainRegions = 0;  // regions already fed to the motion chain
        bool terminatedRecorded = false;
        int32_t state = Static;
        int32_t decisionCode = NotRejected;  // a Decision
        Point startCentre;
        double startTime = 0;
        double lastTime = 0;
        bool linear = true;
        int32_t framesAfterConfirm = 0;
        std::vector<FramePtr> frames;  // oldest first

        Object(int id, const MovingRegionPtr& region);

        bool AddMovingRegion(const MovingRegionPtr& region, const Point& size,
                             const Options& options);
        // Joins `other`, an earlier fragment, onto the front of this object.
        bool Merge(Object* other, float widening, float maxGap);
    };
    using ObjectPtr = std::shared_ptr<Object>;

    // An accepted meteor waiting for its motion chain to settle. Moved, never copied.
    struct PendingCandidate {
        MeteorPtr meteor;
        int32_t objectId = -1;
        uint64_t regionCount = 0;
        double displacement = 0;
        double bboxDiagonal = 0;
        double deviation = 0;

        PendingCandidate() = default;
        PendingCandidate(PendingCandidate&&) = default;
        PendingCandidate& operator=(PendingCandidate&&) = default;
        PendingCandidate(const PendingCandidate&) = delete;
        PendingCandidate& operator=(const PendingCandidate&) = delete;
    };

    // Verdict on a whole motion chain.
    struct MotionChainDecision {
        bool shapeEvaluated = false;
        bool reject = false;
        bool durationApplies = false;
        bool durationExceeded = false;
        float deviation = 0;
        float turn = 0;
        double duration = 0;
        double displacement = 0;
        double lateral = 0;
        double pathLength = 0;
        double winding = 0;
        uint64_t pointCount = 0;
        uint64_t fragmentCount = 0;
    };

    // Objects, motion chains and the pending stage.
    struct Tracking {
        struct Direction {
            double x = 0;
            double y = 0;
        };

        struct MotionChainPoint {
            double time = 0;
            int32_t x = 0;
            int32_t y = 0;
            int32_t objectId = -1;
        };

        struct MotionChain {
            int32_t id = -1;
            std::vector<MotionChainPoint> points;
            std::vector<int32_t> fragments;
            Rect lastRect;
            double lastTime = 0;
            Direction direction;
            double speed = 0;
            bool hasDirection = false;
            bool ended = false;
            bool ambiguous = false;
            std::vector<PendingCandidate> pending;
            double pendingSince = 0;
            int32_t provisionalPredecessor = -1;
            bool durationRejected = false;
            uint64_t stagedCount = 0;
            uint64_t releasedCount = 0;
            uint64_t rejectedCount = 0;
            uint64_t overflowReleasedCount = 0;
        };

        struct TerminatedRecord {
            Point endPoint;
            double endTime = 0;
            double startTime = 0;
            Direction direction;
            double speed = 0;
            bool hasDirection = false;
            Rect endRect;
            int32_t chainId = -1;
            bool confirmed = false;
        };

        std::vector<ObjectPtr> objects;         // live objects, in creation order
        std::vector<ObjectPtr> removedObjects;  // retired in the current frame
        int32_t nextObjectId = 0;
        std::vector<MotionChain> motionChains;  // ascending id
        int32_t nextMotionChainId = 0;
        std::vector<TerminatedRecord> terminatedRecords;
        double lastChainPruneTime = 0;
        // Frame key -> number of pending candidates that hold the frame.
        std::unordered_map<const void*, uint64_t> pendingFrameRefs;
        uint64_t pendingMeteors = 0;
        Meteors readyMeteors;  // released since the last frame result
        uint64_t stagedTotal = 0;
        uint64_t releasedTotal = 0;
        uint64_t rejectedTotal = 0;
        uint64_t overflowReleasedTotal = 0;
        int32_t movingCounter = 0;
    };

    // ---- State ----

    Simd::Motion::Model roiModel;
    Options options;
    Scene scene;
    Tracking tracking;
    FrameBuffer frameBuffer;
    uint64_t objectCapHits = 0;
    uint64_t regionCapHits = 0;

    Detector();
    virtual ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    bool SetOptions(const Simd::Motion::Options& options);
    // One detection step. Returns, in this order, meteors released by a jump
    // of the frame clock, meteors that tracking completed in this frame and
    // meteors that the pending stage released. `output` is not drawn into.
    Meteors NextFrame(FramePtr& frame, double time, Metadata* metadata, View* output);
    // End of stream: evaluates the live objects and settles every pending group.
    Meteors FinishInternal(Metadata* metadata);
    // How early a meteor still to come may begin, once the frames up to the
    // one of `time` are completed: no meteor that a later NextFrame or
    // FinishInternal returns has an eventTime before the result. A meteor
    // begins where its object began, and an object begins at its first
    // region, or earlier only at the start of a fragment it continues; so
    // the bound is the earliest of `time`, the start of every live object,
    // of every pending meteor and of every ended fragment that a new object
    // may still continue. Reads the tracking state only, which is the
    // caller's while frames are detected ahead.
    double EarliestEventTimeToCome(double time) const;
    // Drops the detection state; settings, region of interest and calibration stay.
    void Clear();

    // ---- Stages, in the order of a frame ----

    void SetScreenRoi(Model& model);
    void GenerateSearchRegion(Model& model);
    void GenerateSearchRegionScanlines(Model& model);
    void GenerateAdaptiveThresholdBlocks(Model& model);

    // The difference of the work's frame against the previous frame, which
    // the work's frame then replaces. Frames must come in order.
    void EstimateDifference(FrameWork& work, Metadata* metadata);
    // The moving regions of the work's difference.
    void PerformSegmentation(FrameWork& work);
    // Segments the scene's difference of the scene's frame into its regions.
    void PerformSegmentation();
    // Everything after segmentation for a frame whose difference and
    // regions are made, in the order of NextFrame, with its result. Frames
    // must come in order, each after its PerformSegmentation; may run beside
    // the EstimateDifference of later frames, which touches none of the
    // state that segmentation and this use.
    Meteors CompleteFrame(FrameWork& work, Metadata* metadata);
    // Whether a frame of this size would recalibrate the detector.
    bool NeedsCalibration(const FramePtr& frame) const;

    Meteors TrackObjects();
    void AddFrameToMovingObjects();
    Meteors DeleteOldObjects();
    void LinkObjects();
    void AddNewObjects();

    void ClassifyObjects();
    MeteorPtr EvaluateCandidate(const ObjectPtr& object, std::string_view stage);
    void RecordTerminatedFragment(const ObjectPtr& object, bool confirmed);
    bool TryRescueTooShortObject(const ObjectPtr& object, std::string_view stage, Meteors& out);
    bool CanRescueTooShortObject(const Object& object) const;
    bool RescueRectInsideMask(const Rect& rect, int64_t margin) const;
    MeteorPtr BuildMeteorFromObject(const ObjectPtr& object) const;
    bool CanAcceptShortCompactBboxDominant(const Meteor& meteor) const;
    void ReleaseUnqualifiedMotionChain(const ObjectPtr& object);
    bool HasBottomMaskedPoint(const Object& object) const;
    bool IsBottomMasked(const MovingRegion& region) const;

    // ---- Motion chains, association, chain evaluation and pending candidates ----
    //
    // A pointer or reference into the chain store stays valid only until the
    // next call that creates, merges, evicts or prunes chains.

    int32_t CreateMotionChain(bool ambiguous);
    void UpdateMotionChain(const ObjectPtr& object);
    void AppendMotionChainPoint(Tracking::MotionChain& chain, const MovingRegion& region,
                                int32_t objectId);
    static void DecimateMotionChainPoints(std::vector<Tracking::MotionChainPoint>& points);
    static void UpdateMotionChainDirection(Tracking::MotionChain& chain);
    Tracking::MotionChain* FindMotionChain(int32_t id);
    const Tracking::MotionChain* FindMotionChain(int32_t id) const;
    bool MergeMotionChainIds(int32_t target, int32_t source, bool ambiguous);
    void MergeMotionChains(const ObjectPtr& merged, const ObjectPtr& absorbed);
    bool EvictMotionChainForCapacity(bool requireAmbiguous);
    void PruneMotionChains(double now);

    Tracking::TerminatedRecord MakeTerminatedRecord(const Object& object) const;
    Tracking::TerminatedRecord WithAggregateMotionChainDirection(
        const Tracking::TerminatedRecord& record, const Tracking::MotionChain& chain) const;
    bool MatchTerminatedRecord(const Point& point, const Tracking::TerminatedRecord& record,
                               double dt, double alongFactor, double lateralFactor) const;
    bool MatchTightTurn(const MovingRegion& region, const Tracking::TerminatedRecord& record,
                        double dt) const;
    // A chain that a new object matched, and how far off the expected position the object lies.
    struct ChainMatch {
        int32_t chainId;
        double error;
    };
    void AssignMotionChain(const ObjectPtr& object, const MovingRegionPtr& region);
    void ResolveProvisionalAssociations(double now, bool flush);
    std::vector<int32_t> ConfirmedExtendedPredecessors(const Tracking::MotionChain& chain) const;

    MotionChainDecision EvaluateMotionChain(int32_t chainId, float maxDeviation) const;
    double MotionChainRejectScale() const;
    void AddToMetadata(const std::vector<ObjectPtr>& objects);

    bool StagePendingCandidate(int32_t chainId, PendingCandidate&& candidate);
    bool EnsurePendingCapacity(Tracking::MotionChain& chain, PendingCandidate& candidate);
    bool RejectCandidateIfChainDurationOver(Tracking::MotionChain& chain,
                                            PendingCandidate& candidate);
    void AddPendingFrameRefs(const PendingCandidate& candidate);
    void RemovePendingFrameRefs(const PendingCandidate& candidate);
    uint64_t CandidatePendingFrameRefs(const PendingCandidate& candidate) const;
    uint64_t CandidateNewPendingFrameRefs(const PendingCandidate& candidate) const;
    uint64_t EstimatePendingFrameBytes() const;
    void ReleasePendingGroup(Tracking::MotionChain& chain, std::string_view reason, bool overflow);
    void RejectPendingGroup(Tracking::MotionChain& chain, std::string_view reason, bool duration);
    void ResolvePendingChains(double time, bool flush);
    void ReassemblePendingInsectChains(double time, bool flush, double window);

    // ---- Diagnostics files ----

    bool DebugEnabled() const { return options.DebugTsvEnable && !options.DebugDir.empty(); }
    void DebugWrite(std::string_view name, const std::string& row) const;
    std::string DebugSourceName() const;
    static std::string DebugRectFields(const Rect& rect);
    // A double as the diagnostics files write it: 15 significant digits.
    static std::string DebugNumber(double value);
    void DebugDecision(std::string_view stage, int32_t objectId, std::string_view decision,
                       std::string_view reason, const Meteor& meteor, double centroidDistance,
                       double bboxDiagonal, double deviation, uint64_t regionCount, int32_t chainId,
                       const MotionChainDecision* verdict) const;
    void DebugPendingStats(std::string_view stage) const;

  private:
    bool Calibrate(const Point& frameSize);
    // `follows`: a frame was processed before this one since calibration or Clear.
    void HandlePendingTimeDiscontinuity(double time, bool follows, Meteors& out);
    void SetFrame(FramePtr& frame, double time, View* output);
    void RemoveAllObjects();

    // `frame` becomes the one the next frame is compared with.
    void RememberLastFrame(const FramePtr& frame);
    // EstimateDifference for a frame of the working size.
    void ThresholdedDifference(FrameWork& work, Metadata* metadata);
    // The adaptive block thresholds from the statistics of `difference`.
    void UpdateBlockThresholds(const View& difference);
    void GrowRegion(FrameWork& work, const SearchArea& area, size_t seedOffset);
    // Brings segMask back to zeros with a border of 2 on the levels searched.
    void ClearSegmentationMask();
    void DebugSegmentationRow(std::string_view reason, const MovingRegion& region) const;
    void DebugNewObjectRow(int32_t objectId, std::string_view reason, const MovingRegion& region,
                           size_t trajectory) const;
    bool SuppressedByExistingObject(const MovingRegion& region) const;
    bool PassesDirectionTest(const Object& object, const MovingRegion& candidate) const;
    bool PassesPathTest(const Object& object, const Point& pred,
                        const MovingRegion& candidate) const;
    MeteorPtr MakeMeteor(Object& object, bool takeFrames) const;
    void ReportFinishedObjects(Metadata& metadata) const;

    // Calls visit(object, record, isStatic) for every live object that
    // anchors a chain, with the chain described as if it had just ended.
    template <class Visit>
    void ForEachLiveAnchor(Visit&& visit) const;
    double AssociationError(const Point& point, const Tracking::TerminatedRecord& record,
                            double dt) const;
    std::vector<ChainMatch> ShortGapMatches(const Object& object, const MovingRegion& region) const;
    std::vector<ChainMatch> LongGapMatches(const MovingRegion& region) const;
    void ChooseAmongMatches(Object& object, const MovingRegion& region,
                            const std::vector<ChainMatch>& matches, bool overShortGap);
    void InheritFragmentStartTime(Object& object, const Point& point, double time,
                                  std::span<const int32_t> chainIds) const;
    bool AttachToMotionChain(Object& object, const Point& point, double time, int32_t chainId);
    bool StartProvisionalMotionChain(Object& object, int32_t predecessor);
    bool ResolveDurationRejectedMatch(Object& object, std::span<const int32_t> chainIds);

    void DebugCandidate(std::string_view stage, std::string_view decision, std::string_view reason,
                        const PendingCandidate& candidate, int32_t chainId,
                        const MotionChainDecision* verdict) const;
    void SetDecisionCodeOf(int32_t objectId, Object::Decision code);
    size_t PendingChainCount() const;
    bool PendingCapsHold(const Tracking::MotionChain& chain,
                         const PendingCandidate& candidate) const;
    void RefuseCandidate(Tracking::MotionChain& chain, PendingCandidate& candidate);
    void ResolvePendingGroup(Tracking::MotionChain& chain, double time, bool flush, double window);

    // Flood-fill stack of pixel offsets, kept between frames so that
    // segmentation does not allocate once it has seen its largest blob.
    std::vector<uint32_t> fillStack;
    // The levels searched in this frame, kept for the same reason.
    std::vector<uint8_t> segFramedNow;
    // The frame NextFrame works on, kept for its buffers.
    FrameWork serialWork;
};

}  // namespace Simd::Motion
