// The camera object through which every configured camera runs: it drives
// one context of a camera plug-in, turns each delivered frame into a preview
// and a detection frame, keeps trying to start a camera whose source cannot
// be had yet (on a thread of its own, with the delays of a lost stream), and
// runs offline detection over a video file through the plug-in's file
// scanner. Start, Stop and the starting thread may run on any thread;
// RequestStop never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cam.h"
#include "common/repeated_failure_log.h"
#include "frame_pacing.h"
#include "kept_frame_spill.h"
#include "pipeline/plugin_error_text.h"
#include "plugin_host/plugin_api/reconnection_backoff.h"
#include "plugin_host/plugin_registry.h"

// How often a camera whose start keeps failing logs the count of its failed
// attempts: once the waits have grown its attempts come every minute, so the
// repeated-failure log's own period would log every one of them.
inline constexpr std::chrono::minutes kStartFailureLogPeriod{10};

class CamPlugin : public Cam {
  public:
    // Creates the plug-in context; a failure is logged and leaves the camera
    // without one, so that Start fails. `entry` must outlive the camera.
    CamPlugin(const CamCfg& camera, MeteorQueue* meteorQueue, const StationCfg& station,
              const CameraRegistry::Entry& entry, const DetectorRegistry* detectors);
    // Stops, then destroys the context through the plug-in.
    ~CamPlugin() override;

    void PrepareStart() override;
    // Opens and starts capture; true only when frames are flowing. A stop
    // request raised meanwhile is honoured at the next step; one raised
    // once the open is under way (the camera shows kStarting) interrupts it
    // when the plug-in offers interrupt_open. The start phase follows (a
    // failure keeps what could not be done and the plug-in's reason).
    bool Start() override;
    // Starts capture on a thread of the camera's own and, while the source
    // cannot be opened or capture cannot be started, tries again with the
    // delays of a lost stream (tw::ReconnectionBackoff: 2, 5, 10, 30, then
    // 60 s), showing kRetrying with the last reason meanwhile. It stops
    // trying when capture runs, when detection is paused (the camera then
    // shows the last failure, offline) or at a stop request; a plug-in
    // without a context or without a complete camera table is not tried
    // again. A capture that ended by itself is closed and started afresh;
    // one that runs is left alone, and so is a camera already trying. Call
    // PrepareStart first when the camera was stopped. The failures of Start
    // and of these tries are one repeated failure (start_failures), and each
    // longer wait is logged once. Never blocks.
    void KeepStarting(StartRetry first) override;
    // Any thread, never blocks on the plug-in beyond its interrupt_open:
    // sets the stop request and interrupts an opening in progress, also one
    // whose plug-in has not begun it yet. Once is enough; a plug-in that
    // hears only a request made while its own open runs may need it again.
    void RequestStop() override;
    // Ends KeepStarting's tries (waiting for an opening it runs, asking it
    // again to stop every 100 ms for a plug-in that missed the first
    // request), stops delivery, stops and closes the plug-in, joins the
    // detection thread.
    void Stop(bool wait) override;
    // The plug-in's get_capture_state, or kNoCaptureReport without it.
    int CaptureReport(std::string* reason) const override;
    // Detects meteors in the video file named by the camera's device: every
    // frame is passed to the back-end with its time in the file, and the
    // meteors it finishes are merged as a whole file's meteors are
    // (MeteorPostProcess::MergeSplitTracks), then shape-checked. A group of
    // meteors is merged and released as soon as the back-end tells that no
    // meteor still to come can join it (at the end of the file for a
    // back-end that cannot tell); each released meteor goes (on request)
    // into the meteor queue at once, without the back-log cap, and to
    // `scan_found`. A cancelled or failed scan keeps what was found so far:
    // the back-end's open tracks are given up (cancelled) or finished
    // (failed), and what was found is merged all the same. Returns the
    // released meteors sorted by time.
    std::vector<MeteorPtr> Detect(bool enqueue, const std::function<void(float)>& progress,
                                  const std::atomic<bool>* cancel, const long* start_time) override;

    // The plug-in's frame callback while capturing; `user` is the camera.
    static void LiveFrameCb(void* user, const uint8_t* data, int size_or_stride, int width,
                            int height, int format);
    void OnFrame(const uint8_t* data, int size_or_stride, int width, int height, int format);
    // The frame as the back-end wants it: its preferred layout, shrunk by the
    // camera's downscale factor, with a colour image beside the grey one for a
    // colour camera; the source itself when nothing needs changing.
    std::shared_ptr<FrameBundle> BuildDetectBundle(
        const std::shared_ptr<FrameBundle>& source) const;
    // The detection bundle of a frame delivered by a file scan, where no
    // preview is shown: the same pixels as BuildDetectBundle of
    // MakePreviewBundle's copy, made straight from the plug-in's buffer when
    // that saves copying the whole colour frame. Null for a frame that
    // MakePreviewBundle refuses.
    std::shared_ptr<FrameBundle> BuildScanBundle(const uint8_t* data, int size_or_stride, int width,
                                                 int height, int format) const;
    // A scan's grey pictures go to the back-end as they are: a grey camera,
    // not shrunk, whose back-end prefers grey.
    bool ScanTakesGreyAsIs() const;

