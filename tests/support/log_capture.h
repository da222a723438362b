// Records every line of spdlog's default logger, from any thread, while it
// lives: it installs a recording logger at trace level as the default and puts
// the previous default logger (with its own level untouched) back when it goes.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "<level> <message>" per line logged so far, e.g. "warning Disk full".
    std::vector<std::string> Lines() const;
    // Every line so far, each followed by a newline.
    std::string Text() const;
    // Number of lines that contain `text`.
    std::size_t Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }

  private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace tw::test
