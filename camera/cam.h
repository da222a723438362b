// The runtime object of one configured camera: its copies of the camera and
// station settings, the prepared detection mask, the detector back-end, an
// 8-slot frame queue feeding one detection thread, the pending-meteor window
// between the back-end and the shared meteor queue, and the latest preview.
// Where the frames come from is the business of the derived adapter, which
// also keeps the start phase and the time of the last picture from which
// Status tells what the camera is doing.
#pragma once

#include <readerwritercircularbuffer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_status.h"
#include "config/cam_cfg.h"
#include "config/station_cfg.h"
#include "detector/meteor.h"
#include "meteor_queue.h"
#include "pipeline/detector_backend.h"
#include "pipeline/frame_bundle.h"
#include "plugin_host/plugin_registry.h"

// Whether the drop numbered `total` (counted from 1) of a full queue gets its
// warning: the first ten, then every `every`th, so that a queue full for
// hours still says so now and then without a line per frame.
inline bool IsLoggedDrop(std::uint64_t total, std::uint64_t every) {
    return total <= 10 || total % every == 0;
}

// When KeepStarting makes its first attempt.
enum class StartRetry {
    kNow,           // at once (the user asked for the camera)
    kAfterBackoff,  // after the first delay (an attempt has just failed)
};

class Cam {
  public:
    using Meteor = Simd::Motion::Meteor;
    using MeteorPtr = std::shared_ptr<Meteor>;
    using View = Simd::View<Simd::MiAllocator>;

    static constexpr std::size_t FRAME_QUEUE_CAPACITY = 8;
    // Shared meteor-queue size at which a camera drops a waiting meteor
    // before pushing its own.
    static constexpr std::size_t MAX_METEOR_QUEUE_BACKLOG = 16;
    // Most meteors the pending window holds.
    static constexpr std::size_t PENDING_CAP = 4;

    // A finished meteor held back for a second after its end, in case the
    // next track continues it.
    struct PendingEntry {
        MeteorPtr pending_meteor;
        double release_time = 0.0;  // Unix seconds
    };

    // Prepares the mask, the detector settings and the back-end (the
    // detector plug-in named by the configuration when it can be had, else the
    // built-in detector). `meteorQueue` and `detectors` may be null.
    Cam(const CamCfg& camera, MeteorQueue* meteorQueue, const StationCfg& station,
        const DetectorRegistry* detectors);
    Cam(const Cam&) = delete;
    Cam& operator=(const Cam&) = delete;
    // Does not stop the detection thread; the adapter stops and joins it.
    virtual ~Cam();

    virtual void PrepareStart() = 0;
    virtual bool Start() = 0;
    // Starts capture away from the calling thread and keeps trying while the
    // source cannot be had; see CamPlugin::KeepStarting. Nothing by default.
    virtual void KeepStarting(StartRetry) {}
    virtual void RequestStop() = 0;
    virtual void Stop(bool wait) = 0;
    virtual void SetGain(int) {}
    virtual void SetExposure(int) {}
    // Offline detection over the camera's video file; none by default.
    virtual std::vector<MeteorPtr> Detect(bool enqueue, const std::function<void(float)>& progress,
                                          const std::atomic<bool>* cancel, const long* start_time);

    // Capture side: offers a frame to the detection thread without waiting;
    // false when it is null or the queue is full (the new frame is dropped).
    bool EnqueueFrameBundle(const std::shared_ptr<FrameBundle>& bundle);
    // Queue accounting for one bundle taken out of the frame queue.
    void NoteFrameDequeued(const std::shared_ptr<FrameBundle>& bundle);
    // Starts the detection thread (joining an earlier one first).
    void StartDetecting();
    // Daylight at the station; shared by every camera of the process. Notes
    // in daylight_until_unix when detection resumes.
    bool isDayTime();
    // The station the daylight test uses from the next frame on. Any thread.
    void SetStation(const StationCfg& station);
    // The latest preview frame, handed out once; null when there is none.
    std::shared_ptr<FrameBundle> GetFrame();
    // Replaces the preview frame; called by the capture side.
    void SetPreview(std::shared_ptr<FrameBundle> preview);

    // One detection step at clock `t` (Unix seconds), under the camera mutex.
    void Det(std::shared_ptr<FrameBundle> bundle, double t);
    // Checks, prepares and pushes one meteor into the shared meteor queue.
    bool EnqueueMeteor(MeteorPtr meteor);
    // Releases every meteor still held at once, for detection that ends or
    // stops for a while (the detection thread's end, a pause, daylight, a
    // source that ended or was lost): the meteors the back-end still holds
    // come out with its end-of-stream flush and join the window, every held
    // meteor is released, and the back-end starts afresh, so that the
    // frames that come later are not tracked against those before. The
    // back-end is left alone when no frame reached it since its last flush.
    // Takes cam_mtx; a back-end that throws still has the window released,
    // and the exception goes on.
    void FlushPendingMeteor();
    // Gives the meteor's frames their own images, so that it holds no camera
    // frame bundle, with colour kept only when the camera saves colour.
    void ApplyColorPolicy(const MeteorPtr& meteor) const;
    // The memory report lines of this camera and its back-end.
    std::vector<std::string> BuildMemoryDetailLines() const;

