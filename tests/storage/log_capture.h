/*
 * Swaps spdlog's process-wide default logger for one writing to a 64-entry ring buffer and
 * restores the previous one on destruction, so nested captures must end in reverse order.
 */
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

// Routes the default logger into memory while it lives.
class LogCapture {
  public:
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "<level> <message>" per line logged so far.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        // Works on copies, stripping the line ending the formatter adds, so tests can compare bare
        // text. Beyond 64 entries the oldest are gone.
        for (std::string line : sink_->last_formatted()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

  private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};
