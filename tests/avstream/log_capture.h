// Collecting the lines the FFmpeg plug-ins send to their log callback, so
// that tests can wait for a line and check that credentials never appear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tw::avstream_test {

// Collects the lines a plug-in sends to its log callback, from any thread.
class LogLines {
  public:
    // A PluginLogCallback; `user` is the LogLines object.
    static void Callback(void* user, std::int32_t level, const char* text);

    std::vector<std::string> Lines() const;
    // Every line so far, one per text line, for failure messages.
    std::string Joined() const;
    // Waits until `occurrences` lines contain `part`; true when they do.
    bool WaitFor(const std::string& part, std::chrono::milliseconds timeout,
                 int occurrences = 1) const;
    bool Contains(const std::string& part) const;
    // Number of lines that contain `part`.
    int Count(const std::string& part) const;
    void Clear();

  private:
    int CountLocked(const std::string& part) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
};

// Sends everything written to the process's standard error into a file
// while it lives; `Text` returns what was written so far.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text() const;

  private:
    std::string path_;
    int saved_fd_ = -1;
};

}  // namespace tw::avstream_test
