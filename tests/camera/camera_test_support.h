// Shared helpers of the camera tests: a detector back-end that plays a script,
// meteor builders and a camera plug-in table whose behaviour each test sets,
// beside the log capture and temporary folders every area shares.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "detector/meteor.h"
#include "pipeline/detector_backend.h"
#include "plugin_host/plugin_registry.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace tw::camera_test {

using tw::test::LogCapture;
using tw::test::TempFolder;

using MeteorPtr = std::shared_ptr<Simd::Motion::Meteor>;

// The pixels of an image, rows without their padding.
std::vector<uint8_t> Pixels(const Simd::View<Simd::MiAllocator>& view);

// A meteor from (x0, y0) to (x1, y1) starting at `time` and lasting
// `duration`, with a box around both points and one track sample at each end.
MeteorPtr MakeMeteor(double time, double duration, int x0, int y0, int x1, int y1);

// A detector back-end that returns scripted meteors: the meteors listed for
// the n-th frame it is given (counting from 0) and, once, for Finish, as a
// detector hands out each meteor once. It records what it receives and the
// order of its calls. Calls come from one thread at a time (the camera's),
// but tests read the records from another, so they are locked.
class ScriptedBackend : public IDetectorBackend {
  public:
    int PreferredFormat() override { return preferred_format; }
    void Configure(const Simd::Motion::Options& options, const View& mask) override;
    Meteors NextFrame(const std::shared_ptr<FrameBundle>& bundle, double time) override;
    // The tightest true bound: the earliest start among the meteors the
    // script still holds for later frames and for Finish, or `time`.
    double EarliestEventTimeToCome(double time) override;
    Meteors Finish() override;
    void Clear() override;
    void SetOption(const std::string& key, const std::string& value) override;
    size_t TrackingObjectCount() override { return 0; }
    size_t MovingRegionCount() override { return 0; }
    std::vector<std::string> DescribeMemory() override { return {"scripted backend"}; }

    int FramesSeen() const;
    std::vector<double> FrameTimes() const;
    // The bundles given, when `keep_bundles` was set.
    std::vector<std::shared_ptr<FrameBundle>> Bundles() const;
    std::vector<std::pair<std::string, std::string>> Options() const;
    int clear_calls() const { return clears_.load(); }
    // The calls so far, in order: "frame" (a run of frames once), "finish"
    // and "clear", joined by spaces.
    std::string Calls() const;

    // Set before the camera runs.
    int preferred_format = -1;
    std::map<int, Meteors> by_frame;
    Meteors at_finish;
    // Called with each frame index before the script; may block or throw.
    std::function<void(int)> on_frame;
    bool keep_bundles = false;

  private:
    mutable std::mutex mutex_;
    std::vector<double> times_;
    std::vector<std::shared_ptr<FrameBundle>> bundles_;
    std::vector<std::pair<std::string, std::string>> options_;
    std::vector<std::string> calls_;
    std::atomic<int> clears_{0};

    void NoteCall(const char* call);
};

// A camera plug-in table made of functions in this test program, whose
// behaviour the test sets through FakeCamera. One fake camera at a time.
struct FakeCamera {
    std::string last_device;
    std::string last_options;
    int last_fps = -1;
    int opens = 0;
    int closes = 0;
    int starts = 0;
    int stops = 0;
    int create_status = 0;
    int open_status = 0;
    int start_status = 0;
    // interrupt_open holds a request until close; an open that finds one
    // fails at once. Calls of interrupt_open so far.
    int interrupts = 0;
    bool interrupt_held = false;
    // Run inside open, before it returns (for instance to raise a stop); a
    // request raised here comes after the open looked for one, as a request
    // that reaches the plug-in just as its open returns.
    std::function<void()> during_open;
    // Run inside start with the host's callback, on the calling thread.
    std::function<void(CamFrameCallback, void*)> during_start;
    // scan_file: the frames it delivers, then its outputs and status.
    std::function<void(CamFrameCallback, void*)> scan_frames;
    double scan_fps = 25.0;
    std::int64_t scan_start = 0;
    int scan_status = 0;
    volatile std::int32_t* seen_cancel = nullptr;
    int threads_at_scan = -1;  // threads of this process when scan_file began

    // The registry entry over the fake table; resets the fake's counters.
    static CameraRegistry::Entry& Install(const std::string& type = "FAKE");
    static FakeCamera& Current();
};

// Threads of this process now.
int ThreadCount();

}  // namespace tw::camera_test
