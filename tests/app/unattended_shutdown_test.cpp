// A night without anyone at the station: the shutdown steps the program runs
// (StopGuiCameraRuntime, JoinGuiConsumer, StopGuiEventService) end at once
// while cameras still wait for sources that never answer (at start-up or
// trying again after), a camera that cannot open does not hold back one that
// can, a plug-in that ignores every request is left behind within the
// bound, the meteor a camera's detector still holds is saved, and an event
// consumer held past its share names every meteor the stop gives up. The
// stream cameras are the real FFmpeg plug-in of build/bin; the hanging ones
// the moving-dot camera.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_globals.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "app/watched_thread.h"
#include "camera/cam.h"
#include "camera/wall_clock.h"
#include "pipeline/event_output/consumer_stop.h"
#include "storage/database.h"
#include "tests/app/env_scope.h"
#include "tests/app/shell_test_state.h"
#include "tests/avstream/media_fixtures.h"
#include "tests/avstream/standard_clips.h"
#include "tests/pipeline/event_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_detector.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tw::test::WaitUntil;

// A TCP server on the loopback interface that accepts every connection and
// never sends a byte: a camera that answers the knock and then says nothing.
class SilentServer {
  public:
    SilentServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listen_fd_ < 0 ||
            ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(listen_fd_, nullptr, nullptr);
                if (client < 0 || stopping_.load()) {
                    if (client >= 0) ::close(client);
                    return;
                }
                clients_.push_back(client);
            }
        });
    }
    ~SilentServer() {
        stopping_.store(true);
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (const int client : clients_) ::close(client);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<int> clients_;  // the server thread's only
    std::thread thread_;
};

CamCfg Camera(const std::string& name, const std::string& type, const std::string& device) {
    CamCfg camera;
    camera.name = name;
    camera.type = type;
    camera.device = device;
    camera.fps = 25;
    camera.daytimeDetect = true;
    return camera;
}

class UnattendedShutdown : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.Set("HOME", home_.PathString().c_str());
        env_.Set("TW_DIDUVU_SOLVER", nullptr);
        tw::test::ResetShellState();
        initDB();
    }
    void TearDown() override { tw::test::ResetShellState(); }

    // Starts the services over `list` with the plug-ins of `plugin_dir`.
    void Start(const std::string& plugin_dir, const std::vector<CamCfg>& list) {
        cfg.plugin_dir = plugin_dir;
        cfg.cameras = list;
        StartServices();
        ASSERT_EQ(cameras.size(), list.size());
    }

    // The program's shutdown without its window; how long it took.
    static std::chrono::milliseconds ShutDown() {
        const auto began = Clock::now();
        StopGuiCameraRuntime();
        JoinGuiConsumer();
        StopGuiEventService();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    }

    static StartPhase Phase(std::size_t index) { return cameras.at(index)->start_phase.load(); }

    tw::test::TempFolder home_;
    tw::test::EnvScope env_;
};

struct SourceCase {
    const char* name;
    std::function<std::string(const tw::test::TempFolder&)> source;
    bool opens_for_ever;  // without the shutdown the open would wait for its deadline
};

