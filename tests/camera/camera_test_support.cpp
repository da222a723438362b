/*
 * Plays the two roles a camera test needs, a detector that answers from a script and a plug-in
 * that runs inside the test program. The detector numbers the frames as they come, looks each
 * number up in its script and keeps its records under one mutex, so a test can read them while the
 * camera runs. The plug-in is a table of free functions over one global state, which holds both
 * the script they follow and the counts they leave. Installing the table replaces that state, so a
 * test installs first and scripts afterwards.
 */
#include "camera_test_support.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <utility>

namespace tw::camera_test {

MeteorPtr MakeMeteor(double time, double duration, int x0, int y0, int x1, int y1) {
    auto meteor = std::make_shared<Simd::Motion::Meteor>();
    meteor->eventTime = time;
    meteor->duration = duration;
    meteor->beginX = x0;
    meteor->beginY = y0;
    meteor->endX = x1;
    meteor->endY = y1;
    // Two pixels of margin on each side; the right and bottom edges are exclusive, hence 3. From
    // (10, 20) to (4, 30) the box spans 2 to 13 across and 18 to 33 down.
    meteor->box = Simd::Rectangle<long>(std::min(x0, x1) - 2, std::min(y0, y1) - 2,
                                        std::max(x0, x1) + 3, std::max(y0, y1) + 3);
    Simd::Motion::TPoint first;
    first.centre = Simd::Point<long>(x0, y0);
    first.time = time;
    Simd::Motion::TPoint last;
    last.centre = Simd::Point<long>(x1, y1);
    last.time = time + duration;
    meteor->track = {first, last};
    return meteor;
}

std::vector<uint8_t> Pixels(const Simd::View<Simd::MiAllocator>& view) {
    std::vector<uint8_t> bytes;
    for (std::size_t y = 0; y < view.height; ++y)
        bytes.insert(bytes.end(), view.Row(y), view.Row(y) + view.width * view.PixelSize());
    return bytes;
}

void ScriptedBackend::Configure(const Simd::Motion::Options&, const View&) {}

IDetectorBackend::Meteors ScriptedBackend::NextFrame(const std::shared_ptr<FrameBundle>& bundle,
                                                     double time) {
    int index = 0;
    {
        // The lock ends before NoteCall, which takes the same non-recursive mutex, and before
        // on_frame, which may block while a test reads the records. A frame whose on_frame throws
        // is already counted.
        std::lock_guard<std::mutex> lock(mutex_);
        index = static_cast<int>(times_.size());
        times_.push_back(time);
        if (keep_bundles) bundles_.push_back(bundle);
    }
    NoteCall("frame");
    if (on_frame) on_frame(index);
    const auto it = by_frame.find(index);
    return it == by_frame.end() ? Meteors() : it->second;
}

double ScriptedBackend::EarliestEventTimeToCome(double time) {
    double earliest = time;
    const auto take = [&earliest](const Meteors& meteors) {
        for (const auto& meteor : meteors)
            if (meteor) earliest = std::min(earliest, meteor->eventTime);
    };
    // FramesSeen is also the index of the next frame: after 3 frames (0 to 2) the search starts at
    // 3. With meteors at 4.0 for frame 2 and 8.5 for frame 5, and `time` 10, the result is 8.5.
    for (auto it = by_frame.lower_bound(FramesSeen()); it != by_frame.end(); ++it) take(it->second);
    take(at_finish);
    return earliest;
}

IDetectorBackend::Meteors ScriptedBackend::Finish() {
    NoteCall("finish");
    // Emptying at_finish makes a second call return nothing and keeps these meteors out of later
    // bounds.
    return std::exchange(at_finish, {});
}

// The script and the frame numbering go on unchanged across a clear.
void ScriptedBackend::Clear() {
    NoteCall("clear");
    clears_.fetch_add(1);
}

void ScriptedBackend::NoteCall(const char* call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A run of frames is noted once.
    const std::string_view noted(call);
    // Two frames, a finish and a frame give "frame finish frame"; repeated finishes or clears are
    // each kept.
    if (noted != "frame" || calls_.empty() || calls_.back() != noted) calls_.emplace_back(noted);
}

std::string ScriptedBackend::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const std::string& call : calls_) joined += (joined.empty() ? "" : " ") + call;
    return joined;
}

