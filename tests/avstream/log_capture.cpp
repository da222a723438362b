/*
 * Gathers text for tests to search: callback lines go into a mutex-guarded vector, the process's
 * stderr into a temporary file. `Callback` appends and then notifies, which wakes `WaitFor`; the
 * readers copy or count under the same mutex. `StderrCapture` redirects the descriptor itself, so
 * overlapping captures must end in reverse order.
 */
#include "log_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tw::avstream_test {

void LogLines::Callback(void* user, std::int32_t /*level*/, const char* text) {
    auto* self = static_cast<LogLines*>(user);
    {
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(text);
    }
    self->added_.notify_all();
}

std::vector<std::string> LogLines::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string LogLines::Joined() const {
    std::string joined;
    for (const std::string& line : Lines()) joined += line + "\n";
    return joined;
}

bool LogLines::WaitFor(const std::string& part, std::chrono::milliseconds timeout,
                       int occurrences) const {
    std::unique_lock lock(mutex_);
    // The predicate is also checked on entry, so lines that arrived earlier count. It runs with
    // `mutex_` held, hence `CountLocked`: `Count` would lock again.
    return added_.wait_for(lock, timeout, [&] { return CountLocked(part) >= occurrences; });
}

bool LogLines::Contains(const std::string& part) const {
    return Count(part) > 0;
}

int LogLines::Count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return CountLocked(part);
}

int LogLines::CountLocked(const std::string& part) const {
    int count = 0;
    for (const std::string& line : lines_) {
        // A line counts once, however often it holds `part`.
        if (line.find(part) != std::string::npos) ++count;
    }
    return count;
}

void LogLines::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

StderrCapture::StderrCapture() {
    char pattern[] = "/tmp/tw_avstream_stderr_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    // Flushed before the switch, so that text still buffered goes to the old target.
    std::fflush(stderr);
    saved_fd_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_fd_, STDERR_FILENO);
    close(saved_fd_);
    std::remove(path_.c_str());
}

std::string StderrCapture::Text() const {
    std::fflush(stderr);
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace tw::avstream_test