TEST_F(UnattendedShutdown, EndsAtOnceWhileASourceNeverAnswers) {
    SilentServer silent;
    ASSERT_GT(silent.port(), 0);
    const int quiet_port = tw::avstream_test::FreeLoopbackPort();
    const SourceCase cases[] = {
        {"UDP without a sender",
         [&](const auto&) { return "udp://127.0.0.1:" + std::to_string(quiet_port); }, true},
        {"TCP port that accepts and never sends",
         [&](const auto&) { return "tcp://127.0.0.1:" + std::to_string(silent.port()); }, true},
        {"HTTP that never answers",
         [&](const auto&) {
             return "http://127.0.0.1:" + std::to_string(silent.port()) + "/live.ts";
         },
         true},
        {"named pipe without a writer",
         [](const tw::test::TempFolder& folder) {
             const std::string pipe = folder.File("camera.fifo");
             EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
             return pipe;
         },
         true},
        {"missing path", [](const tw::test::TempFolder& folder) { return folder.File("gone.ts"); },
         false},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        tw::test::TempFolder folder;
        const std::size_t left_before = LeftBehindThreads();
        Start(TW_PLUGIN_DIR, {Camera("Night", "LIBAV", c.source(folder))});
        if (c.opens_for_ever) {
            ASSERT_TRUE(WaitUntil([] { return Phase(0) == StartPhase::kStarting; }, 5s));
            std::this_thread::sleep_for(300ms);  // well inside FFmpeg's wait
            ASSERT_EQ(Phase(0), StartPhase::kStarting);
        } else {
            // A source that cannot be opened is tried again.
            ASSERT_TRUE(WaitUntil([] { return Phase(0) == StartPhase::kRetrying; }, 5s));
        }
        const std::chrono::milliseconds took = ShutDown();
        // The opening is interrupted, not waited for until its deadline.
        EXPECT_LT(took, 2s);
        EXPECT_EQ(LeftBehindThreads(), left_before);
        EXPECT_FALSE(cameras[0]->Status(0.0).state == CameraState::kActive);
        TearDown();
    }
}

TEST_F(UnattendedShutdown, ACameraThatCannotOpenDoesNotHoldBackTheNext) {
    const std::string clip = tw::avstream_test::TestsrcMp4();
    ASSERT_FALSE(HasFatalFailure());
    const int quiet_port = tw::avstream_test::FreeLoopbackPort();
    Start(TW_PLUGIN_DIR, {Camera("Quiet", "LIBAV", "udp://127.0.0.1:" + std::to_string(quiet_port)),
                          Camera("Clip", "LIBAV", clip)});
    ASSERT_TRUE(WaitUntil([] { return cameras[1]->last_picture_s.load() > 0.0; }, 5s))
        << "the second camera delivered no picture";
    EXPECT_EQ(Phase(0), StartPhase::kStarting) << "the first is still waiting for its sender";
    EXPECT_EQ(cameras[1]->Status(MonotonicSeconds()).state, CameraState::kActive);
    EXPECT_LT(ShutDown(), 2s);
}

TEST_F(UnattendedShutdown, EndsAtOnceWhileACameraThatFailedAtStartUpOpensAgain) {
    tw::test::TempFolder folder;
    const std::size_t left_before = LeftBehindThreads();
    // Each opening waits 5 s for a source that never comes: far longer than
    // the shutdown may take, so only an interrupted opening ends in time.
    Start(TW_TEST_PLUGIN_DIR,
          {Camera("Late", "DOT", "open_wait_ms=5000;appear=" + folder.File("never"))});
    ASSERT_TRUE(WaitUntil(
        [] { return cameras[0]->Status(MonotonicSeconds()).next_attempt_in_s >= 0.0; }, 10s));
    // The wait of 2 s is over: the camera opens again.
    ASSERT_TRUE(WaitUntil(
        [] {
            const CameraStatus status = cameras[0]->Status(MonotonicSeconds());
            return status.state == CameraState::kReconnecting && status.next_attempt_in_s < 0.0;
        },
        10s));
    EXPECT_LT(ShutDown(), 2s);
    EXPECT_EQ(LeftBehindThreads(), left_before);
    EXPECT_NE(Phase(0), StartPhase::kRetrying) << "no longer trying";
}

struct HangCase {
    const char* name;
    const char* device;
    StartPhase hangs_in;  // where the camera is when the shutdown comes
    const char* named;    // what the log names
};