    // What the camera is doing at `now_s` (MonotonicSeconds, wall_clock.h).
    // Any thread.
    CameraStatus Status(double now_s) const;
    CameraObservation Observe(double now_s) const;
    // The capture state the source reports (a CamCaptureState) with its
    // reason, or kNoCaptureReport. Any thread.
    virtual int CaptureReport(std::string* reason) const;
    // The start phase with what a failure could not do and the plug-in's
    // words for it (kept for the pages).
    void SetStartPhase(StartPhase phase, StartFailure failure = StartFailure::kNone,
                       std::string detail = {});
    // What the last start could not do, with the plug-in's words.
    std::pair<StartFailure, std::string> LastStartFailure() const;
    // Counts a picture that arrived at `now_s`.
    void NotePicture(double now_s) { last_picture_s.store(now_s); }

    std::atomic<bool> detecting{true};  // false: paused or offline, frames are discarded
    std::atomic<bool> running{false};   // the detection thread loops while set
    CamCfg cam_cfg;
    mutable std::mutex station_mtx;
    StationCfg station_cfg;  // under station_mtx: the settings page may replace it
    View mask_view;          // Gray8 at the working size, or empty
    // Why the configured mask is not used (its path and the reason), for the
    // camera's page; empty when there is none or it is used. Set by the
    // constructor, read-only afterwards.
    std::string mask_problem;
    Simd::Motion::Options det_options;
    MeteorQueue* meteor_queue = nullptr;
    std::unique_ptr<IDetectorBackend> det_backend;  // never null after construction
    // Guards the pending window and each run of the back-end.
    mutable std::mutex cam_mtx;
    // Guards only the preview pointer, so that the capture thread never waits
    // for a detection step.
    mutable std::mutex preview_mtx;
    std::shared_ptr<FrameBundle> preview_bundle;
    moodycamel::BlockingReaderWriterCircularBuffer<std::shared_ptr<FrameBundle>> frame_queue{
        FRAME_QUEUE_CAPACITY};
    std::shared_ptr<std::thread> detect_thread;
    double frame_interval = 0.0;  // least seconds per processed frame
    std::atomic<float> measured_fps{0.0f};
    std::atomic<StartPhase> start_phase{StartPhase::kNotStarted};
    // Monotonic seconds of the last picture; negative before the first.
    std::atomic<double> last_picture_s{-1.0};
    // While daylight at the station holds detection back: the civil dusk
    // (Unix seconds) at which it resumes; 0 while it does not. Written by
    // the detection thread at each frame it judges.
    std::atomic<std::int64_t> daylight_until_unix{0};
    // Monotonic seconds of the next attempt of a retrying start; negative
    // while an attempt runs or none is planned.
    std::atomic<double> next_attempt_s{-1.0};
    float nominal_fps = 30.0f;
    std::vector<PendingEntry> pending_meteors;
    std::atomic<std::size_t> pending_count{0};
    std::atomic<std::uint64_t> frame_q_count{0};
    std::atomic<std::uint64_t> frame_q_bytes{0};
    std::atomic<std::uint64_t> frame_q_drops{0};
    std::atomic<std::uint64_t> meteor_q_drops{0};
    std::atomic<std::uint64_t> meteors_queued{0};  // meteors this camera put into the queue

  private:
    mutable std::mutex start_failure_mtx;
    StartFailure start_failure = StartFailure::kNone;  // under start_failure_mtx
    std::string start_failure_detail;                  // under start_failure_mtx

    void DetectionLoop();
    // Whether the source reports itself ended or lost (CaptureReport), so
    // that nothing more comes to continue the back-end's tracks for now.
    bool SourceGone() const;
    // The window's steps; cam_mtx is held. HoldMeteors stamps the finished
    // meteors with the camera, detaches them from the camera's frames and, in
    // the given order, merges each into a held one it continues, or holds
    // it, releasing the earliest held one when the window is full.
    void HoldMeteors(const std::vector<MeteorPtr>& finished);
    // Releases the held meteors whose time has come.
    void ReleaseDuePending(double t);
    // Releases every held meteor.
    void ReleaseAllPending();
    // Releases the entry's meteor and removes it.
    void ReleasePendingAt(std::size_t index);
    void RefreshPendingCount() { pending_count.store(pending_meteors.size()); }
    void ChooseBackend(const DetectorRegistry* detectors);

    // Whether a frame reached the back-end since its last end-of-stream
    // flush; under cam_mtx.
    bool backend_fed = false;
};

// The sum of the five byte counts of a bundle's memory statistics.
std::uint64_t BundleBytes(const FrameBundleMemoryStats& stats);
std::uint64_t BundleBytes(const FrameBundle& bundle);