    const CameraRegistry::Entry* entry;
    CamPluginCtx* ctx = nullptr;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> opened{false};  // whoever closes exchanges it to false first
    // Set around the plug-in's open, under open_mtx, so that RequestStop
    // interrupts only an open in progress; `interrupt_sent` tells that it
    // did during this open.
    std::mutex open_mtx;
    bool in_open = false;
    bool interrupt_sent = false;
    // One Stop at a time: the shutdown may stop a camera while a Start that
    // was left behind ends with a Stop of its own.
    std::mutex stop_mtx;
    SkipFilter skip_filter;     // capture thread only
    FrameRateMeter rate_meter;  // capture thread only
    // Bytes of frame images an offline scan keeps with its meteors in
    // memory; the frames of later meteors wait on disk in
    // `offline_spill_folder` (empty: tw::KeptFrameSpillFolder()) until their
    // events are saved.
    std::uint64_t offline_frame_budget = kOfflineKeptFrameBytes;
    std::filesystem::path offline_spill_folder;
    // What the frames kept on disk leave free of their folder's file system.
    std::uint64_t offline_spill_reserve = tw::kKeptFrameDiskReserveBytes;
    // Called on the scanning thread for each meteor a scan releases, after
    // it went into the queue; may be empty.
    std::function<void(const MeteorPtr&)> scan_found;

  private:
    // How one attempt to start ended.
    enum class Attempt {
        kStarted,   // capture runs
        kStopped,   // given up at a stop request
        kFailed,    // the source could not be had; worth trying again
        kUnusable,  // the plug-in cannot capture at all
    };
    // One attempt. `retrying`: KeepStarting's loop tries, so a failure
    // leaves kRetrying, and a camera that shows kRetrying keeps showing it
    // while it opens again (else it shows kStarting).
    Attempt OpenAndStart(bool retrying);
    // Stops delivery, stops and closes the plug-in, joins the detection
    // thread; the stop request is the caller's business.
    void StopCapture();
    // The body of KeepStarting's thread.
    void StartingLoop(StartRetry first);
    // Waits the next delay of `backoff` while the camera should keep trying;
    // false when it should not. The delay is logged when it differs from
    // `last_said`, the delay logged last, which it then becomes.
    bool WaitForNextAttempt(tw::ReconnectionBackoff& backoff, std::chrono::seconds& last_said);
    // What start_failures calls the camera's start ("Starting camera 'Roof'").
    std::string StartingWhat() const;
    bool KeepTrying() const { return !stop_requested.load() && detecting.load(); }
    bool CaptureEnded() const;

    // A source that stays away fails every attempt all night long: the
    // first failure is logged, the rest are counted every
    // kStartFailureLogPeriod, and the start after them is logged once.
    tw::RepeatedFailureLog start_failures{kStartFailureLogPeriod};

    // KeepStarting's thread; `starting` is true while its loop runs.
    std::mutex starting_mtx;
    std::condition_variable starting_cv;
    std::thread starting_thread;  // under starting_mtx
    bool starting = false;        // under starting_mtx

    struct ScanRecord;
    static void ScanFrameCbImpl(void* user, const uint8_t* data, int size_or_stride, int width,
                                int height, int format);
    // Keeps the meteors a scan's back-end finished: tagged, detached from the
    // camera's frames, kept in memory or on disk, and held for merging;
    // cam_mtx is held.
    static void KeepScanMeteors(ScanRecord& scan, const std::vector<MeteorPtr>& found, double fps);
    // The frame of `time` is done, with the meteors it finished: keeps them
    // and releases what no meteor still to come can merge with.
    static void FrameDone(ScanRecord& scan, const std::vector<MeteorPtr>& found, double fps,
                          double time);
    // Shape-checks merged meteors and hands on those that pass.
    static void ReleaseScanMeteors(ScanRecord& scan, const std::vector<MeteorPtr>& merged);
};

// The camera's plug-in options with the eight keys built from its settings
// ("format", "exposure_auto", "exposure_ms", "gain_auto", "gain", "width",
// "height", "fps") laid over them, as compact JSON: the settings win. False,
// with *out untouched and the reason in *error, when the options are not a
// JSON object.
bool MergeCameraOpenOptions(const CamCfg& camera, std::string* out, std::string* error);

// The open options of a running camera: MergeCameraOpenOptions, except that
// options that are not a JSON object are ignored with a warning.
std::string BuildCameraOpenOptions(const CamCfg& camera, const std::string& type);

// A camera plug-in's last error text (of a context, or with nullptr the
// calling thread's creation error); empty without the slot or a text.
template <typename Entry, typename Ctx>
std::string CopyPluginError(const Entry& entry, Ctx* ctx) {
    return LastPluginError(entry.api, ctx);
}
template <typename Entry>
std::string CopyPluginError(const Entry& entry, std::nullptr_t) {
    return LastPluginError(entry.api, static_cast<CamPluginCtx*>(nullptr));
}