TEST_F(UnattendedShutdown, APluginThatIgnoresEveryRequestIsLeftBehindWithinTheBound) {
    const HangCase cases[] = {
        {"open that ignores interrupt_open", "open_wait_ms=4500;open_deaf=1", StartPhase::kStarting,
         "Shutdown: camera 'Stuck' is still opening its source"},
        {"stop that hangs", "frames=100000;stop_wait_ms=4500", StartPhase::kStarted,
         "Shutdown: the stop of camera 'Stuck' is still busy after"},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        tw::test::LogCapture log;
        const std::size_t left_before = LeftBehindThreads();
        Start(TW_TEST_PLUGIN_DIR, {Camera("Stuck", "DOT", c.device)});
        ASSERT_TRUE(WaitUntil([&] { return Phase(0) == c.hangs_in; }, 5s));
        const std::chrono::milliseconds took = ShutDown();
        EXPECT_LT(took, kShutdownBound);
        EXPECT_GE(took, 3s) << "the cameras' share is waited for";
        EXPECT_EQ(LeftBehindThreads(), left_before + 1);
        EXPECT_TRUE(log.Contains(c.named)) << log.Text();
        EXPECT_TRUE(log.Contains("leaving it behind")) << log.Text();
        // The thread left behind ends by itself; it must not outlive the
        // plug-in library, which goes with this process.
        const std::shared_ptr<Cam> stuck = cameras[0];
        EXPECT_TRUE(WaitUntil(
            [&] {
                const StartPhase phase = stuck->start_phase.load();
                return phase == StartPhase::kNotStarted || phase == StartPhase::kFailed;
            },
            8s));
        std::this_thread::sleep_for(200ms);
        TearDown();
    }
}

TEST_F(UnattendedShutdown, AStuckOpeningTakesNoTimeFromTheOtherCamerasStops) {
    tw::test::LogCapture log;
    const std::size_t left_before = LeftBehindThreads();
    Start(TW_TEST_PLUGIN_DIR, {Camera("Stuck", "DOT", "open_wait_ms=4500;open_deaf=1"),
                               Camera("Sky", "DOT", "frames=100000;fps=25")});
    ASSERT_TRUE(WaitUntil(
        [] { return Phase(0) == StartPhase::kStarting && Phase(1) == StartPhase::kStarted; }, 5s));
    ShutDown();
    // Only the start-up, stuck in the deaf opening, is left behind; the
    // capturing camera was stopped while it waited.
    EXPECT_EQ(LeftBehindThreads(), left_before + 1);
    EXPECT_FALSE(log.Contains("the stop of camera 'Sky'")) << log.Text();
    EXPECT_EQ(Phase(1), StartPhase::kNotStarted);
    const std::shared_ptr<Cam> stuck = cameras[0];
    EXPECT_TRUE(WaitUntil([&] { return stuck->start_phase.load() != StartPhase::kStarting; }, 8s));
    std::this_thread::sleep_for(200ms);
}

// A meteor that ended 3 s before the stop is still held by the camera's
// detector (a track must be idle for seconds before it is let go). The stop
// flushes the detector into the queue before the event consumer's last pass,
// which saves the meteor: also when the camera's plug-in takes most of the
// cameras' share to stop.
TEST_F(UnattendedShutdown, SavesTheMeteorTheDetectorStillHoldsAtTheStop) {
    pipeline_test::PinTimeZone();
    struct StopCase {
        const char* name;
        const char* device;
        bool left_behind;  // the camera's stop outlasts the cameras' share
    };
    const StopCase cases[] = {
        {"a camera that stops at once", "frames=100000;fps=25", false},
        {"a camera whose stop hangs", "frames=100000;fps=25;stop_wait_ms=4500", true},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const std::string record = (home_ / (std::to_string(&c - cases) + ".jsonl")).string();
        const auto saved = [] {
            std::lock_guard lock(db_mtx);
            return db->storage.count<Simd::Motion::Meteor>();
        };
        const int saved_before = saved();
        CamCfg camera = Camera("Sky", "DOT", c.device);
        camera.detector_type = "SCRIPTED";
        camera.detector_options =
            tw::test::HoldingDetectorOptions(record, WallClockSeconds() - 3.0);
        const std::size_t left_before = LeftBehindThreads();
        Start(TW_TEST_PLUGIN_DIR, {camera});
        ASSERT_TRUE(WaitUntil([&] { return tw::test::ScriptedFramesSeen(record) >= 5; }, 10s))
            << "the detector saw no frames";

        ShutDown();
        EXPECT_EQ(MeteorsGivenUpAtStop(), "");
        EXPECT_EQ(saved(), saved_before + 1);
        EXPECT_TRUE(pipeline_test::NotesIn((home_ / "tw" / "saving").string()).empty());
        EXPECT_EQ(LeftBehindThreads(), left_before + (c.left_behind ? 1u : 0u));
        if (c.left_behind) {
            // The stop left behind ends by itself; it must not outlive the
            // plug-in library, which goes with this process.
            const std::shared_ptr<Cam> stuck = cameras[0];
            EXPECT_TRUE(WaitUntil(
                [&] { return stuck->start_phase.load() == StartPhase::kNotStarted; }, 8s));
            std::this_thread::sleep_for(200ms);
        }
        TearDown();
    }
}

