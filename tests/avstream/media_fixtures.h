// Making test media with the ffmpeg tool and running programs without a
// shell, for the FFmpeg plug-in tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace tw::avstream_test {

using tw::test::TempFolder;

// Runs a program with its arguments (no shell) and returns its exit status;
// -1 when it could not run or did not exit normally.
int RunProgram(const std::vector<std::string>& argv);

// Runs the ffmpeg command-line tool quietly with `arguments`, overwriting
// outputs. Fails the current test when ffmpeg does not succeed.
void RunFfmpeg(const std::vector<std::string>& arguments);

// Makes `output` from the given input and codec arguments, for instance
// {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", "100",
// "-c:v", "libx264"}; returns `output`.
std::string MakeClip(const std::string& output, std::vector<std::string> arguments);

// Where the data of an MP4 file begins: just past the header of its
// top-level "mdat" box; 0 when there is none. Cutting a file there keeps its
// index and none of its frames.
std::uintmax_t MediaDataStart(const std::string& path);

// A background program started by a test, stopped (SIGTERM, then waited
// for) by `Stop` or when the object goes.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Stop();

  private:
    pid_t pid_ = -1;
};

// A TCP port on the loopback interface that was free a moment ago.
int FreeLoopbackPort();

// An HTTP server on the loopback interface that answers every request with
// the file's full length but sends only its first `sent_bytes`. Then it
// either hangs up, so that the client's reads fail with an I/O error rather
// than the end of the file, or it stalls with the connection open.
class BrokenHttpServer {
  public:
    enum class Ending { kHangUp, kStall };

    BrokenHttpServer(const std::string& file, std::size_t sent_bytes,
                     Ending ending = Ending::kHangUp);
    ~BrokenHttpServer();
    BrokenHttpServer(const BrokenHttpServer&) = delete;
    BrokenHttpServer& operator=(const BrokenHttpServer&) = delete;

    // "http://127.0.0.1:<port>/<name>"
    std::string Url(const std::string& name) const;

  private:
    void Serve();

    std::string content_;
    std::size_t sent_bytes_;
    Ending ending_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tw::avstream_test