void ScriptedBackend::SetOption(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.emplace_back(key, value);
}

int ScriptedBackend::FramesSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(times_.size());
}

std::vector<double> ScriptedBackend::FrameTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
}

std::vector<std::shared_ptr<FrameBundle>> ScriptedBackend::Bundles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bundles_;
}

std::vector<std::pair<std::string, std::string>> ScriptedBackend::Options() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_;
}

namespace {

FakeCamera g_fake;

struct CamPluginCtxTag {};

// The fakes need only a non-null handle; none of them looks behind the pointer.
CamPluginCtx* TheContext() {
    static CamPluginCtxTag tag;
    return reinterpret_cast<CamPluginCtx*>(&tag);
}

int32_t FakeCreate(CamPluginCtx** out) {
    if (g_fake.create_status != 0) return g_fake.create_status;
    *out = TheContext();
    return 0;
}
void FakeDestroy(CamPluginCtx*) {}
const char* FakeLastError(CamPluginCtx* ctx) {
    return ctx == nullptr ? "no context made" : "fake failure";
}
int32_t FakeOpen(CamPluginCtx*, const char* device, int32_t, int32_t, int32_t fps,
                 const char* options) {
    // Counted and recorded first, so an open that fails shows up too.
    ++g_fake.opens;
    g_fake.last_device = device;
    g_fake.last_options = options;
    g_fake.last_fps = fps;
    if (g_fake.interrupt_held) return PLUGIN_STATUS_FAILURE;
    if (g_fake.during_open) g_fake.during_open();
    return g_fake.open_status;
}
void FakeClose(CamPluginCtx*) {
    ++g_fake.closes;
    g_fake.interrupt_held = false;
}
void FakeInterruptOpen(CamPluginCtx*) {
    ++g_fake.interrupts;
    g_fake.interrupt_held = true;
}
int32_t FakeStart(CamPluginCtx*, CamFrameCallback callback, void* user) {
    ++g_fake.starts;
    // A scripted failure returns before during_start, so no frame is delivered.
    if (g_fake.start_status != 0) return g_fake.start_status;
    if (g_fake.during_start) g_fake.during_start(callback, user);
    return 0;
}
void FakeStop(CamPluginCtx*) {
    ++g_fake.stops;
}
int32_t FakeScan(CamPluginCtx*, const char*, CamFrameCallback frame_cb, void* frame_user,
                 CamProgressCallback progress, void* progress_user, volatile int32_t* cancel,
                 double* fps, int64_t* count, int64_t* start) {
    g_fake.seen_cancel = cancel;
    g_fake.threads_at_scan = ThreadCount();
    *fps = g_fake.scan_fps;
    *count = 0;
    *start = g_fake.scan_start;
    // Checked before the frames and again after them: a cancel raised inside scan_frames takes
    // effect once it returns, and progress then never reaches 1.
    if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0)
        return PLUGIN_STATUS_CANCELLED;
    if (progress != nullptr) progress(progress_user, 0.0f);
    if (g_fake.scan_frames) g_fake.scan_frames(frame_cb, frame_user);
    if (cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0)
        return PLUGIN_STATUS_CANCELLED;
    if (progress != nullptr) progress(progress_user, 1.0f);
    return g_fake.scan_status;
}

}  // namespace

CameraRegistry::Entry& FakeCamera::Install(const std::string& type) {
    // Every call returns this same entry, so a reference from an earlier call sees the new table.
    static CameraRegistry::Entry entry;
    g_fake = FakeCamera();
    entry = CameraRegistry::Entry();
    entry.type = type;
    CamPluginApiV1& api = entry.api;
    api.struct_size = sizeof(CamPluginApiV1);
    api.api_minor = 2;
    api.create = FakeCreate;
    api.destroy = FakeDestroy;
    api.get_last_error = FakeLastError;
    api.open = FakeOpen;
    api.close = FakeClose;
    api.start = FakeStart;
    api.stop = FakeStop;
    api.scan_file = FakeScan;
    api.interrupt_open = FakeInterruptOpen;
    return entry;
}

FakeCamera& FakeCamera::Current() {
    return g_fake;
}

int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

}  // namespace tw::camera_test
