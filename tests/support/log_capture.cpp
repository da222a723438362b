/*
 * Swaps spdlog's default logger for one whose sink keeps messages in memory. Logging threads
 * append under the sink's mutex, and Text() and Count() read through Lines(), so each works on one
 * snapshot.
 */
#include "log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace tw::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<std::string> Lines() {
        // base_sink holds this mutex while it calls sink_it_, so the copy cannot race an append.
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const spdlog::string_view_t level = spdlog::level::to_string_view(msg.level);
        lines_.push_back(std::string(level.data(), level.size()) + " " +
                         std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// previous_ is read before the body replaces the default; nested captures must therefore end in
// reverse order.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(previous_);
}

std::vector<std::string> LogCapture::Lines() const {
    return sink_->Lines();
}

std::string LogCapture::Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
}

std::size_t LogCapture::Count(const std::string& text) const {
    // The level is searched too, a line with two matches counts once, and an empty text matches
    // every line.
    const std::vector<std::string> lines = Lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

}  // namespace tw::test