// A slow station PC at its morning stop: the event consumer is held (here by
// the configuration's lock, as a starved thread would be by the processor)
// and never gets through its last pass within its share. The shutdown still
// ends within the bound and names, one line each, the meteor the consumer
// holds and every meteor still queued; their number goes into the last line,
// and no event is begun.
TEST_F(UnattendedShutdown, AConsumerHeldPastItsShareNamesEveryMeteorItGivesUp) {
    pipeline_test::PinTimeZone();
    tw::test::LogCapture log;
    const std::size_t left_before = LeftBehindThreads();
    Start(TW_TEST_PLUGIN_DIR, {});
    std::promise<void> release;
    std::atomic<bool> holding{false};
    std::thread holder([&holding, released = release.get_future()] {
        std::lock_guard lock(cfg_mtx);
        holding = true;
        released.wait();
    });
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, 5s));
    constexpr int kMeteors = 5;
    for (int i = 0; i < kMeteors; ++i) {
        pipeline_test::MeteorShape shape;
        shape.event_time = pipeline_test::kEventTime + 60 * i;
        meteorQueue.enqueue(pipeline_test::MakeMeteor(shape));
    }
    ASSERT_TRUE(WaitUntil([] { return meteorQueue.size_approx() == kMeteors - 1; }, 5s))
        << "the consumer took the first";

    const std::chrono::milliseconds took = ShutDown();
    EXPECT_LT(took, kShutdownBound);
    EXPECT_GE(took, 8s) << "the consumer's share is waited for";
    EXPECT_EQ(LeftBehindThreads(), left_before + 1);
    EXPECT_TRUE(log.Contains("Shutdown: event consumer is still busy after")) << log.Text();
    for (int i = 0; i < kMeteors; ++i)
        EXPECT_EQ(log.Count("error Meteor of camera 3 at 2024-08-12 21:0" + std::to_string(3 + i) +
                            ":07 not saved: the stop had no time to save it"),
                  1u)
            << log.Text();
    EXPECT_EQ(meteorQueue.size_approx(), 0u);
    EXPECT_EQ(MeteorsGivenUpAtStop(), "; 5 meteor(s) not saved: the stop had no time for them");

    // Let go, the consumer left behind begins nothing and ends.
    release.set_value();
    holder.join();
    const std::shared_ptr<EventConsumerStop> stop = consumer_stop;
    consumer_stop.reset();
    EXPECT_TRUE(WaitUntil([&] { return stop.use_count() == 1; }, 10s));
    EXPECT_EQ(stop->NotSaved(), static_cast<std::size_t>(kMeteors)) << "none named twice";
    EXPECT_TRUE(pipeline_test::NotesIn((home_ / "tw" / "saving").string()).empty());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / "tw" / "data"))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " begun";
    std::lock_guard lock(db_mtx);
    EXPECT_EQ(db->storage.count<Simd::Motion::Meteor>(), 0);
}

}  // namespace
