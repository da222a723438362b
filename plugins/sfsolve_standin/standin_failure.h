#pragma once

// A refused or failed solver call: the status the slot returns and the text
// get_last_error then reports. Thrown inside the plug-in only; the slot
// wrappers turn it into the status and never let it cross the boundary.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "plugin_host/plugin_api/plugin_abi.h"

namespace tarnwatch::plugin {

class StandinFailure : public std::runtime_error {
  public:
    StandinFailure(PluginStatus status, const std::string& text)
        : std::runtime_error(text), status_(status) {}
    std::int32_t Status() const { return status_; }

  private:
    std::int32_t status_;
};

}  // namespace tarnwatch::plugin
